// The timer thread of CTimer keeps every started timer with its next due time
// and sleeps on a steady-clock condition variable until the earliest one. Its
// state lives in a block it shares with the object, so the thread never
// touches a CTimer that was deleted from inside OnTimer.
#include "kordo/timer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>

#include "kordo/platform.h"
#include "kordo/threads.h"

namespace Kordo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMinPeriodMs = 1;
constexpr uint64_t kMaxPeriodMs = 0x7FFFFFFF;

}  // namespace

struct CTimer::State {
    struct Entry {
        std::chrono::milliseconds period;
        Clock::time_point due;
    };

    std::mutex lock;
    std::condition_variable changed;
    // Null once the object is being destroyed.
    CTimer* owner = nullptr;
    std::map<uint64_t, Entry> timers;
    uint64_t lastId = 0;
    // A timer thread serves the timers; it clears this as it decides to end.
    bool threadRunning = false;
    unsigned long threadId = 0;
    // The last thread started, which every later start and the destructor
    // wait for, so that no thread outlives its object unnoticed.
    bool haveThread = false;
    unsigned hThread = 0;
    bool inCallback = false;
    uint64_t callbacks = 0;

    void Run();
};

CTimer::CTimer() : m_state(std::make_shared<State>()) {
    m_state->owner = this;
}

CTimer::~CTimer() {
    State& s = *m_state;
    std::unique_lock lock(s.lock);
    s.owner = nullptr;
    s.timers.clear();
    s.changed.notify_all();
    if (!s.haveThread || (s.threadRunning && s.threadId == CurrentThreadID())) {
        // Deleted from inside OnTimer: the thread ends once that call returns.
        return;
    }
    const unsigned handle = s.hThread;
    lock.unlock();
    WaitForThreadTerm2(handle, INFINITE);
}

uint64_t CTimer::StartTimer(unsigned ms) {
    return Start(ms);
}

uint64_t CTimer::StartHRTimer(uint64_t us) {
    return Start(us / 1000);
}

uint64_t CTimer::Start(uint64_t ms) {
    const std::chrono::milliseconds period(std::clamp(ms, kMinPeriodMs, kMaxPeriodMs));
    State& s = *m_state;
    std::unique_lock lock(s.lock);
    if (!s.threadRunning) {
        // The previous thread no longer needs the lock: it only has to return.
        if (s.haveThread) {
            WaitForThreadTerm2(s.hThread, INFINITE);
            s.haveThread = false;
        }
        auto* arg = new (std::nothrow) std::shared_ptr<State>(m_state);
        if (arg == nullptr) {
            return 0;
        }
        unsigned handle = 0;
        // The new thread takes the lock only after this call has released it.
        if (ThreadSyncCreate2(&CTimer::ThreadMain, arg, &handle) != 0) {
            delete arg;
            return 0;
        }
        s.threadRunning = true;
        s.haveThread = true;
        s.hThread = handle;
    }
    try {
        const uint64_t id = ++s.lastId;
        s.timers.emplace(id, State::Entry{period, Clock::now() + period});
        s.changed.notify_all();
        return id;
    } catch (const std::bad_alloc&) {
        // A thread without timers ends by itself.
        s.changed.notify_all();
        return 0;
    }
}

int CTimer::StopTimer(uint64_t id) {
    State& s = *m_state;
    std::unique_lock lock(s.lock);
    if (!s.threadRunning) {
        return -1;
    }
    if (s.timers.erase(id) == 0) {
        return KORDO_ERROR_INVALID_PARAMETER;
    }
    s.changed.notify_all();
    if (s.inCallback && s.threadId != CurrentThreadID()) {
        // A callback that began before the erase may be for this very id.
        const uint64_t inProgress = s.callbacks;
        s.changed.wait(lock, [&] { return !s.inCallback || s.callbacks != inProgress; });
    }
    return 0;
}

void CTimer::ThreadMain(void* state) {
    auto* arg = static_cast<std::shared_ptr<State>*>(state);
    const std::shared_ptr<State> shared = std::move(*arg);
    delete arg;
    shared->Run();
}

void CTimer::State::Run() {
    std::unique_lock guard(lock);
    threadId = CurrentThreadID();
    for (;;) {
        if (owner == nullptr || timers.empty()) {
            threadRunning = false;
            threadId = 0;
            return;
        }
        auto next = std::min_element(timers.begin(), timers.end(), [](const auto& a, const auto& b) {
            return a.second.due < b.second.due;
        });
        const Clock::time_point now = Clock::now();
        if (now < next->second.due) {
            // A copy: the entry may be erased while this thread waits.
            const Clock::time_point due = next->second.due;
            changed.wait_until(guard, due);
            continue;
        }
        const uint64_t id = next->first;
        next->second.due = now + next->second.period;
        CTimer* const target = owner;
        inCallback = true;
        ++callbacks;
        guard.unlock();
        try {
            target->OnTimer(id);
        } catch (...) {
        }
        guard.lock();
        inCallback = false;
        changed.notify_all();
    }
}

}  // namespace Kordo
