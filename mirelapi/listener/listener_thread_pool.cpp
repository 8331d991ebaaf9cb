/*
 * Runs a fixed set of selector threads that share the connections accepted on one or more TCP
 * ports. The first listenTCP starts the selectors, then an acceptor for the port, then the
 * keep-alive timer; stopping the last port undoes this in the order timer, acceptor, selectors.
 * Accepted sockets come in through manageTCPConnection, which hands them round the selectors, and
 * a map from connID to selector slot lets later calls find the right thread. m_control serialises
 * starting and stopping, while m_mutex guards the shared tables and is released before waiting for
 * threads or the timer.
 */
#include "listener_thread_pool.h"

#include <cstdio>
#include <utility>

#include "acceptor.h"
#include "globals.h"
#include "kordo/platform.h"
#include "selector.h"
#include "trace.h"

namespace {

// The key of a service status.
std::string StatusKey(int appID, const char* member, const char* market) {
    // A null member or market counts as empty, so null and "" lead to the same key.
    const char* m = member != nullptr ? member : "";
    const char* k = market != nullptr ? market : "";
    // The first call only measures, the second writes: appID 7, member "AB" and market "X" give
    // length 6 and the key "7-AB-X". A negative result, which means a formatting error, leaves the
    // key empty.
    const int length = std::snprintf(nullptr, 0, "%d-%s-%s", appID, m, k);
    std::string key(static_cast<size_t>(length > 0 ? length : 0), '\0');
    std::snprintf(key.data(), key.size() + 1, "%d-%s-%s", appID, m, k);
    return key;
}

// How long a listener's destruction waits for the selectors to close its
// connections.
constexpr int64_t kCloseWaitMs = 20000;

}  // namespace

// The count is clamped to 1..kMaxThreads, so 0 or a negative value gives one thread and the modulo
// in manageTCPConnection never divides by zero. The slots are sized from the clamped member, so
// m_threadCount has to be declared before m_selectors in the class.
CMirelApiListenerThreadPool::CMirelApiListenerThreadPool(int threadCount)
    : m_threadCount(threadCount < 1 ? 1 : (threadCount > kMaxThreads ? kMaxThreads : threadCount)),
      m_selectors(static_cast<size_t>(m_threadCount)) {}

CMirelApiListenerThreadPool::~CMirelApiListenerThreadPool() {
    try {
        // The timer goes first and without the mutex, because a tick in progress takes that mutex
        // and uses the selectors.
        StopTimer(1);
        // Listener objects stop their ports before the pool can be destroyed;
        // whatever still runs is ended here rather than left running.
        std::map<int, std::unique_ptr<CMirelApiListenerThreadAcceptor>> acceptors;
        std::vector<SelectorPtr> selectors;
        {
            // The tables are emptied under the mutex but the threads are ended after it is
            // released, so a thread that calls back into the pool while ending can still get the
            // lock. It then finds an inactive pool.
            Kordo::CMutexGuard guard(m_mutex);
            acceptors.swap(m_acceptors);
            selectors.swap(m_selectors);
            m_recycler.clear();
            m_active = false;
        }
        // Acceptors end before selectors, so no new connections are being taken in while the
        // selectors go down.
        for (auto& [port, acceptor] : acceptors) {
            acceptor->stop();
        }
        acceptors.clear();
        for (SelectorPtr& selector : selectors) {
            if (selector != nullptr) {
                selector->stop();
            }
        }
        selectors.clear();
    } catch (...) {
        // An exception that left a destructor would end the process, so it is traced and dropped
        // here.
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadPool::~CMirelApiListenerThreadPool");
    }
}

// ---------------------------------------------------------------- listening

bool CMirelApiListenerThreadPool::listenTCP(int port, int tag, CMirelApiEventManager* eventManager,
                                            void* owner) {
    return MirelApiGuarded("CMirelApiListenerThreadPool::listenTCP", [&] {
        // Held for the whole call, so two starts, or a start and a stop, cannot interleave.
        // m_control is taken before m_mutex here and in stopListenTCP; keep that order.
        std::lock_guard<std::mutex> control(m_control);
        {
            Kordo::CMutexGuard guard(m_mutex);
            // A second acceptor for the port would run on unstoppable, with
            // the first listener's event manager.
            if (m_acceptors.count(port) != 0) {
                MirelApiTrace(
                    MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                    "Port[%d] is already listened on by this pool [CMirelApiListenerThreadPool::listenTCP]",
                    port);
                return false;
            }
        }
        // The selectors have to be active before the acceptor runs, since manageTCPConnection
        // refuses every socket while m_active is false. If the selectors fail to start, the
        // acceptor is not tried.
        if (!createTCPSelectorThreadPool() || !createTCPAcceptorThread(port, tag, eventManager, owner)) {
            return false;
        }
        // A timer that fails to start is traced but does not fail the call: the port is then
        // listened on without keep-alive checks.
        activateTimer();
        return true;
    });
}

