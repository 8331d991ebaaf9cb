// Snapshots (subscribeBusEx) and inquiries (inquireBus) of MirelApi's bus
// client against scripted publishers in other processes, and the malformed
// answers and group data they may send.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "mirelapi_bus_fixture.h"

using namespace bustest;

// gtest leaves tests whose names begin with DISABLED_ out of an ordinary run, so this body
// executes only in a process started with disabled tests enabled, which is how a test binary can
// double as the publisher program.
TEST(FaultChild, DISABLED_BusPublisher) {
    RunBusPublisherChild();
}

namespace {

// Also part of what the tests search for: publishLive counts traces containing "group[Quotes.US]",
// and the refusal test looks for this name in the publisher's GROUP line.
const std::string kGroup = "Quotes.US";

// The last long before the data is the sequence number, which decides whether an update is newer
// than a snapshot. The long after the delimiter is the dataType; the malformed cases further down
// put 2 there and get an invalid dataType trace.
std::string NotifyFrame(int32_t sn, const std::string& data) {
    return Frame(0x25).l(0).s("Live").d().l(0).l(sn).data(data).bytes();
}

}  // namespace

// While a snapshot request is unanswered, live data for the group is held back. The answer carries
// a sequence number, and held data at or below it is discarded because the snapshot already
// contains it; the rest follows the snapshot in order.
class BusSnapshot : public BusClientFixture {
protected:
    // A snapshot subscription on a group the publisher serves; returns its
    // SID once the 1024 has reached the publisher, with its exact bytes.
    int subscribeWithSnapshot() {
        // The publisher has to be running and joined to the group before the subscription is made,
        // since the test needs the 1024 to arrive there. The checks are EXPECT rather than ASSERT
        // because gtest's ASSERT macros return without a value and cannot be used in a function
        // that returns an int.
        EXPECT_TRUE(publisher.start(ip, port));
        connect();
        EXPECT_TRUE(publisher.join(kGroup));
        int SID = -1;
        EXPECT_EQ(api->subscribeBusEx(&SID, kGroup.c_str(), "ClassS", 0, "k", 1, 31), 1);
        const auto request = publisher.privateData(1024);
        EXPECT_TRUE(request.has_value());
        if (request) {
            // The key was passed as "k" with length 1, yet two bytes are expected: the bus client
            // sends the key with a terminating null. The SID in the request is the one the caller
            // got back, and answers are matched by it.
            EXPECT_EQ(*request,
                      Frame(0x00).s(kGroup).s("ClassS").d().l(0).l(SID).data(std::string("k\0", 2)).bytes());
        }
        return SID;
    }
    // Publishes live data and waits until the object has taken each.
    void publishLive(std::initializer_list<int32_t> numbers) {
        // One number at a time: the count of group traces is read before publishing and must grow
        // before the next number goes out. On return the client has therefore taken all the
        // numbers in the given order, and a snapshot answer sent next is certain to find them
        // buffered. A failed ASSERT leaves this helper but not the calling test.
        for (int32_t sn : numbers) {
            const int before = traces.Count("group[" + kGroup + "]");
            ASSERT_TRUE(publisher.publish(10023, kGroup, NotifyFrame(sn, "u" + std::to_string(sn))));
            ASSERT_TRUE(WaitFor([&] { return traces.Count("group[" + kGroup + "]") > before; }));
        }
    }
    // Builds the 1025 answer. A reply of 1 accepts and 0 refuses; sn is the last update the
    // snapshot covers, so with sn 6 a buffered 6 is dropped and a buffered 7 is kept. The dataType
    // is fixed at 0.
    std::string response(int SID, int32_t reply, int32_t sn, const std::string& data,
                         const std::string& spec = "") {
        return Frame(0x01).l(SID).l(reply).l(0).s("").s(spec).s("ClassS").d().l(0).l(sn).data(data).bytes();
    }
};

