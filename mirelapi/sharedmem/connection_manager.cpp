/*
 * Lets a client and a listener in different processes agree on a connection number through named
 * shared-memory objects belonging to one port. The client takes the lock mutex, raises the
 * counter, sets the server event and waits. The listening thread reads the counter, connects a
 * receiver and a sender for that number, hands both to its owner, stores the number as
 * acknowledged and sets the client event. The number also names the connection: number 7 on port
 * 5000 gives "5000_7". The listener makes the objects while holding the port lock, so a client can
 * open them only after a listener has started.
 */
#include "connection_manager.h"

#include <climits>
#include <cstdio>
#include <memory>

#include "kordo/platform.h"
#include "kordo/threads.h"
#include "mirelapi/mirelapi.h"
#include "ring.h"
#include "trace.h"

namespace {

// Longer than the answer wait, so a client queued behind one request that runs its full 10 seconds
// still gets its turn; behind two of them, 20 seconds, it gives up.
constexpr unsigned long kLockWaitMs = 15000;
constexpr unsigned long kAnswerWaitMs = 10000;
constexpr unsigned long kListenWaitMs = 10000;

// The rendezvous's objects, in the order they are made: the name's prefix
// before the port, and the member that names the object in a failure.
struct RendezvousObject {
    const char* prefix;
    // Null where a failure is traced as that of a file mapping instead.
    const char* member;
};
constexpr RendezvousObject kLockEvent{"LockEvent_", "m_hLockEvent"};
constexpr RendezvousObject kClientEvent{"ClientEvent_", "m_hClientEvent"};
constexpr RendezvousObject kServerEvent{"ServerEvent_", "m_hServerEvent"};
constexpr RendezvousObject kCounter{"ConnectionID_", nullptr};
constexpr RendezvousObject kAcknowledged{"ConnectionAck_", nullptr};
constexpr RendezvousObject kPortLock{"Listen_", nullptr};

// The full name of one of the objects of port p ("LockEvent_5000"; the lock
// file adds ".lock").
bool RendezvousName(char (&out)[SM_NAME_BYTES], const RendezvousObject& what, int port) {
    char own[SM_CONNECTION_NAME_BYTES];
    // Compared by address: pass the constant itself, since a copy with the same prefix would get
    // no ".lock".
    const bool lockFile = &what == &kPortLock;
    const int n = std::snprintf(own, sizeof own, "%s%d%s", what.prefix, port, lockFile ? ".lock" : "");
    // snprintf returns the length it needed, so a name that would have been cut short is refused
    // rather than used.
    return n > 0 && static_cast<size_t>(n) < sizeof own && SmObjectName(out, own);
}

// Creates or opens one object, tracing the outcome under category.
template <class Object>
bool MakeObject(Object& object, const RendezvousObject& what, int port, bool create, const char* category) {
    char name[SM_NAME_BYTES];
    if (!RendezvousName(name, what, port)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, category, "Invalid port[%d]", port);
        return false;
    }
    const long rc = create ? object.Create(name) : object.Open(name);
    if (rc == 0) {
        MirelApiTrace(MIRELAPI_TRACE_INFO, category, "%s OK. Name[%s]", create ? "Create" : "Open", name);
    } else if (what.member != nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, category, "%s Error[%ld]. Name[%s]", what.member, rc, name);
    } else {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, category, "%s Error[%ld]. Name[%s]",
                      create ? "CreateFileMapping" : "OpenFileMapping", rc, name);
    }
    return rc == 0;
}

// Without a category a failure is only returned, not traced; the destructor uses it that way.
long UnlinkRendezvousName(const RendezvousObject& what, int port, const char* category = nullptr) {
    char name[SM_NAME_BYTES];
    if (!RendezvousName(name, what, port)) {
        return Kordo::KORDO_ERROR_INVALID_PARAMETER;
    }
    const long rc = SmUnlink(name);
    if (rc != 0 && category != nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, category, "Stale object not removed. Error[%ld]. Name[%s]", rc,
                      name);
    }
    return rc;
}

}  // namespace

