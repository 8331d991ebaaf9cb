// Timer: a named ticker. While active, its own ticker thread waits for the
// period and then calls OnTimerEvent, again and again: each tick comes one
// period after the previous one returned, so ticks never overlap and a long
// tick delays the next instead of being made up.
//
// Threads: start and stop may be called from any thread, the ticker itself
// included (a tick may stop its timer and start it again: the old ticker
// ends when that tick returns, and exactly one ticker runs the new period).
// start and stop are serialised by the timer's lock, which is never held
// while a tick runs or while stop waits.
//
// Lifetime: the ticker shares the timer's state, not the timer. stop waits
// up to 1000 ms for the ticker to end (not when called on the ticker), the
// destructor 500 ms more; a ticker still inside its tick after that is left
// to end by itself and never touches the timer again. So a timer may be
// deleted from its own tick, or while a tick hangs, but a tick that goes on
// after its timer was deleted must not use the timer's members. A subclass
// whose tick uses its own members calls stop() first in its destructor,
// before they go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/sync_events.h"

namespace Tabrix {

class Timer {
public:
    explicit Timer(const char* name);
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Starts ticking every periodMs; an active timer keeps its period.
    void start(int32_t periodMs);
    void stop();

    bool IsActive() const { return m_active.load(); }
    int32_t Period() const { return m_period.load(); }
    const std::string& Name() const { return m_name; }

protected:
    // The tick, on the ticker thread. An exception that escapes it is logged
    // and ends the ticker.
    virtual void OnTimerEvent() = 0;

private:
    struct Shared;
    struct Ticker;

    static void TickerThread(std::shared_ptr<Shared> shared, std::shared_ptr<Ticker> ticker, uint64_t run,
                             int32_t periodMs);
    // Joins the stopped tickers that have ended; the caller's own is let go.
    void ReapTickers(bool detachRunning);

    const std::string m_name;
    std::atomic<int32_t> m_period{-1};
    std::atomic<bool> m_active{false};
    std::shared_ptr<Shared> m_shared;
    // Guarded by m_shared's lock: the running ticker, and those stopped
    // but not yet joined.
    std::shared_ptr<Ticker> m_current;
    std::vector<std::shared_ptr<Ticker>> m_stopped;
};

}  // namespace Tabrix