// Updates 5, 6 and 7 are buffered when the snapshot arrives with number 6. 5 and 6 are not above 6
// and disappear, so "snap" is followed by "u7" alone.
TEST_F(BusSnapshot, LiveDataBeforeTheSnapshotIsMergedBySequenceNumber) {
    const int SID = subscribeWithSnapshot();
    publishLive({5, 6, 7});
    ASSERT_TRUE(publisher.send(1025, response(SID, 1, 6, "snap")));
    ASSERT_TRUE(WaitFor([&] { return DataOf(events, SID).size() >= 2; }));
    EXPECT_EQ(DataOf(events, SID), (std::vector<std::string>{"snap", "u7"}));
    const auto lines = events.lines();
    // Counted from the end, the last four callbacks are the response, status 4, "snap" and "u7".
    // The application thus learns that the subscription was accepted and is open before it sees
    // any data, and both calls carry the tag 31 given to subscribeBusEx.
    EXPECT_EQ(lines[lines.size() - 4].rfind("onSubscribeResponse SID=" + std::to_string(SID) + " reply=1", 0),
              0u);
    EXPECT_EQ(lines[lines.size() - 3],
              "onSubscriptionStatus SID=" + std::to_string(SID) + " status=4 tag=31");
    // Live data flows directly afterwards.
    publishLive({8});
    // Two items were delivered before, so the third can only be the new one; it must arrive
    // without another answer from the publisher.
    ASSERT_TRUE(WaitFor([&] { return DataOf(events, SID).size() >= 3; }));
    EXPECT_EQ(DataOf(events, SID).back(), "u8");
}

// The 1035 opens the chain with sequence number 1 and chain 3, meaning that more follows; the 1036
// closes it with chain 2. The buffered updates wait for the closing part: u1 is covered by number
// 1 and dropped, and u2 comes after p2 rather than between the parts.
TEST_F(BusSnapshot, AChainedSnapshotDeliversBothPartsThenTheBufferedData) {
    const int SID = subscribeWithSnapshot();
    publishLive({1, 2});
    ASSERT_TRUE(publisher.send(
        1035, Frame(0x0B).l(SID).l(1).l(0).s("").s("").s("ClassS").d().l(0).l(1).l(3).data("p1").bytes()));
    ASSERT_TRUE(publisher.send(1036, Frame(0x0C).l(SID).s("ClassS").d().l(0).l(2).data("p2").bytes()));
    ASSERT_TRUE(WaitFor([&] { return DataOf(events, SID).size() >= 3; }));
    EXPECT_EQ(DataOf(events, SID), (std::vector<std::string>{"p1", "p2", "u2"}));
}

// The hook holds the snapshot callback open while three updates are published. publishLive waits
// for the client to take each of them, so it could not return if taking group data depended on the
// callback finishing. The updates must then queue behind the snapshot instead of overtaking it on
// another thread.
TEST_F(BusSnapshot, UpdatesArrivingWhileASnapshotItemIsDeliveredAreAllDeliveredAfterIt) {
    const int SID = subscribeWithSnapshot();
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    events.setHook([&](const mireltest::CallbackEvent& e) {
        // Matches just the snapshot item; the later callbacks for u3 to u5 pass through without
        // blocking.
        if (e.line.find(" data=snap ") == std::string::npos)
            return;
        std::unique_lock<std::mutex> guard(lock);
        inside = true;
        changed.notify_all();
        // The wait is bounded so that a test which stops early does not leave the callback thread
        // blocked for good. The predicate covers both a spurious wakeup and a release set before
        // the wait begins.
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return release; });
    });
    ASSERT_TRUE(publisher.send(1025, response(SID, 1, 0, "snap")));
    {
        // Nothing may be published until the callback is known to be running, or the updates could
        // arrive before the snapshot and test plain buffering instead. The flag is set under the
        // same mutex, so the notification cannot be missed.
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return inside; }));
    }
    publishLive({3, 4, 5});
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(WaitFor([&] { return DataOf(events, SID).size() >= 4; }));
    EXPECT_EQ(DataOf(events, SID), (std::vector<std::string>{"snap", "u3", "u4", "u5"}));
    // The hook refers to local variables of the test, so it is removed before they go out of
    // scope.
    events.setHook(nullptr);
}