// A null owner makes a client-side object: StartListening refuses it and the destructor leaves the
// port's names alone.
CIPC_SM_ConnectionManager::CIPC_SM_ConnectionManager(int port, CIPC_SM_ListenerOwner* owner, unsigned slots)
    : m_port(port), m_owner(owner), m_slots(slots) {}

CIPC_SM_ConnectionManager::~CIPC_SM_ConnectionManager() {
    // The stop must come before the join, which waits without a time limit.
    StopListening();
    JoinListeningThread();
    // Only the holder of the port lock removes the names; a client, or a manager that failed to
    // get the lock, would take them from under the living listener.
    if (m_owner != nullptr && m_portLock.Held()) {
        for (const RendezvousObject* what :
             {&kLockEvent, &kClientEvent, &kServerEvent, &kCounter, &kAcknowledged}) {
            UnlinkRendezvousName(*what, m_port);
        }
    }
    MirelApiTrace(MIRELAPI_TRACE_INFO, "CIPC_SM_ConnectionManager::~CIPC_SM_ConnectionManager", "OK");
}

// May be called again: with the port lock held the cleanup is skipped, and only objects not yet
// open are made. A restart therefore keeps its objects, and a call that failed halfway is resumed.
bool CIPC_SM_ConnectionManager::InitEventsServer() {
    constexpr const char* kCategory = "InitEventsServer";
    if (!m_portLock.Held()) {
        char lockName[SM_NAME_BYTES];
        if (!RendezvousName(lockName, kPortLock, m_port)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory, "Invalid port[%d]", m_port);
            return false;
        }
        // Taken before anything is unlinked, because the names may belong to another listener that
        // is still running.
        if (const long rc = m_portLock.TryLock(lockName); rc != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory, "Listener lock Error[%ld]. Name[%s]", rc,
                          lockName);
            return false;
        }
        // No listener of this port lives: what one left behind goes, except
        // a counter of ours, whose numbering goes on.
        long stale = 0;
        // The results are OR-ed, so one failure does not keep the remaining names from being
        // tried, yet still shows in the end.
        for (const RendezvousObject* what : {&kLockEvent, &kClientEvent, &kServerEvent, &kAcknowledged}) {
            stale |= UnlinkRendezvousName(*what, m_port, kCategory);
        }
        char connections[SM_CONNECTION_NAME_BYTES];
        // The closing underscore keeps ports apart: "500_" does not match "5000_7".
        std::snprintf(connections, sizeof connections, "%d_", m_port);
        if (const long rc = SmUnlinkAllWithPrefix(connections); rc != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory,
                          "Stale connection objects not removed. Error[%ld]. Port[%d]", rc, m_port);
            stale |= rc;
        }
        char counterName[SM_NAME_BYTES];
        if (RendezvousName(counterName, kCounter, m_port) && m_counter.Open(counterName) == 0) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, kCategory, "Counter kept[%u]. Name[%s]", m_counter.Load(),
                          counterName);
        } else {
            stale |= UnlinkRendezvousName(kCounter, m_port, kCategory);
        }
        // Giving the lock back makes the next call repeat the whole cleanup; with the lock kept,
        // it would skip it and build on the stale objects.
        if (stale != 0) {
            m_counter.Close();
            m_portLock.Release();
            return false;
        }
    }
    const bool made =
        (m_lockEvent.IsOpen() || MakeObject(m_lockEvent, kLockEvent, m_port, true, kCategory)) &&
        (m_clientEvent.IsOpen() || MakeObject(m_clientEvent, kClientEvent, m_port, true, kCategory)) &&
        (m_serverEvent.IsOpen() || MakeObject(m_serverEvent, kServerEvent, m_port, true, kCategory)) &&
        (m_counter.IsOpen() || MakeObject(m_counter, kCounter, m_port, true, kCategory)) &&
        (m_acknowledged.IsOpen() || MakeObject(m_acknowledged, kAcknowledged, m_port, true, kCategory));
    if (made) {
        // Numbers drawn before this point count as served. With a counter kept at 41, the first
        // request accepted is 42.
        m_lastServed = m_counter.Load();
    }
    return made;
}

