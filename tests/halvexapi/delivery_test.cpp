// A real sender and a real receiver in one process on the loopback
// interface: every message delivered once and in order, whatever the
// datagram form and with datagrams dropped on the receive path; one lost
// datagram causes one re-request; a late receiver decodes compressed
// datagrams from the next one, as does one whose stream broke, and two
// compressing senders are decoded apart; the threads each callback arrives
// on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "drop_hook.h"

using namespace halvex_test;

namespace {

constexpr unsigned DATA_TYPE = 10001;

std::vector<int> Range(int from, int count) {
    std::vector<int> values(static_cast<size_t>(count));
    std::iota(values.begin(), values.end(), from);
    return values;
}

// SN of every "Retrasmitting message with SN[n]" the sender traced, with how
// often.
std::map<int, int> ResentSNs() {
    static const std::string prefix = "Retrasmitting message with SN[";
    std::map<int, int> sns;
    for (const TraceLine& line : TraceRecorder::Instance().Lines()) {
        if (line.text.compare(0, prefix.size(), prefix) == 0 &&
            line.text.find("Send failed") == std::string::npos) {
            ++sns[atoi(line.text.c_str() + prefix.size())];
        }
    }
    return sns;
}

// What the drop hook threw away: the first message's type and SN of each.
struct Dropped {
    uint32_t type;
    uint32_t sn;
};
std::mutex g_droppedLock;
std::vector<Dropped> g_dropped;
void RecordDrop(const unsigned char* datagram, size_t size) {
    if (size >= HalvexWire::HEADER_SIZE) {
        const HalvexWire::Header h = HalvexWire::ReadHeader(datagram);
        std::lock_guard<std::mutex> lock(g_droppedLock);
        g_dropped.push_back({h.type, h.sn});
    }
}
std::vector<Dropped> DroppedSoFar() {
    std::lock_guard<std::mutex> lock(g_droppedLock);
    return g_dropped;
}

class HalvexDelivery : public BusPair {
protected:
    void TearDown() override {
        HalvexDropHook::Off();
        HalvexDropHook::SetObserver(nullptr);
        BusPair::TearDown();
    }
    // paced: a pause every 10 messages, so that the receiver's socket buffer
    // never overflows and only the drop hook loses datagrams.
    void PublishChannel(int from, int count, bool paced = false) {
        for (int i = from; i < from + count; ++i) {
            const std::string payload = Payload(i);
            ASSERT_EQ(
                sender->publishOnChannel(DATA_TYPE, payload.data(), static_cast<unsigned>(payload.size())),
                1);
            if (paced && i % 10 == 9) {
                SleepMs(1);
            }
        }
    }
    // The messages counted from the window's first SN: every one, once, in
    // order, all on one thread that is neither the caller's nor a channel's.
    void ExpectAllInOrder(int count) {
        ASSERT_TRUE(receiverHandler.calls.WaitData(static_cast<size_t>(count)))
            << receiverHandler.calls.DataCount() << " of " << count;
        // Give a duplicate the chance to show.
        SleepMs(200);
        EXPECT_EQ(ReceivedIndexes(), Range(0, count));
        std::set<std::thread::id> threads;
        for (const DataCall& call : receiverHandler.calls.Data()) {
            threads.insert(call.thread);
            EXPECT_EQ(call.sender, sender->memberName());
            EXPECT_EQ(call.type, static_cast<int>(DATA_TYPE));
            EXPECT_EQ(call.data.size(), 100u);
        }
        EXPECT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    }
    static void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

TEST_F(HalvexDelivery, PlainMessagesArriveOnceAndInOrder) {
    Start();
    PublishChannel(0, 2000);
    ExpectAllInOrder(2000);
}

TEST_F(HalvexDelivery, CompressedMessagesArriveOnceAndInOrder) {
    Start(true);
    PublishChannel(0, 2000);
    ExpectAllInOrder(2000);
    EXPECT_EQ(trace.Count("inflate() failed"), 0);
}

TEST_F(HalvexDelivery, EnvelopedGroupMessagesArriveOnceAndInOrder) {
    Start();
    // The join is done in order with the data, before anything published later.
    ASSERT_EQ(receiver->joinGroup("env"), 1);
    constexpr int COUNT = 600;
    for (int i = 0; i < COUNT; ++i) {
        const std::string payload = Payload(i);
        int bytes = 0;
        if (sender->envelopGroupData("env", DATA_TYPE, payload.data(), 100, &bytes) != 1) {
            ASSERT_EQ(sender->sendEnvelopedData(), 1);
            ASSERT_EQ(sender->envelopGroupData("env", DATA_TYPE, payload.data(), 100, &bytes), 1);
        }
    }
    sender->sendEnvelopedData();
    ASSERT_TRUE(receiverHandler.calls.WaitData(COUNT));
    std::vector<int> indexes;
    for (const DataCall& call : receiverHandler.calls.Data()) {
        EXPECT_EQ(call.group, "env");
        indexes.push_back(IndexOf(call.data));
    }
    EXPECT_EQ(indexes, Range(0, COUNT));
}

TEST_F(HalvexDelivery, DroppedDatagramsAreFetchedAgainAndDeliveredInOrder) {
    Start();
    // Losses count from the window's first SN: the first message opens it.
    PublishChannel(0, 1);
    ASSERT_TRUE(receiverHandler.calls.WaitData(1));
    HalvexDropHook::Set(0.05, 20240611);
    PublishChannel(1, 2999, true);
    ExpectAllInOrder(3000);
    const uint64_t dropped = HalvexDropHook::Dropped();
    HalvexDropHook::Off();
    EXPECT_GT(dropped, 50u);
    // Every lost message was asked for and sent again once, not over and over.
    const std::map<int, int> resent = ResentSNs();
    EXPECT_FALSE(resent.empty());
    EXPECT_LE(resent.size(), dropped);
    for (const auto& [sn, times] : resent) {
        EXPECT_EQ(times, 1) << "SN " << sn;
    }
    EXPECT_GT(trace.Count("isRetrieved[1]"), 0);
    EXPECT_EQ(receiver->tooLateEvents(), 0u);
}

TEST_F(HalvexDelivery, CompressedDatagramsDroppedAreFetchedAgain) {
    Start(true);
    PublishChannel(0, 1);
    ASSERT_TRUE(receiverHandler.calls.WaitData(1));
    HalvexDropHook::Set(0.2, 77);
    for (int burst = 0; burst < 20; ++burst) {
        PublishChannel(1 + burst * 50, burst == 19 ? 49 : 50);
        SleepMs(3);  // lets the 1 ms flush close a datagram between bursts
    }
    ExpectAllInOrder(1000);
    EXPECT_GT(HalvexDropHook::Dropped(), 0u);
    // A lost datagram costs its own messages, never the stream.
    EXPECT_EQ(trace.Count("inflate() failed"), 0);
}

// One lost datagram, first or last of a burst: it is asked for exactly once
// (a gap at the next multicast message, a lost tail after the sender's
// keep-alive responses) and sent again exactly once.
class HalvexOneLoss : public HalvexDelivery, public ::testing::WithParamInterface<bool> {};

TEST_P(HalvexOneLoss, OneLostDatagramCausesOneReRequest) {
    const bool lastOfBurst = GetParam();
    Start();
    HalvexDropHook::SetObserver(&RecordDrop);
    constexpr int COUNT = 40;
    PublishChannel(0, COUNT - 1);
    ASSERT_TRUE(receiverHandler.calls.WaitData(COUNT - 1));
    // The next datagram to arrive is dropped: the first of the next burst,
    // or its last message alone. A join request that happens to come in
    // between is dropped instead, and the test tries once more.
    int published = COUNT - 1;
    Dropped lost{};
    for (int attempt = 0; attempt < 3 && lost.type != DATA_TYPE; ++attempt) {
        HalvexDropHook::Set(1.0, 1, 1);
        if (lastOfBurst) {
            PublishChannel(published, 1);
            published += 1;
        } else {
            PublishChannel(published, 20);
            published += 20;
        }
        ASSERT_TRUE(WaitUntil([] { return HalvexDropHook::Dropped() == 1; }));
        lost = DroppedSoFar().back();
    }
    ASSERT_EQ(lost.type, DATA_TYPE);
    ExpectAllInOrder(published);
    SleepMs(1000);  // a second keep-alive round: nothing is asked for again
    const std::map<int, int> resent = ResentSNs();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent.begin()->first, static_cast<int>(lost.sn));
    EXPECT_EQ(resent.begin()->second, 1);
    EXPECT_EQ(trace.Count("retrasmissions[1] [CHalvexApi_SenderMessageRetrievalThread::onACKRequest()]"), 1);
}

INSTANTIATE_TEST_SUITE_P(FirstOrLast, HalvexOneLoss, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LastOfBurst" : "FirstOfBurst"; });

TEST_F(HalvexDelivery, LateReceiverDecodesCompressedDatagramsFromTheNextOne) {
    StartSender(true);
    // The sender's stream is well under way before the receiver exists.
    PublishChannel(-500, 500);
    SleepMs(50);
    StartReceiver();
    WaitForChannel();
    trace.Clear();
    PublishChannel(0, 1000);
    ExpectAllInOrder(1000);
    // Decoded from multicast, not fetched again.
    EXPECT_EQ(trace.Count("inflate() failed"), 0);
    EXPECT_TRUE(ResentSNs().empty());
    EXPECT_EQ(trace.Count("isRetrieved[1]"), 0);
}

// Two compressing senders on one group: their datagrams interleave at the
// receiver, and each is decoded by a stream of its own.
TEST_F(HalvexDelivery, TwoCompressingSendersAreDecodedApart) {
    Start(true);
    BusSenderHandler otherHandler;
    CHalvexApi_SenderInterface* created = nullptr;
    ASSERT_EQ(HalvexApi_CreateSender("pub2", group.c_str(), port, 0, &otherHandler, &created), 1);
    auto* other = static_cast<CHalvexApi_Sender*>(created);
    struct Destroy {
        CHalvexApi_Sender* sender;
        ~Destroy() { EXPECT_EQ(HalvexApi_DestroySender(sender), 1); }
    } destroy{other};
    ASSERT_EQ(other->enableCompression(), 1);
    ASSERT_TRUE(ConnectOnLoopback(other));
    ASSERT_TRUE(receiverHandler.calls.WaitChannel(other->memberName(), 1));
    ASSERT_TRUE(otherHandler.calls.WaitChannel(receiver->memberName(), 1));
    trace.Clear();
    constexpr int COUNT = 1000;
    for (int i = 0; i < COUNT; ++i) {
        const std::string payload = Payload(i);
        ASSERT_EQ(sender->publishOnChannel(DATA_TYPE, payload.data(), 100), 1);
        ASSERT_EQ(other->publishOnChannel(DATA_TYPE, payload.data(), 100), 1);
        if (i % 10 == 9) {
            SleepMs(1);
        }
    }
    ASSERT_TRUE(receiverHandler.calls.WaitData(2 * COUNT));
    SleepMs(200);
    std::map<std::string, std::vector<int>> bySender;
    for (const DataCall& call : receiverHandler.calls.Data()) {
        bySender[call.sender].push_back(IndexOf(call.data));
    }
    ASSERT_EQ(bySender.size(), 2u);
    EXPECT_EQ(bySender[sender->memberName()], Range(0, COUNT));
    EXPECT_EQ(bySender[other->memberName()], Range(0, COUNT));
    EXPECT_EQ(trace.Count("inflate() failed"), 0);
}

// A datagram that breaks a sender's inflate stream (here one sent from the
// sender's own address and port) costs that datagram only: the stream starts
// again at the sender's next datagram, which is decoded from multicast.
TEST_F(HalvexDelivery, ABrokenInflateStreamRestartsAtTheNextDatagram) {
    Start(true);
    PublishChannel(0, 1);
    ASSERT_TRUE(receiverHandler.calls.WaitData(1));
    SleepMs(20);  // the 1 ms flush has closed the first datagram
    trace.Clear();
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << errno;
    in_addr iface = local.sin_addr;
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface), 0);
    sockaddr_in to = local;
    inet_pton(AF_INET, group.c_str(), &to.sin_addr);
    std::vector<unsigned char> garbage(HalvexWire::HEADER_SIZE + 30, 0xFF);
    HalvexWire::WriteHeader(garbage.data(), {2, DATA_TYPE, 40, 0, 'C'});
    ASSERT_EQ(sendto(fd, garbage.data(), garbage.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(garbage.size()));
    close(fd);
    ASSERT_TRUE(trace.WaitFor("inflate() failed[-3]"));
    PublishChannel(1, 299, true);
    ExpectAllInOrder(300);
    EXPECT_EQ(trace.Count("inflate() failed"), 1);
    EXPECT_EQ(trace.Count("isRetrieved[1]"), 0);
    EXPECT_TRUE(ResentSNs().empty());
}

TEST_F(HalvexDelivery, ChannelsAreReportedOnTheChannelThreadAndLostWhenTheSenderStops) {
    Start();
    PublishChannel(0, 10);
    ExpectAllInOrder(10);
    const std::thread::id udpThread = receiver->udpThreadId();
    const std::thread::id deliveryThread = receiverHandler.calls.Data().front().thread;
    ASSERT_EQ(sender->disconnect(), 1);
    ASSERT_TRUE(receiverHandler.calls.WaitChannel(sender->memberName(), 0));
    std::vector<ChannelCall> calls = receiverHandler.calls.Channels();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].membership, 1);
    EXPECT_EQ(calls[1].membership, 0);
    EXPECT_EQ(calls[0].role, HalvexApi_Role_Publisher);
    // Opened and lost on the channel's own thread: not the UDP thread, which
    // never waits for a connection, and not the delivery thread.
    EXPECT_EQ(calls[0].thread, calls[1].thread);
    EXPECT_NE(calls[0].thread, udpThread);
    EXPECT_NE(calls[0].thread, deliveryThread);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    // The sender's own report of the channel it accepted: once, as receiver.
    const std::vector<ChannelCall> accepted = senderHandler.calls.Channels();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].role, HalvexApi_Role_Subscriber);
}