// A refusal as the first answer ends the subscription. The callback reports reply 0 with the
// publisher's spec text and replyCode 1, although the third long of the frame is 0.
TEST_F(BusSnapshot, ARefusalBeforeAnyResponseRemovesTheSubscriptionAndLeavesTheGroup) {
    const int SID = subscribeWithSnapshot();
    // Marks the end of the publisher's output so far, so that the wait below finds the leave
    // caused by the refusal and not an earlier GROUP line.
    const size_t from = publisher.size();
    ASSERT_TRUE(publisher.send(1025, response(SID, 0, 0, "", "Not here")));
    ASSERT_GE(
        events.waitForLine("onSubscribeResponse SID=" + std::to_string(SID) +
                           " reply=0 dataType=0 data= bytes=0 replyCode=1 market= spec=Not here tag=31"),
        0);
    EXPECT_GE(publisher.waitForPrefix("GROUP 0 2 " + kGroup + " API[", from), 0);
    // The SID is gone: unsubscribing it gets no response, while a live one's
    // response comes on the same timer.
    int other = 0;
    // Unsubscribing the removed SID still returns 1, so the return value cannot show that it is
    // gone. The missing response does: the live SID is unsubscribed second, and once its response
    // has come, one for the first would have come too. The space after the SID in the count keeps
    // 1 from matching 12.
    ASSERT_EQ(api->subscribeBus(&other, "Other.Group", "C", 0, nullptr, 0, 1), 1);
    ASSERT_EQ(api->unsubscribe(SID), 1);
    ASSERT_EQ(api->unsubscribe(other), 1);
    ASSERT_GE(events.waitForLine("onUnsubscribeResponse SID=" + std::to_string(other)), 0);
    EXPECT_EQ(events.countLines("onUnsubscribeResponse SID=" + std::to_string(SID) + " "), 0);
}

// An answer must come from the publisher that was asked, not merely carry the right SID. The
// forged answer comes first and is otherwise well formed; it must neither deliver data nor use up
// the pending request, which the real answer then completes.
TEST_F(BusSnapshot, AnswersFromAnotherSenderAreDropped) {
    const int SID = subscribeWithSnapshot();
    BusPublisher impostor;
    ASSERT_TRUE(impostor.start(ip, port, "LISTENER[2]APP[7]"));
    // The impostor sends only after it has reported the client on the channel, so its message has
    // a destination.
    ASSERT_GE(impostor.waitForPrefix("CHANNEL 1 API["), 0);
    ASSERT_TRUE(impostor.send(1025, response(SID, 1, 0, "forged")));
    // Waiting for the drop before sending the real answer fixes the order; otherwise the real one
    // could arrive first and the forged one would be tested against a finished request.
    ASSERT_TRUE(WaitFor([&] { return traces.Has("which was not asked; dropped"); }));
    ASSERT_TRUE(publisher.send(1025, response(SID, 1, 0, "real")));
    ASSERT_TRUE(WaitFor([&] { return !DataOf(events, SID).empty(); }));
    EXPECT_EQ(DataOf(events, SID), (std::vector<std::string>{"real"}));
}

// The object destroyed from inside a callback, on the handler's worker (a
// snapshot item, with buffered data still to come) and on the bus delivery
// thread (live data): the destruction returns and the object goes once the
// callback has returned.
TEST_F(BusSnapshot, DestroyingTheObjectFromInsideItsDataCallbacksReturns) {
    const int SID = subscribeWithSnapshot();
    // With snapshot number 1, update 2 is still waiting for delivery when the callback destroys
    // the object, so the worker comes back from the callback with work left.
    publishLive({1, 2});
    // Written on the callback's thread and polled by the test, hence atomic. The value -1 means
    // that the destroy call has not returned yet; 1 is its success result.
    std::atomic<int> destroyed{-1};
    events.setHook([&](const mireltest::CallbackEvent& e) {
        if (e.line.find(" data=snap ") != std::string::npos)
            destroyed.store(MirelApi_DestroyAPI(api));
    });
    // Must precede the send, because the hook can destroy the object as soon as the answer
    // arrives.
    pool.forget(api);
    ASSERT_TRUE(publisher.send(1025, response(SID, 1, 0, "snap")));
    ASSERT_TRUE(WaitFor([&] { return destroyed.load() != -1; }));
    EXPECT_EQ(destroyed.load(), 1);
    events.setHook(nullptr);
}

