/*
 * Stamps the keep-alive ticks of the registered client and listener owners from one background
 * thread. Owners enter two sets under m_lock; ThreadLoop sleeps on m_wake until a third of the
 * time-out has gone by, then walks both sets and calls UpdateKeepAlive on each entry. m_threadLock
 * guards the thread's id, the stop flag and the sleep, and is never held together with m_lock.
 */
#include "keep_alive_sender.h"

#include <chrono>
#include <cstdlib>

#include "globals.h"
#include "kordo/platform.h"
#include "kordo/threads.h"
#include "trace.h"

namespace {

constexpr const char* kCategory = "CIPC_SM_KeepAliveSender";

void StopAtExit() {
    MirelApiKeepAliveSender().Stop();
}

}  // namespace

CIPC_SM_KeepAliveSender& MirelApiKeepAliveSender() {
    // Built on the first call, by one thread only even if several call at once.
    static CIPC_SM_KeepAliveSender* const sender = new CIPC_SM_KeepAliveSender();
    return *sender;
}

CIPC_SM_KeepAliveSender::~CIPC_SM_KeepAliveSender() {
    Stop();
}

void CIPC_SM_KeepAliveSender::Start() {
    try {
        std::lock_guard<std::mutex> guard(m_threadLock);
        if (m_thread != 0) {
            return;
        }
        // A flag left set by an earlier Stop would end the new thread at its first wait.
        m_stop = false;
        const long rc = Kordo::ThreadSyncCreate(&CIPC_SM_KeepAliveSender::ThreadMain, this, &m_thread);
        if (rc != 0) {
            m_thread = 0;
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory, "ThreadSyncCreate error[%ld]", rc);
            return;
        }
        // Exit handlers run before the destructors of the objects built
        // before them: the thread ends while everything it uses still lives.
        if (!m_exitHookSet) {
            // If atexit fails the flag stays false, and the next Start that creates a thread tries
            // again.
            m_exitHookSet = std::atexit(StopAtExit) == 0;
        }
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "CIPC_SM_KeepAliveSender::Init");
    }
}

void CIPC_SM_KeepAliveSender::Stop() {
    unsigned thread;
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        thread = m_thread;
        m_stop = true;
    }
    m_wake.notify_all();
    if (thread != 0) {
        // Waited for without m_threadLock: the thread must take that lock again to leave wait_for,
        // so holding it here would deadlock.
        Kordo::WaitForThreadTerm(thread, Kordo::INFINITE);
        std::lock_guard<std::mutex> guard(m_threadLock);
        // When two Stops overlap, the other may have cleared the id and a Start stored a new one,
        // which must survive.
        if (m_thread == thread) {
            m_thread = 0;
        }
    }
}

void CIPC_SM_KeepAliveSender::SetTimeoutMs(int timeoutMs) {
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        // Stored under the lock although atomic: otherwise the change could fall between the
        // thread's test of its condition and its sleep, and the notify would be lost.
        m_timeoutMs.store(timeoutMs);
    }
    m_wake.notify_all();
}

bool CIPC_SM_KeepAliveSender::Running() {
    std::lock_guard<std::mutex> guard(m_threadLock);
    return m_thread != 0;
}

void CIPC_SM_KeepAliveSender::AddMirelApiInstanceSM(CIPC_SM_ClientOwner* client) {
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        m_clients.insert(client);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                      "CIPC_SM_KeepAliveSender::AddMirelApiInstanceSM");
    }
}

void CIPC_SM_KeepAliveSender::RemoveMirelApiInstanceSM(CIPC_SM_ClientOwner* client) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_clients.erase(client);
}

void CIPC_SM_KeepAliveSender::AddMirelApiListenerInstanceSM(CIPC_SM_ListenerOwner* listener) {
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        m_listeners.insert(listener);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                      "CIPC_SM_KeepAliveSender::AddMirelApiListenerInstanceSM");
    }
}

void CIPC_SM_KeepAliveSender::RemoveMirelApiListenerInstanceSM(CIPC_SM_ListenerOwner* listener) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_listeners.erase(listener);
}

unsigned CIPC_SM_KeepAliveSender::ThreadMain(void* self) {
    static_cast<CIPC_SM_KeepAliveSender*>(self)->ThreadLoop();
    return 0;
}

void CIPC_SM_KeepAliveSender::ThreadLoop() {
    try {
        // Start-up counts as a pass, so the first stamp comes one period later.
        auto lastPass = std::chrono::steady_clock::now();
        for (;;) {
            // The time-out is read again at every wake: the thread starts
            // before the configuration is loaded, and SetTimeoutMs wakes it
            // so that a shorter configured period is taken up at once.
            const int timeout = m_timeoutMs.load();
            // A time-out of 9000 gives 3000 ms; below 3, zero and negative values included, the
            // period is 1 ms, so that it never becomes zero.
            const auto period = std::chrono::milliseconds(timeout >= 3 ? timeout / 3 : 1);
            const auto due = lastPass + period;
            const auto now = std::chrono::steady_clock::now();
            if (now < due) {
                std::unique_lock<std::mutex> guard(m_threadLock);
                m_wake.wait_for(guard, due - now, [&] { return m_stop || m_timeoutMs.load() != timeout; });
                if (m_stop) {
                    return;
                }
                // The due time is worked out again from the same lastPass: if 9000 becomes 3000 at
                // 1500 ms after a pass, the new due time of 1000 ms is already over and the stamps
                // follow at once.
                continue;
            }
            lastPass = now;
            std::lock_guard<std::mutex> guard(m_lock);
            for (CIPC_SM_ClientOwner* client : m_clients) {
                client->UpdateKeepAlive();
            }
            for (CIPC_SM_ListenerOwner* listener : m_listeners) {
                listener->UpdateKeepAlive();
            }
            MirelApiTrace(MIRELAPI_TRACE_DETAILED, kCategory, "KeepAlive stamped. clients[%d]. listeners[%d]",
                          static_cast<int>(m_clients.size()), static_cast<int>(m_listeners.size()));
        }
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                      "CIPC_SM_KeepAliveSender::ThreadLoop");
    }
}
