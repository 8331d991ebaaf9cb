// Threads behind 32-bit handles. A handle is a slot of the process-wide
// handle table plus the slot's generation, so a stale handle never names the
// newer thread that reuses its slot. Records are never freed, only reused:
// a waiter may read a record whose thread has already released it.
#include "kordo/threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "deadline.h"
#include "kordo/platform.h"

namespace Kordo {
namespace {

// Starts, waits for and tunes pthreads, with one record per handle holding the thread's state. The
// create functions all go through Start, which acquires a record and launches Trampoline; that
// runs the caller's procedure and then marks the record done. Self-releasing threads give their
// record back themselves, while for the others the slot stays taken until WaitForThreadTerm has
// joined them. The table mutex guards the slots and each record's mutex guards its state, so a
// pointer from Find must be checked again under the record's mutex.
constexpr unsigned kSlotBits = 16;
constexpr unsigned kMaxSlots = 1u << kSlotBits;
// Slot 3 in generation 2 is handle 0x00020003. Generations start at 1, so no handle made here is
// 0.
constexpr unsigned kGenerationMask = 0x7FFF;  // handles stay below 0x80000000

struct ThreadRecord {
    std::mutex mutex;
    std::condition_variable ended;
    pthread_t thread{};
    // Atomic because the new thread stores it without taking the mutex, which Resolve may be
    // holding while it waits for this value.
    std::atomic<pid_t> tid{0};
    unsigned generation = 1;
    bool in_use = false;
    bool done = false;
    bool self_releasing = false;
    // Set by the one waiter that will call pthread_join; a thread must not be joined twice.
    bool joining = false;
};

class HandleTable {
public:
    // A free record, marked in use, with its handle; nullptr when full.
    ThreadRecord* Acquire(bool self_releasing, unsigned* handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ThreadRecord* rec = nullptr;
        unsigned slot = 0;
        if (!m_free.empty()) {
            slot = m_free.back();
            m_free.pop_back();
            rec = m_records[slot].get();
        } else if (m_records.size() < kMaxSlots) {
            slot = static_cast<unsigned>(m_records.size());
            // Records are held by pointer, so their addresses stay valid when the vector grows.
            m_records.push_back(std::make_unique<ThreadRecord>());
            rec = m_records.back().get();
        } else {
            return nullptr;
        }
        std::lock_guard<std::mutex> rec_lock(rec->mutex);
        rec->in_use = true;
        rec->done = false;
        rec->joining = false;
        rec->self_releasing = self_releasing;
        rec->tid.store(0, std::memory_order_relaxed);
        *handle = (rec->generation << kSlotBits) | slot;
        return rec;
    }

    // The record a live handle names, or nullptr for a stale or bad handle.
    ThreadRecord* Find(unsigned handle) {
        unsigned slot = handle & (kMaxSlots - 1);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (slot >= m_records.size())
            return nullptr;
        ThreadRecord* rec = m_records[slot].get();
        std::lock_guard<std::mutex> rec_lock(rec->mutex);
        // The generation check rejects a handle whose slot has since been released or reused.
        if (!rec->in_use || rec->generation != (handle >> kSlotBits))
            return nullptr;
        return rec;
    }

    // Call with rec->mutex held. Find has dropped its locks by the time it returns, so the record
    // may have been released in between.
    bool Matches(ThreadRecord* rec, unsigned handle) {
        return rec->in_use && rec->generation == (handle >> kSlotBits);
    }

    // Called with rec->mutex held.
    void ReleaseLocked(ThreadRecord* rec) {
        rec->in_use = false;
        // The new generation makes old handles stale at once. After 0x7FFF the mask yields 0,
        // which is replaced by 1. The slot cannot be acquired again until ReturnSlot lists it as
        // free.
        rec->generation = (rec->generation + 1) & kGenerationMask;
        if (rec->generation == 0)
            rec->generation = 1;
    }

