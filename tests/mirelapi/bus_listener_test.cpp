// The bus-mode listener of MirelApi against real bus client API objects on
// loopback multicast: activation and groups, data one by one and enveloped,
// snapshots and inquiries, settings, start and stop cycles, refusals and the
// traces of each step; the last case runs the listener in a second process.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "../listener/listener_instance.h"
#include "bus_messages.h"
#include "message.h"
#include "mirelapi_bus_listener_fixture.h"

using namespace buslistenertest;
using bustest::DataOf;

namespace {

// Most tests here subscribe or inquire on this one group. The table of refusals spells the name
// out in its expected traces, so a new value must be entered there too.
const std::string kGroup = "Quotes.EU";

std::string S(int n) {
    return std::to_string(n);
}

// Both fields must match exactly: a line of the right category at another level does not count, so
// the caller checks the level of a trace along with its presence.
bool HasCategory(const MirelApiTraceRecorder& traces, const std::string& category, int level) {
    for (const MirelApiTraceLine& line : traces.Lines())
        if (line.category == category && line.level == level)
            return true;
    return false;
}

}  // namespace

// The helpers work on the fixture's conn and listener, so a test calls start() and connectClient()
// before them. Two of them return IDs and use EXPECT throughout, because gtest's ASSERT macros
// compile only in functions that return void.
class BusListener : public BusListenerFixture {
protected:
    // An inquiry answered with a response and two parts; the client's ID.
    int runInquiry(BusClient& client) {
        // Client and listener number the same inquiry separately: ID is the client's and appears
        // in its events, while asked below is the listener's and is the one its answer methods
        // take.
        int ID = -1;
        // Counted before the call, so that the wait below starts behind the requests that earlier
        // steps, such as runSnapshot, have left in the same recorder.
        const size_t from = listenerEvents.count();
        EXPECT_EQ(client.api->inquireBus(&ID, kGroup.c_str(), "ClassQ", 0, "q", 1, 41), 1);
        const int asked = waitForRequest("onInquireRequest", from);
        EXPECT_GE(asked, 0);
        // One byte was sent, yet two arrive: request data reaches the listener with a terminating
        // zero that is counted. Answer data gets no such addition, as d1 and d2 keep their two
        // bytes.
        EXPECT_EQ(listenerEvents.lines().back(),
                  "onInquireRequest conn=" + S(conn) + " id=" + S(asked) +
                      " class=ClassQ dataType=0 data=q\\x00 bytes=2 tag=" + S(kListenTag));
        // A reply of 1 leaves the inquiry open for the data parts that follow. A reply of 0 would
        // end it here, as the test of the inquiry cap shows.
        EXPECT_EQ(listener->inquireResponse(conn, asked, 1, 1, "r", 1, 5, "MK", "SP"), 1);
        EXPECT_EQ(listener->inquireData(conn, asked, "ClassQ", 1, "d1", 2, MIRELAPI_CHAIN_CONTINUE), 1);
        EXPECT_EQ(listener->inquireData(conn, asked, "ClassQ", 1, "d2", 2, MIRELAPI_CHAIN_END), 1);
        // The inquiry ended with its last part.
        EXPECT_EQ(listener->inquireData(conn, asked, "ClassQ", 1, "d3", 2, MIRELAPI_CHAIN_END), 0);
        // The return value alone could stand for another refusal; the trace with this ID shows
        // that the inquiry itself is no longer known.
        EXPECT_TRUE(traces.Has("Failed to get privateName of inquiry[" + S(asked) +
                                   "] in subscription manager [CMirelApiListenerInstance::inquireData]",
                               MIRELAPI_TRACE_DEBUG));
        // Delivery to the client is asynchronous. Waiting for the last part here lets a caller
        // read the client's recorded lines right after the return.
        EXPECT_GE(client.events.waitForLine("onInquireData ID=" + S(ID) + " class=ClassQ dataType=1 data=d2"),
                  0);
        return ID;
    }

