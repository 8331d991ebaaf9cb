// CMutex on a robust recursive pthread mutex (a holder that dies leaves it
// recoverable, as the abandoned-wait result requires) and CRWLock on one
// mutex and condition variable.
#include "kordo/locks.h"

#include <cerrno>

#include "deadline.h"

namespace Kordo {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not follow pthread_mutex_clocklock; the instrumented
// build polls with trylock against the same monotonic deadline instead.
static int TimedLockPolling(pthread_mutex_t* m, unsigned long ms) {
    int64_t deadline = MonotonicMs() + static_cast<int64_t>(ms);
    for (;;) {
        int rc = pthread_mutex_trylock(m);
        if (rc != EBUSY || MonotonicMs() >= deadline)
            return rc;
        SleepMs(1);
    }
}
#endif

int CMutex::TimedLock(unsigned long ms) {
#if defined(__SANITIZE_THREAD__)
    return TimedLockPolling(&m_hMutex, ms);
#else
    timespec deadline = MonotonicDeadlineAfter(ms);
    return pthread_mutex_clocklock(&m_hMutex, CLOCK_MONOTONIC, &deadline);
#endif
}

CMutex::CMutex(CILog* log) : m_pLog(log) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&m_hMutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CMutex::~CMutex() {
    pthread_mutex_destroy(&m_hMutex);
}

void CMutex::Lock(unsigned long ms) {
    int rc;
    if (IsInfinite(ms)) {
        rc = pthread_mutex_lock(&m_hMutex);
    } else if (ms == 0) {
        rc = pthread_mutex_trylock(&m_hMutex);
    } else {
        rc = TimedLock(ms);
    }
    switch (rc) {
        case 0:
            return;
        case EOWNERDEAD:
            // We own it now; make it usable again and give it back, so a
            // failed Lock never leaves the caller holding the mutex.
            pthread_mutex_consistent(&m_hMutex);
            pthread_mutex_unlock(&m_hMutex);
            if (m_pLog)
                m_pLog->LogWarning("Kordo::CMutex::Lock", "wait abandoned");
            throw static_cast<unsigned long>(KORDO_WAIT_ABANDONED);
        case ETIMEDOUT:
        case EBUSY:
            if (m_pLog)
                m_pLog->LogError("Kordo::CMutex::Lock", "probable deadlock");
            throw static_cast<unsigned long>(KORDO_WAIT_TIMEOUT);
        default:
            if (m_pLog)
                m_pLog->LogError("Kordo::CMutex::Lock", "wait failed; error[%d]", rc);
            throw static_cast<unsigned long>(0xFFFFFFFFUL);
    }
}

void CMutex::Unlock() {
    // A thread that does not hold the mutex gets EPERM and changes nothing.
    pthread_mutex_unlock(&m_hMutex);
}

CRWLock::CRWLock(CILog* log) : m_pLog(log) {}

CRWLock::~CRWLock() = default;

void CRWLock::RdLock(unsigned long ms) {
    std::unique_lock<std::mutex> lock(m_access);
    auto free_for_reader = [this] { return !m_writer; };
    if (IsInfinite(ms)) {
        m_changed.wait(lock, free_for_reader);
    } else if (!m_changed.wait_until(lock, DeadlineAfter(ms), free_for_reader)) {
        lock.unlock();
        if (m_pLog)
            m_pLog->LogError("CRWLock::RdLock", "probable deadlock");
        throw RWLOCK_EXC_TIMEOUT;
    }
    ++m_readers;
}

void CRWLock::WrLock(unsigned long ms) {
    std::unique_lock<std::mutex> lock(m_access);
    auto free_for_writer = [this] { return !m_writer && m_readers == 0; };
    if (IsInfinite(ms)) {
        m_changed.wait(lock, free_for_writer);
    } else if (!m_changed.wait_until(lock, DeadlineAfter(ms), free_for_writer)) {
        lock.unlock();
        if (m_pLog)
            m_pLog->LogError("CRWLock::WrLock", "probable deadlock");
        throw RWLOCK_EXC_TIMEOUT;
    }
    m_writer = true;
}

void CRWLock::RdUnlock() {
    try {
        std::lock_guard<std::mutex> lock(m_access);
        if (m_readers > 0 && --m_readers == 0)
            m_changed.notify_all();
    } catch (...) {
        if (m_pLog)
            m_pLog->LogError(KORDO_EXCEPTION_TOKEN, KORDO_BLANK_RESULT, "%s", "CRWLock::RdUnlock");
    }
}

void CRWLock::WrUnlock() {
    try {
        std::lock_guard<std::mutex> lock(m_access);
        m_writer = false;
        m_changed.notify_all();
    } catch (...) {
        if (m_pLog)
            m_pLog->LogError(KORDO_EXCEPTION_TOKEN, KORDO_BLANK_RESULT, "%s", "CRWLock::WrUnlock");
    }
}

}  // namespace Kordo