TEST_F(BusSnapshot, DestroyingTheObjectFromInsideLiveDataReturns) {
    ASSERT_TRUE(publisher.start(ip, port));
    connect();
    ASSERT_TRUE(publisher.join(kGroup));
    int SID = 0;
    ASSERT_EQ(api->subscribeBus(&SID, kGroup.c_str(), "C", 0, nullptr, 0, 1), 1);
    std::atomic<int> destroyed{-1};
    // The check for -1 limits the hook to a single destroy call, even if more live data were
    // delivered. There is no snapshot here, so the callback comes straight from the published
    // update.
    events.setHook([&](const mireltest::CallbackEvent& e) {
        if (e.line.rfind("onSubscribeData", 0) == 0 && destroyed.load() == -1)
            destroyed.store(MirelApi_DestroyAPI(api));
    });
    pool.forget(api);
    ASSERT_TRUE(publisher.publish(10023, kGroup, NotifyFrame(1, "x")));
    ASSERT_TRUE(WaitFor([&] { return destroyed.load() != -1; }));
    EXPECT_EQ(destroyed.load(), 1);
    events.setHook(nullptr);
}

// An endless chain of snapshot data stops at the cache's budget as a broken
// chain.
TEST_F(BusSnapshot, AChainPastTheCacheBudgetIsBroken) {
    const int SID = subscribeWithSnapshot();
    const size_t fill = 96 * 1024;
    // 64 MiB is 67108864 bytes; divided by 98304 that gives 682, and with 8 more it makes 690
    // messages holding 67829760 bytes. The 683rd already crosses the limit, so several parts
    // arrive after the chain has been broken.
    const int count = static_cast<int>((size_t{64} << 20) / fill) + 8;
    ASSERT_TRUE(
        publisher.sendFilled(1036, count, fill, Frame(0x0C).l(SID).s("ClassS").d().l(1).l(3).bytes()));
    // All parts carry chain 3, so the chain never ends by itself, and no 1035 has accepted the
    // subscription. The break is therefore reported as a refused subscription with the spec "Chain
    // Broken". The long timeout allows for moving more than 64 MiB between processes.
    ASSERT_GE(events.waitForLine(
                  "onSubscribeResponse SID=" + std::to_string(SID) +
                      " reply=0 dataType=0 data= bytes=0 replyCode=1 market= spec=Chain Broken tag=31",
                  60000),
              0);
    // Parts behind the break find no pending request and are traced as such instead of starting a
    // new cache. None of the cached data may have reached the application.
    EXPECT_TRUE(WaitFor([&] { return traces.Has("Subscription isn't waiting for Inquiry"); }, 60000));
    EXPECT_EQ(events.countLines("onSubscribeData"), 0);
}

class BusInquiry : public BusClientFixture {
protected:
    // Sends an inquiry and checks its exact bytes at the publisher. The search for the 1032 starts
    // at the output size taken beforehand, so a second call in the same test does not pick up the
    // first inquiry's request. As with subscriptions, the key "q" travels with a terminating null.
    int inquire(int tag) {
        int ID = -1;
        const size_t from = publisher.size();
        EXPECT_EQ(api->inquireBus(&ID, kGroup.c_str(), "ClassQ", 0, "q", 1, tag), 1);
        const auto request = publisher.privateData(1032, from);
        EXPECT_TRUE(request.has_value());
        if (request) {
            EXPECT_EQ(*request,
                      Frame(0x08).s(kGroup).s("ClassQ").d().l(0).l(ID).data(std::string("q\0", 2)).bytes());
        }
        return ID;
    }
    static std::string Response(int ID, int32_t reply) {
        return Frame(0x09).l(ID).l(reply).l(0).s("M").s("fine").d().l(0).bytes();
    }
    // Chain 3 announces more parts and chain 2 marks the last; the inquiry's ID is released after
    // the latter.
    static std::string Data(int ID, int32_t chain, const std::string& data) {
        return Frame(0x0A).l(ID).l(chain).s("ClassQ").d().l(0).data(data).bytes();
    }
};

