// Performance-counter factors, snapshots and scaled differences.
#include "kordo/perf_timing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "kordo/platform.h"

namespace {

using Kordo::PM_MICROSECONDS;
using Kordo::PM_MILLISECONDS;
using Kordo::PM_NANOSECONDS;
using Kordo::PMTimeSnapshot_t;

// A marker that no expected factor equals, so it shows whether a call wrote to its output.
constexpr int64_t kUntouched = -777;

// Result and factor are separate expectations: an unknown unit returns true and yet leaves the
// factor as it was.
struct FactorCase {
    int64_t frequency;
    Kordo::PerfMeasTimeUnit_t unit;
    bool expectedResult;
    int64_t expectedFactor;  // kUntouched: left as it was
};

TEST(PerfScaleFactor, FromFrequencyAndUnit) {
    // The factor is the number of ticks per unit, cut to a whole number: 3579545 / 1000 gives 3579
    // and 3579545 / 1000000 gives 3. For nanoseconds it would be 0, which is reported as failure.
    // The frequency is checked before the unit, so 0 with unit 3 fails although unit 3 alone does
    // not.
    const FactorCase cases[] = {
        {3579545, PM_MILLISECONDS, true, 3579},
        {3579545, PM_MICROSECONDS, true, 3},
        {3579545, PM_NANOSECONDS, false, kUntouched},  // too slow to count nanoseconds
        {999999, PM_MICROSECONDS, false, kUntouched},
        {1000000, PM_MICROSECONDS, true, 1},
        {999, PM_MILLISECONDS, false, kUntouched},
        {1000, PM_MILLISECONDS, true, 1},
        {1000000000, PM_MILLISECONDS, true, 1000000},
        {1000000000, PM_MICROSECONDS, true, 1000},
        {1000000000, PM_NANOSECONDS, true, 1},
        {2400000000LL, PM_NANOSECONDS, true, 2},
        {3579545, static_cast<Kordo::PerfMeasTimeUnit_t>(3), true, kUntouched},
        {3579545, static_cast<Kordo::PerfMeasTimeUnit_t>(-1), true, kUntouched},
        {0, PM_MILLISECONDS, false, kUntouched},  // no counter
        {-1000, PM_MILLISECONDS, false, kUntouched},
        {0, static_cast<Kordo::PerfMeasTimeUnit_t>(3), false, kUntouched},
    };
    for (const FactorCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "frequency " << c.frequency << ", unit " << c.unit);
        int64_t factor = kUntouched;
        EXPECT_EQ(Kordo::PMComputeScaleFactor(c.frequency, &factor, c.unit), c.expectedResult);
        EXPECT_EQ(factor, c.expectedFactor);
    }
    EXPECT_FALSE(Kordo::PMComputeScaleFactor(1000000000, nullptr, PM_MILLISECONDS));
}

TEST(PerfScaleFactor, ProcessCounterFactorsAreNeverZero) {
    // These factors amount to a counter of one tick per nanosecond: 10^9 ticks per second / 1000 =
    // 1000000 per millisecond.
    const struct {
        Kordo::PerfMeasTimeUnit_t unit;
        int64_t factor;
    } cases[] = {{PM_MILLISECONDS, 1000000}, {PM_MICROSECONDS, 1000}, {PM_NANOSECONDS, 1}};
    for (const auto& c : cases) {
        int64_t factor = kUntouched;
        EXPECT_TRUE(Kordo::PMInitScaleFactor(&factor, c.unit));
        EXPECT_EQ(factor, c.factor);
    }
    int64_t factor = kUntouched;
    EXPECT_TRUE(Kordo::PMInitScaleFactor(&factor, static_cast<Kordo::PerfMeasTimeUnit_t>(3)));
    EXPECT_EQ(factor, kUntouched);
}

// Builds a snapshot with a chosen counter, so that differences can be checked without a real
// clock.
PMTimeSnapshot_t At(int64_t counter) {
    PMTimeSnapshot_t s;
    s.counter = counter;
    return s;
}