// Runs under the control lock, which alone changes the selector slots; the
// threads are started and, on failure, ended without the pool mutex.
bool CMirelApiListenerThreadPool::createTCPSelectorThreadPool() {
    {
        Kordo::CMutexGuard guard(m_mutex);
        // Ports share one set of selectors, so listening on a second port finds them running and
        // starts none.
        if (m_active) {
            return true;
        }
    }
    // The new selectors stay in this local list until all of them run, so no connection can be
    // placed on a set that may yet be taken down.
    std::vector<SelectorPtr> started;
    for (int index = 0; index < m_threadCount; ++index) {
        auto selector = std::make_shared<CMirelApiListenerThreadSelector>(*this, index);
        if (!selector->startThread()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "m_arrTCPThread[idx]->StartThread() failed "
                          "[CMirelApiListenerThreadPool::createTCPSelectorThreadPool]");
            // No half pool: the ones already running end again.
            for (SelectorPtr& running : started) {
                // All are told to stop before any is waited for, so the waits overlap.
                running->stop();
            }
            for (SelectorPtr& running : started) {
                running->WaitForThreadTerm();
            }
            return false;
        }
        started.push_back(std::move(selector));
    }
    // The slots and m_active change under one lock, so whoever sees the pool active also sees its
    // selectors.
    Kordo::CMutexGuard guard(m_mutex);
    for (size_t index = 0; index < started.size(); ++index) {
        m_selectors[index] = std::move(started[index]);
    }
    m_active = true;
    return true;
}

bool CMirelApiListenerThreadPool::createTCPAcceptorThread(int port, int tag,
                                                          CMirelApiEventManager* eventManager, void* owner) {
    auto acceptor = std::make_unique<CMirelApiListenerThreadAcceptor>(port, *this, tag, eventManager, owner);
    // The thread starts before the acceptor is entered in the map. A connection accepted in that
    // gap is still placed, because manageTCPConnection looks at m_active and the slots, not at
    // m_acceptors. On failure the unique_ptr deletes the acceptor.
    if (!acceptor->startThread()) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "pListenerThreadAcceptor->activate() failed "
                      "[CMirelApiListenerThreadPool::createTCPAcceptorThread]");
        return false;
    }
    Kordo::CMutexGuard guard(m_mutex);
    m_acceptors[port] = std::move(acceptor);
    return true;
}

void CMirelApiListenerThreadPool::activateTimer() {
    {
        Kordo::CMutexGuard guard(m_mutex);
        // One timer serves all ports, so each port after the first leaves here.
        if (m_timerActive) {
            return;
        }
    }
    // Started without the pool mutex: a tick takes it.
    const int period = MirelApiConfiguration().getMirelApiKeepAlivePeriodMs();
    // A result of 0 means failure. The flag then stays false, so the next listenTCP tries to start
    // the timer again.
    if (StartTimer(static_cast<unsigned>(period), -1) == 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Failed to start timer. [CMirelApiListenerThreadPool::activateTimer]");
        return;
    }
    Kordo::CMutexGuard guard(m_mutex);
    m_timerActive = true;
}

void CMirelApiListenerThreadPool::deactivateTimer() {
    bool active = false;
    {
        // The flag is read and cleared in one locked step, and the mutex is released before
        // StopTimer, which would otherwise wait for a tick that is itself waiting for the mutex.
        Kordo::CMutexGuard guard(m_mutex);
        active = m_timerActive;
        m_timerActive = false;
    }
    // Reached when the timer never started, for example after a failed StartTimer. The caller
    // carries on with the stop regardless.
    if (!active) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "timer is not active [CMirelApiListenerThreadPool::deactivateTimer]");
        return;
    }
    StopTimer(1);  // waits for a tick in progress, which takes the pool mutex
}

