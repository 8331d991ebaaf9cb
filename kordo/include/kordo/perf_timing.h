// Elapsed-time measurement on the high-resolution performance counter.
//
// The counter is the monotonic clock, read in nanoseconds and reported as a
// counter of PM_COUNTER_FREQUENCY ticks per second. A user initialises one
// scale factor (ticks per unit) at start-up, takes a snapshot at the start and
// at the end of an interval, and divides the difference by the factor:
//
//     int64_t msFactor;
//     Kordo::PMInitScaleFactor(&msFactor, Kordo::PM_MILLISECONDS);
//     Kordo::PMTimeSnapshot_t start, end;
//     Kordo::PMGetTimeSnapshot(&start);
//     ...
//     Kordo::PMGetTimeSnapshot(&end);
//     unsigned elapsedMs = Kordo::PMUiScaledTimeDiff(start, end, msFactor);
#pragma once

#include <cstdint>

#include "kordo/export.h"

namespace Kordo {

enum PerfMeasTimeUnit_t : int32_t {
    PM_MILLISECONDS = 0,
    PM_MICROSECONDS = 1,
    PM_NANOSECONDS = 2,
};

// Ticks per second of the counter that PMGetTimeSnapshot reads.
inline constexpr int64_t PM_COUNTER_FREQUENCY = 1000000000;

// One reading of the counter. Only the first 8 bytes carry the value; the
// rest is reserved, zeroed by PMGetTimeSnapshot and kept by every copy.
struct PMTimeSnapshot_t {
    int64_t counter = 0;
    unsigned char reserved[8] = {};
};
static_assert(sizeof(PMTimeSnapshot_t) == 16, "a snapshot is streamed as 16 bytes");

// The factor (ticks per unit) of a counter running at frequency ticks per
// second: frequency divided by 1,000, 1,000,000 or 1,000,000,000.
// Returns false and leaves *factor untouched when the frequency is not
// positive, or when the counter is too slow to count in that unit (the
// factor would be 0 and could not divide anything). A unit other than the
// three leaves *factor untouched and returns true. A null factor gives false.
KORDO_API bool PMComputeScaleFactor(int64_t frequency, int64_t* factor, PerfMeasTimeUnit_t unit);

// PMComputeScaleFactor for this process's counter (PM_COUNTER_FREQUENCY), so
// the factor is never 0: 1,000,000 for milliseconds, 1,000 for microseconds,
// 1 for nanoseconds.
KORDO_API bool PMInitScaleFactor(int64_t* factor, PerfMeasTimeUnit_t unit);

// Reads the counter into s (reserved bytes zeroed) and returns true. The
// monotonic clock is always readable, so only a null s gives false.
KORDO_API bool PMGetTimeSnapshot(PMTimeSnapshot_t* s);

// (to - from) / factor as signed 64-bit values, truncated to 32 bits: an
// interval that ends before it starts comes out as a large number, as does
// one longer than 2^32 units. A factor of 0 is a factor nobody initialised;
// such a difference is measured in milliseconds of this process's counter
// instead of dividing by 0.
KORDO_API unsigned PMUiScaledTimeDiff(const PMTimeSnapshot_t& from, const PMTimeSnapshot_t& to,
                                      const int64_t& factor);
// The same 32-bit value, widened to unsigned long.
KORDO_API unsigned long PMUlScaledTimeDiff(const PMTimeSnapshot_t& from, const PMTimeSnapshot_t& to,
                                           const int64_t& factor);

// Copy the 16 bytes of a snapshot into buf and back, byte for byte (the
// counter in this host's byte order). Null arguments copy nothing.
KORDO_API void PMStreamizeTimeSnapshot(char* const buf, const PMTimeSnapshot_t& s);
KORDO_API void PMUnstreamizeTimeSnapshot(PMTimeSnapshot_t* s, const char* const buf);

}  // namespace Kordo