bool CIPC_SM_ConnectionManager::InitEventsClient() {
    constexpr const char* kCategory = "InitEventsClient";
    // Opened afresh for every request: a listener that started again since
    // made new objects under the same names.
    m_lockEvent.Close();
    m_clientEvent.Close();
    m_serverEvent.Close();
    m_counter.Close();
    m_acknowledged.Close();
    return MakeObject(m_lockEvent, kLockEvent, m_port, false, kCategory) &&
           MakeObject(m_clientEvent, kClientEvent, m_port, false, kCategory) &&
           MakeObject(m_serverEvent, kServerEvent, m_port, false, kCategory) &&
           MakeObject(m_counter, kCounter, m_port, false, kCategory) &&
           MakeObject(m_acknowledged, kAcknowledged, m_port, false, kCategory);
}

bool CIPC_SM_ConnectionManager::StartListening(int tag) {
    constexpr const char* kCategory = "StartListening";
    if (!m_stopped.load()) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory, "Already started");
        return false;
    }
    // A thread told to stop may still be running; it has to end before its handle and the stop
    // flag are used again.
    JoinListeningThread();
    if (m_owner == nullptr || !InitEventsServer()) {
        return false;
    }
    m_tag = tag;
    // Cleared before the thread exists, as its loop would otherwise end at the first test.
    m_stopped = false;
    const long rc = Kordo::ThreadSyncCreate(&CIPC_SM_ConnectionManager::ThreadMain, this, &m_thread);
    // Both fields go back to the stopped state, so that a later start is not refused as already
    // running and no join waits on a thread that was never made.
    if (rc != 0) {
        m_thread = 0;
        m_stopped = true;
        MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory, "ThreadSyncCreate failed Error[%ld]", rc);
        return false;
    }
    MirelApiTrace(MIRELAPI_TRACE_INFO, kCategory, "OK");
    return true;
}

void CIPC_SM_ConnectionManager::StopListening() {
    // Set before the ring, so that the woken thread finds it. The call does not wait for the
    // thread to end.
    m_stopped = true;
    m_stopDoorbell.Ring();
}

void CIPC_SM_ConnectionManager::JoinListeningThread() {
    if (m_thread != 0) {
        Kordo::WaitForThreadTerm(m_thread, Kordo::INFINITE);
        m_thread = 0;
    }
    // A stop that the ended thread did not take must not end the next one.
    uint32_t* words[] = {m_stopDoorbell.Word()};
    SmWaitAny(words, 1, 0);
}

unsigned CIPC_SM_ConnectionManager::ThreadMain(void* self) {
    static_cast<CIPC_SM_ConnectionManager*>(self)->ListenLoop();
    return 0;
}

void CIPC_SM_ConnectionManager::ListenLoop() {
    constexpr const char* kCategory = "ListenLoop";
    // The order matters: index 0 is a client's request, and every other result, the doorbell or a
    // timeout, just leads back to the test of the stop flag.
    uint32_t* words[] = {m_serverEvent.Word(), m_stopDoorbell.Word()};
    while (!m_stopped.load()) {
        const int woken = SmWaitAny(words, 2, kListenWaitMs);
        if (m_stopped.load()) {
            break;
        }
        if (woken != 0) {
            continue;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, kCategory, "New client request received");
        // The requesting client holds the lock mutex: the counter is stable.
        // A number at or below the last one served is somebody's replay.
        const uint32_t n = m_counter.Load();
        // After 7, another 7 is refused while 8 or 9 is served, so gaps are allowed. The upper
        // limit is there because the number is passed on as an int.
        if (n <= m_lastServed || n > static_cast<uint32_t>(INT_MAX)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory, "Connection number[%u] refused. Last served[%u]",
                          n, m_lastServed);
            continue;
        }
        // Recorded before the attempt: a number whose connection fails is used up, and the client
        // has to draw a new one.
        m_lastServed = n;
        MirelApiGuarded("CIPC_SM_ConnectionManager::ListenLoop",
                        [&] { ServeConnection(static_cast<int>(n)); });
    }
}