    // A snapshot subscription answered with a chain of two parts while live
    // data with older and newer sequence numbers is buffered; the client's
    // SID and the listener's.
    std::pair<int, int> runSnapshot(BusClient& client) {
        // The subscription also has two numbers. Checks on the client's events need clientSID,
        // calls on the listener need SID, and the returned pair holds them in that order.
        int clientSID = -1;
        size_t from = listenerEvents.count();
        EXPECT_EQ(client.api->subscribeBusEx(&clientSID, kGroup.c_str(), "ClassS", 0, nullptr, 0, 31), 1);
        const int SID = waitForSubscribeRequest(from);
        // Counted again before the acceptance, because the snapshot request is expected only once
        // the subscription has been accepted.
        from = listenerEvents.count();
        EXPECT_EQ(listener->subscribeResponse(conn, SID, 1, 0, nullptr, 0, 0, "", ""), 1);
        const int ID = waitForRequest("onInquireRequestEx", from);
        EXPECT_GE(ID, 0) << "no snapshot request";
        // The plain inquiry slot does not answer a snapshot request.
        EXPECT_EQ(listener->inquireResponse(conn, ID, 1, 0, nullptr, 0, 0, "", ""), 0);
        EXPECT_TRUE(traces.Has("Wrong inquire response type!"));
        // The snapshot below carries the number 5. Live message 4 is older and must be dropped,
        // while 6 is newer and must be delivered after the snapshot's parts.
        for (int sn : {4, 6}) {
            // Taken before the publishing, since the wait below needs two further traces that name
            // the group; a single one could come from the sending alone.
            const int before = traces.Count("group[" + kGroup + "]");
            const std::string live = "u" + S(sn);
            EXPECT_EQ(listener->notifyBusData(conn, SID, sn, "ClassS", 1, live.data(), 2), 1);
            // Taken by the client, which holds it until the snapshot is whole.
            EXPECT_TRUE(WaitFor([&] { return traces.Count("group[" + kGroup + "]") > before + 1; }));
        }
        // The first part travels in the response itself. MIRELAPI_CHAIN_CONTINUE keeps the request
        // open, so that inquireDataEnh can add p2 and close the chain.
        EXPECT_EQ(listener->inquireResponseEnh(conn, ID, 1, "ClassS", 1, 5, "p1", 2, 0, "", "",
                                               MIRELAPI_CHAIN_CONTINUE),
                  1);
        EXPECT_EQ(listener->inquireDataEnh(conn, ID, "ClassS", 1, "p2", 2, MIRELAPI_CHAIN_END), 1);
        EXPECT_TRUE(WaitFor([&] { return DataOf(client.events, clientSID).size() >= 3; }));
        // The order matters as much as the content. If u4 slipped through behind the snapshot, the
        // third entry would be u4 instead of u6 and the comparison would fail.
        EXPECT_EQ(DataOf(client.events, clientSID), (std::vector<std::string>{"p1", "p2", "u6"}));
        // The request ended with p2, so a further part is refused even though it is marked as the
        // end of a chain.
        EXPECT_EQ(listener->inquireDataEnh(conn, ID, "ClassS", 1, "p3", 2, MIRELAPI_CHAIN_END), 0);
        return {clientSID, SID};
    }

    // Three messages enveloped and sent as one datagram.
    void runEnvelope(BusClient& client, int clientSID, int SID) {
        // The subscription may have received data already: after runSnapshot this is 3, after a
        // fresh subscribeUp it is 0. The checks below look only at what comes after it.
        const size_t before = DataOf(client.events, clientSID).size();
        std::vector<std::string> sent;
        int enveloped = 0;
        // The payloads add up to 1000 bytes, which leaves them small enough to share one datagram
        // together with their framing.
        for (int n : {200, 300, 500}) {
            // The fill letter is taken before the push and so runs a, b, c. The sequence number
            // below is read after the push and runs 1, 2, 3.
            sent.push_back(std::string(static_cast<size_t>(n), static_cast<char>('a' + sent.size())));
            const int previous = enveloped;
            // A failed ASSERT leaves only this helper, not the test that called it; the test goes
            // on with its next statement.
            ASSERT_EQ(listener->envelopeBusData(conn, SID, static_cast<int>(sent.size()), "ClassA", 1,
                                                sent.back().data(), n, &enveloped),
                      1);
            // The counter is a running total that includes framing: it passes 200 with the first
            // message and grows by more than 300 and more than 500 with the next two.
            EXPECT_GT(enveloped, previous + n);
        }
        ASSERT_EQ(listener->sendEnvelopedBusData(conn), 1);
        ASSERT_TRUE(WaitFor([&] { return DataOf(client.events, clientSID).size() >= before + 3; }));
        const std::vector<std::string> got = DataOf(client.events, clientSID);
        // Compares contents and order from the first new entry on, so a lost, swapped or cut
        // message fails, as does an additional one that has arrived by then.
        EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()), sent);
    }
};

