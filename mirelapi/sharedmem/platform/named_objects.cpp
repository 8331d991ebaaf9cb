/*
 * Turns names into shared mappings under /dev/shm, builds the mutex, event and counter on them,
 * and keeps a separate lock file in the same folder. Creation runs from CSmMapping::Create through
 * any initialiser to the ready mark; opening checks owner, mode and size, then that mark, so a
 * half-built object is refused. Events and doorbells share one protocol on a 32-bit word:
 * SmSetWord turns 0 into 1 and wakes a sleeper, SmWaitAny turns 1 back into 0 to claim it. Timed
 * waits use absolute monotonic deadlines, so retries do not stretch them.
 */
#include "named_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "kordo/platform.h"

#ifndef SYS_futex_waitv
// Older system headers lack this number. The running kernel must know the call as well: otherwise
// SmWaitAny gives -2 as soon as it has to sleep.
#define SYS_futex_waitv 449
#endif

// ThreadSanitizer does not see pthread_mutex_clocklock take a mutex: it is
// told, so that it pairs the unlock with it.
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define SM_TSAN_MUTEX_PRE_LOCK(m) __tsan_mutex_pre_lock((m), 0)
#define SM_TSAN_MUTEX_POST_LOCK(m, ok) __tsan_mutex_post_lock((m), (ok) ? 0 : __tsan_mutex_try_lock_failed, 0)
#else
#define SM_TSAN_MUTEX_PRE_LOCK(m)
#define SM_TSAN_MUTEX_POST_LOCK(m, ok)
#endif

namespace {

// Where glibc's shm_open keeps the objects.
constexpr const char* kShmFolder = "/dev/shm";

// Reads errno, so it has to run before any other call can overwrite it; the functions below take
// their result before they close or unlink.
long LastError() {
    return Kordo::TranslateSystemErrno(errno);
}

// An absolute time on the monotonic clock, which setting the wall clock does not move. Nanoseconds
// must stay below one second, hence the carry: 1500 ms after 10.7 s gives 11 s and 1200000000 ns,
// which becomes 12 s and 200000000 ns.
timespec DeadlineAfter(unsigned long ms) {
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

bool Passed(const timespec& deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

std::atomic_ref<uint32_t> Atomic(uint32_t* word) {
    return std::atomic_ref<uint32_t>(*word);
}

// Takes a set word (1 -> 0); true when this caller took it.
bool TakeWord(uint32_t* word) {
    // Compare and write are one atomic step, so of several waiters that see 1 only one takes it.
    // Acquire pairs with the release in SmSetWord: the taker sees what the setter wrote before
    // setting.
    uint32_t expected = 1;
    return Atomic(word).compare_exchange_strong(expected, 0, std::memory_order_acquire);
}

// The ready mark of a small object, read by an opener.
bool IsReady(const uint32_t* ready) {
    return std::atomic_ref<const uint32_t>(*ready).load(std::memory_order_acquire) == SM_READY_MARK;
}

// The release store publishes everything written to the object before it; an opener whose acquire
// load in IsReady sees the mark sees that too.
void MarkReady(uint32_t* ready) {
    Atomic(ready).store(SM_READY_MARK, std::memory_order_release);
}

}  // namespace

bool SmObjectName(char (&out)[SM_NAME_BYTES], const char* name) {
    // snprintf returns the length the whole name needs, so a cut name shows as n of 128 or more.
    // With user id 1000 the prefix takes 15 characters and leaves 112 for the name.
    const int n = std::snprintf(out, sizeof out, "/mirelapi.%u.%s", static_cast<unsigned>(::geteuid()), name);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

long SmUnlink(const char* fullName) {
    // Another user's object under one of our names stays where it is (root
    // could remove it): it is a fault to report, not litter to sweep.
    char path[SM_NAME_BYTES + 256];
    std::snprintf(path, sizeof path, "%s%s", kShmFolder, fullName);
    struct stat status;
    if (::lstat(path, &status) != 0) {
        return errno == ENOENT ? 0 : LastError();
    }
    if (status.st_uid != ::geteuid()) {
        return Kordo::KORDO_ERROR_ACCESS_DENIED;
    }
    // The object may vanish between lstat and here, for instance when another process removes it;
    // that still counts as removed.
    if (::shm_unlink(fullName) == 0 || errno == ENOENT) {
        return 0;
    }
    return LastError();
}

long SmUnlinkAllWithPrefix(const char* prefix) {
    char userPrefix[SM_NAME_BYTES];
    if (!SmObjectName(userPrefix, prefix)) {
        return Kordo::KORDO_ERROR_INVALID_PARAMETER;
    }
    DIR* folder = ::opendir(kShmFolder);
    if (folder == nullptr) {
        return LastError();
    }
    const char* wanted = userPrefix + 1;  // directory entries carry no "/"
    const size_t wantedLength = std::strlen(wanted);
    long result = 0;
    while (const dirent* entry = ::readdir(folder)) {
        // The dot after the user id is part of the wanted text, so the sweep of user 100 does not
        // match names of user 1000.
        if (std::strncmp(entry->d_name, wanted, wantedLength) != 0) {
            continue;
        }
        char fullName[SM_NAME_BYTES + 256];
        std::snprintf(fullName, sizeof fullName, "/%s", entry->d_name);
        const long rc = SmUnlink(fullName);
        if (rc != 0) {
            // A failed removal does not end the sweep; a later failure replaces an earlier one.
            result = rc;
        }
    }
    ::closedir(folder);
    return result;
}

// Sets the members only on success, so after a failure Mapped() stays false. The mapping outlives
// the descriptor, which both callers close afterwards.
long CSmMapping::Map(int fd, size_t size) {
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        m_failedAtMap = true;
        return LastError();
    }
    m_base = base;
    m_size = size;
    return 0;
}

long CSmMapping::Create(const char* fullName, size_t size) {
    Unmap();
    m_failedAtMap = false;
    // O_EXCL makes a name that exists fail here, before the cleanup below, so somebody else's live
    // object is not unlinked.
    const int fd = ::shm_open(fullName, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return LastError();
    }
    long result = 0;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        result = LastError();
    } else if (const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); rc != 0) {
        // posix_fallocate returns its error number and does not set errno, so LastError would be
        // wrong here.
        result = Kordo::TranslateSystemErrno(rc);
    } else {
        result = Map(fd, size);
    }
    ::close(fd);
    if (result != 0) {
        ::shm_unlink(fullName);
    }
    return result;
}

