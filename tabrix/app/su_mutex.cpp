/*
 * Turns the four results of a timed lock into two outcomes: a return means the caller holds the
 * mutex, a thrown uint32_t means it does not, and each result but a plain acquisition is logged
 * first.
 */
#include "app/su_mutex.h"

#include "app/log.h"

namespace Tabrix {

void SUMutex::Lock(uint32_t timeoutMs) {
    int error = 0;
    switch (m_mutex.Lock(timeoutMs, &error)) {
        case Platform::LockResult::Acquired:
            return;
        case Platform::LockResult::Abandoned:
            LogFormatted(kLogError, kEventIdNone, "%s", "SUMutex::Lock: wait abandoned");
            return;
        case Platform::LockResult::TimedOut:
            LogFormatted(kLogError, kEventIdNone, "%s", "SUMutex::Lock: probable deadlock");
            throw static_cast<uint32_t>(Platform::LockResult::TimedOut);
        case Platform::LockResult::Failed:
            break;
    }
    LogFormatted(kLogError, kEventIdNone, "SUMutex::Lock. wait failed; error[%d]", error);
    throw static_cast<uint32_t>(Platform::LockResult::Failed);
}

void SUMutex::Unlock() {
    m_mutex.Unlock();
}

// m_held may be set before the lock is taken: if Lock throws, the destructor does not run.
SUMutexGuard::SUMutexGuard(SUMutex& mutex, uint32_t timeoutMs) : m_mutex(mutex), m_held(true) {
    m_mutex.Lock(timeoutMs);
}

SUMutexGuard::~SUMutexGuard() {
    if (m_held)
        m_mutex.Unlock();
    m_held = false;
}

}  // namespace Tabrix