TEST_F(HalvexDelivery, GroupMembershipGoesBothWaysAndLeavesWithALostSender) {
    Start();
    ASSERT_EQ(sender->joinGroup("alpha"), 1);
    ASSERT_EQ(sender->joinGroup("beta"), 1);
    ASSERT_EQ(receiver->joinGroup("alpha"), 1);
    ASSERT_EQ(receiver->joinGroup("beta"), 1);
    const std::string pub = sender->memberName();
    const std::string sub = receiver->memberName();
    // The receiver learns the publisher from its multicast 105, the sender
    // the subscriber from its 105 over the channel.
    ASSERT_TRUE(receiverHandler.calls.WaitGroup("alpha", pub, 1));
    ASSERT_TRUE(receiverHandler.calls.WaitGroup("beta", pub, 1));
    ASSERT_TRUE(receiverHandler.calls.WaitGroup("alpha", sub, 1));
    ASSERT_TRUE(senderHandler.calls.WaitGroup("alpha", sub, 1));
    ASSERT_TRUE(senderHandler.calls.WaitGroup("beta", sub, 1));

    // Group data reaches only a joined group.
    ASSERT_EQ(sender->joinGroup("gamma"), 1);
    ASSERT_EQ(sender->publishOnGroup("gamma", DATA_TYPE, "no", 2), 1);
    ASSERT_EQ(sender->publishOnGroup("alpha", 16777216, "yes", 3), 1);
    ASSERT_TRUE(receiverHandler.calls.WaitData(1));
    const std::vector<DataCall> data = receiverHandler.calls.Data();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].group, "alpha");
    EXPECT_EQ(data[0].type, 16777216);
    EXPECT_EQ(data[0].data, "yes");

    ASSERT_EQ(receiver->leaveGroup("beta"), 1);
    ASSERT_TRUE(senderHandler.calls.WaitGroup("beta", sub, 0));
    ASSERT_EQ(sender->leaveGroup("alpha"), 1);
    ASSERT_TRUE(receiverHandler.calls.WaitGroup("alpha", pub, 0));
    EXPECT_EQ(receiver->leaveGroup("beta"), 0);

    // The memberships of a sender that goes leave with it, on its channel's thread.
    ASSERT_EQ(receiver->joinGroup("gamma"), 1);
    ASSERT_TRUE(receiverHandler.calls.WaitGroup("gamma", pub, 1));
    ASSERT_EQ(sender->disconnect(), 1);
    ASSERT_TRUE(receiverHandler.calls.WaitGroup("gamma", pub, 0));
    const std::vector<ChannelCall> channels = receiverHandler.calls.Channels();
    ASSERT_EQ(channels.size(), 2u);
    for (const MembershipCall& m : receiverHandler.calls.Groups()) {
        if (m.group == "gamma" && m.membership == 0) {
            EXPECT_EQ(m.thread, channels[1].thread);
        }
    }
}