bool CMirelApiListenerThreadPool::stopListenTCP(int port) {
    return MirelApiGuarded("CMirelApiListenerThreadPool::stopListenTCP", [&] {
        std::lock_guard<std::mutex> control(m_control);
        bool lastPort = false;
        {
            Kordo::CMutexGuard guard(m_mutex);
            // True only if the given port is the single one left. With just 5001 listened on, a
            // call for 5002 gives false, so the timer is untouched and destroyTCPAcceptorThread
            // then reports the unknown port.
            lastPort = m_acceptors.size() == 1 && m_acceptors.count(port) == 1;
        }
        // A selector cannot wait for its own end: the last port is not
        // stopped from inside a callback.
        if (lastPort && isCallerASelector()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "The last port[%d] cannot be stopped from a selector thread "
                          "[CMirelApiListenerThreadPool::stopListenTCP]",
                          port);
            return false;
        }
        // The dead-connection checks go on while any port is listened on;
        // with the last one they stop first, before its selectors end.
        if (lastPort) {
            deactivateTimer();
        }
        if (!destroyTCPAcceptorThread(port)) {
            return false;
        }
        {
            // While other ports remain, the selectors stay up for them and for the connections
            // already placed.
            Kordo::CMutexGuard guard(m_mutex);
            if (!m_acceptors.empty()) {
                return true;
            }
        }
        return destroyTCPSelectorThreadPool();
    });
}

bool CMirelApiListenerThreadPool::destroyTCPAcceptorThread(int port) {
    MirelApiTrace(
        MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
        "Stopping acceptor thread: port[%d] [CMirelApiListenerThreadPool::destroyTCPAcceptorThread]", port);
    CMirelApiListenerThreadAcceptor* acceptor = nullptr;
    {
        // Only a plain pointer is taken out under the lock. The map keeps ownership, so
        // listeningPort can still find the acceptor while its thread is ending.
        Kordo::CMutexGuard guard(m_mutex);
        auto found = m_acceptors.find(port);
        if (found == m_acceptors.end()) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY,
                          "Failed to get acceptor thread of port[%d] "
                          "[CMirelApiListenerThreadPool::destroyTCPAcceptorThread]",
                          port);
            return false;
        }
        acceptor = found->second.get();
    }
    // Only listenTCP and stopListenTCP change the map, and they are
    // serialised: the acceptor stays while it is waited for.
    acceptor->stop();
    acceptor->WaitForThreadTerm();
    // Declared outside the locked block so that the acceptor is deleted after the mutex has been
    // released.
    std::unique_ptr<CMirelApiListenerThreadAcceptor> ended;
    {
        Kordo::CMutexGuard guard(m_mutex);
        auto found = m_acceptors.find(port);
        if (found != m_acceptors.end()) {
            ended = std::move(found->second);
            m_acceptors.erase(found);
        }
    }
    return true;
}

bool CMirelApiListenerThreadPool::destroyTCPSelectorThreadPool() {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "Stopping selector thread [CMirelApiListenerThreadPool::destroyTCPSelectorThreadPool]");
    std::vector<SelectorPtr> selectors;
    {
        Kordo::CMutexGuard guard(m_mutex);
        if (!m_active) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "pool is not active [CMirelApiListenerThreadPool::destroyTCPSelectorThreadPool]");
            return false;
        }
        // The slots are copied, not emptied, so selectorFor and activeSelectors still return these
        // selectors until their threads have ended.
        selectors = m_selectors;
    }
    // Every selector is asked first and then waited for, so they end
    // together rather than one after the other.
    for (SelectorPtr& selector : selectors) {
        if (selector != nullptr) {
            selector->stop();
        }
    }
    for (SelectorPtr& selector : selectors) {
        if (selector != nullptr) {
            selector->WaitForThreadTerm();
        }
    }
    // The ended selectors move to the recycler and their slots become null, while clearing
    // m_active makes the next listenTCP create a new set.
    Kordo::CMutexGuard guard(m_mutex);
    for (SelectorPtr& selector : m_selectors) {
        if (selector != nullptr) {
            addThreadToGarbage(std::move(selector));
            selector.reset();
        }
    }
    m_active = false;
    return true;
}

