// Locks of Kordo: the re-entrant timed CMutex that guards nearly every shared
// structure of the other libraries, the CCS critical section and the CRWLock
// reader/writer lock.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kordo/export.h"
#include "kordo/ilog.h"
#include "kordo/platform.h"

namespace Kordo {

// Re-entrant for the holding thread, which must unlock as often as it locked.
// Lock throws an unsigned long when it does not obtain the mutex:
//   0x102       the time-out elapsed ("probable deadlock");
//   0x80        the previous holder ended without unlocking; the mutex was
//               recovered and released again, so it is free afterwards;
//   0xFFFFFFFF  the wait failed.
// After any throw the caller does not hold the mutex and must not Unlock.
class KORDO_API CMutex {
public:
    explicit CMutex(CILog* log = nullptr);
    ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Lock(unsigned long ms);
    // Releases one level; a caller that does not hold the mutex changes nothing.
    void Unlock();

private:
    int TimedLock(unsigned long ms);

    pthread_mutex_t m_hMutex;
    CILog* m_pLog;
};

// Holds a CMutex for a scope. The constructor throws what CMutex::Lock throws.
class CMutexGuard {
public:
    explicit CMutexGuard(CMutex& m, unsigned long ms = INFINITE) : m_mutex(m) { m_mutex.Lock(ms); }
    ~CMutexGuard() { m_mutex.Unlock(); }
    CMutexGuard(const CMutexGuard&) = delete;
    CMutexGuard& operator=(const CMutexGuard&) = delete;

private:
    CMutex& m_mutex;
};

// A re-entrant critical section: no time-out and no failure reports.
class KORDO_API CCS {
public:
    CCS() = default;
    ~CCS() = default;
    CCS(const CCS&) = delete;
    CCS& operator=(const CCS&) = delete;

    void Lock() { m_cs.lock(); }
    void Unlock() { m_cs.unlock(); }

private:
    std::recursive_mutex m_cs;
};

enum RWLockExceptions_t : int32_t {
    RWLOCK_EXC_FAILED = 0,
    RWLOCK_EXC_TIMEOUT = 1,
};

// Any number of readers or one writer. Readers are preferred: a steady stream
// of readers can keep a writer waiting. Not re-entrant across modes: a reader
// that asks to write waits for itself until its time-out. RdLock and WrLock
// throw RWLockExceptions_t; the unlocks never throw.
class KORDO_API CRWLock {
public:
    explicit CRWLock(CILog* log = nullptr);
    ~CRWLock();
    CRWLock(const CRWLock&) = delete;
    CRWLock& operator=(const CRWLock&) = delete;

    void RdLock(unsigned long ms);
    void WrLock(unsigned long ms);
    void RdUnlock();
    void WrUnlock();

private:
    std::mutex m_access;
    std::condition_variable m_changed;
    int32_t m_readers = 0;
    bool m_writer = false;
    CILog* m_pLog;
};

}  // namespace Kordo