// Follows one subscription through its steps. The order is fixed by the protocol: the request
// gives the listener's SID, the response needs that SID, and data is published once the client has
// reported its status.
TEST_F(BusListener, SubscriptionRoadFromActivationToData) {
    const int busConn = start();
    BusClient& client = connectClient();
    int clientSID = -1;
    ASSERT_EQ(client.api->subscribeBus(&clientSID, kGroup.c_str(), "ClassA", 0, "req", 3, 11), 1);
    ASSERT_GE(listenerEvents.waitForLine("onSubscribeRequest conn=" + S(busConn)), 0);
    // Reads the newest event rather than the index found by the wait, so it relies on the request
    // being the last thing recorded up to now.
    const std::string request = listenerEvents.lines().back();
    const int SID = Field(request, "id");
    // The two sides number independently, and mixing up the IDs would go unnoticed if they
    // happened to be equal.
    EXPECT_NE(SID, clientSID);
    EXPECT_EQ(request, "onSubscribeRequest conn=" + S(busConn) + " id=" + S(SID) +
                           " class=ClassA dataType=0 data=req\\x00 bytes=4 tag=" + S(kListenTag));
    ASSERT_EQ(listener->subscribeResponse(busConn, SID, 1, 0, nullptr, 0, 0, "", ""), 1);
    ASSERT_GE(client.events.waitForLine("onSubscriptionStatus SID=" + S(clientSID) + " status=4"), 0);
    const int response = client.events.waitForLine("onSubscribeResponse SID=" + S(clientSID) + " reply=1");
    ASSERT_GE(response, 0);
    // The listener answered with empty texts, yet the client reports OK, so this text does not
    // come from the arguments of subscribeResponse.
    EXPECT_NE(client.events.lines()[static_cast<size_t>(response)].find(" spec=OK "), std::string::npos);
    EXPECT_TRUE(traces.Has("SID[" + S(SID) + "] Joining with group[" + kGroup + "]", MIRELAPI_TRACE_DEBUG));

    // The literal is split because a hex escape takes in all hex digits that follow: unsplit, the
    // d and a of data would join \xff. The payload is 5 + 1 + 2 + 1 + 4 = 13 bytes and shows that
    // data is passed by length, unprintable bytes included.
    const std::string payload =
        "bytes\x01of\xff"
        "data";
    ASSERT_EQ(listener->notifyBusData(busConn, SID, 1, "ClassA", 1, payload.data(),
                                      static_cast<int>(payload.size())),
              1);
    ASSERT_GE(client.events.waitForLine("onSubscribeData SID=" + S(clientSID)), 0);
    // The tag 11 is the one the client gave to subscribeBus; the listener's own kListenTag appears
    // only in the listener's events.
    EXPECT_EQ(client.events.lines().back(), "onSubscribeData SID=" + S(clientSID) +
                                                " class=ClassA dataType=1 data=bytes\\x01of\\xffdata bytes=" +
                                                S(static_cast<int>(payload.size())) + " tag=11");
    // Bus clients follow their subscriptions' states themselves.
    EXPECT_EQ(listener->subscriptionStatus(busConn, SID, 1), 1);
}

TEST_F(BusListener, SnapshotAndInquiryAnswersReachTheRequester) {
    start();
    BusClient& client = connectClient();
    runSnapshot(client);
    // Runs after the snapshot on the same client, which shows that a finished snapshot does not
    // get in the way of a plain inquiry.
    const int ID = runInquiry(client);
    // Held as a copy, so that both iterators in the comparison below belong to the same vector
    // even if the client records more meanwhile.
    const auto lines = client.events.lines();
    // The recorder prints the chain flag as a number: d1 went out with MIRELAPI_CHAIN_CONTINUE and
    // shows 3, d2 with MIRELAPI_CHAIN_END and shows 2.
    const std::vector<std::string> expected = {
        "onInquireResponse ID=" + S(ID) +
            " reply=1 dataType=1 data=r bytes=1 replyCode=5 market=MK spec=SP tag=41",
        "onInquireData ID=" + S(ID) + " class=ClassQ dataType=1 data=d1 bytes=2 chain=3 tag=41",
        "onInquireData ID=" + S(ID) + " class=ClassQ dataType=1 data=d2 bytes=2 chain=2 tag=41"};
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), expected);
}

TEST_F(BusListener, EnvelopedMessagesArriveWholeAndInOrder) {
    start();
    BusClient& client = connectClient();
    int clientSID = -1;
    // Returns the listener's SID and writes the client's through the pointer; publishing needs the
    // first, reading the client's events the second.
    const int SID = subscribeUp(client, kGroup, &clientSID);
    runEnvelope(client, clientSID, SID);
}