TEST_F(HalvexDelivery, PrivateDataAndMonitoringGoBothWays) {
    Start();
    const std::string pub = sender->memberName();
    const std::string sub = receiver->memberName();
    ASSERT_EQ(receiver->sendPrivateDataToPublisher(pub.c_str(), 1005, "ping", 4), 1);
    PrivateCall atSender;
    ASSERT_TRUE(senderHandler.calls.WaitPrivate(1005, atSender));
    EXPECT_EQ(atSender.peer, sub);
    EXPECT_EQ(atSender.data, "ping");
    EXPECT_NE(atSender.thread, std::this_thread::get_id());

    ASSERT_EQ(sender->sendPrivateDataToReceiver(sub.c_str(), 10000, "pong", 4), 1);
    ASSERT_EQ(sender->sendPrivateDataToReceiver(sub.c_str(), 1006, "", 0), 1);
    PrivateCall atReceiver;
    ASSERT_TRUE(receiverHandler.calls.WaitPrivate(10000, atReceiver));
    EXPECT_EQ(atReceiver.peer, pub);
    EXPECT_EQ(atReceiver.data, "pong");
    ASSERT_TRUE(receiverHandler.calls.WaitPrivate(1006, atReceiver));
    EXPECT_EQ(atReceiver.data, "");
    // Private data arrives on the channel's thread.
    EXPECT_EQ(atReceiver.thread, receiverHandler.calls.Channels().front().thread);

    // 108: a 109 for every channel (this one); 110: a 112 for every group,
    // then one per join; 111 ends them.
    ASSERT_EQ(sender->joinGroup("first"), 1);
    ASSERT_EQ(receiver->sendPrivateDataToPublisher(pub.c_str(), 108, nullptr, 0), 1);
    PrivateCall monitoring;
    ASSERT_TRUE(receiverHandler.calls.WaitPrivate(109, monitoring));
    // member length with NUL, member, peer length with NUL, peer, membership
    ASSERT_GE(monitoring.data.size(), 4u);
    const uint32_t memberLength = HalvexWire::GetU32(monitoring.data.data());
    ASSERT_EQ(memberLength, sub.size() + 1);
    EXPECT_EQ(std::string(monitoring.data.c_str() + 4), sub);
    const std::string tail = monitoring.data.substr(4 + memberLength);
    EXPECT_EQ(HalvexWire::GetU32(tail.data()), 10u);
    EXPECT_EQ(std::string(tail.c_str() + 4), "127.0.0.1");
    EXPECT_EQ(HalvexWire::GetU32(tail.data() + 4 + 10), 1u);

    ASSERT_EQ(receiver->sendPrivateDataToPublisher(pub.c_str(), 110, nullptr, 0), 1);
    auto groupNotices = [&] {
        std::vector<std::string> notices;
        for (const PrivateCall& p : receiverHandler.calls.PrivateData()) {
            if (p.type == 112) {
                const uint32_t length = HalvexWire::GetU32(p.data.data());
                notices.push_back(p.data.substr(4, length) + "=" +
                                  std::to_string(HalvexWire::GetU32(p.data.data() + 4 + length)));
            }
        }
        return notices;
    };
    ASSERT_TRUE(WaitUntil([&] { return groupNotices().size() == 1; }));
    ASSERT_EQ(sender->joinGroup("second"), 1);
    ASSERT_EQ(sender->leaveGroup("first"), 1);
    ASSERT_TRUE(WaitUntil([&] { return groupNotices().size() == 3; }));
    EXPECT_EQ(groupNotices(), (std::vector<std::string>{"first=1", "second=1", "first=0"}));
    ASSERT_EQ(receiver->sendPrivateDataToPublisher(pub.c_str(), 111, nullptr, 0), 1);
    // A message sent after the cancel on the same channel arrives after it.
    ASSERT_EQ(receiver->sendPrivateDataToPublisher(pub.c_str(), 1007, nullptr, 0), 1);
    ASSERT_TRUE(senderHandler.calls.WaitPrivate(1007, atSender));
    ASSERT_EQ(sender->joinGroup("third"), 1);
    ASSERT_EQ(sender->sendPrivateDataToReceiver(sub.c_str(), 1008, nullptr, 0), 1);
    ASSERT_TRUE(receiverHandler.calls.WaitPrivate(1008, atReceiver));
    EXPECT_EQ(groupNotices().size(), 3u);

    // Types a peer may not send are refused before anything is sent.
    EXPECT_EQ(receiver->sendPrivateDataToPublisher(pub.c_str(), 1000, "x", 1), 0);
    EXPECT_EQ(sender->sendPrivateDataToReceiver(sub.c_str(), 108, "x", 1), 0);
    EXPECT_EQ(receiver->sendPrivateDataToPublisher("nobody", 1005, "x", 1), 0);
}

