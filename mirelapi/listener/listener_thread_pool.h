// CMirelApiListenerThreadPool: the listener half of a MirelApi thread pool
// (CMirelApiThreadPool derives from it first). It owns
//   - the selector threads, as many as the pool's size, made on the first
//     listenTCP and shared by every port of the pool;
//   - one acceptor (with its broker) per listened port;
//   - the map from connection ID to the selector that serves it, through
//     which the application's answers reach the right selector;
//   - the table of service operational statuses, broadcast to every
//     connection when one changes and replayed to each new connection;
//   - the set of listener objects registered on the pool;
//   - a periodic timer (the CWaitTimer base) that looks for dead connections
//     and deletes stopped selectors.
//
// Accepted connections go in rotation to the next selector with room; a
// selector never holds more than 64, counting those handed to it and not yet
// registered. One that finds no room is closed.
//
// The timer (the dead-connection checks of every port) runs from the first
// listenTCP until the last port is stopped; stopping another port leaves it
// running.
//
// Selectors are shared: the routing of a send takes its own reference under
// the pool mutex, so a selector stopped meanwhile stays alive until the send
// is over. Stopped selectors wait in the recycler until their threads have
// ended and a timer tick (or the pool's destruction) lets them go.
//
// Locks: the control lock serialises listenTCP and stopListenTCP, which may
// wait for threads; the pool mutex (re-entrant) guards every field and is
// never held while a thread is waited for or a frame is sent. Order: control
// lock, pool mutex, a selector's queue lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kordo/locks.h"
#include "kordo/socket.h"
#include "kordo/wait_timer.h"
#include "selector.h"
#include "trace.h"

class CMirelApiEventManager;
class CMirelApiListenerInstance;
class CMirelApiListenerThreadAcceptor;

// One stored service status, keyed "%d-%s-%s" by (application id, member,
// market).
struct CMirelApiServiceStatus {
    int appID = 0;
    std::string member;
    std::string market;
    int32_t status = 0;
};

class CMirelApiListenerThreadPool : public Kordo::CWaitTimer {
public:
    static constexpr int kMaxThreads = 200;
    static constexpr size_t kMaxRecycled = 2000;

    // threadCount selectors (1 to 200, checked by the pool factory).
    explicit CMirelApiListenerThreadPool(int threadCount);
    // Stops the timer and whatever still runs, and deletes the stopped
    // selectors.
    ~CMirelApiListenerThreadPool() override;
    CMirelApiListenerThreadPool(const CMirelApiListenerThreadPool&) = delete;
    CMirelApiListenerThreadPool& operator=(const CMirelApiListenerThreadPool&) = delete;

    // ---- listening (listener objects, on the application's thread) ----
    // Starts the selectors (first port only), an acceptor for the port and
    // the timer. The port is opened by the acceptor, which keeps trying while
    // another program holds it. Refused for a port this pool listens on
    // already. The connections accepted on the port are the owner's (the
    // listener object): they close when it is destroyed.
    bool listenTCP(int port, int tag, CMirelApiEventManager* eventManager, void* owner = nullptr);
    // Stops the timer, then the port's acceptor; with the last port, the
    // selectors too, whose connections close without reports.
    bool stopListenTCP(int port);
    // The port the acceptor of the listened port has opened (the system's
    // choice when port is 0); 0 while it is not open.
    int listeningPort(int port);

    // ---- the brokers and selectors ----
    // Places the connection on a selector; on failure the caller keeps the
    // socket and closes it.
    bool manageTCPConnection(std::unique_ptr<Kordo::CSocket>& socket, const std::string& address, int tag,
                             CMirelApiEventManager* eventManager, void* owner);
    bool storeConnection(int32_t connID, int selectorIndex);
    bool removeConnection(int32_t connID);
    // Copies of every stored service status, in key order.
    bool getAllServiceOperationalStatus(std::vector<CMirelApiServiceStatus>& statuses);
    bool isCompressionEnabled() const { return m_compression.load(); }
    int threadCount() const { return m_threadCount; }

    // ---- listener objects ----
    // Stores the status (also before any listening) and sends it to every
    // connection of the pool.
    bool serviceOperationalStatus(int appID, const char* member, const char* market, int status);
    // Compression for every connection, and every one accepted later; fails
    // while no selector runs.
    bool enableCompression();
    bool addListener(CMirelApiListenerInstance* listener);
    bool removeListener(CMirelApiListenerInstance* listener);
    // A listener object is being destroyed: the connections accepted for it,
    // which a stop of its port left served, close without reports, and what
    // it opened on them is released. On return no selector calls its event
    // manager any more (unless a selector stays busy past a generous limit,
    // which is traced).
    bool closeConnectionsOf(void* owner);
    bool isManagingListener();

    // ---- routing ----
    // Runs the send operation (one of selector_sends.h) on the selector that
    // serves the connection, with connID and args, on the calling thread
    // and with no pool lock (a slow connection never blocks the pool);
    // false, with traces naming the operation, when no selector serves it
    // or the send fails.
    template <class Operation, class... Args>
    bool send(const Operation& operation, int32_t connID, Args... args);

    // Tests look at the placement.
    int selectorOf(int32_t connID);
    size_t recycledCount();
    bool isTimerActive();

protected:
    // Dead-connection check of every selector, then the recycler purge.
    void OnTimer(uint64_t id) override;

private:
    using SelectorPtr = std::shared_ptr<CMirelApiListenerThreadSelector>;

    bool createTCPSelectorThreadPool();
    bool createTCPAcceptorThread(int port, int tag, CMirelApiEventManager* eventManager, void* owner);
    void activateTimer();
    void deactivateTimer();
    bool destroyTCPAcceptorThread(int port);
    bool destroyTCPSelectorThreadPool();
    void addThreadToGarbage(SelectorPtr selector);
    void garbageThreads();
    bool notifyServiceOperationalStatusOnTCP(int appID, const char* member, const char* market, int status);
    // The selector serving the connection, or null with the operation's
    // traces.
    SelectorPtr selectorFor(int32_t connID, const char* operation);
    // Every running selector, in index order.
    std::vector<SelectorPtr> activeSelectors();
    bool isCallerASelector();

    const int m_threadCount;
    std::atomic<bool> m_compression{false};

    std::mutex m_control;

    Kordo::CMutex m_mutex;
    bool m_active = false;
    std::vector<SelectorPtr> m_selectors;  // m_threadCount slots
    std::vector<SelectorPtr> m_recycler;
    std::map<int, std::unique_ptr<CMirelApiListenerThreadAcceptor>> m_acceptors;  // by port
    std::unordered_map<int32_t, int> m_connections;  // connection ID -> selector index
    int m_nextSelector = 0;
    bool m_timerActive = false;
    std::map<std::string, CMirelApiServiceStatus> m_serviceStatuses;
    std::unordered_set<CMirelApiListenerInstance*> m_listeners;
};

template <class Operation, class... Args>
bool CMirelApiListenerThreadPool::send(const Operation& operation, int32_t connID, Args... args) {
    try {
        const SelectorPtr selector = selectorFor(connID, operation.routed);
        return selector != nullptr && selector->send(operation, connID, args...);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "CMirelApiListenerThreadPool::%s",
                      operation.routed);
        return false;
    }
}