TEST_F(BusListener, RefusalsOfTheBusAndOfTheModeFail) {
    start();
    BusClient& client = connectClient();
    int clientSID = -1;
    const int SID = subscribeUp(client, kGroup, &clientSID);
    // A UDP datagram over IPv4 carries at most 65507 bytes of payload, so 70000 cannot fit
    // whatever the framing takes.
    const std::string big(70000, 'x');
    // The calls are stored as closures and run later in the loop, so that the traces can be
    // cleared between them. They capture by reference and must not outlive this test.
    struct Case {
        const char* what;
        std::function<int()> call;
        const char* trace;
    };
    // The order has a meaning: sending the empty envelope follows the refused 70000 bytes, so it
    // also shows that the refused message left nothing behind to be sent.
    const Case cases[] = {
        {"a message larger than a datagram",
         [&] { return listener->notifyBusData(conn, SID, 1, "C", 1, big.data(), 70000); },
         "Failed to publish on group[Quotes.EU]"},
        {"an envelope too small for it",
         [&] { return listener->envelopeBusData(conn, SID, 1, "C", 1, big.data(), 70000, nullptr); },
         "Failed to envelope data on group[Quotes.EU]"},
        {"an empty envelope", [&] { return listener->sendEnvelopedBusData(conn); },
         "Failed to send the enveloped data"},
        {"a class holding the field marker",
         [&] {
             return listener->notifyBusData(conn, SID, 1,
                                            "Cl\x1A"
                                            "ss",
                                            1, "d", 1);
         },
         "String contains the field marker 0x1A"},
        {"an unknown SID", [&] { return listener->notifyBusData(conn, 999999, 1, "C", 1, "d", 1); },
         "Failed to get group of subscription[999999]"},
        {"missing data", [&] { return listener->notifyBusData(conn, SID, 1, "C", 1, nullptr, 4); },
         "Specification[Invalid argument]"},
        {"a TCP answer", [&] { return listener->submitResponse(conn, 1, 1, 0, nullptr, 0, 0, "", ""); },
         "is not active on TCP [CMirelApiListenerInstance::submitResponse]"},
        {"TCP data", [&] { return listener->notifyData(conn, SID, "C", 0, nullptr, 0); },
         "Specification[This method is available for TCP interface only]"},
        {"a TCP status", [&] { return listener->serviceConnectionStatus(conn, 4); },
         "Specification[This function is available only with TCP connection]"},
        {"a TCP start", [&] { return listener->startTCPListening(0, 1); }, "is already active on BUS"},
        {"a second bus start", [&] { return listener->startBusListening(0, 0, 7, 1); },
         "is already active on BUS"},
    };
    for (const Case& c : cases) {
        // Without this a case could pass on the trace of an earlier one: the last two expect the
        // same text.
        traces.Clear();
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_TRUE(traces.Has(c.trace)) << c.what;
    }
    // Nothing of it reached the client.
    EXPECT_TRUE(DataOf(client.events, clientSID).empty());
}

// Puts the marker in the market, the specification and the class in turn. The inquiry is used
// again afterwards, so a refusal must come before any change to its state.
TEST_F(BusListener, ATextWithTheFieldMarkerIsRefusedInEveryAnswer) {
    start();
    BusClient& client = connectClient();
    int ID = -1;
    ASSERT_EQ(client.api->inquireBus(&ID, kGroup.c_str(), "ClassQ", 0, nullptr, 0, 41), 1);
    const int asked = waitForRequest("onInquireRequest");
    ASSERT_GE(asked, 0);
    EXPECT_EQ(listener->inquireResponse(conn, asked, 1, 0, nullptr, 0, 0, "M\x1A", ""), 0);
    EXPECT_EQ(listener->inquireResponse(conn, asked, 1, 0, nullptr, 0, 0, "", "S\x1A"), 0);
    EXPECT_EQ(listener->inquireData(conn, asked, "C\x1A", 0, nullptr, 0, MIRELAPI_CHAIN_END), 0);
    // Exactly one trace per refused call; a second trace for the same call would fail here as
    // well.
    EXPECT_EQ(traces.Count("String contains the field marker 0x1A"), 3);
    // The refused answers left the inquiry open.
    EXPECT_EQ(listener->inquireData(conn, asked, "ClassQ", 1, "z", 1, MIRELAPI_CHAIN_END), 1);
    // The part arrives although no inquireResponse was accepted before it, so inquireData does not
    // depend on a preceding response.
    EXPECT_GE(client.events.waitForLine("onInquireData ID=" + S(ID) + " class=ClassQ dataType=1 data=z"), 0);
}

TEST_F(BusListener, FiftyStartStopCyclesLeaveTheThreadCountWhereItStarted) {
    start();
    // One full cycle comes before the count, so threads that outlive a first stop belong to the
    // baseline and are not mistaken for a leak.
    ASSERT_EQ(listener->stopListening(), 1);
    const int threads = ThreadCount();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(listener->startBusListening(0, 0, bustest::kBusApplication, kListenTag), 1) << i;
        ASSERT_EQ(listener->stopListening(), 1) << i;
    }
    // Waits instead of comparing once, as a thread may take a moment to disappear. A lower count
    // than the baseline is accepted too.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads; })) << ThreadCount() << " > " << threads;
    // One connection event per start: the one before the baseline and the fifty of the loop.
    EXPECT_EQ(listenerEvents.countLines("onListenerConnection"), 51);
    EXPECT_EQ(listener->stopListening(), 0);
    EXPECT_TRUE(traces.Has("is not active; [CMirelApiListenerInstance::stopListening]"));
}

