/*
 * Spreads client connections over a limited number of threads and remembers which thread has each
 * one. A connect is packed into a request, given to a new or existing thread and entered in the
 * connection map under its id. Later operations look the id up there and go to that thread, and a
 * disconnect removes the entry at its end. The map, the API set and the placement counters share
 * one mutex, which is released before a close is waited for. Destruction stops the threads under a
 * common time limit.
 */
#include "client_pool.h"

#include <utility>

#include "kordo/platform.h"
#include "trace.h"

namespace {

// How long disconnectTCP waits for the thread to close the connection.
constexpr unsigned long kCloseWaitMs = 20000;
// The threads of a stopping pool get this long, all together, to stop.
constexpr int64_t kStopBudgetMs = 5500;

}  // namespace

// Starts no thread: place() creates them one at a time as connections arrive. A size above
// kMaxThreads is kept as given, but place() stops creating at the lower of the two.
CMirelApiClientThreadPool::CMirelApiClientThreadPool(int poolSize) : m_poolSize(poolSize) {}

CMirelApiClientThreadPool::~CMirelApiClientThreadPool() {
    // An exception leaving a destructor would end the process, so it is caught and traced here.
    try {
        destroyAllTCPThreads();
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadPool::destroyAllTCPThreads");
    }
}

// The pool keeps only the pointer. Adding the same object twice leaves one entry, so a single
// removeApi undoes it.
bool CMirelApiClientThreadPool::addApi(CMirelApiInstance* api) {
    try {
        Kordo::CMutexGuard guard(m_mutex);
        m_apis.insert(api);
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadPool::addApi");
        return false;
    }
}

// Removing an object that is not in the set also counts as success; false is returned only after
// an exception.
bool CMirelApiClientThreadPool::removeApi(CMirelApiInstance* api) {
    try {
        Kordo::CMutexGuard guard(m_mutex);
        m_apis.erase(api);
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadPool::removeApi");
        return false;
    }
}

bool CMirelApiClientThreadPool::isManagingApi() {
    try {
        Kordo::CMutexGuard guard(m_mutex);
        // The answer holds only while the mutex does: an object may be added or removed as soon as
        // this returns.
        return !m_apis.empty();
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadPool::isManagingApi");
        return false;
    }
}

// The mutex is held throughout, so that choosing the thread, queueing the request and entering the
// id in the map look like one step to other callers.
bool CMirelApiClientThreadPool::place(std::unique_ptr<CMirelApiClientRequest> request,
                                      const char* operation) {
    Kordo::CMutexGuard guard(m_mutex);
    int index = -1;
    // With a size of 3, the first three connects start threads 0, 1 and 2, and the fourth goes to
    // the rotation below. A size of 250 stops at 200, the length of m_threads.
    if (m_threadCount < m_poolSize && m_threadCount < kMaxThreads) {
        auto thread = std::make_unique<CMirelApiClientThreadTCP>();
        // The thread is stored and counted only once it has started. After a failure the local
        // pointer deletes it, the count is unchanged and the next connect tries again.
        if (!thread->startThread()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "pMirelApiClientThreadTCP->StartThread() failed [%s]", operation);
            return false;
        }
        index = m_threadCount;
        m_threads[index] = std::move(thread);
        ++m_threadCount;
    } else {
        // The index moves on even past the chosen thread, so the next search starts after it. With
        // three threads, a start at 1 and thread 1 full, thread 2 is taken and the next search
        // begins at 0. If all are full, the search visits 1, 2 and 0, returns to 1 and ends with
        // index still -1.
        const int start = m_nextIndex;
        do {
            if (m_threads[m_nextIndex]->areThereFDAvailable()) {
                index = m_nextIndex;
            }
            m_nextIndex = (m_nextIndex + 1) % m_threadCount;
        } while (index < 0 && m_nextIndex != start);
        if (index < 0) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "The limit of 64 connections per thread have been reached. Extent the number of threads if "
                "you want to manage more connections. Corrent Pool thread count is [%d] [%s]",
                m_poolSize, operation);
            return false;
        }
    }
    // Read now because the request is moved away below, while the id is still needed for the map.
    const int connID = request->connID;
    // A thread that ended takes no request: the connect is refused here
    // rather than lost there.
    if (!m_threads[index]->enqueueMessage(std::move(request))) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "thread[%d] takes no more connections [%s]",
                      index, operation);
        return false;
    }
    // Entered only after the thread has accepted the request, so a refused connect leaves no
    // entry. The thread may already be working on it, but a lookup by threadOf waits for the mutex
    // and finds the entry.
    m_connections[connID] = index;
    return true;
}

