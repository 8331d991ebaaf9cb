// CApiGuard: the MirelApi object of one connection, shared by the threads
// that call it (callbacks, timers, the engine's replies) and the thread that
// replaces it. Every call goes through a counted Use; a replacement takes
// the object away under the guard's lock, so that no new use finds it, and
// waits outside the lock until the uses in progress are done. The caller then
// destroys the object with no lock of the guard held, since destruction
// waits for the connection's callback thread, which may itself be inside a
// Use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "mirelapi/mirelapi.h"

namespace Tabrix {

class CApiGuard {
public:
    // A counted use of the object: get() is null when there is none.
    class Use {
    public:
        explicit Use(CApiGuard& guard) : m_guard(guard) {
            std::lock_guard<std::mutex> hold(guard.m_lock);
            m_api = guard.m_api;
            if (m_api != nullptr)
                ++guard.m_users;
        }
        ~Use() {
            if (m_api == nullptr)
                return;
            std::lock_guard<std::mutex> hold(m_guard.m_lock);
            if (--m_guard.m_users == 0)
                m_guard.m_idle.notify_all();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        CMirelApi* get() const { return m_api; }

    private:
        CApiGuard& m_guard;
        CMirelApi* m_api;
    };

    bool Has() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_api != nullptr;
    }
    void Set(CMirelApi* api) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_api = api;
    }
    // Takes the object away and waits until no use of it is left: the
    // caller's to destroy (null when there was none).
    CMirelApi* Take() {
        std::unique_lock<std::mutex> hold(m_lock);
        CMirelApi* api = m_api;
        m_api = nullptr;
        m_idle.wait(hold, [this] { return m_users == 0; });
        return api;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_idle;
    CMirelApi* m_api = nullptr;
    int32_t m_users = 0;
};

}  // namespace Tabrix