TEST_F(BusListener, EveryBusCategoryIsTracedAtItsLevel) {
    start();
    BusClient& client = connectClient();
    // Comes first because its subscription is the one that runEnvelope publishes on and that is
    // ended further down.
    const auto [clientSID, SID] = runSnapshot(client);
    runEnvelope(client, clientSID, SID);
    runInquiry(client);
    // Group data from a receiver comes as private data that the bus lets no
    // receiver send: handed to the listener as its handler's worker would.
    CMirelApiMessage frame;
    MirelApiBusMessage groupData;
    groupData.cls = "ClassG";
    groupData.dataType = 1;
    groupData.data = "g";
    groupData.bytes = 1;
    ASSERT_TRUE(BuildBusMessage(frame, MIRELAPI_BUS_PRIVATE_GROUP_DATA, groupData));
    // onBusPrivateData is called on the instance class, hence the downcast. The call runs on the
    // test's own thread, and frame stays alive until it returns.
    static_cast<CMirelApiListenerInstance*>(listener)->onBusPrivateData(
        "API[1]APP[3]", MIRELAPI_BUS_PRIVATE_GROUP_DATA, frame.getMessage(), frame.getLength());
    // The space after g closes the field, so longer data that merely begins with g does not match.
    ASSERT_GE(
        listenerEvents.waitForLine("onBusPrivateData member=API[1]APP[3] class=ClassG dataType=1 data=g "),
        0);
    // The last subscriber leaves.
    ASSERT_EQ(client.api->unsubscribe(clientSID), 1);
    ASSERT_GE(listenerEvents.waitForLine("onUnsubscribeRequest conn=" + S(conn) + " SID=" + S(SID)), 0);

    struct Expected {
        const char* category;
        int level;
    };
    // Categories of received and sent messages are expected at debug level, those of callbacks and
    // of the envelope call at info level.
    const Expected expected[] = {
        {"MIRELAPI_RX_BUS_SUBSCRIBE_Q", MIRELAPI_TRACE_DEBUG},
        {"MIRELAPI_RX_BUS_INQUIRE_EX_REQ", MIRELAPI_TRACE_DEBUG},
        {"MIRELAPI_RX_BUS_INQUIRE_REQ", MIRELAPI_TRACE_DEBUG},
        {"MIRELAPI_RX_BUS_GROUP_DATA", MIRELAPI_TRACE_DEBUG},
        {"MIRELAPI_TX_BUS_NOTIFY_DATA", MIRELAPI_TRACE_DEBUG},
        {"MIRELAPI_TX_BUS_ENVELOPE_DATA", MIRELAPI_TRACE_DEBUG},
        {"MIRELAPI_TX_BUS_INQUIRE_RESPONSE", MIRELAPI_TRACE_DEBUG},
        {"MIRELAPI_TX_BUS_INQUIRE_DATA", MIRELAPI_TRACE_DEBUG},
        {"MIRELAPI_TX_BUS_INQUIRE_ENH_RESP", MIRELAPI_TRACE_DEBUG},
        {"MIRELAPI_TX_BUS_INQUIRE_DATA_ENH", MIRELAPI_TRACE_DEBUG},
        {"MIRELAPI_CB_SUBSCRIBE_Q", MIRELAPI_TRACE_INFO},
        {"MIRELAPI_CB_UNSUBSCRIBE_Q", MIRELAPI_TRACE_INFO},
        {"MIRELAPI_CB_INQUIRE_EX_Q", MIRELAPI_TRACE_INFO},
        {"MIRELAPI_CB_INQUIRE_Q", MIRELAPI_TRACE_INFO},
        {"MIRELAPI_CB_GROUP_DATA", MIRELAPI_TRACE_INFO},
        {"MIRELAPI_ENVELOPE_BUS_DATA_A", MIRELAPI_TRACE_INFO},
    };
    // A callback's own trace follows its return.
    for (const Expected& e : expected)
        EXPECT_TRUE(WaitFor([&] { return HasCategory(traces, e.category, e.level); })) << e.category;
    // The one answer of a snapshot request, sent for one that is still open.
    int otherSID = -1;
    // One mark serves both waits below, since they look for different events and both must come
    // after this point.
    const size_t from = listenerEvents.count();
    // A group of its own, because the unsubscribe request for the first group has not been
    // answered and its state should play no part here.
    ASSERT_EQ(client.api->subscribeBusEx(&otherSID, "Quotes.US", "ClassS", 0, nullptr, 0, 32), 1);
    const int groupSID = waitForSubscribeRequest(from);
    ASSERT_EQ(listener->subscribeResponse(conn, groupSID, 1, 0, nullptr, 0, 0, "", ""), 1);
    const int ID = waitForRequest("onInquireRequestEx", from);
    // Unlike inquireResponseEnh this call takes no chain flag: it is the whole answer and ends the
    // request, so the repeat below returns 0.
    ASSERT_EQ(listener->inquireResponseEx(conn, ID, 1, "ClassS", 1, 1, "s", 1, 0, "", ""), 1);
    EXPECT_TRUE(HasCategory(traces, "MIRELAPI_TX_BUS_INQUIRE_EX_RESP", MIRELAPI_TRACE_DEBUG));
    EXPECT_EQ(listener->inquireResponseEx(conn, ID, 1, "ClassS", 1, 1, "s", 1, 0, "", ""), 0);
}

// ---- groups: one activation per group, and the last leave ----

class BusListenerGroups : public BusListenerFixture {
protected:
    // Short time-outs, so that a refused activation is asked again soon.
    BusListenerGroups()
        : BusListenerFixture("subscription_timeout_sec = 2\nsubscription_recovery_period_sec = 1\n") {}
};

