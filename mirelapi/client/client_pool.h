// The client half of a thread pool: its connection threads, the placement of
// each new TCP connection of a client API object on one of them, the routing
// of every later operation on a connection to the thread that owns it, and
// the set of API objects made on the pool.
//
// Placement: the first connections each get a new thread until the pool has
// as many as its size; later ones go in rotation to the next thread with
// room for another connection (fewer than 64, counting connects queued to it
// and not yet made). A connection that finds every thread full is refused.
//
// The pool mutex guards placement, the API set and the connection map. It is
// never held while a thread sends or while a close is waited for, so a
// lost-connection callback may call into the pool. Lock order: the pool
// mutex, then a thread's queue lock.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "client_thread.h"
#include "kordo/locks.h"
#include "trace.h"

class CMirelApiEventManager;
class CMirelApiInstance;

class CMirelApiClientThreadPool {
public:
    static constexpr int kMaxThreads = 200;

    explicit CMirelApiClientThreadPool(int poolSize);
    // Stops every thread (destroyAllTCPThreads); their connections close
    // without callbacks.
    virtual ~CMirelApiClientThreadPool();
    CMirelApiClientThreadPool(const CMirelApiClientThreadPool&) = delete;
    CMirelApiClientThreadPool& operator=(const CMirelApiClientThreadPool&) = delete;

    bool addApi(CMirelApiInstance* api);
    bool removeApi(CMirelApiInstance* api);
    bool isManagingApi();

    // Places the connection and queues its connect: true means queued, not
    // connected. The outcome arrives later through onConnectionStatus.
    bool connectTCP(const char* address, int port, int tag, CMirelApiEventManager* eventManager, int connID,
                    CMirelApiInstance* api);
    bool connectGateway(const char* address, int port, const char* context, const char* user,
                        const char* password, int tag, CMirelApiEventManager* eventManager, int connID,
                        CMirelApiInstance* api);
    // Closes the connection on its thread and waits up to 20 s for it, with
    // no pool lock held; a caller inside that thread (its connection thread,
    // or a thread reporting one of its losses) closes inline instead.
    bool disconnectTCP(int connID);

    // Runs the send operation (one of client_sends.h) on the thread that
    // owns the connection, with connID and args, on the calling thread;
    // false, with traces naming the operation, when no thread owns it or the
    // send fails.
    template <class Operation, class... Args>
    bool send(const Operation& operation, int connID, Args... args);

private:
    // Places a connect request and queues it; the operation names its traces.
    bool place(std::unique_ptr<CMirelApiClientRequest> request, const char* operation);
    // Builds a connect request (no credentials for a service) and places it.
    bool queueConnect(const char* operation, int message, const char* address, int port, const char* context,
                      const char* user, const char* password, int tag, CMirelApiEventManager* eventManager,
                      int connID, CMirelApiInstance* api);
    // The thread that owns the connection, or null with the operation's
    // trace.
    CMirelApiClientThreadTCP* threadOf(int connID, const char* operation);
    void destroyAllTCPThreads();

    const int m_poolSize;
    Kordo::CMutex m_mutex;
    std::unordered_set<CMirelApiInstance*> m_apis;
    std::unordered_map<int, int> m_connections;  // connection id -> thread index
    std::unique_ptr<CMirelApiClientThreadTCP> m_threads[kMaxThreads];
    int m_threadCount = 0;
    int m_nextIndex = 0;
};

template <class Operation, class... Args>
bool CMirelApiClientThreadPool::send(const Operation& operation, int connID, Args... args) {
    try {
        CMirelApiClientThreadTCP* thread = threadOf(connID, operation.routed);
        return thread != nullptr && thread->send(operation, connID, args...);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", operation.routed);
        return false;
    }
}
