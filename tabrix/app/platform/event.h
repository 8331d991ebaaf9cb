// Events in place of the operating system's event objects: set, reset and
// waited for with a time-out, either manual-reset (stays set until Reset,
// every waiter returns) or automatic-reset (a wait that returns because the
// event was set clears it again, so one waiter returns per Set).
//
// Threads: every operation may be called from any thread. Lifetime: the
// program holds events through shared pointers (SyncHandle in sync_events.h),
// so a thread still waiting keeps the event alive after its owner let go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Tabrix::Platform {

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;

class Event {
public:
    Event(bool manualReset, bool initialState) : m_manual(manualReset), m_signalled(initialState) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // WAIT_OBJECT_0 once the event is set, WAIT_TIMEOUT when ms elapsed first
    // (0xFFFFFFFF or more: waits for ever; 0: tests without waiting).
    uint32_t Wait(uint32_t ms);

private:
    const bool m_manual;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_signalled;
};

}  // namespace Tabrix::Platform
