// The whole-second clock of the library's bookkeeping: keep-alive silence of
// connections and the ages of bus subscriptions. It runs on the monotonic
// clock, so a change of the calendar time neither times out every connection
// at once nor stops time-outs. Owners that tests drive are given another
// clock of the same type.
#pragma once

#include <cstdint>
#include <functional>

#include "kordo/platform.h"

// Seconds since an arbitrary start; never goes back.
using MirelApiSecondsClock = std::function<int64_t()>;

inline int64_t MirelApiMonotonicSeconds() {
    return Kordo::MonotonicMs() / 1000;
}
