// SUMutex: the program's data lock, re-entrant for its holder and always
// taken with a time-out; SUMutexGuard holds one for a scope. The main
// dialog, the configuration model and each workbook and worksheet interface
// own one, always locked in that order, each through a guard of 10000 ms.
//
// Lock results: acquired, returns; the previous holder ended while holding
// it, logs "SUMutex::Lock: wait abandoned" and returns holding it; the
// time-out elapsed, logs "SUMutex::Lock: probable deadlock" and throws 258
// (uint32_t); the wait failed, logs the error and throws 0xFFFFFFFF. After a
// throw the caller does not hold the mutex.
#pragma once

#include <cstdint>

#include "app/platform/timed_mutex.h"

namespace Tabrix {

inline constexpr uint32_t kGuardTimeoutMs = 10000;

class SUMutex {
public:
    SUMutex() = default;
    SUMutex(const SUMutex&) = delete;
    SUMutex& operator=(const SUMutex&) = delete;

    void Lock(uint32_t timeoutMs);
    void Unlock();

private:
    Platform::TimedMutex m_mutex;
};

// Locks in its constructor (what Lock throws passes to the guard's
// creator, and no guard exists) and unlocks in its destructor.
class SUMutexGuard {
public:
    SUMutexGuard(SUMutex& mutex, uint32_t timeoutMs);
    ~SUMutexGuard();
    SUMutexGuard(const SUMutexGuard&) = delete;
    SUMutexGuard& operator=(const SUMutexGuard&) = delete;

private:
    SUMutex& m_mutex;
    bool m_held;
};

}  // namespace Tabrix
