// The one thread per process that stamps the keep-alive tick of every ring
// this process writes, every third of "mirelapi_keep_alive_timeout_ms", so
// that the readers on the other side can tell that this process lives.
//
// The time-out is read at every pass: the thread starts before the library
// reads its configuration, which hands the configured value over through
// SetTimeoutMs (the thread never takes the library mutex). Start is idempotent. The thread is stopped and
// joined at exit, before the library's static objects go.
//
// Threads and locks: the registry's lock is held while the thread stamps, and
// each owner's UpdateKeepAlive takes the owner's own lock inside it; owners
// therefore add and remove themselves without holding that lock. Removing
// an owner waits for a pass that is stamping it, so an owner removed is
// never called again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "configuration.h"
#include "owners.h"

class CIPC_SM_KeepAliveSender {
public:
    CIPC_SM_KeepAliveSender() = default;
    virtual ~CIPC_SM_KeepAliveSender();
    CIPC_SM_KeepAliveSender(const CIPC_SM_KeepAliveSender&) = delete;
    CIPC_SM_KeepAliveSender& operator=(const CIPC_SM_KeepAliveSender&) = delete;

    // Starts the thread unless it runs already.
    void Start();
    // Stops the thread and waits for it; Start may follow.
    void Stop();
    bool Running();
    // The configured "mirelapi_keep_alive_timeout_ms"; wakes the thread so
    // that a shorter period applies at once.
    void SetTimeoutMs(int timeoutMs);

    void AddMirelApiInstanceSM(CIPC_SM_ClientOwner* client);
    void RemoveMirelApiInstanceSM(CIPC_SM_ClientOwner* client);
    void AddMirelApiListenerInstanceSM(CIPC_SM_ListenerOwner* listener);
    void RemoveMirelApiListenerInstanceSM(CIPC_SM_ListenerOwner* listener);

private:
    static unsigned ThreadMain(void* self);
    void ThreadLoop();

    std::mutex m_lock;  // the registry
    std::set<CIPC_SM_ClientOwner*> m_clients;
    std::set<CIPC_SM_ListenerOwner*> m_listeners;

    std::mutex m_threadLock;  // the thread's start, stop and sleep
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<int> m_timeoutMs{CMirelApiConfiguration().getMirelApiKeepAliveTimeoutMs()};
    unsigned m_thread = 0;
    bool m_exitHookSet = false;
};

// The process's keep-alive sender; it is never destroyed.
CIPC_SM_KeepAliveSender& MirelApiKeepAliveSender();
