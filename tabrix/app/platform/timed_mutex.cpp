// TimedMutex on a recursive, robust pthread mutex: robustness is what lets a
// waiter see that the holder died, which std::recursive_timed_mutex cannot.
#include "app/platform/timed_mutex.h"

#include <cerrno>
#include <ctime>

#include "kordo/platform.h"

namespace Tabrix::Platform {

TimedMutex::TimedMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

TimedMutex::~TimedMutex() {
    pthread_mutex_destroy(&m_mutex);
}

int TimedMutex::TimedLock(uint32_t ms) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not follow pthread_mutex_clocklock; the
    // instrumented build polls against the same monotonic deadline.
    const int64_t deadline = Kordo::MonotonicMs() + ms;
    for (;;) {
        const int rc = pthread_mutex_trylock(&m_mutex);
        if (rc != EBUSY)
            return rc;
        if (Kordo::MonotonicMs() >= deadline)
            return ETIMEDOUT;
        Kordo::SleepMs(1);
    }
#else
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return pthread_mutex_clocklock(&m_mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

LockResult TimedMutex::Lock(uint32_t ms, int* error) {
    int rc;
    if (Kordo::IsInfinite(ms)) {
        rc = pthread_mutex_lock(&m_mutex);
    } else if (ms == 0) {
        rc = pthread_mutex_trylock(&m_mutex);
    } else {
        rc = TimedLock(ms);
    }
    switch (rc) {
        case 0:
            return LockResult::Acquired;
        case EOWNERDEAD:
            // The caller owns it now; what it guards may be half-changed, which
            // the caller learns from the result.
            pthread_mutex_consistent(&m_mutex);
            return LockResult::Abandoned;
        case ETIMEDOUT:
        case EBUSY:
            return LockResult::TimedOut;
        default:
            if (error != nullptr)
                *error = rc;
            return LockResult::Failed;
    }
}

void TimedMutex::Unlock() {
    pthread_mutex_unlock(&m_mutex);
}

}  // namespace Tabrix::Platform
