// The program's data lock underneath SUMutex: a re-entrant mutex that a wait
// may give up on after a time-out, and that a thread ending while it holds
// it leaves to the next waiter.
//
// Threads: any thread locks; the holder may lock again and unlocks as often
// as it locked. Time-outs run on the monotonic clock, so a change of the
// wall clock neither shortens nor lengthens a wait.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Tabrix::Platform {

// The outcome of a wait, with the values the program reports.
enum class LockResult : uint32_t {
    Acquired = 0,
    Abandoned = 0x80,  // acquired; the previous holder ended without unlocking
    TimedOut = 258,
    Failed = 0xFFFFFFFF,
};

class TimedMutex {
public:
    TimedMutex();
    ~TimedMutex();
    TimedMutex(const TimedMutex&) = delete;
    TimedMutex& operator=(const TimedMutex&) = delete;

    // Waits up to ms (0xFFFFFFFF or more: for ever). On Acquired and
    // Abandoned the caller holds the mutex; on Failed *error holds the
    // system's error number.
    LockResult Lock(uint32_t ms, int* error);
    void Unlock();

private:
    int TimedLock(uint32_t ms);

    pthread_mutex_t m_mutex;
};

}  // namespace Tabrix::Platform