// On failure nothing is acknowledged, so the client learns of it only when its wait for an answer
// runs out.
bool CIPC_SM_ConnectionManager::ServeConnection(int n) {
    char name[SM_CONNECTION_NAME_BYTES];
    std::snprintf(name, sizeof name, "%d_%d", m_port, n);
    auto receiver = std::make_unique<CIPC_SM_ServerReceiver>(n, m_owner);
    if (receiver->Connect(name, m_slots) != 0) {
        return false;
    }
    auto sender = std::make_unique<CIPC_SM_ServerSender>();
    if (sender->Connect(name, m_slots) != 0) {
        return false;
    }
    // From release() on the receiver is the owner's to dispose of, even when the answer is false;
    // the sender is still deleted here in that case.
    if (!m_owner->addReceiver(n, receiver.release())) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "ListenLoop",
                      "Connection refused: no receiver thread took it. conn[%d]", n);
        return false;
    }
    // Handed over before the status call, so the owner already has both ends when it hears that
    // the connection is up.
    m_owner->addSender(n, sender.release());
    m_owner->onListenerConnection(n, MIRELAPI_STATUS_UP, m_tag);
    // Stored before the event is set; a client woken earlier could still read the previous number
    // and not recognise its answer.
    m_acknowledged.Store(static_cast<uint32_t>(n));
    m_clientEvent.Set();
    return true;
}

// Holds the lock mutex for the whole exchange, since the port has just one counter and one
// acknowledgement. If the counter stands at 7, the client draws 8, the listener reads 8 and stores
// 8, and the match ends the wait. *n is written only on success.
bool CIPC_SM_ConnectionManager::ConnectRequest(int* n) {
    constexpr const char* kCategory = "ConnectRequest";
    if (n == nullptr || !InitEventsClient()) {
        return false;
    }
    const long locked = m_lockEvent.Lock(kLockWaitMs);
    if (locked != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory,
                      locked == Kordo::KORDO_WAIT_TIMEOUT ? "WaitForSingleObject (m_hLockEvent) time out"
                                                          : "WaitForSingleObject (m_hLockEvent) failed");
        return false;
    }
    try {
        const uint32_t drawn = m_counter.Increment();
        // Clears an answer left from an earlier request. Done after the server event is set, it
        // could wipe out the answer to this one.
        m_clientEvent.Reset();
        m_serverEvent.Set();
        // A late answer to an earlier client may wake this one: only the
        // acknowledgement of the number drawn here counts.
        const int64_t deadline = Kordo::MonotonicMs() + static_cast<int64_t>(kAnswerWaitMs);
        // The deadline is fixed once, so a stray wake does not extend it: after one at 4000 ms,
        // 6000 ms remain.
        for (;;) {
            const int64_t left = deadline - Kordo::MonotonicMs();
            // The test for zero or less comes first, so a negative remainder never reaches the
            // unsigned cast.
            if (left <= 0 || m_clientEvent.Wait(static_cast<unsigned long>(left)) != 0) {
                m_lockEvent.Unlock();
                MirelApiTrace(MIRELAPI_TRACE_ERROR, kCategory,
                              "WaitForSingleObject (m_hClientEvent) time out");
                return false;
            }
            if (m_acknowledged.Load() == drawn) {
                break;
            }
        }
        *n = static_cast<int>(drawn);
        m_lockEvent.Unlock();
        return true;
    } catch (...) {
        // Other processes wait on this mutex, so an exception must not leave it locked.
        m_lockEvent.Unlock();
        return false;
    }
}
