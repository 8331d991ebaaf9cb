/*
 * Keeps one flag under a mutex and lets waiters sleep on a condition variable, which tests the
 * flag again after a spurious wake-up.
 */
#include "app/platform/event.h"

#include <chrono>

#include "kordo/platform.h"

namespace Tabrix::Platform {

void Event::Set() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_signalled = true;
    if (m_manual)
        m_changed.notify_all();
    else
        m_changed.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_signalled = false;
}

uint32_t Event::Wait(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    auto set = [this] { return m_signalled; };
    if (Kordo::IsInfinite(ms)) {
        m_changed.wait(lock, set);
    } else if (!m_changed.wait_for(lock, std::chrono::milliseconds(ms), set)) {
        return WAIT_TIMEOUT;
    }
    // Cleared under the lock that saw it set, so two waiters cannot both take one Set.
    if (!m_manual)
        m_signalled = false;
    return WAIT_OBJECT_0;
}

}  // namespace Tabrix::Platform