long CSmMapping::Open(const char* fullName, size_t size) {
    Unmap();
    m_failedAtMap = false;
    const int fd = ::shm_open(fullName, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        return LastError();
    }
    long result = 0;
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        result = LastError();
    } else if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        // Any permission bit for group or others refuses the object, as does a foreign owner. The
        // size test that follows also catches a creator that has not yet reached ftruncate: its
        // object still has size 0.
        result = Kordo::KORDO_ERROR_ACCESS_DENIED;
    } else if (status.st_size != static_cast<off_t>(size)) {
        result = Kordo::KORDO_ERROR_INVALID_DATA;
    } else {
        result = Map(fd, size);
    }
    ::close(fd);
    return result;
}

// Forgets the mapping even when munmap fails, so a second call, such as the destructor's, does
// nothing and returns 0.
long CSmMapping::Unmap() {
    if (m_base == nullptr) {
        return 0;
    }
    const long result = ::munmap(m_base, m_size) == 0 ? 0 : LastError();
    m_base = nullptr;
    m_size = 0;
    return result;
}

template <class Shared>
template <class Init>
long CSmSmallObject<Shared>::CreateObject(const char* fullName, Init&& init) {
    if (const long rc = m_mapping.Create(fullName, sizeof(Shared)); rc != 0) {
        return rc;
    }
    Shared* shared = static_cast<Shared*>(m_mapping.Base());
    // init runs while the ready word is still zero, so nobody can open the object before it is
    // prepared. On an error both mapping and name go, which leaves the name free for another
    // Create.
    if (const long rc = init(*shared); rc != 0) {
        m_mapping.Unmap();
        ::shm_unlink(fullName);
        return rc;
    }
    MarkReady(&shared->ready);
    m_shared = shared;
    return 0;
}

template <class Shared>
long CSmSmallObject<Shared>::OpenObject(const char* fullName) {
    if (const long rc = m_mapping.Open(fullName, sizeof(Shared)); rc != 0) {
        return rc;
    }
    Shared* shared = static_cast<Shared*>(m_mapping.Base());
    // An unmarked object is refused at once, not waited for; a caller that races the creator has
    // to try again itself.
    if (!IsReady(&shared->ready)) {
        m_mapping.Unmap();
        return Kordo::KORDO_ERROR_INVALID_DATA;
    }
    m_shared = shared;
    return 0;
}