namespace {
// Accepts each callback with 1 and does nothing else. A bare bus sender needs a handler, and with
// this one it can join a group without acting as a MirelApi client. The overrides may stay
// private, as they are reached through the base class.
class SilentSender : public CHalvexApi_SenderEventHandler {
    int onGroupMembership(const char*, const char*, HalvexApi_Role_t, int) override { return 1; }
    int onChannelMembership(const char*, HalvexApi_Role_t, int) override { return 1; }
    int onPrivateData(const char*, int, const void*, int) override { return 1; }
};
}  // namespace

TEST_F(BusListenerGroups, OneActivationPerGroupARefusalDropsItAndTheLastLeaveAsksToUnsubscribe) {
    start();
    BusClient& first = connectClient();
    BusClient& second = connectClient();
    int a = -1;
    int b = -1;
    ASSERT_EQ(first.api->subscribeBus(&a, kGroup.c_str(), "ClassA", 0, nullptr, 0, 1), 1);
    const int refused = waitForSubscribeRequest();
    ASSERT_GE(refused, 0);
    ASSERT_EQ(second.api->subscribeBus(&b, kGroup.c_str(), "ClassA", 0, nullptr, 0, 2), 1);
    // The trace is awaited before the counting: otherwise a count of 1 could just mean that the
    // second client's activation had not arrived yet.
    ASSERT_TRUE(WaitFor([&] { return traces.Has("Group[" + kGroup + "] is already subscribed"); }));
    EXPECT_EQ(listenerEvents.countLines("onSubscribeRequest"), 1);

    // Refused: the group is forgotten, and the clients' next activation
    // reaches the application again.
    const size_t from = listenerEvents.count();
    // A reply of 0 drops the group together with its SID, so the activation that follows is handed
    // out under a new number.
    ASSERT_EQ(listener->subscribeResponse(conn, refused, 0, 0, nullptr, 0, 0, "", ""), 1);
    const int SID = waitForSubscribeRequest(from);
    ASSERT_GE(SID, 0);
    EXPECT_NE(SID, refused);
    ASSERT_EQ(listener->subscribeResponse(conn, SID, 1, 0, nullptr, 0, 0, "", ""), 1);
    // A single acceptance serves both clients, though the listener's application saw one request
    // for the two of them.
    ASSERT_GE(first.events.waitForLine("onSubscriptionStatus SID=" + S(a) + " status=4"), 0);
    ASSERT_GE(second.events.waitForLine("onSubscriptionStatus SID=" + S(b) + " status=4"), 0);
    // Both joins must be known before anyone leaves; with one still outstanding, the first leave
    // could be taken for the last.
    ASSERT_TRUE(WaitFor([&] { return traces.Count("joined group[" + kGroup + "]") >= 2; }));

    // A publisher on the group is no subscriber of it.
    SilentSender handler;
    // The sender keeps using the handler declared above it, so it is destroyed by hand while that
    // handler still exists.
    CHalvexApi_SenderInterface* other = nullptr;
    ASSERT_EQ(HalvexApi_CreateSender("OTHER", ip.c_str(), port, 0, &handler, &other), 1);
    ASSERT_EQ(other->connect(), 1);
    ASSERT_EQ(other->addOutgoingInterface("127.0.0.1"), 1);
    ASSERT_EQ(other->joinGroup(kGroup.c_str()), 1);
    EXPECT_TRUE(WaitFor([&] { return traces.Has("is not a subscriber of group[" + kGroup + "]"); }));
    ASSERT_EQ(other->leaveGroup(kGroup.c_str()), 1);
    HalvexApi_DestroySender(other);

    ASSERT_EQ(first.api->unsubscribe(a), 1);
    ASSERT_TRUE(WaitFor([&] { return traces.Has("left group[" + kGroup + "]"); }));
    // One subscriber remains on the group, so the application must not be asked yet.
    EXPECT_EQ(listenerEvents.countLines("onUnsubscribeRequest"), 0);
    ASSERT_EQ(second.api->unsubscribe(b), 1);
    ASSERT_GE(listenerEvents.waitForLine("onUnsubscribeRequest conn=" + S(conn) + " SID=" + S(SID) +
                                         " tag=" + S(kListenTag)),
              0);
    EXPECT_EQ(listenerEvents.countLines("onUnsubscribeRequest"), 1);
    ASSERT_EQ(listener->unsubscribeResponse(conn, SID, 1, 0, nullptr, 0, 0, "", ""), 1);
    // The accepted response released the SID. From then on it is unknown, both to a second
    // response and to the publishing below.
    EXPECT_EQ(listener->unsubscribeResponse(conn, SID, 1, 0, nullptr, 0, 0, "", ""), 0);
    EXPECT_EQ(listener->notifyBusData(conn, SID, 1, "C", 1, "d", 1), 0);
}

// ---- settings ----

class BusListenerInquiryCap : public BusListenerFixture {
protected:
    BusListenerInquiryCap() : BusListenerFixture("bus_max_inquiries_per_requester = 2\n") {}
};

