// The rendezvous of one listening port, through which a local client gets a
// connection number n and the listener creates the two rings "<port>_<n>".
//
// Named objects of port p (the listener creates them, clients open them):
//   "LockEvent_%d"      mutex held by one client for its whole request;
//   "ClientEvent_%d"    set by the listener once the client's rings exist;
//   "ServerEvent_%d"    set by a client to announce its request;
//   "ConnectionID_%d"   4 bytes: the last number a client drew;
//   "ConnectionAck_%d"  the number the listener served last, which the client
//                       checks before it uses the rings' names.
// The port only names the objects; nothing listens on a network port.
//
// A listener serves only numbers above the last it served, and creates a
// connection's names exclusively, so no number is served twice. It holds an
// flock on "Listen_%d.lock" while it lives: the next listener of the port
// removes what a dead one left behind, keeping the counter so that the
// numbering goes on.
//
// Threads: the listener side runs ListenLoop on a thread of its own, which
// calls the owner's addReceiver, addSender and onListenerConnection with no
// lock held. StartListening, StopListening and the destructor are called by
// the owner under its lock; ConnectRequest by the client owner.
#pragma once

#include <atomic>

#include "owners.h"
#include "platform/named_objects.h"

class CIPC_SM_ConnectionManager {
public:
    // A listener's rendezvous when owner is given, a client's otherwise.
    CIPC_SM_ConnectionManager(int port, CIPC_SM_ListenerOwner* owner, unsigned slots);
    // Stops and waits for the listening thread; a listener's rendezvous
    // removes its names.
    virtual ~CIPC_SM_ConnectionManager();
    CIPC_SM_ConnectionManager(const CIPC_SM_ConnectionManager&) = delete;
    CIPC_SM_ConnectionManager& operator=(const CIPC_SM_ConnectionManager&) = delete;

    bool StartListening(int tag);
    // The listening thread ends at once; StartListening may follow.
    void StopListening();
    // Client side: the connection number n of a new connection.
    bool ConnectRequest(int* n);

    int Port() const { return m_port; }

private:
    bool InitEventsServer();
    bool InitEventsClient();
    static unsigned ThreadMain(void* self);
    void ListenLoop();
    // Makes connection n and tells the client; false when it could not.
    bool ServeConnection(int n);
    void JoinListeningThread();

    const int m_port;
    CIPC_SM_ListenerOwner* const m_owner;
    const unsigned m_slots;
    CSmNamedMutex m_lockEvent;
    CSmEvent m_clientEvent;
    CSmEvent m_serverEvent;
    CSmCounter m_counter;
    CSmCounter m_acknowledged{true};
    CSmFileLock m_portLock;
    CSmDoorbell m_stopDoorbell;
    std::atomic<bool> m_stopped{true};
    unsigned m_thread = 0;
    int m_tag = 0;
    uint32_t m_lastServed = 0;
};