    void ReturnSlot(ThreadRecord* rec) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A record does not know its own slot, so it is looked up by address.
        for (unsigned i = 0; i < m_records.size(); ++i) {
            if (m_records[i].get() == rec) {
                m_free.push_back(i);
                return;
            }
        }
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<ThreadRecord>> m_records;
    std::vector<unsigned> m_free;
};

// Never destroyed: threads may still end while static destructors run.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// What a synchronous start waits for: the new thread has copied its start
// record and entered the trampoline.
struct StartGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool entered = false;
};

struct StartRecord {
    ThreadProc proc = nullptr;
    ThreadProc2 proc2 = nullptr;
    void* arg = nullptr;
    ThreadRecord* rec = nullptr;
    StartGate* gate = nullptr;
};

void* Trampoline(void* raw) {
    // A successful pthread_create hands the start record to this thread, which copies and frees it
    // before running the procedure.
    StartRecord start = *static_cast<StartRecord*>(raw);
    delete static_cast<StartRecord*>(raw);
    ThreadRecord* rec = start.rec;
    // Stored before the gate opens, so a synchronous Start finds the id in place.
    rec->tid.store(static_cast<pid_t>(gettid()), std::memory_order_release);
    if (start.gate) {
        std::lock_guard<std::mutex> lock(start.gate->mutex);
        start.gate->entered = true;
        // Notified with the mutex held: the gate is on Start's stack and may be gone soon after
        // the waiter sees entered.
        start.gate->opened.notify_all();
    }
    if (start.proc) {
        start.proc(start.arg);
    } else {
        start.proc2(start.arg);
    }
    // The record is the last thing this thread touches.
    bool give_back = false;
    {
        std::lock_guard<std::mutex> lock(rec->mutex);
        rec->done = true;
        if (rec->self_releasing) {
            Table().ReleaseLocked(rec);
            give_back = true;
        }
        rec->ended.notify_all();
    }
    // Done after rec->mutex is let go, because Acquire and Find lock the table mutex first and the
    // record's second; the opposite order could deadlock.
    if (give_back)
        Table().ReturnSlot(rec);
    return nullptr;
}

// Returns 0 or a plain errno value, and writes *handle only on success. The procedure may already
// be running, or even have finished, before *handle is written, so it must not rely on it.
long Start(ThreadProc proc, ThreadProc2 proc2, void* arg, bool self_releasing, bool synchronous,
           unsigned* handle, unsigned long* thread_id) {
    if ((!proc && !proc2) || !handle)
        return EINVAL;
    unsigned new_handle = 0;
    ThreadRecord* rec = Table().Acquire(self_releasing, &new_handle);
    if (!rec)
        return EAGAIN;
    StartGate gate;
    StartRecord* start = new (std::nothrow) StartRecord{proc, proc2, arg, rec, synchronous ? &gate : nullptr};
    if (!start) {
        std::lock_guard<std::mutex> lock(rec->mutex);
        Table().ReleaseLocked(rec);
        Table().ReturnSlot(rec);
        return ENOMEM;
    }
    // Room for the 30,000-character trace buffers the libraries format on
    // their threads.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1024 * 1024);
    // Nobody joins a self-releasing thread, so it is detached and the system reclaims it when it
    // ends. The others stay joinable for WaitEnded.
    if (self_releasing)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, Trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was created, so the start record still belongs to this function.
        delete start;
        {
            std::lock_guard<std::mutex> lock(rec->mutex);
            Table().ReleaseLocked(rec);
        }
        Table().ReturnSlot(rec);
        return rc;
    }
    {
        std::lock_guard<std::mutex> lock(rec->mutex);
        rec->thread = thread;
    }
    if (synchronous) {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // The wait also keeps gate alive until the new thread has used it. The predicate covers a
        // thread that opened the gate before this line.
        gate.opened.wait(lock, [&gate] { return gate.entered; });
        if (thread_id)
            *thread_id = static_cast<unsigned long>(rec->tid.load(std::memory_order_acquire));
    }
    *handle = new_handle;
    return 0;
}

// The pthread and kernel id a handle names, the calling thread included.
bool Resolve(unsigned handle, pthread_t* thread, pid_t* tid) {
    if (handle == KORDO_CURRENT_THREAD) {
        *thread = pthread_self();
        *tid = static_cast<pid_t>(gettid());
        return true;
    }
    ThreadRecord* rec = Table().Find(handle);
    if (!rec)
        return false;
    std::lock_guard<std::mutex> lock(rec->mutex);
    if (!Table().Matches(rec, handle) || rec->done)
        return false;
    *thread = rec->thread;
    // An asynchronous start may not have reached the trampoline yet.
    pid_t id = rec->tid.load(std::memory_order_acquire);
    // Waits about two seconds at most, in steps of 1 ms. The mutex stays held, which does not
    // block the trampoline's store of the id but does keep the thread from being marked done.
    for (int i = 0; id == 0 && i < 2000; ++i) {
        SleepMs(1);
        id = rec->tid.load(std::memory_order_acquire);
    }
    *tid = id;
    return id != 0;
}

// With join, the first waiter to see the end joins the thread and retires the handle; without it,
// the record is left as it was. A time-out changes nothing, so the handle can be waited on again.
long WaitEnded(unsigned handle, unsigned long ms, bool join) {
    ThreadRecord* rec = Table().Find(handle);
    // A self-releasing thread that ended has given its handle back already.
    if (!rec)
        return join ? static_cast<long>(KORDO_ERROR_INVALID_HANDLE) : 0;
    pthread_t thread;
    {
        std::unique_lock<std::mutex> lock(rec->mutex);
        // Checking done alone is not enough: a self-releasing record may be reused, with done
        // reset, before this waiter wakes. The changed generation then shows that the awaited
        // thread has ended.
        auto ended = [&] { return rec->done || !Table().Matches(rec, handle); };
        if (IsInfinite(ms)) {
            rec->ended.wait(lock, ended);
        } else if (!rec->ended.wait_until(lock, DeadlineAfter(ms), ended)) {
            return KORDO_WAIT_TIMEOUT;
        }
        // A self-releasing thread has already retired its handle here, so there is nothing to
        // join.
        if (!join || !Table().Matches(rec, handle))
            return 0;
        if (rec->joining)
            return KORDO_ERROR_INVALID_HANDLE;
        rec->joining = true;
        thread = rec->thread;
    }
    // Joined without the mutex, so other users of the record are not held up. The handle stays
    // live until the release below, and joining turns other joiners away.
    pthread_join(thread, nullptr);
    {
        std::lock_guard<std::mutex> lock(rec->mutex);
        Table().ReleaseLocked(rec);
    }
    Table().ReturnSlot(rec);
    return 0;
}

