// CWaitTimer: a ticker thread that calls OnTimer each time a full period has
// passed since the end of the previous call. Calls never overlap and missed
// periods are not made up; the first call comes one period after the start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kordo/export.h"

namespace Kordo {

// Destruction: a derived class calls StopTimer(1) in its own destructor. By
// the time this base destructor runs the derived part is gone, and a tick in
// between would call into it; the base destructor stops the timer again only
// as a last guard and never calls OnTimer itself. The object must not be
// destroyed from inside its own OnTimer: the ticker would come back into
// freed memory, so that is reported on stderr and the process aborted.
//
// StartTimer and StopTimer may wait for OnTimer to return: a caller must not
// hold a lock that OnTimer takes.
class KORDO_API CWaitTimer {
public:
    CWaitTimer();
    virtual ~CWaitTimer();

    // Runs on the ticker thread; id is always 1. It may call StopTimer and
    // StartTimer. An exception leaving it ends the ticker, while the timer
    // counts as running until StopTimer.
    virtual void OnTimer(uint64_t id) = 0;

    CWaitTimer(const CWaitTimer&) = delete;
    CWaitTimer& operator=(const CWaitTimer&) = delete;

    // Starts a ticker with a period of ms milliseconds, pinned to processor
    // cpu unless cpu is -1. Returns the timer id 1 when the timer runs
    // afterwards: at once, with the period unchanged, when it already runs.
    // Returns 0 for ms 0 or when the ticker could not be started or pinned.
    // Before a new ticker starts, the previous one has left OnTimer and ended,
    // unless the caller is that ticker (a restart from inside OnTimer).
    uint64_t StartTimer(unsigned ms, int cpu);

    // -1 for any id but 1; otherwise 0. Called on any other thread than a
    // ticker of this timer, it returns only once every ticker has ended, so
    // OnTimer no longer runs; a ticker still busy after 10 s is reported on
    // stderr and waited for. From inside OnTimer it does not wait: the ticker
    // ends when OnTimer returns.
    int StopTimer(uint64_t id);

private:
    struct Ticker {
        unsigned handle;
        unsigned long threadId;
        bool joining;
    };

    static unsigned TickerMain(void* self);
    void RunTicker();
    bool IsCurrentTicker(unsigned long threadId) const;
    void JoinTickers(std::unique_lock<std::mutex>& lock, unsigned long callerId);

    std::mutex m_lock;
    std::condition_variable m_changed;
    unsigned m_period = 0;
    bool m_running = false;
    bool m_inCallback = false;
    unsigned long m_tickerId = 0;
    // Started tickers not yet waited for; the current one is the last.
    std::vector<Ticker> m_tickers;
    void* m_hStopEvent = nullptr;
};

}  // namespace Kordo
