#include "keep_alive_sender.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "globals.h"
#include "kordo/platform.h"
#include "kordo/threads.h"
#include "trace.h"

namespace {

constexpr const char* kCategory = "CIPC_SM_KeepAliveSender";
constexpr std::chrono::milliseconds kLongestSleep{1000};

void StopAtExit() {
    MirelApiKeepAliveSender().Stop();
}

// The configured time-out, read under the library mutex: the thread starts
// while the initialisation that loads the configuration holds it. While any
// entry function holds it, the value read last serves.
int ConfiguredTimeoutMs(int last) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex(), 0);
        return MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs();
    } catch (...) {
        return last;
    }
}

}  // namespace

CIPC_SM_KeepAliveSender& MirelApiKeepAliveSender() {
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
        Kordo::WaitForThreadTerm(thread, Kordo::INFINITE);
        std::lock_guard<std::mutex> guard(m_threadLock);
        if (m_thread == thread) {
            m_thread = 0;
        }
    }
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
        auto lastPass = std::chrono::steady_clock::now();
        int timeout = CMirelApiConfiguration().getMirelApiKeepAliveTimeoutMs();
        for (;;) {
            // The time-out is read again at every wake: the first ones come
            // before the configuration is loaded, and a wake at least every
            // second takes up a shorter configured period soon enough.
            timeout = ConfiguredTimeoutMs(timeout);
            const auto period = std::chrono::milliseconds(timeout >= 3 ? timeout / 3 : 1);
            const auto due = lastPass + period;
            const auto now = std::chrono::steady_clock::now();
            if (now < due) {
                std::unique_lock<std::mutex> guard(m_threadLock);
                const auto wait = std::min<std::chrono::steady_clock::duration>(due - now, kLongestSleep);
                if (m_wake.wait_for(guard, wait, [this] { return m_stop; })) {
                    return;
                }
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
