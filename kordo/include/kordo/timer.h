// CTimer: any number of periodic timers served by one timer thread per
// object. The thread starts with the first timer and ends when the last one
// is stopped or the object is destroyed; a later start makes a new one.
#pragma once

#include <cstdint>
#include <memory>

#include "kordo/export.h"

namespace Kordo {

// Periods are whole milliseconds, at least 1 and at most 0x7FFFFFFF; a
// shorter or longer request is clamped. A timer that comes due while OnTimer
// is busy fires once, late, and then a full period after that call began:
// missed periods are dropped, never made up in a burst.
//
// Destruction: a derived class stops its timers in its own destructor; the
// base destructor ends the thread without calling OnTimer again, and waits for
// it unless it runs on the timer thread itself (the object deleted from inside
// its own OnTimer).
class KORDO_API CTimer {
public:
    CTimer();

    // Runs on the timer thread with the id of the timer that came due. It may
    // start and stop timers of this object, and delete the object. An
    // exception leaving it is dropped; the timer keeps running.
    virtual void OnTimer(uint64_t id) = 0;

    virtual ~CTimer();

    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Starts a periodic timer of ms milliseconds and returns its id, distinct
    // from every other id of this object and never 0; 0 when the timer thread
    // could not be started.
    uint64_t StartTimer(unsigned ms);
    // The same with the period in microseconds, cut down to whole milliseconds.
    uint64_t StartHRTimer(uint64_t us);

    // Stops a timer: 0, 87 for an id that is not running, or -1 when no timer
    // thread runs. Called from any other thread than the timer thread, it
    // returns only after a callback in progress has returned, so OnTimer
    // never runs for this id afterwards: the caller must not hold a lock that
    // OnTimer takes.
    int StopTimer(uint64_t id);

private:
    struct State;

    static void ThreadMain(void* state);
    uint64_t Start(uint64_t ms);

    std::shared_ptr<State> m_state;
};

}  // namespace Kordo
