// Manual-reset events. The caller's handle points at a reference-counted
// object: a waiter holds a reference for the length of its wait, so an event
// terminated under a waiter is freed only when that wait returns.
#include "kordo/events.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "deadline.h"
#include "kordo/platform.h"

namespace Kordo {
namespace {

// The mutex guards signalled, and waiters sleep on changed. The flag stays set until UnsignalEvent
// clears it, so one signal lets through the present waiters and later ones too. refs starts at 1
// for the handle's own reference.
struct ManualEvent {
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
    std::atomic<int> refs{1};
};

void Release(ManualEvent* ev) {
    // Acquire-release ordering makes the thread that drops the last reference see what the others
    // did to the object before it deletes it.
    if (ev->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete ev;
}

ManualEvent* EventOf(void** event) {
    return event ? static_cast<ManualEvent*>(*event) : nullptr;
}

}  // namespace

void EventNullify(void** event) {
    if (event)
        *event = nullptr;
}

bool IsEventNull(void** event) {
    return EventOf(event) == nullptr;
}

long EventInitialize(void** event) {
    if (!event)
        return KORDO_ERROR_INVALID_PARAMETER;
    ManualEvent* ev = new (std::nothrow) ManualEvent;
    if (!ev)
        return KORDO_ERROR_NOT_ENOUGH_MEMORY;
    *event = ev;
    return 0;
}

// Waiters are not woken here: they stay asleep until their own timeout ends the wait.
long EventTerminate(void** event) {
    ManualEvent* ev = EventOf(event);
    if (!ev)
        return KORDO_ERROR_INVALID_HANDLE;
    *event = nullptr;
    Release(ev);
    return 0;
}

long WaitForEvent(void** event, unsigned long ms) {
    ManualEvent* ev = EventOf(event);
    if (!ev)
        return KORDO_ERROR_INVALID_HANDLE;
    ev->refs.fetch_add(1, std::memory_order_relaxed);
    long result = 0;
    {
        // The lock has its own scope because Release may delete the event, and the mutex must be
        // unlocked before that.
        std::unique_lock<std::mutex> lock(ev->mutex);
        auto is_set = [ev] { return ev->signalled; };
        // The predicate is tested before sleeping and after each wake-up, so an event already set
        // returns 0 at once. The deadline is fixed beforehand, so spurious wake-ups do not
        // lengthen the wait.
        if (IsInfinite(ms)) {
            ev->changed.wait(lock, is_set);
        } else if (!ev->changed.wait_until(lock, DeadlineAfter(ms), is_set)) {
            result = KORDO_WAIT_TIMEOUT;
        }
    }
    Release(ev);
    return result;
}

long SignalEvent(void** event) {
    ManualEvent* ev = EventOf(event);
    if (!ev)
        return KORDO_ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(ev->mutex);
    ev->signalled = true;
    ev->changed.notify_all();
    return 0;
}

long UnsignalEvent(void** event) {
    ManualEvent* ev = EventOf(event);
    if (!ev)
        return KORDO_ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(ev->mutex);
    ev->signalled = false;
    return 0;
}

}  // namespace Kordo
