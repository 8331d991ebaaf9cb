// What the shared-memory transport calls in the objects that own its
// connections: the client API object on the client's side, the listener
// object on the listener's side. The transport knows its owners only
// through these two interfaces.
//
// Threads: ProcessServerData and KeepAliveTimeout run on the transport's
// reader threads (a client's reader thread, a listener's receiver threads),
// UpdateKeepAlive on the process's keep-alive thread, the rest of the
// listener side on its rendezvous thread. The transport holds no lock of its
// own around any of these calls; the keep-alive thread holds the registry's
// lock around UpdateKeepAlive, so an owner must not register or unregister
// itself while it holds the lock that its UpdateKeepAlive takes.
#pragma once

class CIPC_SM_ServerReceiver;
class CIPC_SM_ServerSender;

class CIPC_SM_ClientOwner {
public:
    virtual ~CIPC_SM_ClientOwner() = default;
    // One record of the server ring; data is valid during the call only.
    virtual void ProcessServerData(int type, const void* data, int size) = 0;
    // The listener's keep-alive tick is older than the time-out.
    virtual void KeepAliveTimeout() = 0;
    // Stamps the keep-alive tick of the client ring.
    virtual void UpdateKeepAlive() = 0;
};

class CIPC_SM_ListenerOwner {
public:
    virtual ~CIPC_SM_ListenerOwner() = default;
    // Takes the reader of connection n's client ring and places it on a
    // receiver thread; false (the receiver deleted) when no thread takes it.
    virtual bool addReceiver(int n, CIPC_SM_ServerReceiver* receiver) = 0;
    // Takes the writer of connection n's server ring.
    virtual void addSender(int n, CIPC_SM_ServerSender* sender) = 0;
    virtual void onListenerConnection(int n, int status, int tag) = 0;
    // One record of connection n's client ring; data is valid during the
    // call only.
    virtual void ProcessServerData(int n, int type, const void* data, int size) = 0;
    // Connection n's client stopped stamping its ring. The owner reports it,
    // disconnects the receiver and removes it from its thread, which deletes
    // it, and releases the connection's sender.
    virtual void KeepAliveTimeout(CIPC_SM_ServerReceiver* receiver, int n) = 0;
    // Stamps the keep-alive tick of every server ring it writes.
    virtual void UpdateKeepAlive() = 0;
};