TEST_F(BusListenerInquiryCap, ARequesterPastItsOpenInquiriesIsDroppedUntilOneEnds) {
    start();
    BusClient& client = connectClient();
    int ID = -1;
    // Two requests fill the cap and the third is over it. The client's call returns 1 for all
    // three, because the dropping happens at the listener; ID is overwritten since no answer is
    // matched to it.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(client.api->inquireBus(&ID, kGroup.c_str(), "ClassQ", 0, nullptr, 0, i), 1);
    ASSERT_TRUE(WaitFor([&] { return traces.Has("inquiries open already; request dropped"); }));
    // The trailing space keeps lines of onInquireRequestEx out of the count.
    EXPECT_EQ(listenerEvents.countLines("onInquireRequest "), 2);
    const int first = waitForRequest("onInquireRequest");
    // A refusal ends the inquiry without any data part, which is the shortest way to bring the
    // open count from 2 down to 1.
    ASSERT_EQ(listener->inquireResponse(conn, first, 0, 0, nullptr, 0, 0, "", "closed"), 1);
    // The ended inquiry makes room for the next request.
    ASSERT_EQ(client.api->inquireBus(&ID, kGroup.c_str(), "ClassQ", 0, nullptr, 0, 9), 1);
    EXPECT_TRUE(WaitFor([&] { return listenerEvents.countLines("onInquireRequest ") == 3; }));
    // Still one drop, so the request made after the refusal was not dropped first and delivered
    // later.
    EXPECT_EQ(traces.Count("inquiries open already; request dropped"), 1);
}

class BusListenerCompressed : public BusListenerFixture {
protected:
    // Compression is a setting of the bus channel, not of the API, so it goes in through the
    // function that builds the channel's lines, and the API settings stay empty.
    BusListenerCompressed()
        : BusListenerFixture("", [](const std::string& ip, int port) {
              return ApplicationChannel(ip, port, "is_compression_enabled = 1\n");
          }) {}
};

TEST_F(BusListenerCompressed, TheClientDecodesEveryCompressedMessage) {
    start();
    // Without this check the test would pass just as well with the setting ignored and the
    // messages sent uncompressed.
    EXPECT_TRUE(traces.Has("AppID[7] Compression is enabled!", MIRELAPI_TRACE_DEBUG));
    BusClient& client = connectClient();
    int clientSID = -1;
    const int SID = subscribeUp(client, kGroup, &clientSID);
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
        // The lengths run from 9 bytes at i = 0 to 353 at i = 49, with growing runs of one letter,
        // so that both short and highly repetitive messages are covered.
        sent.push_back("message " + S(i) + std::string(static_cast<size_t>(i * 7), 'z'));
        ASSERT_EQ(listener->notifyBusData(conn, SID, i + 1, "ClassA", 1, sent.back().data(),
                                          static_cast<int>(sent.back().size())),
                  1);
    }
    ASSERT_TRUE(WaitFor([&] { return DataOf(client.events, clientSID).size() >= sent.size(); }));
    EXPECT_EQ(DataOf(client.events, clientSID), sent);
}

class BusListenerBadChannel : public BusListenerFixture {
protected:
    // Application 7's group is no address at all.
    BusListenerBadChannel()
        : BusListenerFixture(
              "", [](const std::string&, int port) { return ApplicationChannel("239.999.1.1", port, ""); }) {}
};

// The octet 999 is beyond 255, so the address cannot be used. A failed start must undo whatever it
// had set up, or repeated attempts would pile up threads.
TEST_F(BusListenerBadChannel, FailedStartsLeaveTheListenerIdleAndNoThreadBehind) {
    ASSERT_EQ(listener->startBusListening(0, 0, bustest::kBusApplication, kListenTag), 0);
    const int threads = ThreadCount();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(listener->startBusListening(0, 0, bustest::kBusApplication, kListenTag), 0) << i;
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads; })) << ThreadCount() << " > " << threads;
    // The bad address may be noticed when the sender is created or when it connects, so both texts
    // are counted. The sum is one per start: the first and the twenty of the loop.
    EXPECT_EQ(traces.Count("Failed to create a BUS sender. UDP IP[239.999.1.1]") +
                  traces.Count("Failed to connect the BUS sender interface. UDP IP[239.999.1.1]"),
              21);
    EXPECT_EQ(listenerEvents.count(), 0u);
    // Idle: it may still start on TCP.
    EXPECT_EQ(listener->stopListening(), 0);
    EXPECT_EQ(listener->startTCPListening(0, 1), 1);
}

// Uses no bus fixture, because here the installation is built without any channel lines and the
// start must fail before a bus is reached.
TEST(BusListenerNoInstallation, StartIsRefusedWithTheVariableText) {
    mireltest::Installation none;
    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DETAILED};
    mireltest::RecordingEventManager events;
    mireltest::ClientPool pool{1};
    CMirelApiListener* listener = nullptr;
    ASSERT_EQ(MirelApi_CreateListener(pool.id(), &events, &listener), 1);
    EXPECT_EQ(listener->startBusListening(0, 0, 7, 1), 0);
    EXPECT_TRUE(
        traces.Has("Bus hasn't been initialized; please check Environment "
                   "Variable[ORVANTA_INSTALLATION_PATH] [CMirelApiListenerInstance::startBusListening]",
                   MIRELAPI_TRACE_ERROR));
    EXPECT_EQ(events.count(), 0u);
    // Destroyed by hand while the event manager and the pool, which were passed in by address and
    // ID, still exist.
    EXPECT_EQ(MirelApi_DestroyListener(listener), 1);
}

