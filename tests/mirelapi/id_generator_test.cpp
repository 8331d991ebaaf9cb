// The process-wide identifier counter: sequence, uniqueness across threads,
// and the wrap after INT32_MAX.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "id_generator.h"
#include "mirelapi_trace_recorder.h"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(IdGenerator, StartsAtZeroAndCountsUp) {
    // A generator of its own, so the count from 0 does not depend on what other tests have drawn.
    CMirelApiIDGenerator ids;
    for (int32_t expected = 0; expected < 5; ++expected)
        EXPECT_EQ(ids.getNextID(), expected);
}

TEST(IdGenerator, IdentifiersAreUniqueAcrossThreads) {
    CMirelApiIDGenerator ids;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20000;
    // Sized before the threads start and not resized while they run: each thread appends only to
    // its own inner vector, so no lock is needed.
    std::vector<std::vector<int32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                drawn[t].push_back(ids.getNextID());
        });
    for (std::thread& t : threads)
        t.join();

    std::vector<int32_t> all;
    for (const auto& d : drawn) {
        EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));  // each thread sees the counter rise
        all.insert(all.end(), d.begin(), d.end());
    }
    std::sort(all.begin(), all.end());
    // The count must be 160000 before the loop compares each sorted value with its index; together
    // they rule out both gaps and repeats.
    ASSERT_EQ(all.size(), size_t{kThreads * kPerThread});
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], static_cast<int32_t>(i)) << "every value from 0 handed out exactly once";
}

TEST(IdGenerator, WrapsToZeroAfterInt32MaxWithOneTrace) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_INFO);
    CMirelApiIDGenerator ids;
    // The value set is itself the next one handed out, so two draws come before the wrap.
    ids.setNextID(kMax - 1);
    EXPECT_EQ(ids.getNextID(), kMax - 1);
    EXPECT_EQ(ids.getNextID(), kMax);
    EXPECT_EQ(ids.getNextID(), 0);
    EXPECT_EQ(ids.getNextID(), 1);
    const auto lines = traces.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, MIRELAPI_TRACE_INFO);
    EXPECT_EQ(lines[0].category, "MIRELAPI");
}

TEST(IdGenerator, ConcurrentDrawsAcrossTheWrapAreNeverNegativeAndNeverRepeat) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_INFO);
    CMirelApiIDGenerator ids;
    constexpr int kThreads = 6;
    constexpr int kPerThread = 5000;
    // Places the wrap in the middle of the 30000 draws: 15001 values from kMax - 15000 up to kMax,
    // then 14999 from 0 to 14998. The two ranges are far apart, so a repeat can only come from a
    // faulty draw.
    ids.setNextID(kMax - kThreads * kPerThread / 2);
    std::vector<std::vector<int32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                drawn[t].push_back(ids.getNextID());
        });
    for (std::thread& t : threads)
        t.join();

    std::vector<int32_t> all;
    // Unlike the test without a wrap, no order is checked per thread, since a thread's values drop
    // when the counter wraps.
    for (const auto& d : drawn)
        all.insert(all.end(), d.begin(), d.end());
    std::sort(all.begin(), all.end());
    EXPECT_GE(all.front(), 0);
    // After sorting, equal values are neighbours, so finding no equal pair means no identifier was
    // drawn twice.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.back(), kMax);
    EXPECT_EQ(traces.Lines().size(), 1u) << "one trace for the one wrap";
}

TEST(IdGenerator, NegativeStartCountsAsZero) {
    CMirelApiIDGenerator ids;
    // A negative start is not kept or counted up from: after -7 the first draw is already 0.
    ids.setNextID(-7);
    EXPECT_EQ(ids.getNextID(), 0);
}

}  // namespace
