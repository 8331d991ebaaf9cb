// Bus faults with real processes and a lossy receive path, on the loopback
// interface:
// - a sender's process killed with SIGKILL while it publishes: each receiver
//   of this process reports the channel lost once, on the channel's own
//   thread, takes the sender's group memberships with it, and has delivered
//   a gap-free run of the sender's messages, each once;
// - 100,000 messages with 5% of the datagrams dropped on the receive path:
//   every message from the window's first SN arrives once and in order, and
//   the "too late" resets are counted and reported, not hidden.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "drop_hook.h"
#include "fault_process.h"

using namespace halvex_test;

namespace {

constexpr unsigned DATA_TYPE = 10003;
constexpr const char* kGroupVariable = "HALVEX_FAULT_GROUP";
constexpr const char* kPortVariable = "HALVEX_FAULT_PORT";
constexpr const char* kReceiversVariable = "HALVEX_FAULT_RECEIVERS";
constexpr const char* kMemberGroup = "fault";
// The most the killed sender publishes, should its parent never kill it: far
// below a receiver's too-late distance.
constexpr int kSenderLimit = 100000;

// The sender's process: connects on the loopback interface, joins a group,
// tells its member name, waits for the channels of the parent's receivers and
// then publishes channel messages, a short pause every 10, until it is
// killed. It never gets to a clean end in the test; a parent that lets go
// without killing it ends it all the same.
TEST(FaultChild, DISABLED_BusSender) {
    if (!faulttest::IsChild("BusSender")) {
        GTEST_SKIP();
    }
    const char* group = std::getenv(kGroupVariable);
    const int port = faulttest::EnvInt(kPortVariable);
    const size_t receivers = static_cast<size_t>(faulttest::EnvInt(kReceiversVariable, 1));
    ASSERT_NE(group, nullptr);
    HalvexApi_SetTraceLevel(0);
    ASSERT_EQ(HalvexApi_Init(), 1);
    ASSERT_EQ(HalvexApi_SetTcpInterface("127.0.0.1"), 1);
    BusSenderHandler handler;
    CHalvexApi_SenderInterface* created = nullptr;
    ASSERT_EQ(HalvexApi_CreateSender("doomed", group, port, 0, &handler, &created), 1);
    auto* sender = static_cast<CHalvexApi_Sender*>(created);
    ASSERT_TRUE(ConnectOnLoopback(sender));
    ASSERT_EQ(sender->joinGroup(kMemberGroup), 1);
    faulttest::Report("name " + sender->memberName());
    ASSERT_TRUE(
        WaitUntil([&] { return handler.calls.Channels().size() >= receivers; }, faulttest::kChildWaitMs));
    faulttest::Report("publishing");
    bool closed = false;
    for (int i = 0; i < kSenderLimit && !closed; ++i) {
        const std::string payload = Payload(i);
        ASSERT_EQ(sender->publishOnChannel(DATA_TYPE, payload.data(), static_cast<unsigned>(payload.size())),
                  1);
        if (i % 10 == 9) {
            // The look for the parent's letting go is the pause.
            closed = faulttest::ParentClosed(1);
        }
    }
    while (!closed) {
        closed = faulttest::ParentClosed(1000);
    }
    HalvexApi_DestroySender(sender);
}

// A receiver of this process with the handler it reports to; destroyed
// before its handler, whatever the test's outcome.
struct ReceiverSlot {
    BusReceiverHandler handler;
    CHalvexApi_Receiver* receiver = nullptr;
    ReceiverSlot() = default;
    ReceiverSlot(const ReceiverSlot&) = delete;
    ReceiverSlot& operator=(const ReceiverSlot&) = delete;
    ~ReceiverSlot() {
        if (receiver != nullptr) {
            EXPECT_EQ(HalvexApi_DestroyReceiver(receiver), 1);
        }
    }
};

// The index of the first delivery that does not follow its predecessor by
// exactly one, or -1 for a gap-free run.
long FirstBreak(const std::vector<int>& indexes, int first) {
    for (size_t i = 0; i < indexes.size(); ++i) {
        if (indexes[i] != first + static_cast<int>(i)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

std::string Around(const std::vector<int>& indexes, long at) {
    std::string text;
    const long from = std::max(0L, at - 3);
    const long to = std::min(static_cast<long>(indexes.size()), at + 4);
    for (long i = from; i < to; ++i) {
        text +=
            (i == at ? "[" : "") + std::to_string(indexes[static_cast<size_t>(i)]) + (i == at ? "] " : " ");
    }
    return text;
}

class FaultBus : public HalvexTest {
protected:
    unsigned TraceLevel() override { return 1; }
    void TearDown() override {
        HalvexDropHook::Off();
        HalvexDropHook::SetObserver(nullptr);
    }
};

struct KillCase {
    const char* name;
    double dropRatio;  // of the datagrams the receivers get, once data flows
};

// Names the case in test listings.
void PrintTo(const KillCase& c, std::ostream* out) {
    *out << c.name;
}

class FaultBusSenderKilled : public FaultBus, public ::testing::WithParamInterface<KillCase> {};

TEST_P(FaultBusSenderKilled, ReceiversReportTheChannelLostAndKeepTheirOrder) {
    constexpr size_t RECEIVERS = 2;
    constexpr size_t BEFORE_KILL = 3000;
    std::array<ReceiverSlot, RECEIVERS> slots;
    faulttest::ChildProcess child;
    ASSERT_TRUE(child.Start("BusSender", {{kGroupVariable, group},
                                          {kPortVariable, std::to_string(port)},
                                          {kReceiversVariable, std::to_string(RECEIVERS)}}));
    const std::optional<std::string> name = child.ReadLine("name ");
    ASSERT_TRUE(name.has_value());
    const std::string pub = *name;
    ASSERT_NE(pub.find("doomed#P1_" + std::to_string(child.Pid()) + "@127.0.0.1"), std::string::npos) << pub;

    const char* names[RECEIVERS] = {"near", "nearer"};
    for (size_t r = 0; r < RECEIVERS; ++r) {
        slots[r].receiver = ConnectReceiver(names[r], group, port, slots[r].handler);
        ASSERT_NE(slots[r].receiver, nullptr);
        ASSERT_EQ(slots[r].receiver->joinGroup(kMemberGroup), 1);
    }
    for (ReceiverSlot& slot : slots) {
        ASSERT_TRUE(slot.handler.calls.WaitChannel(pub, 1));
        ASSERT_TRUE(slot.handler.calls.WaitGroup(kMemberGroup, pub, 1));
    }
    ASSERT_TRUE(child.ReadLine("publishing").has_value());
    // Losses count from each window's first SN: drops start once it is open.
    for (ReceiverSlot& slot : slots) {
        ASSERT_TRUE(slot.handler.calls.WaitData(1));
    }
    if (GetParam().dropRatio > 0) {
        HalvexDropHook::Set(GetParam().dropRatio, 20261219);
    }
    for (ReceiverSlot& slot : slots) {
        ASSERT_TRUE(slot.handler.calls.WaitData(BEFORE_KILL)) << slot.handler.calls.DataCount();
    }
    // Mid-publish: messages still on their way, and with drops maybe some
    // asked for again and not yet answered.
    ASSERT_TRUE(child.Kill());
    for (ReceiverSlot& slot : slots) {
        ASSERT_TRUE(slot.handler.calls.WaitChannel(pub, 0));
        ASSERT_TRUE(slot.handler.calls.WaitGroup(kMemberGroup, pub, 0));
    }
    const uint64_t dropped = HalvexDropHook::Dropped();
    HalvexDropHook::Off();
    // Give a second report or a stray delivery the chance to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    for (size_t r = 0; r < RECEIVERS; ++r) {
        SCOPED_TRACE(names[r]);
        Recorder& calls = slots[r].handler.calls;
        const std::vector<ChannelCall> channels = calls.Channels();
        ASSERT_EQ(channels.size(), 2u);
        EXPECT_EQ(channels[0].peer, pub);
        EXPECT_EQ(channels[0].membership, 1);
        EXPECT_EQ(channels[1].peer, pub);
        EXPECT_EQ(channels[1].membership, 0);
        EXPECT_EQ(channels[1].role, HalvexApi_Role_Publisher);
        EXPECT_EQ(channels[1].thread, channels[0].thread);
        EXPECT_NE(channels[1].thread, std::this_thread::get_id());
        EXPECT_EQ(calls.CountGroup(kMemberGroup, pub, 0), 1);
        for (const MembershipCall& m : calls.Groups()) {
            if (m.member == pub && m.membership == 0) {
                EXPECT_EQ(m.thread, channels[1].thread);
            }
        }

        const std::vector<DataCall> data = calls.Data();
        ASSERT_GE(data.size(), BEFORE_KILL);
        std::vector<int> indexes;
        std::set<std::thread::id> threads;
        for (const DataCall& call : data) {
            EXPECT_EQ(call.sender, pub);
            indexes.push_back(IndexOf(call.data));
            threads.insert(call.thread);
        }
        EXPECT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads.count(channels[1].thread), 0u);
        const long at = FirstBreak(indexes, indexes.front());
        EXPECT_EQ(at, -1) << "delivery " << at << " of " << indexes.size() << ": " << Around(indexes, at);
        // The sender was still publishing when it died.
        EXPECT_LT(indexes.back(), kSenderLimit - 1);
        std::printf("[ receiver ] %s delivered %zu messages from #%d, %llu datagrams dropped\n", names[r],
                    indexes.size(), indexes.front(), static_cast<unsigned long long>(dropped));
    }
    if (GetParam().dropRatio > 0) {
        EXPECT_GT(dropped, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Losses, FaultBusSenderKilled,
                         ::testing::Values(KillCase{"NoDrops", 0.0}, KillCase{"FivePercentDropped", 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

// Delivery of a long run, recorded compactly: the payload indexes in order
// and the threads they came on.
class CountingReceiverHandler : public BusReceiverHandler {
public:
    int onChannelPublishedData(const char* sender, int type, const void* data, int length) override {
        // Anything but one of the run's messages breaks the run of indexes.
        const bool ours = type == static_cast<int>(DATA_TYPE) && length == 100;
        const int index = ours ? IndexOf(std::string(static_cast<const char*>(data), 100)) : -1;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_senders.insert(sender);
        m_indexes.push_back(index);
        m_threads.insert(std::this_thread::get_id());
        m_count.store(m_indexes.size(), std::memory_order_release);
        return 0;
    }
    size_t Count() const { return m_count.load(std::memory_order_acquire); }
    bool WaitCount(size_t count, int timeoutMs = WAIT_MS) {
        return WaitUntil([&] { return Count() >= count; }, timeoutMs);
    }
    std::vector<int> Indexes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_indexes;
    }
    std::set<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }
    std::set<std::string> Senders() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_senders;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_indexes;
    std::set<std::thread::id> m_threads;
    std::set<std::string> m_senders;
    std::atomic<size_t> m_count{0};
};

TEST_F(FaultBus, HundredThousandMessagesWithFivePercentDroppedArriveOnceInOrder) {
    constexpr int COUNT = 100000;
    constexpr int BURST = 20;
    // The publisher stays at most this many messages ahead of delivery, so a
    // slow machine or a sanitizer slows the run down instead of flooding the
    // receiver's socket.
    constexpr size_t AHEAD = 4000;
    BusSenderHandler senderHandler;
    CountingReceiverHandler receiverHandler;
    CHalvexApi_SenderInterface* created = nullptr;
    ASSERT_EQ(HalvexApi_CreateSender("pub", group.c_str(), port, 0, &senderHandler, &created), 1);
    std::unique_ptr<CHalvexApi_Sender, int (*)(CHalvexApi_SenderInterface*)> sender(
        static_cast<CHalvexApi_Sender*>(created), &HalvexApi_DestroySender);
    ASSERT_TRUE(ConnectOnLoopback(sender.get()));
    std::unique_ptr<CHalvexApi_Receiver, int (*)(CHalvexApi_ReceiverInterface*)> receiver(
        ConnectReceiver("sub", group, port, receiverHandler), &HalvexApi_DestroyReceiver);
    ASSERT_NE(receiver, nullptr);
    ASSERT_TRUE(receiverHandler.calls.WaitChannel(sender->memberName(), 1));
    ASSERT_TRUE(senderHandler.calls.WaitChannel(receiver->memberName(), 1));

    auto publish = [&](int index) {
        const std::string payload = Payload(index);
        return sender->publishOnChannel(DATA_TYPE, payload.data(), static_cast<unsigned>(payload.size())) ==
               1;
    };
    TraceRecorder::Instance().Clear();
    // Losses count from the window's first SN: the first message opens it.
    ASSERT_TRUE(publish(0));
    ASSERT_TRUE(receiverHandler.WaitCount(1));
    HalvexDropHook::Set(0.05, 20240611);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 1; i < COUNT; ++i) {
        ASSERT_TRUE(publish(i)) << "message " << i;
        if (i % BURST == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const size_t published = static_cast<size_t>(i) + 1;
            ASSERT_TRUE(receiverHandler.WaitCount(published > AHEAD ? published - AHEAD : 0))
                << receiverHandler.Count() << " delivered of " << i << " published";
        }
    }
    ASSERT_TRUE(receiverHandler.WaitCount(COUNT)) << receiverHandler.Count() << " of " << COUNT;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint64_t dropped = HalvexDropHook::Dropped();
    const uint64_t seen = HalvexDropHook::Seen();
    HalvexDropHook::Off();
    // Give a duplicate the chance to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const std::vector<int> indexes = receiverHandler.Indexes();
    EXPECT_EQ(indexes.size(), static_cast<size_t>(COUNT));
    const long at = FirstBreak(indexes, 0);
    EXPECT_EQ(at, -1) << "delivery " << at << ": " << Around(indexes, at);
    EXPECT_EQ(receiverHandler.Senders(), std::set<std::string>{sender->memberName()});
    const std::set<std::thread::id> threads = receiverHandler.Threads();
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

    // Too-late resets lose messages on purpose; each one is traced and
    // counted, and at this pace there are none.
    const uint64_t tooLate = receiver->tooLateEvents();
    const int tooLateTraced = TraceRecorder::Instance().Count("Receiver is too late");
    RecordProperty("too_late_events", static_cast<int>(tooLate));
    RecordProperty("datagrams_dropped", static_cast<int>(dropped));
    RecordProperty("datagrams_seen", static_cast<int>(seen));
    std::printf("[ bus run  ] %d messages in %.1f s: %llu of %llu datagrams dropped, %llu too-late events\n",
                COUNT, seconds, static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(seen), static_cast<unsigned long long>(tooLate));
    EXPECT_EQ(static_cast<uint64_t>(tooLateTraced), tooLate);
    EXPECT_EQ(tooLate, 0u);
    // About 5% of what arrived, give or take what the traffic adds.
    EXPECT_GT(dropped, seen / 25);
    EXPECT_LT(dropped, seen / 15);
    // Losses were fetched again as a matter of course: no error on the way,
    // and the channel never broke.
    std::string errors;
    for (const TraceLine& line : TraceRecorder::Instance().Lines()) {
        if (line.level == 1) {
            errors += line.category + ": " + line.text + "\n";
        }
    }
    EXPECT_EQ(errors, "");
    EXPECT_EQ(receiverHandler.calls.Channels().size(), 1u);
}

}  // namespace
