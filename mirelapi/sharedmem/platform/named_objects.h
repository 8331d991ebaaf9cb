// The named kernel objects of the shared-memory transport: POSIX shared
// memory objects of this user, each mapped whole.
//
// Every name is "/mirelapi.<euid>.<name>": another user's objects never meet
// ours. Creation is exclusive (O_EXCL, mode 0600) and reserves the memory at
// once (posix_fallocate), so a full tmpfs fails the creation instead of
// killing a later write with SIGBUS. Opening checks that the object belongs
// to this user, that nobody else may open it, and that it has the expected
// size; a small object must also carry its creator's ready mark, written last.
//
// A ring's mapping holds the ring and nothing else; each lock, event and
// counter is a small object of its own:
//   CSmNamedMutex  a robust process-shared mutex: a holder that died leaves it
//                  to the next locker, who counts it as obtained;
//   CSmEvent       an auto-reset event on a shared futex word;
//   CSmCounter     one 32-bit word, zero at creation.
// SmWaitAny waits for any of up to SM_WAIT_ANY_MAX futex words at once.
//
// Results are 0 or an error number of Kordo's table (decision of the whole
// port: traces print those numbers). Objects of this file are not
// thread-safe themselves; the words they map are shared by every process
// and thread that maps them.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Room for a prefixed name: the prefix, a user id and the 64 characters of
// the transport's own names.
inline constexpr size_t SM_NAME_BYTES = 128;

// "/mirelapi.<euid>.<name>" into out; false when it did not fit.
bool SmObjectName(char (&out)[SM_NAME_BYTES], const char* name);

// Removes the object of a full name; an object that is gone already counts
// as removed, and another user's is never removed (5, access denied).
// 0 or an error number.
long SmUnlink(const char* fullName);

// Removes every object of this user whose own name (after the user prefix)
// begins with prefix; 0, or the error number of the last removal that failed.
long SmUnlinkAllWithPrefix(const char* prefix);

// One mapped object. Unmapped by the destructor; the name is never removed
// by this class.
class CSmMapping {
public:
    CSmMapping() = default;
    ~CSmMapping() { Unmap(); }
    CSmMapping(const CSmMapping&) = delete;
    CSmMapping& operator=(const CSmMapping&) = delete;

    // A new object of size bytes, zero-filled, reserved and mapped.
    long Create(const char* fullName, size_t size);
    // An existing object of this user, of exactly size bytes.
    long Open(const char* fullName, size_t size);
    long Unmap();

    void* Base() const { return m_base; }
    size_t Size() const { return m_size; }
    bool Mapped() const { return m_base != nullptr; }
    // Whether the last failure of Create or Open was in mapping the object.
    bool FailedAtMap() const { return m_failedAtMap; }

private:
    long Map(int fd, size_t size);

    void* m_base = nullptr;
    bool m_failedAtMap = false;
    size_t m_size = 0;
};

// The value every small object's ready word holds once its creator is done.
inline constexpr uint32_t SM_READY_MARK = 0x4D49524Cu;  // "MIRL"

// What a small lock or event object holds; its ready word comes last.
struct SmMutexObject {
    pthread_mutex_t mutex;
    uint32_t ready;
};
struct SmEventObject {
    uint32_t word;
    uint32_t ready;
};

// A small object of one of those shapes: created with its ready mark set
// last, opened only with it.
template <class Shared>
class CSmSmallObject {
public:
    bool IsOpen() const { return m_shared != nullptr; }
    void Close() {
        m_shared = nullptr;
        m_mapping.Unmap();
    }

protected:
    // Maps a new object; init prepares it before the mark is set. init
    // gives 0 or an error number, and the object goes on an error.
    template <class Init>
    long CreateObject(const char* fullName, Init&& init);
    long OpenObject(const char* fullName);

    CSmMapping m_mapping;
    Shared* m_shared = nullptr;
};

class CSmNamedMutex : public CSmSmallObject<SmMutexObject> {
public:
    long Create(const char* fullName);
    long Open(const char* fullName) { return OpenObject(fullName); }

    // 0 when obtained (also from a holder that died: the mutex is made
    // consistent and held), 0x102 after ms, another number on failure.
    // ms at or above Kordo::INFINITE waits for ever.
    long Lock(unsigned long ms);
    void Unlock();
};

class CSmEvent : public CSmSmallObject<SmEventObject> {
public:
    long Create(const char* fullName);
    long Open(const char* fullName) { return OpenObject(fullName); }

    void Set();
    void Reset();
    // 0 once the event was set (it is then reset), 0x102 after ms.
    long Wait(unsigned long ms);
    // The futex word, for SmWaitAny.
    uint32_t* Word() const { return m_shared != nullptr ? &m_shared->word : nullptr; }
};

// An auto-reset futex word of this process alone, with the same operations
// as CSmEvent: a doorbell that wakes a thread waiting in SmWaitAny.
class CSmDoorbell {
public:
    void Ring();
    uint32_t* Word() { return &m_word; }

private:
    alignas(4) uint32_t m_word = 0;
};

// One 32-bit word, zero at creation. A marked word carries a ready mark
// after it; an unmarked one (the rendezvous's counter) is the 4 bytes alone.
class CSmCounter {
public:
    explicit CSmCounter(bool marked = false) : m_marked(marked) {}
    long Create(const char* fullName);
    long Open(const char* fullName);
    bool IsOpen() const { return m_word != nullptr; }
    void Close() {
        m_word = nullptr;
        m_mapping.Unmap();
    }

    uint32_t Load() const;
    void Store(uint32_t value);
    // Adds one and returns the new value.
    uint32_t Increment();

private:
    size_t Bytes() const { return m_marked ? 2 * sizeof(uint32_t) : sizeof(uint32_t); }

    const bool m_marked;
    CSmMapping m_mapping;
    uint32_t* m_word = nullptr;
};

// SmWaitAny waits on at most this many words.
inline constexpr unsigned SM_WAIT_ANY_MAX = 128;

// Waits up to ms for any of count auto-reset words to be set and takes it:
// the index of the word taken, -1 on time-out, or -2 when the wait failed
// (errno kept). Sleeps in the kernel (futex_waitv), never polls.
int SmWaitAny(uint32_t* const* words, unsigned count, unsigned long ms);

// Sets an auto-reset word and wakes one waiter.
void SmSetWord(uint32_t* word);

// An exclusive flock on a lock file of this user, held until the object
// goes; the holder removes the file when it lets go.
class CSmFileLock {
public:
    CSmFileLock() = default;
    ~CSmFileLock() { Release(); }
    CSmFileLock(const CSmFileLock&) = delete;
    CSmFileLock& operator=(const CSmFileLock&) = delete;

    // 0 once held; 33 (lock violation) while another open file holds it.
    long TryLock(const char* fullName);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    char m_name[SM_NAME_BYTES] = {};
};