TEST_F(HalvexDelivery, DisconnectedReceiverMakesNoMoreCallbacksAndConnectsAgain) {
    Start();
    PublishChannel(0, 5);
    ExpectAllInOrder(5);
    ASSERT_EQ(receiver->disconnect(), 1);
    const size_t before = receiverHandler.calls.DataCount();
    const size_t channelsBefore = receiverHandler.calls.Channels().size();
    PublishChannel(5, 5);
    SleepMs(300);
    EXPECT_EQ(receiverHandler.calls.DataCount(), before);
    EXPECT_EQ(receiverHandler.calls.Channels().size(), channelsBefore);
    // Connected again, it opens a fresh channel and a fresh window.
    ASSERT_EQ(receiver->connect(), 1);
    ASSERT_TRUE(WaitUntil([&] { return receiverHandler.calls.Channels().size() == channelsBefore + 1; }));
    ASSERT_TRUE(senderHandler.calls.WaitChannelCount(3));
    PublishChannel(10, 5);
    ASSERT_TRUE(receiverHandler.calls.WaitData(before + 5));
    std::vector<int> indexes = ReceivedIndexes();
    EXPECT_EQ(std::vector<int>(indexes.begin() + 5, indexes.end()), Range(10, 5));
}

TEST_F(HalvexDelivery, DestroyingAConnectedSenderClosesItsChannels) {
    Start();
    ASSERT_EQ(HalvexApi_DestroySender(sender), 1);
    sender = nullptr;
    ChannelCall lost;
    ASSERT_TRUE(receiverHandler.calls.WaitAnyChannel(0, lost));
}

// Static destructors run while the bus's threads still run and a channel
// carries traffic; the process must end cleanly all the same.
TEST_F(HalvexDelivery, ProcessExitsWithALiveChannel) {
    // The child runs this test again from its start, with threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Start();
            for (int i = 0; i < 200; ++i) {
                const std::string payload = Payload(i);
                sender->publishOnChannel(DATA_TYPE, payload.data(), 100);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