// Call with m_mutex held, as destroyTCPSelectorThreadPool does; the function changes m_recycler
// without locking. At most kMaxRecycled selectors are kept.
void CMirelApiListenerThreadPool::addThreadToGarbage(SelectorPtr selector) {
    if (m_recycler.size() >= kMaxRecycled) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Too many threads in recycler!");
        return;  // its thread has ended: the last reference deletes it
    }
    m_recycler.push_back(std::move(selector));
}

void CMirelApiListenerThreadPool::garbageThreads() {
    std::vector<SelectorPtr> ended;
    {
        Kordo::CMutexGuard guard(m_mutex);
        // Terminated selectors go to ended and the others to kept, which then becomes the
        // recycler. After the swap kept holds only moved-from, empty pointers, so nothing is
        // deleted under the lock.
        std::vector<SelectorPtr> kept;
        for (SelectorPtr& selector : m_recycler) {
            (selector->isTerminated() ? ended : kept).push_back(std::move(selector));
        }
        m_recycler.swap(kept);
    }
    // Deleted outside the pool mutex; a send still using one holds its own
    // reference and deletes it when done.
    ended.clear();
}

// Returns 0 for a port that is not listened on. boundPort is read under the mutex, so
// destroyTCPAcceptorThread cannot remove the acceptor meanwhile.
int CMirelApiListenerThreadPool::listeningPort(int port) {
    Kordo::CMutexGuard guard(m_mutex);
    auto found = m_acceptors.find(port);
    return found != m_acceptors.end() ? found->second->boundPort() : 0;
}

// Works on a snapshot from activeSelectors, so the mutex is not held while the selectors are
// asked. An inactive pool gives false.
bool CMirelApiListenerThreadPool::isCallerASelector() {
    for (const SelectorPtr& selector : activeSelectors()) {
        if (selector->isCallerInside()) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- placement

bool CMirelApiListenerThreadPool::manageTCPConnection(std::unique_ptr<Kordo::CSocket>& socket,
                                                      const std::string& address, int tag,
                                                      CMirelApiEventManager* eventManager, void* owner) {
    return MirelApiGuarded("CMirelApiListenerThreadPool::manageTCPConnection", [&] {
        // Held until the message is queued, so the chosen slot cannot be emptied and
        // m_nextSelector cannot change between picking a selector and handing over the socket.
        Kordo::CMutexGuard guard(m_mutex);
        if (!m_active) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Thread-pool is not active. [CMirelApiListenerThreadPool::manageTCPConnection]");
            return false;
        }
        // Round robin, with full or empty slots skipped. With 3 threads and m_nextSelector at 2
        // the order is 2, 0, 1; if slot 0 takes the connection, the next search begins at 1.
        for (int tried = 0; tried < m_threadCount; ++tried) {
            const int index = (m_nextSelector + tried) % m_threadCount;
            const SelectorPtr& selector = m_selectors[static_cast<size_t>(index)];
            if (selector == nullptr || !selector->areThereFDAvailable()) {
                continue;
            }
            m_nextSelector = (index + 1) % m_threadCount;
            CMirelApiSelectorMessage message;
            message.type = CMirelApiSelectorMessage::NEW_CONNECTION;
            message.connection = std::make_unique<CMirelApiNewConnection>();
            // The caller's socket is taken only here. When the pool is inactive or full the caller
            // still owns it; from this point its pointer is empty, even if the call returns false.
            message.connection->socket = std::move(socket);
            message.connection->address = address;
            message.connection->tag = tag;
            message.connection->eventManager = eventManager;
            message.connection->owner = owner;
            // The place is the selector's now; an ended selector drops the
            // message, and its socket with it.
            return selector->enqueueMessage(std::move(message));
        }
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
            "The limit of 64 connections per thread have been reached. Extent the number of threads if you "
            "want to manage more connections. Corrent Pool thread count is [%d] "
            "[CMirelApiListenerThreadPool::manageTCPConnection]",
            m_threadCount);
        return false;
    });
}

bool CMirelApiListenerThreadPool::storeConnection(int32_t connID, int selectorIndex) {
    return MirelApiGuarded("CMirelApiListenerThreadPool::storeConnection", [&] {
        Kordo::CMutexGuard guard(m_mutex);
        // emplace leaves an existing entry alone, so a duplicate connID keeps its first selector
        // and the call returns false.
        if (!m_connections.emplace(connID, selectorIndex).second) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Duplicated connID[%d]; bug fixing is required "
                          "[CMirelApiListenerThreadPool::storeConnection]",
                          connID);
            return false;
        }
        return true;
    });
}

