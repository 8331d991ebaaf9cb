// The receive path under load, with a real sender and a real receiver on the
// loopback interface: datagrams of every size taken by one receive call or
// split across several, handed to the dispatcher in batches, each message
// delivered once and in order; and a burst of a million aggregated messages
// delivered whole, with no loss and with 1% of the datagrams dropped on the
// receive path, never "too late".
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "drop_hook.h"
#include "udp_dispatcher.h"

using namespace halvex_test;

namespace {

constexpr unsigned DATA_TYPE = 10001;
constexpr const char* GROUP = "burst";

// Bursts of 1 to RECEIVE_SLOTS + 8 datagrams, each waited for before the
// next, so that one receive call takes anything from one datagram to a full
// set and a burst also spills into a second call. The datagrams mix plain
// messages (small ones and ones too large for a pooled bag) with envelopes
// of 1 to 7 messages, all numbered in one sequence.
class HalvexHandOver : public BusPair {};

TEST_F(HalvexHandOver, EveryMessageOnceAndInOrderAcrossBatches) {
    Start();
    ASSERT_EQ(receiver->joinGroup(GROUP), 1);
    int index = 0;
    const int bursts = static_cast<int>(CHalvexApi_ReceiverUDPDispatcher::RECEIVE_SLOTS) + 8;
    for (int burst = 1; burst <= bursts; ++burst) {
        for (int d = 0; d < burst; ++d) {
            const int messages = (burst + d) % 7 + 1;
            if (messages == 1) {
                const std::string payload = Payload(index++, d % 2 == 0 ? 100 : 400);
                ASSERT_EQ(sender->publishOnChannel(DATA_TYPE, payload.data(),
                                                   static_cast<unsigned>(payload.size())),
                          1);
                continue;
            }
            for (int m = 0; m < messages; ++m) {
                const std::string payload = Payload(index++);
                int bytes = 0;
                ASSERT_EQ(sender->envelopGroupData(GROUP, DATA_TYPE, payload.data(), 100, &bytes), 1);
            }
            ASSERT_EQ(sender->sendEnvelopedData(), 1);
        }
        ASSERT_TRUE(receiverHandler.calls.WaitData(static_cast<size_t>(index))) << "burst " << burst;
    }
    std::vector<int> delivered;
    for (const DataCall& call : receiverHandler.calls.Data()) {
        delivered.push_back(IndexOf(call.data));
    }
    std::vector<int> expected(static_cast<size_t>(index));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(receiver->tooLateEvents(), 0u);
}

// Counts group data in order by the index in its first 8 bytes; called on
// the dispatcher thread only.
class CountingHandler : public BusReceiverHandler {
public:
    int onGroupPublishedData(const char*, const char*, int, const void* data, int length) override {
        uint64_t index = ~uint64_t{0};
        if (length >= static_cast<int>(sizeof index)) {
            memcpy(&index, data, sizeof index);
        }
        if (index == next.load(std::memory_order_relaxed)) {
            next.store(index + 1, std::memory_order_release);
        } else {
            disorder.fetch_add(1, std::memory_order_relaxed);
        }
        return 0;
    }
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> disorder{0};
};

class HalvexBurst : public BusPair, public ::testing::WithParamInterface<double> {
protected:
    static constexpr uint64_t COUNT = 1000000;
    // Messages in flight at most: well inside the distance after which a
    // receiver gives up and the sender's store, so that a datagram lost
    // while the machine is busy elsewhere can always be fetched again. The
    // sender publishes as fast as it can within it.
    static constexpr uint64_t WINDOW = 100000;

    void TearDown() override {
        HalvexDropHook::Off();
        BusPair::TearDown();
    }
    // Only level-1 traces: a million messages traced at level 3 would be
    // the test's own bottleneck.
    unsigned TraceLevel() override { return 1; }

    // Group data of 100 bytes in envelopes, each sent when the next message
    // would not fit; with window, never more than that many ahead of the
    // receiver.
    void Publish(uint64_t from, uint64_t to, uint64_t window) {
        std::string payload(100, '.');
        int envelopeBytes = 0;
        for (uint64_t i = from; i < to; ++i) {
            if (window != 0 && i - counting.next.load(std::memory_order_acquire) >= window) {
                if (envelopeBytes > 0) {
                    sender->sendEnvelopedData();
                    envelopeBytes = 0;
                }
                ASSERT_TRUE(WaitUntil([&] { return i - counting.next.load() < window; }, 60000))
                    << "delivered " << counting.next.load() << " of " << i;
            }
            memcpy(payload.data(), &i, sizeof i);
            int bytes = 0;
            ASSERT_EQ(sender->envelopGroupData(GROUP, DATA_TYPE, payload.data(), 100, &bytes), 1);
            const int messageBytes = bytes - envelopeBytes;
            envelopeBytes = bytes;
            if (envelopeBytes + messageBytes >= static_cast<int>(HalvexWire::ENVELOPE_SIZE)) {
                ASSERT_EQ(sender->sendEnvelopedData(), 1);
                envelopeBytes = 0;
            }
        }
        if (envelopeBytes > 0) {
            ASSERT_EQ(sender->sendEnvelopedData(), 1);
        }
    }

    CountingHandler counting;
};

TEST_P(HalvexBurst, AMillionAggregatedMessagesArriveWholeAndInOrder) {
    const double drop = GetParam();
    StartSender();
    receiver = ConnectReceiver("sub", group, port, counting);
    ASSERT_NE(receiver, nullptr);
    ASSERT_TRUE(counting.calls.WaitChannel(sender->memberName(), 1));
    ASSERT_TRUE(senderHandler.calls.WaitChannel(receiver->memberName(), 1));
    ASSERT_EQ(receiver->joinGroup(GROUP), 1);
    // The first message opens the receiver's window: it is never dropped.
    Publish(0, 1, 0);
    ASSERT_TRUE(WaitUntil([&] { return counting.next.load() == 1; }));
    if (drop > 0) {
        HalvexDropHook::Set(drop, 20240611);
    }
    Publish(1, COUNT, WINDOW);
    EXPECT_TRUE(WaitUntil([&] { return counting.next.load() == COUNT; }, 60000))
        << "delivered " << counting.next.load() << " of " << COUNT;
    EXPECT_EQ(counting.disorder.load(), 0u);
    EXPECT_EQ(receiver->tooLateEvents(), 0u);
    EXPECT_EQ(trace.Count("Receiver is too late"), 0);
    if (drop > 0) {
        EXPECT_GT(HalvexDropHook::Dropped(), 0u) << "every loss was repaired";
    }
}

INSTANTIATE_TEST_SUITE_P(Drop, HalvexBurst, ::testing::Values(0.0, 0.01), [](const auto& info) {
    return info.param > 0 ? "OnePercentDropped" : "NoneDropped";
});

}  // namespace
