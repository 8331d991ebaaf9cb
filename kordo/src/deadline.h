// Absolute monotonic deadlines for the timed waits of the library.
#pragma once

#include <chrono>
#include <ctime>

#include "kordo/platform.h"

namespace Kordo {

inline std::chrono::steady_clock::time_point DeadlineAfter(unsigned long ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// The same deadline as a CLOCK_MONOTONIC timespec for pthread clock waits.
inline timespec MonotonicDeadlineAfter(unsigned long ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace Kordo