TEST_F(BusInquiry, ResponseAndChainedDataEndTheInquiryAtTheLastPart) {
    ASSERT_TRUE(publisher.start(ip, port));
    connect();
    const int ID = inquire(41);
    const std::string id = std::to_string(ID);
    ASSERT_TRUE(publisher.send(1033, Response(ID, 1)));
    ASSERT_GE(events.waitForLine("onInquireResponse ID=" + id +
                                 " reply=1 dataType=0 data= bytes=0 replyCode=0 market=M spec=fine tag=41"),
              0);
    ASSERT_TRUE(publisher.send(1034, Data(ID, 3, "d1")));
    ASSERT_TRUE(publisher.send(1034, Data(ID, 2, "d2")));
    // Chain 2 on "d2" already ended the inquiry, so this part has an ID nobody is waiting for and
    // must vanish.
    ASSERT_TRUE(publisher.send(1034, Data(ID, 2, "late")));
    // A marker behind them on the same channel.
    const int marker = inquire(42);
    // Messages on the channel are handled in order, so once the marker's refusal has been
    // reported, "late" has been handled as well and the counts below are final.
    ASSERT_TRUE(publisher.send(1033, Response(marker, 0)));
    ASSERT_GE(events.waitForLine("onInquireResponse ID=" + std::to_string(marker) + " reply=0"), 0);
    EXPECT_EQ(events.countLines("onInquireData ID=" + id +
                                " class=ClassQ dataType=0 data=d1 bytes=2 chain=3 tag=41"),
              1);
    EXPECT_EQ(events.countLines("onInquireData ID=" + id +
                                " class=ClassQ dataType=0 data=d2 bytes=2 chain=2 tag=41"),
              1);
    EXPECT_EQ(events.countLines("onInquireData ID=" + id), 2);
}

// The two inquiries are in different states when the publisher goes away, and each ends with the
// callback it is still owed: the unanswered one gets a refusal with replyCode 11, while the one
// already accepted gets an empty data item with chain 0, since a second response would make no
// sense there.
TEST_F(BusInquiry, APublisherLeavingTheChannelEndsItsPendingInquiries) {
    ASSERT_TRUE(publisher.start(ip, port));
    connect();
    const int answered = inquire(51);
    const int waiting = inquire(52);
    ASSERT_TRUE(publisher.send(1033, Response(answered, 1)));
    ASSERT_GE(events.waitForLine("onInquireResponse ID=" + std::to_string(answered) + " reply=1"), 0);
    publisher.finish();
    ASSERT_GE(events.waitForLine(
                  "onInquireResponse ID=" + std::to_string(waiting) +
                  " reply=0 dataType=0 data= bytes=0 replyCode=11 market= spec=Service unreachable tag=52"),
              0);
    ASSERT_GE(events.waitForLine("onInquireData ID=" + std::to_string(answered) +
                                 " class= dataType=0 data= bytes=0 chain=0 tag=51"),
              0);
}

