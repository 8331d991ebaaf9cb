// The ticker of CWaitTimer waits on the stop event with the period as time-out
// and calls OnTimer after each full period. Every start creates a new ticker;
// only the one whose id is recorded as current calls OnTimer, and it begins
// its period only once an older ticker has left OnTimer, so calls never
// overlap.
#include "kordo/wait_timer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "kordo/events.h"
#include "kordo/platform.h"
#include "kordo/threads.h"

namespace Kordo {

namespace {

constexpr unsigned long kTickerJoinWarnMs = 10000;

}  // namespace

CWaitTimer::CWaitTimer() {
    // Without a stop event every ticker ends at once.
    EventInitialize(&m_hStopEvent);
}

CWaitTimer::~CWaitTimer() {
    const unsigned long caller = CurrentThreadID();
    bool wasRunning;
    bool onTicker;
    {
        std::lock_guard lock(m_lock);
        wasRunning = m_running;
        onTicker = std::any_of(m_tickers.begin(), m_tickers.end(),
                               [caller](const Ticker& ticker) { return ticker.threadId == caller; });
    }
    if (onTicker) {
        // The ticker goes back into this object once OnTimer returns: going
        // on would be a use after free, so stop here with a clear reason.
        std::fprintf(stderr, "Kordo::CWaitTimer: destroyed from inside its own OnTimer; aborting\n");
        std::abort();
    }
    if (wasRunning) {
        std::fprintf(
            stderr,
            "Kordo::CWaitTimer: destroyed while running; the derived class must stop the timer in its "
            "own destructor\n");
    }
    StopTimer(1);
    if (!IsEventNull(&m_hStopEvent)) {
        EventTerminate(&m_hStopEvent);
    }
    // No grace sleep: every ticker has been waited for above, so nothing of
    // this object is touched after the destructor returns.
}

uint64_t CWaitTimer::StartTimer(unsigned ms, int cpu) {
    const unsigned long caller = CurrentThreadID();
    std::unique_lock lock(m_lock);
    if (m_running) {
        return 1;
    }
    if (ms == 0) {
        return 0;
    }
    // A ticker that stopped itself from inside OnTimer may still be in it.
    JoinTickers(lock, caller);
    if (m_running) {
        return 1;
    }
    try {
        m_tickers.reserve(m_tickers.size() + 1);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    m_period = ms;
    m_running = true;
    UnsignalEvent(&m_hStopEvent);
    unsigned handle = 0;
    unsigned long threadId = 0;
    if (ThreadSyncCreate(&CWaitTimer::TickerMain, this, &handle, &threadId) != 0) {
        m_running = false;
        return 0;
    }
    // Recorded before the new ticker can look at it, so that the ticker this
    // call may run on sees at once that it has been replaced.
    m_tickerId = threadId;
    m_tickers.push_back(Ticker{handle, threadId, false});
    m_changed.notify_all();
    if (cpu != -1 && SetThreadCPUAffinity(handle, cpu) != 0) {
        m_running = false;
        SignalEvent(&m_hStopEvent);
        m_changed.notify_all();
        JoinTickers(lock, caller);
        return 0;
    }
    return 1;
}

int CWaitTimer::StopTimer(uint64_t id) {
    if (id != 1) {
        return -1;
    }
    const unsigned long caller = CurrentThreadID();
    std::unique_lock lock(m_lock);
    if (m_running) {
        m_running = false;
        SignalEvent(&m_hStopEvent);
        m_changed.notify_all();
    }
    JoinTickers(lock, caller);
    return 0;
}

unsigned CWaitTimer::TickerMain(void* self) {
    static_cast<CWaitTimer*>(self)->RunTicker();
    return 0;
}

bool CWaitTimer::IsCurrentTicker(unsigned long threadId) const {
    return m_running && m_tickerId == threadId;
}

void CWaitTimer::RunTicker() {
    const unsigned long self = CurrentThreadID();
    std::unique_lock lock(m_lock);
    for (;;) {
        // Started from inside OnTimer, this ticker counts its first period
        // from the end of that call. Once it is current no older ticker
        // begins another call, so later rounds pass at once.
        m_changed.wait(lock, [&] { return !m_inCallback || !IsCurrentTicker(self); });
        if (!IsCurrentTicker(self)) {
            return;
        }
        const unsigned period = m_period;
        lock.unlock();
        const long rc = WaitForEvent(&m_hStopEvent, period);
        lock.lock();
        if (rc != KORDO_WAIT_TIMEOUT || !IsCurrentTicker(self)) {
            return;
        }
        m_inCallback = true;
        lock.unlock();
        bool failed = false;
        try {
            OnTimer(1);
        } catch (...) {
            failed = true;
        }
        lock.lock();
        m_inCallback = false;
        m_changed.notify_all();
        if (failed) {
            return;
        }
    }
}

// Waits, with m_lock held on entry and on return, until every ticker but the
// caller itself and the current one of a running timer has ended.
void CWaitTimer::JoinTickers(std::unique_lock<std::mutex>& lock, unsigned long callerId) {
    for (;;) {
        Ticker* next = nullptr;
        bool joinedElsewhere = false;
        for (Ticker& ticker : m_tickers) {
            if (ticker.threadId == callerId || IsCurrentTicker(ticker.threadId)) {
                continue;
            }
            if (!ticker.joining) {
                next = &ticker;
                break;
            }
            joinedElsewhere = true;
        }
        if (next == nullptr) {
            if (!joinedElsewhere) {
                return;
            }
            m_changed.wait(lock);
            continue;
        }
        next->joining = true;
        const unsigned handle = next->handle;
        lock.unlock();
        if (WaitForThreadTerm(handle, kTickerJoinWarnMs) == KORDO_WAIT_TIMEOUT) {
            // Freeing what the ticker still uses is never an option.
            std::fprintf(
                stderr,
                "Kordo::CWaitTimer: ticker still inside OnTimer after %lu ms; waiting for it to end\n",
                kTickerJoinWarnMs);
            WaitForThreadTerm(handle, INFINITE);
        }
        lock.lock();
        std::erase_if(m_tickers, [handle](const Ticker& t) { return t.handle == handle; });
        m_changed.notify_all();
    }
}

}  // namespace Kordo