bool CMirelApiListenerThreadPool::removeConnection(int32_t connID) {
    return MirelApiGuarded("CMirelApiListenerThreadPool::removeConnection", [&] {
        Kordo::CMutexGuard guard(m_mutex);
        // Removing an unknown or already removed connID changes nothing; it returns false and is
        // traced at debug level only.
        if (m_connections.erase(connID) == 0) {
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "connID[%d] has been previously removed [CMirelApiListenerThreadPool::removeConnection]",
                connID);
            return false;
        }
        return true;
    });
}

// Returns the slot index, or -1 for an unknown connID.
int CMirelApiListenerThreadPool::selectorOf(int32_t connID) {
    Kordo::CMutexGuard guard(m_mutex);
    auto found = m_connections.find(connID);
    return found != m_connections.end() ? found->second : -1;
}

size_t CMirelApiListenerThreadPool::recycledCount() {
    Kordo::CMutexGuard guard(m_mutex);
    return m_recycler.size();
}

bool CMirelApiListenerThreadPool::isTimerActive() {
    Kordo::CMutexGuard guard(m_mutex);
    return m_timerActive;
}

// Returns shared references taken under the mutex, so callers can use the selectors after it is
// released, even if the pool recycles them meanwhile. The list is empty while the pool is
// inactive.
std::vector<CMirelApiListenerThreadPool::SelectorPtr> CMirelApiListenerThreadPool::activeSelectors() {
    Kordo::CMutexGuard guard(m_mutex);
    std::vector<SelectorPtr> selectors;
    if (m_active) {
        for (const SelectorPtr& selector : m_selectors) {
            if (selector != nullptr) {
                selectors.push_back(selector);
            }
        }
    }
    return selectors;
}

// ---------------------------------------------------------------- statuses and compression

bool CMirelApiListenerThreadPool::serviceOperationalStatus(int appID, const char* member, const char* market,
                                                           int status) {
    return MirelApiGuarded("CMirelApiListenerThreadPool::serviceOperationalStatus", [&] {
        {
            // The status is stored before the selectors are told, and a later report for the same
            // key overwrites the earlier one. The lock ends with this block because
            // activeSelectors takes the mutex again.
            Kordo::CMutexGuard guard(m_mutex);
            CMirelApiServiceStatus& record = m_serviceStatuses[StatusKey(appID, member, market)];
            record.appID = appID;
            record.member = member != nullptr ? member : "";
            record.market = market != nullptr ? market : "";
            record.status = status;
        }
        return notifyServiceOperationalStatusOnTCP(appID, member, market, status);
    });
}

bool CMirelApiListenerThreadPool::notifyServiceOperationalStatusOnTCP(int appID, const char* member,
                                                                      const char* market, int status) {
    // With an inactive pool the loop has nothing to do and the result is still true: the status is
    // merely stored, ready for getAllServiceOperationalStatus.
    for (const SelectorPtr& selector : activeSelectors()) {
        selector->notifyServiceOperationalStatus(appID, member, market, status);
    }
    return true;
}

bool CMirelApiListenerThreadPool::getAllServiceOperationalStatus(
    std::vector<CMirelApiServiceStatus>& statuses) {
    return MirelApiGuarded("CMirelApiListenerThreadPool::getAllServiceOperationalStatus", [&] {
        Kordo::CMutexGuard guard(m_mutex);
        // Entries are appended; whatever the caller's vector already holds stays in it.
        for (const auto& entry : m_serviceStatuses) {
            statuses.push_back(entry.second);
        }
        return true;
    });
}

bool CMirelApiListenerThreadPool::enableCompression() {
    return MirelApiGuarded("CMirelApiListenerThreadPool::enableCompression", [&] {
        const std::vector<SelectorPtr> selectors = activeSelectors();
        // Compression cannot be switched on ahead of listening: without active selectors the call
        // returns false and m_compression is unchanged.
        if (selectors.empty()) {
            return false;
        }
        for (const SelectorPtr& selector : selectors) {
            selector->enableCompression();
        }
        m_compression.store(true);
        return true;
    });
}

// ---------------------------------------------------------------- listener objects