// Windows priority levels and the nice values that stand for them.
struct PriorityLevel {
    int level;
    int nice;
};
// Must stay sorted by rising nice value, since SetThreadSchedPriority takes the first entry that
// is not below the thread's own.
constexpr PriorityLevel kPriorityLevels[] = {{15, -20}, {2, -10}, {1, -5},  {0, 0},
                                             {-1, 5},   {-2, 10}, {-15, 19}};

}  // namespace

long ThreadCreate(ThreadProc proc, void* arg, unsigned* handle) {
    return Start(proc, nullptr, arg, false, false, handle, nullptr);
}

long ThreadSyncCreate(ThreadProc proc, void* arg, unsigned* handle) {
    return Start(proc, nullptr, arg, false, true, handle, nullptr);
}

long ThreadSyncCreate(ThreadProc proc, void* arg, unsigned* handle, unsigned long* threadId) {
    return Start(proc, nullptr, arg, false, true, handle, threadId);
}

// The handle goes stale as soon as the procedure has returned. WaitForThreadTerm2 suits it,
// because it reports a stale handle as ended.
long ThreadCreate2(ThreadProc2 proc, void* arg, unsigned* handle) {
    return Start(nullptr, proc, arg, true, false, handle, nullptr);
}

long ThreadSyncCreate2(ThreadProc2 proc, void* arg, unsigned* handle) {
    return Start(nullptr, proc, arg, true, true, handle, nullptr);
}

long WaitForThreadTerm(unsigned handle, unsigned long ms) {
    return WaitEnded(handle, ms, true);
}

long WaitForThreadTerm2(unsigned handle, unsigned long ms) {
    return WaitEnded(handle, ms, false);
}

unsigned long CurrentThreadID() {
    return static_cast<unsigned long>(gettid());
}

// This value names whichever thread passes it to Resolve, so it does not identify its caller when
// given to another thread.
unsigned CurrentThreadHandle() {
    return KORDO_CURRENT_THREAD;
}

unsigned long ProcessID() {
    return static_cast<unsigned long>(getpid());
}

long SetThreadCPUAffinity(unsigned handle, int cpu) {
    pthread_t thread;
    pid_t tid;
    if (!Resolve(handle, &thread, &tid))
        return KORDO_ERROR_INVALID_HANDLE;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Only the low five bits of cpu count, so 33 selects CPU 1 and -1 selects CPU 31.
    CPU_SET(cpu & 31, &set);
    return TranslateSystemErrno(pthread_setaffinity_np(thread, sizeof(set), &set));
}

long GetProcessCPUsNum(int* count) {
    if (!count)
        return KORDO_ERROR_INVALID_PARAMETER;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread, so the count is that of the CPUs it may run on, not of those
    // installed.
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return TranslateSystemErrno(errno);
    *count = CPU_COUNT(&set);
    return 0;
}

long SetThreadSchedPriority(unsigned handle, int priority, int* oldPriority) {
    pthread_t thread;
    pid_t tid;
    if (!Resolve(handle, &thread, &tid))
        return KORDO_ERROR_INVALID_HANDLE;
    if (oldPriority) {
        // A nice value of -1 is a valid result, so only errno, cleared beforehand, can tell it
        // from a failure.
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (nice == -1 && errno != 0)
            return TranslateSystemErrno(errno);
        // The nearest level at or above the thread's nice value.
        int level = -15;
        for (const PriorityLevel& p : kPriorityLevels) {
            // A nice value of 3 passes over 0 and stops at 5, giving level -1; -7 stops at -5,
            // giving level 1.
            if (nice <= p.nice) {
                level = p.level;
                break;
            }
        }
        *oldPriority = level;
    }
    // Two requests are mapped before the lookup: -2 becomes -15, hence nice 19, and -1 becomes 15,
    // hence nice -20. Others are looked up as given, so 2 sets nice -10.
    int level = priority == -2 ? -15 : priority == -1 ? 15 : priority;
    for (const PriorityLevel& p : kPriorityLevels) {
        if (p.level == level) {
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), p.nice) != 0)
                return TranslateSystemErrno(errno);
            return 0;
        }
    }
    // A level outside the table, such as 7, changes nothing, though *oldPriority has been filled
    // in by then.
    return KORDO_ERROR_INVALID_PARAMETER;
}

}  // namespace Kordo