// The connect runs later on another thread, when the caller's buffers may be gone, so the texts
// are stored in the request itself. Null texts become empty ones. True means only that the request
// was queued.
bool CMirelApiClientThreadPool::queueConnect(const char* operation, int message, const char* address,
                                             int port, const char* context, const char* user,
                                             const char* password, int tag,
                                             CMirelApiEventManager* eventManager, int connID,
                                             CMirelApiInstance* api) {
    try {
        auto request = std::make_unique<CMirelApiClientRequest>();
        request->message = message;
        request->port = port;
        request->address = address != nullptr ? address : "";
        request->tag = tag;
        request->eventManager = eventManager;
        request->connID = connID;
        request->api = api;
        request->context = context != nullptr ? context : "";
        request->user = user != nullptr ? user : "";
        request->password = password != nullptr ? password : "";
        return place(std::move(request), operation);
    } catch (const std::bad_alloc&) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "", "pBag malloc() failed [%s]", operation);
        return false;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", operation);
        return false;
    }
}

bool CMirelApiClientThreadPool::connectTCP(const char* address, int port, int tag,
                                           CMirelApiEventManager* eventManager, int connID,
                                           CMirelApiInstance* api) {
    return queueConnect("CMirelApiClientThreadPool::connectTCP", CMirelApiClientRequest::CONNECT_SERVICE,
                        address, port, nullptr, nullptr, nullptr, tag, eventManager, connID, api);
}

bool CMirelApiClientThreadPool::connectGateway(const char* address, int port, const char* context,
                                               const char* user, const char* password, int tag,
                                               CMirelApiEventManager* eventManager, int connID,
                                               CMirelApiInstance* api) {
    return queueConnect("CMirelApiClientThreadPool::connectGateway", CMirelApiClientRequest::CONNECT_GATEWAY,
                        address, port, context, user, password, tag, eventManager, connID, api);
}

// The mutex covers the lookup alone, and the thread is returned without it, so callers can send or
// wait without blocking the rest of the pool.
CMirelApiClientThreadTCP* CMirelApiClientThreadPool::threadOf(int connID, const char* operation) {
    int index = -1;
    {
        Kordo::CMutexGuard guard(m_mutex);
        auto found = m_connections.find(connID);
        if (found == m_connections.end()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Unknown connID. [%s]", operation);
            return nullptr;
        }
        index = found->second;
    }
    if (index < 0 || index >= kMaxThreads) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Invalid threadIndex value. [%s]", operation);
        return nullptr;
    }
    // Threads are deleted only with the pool, which no API object outlives.
    return m_threads[index].get();
}

// True means that the id is no longer routed, not that the close was confirmed: the result of the
// wait is not examined, and the entry is erased even when the time runs out. An unknown id returns
// false, which is also what a second disconnect of the same id gets.
bool CMirelApiClientThreadPool::disconnectTCP(int connID) {
    try {
        CMirelApiClientThreadTCP* thread = threadOf(connID, "CMirelApiClientThreadPool::disconnectTCP");
        if (thread == nullptr) {
            return false;
        }
        if (thread->isCallerInside()) {
            // The thread would wait for itself: the close happens here.
            thread->doCloseConnection(connID);
        } else {
            // Shared between this caller and the request, so that it still exists for the thread
            // if the wait here ends first.
            auto done = std::make_shared<CMirelApiCloseDone>();
            auto request = std::make_unique<CMirelApiClientRequest>();
            request->message = CMirelApiClientRequest::CLOSE;
            request->connID = connID;
            request->done = done;
            // A thread that has ended has closed its connections already.
            if (thread->enqueueMessage(std::move(request))) {
                done->wait(kCloseWaitMs);
            }
        }
        // The mutex is taken only after the close, because a callback run by the closing thread
        // may need it. Until the entry is erased, lookups of this id still lead to the thread.
        Kordo::CMutexGuard guard(m_mutex);
        m_connections.erase(connID);
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadPool::disconnectTCP");
        return false;
    }
}

// The pool is destroyed only once no API object uses it, so nothing else
// reaches it any more.
void CMirelApiClientThreadPool::destroyAllTCPThreads() {
    // All threads are told to stop before any is waited for, so they wind down side by side within
    // the shared limit. If the first needs 5000 ms, the others have had the same time and 500 ms
    // remain for them.
    for (int i = 0; i < m_threadCount; ++i) {
        m_threads[i]->stop();
    }
    // One budget for all threads of the pool.
    const int64_t deadline = Kordo::MonotonicMs() + kStopBudgetMs;
    for (int i = 0; i < m_threadCount; ++i) {
        CMirelApiClientThreadTCP* thread = m_threads[i].get();
        // A caller inside a thread (a callback destroying the pool) would
        // wait for itself: that thread ends by itself once it returns.
        if (!thread->isCallerInside()) {
            while (!thread->isStopped() && Kordo::MonotonicMs() < deadline) {
                Kordo::SleepMs(10);
            }
        }
        // Asked once more after the wait, so a thread that has stopped by now is still freed when
        // the budget is already used up. ReleaseThread is called only on a stopped thread.
        if (thread->isStopped() && thread->ReleaseThread()) {
            m_threads[i].reset();
        } else {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Failed to stop thread! [CMirelApiClientThreadPool::destroyAllTCPThreads]");
            // Left running, and never deleted under itself.
            (void)m_threads[i].release();
        }
    }
    // Both branches above have emptied their slots, so with the count at zero another call finds
    // nothing to stop.
    m_threadCount = 0;
    m_connections.clear();
}