// ---- a listener in a second process ----

namespace {

// The child's listener answers every activation at once, from inside the
// callback, and publishes what its parent tells it to.
class AnsweringEvents : public mireltest::RecordingEventManager {
public:
    // Filled in by MirelApi_CreateListener after this object exists. It must be set before
    // listening starts, as the callback below uses it unchecked.
    CMirelApiListener* listener = nullptr;
    void onSubscribeRequest(int conn, int SID, const char* className, int dataType, const char* data,
                            int bytes, int tag) override {
        RecordingEventManager::onSubscribeRequest(conn, SID, className, dataType, data, bytes, tag);
        // The answer is given while the text is being built, so the parent reads this line only
        // after the response was made. The fields are connection, SID and result, in the order the
        // parent parses them.
        faulttest::Report("SUBSCRIBED " + S(conn) + " " + S(SID) + " " +
                          S(listener->subscribeResponse(conn, SID, 1, 0, nullptr, 0, 0, "", "")));
    }
};

}  // namespace

// The DISABLED_ prefix keeps gtest from running this in a normal pass; the parent test starts it
// by name. If someone runs disabled tests by hand, the check below skips it.
TEST(FaultChild, DISABLED_BusListenerProcess) {
    if (!faulttest::IsChild("BusListenerProcess"))
        GTEST_SKIP();
    const std::string ip = std::getenv("BUS_LISTENER_IP");
    const int port = faulttest::EnvInt("BUS_LISTENER_PORT");
    // Built from the parent's address and port, so that both processes meet on the same channel.
    mireltest::Installation installation(bustest::ChannelLines(ip, port, ""));
    AnsweringEvents events;
    mireltest::ClientPool pool{1};
    ASSERT_EQ(MirelApi_CreateListener(pool.id(), &events, &events.listener), 1);
    ASSERT_EQ(events.listener->startBusListening(0, 0, bustest::kBusApplication, kListenTag), 1);
    // Reported only once the listener is up, so that the parent does not subscribe before anyone
    // can answer.
    faulttest::Report("READY");
    char line[1024];
    // The loop ends when standard input closes, which lets the child leave in an orderly way. The
    // text of a command is a single word, because the stream extraction stops at a space.
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::istringstream in(line);
        std::string command, text;
        int conn = 0;
        int SID = 0;
        in >> command >> conn >> SID >> text;
        if (command == "NOTIFY") {
            faulttest::Report("NOTIFIED " +
                              S(events.listener->notifyBusData(conn, SID, 1, "ClassP", 1, text.data(),
                                                               static_cast<int>(text.size()))));
        }
    }
    MirelApi_DestroyListener(events.listener);
}

class BusListenerProcess : public BusListenerFixture {};

// start() is not called here, so this process has no active listener of its own and every answer
// the client gets comes from the child.
TEST_F(BusListenerProcess, AClientServedByAListenerInAnotherProcess) {
    faulttest::ChildProcess child;
    ASSERT_TRUE(child.Start("BusListenerProcess", {{"BUS_LISTENER_IP", ip}, {"BUS_LISTENER_PORT", S(port)}}));
    ASSERT_TRUE(child.ReadLine("READY").has_value());
    BusClient& client = connectClient();
    int clientSID = -1;
    ASSERT_EQ(client.api->subscribeBus(&clientSID, kGroup.c_str(), "ClassP", 0, nullptr, 0, 5), 1);
    const auto subscribed = child.ReadLine("SUBSCRIBED ");
    ASSERT_TRUE(subscribed.has_value());
    std::istringstream in(*subscribed);
    // The child's connection number, not the fixture's conn, which belongs to the listener of this
    // process.
    int busConn = 0;
    int SID = 0;
    int answered = 0;
    in >> busConn >> SID >> answered;
    EXPECT_EQ(answered, 1);
    ASSERT_GE(client.events.waitForLine("onSubscriptionStatus SID=" + S(clientSID) + " status=4"), 0);
    ASSERT_TRUE(child.WriteLine("NOTIFY " + S(busConn) + " " + S(SID) + " across"));
    // ReadLine returns what follows the prefix, so the bare 1 is the child's result of
    // notifyBusData.
    EXPECT_EQ(child.ReadLine("NOTIFIED "), std::optional<std::string>("1"));
    ASSERT_GE(client.events.waitForLine("onSubscribeData SID=" + S(clientSID) +
                                        " class=ClassP dataType=1 data=across"),
              0);
    // The child is a gtest run too, and such a run reports failed assertions through a nonzero
    // exit code, so they surface in the parent here.
    EXPECT_EQ(child.Finish(), 0);
}