TEST(PerfScaledDiff, DividesTheTickDifferenceByTheFactor) {
    const struct {
        int64_t from, to, factor;
        unsigned expected;
    } cases[] = {
        {0, 35790, 3579, 10},           // 3,579,545 Hz counter, milliseconds
        {1000, 1000 + 35789, 3579, 9},  // truncated toward zero
        {5, 5, 3579, 0},
        {0, 2500000, 1000000, 2},           // 1 GHz counter, milliseconds
        {0, 2500000, 1000, 2500},           // microseconds
        {0, 2500000, 1, 2500000},           // nanoseconds
        {100, 99, 1, 0xFFFFFFFFu},          // a backwards interval wraps
        {0, (int64_t{1} << 32) + 7, 1, 7},  // truncated to 32 bits
        {0, 7000000, 0, 7},                 // uninitialised factor: milliseconds
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 1,
         1},  // wraps, no overflow
        {0, std::numeric_limits<int64_t>::min(), -1, 0},
        {0, -30, -3, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << " / " << c.factor);
        EXPECT_EQ(Kordo::PMUiScaledTimeDiff(At(c.from), At(c.to), c.factor), c.expected);
        // Where unsigned long has 64 bits, this variant must still cut to 32: the backwards
        // interval gives 0xFFFFFFFF, not a 64-bit value.
        EXPECT_EQ(Kordo::PMUlScaledTimeDiff(At(c.from), At(c.to), c.factor),
                  static_cast<unsigned long>(c.expected));
    }
}

TEST(PerfSnapshot, ElapsedMillisecondsOnTheRealCounter) {
    int64_t msFactor = 0;
    ASSERT_TRUE(Kordo::PMInitScaleFactor(&msFactor, PM_MILLISECONDS));
    PMTimeSnapshot_t start = At(-1);
    // Filled with junk first, so that the zeros checked below must have been written by the
    // snapshot call.
    std::memset(start.reserved, 0x5A, sizeof start.reserved);
    ASSERT_TRUE(Kordo::PMGetTimeSnapshot(&start));
    for (unsigned char b : start.reserved) {
        EXPECT_EQ(b, 0);
    }
    // Wait on the same clock until 20 ms have passed, however long that takes.
    const int64_t startMs = Kordo::MonotonicMs();
    // Waits for 21 because whole milliseconds are compared: a difference of 21 may be little more
    // than 20 ms of real time. The two snapshots enclose the wait, so at least 20 must be
    // measured.
    while (Kordo::MonotonicMs() - startMs < 21) {
        Kordo::SleepMs(1);
    }
    PMTimeSnapshot_t end;
    ASSERT_TRUE(Kordo::PMGetTimeSnapshot(&end));
    EXPECT_GE(end.counter, start.counter);
    EXPECT_GE(Kordo::PMUiScaledTimeDiff(start, end, msFactor), 20u);
    EXPECT_FALSE(Kordo::PMGetTimeSnapshot(nullptr));
}

TEST(PerfSnapshot, StreamingKeepsAllSixteenBytes) {
    PMTimeSnapshot_t s = At(0x0123456789ABCDEFLL);
    for (unsigned i = 0; i < sizeof s.reserved; ++i) {
        s.reserved[i] = static_cast<unsigned char>(0xA0 + i);
    }
    // Four bytes more than a snapshot takes. They keep their '#' and would reveal a write past the
    // sixteenth byte.
    char buf[20];
    std::memset(buf, '#', sizeof buf);
    Kordo::PMStreamizeTimeSnapshot(buf, s);
    // The counter goes first, in the machine's own byte order, and the reserved bytes follow at
    // offset 8.
    EXPECT_EQ(std::memcmp(buf, &s.counter, 8), 0);
    EXPECT_EQ(std::memcmp(buf + 8, s.reserved, 8), 0);
    for (unsigned i = 16; i < sizeof buf; ++i) {
        EXPECT_EQ(buf[i], '#');
    }

    PMTimeSnapshot_t back;
    Kordo::PMUnstreamizeTimeSnapshot(&back, buf);
    EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);

    // Null arguments copy nothing.
    Kordo::PMStreamizeTimeSnapshot(nullptr, s);
    Kordo::PMUnstreamizeTimeSnapshot(nullptr, buf);
    Kordo::PMUnstreamizeTimeSnapshot(&back, nullptr);
    // The call with a null source must leave the target as it was, not clear it.
    EXPECT_EQ(back.counter, s.counter);
}

}  // namespace