TEST_F(BusInquiry, AResponseFromASecondSenderIsDroppedWithATrace) {
    ASSERT_TRUE(publisher.start(ip, port));
    BusPublisher second;
    ASSERT_TRUE(second.start(ip, port, "LISTENER[2]APP[7]"));
    connect();
    ASSERT_GE(second.waitForPrefix("CHANNEL 1 API["), 0);
    // Both publishers must be known to the client before it inquires, so that it really has a
    // choice of whom to ask.
    ASSERT_TRUE(WaitFor([&] { return traces.Count("is active on channel.") >= 2; }));
    int ID = -1;
    ASSERT_EQ(api->inquireBus(&ID, kGroup.c_str(), "ClassQ", 0, nullptr, 0, 61), 1);
    // Whichever was asked answers last; the other first.
    const bool firstAsked = publisher.privateData(1032, 0, 3000).has_value();
    BusPublisher& asked = firstAsked ? publisher : second;
    BusPublisher& other = firstAsked ? second : publisher;
    ASSERT_TRUE(asked.privateData(1032).has_value());
    ASSERT_TRUE(other.send(1033, Response(ID, 1)));
    ASSERT_TRUE(WaitFor([&] { return traces.Has("which was not asked; dropped"); }));
    // The trace shows that the wrong sender's response has been handled, so a count of zero means
    // dropped and not merely late. The inquiry stays open for the response that follows.
    EXPECT_EQ(events.countLines("onInquireResponse"), 0);
    ASSERT_TRUE(asked.send(1033, Response(ID, 1)));
    EXPECT_GE(events.waitForLine("onInquireResponse ID=" + std::to_string(ID) + " reply=1"), 0);
}

TEST_F(BusInquiry, DestroyingTheObjectFromInsideOnInquireResponseReturns) {
    ASSERT_TRUE(publisher.start(ip, port));
    connect();
    std::atomic<int> destroyed{-1};
    events.setHook([&](const mireltest::CallbackEvent& e) {
        if (e.line.rfind("onInquireResponse", 0) == 0)
            destroyed.store(MirelApi_DestroyAPI(api));
    });
    const int ID = inquire(71);
    // The inquiry is made through api, so forgetting it comes after that and before the response
    // that triggers the destruction.
    pool.forget(api);
    ASSERT_TRUE(publisher.send(1033, Response(ID, 1)));
    ASSERT_TRUE(WaitFor([&] { return destroyed.load() != -1; }));
    EXPECT_EQ(destroyed.load(), 1);
    events.setHook(nullptr);
}

