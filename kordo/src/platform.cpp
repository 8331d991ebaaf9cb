// Monotonic time and sleeps for the whole library.
#include <cerrno>
#include <ctime>

#include "kordo/platform.h"

namespace Kordo {

// Reports the library version and wraps the monotonic clock and nanosleep; the other clock
// readings derive from MonotonicNs.
int GetKordoVersion() {
    return 21403;
}

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t MonotonicMs() {
    return MonotonicNs() / 1000000LL;
}

uint32_t TickCountMs() {
    // Keeps the low 32 bits, so the value wraps about every 49.7 days.
    return static_cast<uint32_t>(MonotonicMs());
}

void SleepMs(unsigned ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into left, so a signal does not restart the full
    // time.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace Kordo
