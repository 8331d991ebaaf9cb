// The store of sent messages: exact bytes for an SN, the 200,000-slot window
// with the previous window still readable, range errors, and the buffers it
// gives back to the pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffer_pool.h"
#include "halvex_support.h"
#include "message_storage.h"

using namespace halvex_test;
using HalvexWire::HEADER_SIZE;

namespace {

// The tests count with this value, but the trace text expected in the window test spells out
// 400000 and 200000 and has to change with it.
constexpr uint32_t CAPACITY = CHalvexApi_MessageStorage::CAPACITY;

// A heap message whose body is the SN repeated.
char* HeapMessage(uint32_t sn, size_t body = 8) {
    char* m = static_cast<char*>(malloc(HEADER_SIZE + body));
    HalvexWire::WriteHeader(m, {sn, 10000, static_cast<uint32_t>(body), 0, 'U'});
    for (size_t i = 0; i < body; ++i) {
        // Byte i is the low byte of sn + i, so SN 3 gives 3, 4, 5 and so on; a shifted copy or a
        // neighbour's body does not match.
        m[HEADER_SIZE + i] = static_cast<char>(sn + i);
    }
    return m;
}

// The store is tested directly, without HalvexTest, so the trace is set up here.
class HalvexStorage : public ::testing::Test {
protected:
    void SetUp() override {
        HalvexApi_SetTraceFunction(&TraceRecorder::Callback);
        HalvexApi_SetTraceLevel(4);
        TraceRecorder::Instance().Clear();
    }
    TraceRecorder& trace = TraceRecorder::Instance();
};

TEST_F(HalvexStorage, GivesBackTheExactBytes) {
    CHalvexApi_MessageStorage store(nullptr);
    EXPECT_EQ(store.LastStoredSN(), 0u);
    std::vector<char> copy;
    EXPECT_FALSE(store.GetMessage(1, copy)) << "nothing stored";
    for (uint32_t sn = 1; sn <= 3; ++sn) {
        // Messages stored with true come from malloc and are left to the store; the test does not
        // free them. Bodies of 10, 20 and 30 bytes make a wrong length show.
        ASSERT_TRUE(store.StoreMessage(sn, HeapMessage(sn, 10 * sn), true));
    }
    EXPECT_EQ(store.LastStoredSN(), 3u);
    for (uint32_t sn = 1; sn <= 3; ++sn) {
        ASSERT_TRUE(store.GetMessage(sn, copy));
        // Built anew, because the stored one now belongs to the store.
        char* expected = HeapMessage(sn, 10 * sn);
        EXPECT_EQ(copy, std::vector<char>(expected, expected + HEADER_SIZE + 10 * sn));
        free(expected);
    }
    EXPECT_FALSE(store.GetMessage(4, copy)) << "an empty slot";
    EXPECT_TRUE(trace.Lines().empty()) << "an empty slot in range is no range error";
}

TEST_F(HalvexStorage, ThePreviousWindowStaysReadableUntilItsSlotIsReused) {
    CHalvexApi_MessageStorage store(nullptr);
    // SN 200,000 is the first beyond the window that starts at 0, so the last round moves the
    // base.
    for (uint32_t sn = 1; sn <= CAPACITY; ++sn) {
        ASSERT_TRUE(store.StoreMessage(sn, HeapMessage(sn), true));
    }
    std::vector<char> copy;
    // SN 200,000 moved the base to 200,000; SN 1 is read through the old base.
    ASSERT_TRUE(store.GetMessage(1, copy));
    EXPECT_EQ(HalvexWire::ReadHeader(copy.data()).sn, 1u);
    ASSERT_TRUE(store.GetMessage(CAPACITY, copy));
    EXPECT_EQ(HalvexWire::ReadHeader(copy.data()).sn, CAPACITY);

    // A slot is the SN less its base: 200,001 - 200,000 and 1 - 0 are both slot 1. SN 2 keeps slot
    // 2 until SN 200,002 arrives.
    ASSERT_TRUE(store.StoreMessage(CAPACITY + 1, HeapMessage(CAPACITY + 1), true));
    ASSERT_TRUE(store.GetMessage(1, copy));
    EXPECT_EQ(HalvexWire::ReadHeader(copy.data()).sn, CAPACITY + 1)
        << "SN 1's slot now holds SN 200,001: the store does not compare SNs";
    ASSERT_TRUE(store.GetMessage(2, copy));
    EXPECT_EQ(HalvexWire::ReadHeader(copy.data()).sn, 2u);
    EXPECT_EQ(store.LastStoredSN(), CAPACITY + 1);

    trace.Clear();
    // The current window ends at 399,999, so this is the first SN past it.
    EXPECT_FALSE(store.GetMessage(2 * CAPACITY, copy));
    EXPECT_TRUE(
        trace.Has("Message index out of range! SN[400000] oldOffset[0] current Offset[200000] "
                  "[CHalvexApi_MessageStorage::GetMessage]",
                  1));
    EXPECT_FALSE(store.GetMessage(UINT32_MAX, copy));
    EXPECT_EQ(trace.Count("Message index out of range!", 1), 2);
}

TEST_F(HalvexStorage, ReplacedPooledMessagesGoBackToThePool) {
    CHalvexApi_BufferPool pool(4);
    // Declared after the pool and so destroyed before it; the store may still hold pooled buffers
    // then.
    CHalvexApi_MessageStorage store(&pool);
    std::vector<char*> taken;
    for (int i = 0; i < 4; ++i) {
        taken.push_back(pool.take());
        ASSERT_NE(taken.back(), nullptr);
    }
    EXPECT_EQ(pool.take(), nullptr) << "all four are out";
    HalvexWire::WriteHeader(taken[0], {1, 10000, 0, 0, 'U'});
    // False marks a pooled buffer, which must go back to the pool and not to free().
    ASSERT_TRUE(store.StoreMessage(1, taken[0], false));
    // SN 200,001 takes SN 1's slot, and SN 1's buffer goes back.
    ASSERT_TRUE(store.StoreMessage(CAPACITY, HeapMessage(CAPACITY), true));
    // SN 200,000 moved the base but went to slot 0, so SN 1's buffer is still held.
    EXPECT_EQ(pool.freeCount(), 0);
    ASSERT_TRUE(store.StoreMessage(CAPACITY + 1, HeapMessage(CAPACITY + 1), true));
    EXPECT_EQ(pool.freeCount(), 1);
    EXPECT_EQ(pool.take(), taken[0]);
    // These three never went to the store. taken[0] is out again after the take above, which
    // leaves three of four free.
    for (int i = 1; i < 4; ++i) {
        pool.give(taken[i]);
    }
    EXPECT_EQ(pool.freeCount(), 3);
}

}  // namespace
