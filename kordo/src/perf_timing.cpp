// The performance counter on the monotonic clock, and the arithmetic on its
// snapshots.
#include "kordo/perf_timing.h"

#include <cstring>

#include "kordo/platform.h"

namespace Kordo {

namespace {

// Takes readings of the monotonic clock and turns the distance between two of them into whole
// units of time. PMInitScaleFactor fills in a factor, the ticks per unit. PMGetTimeSnapshot is
// called at both ends of a stretch, and the diff functions divide the ticks between the two by
// that factor. A factor of 0 falls back to milliseconds through the constant below.
constexpr int64_t kMillisecondFactor = PM_COUNTER_FREQUENCY / 1000;

}  // namespace

bool PMComputeScaleFactor(int64_t frequency, int64_t* factor, PerfMeasTimeUnit_t unit) {
    if (factor == nullptr || frequency <= 0) {
        return false;
    }
    int64_t unitsPerSecond;
    switch (unit) {
        case PM_MILLISECONDS:
            unitsPerSecond = 1000;
            break;
        case PM_MICROSECONDS:
            unitsPerSecond = 1000000;
            break;
        case PM_NANOSECONDS:
            unitsPerSecond = 1000000000;
            break;
        default:
            return true;
    }
    // Integer division drops the remainder: a frequency of 10000000 gives 10 ticks per microsecond
    // but 0 per nanosecond, which is refused because a stored 0 would later be read as
    // milliseconds.
    const int64_t ticksPerUnit = frequency / unitsPerSecond;
    if (ticksPerUnit == 0) {
        return false;
    }
    *factor = ticksPerUnit;
    return true;
}

bool PMInitScaleFactor(int64_t* factor, PerfMeasTimeUnit_t unit) {
    return PMComputeScaleFactor(PM_COUNTER_FREQUENCY, factor, unit);
}

bool PMGetTimeSnapshot(PMTimeSnapshot_t* s) {
    if (s == nullptr) {
        return false;
    }
    *s = PMTimeSnapshot_t{};
    s->counter = MonotonicNs();
    return true;
}

unsigned PMUiScaledTimeDiff(const PMTimeSnapshot_t& from, const PMTimeSnapshot_t& to, const int64_t& factor) {
    // The difference wraps like the counter would instead of overflowing.
    const int64_t ticks =
        static_cast<int64_t>(static_cast<uint64_t>(to.counter) - static_cast<uint64_t>(from.counter));
    const int64_t divisor = factor != 0 ? factor : kMillisecondFactor;
    if (divisor == -1) {
        // INT64_MIN / -1 does not fit; negation modulo 2^64 gives the same low bits.
        return static_cast<unsigned>(0 - static_cast<uint64_t>(ticks));
    }
    // The quotient is truncated toward zero: 2500000 ticks at a factor of 1000000 give 2.
    return static_cast<unsigned>(ticks / divisor);
}

unsigned long PMUlScaledTimeDiff(const PMTimeSnapshot_t& from, const PMTimeSnapshot_t& to,
                                 const int64_t& factor) {
    return PMUiScaledTimeDiff(from, to, factor);
}

void PMStreamizeTimeSnapshot(char* const buf, const PMTimeSnapshot_t& s) {
    if (buf != nullptr) {
        // Raw object bytes, so buf needs room for sizeof(PMTimeSnapshot_t) and the reader must use
        // the same layout.
        std::memcpy(buf, &s, sizeof s);
    }
}

void PMUnstreamizeTimeSnapshot(PMTimeSnapshot_t* s, const char* const buf) {
    if (s != nullptr && buf != nullptr) {
        std::memcpy(s, buf, sizeof *s);
    }
}

}  // namespace Kordo