bool CMirelApiListenerThreadPool::addListener(CMirelApiListenerInstance* listener) {
    return MirelApiGuarded("CMirelApiListenerThreadPool::addListener", [&] {
        Kordo::CMutexGuard guard(m_mutex);
        // The pool keeps the bare pointer and does not delete the listener, so removeListener has
        // to be called before the object goes away.
        m_listeners.insert(listener);
        return true;
    });
}

bool CMirelApiListenerThreadPool::removeListener(CMirelApiListenerInstance* listener) {
    return MirelApiGuarded("CMirelApiListenerThreadPool::removeListener", [&] {
        Kordo::CMutexGuard guard(m_mutex);
        // Erasing a listener that was not added does nothing and still returns true.
        m_listeners.erase(listener);
        return true;
    });
}

bool CMirelApiListenerThreadPool::closeConnectionsOf(void* owner) {
    return MirelApiGuarded("CMirelApiListenerThreadPool::closeConnectionsOf", [&] {
        if (owner == nullptr) {
            return true;
        }
        // Each selector closes its own connections on its thread, between
        // two callbacks, so none is left running into the event manager. A
        // selector that ends meanwhile closes them all anyway.
        auto completion = std::make_shared<CMirelApiSelectorCompletion>();
        for (const SelectorPtr& selector : activeSelectors()) {
            // From inside a selector's own callback its connections are closed directly. Posting
            // the request and waiting would block the very thread that has to carry it out, until
            // the time limit ran out.
            if (selector->isCallerInside()) {
                selector->closeConnectionsOf(owner);
            } else {
                selector->postCloseConnectionsOf(
                    owner, std::make_shared<CMirelApiSelectorCompletion::Ticket>(completion));
            }
        }
        // Not without limit: a selector may sit in a callback that waits for
        // the caller.
        if (!completion->wait(kCloseWaitMs)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "A selector is still busy; connections of listener[%lld] may be closed late "
                          "[CMirelApiListenerThreadPool::closeConnectionsOf]",
                          Kordo::PtrToTraceId(owner));
            return false;
        }
        return true;
    });
}

bool CMirelApiListenerThreadPool::isManagingListener() {
    return MirelApiGuarded("CMirelApiListenerThreadPool::isManagingListener", [&] {
        Kordo::CMutexGuard guard(m_mutex);
        return !m_listeners.empty();
    });
}

// ---------------------------------------------------------------- timer

void CMirelApiListenerThreadPool::OnTimer(uint64_t) {
    // Runs on a timer tick, where no caller could handle an exception, so it is caught and traced.
    try {
        const std::vector<SelectorPtr> selectors = activeSelectors();
        if (selectors.empty()) {
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "pool is not active; keep alive check is ignored! [CMirelApiListenerThreadPool::OnTimer]");
            return;
        }
        // The checks run on a snapshot without the pool mutex, so a selector may call
        // removeConnection or other pool methods from within them.
        for (const SelectorPtr& selector : selectors) {
            selector->checkKeepAlive();
        }
        // Frees selectors recycled by an earlier stop. As an inactive pool returns above, that
        // happens on a tick after listening has resumed, or else in the destructor.
        garbageThreads();
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadPool::OnTimer");
    }
}

// ---------------------------------------------------------------- routing

CMirelApiListenerThreadPool::SelectorPtr CMirelApiListenerThreadPool::selectorFor(int32_t connID,
                                                                                  const char* operation) {
    int index = -1;
    SelectorPtr selector;
    {
        // The connID lookup and the slot read share one lock, so the index and the selector belong
        // together. The shared reference returned keeps the selector alive for the caller after
        // the lock is gone.
        Kordo::CMutexGuard guard(m_mutex);
        auto found = m_connections.find(connID);
        if (found == m_connections.end()) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY,
                          "Unknown connID[%d] [CMirelApiListenerThreadPool::%s]", connID, operation);
            return nullptr;
        }
        index = found->second;
        // The index is checked before it is used, so a value outside 0..m_threadCount-1 ends as a
        // null result instead of a read past the slots.
        if (index >= 0 && index < m_threadCount) {
            selector = m_selectors[static_cast<size_t>(index)];
        }
    }
    // Also reached when the connID is still in the map but its slot has been emptied by a stop.
    // Callers get null here as for an unknown connID; only the trace differs.
    if (selector == nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Invalid 'threadIndex' value [CMirelApiListenerThreadPool::%s]", operation);
    }
    return selector;
}