// The template bodies live in this file, so other files can link OpenObject only through these
// instantiations. CreateObject is a template of its own and is instantiated by the Create methods
// below.
template class CSmSmallObject<SmMutexObject>;
template class CSmSmallObject<SmEventObject>;

long CSmNamedMutex::Create(const char* fullName) {
    return CreateObject(fullName, [](SmMutexObject& shared) -> long {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        // Process-shared lets other processes lock the mutex through their own mappings; robust
        // makes the death of a holder show as EOWNERDEAD instead of blocking the next locker for
        // ever.
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        const int rc = pthread_mutex_init(&shared.mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
        return Kordo::TranslateSystemErrno(rc);
    });
}

long CSmNamedMutex::Lock(unsigned long ms) {
    if (m_shared == nullptr) {
        return Kordo::KORDO_ERROR_INVALID_HANDLE;
    }
    int rc;
    if (Kordo::IsInfinite(ms)) {
        rc = pthread_mutex_lock(&m_shared->mutex);
    } else {
        // With ms 0 the deadline has passed on arrival, yet a free mutex is still obtained; only a
        // held one times out.
        const timespec deadline = DeadlineAfter(ms);
        SM_TSAN_MUTEX_PRE_LOCK(&m_shared->mutex);
        rc = pthread_mutex_clocklock(&m_shared->mutex, CLOCK_MONOTONIC, &deadline);
        // EOWNERDEAD counts as locked, because the caller does hold the mutex then.
        SM_TSAN_MUTEX_POST_LOCK(&m_shared->mutex, rc == 0 || rc == EOWNERDEAD);
    }
    // Without the consistent call, the next unlock would make the mutex unusable for everyone.
    if (rc == EOWNERDEAD) {
        // The holder died inside: whatever it guarded is checked by the
        // users of the lock, which read every shared field defensively.
        rc = pthread_mutex_consistent(&m_shared->mutex);
    }
    if (rc == ETIMEDOUT) {
        return Kordo::KORDO_WAIT_TIMEOUT;
    }
    return rc == 0 ? 0 : Kordo::TranslateSystemErrno(rc);
}

void CSmNamedMutex::Unlock() {
    if (m_shared != nullptr) {
        pthread_mutex_unlock(&m_shared->mutex);
    }
}

long CSmEvent::Create(const char* fullName) {
    return CreateObject(fullName, [](SmEventObject&) -> long { return 0; });  // a new object is zero: not set
}

void SmSetWord(uint32_t* word) {
    // The word holds one signal, not a count: setting it twice before a wait releases one wait. If
    // it was already 1 no wake is needed, since a waiter finds it before sleeping. The futex calls
    // omit the private flag because waiters may be in other processes.
    if (Atomic(word).exchange(1, std::memory_order_release) == 0) {
        ::syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
}

void CSmEvent::Set() {
    if (m_shared != nullptr) {
        SmSetWord(&m_shared->word);
    }
}

void CSmEvent::Reset() {
    if (m_shared != nullptr) {
        Atomic(&m_shared->word).store(0, std::memory_order_release);
    }
}

long CSmEvent::Wait(unsigned long ms) {
    if (m_shared == nullptr) {
        return Kordo::KORDO_ERROR_INVALID_HANDLE;
    }
    uint32_t* words[] = {&m_shared->word};
    const int rc = SmWaitAny(words, 1, ms);
    // LastError relies on errno as SmWaitAny left it, so nothing may come between the two.
    return rc == 0 ? 0 : rc == -1 ? Kordo::KORDO_WAIT_TIMEOUT : LastError();
}

void CSmDoorbell::Ring() {
    SmSetWord(&m_word);
}

long CSmCounter::Create(const char* fullName) {
    if (const long rc = m_mapping.Create(fullName, Bytes()); rc != 0) {
        return rc;
    }
    m_word = static_cast<uint32_t*>(m_mapping.Base());
    if (m_marked) {
        // The mark is the second word. A marked counter has 8 bytes and an unmarked one 4, so
        // opening one as the other fails on the size check.
        MarkReady(m_word + 1);
    }
    return 0;
}

long CSmCounter::Open(const char* fullName) {
    if (const long rc = m_mapping.Open(fullName, Bytes()); rc != 0) {
        return rc;
    }
    uint32_t* word = static_cast<uint32_t*>(m_mapping.Base());
    if (m_marked && !IsReady(word + 1)) {
        m_mapping.Unmap();
        return Kordo::KORDO_ERROR_INVALID_DATA;
    }
    m_word = word;
    return 0;
}

uint32_t CSmCounter::Load() const {
    return m_word != nullptr ? Atomic(m_word).load(std::memory_order_acquire) : 0;
}

void CSmCounter::Store(uint32_t value) {
    if (m_word != nullptr) {
        Atomic(m_word).store(value, std::memory_order_release);
    }
}

// The first call on a new counter gives 1. 0 means that no counter is open, or that the word
// wrapped after 0xFFFFFFFF.
uint32_t CSmCounter::Increment() {
    return m_word != nullptr ? Atomic(m_word).fetch_add(1, std::memory_order_acq_rel) + 1 : 0;
}

// Words are tried in index order, so when several are set the lowest index wins and the others
// stay set for later calls. With ms 0 it tries each word once and returns without sleeping.
int SmWaitAny(uint32_t* const* words, unsigned count, unsigned long ms) {
    if (count == 0 || count > SM_WAIT_ANY_MAX) {
        errno = EINVAL;
        return -2;
    }
    futex_waitv waiters[SM_WAIT_ANY_MAX];
    for (unsigned i = 0; i < count; ++i) {
        // The first field is the value the kernel expects: it sleeps only while the word still
        // equals 0, so a set between the scan and the sleep is not lost.
        waiters[i] = futex_waitv{0, reinterpret_cast<uintptr_t>(words[i]), FUTEX_32, 0};
    }
    const bool infinite = Kordo::IsInfinite(ms);
    const timespec deadline = DeadlineAfter(infinite ? 0 : ms);
    for (;;) {
        for (unsigned i = 0; i < count; ++i) {
            if (TakeWord(words[i])) {
                return static_cast<int>(i);
            }
        }
        if (!infinite && Passed(deadline)) {
            return -1;
        }
        // Sleeps while every word is still 0; a word set meanwhile makes the
        // call return at once (EAGAIN), and the loop takes it.
        const long rc =
            ::syscall(SYS_futex_waitv, waiters, count, 0, infinite ? nullptr : &deadline, CLOCK_MONOTONIC);
        // A wake-up is only a hint, as another waiter may have taken the word first, so the loop
        // scans again. A time-out also goes round once more, which gives a word set at the last
        // moment its chance before -1.
        if (rc < 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
            return -2;
        }
    }
}

// Gives up any lock this object already holds, even if the new attempt fails. It does not wait for
// another holder.
long CSmFileLock::TryLock(const char* fullName) {
    Release();
    char path[SM_NAME_BYTES + 256];
    std::snprintf(path, sizeof path, "%s%s", kShmFolder, fullName);
    // The holder removes the file when it lets go: a lock taken on a file
    // whose name went meanwhile is taken again on the new file.
    for (;;) {
        const int fd = ::shm_open(fullName, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            return LastError();
        }
        struct stat status;
        struct stat named;
        long result = 0;
        if (::fstat(fd, &status) != 0) {
            result = LastError();
        } else if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
            result = Kordo::KORDO_ERROR_ACCESS_DENIED;
        } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // flock belongs to the open file, so a second CSmFileLock in the same process is
            // refused just like another process.
            result = errno == EWOULDBLOCK ? Kordo::KORDO_ERROR_LOCK_VIOLATION : LastError();
        } else if (::lstat(path, &named) != 0 || named.st_ino != status.st_ino ||
                   named.st_dev != status.st_dev) {
            ::close(fd);
            continue;
        }
        if (result != 0) {
            ::close(fd);
            return result;
        }
        m_fd = fd;
        std::snprintf(m_name, sizeof m_name, "%s", fullName);
        return 0;
    }
}

// The name goes while the lock is still held. Closing first would let another process lock the
// file and then lose its name, so a third could create and lock a new file beside it.
void CSmFileLock::Release() {
    if (m_fd >= 0) {
        ::shm_unlink(m_name);
        ::close(m_fd);
        m_fd = -1;
    }
}
