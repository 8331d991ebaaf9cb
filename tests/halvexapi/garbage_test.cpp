// The garbage collector deletes a handed-over object only once no reference
// to it is left, and objects handed over while it deletes are kept for the
// next pass. The library's own collector does the same for a destroyed
// sender, on its 5000 ms timer.
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "garbage.h"
#include "halvex_support.h"

using namespace halvex_test;

namespace {

class Tracked : public CHalvexApi_GarbageObject {
public:
    explicit Tracked(std::atomic<int>& deleted, CHalvexApi_GarbageCollector* handOver = nullptr,
                     CHalvexApi_GarbageObject* next = nullptr)
        : m_deleted(deleted), m_handOver(handOver), m_next(next) {}
    // Like an object that hands a part of itself to the collector when it goes.
    ~Tracked() override {
        if (m_handOver != nullptr) {
            m_handOver->add(m_next);
        }
        ++m_deleted;
    }

private:
    std::atomic<int>& m_deleted;
    CHalvexApi_GarbageCollector* m_handOver;
    CHalvexApi_GarbageObject* m_next;
};

TEST(HalvexGarbage, DeletesOnlyObjectsWithoutReferences) {
    CHalvexApi_GarbageCollector collector;
    std::atomic<int> deleted{0};
    auto* held = new Tracked(deleted);
    auto* unheld = new Tracked(deleted);
    EXPECT_EQ(held->addReference(), 1);
    EXPECT_EQ(held->addReference(), 2);
    ASSERT_TRUE(collector.add(held));
    ASSERT_TRUE(collector.add(unheld));
    EXPECT_FALSE(collector.add(nullptr));

    collector.collect();
    EXPECT_EQ(deleted, 1) << "only the object nobody references";
    EXPECT_EQ(held->releaseReference(), 1);
    collector.collect();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(held->releaseReference(), 0);
    collector.collect();
    EXPECT_EQ(deleted, 2);
    collector.collect();
    EXPECT_EQ(deleted, 2);
}

TEST(HalvexGarbage, ObjectsHandedOverWhileDeletingAreKept) {
    CHalvexApi_GarbageCollector collector;
    std::atomic<int> deleted{0};
    auto* inner = new Tracked(deleted);
    auto* outer = new Tracked(deleted, &collector, inner);
    ASSERT_TRUE(collector.add(outer));
    collector.collect();
    EXPECT_EQ(deleted, 1) << "the inner object arrived during the pass and waits for the next";
    collector.collect();
    EXPECT_EQ(deleted, 2);
}

TEST(HalvexGarbage, ReferencesAreCountedAcrossThreads) {
    CHalvexApi_GarbageCollector collector;
    std::atomic<int> deleted{0};
    auto* shared = new Tracked(deleted);
    shared->addReference();
    ASSERT_TRUE(collector.add(shared));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([shared] {
            for (int i = 0; i < 10000; ++i) {
                shared->addReference();
                shared->releaseReference();
            }
        });
    }
    std::thread collecting([&collector] {
        for (int i = 0; i < 200; ++i) {
            collector.collect();
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    collecting.join();
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(shared->releaseReference(), 0);
    collector.collect();
    EXPECT_EQ(deleted, 1);
}

// A destroyed sender survives every tick of the library's collector while a
// reference is held, and goes at the first tick after its release; being
// destroyed while connected, it was disconnected first.
TEST(HalvexGarbage, DestroyedSenderGoesAfterItsLastReference) {
    TraceRecorder& trace = TraceRecorder::Instance();
    ASSERT_TRUE(StartLibrary(3));
    RecordingSenderHandler handler;
    CHalvexApi_SenderInterface* created = nullptr;
    const std::string group = RandomGroup();
    ASSERT_EQ(HalvexApi_CreateSender("gc", group.c_str(), FreePort(), 0, &handler, &created), 1);
    auto* sender = static_cast<CHalvexApi_Sender*>(created);
    ASSERT_TRUE(ConnectOnLoopback(sender));
    // Stored messages on the heap and in the pool, which the sender frees.
    const std::string large(1000, 'L');
    ASSERT_EQ(sender->publishOnChannel(10000, large.data(), static_cast<unsigned>(large.size())), 1);
    ASSERT_EQ(sender->publishOnChannel(10000, "small", 5), 1);
    const int tcpPort = sender->listeningPort();
    ASSERT_TRUE(TcpConnects(tcpPort));

    sender->addReference();
    ASSERT_EQ(HalvexApi_DestroySender(created), 1);
    EXPECT_FALSE(TcpConnects(tcpPort)) << "destroy disconnected the sender";

    char address[64];
    snprintf(address, sizeof address, "%p",
             static_cast<void*>(static_cast<CHalvexApi_GarbageObject*>(sender)));
    EXPECT_TRUE(trace.Has(std::string("New object[") + address + "] to manage. RefCount[1]"));
    ASSERT_TRUE(trace.WaitFor(std::string("object[") + address + "] refCount[1]", 20000));
    EXPECT_FALSE(trace.Has(std::string("Garbaging object[") + address + "]"));
    sender->releaseReference();
    ASSERT_TRUE(trace.WaitFor(std::string("Garbaging object[") + address + "]", 20000));
}

}  // namespace