// Malformed frames are traced and dropped; the object goes on.
TEST_F(BusInquiry, MalformedAnswersAndGroupDataAreTracedAndDropped) {
    ASSERT_TRUE(publisher.start(ip, port));
    connect();
    ASSERT_TRUE(publisher.join(kGroup));
    int SID = 0;
    // A live subscription gives the malformed group frames a receiver and serves at the end to
    // show that delivery still works.
    ASSERT_EQ(api->subscribeBus(&SID, kGroup.c_str(), "C", 0, nullptr, 0, 1), 1);
    // The length field says 2, but a frame takes at least five bytes: four for the length, which
    // counts itself, and one for the type.
    const std::string tooShortLength("\0\0\0\x02\x01", 5);
    // published selects the route: group frames are published to kGroup, answers are sent
    // privately to the client. The type is the message's number on the bus, separate from the type
    // byte inside the frame.
    struct Case {
        int type;
        bool published;
        std::string frame;
        const char* trace;
    } cases[] = {
        {1025, false, Frame(0x01).l(1).bytes(), "Invalid message [CMirelApiInstance::OnBusInquireResponse]"},
        {1025, false, tooShortLength, "Invalid message [CMirelApiInstance::OnBusInquireResponse]"},
        {1025, false, Frame(0x01).l(1).l(1).l(0).s("").s("").s("c").d().l(0).l(1).bytes(9999),
         "Invalid message [CMirelApiInstance::OnBusInquireResponse]"},
        {1025, false, Frame(0x01).l(1).l(5).l(0).s("").s("").s("c").d().l(0).l(1).bytes(),
         "Invalid reply! [CMirelApiInstance::OnBusInquireResponse]"},
        {1033, false, Frame(0x09).l(1).l(1).l(0).s("M").bytes(),
         "Invalid message [CMirelApiInstance::OnBusInquireResponse]"},
        {1033, false, Frame(0x09).l(1).l(1).l(0).s("M").s("s").d().l(7).bytes(),
         "Invalid dataType! [CMirelApiInstance::OnBusInquireResponse]"},
        {1034, false, Frame(0x0A).l(1).l(9).s("c").d().l(0).bytes(),
         "Invalid chain! [CMirelApiClientThreadTCP::onInquireData]"},
        {1034, false, Frame(0x0A).l(1).l(2).s("c").d().bytes(),
         "Invalid message [CMirelApiInstance::onBusInquireData]"},
        {1035, false, Frame(0x0B).l(1).l(1).l(0).s("").s("").s("c").d().l(0).l(1).l(4).bytes(),
         "Invalid chain! [CMirelApiInstance::onBusInquireEnSnapshotResponse]"},
        {1036, false, Frame(0x0C).l(1).s("c").d().l(2).l(2).bytes(),
         "Invalid dataType! [CMirelApiInstance::onBusInquireEnSnapshotData]"},
        {1036, false, Frame(0x0C).l(1).s("c").bytes(),
         "Invalid message [CMirelApiInstance::onBusInquireEnSnapshotData]"},
        {10021, true, Frame(0x25).bytes(), "Invalid message. [CMirelApiInstance::onBusGroupData]"},
        {10021, true, Frame(0x25).l(3).bytes(), "Invalid dataType! [CMirelApiInstance::onBusGroupData]"},
        {10023, true, Frame(0x25).l(0).s("c").bytes(),
         "Invalid message. [CMirelApiInstance::onBusSubscriptionData]"},
        {10023, true, Frame(0x25).l(0).s("c").d().l(2).l(1).bytes(),
         "Invalid dataType! [CMirelApiInstance::onBusSubscriptionData]"},
        {10023, true, Frame(0x25).l(0).s("c").d().l(0).l(1).data("x").bytes(40),
         "Invalid message. [CMirelApiInstance::onBusSubscriptionData]"},
    };
    for (const Case& c : cases) {
        // Several cases share one trace text, the first three for instance, so the count has to
        // rise for this case; merely finding the text would accept a trace left by an earlier one.
        const int before = traces.Count(c.trace);
        ASSERT_TRUE(c.published ? publisher.publish(c.type, kGroup, c.frame)
                                : publisher.send(c.type, c.frame));
        EXPECT_TRUE(WaitFor([&] { return traces.Count(c.trace) > before; })) << c.type << " " << c.trace;
    }
    EXPECT_EQ(events.countLines("onSubscribeData"), 0);
    EXPECT_EQ(events.countLines("onBusGroupData"), 0);
    EXPECT_EQ(events.countLines("onInquire"), 0);
    // Still served.
    ASSERT_TRUE(publisher.publish(10023, kGroup, NotifyFrame(1, "ok")));
    // The frame before this is a valid update on the same group, so its arrival shows that neither
    // the subscription nor the channel was lost to the bad ones.
    EXPECT_GE(events.waitForLine("onSubscribeData SID=" + std::to_string(SID)), 0);

    // A peer's text reaches the traces as a bounded prefix with its control
    // bytes escaped; the application still gets it whole.
    const std::string cls = "a\r\nFORGED" + std::string(200, 'z');
    ASSERT_TRUE(publisher.publish(10023, kGroup, Frame(0x25).l(0).s(cls).d().l(0).l(2).data("d").bytes()));
    ASSERT_GE(events.waitForLine("onSubscribeData SID=" + std::to_string(SID) + " class=" + cls), 0);
    bool escaped = false;
    for (const auto& line : traces.Lines()) {
        // A raw carriage return would let the class text start a line of its own in a log. A run
        // of 100 z out of the 200 sent would mean that the text was not cut.
        EXPECT_EQ(line.text.find("\r"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(std::string(100, 'z')), std::string::npos) << line.text;
        // Without this the two checks above would also pass if the class were not traced at all;
        // at least one line must show it with both control bytes written as escapes.
        escaped |= line.text.find("class[a\\x0d\\x0aFORGED") != std::string::npos;
    }
    EXPECT_TRUE(escaped);
}
