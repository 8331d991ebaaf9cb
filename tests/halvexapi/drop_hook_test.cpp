// The test-only datagram drop: a fixed seed drops the same datagrams every
// run, the ratio holds on average, and the drop limit is kept.
#include <gtest/gtest.h>

#include <vector>

#include "drop_hook.h"

namespace {

// Makes count decisions with a freshly seeded hook and returns them in call order. The datagram is
// the same 24 zero bytes each time, so two results can differ only through ratio, seed and limit.
// A maxDrops of 0 sets no limit: the one percent run below counts on more than 800 drops with it.
std::vector<bool> Draw(double ratio, uint64_t seed, int count, uint64_t maxDrops = 0) {
    HalvexDropHook::Set(ratio, seed, maxDrops);
    const unsigned char datagram[24] = {};
    std::vector<bool> drops;
    for (int i = 0; i < count; ++i) {
        drops.push_back(HalvexDropHook::ShouldDrop(datagram, sizeof datagram));
    }
    // The hook's state is shared by the whole process, so it is switched off before the next test
    // can meet it.
    HalvexDropHook::Off();
    return drops;
}

TEST(HalvexDropHook, TheSameSeedDropsTheSameDatagrams) {
    EXPECT_EQ(Draw(0.1, 42, 5000), Draw(0.1, 42, 5000));
    EXPECT_NE(Draw(0.1, 42, 5000), Draw(0.1, 43, 5000));
}

TEST(HalvexDropHook, RatioAndLimitHold) {
    const std::vector<bool> onePercent = Draw(0.01, 7, 100000);
    // 100000 draws at 0.01 should give about 1000 drops with a standard deviation near 31, so 800
    // to 1200 is a wide margin.
    const auto dropped = std::count(onePercent.begin(), onePercent.end(), true);
    EXPECT_GT(dropped, 800);
    EXPECT_LT(dropped, 1200);
    const std::vector<bool> all = Draw(1.0, 7, 10, 3);
    EXPECT_EQ(all, (std::vector<bool>{true, true, true, false, false, false, false, false, false, false}));
    const std::vector<bool> none = Draw(0.0, 7, 100);
    EXPECT_EQ(std::count(none.begin(), none.end(), true), 0);
}

TEST(HalvexDropHook, CountsWhatItSawAndDropped) {
    HalvexDropHook::Set(1.0, 1, 2);
    const unsigned char datagram[24] = {};
    for (int i = 0; i < 5; ++i) {
        HalvexDropHook::ShouldDrop(datagram, sizeof datagram);
    }
    // Seen counts all five calls, while Dropped stops at the limit of 2. Both are read before Off.
    EXPECT_EQ(HalvexDropHook::Seen(), 5u);
    EXPECT_EQ(HalvexDropHook::Dropped(), 2u);
    HalvexDropHook::Off();
    EXPECT_FALSE(HalvexDropHook::ShouldDrop(datagram, sizeof datagram));
}

}  // namespace
