// A client connection thread's life and loop: the queue of connect and
// close requests, the poll over its connections and its connects under way,
// the keep-alive pass and the lost-connection report. Connecting is in
// client_connect.cpp, the read path and decoding in client_read.cpp, the
// send operations in client_send.cpp.
#include "client_thread.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <optional>

#include "api_factory.h"
#include "api_instance.h"
#include "callbacks.h"
#include "globals.h"
#include "kordo/threads.h"
#include "trace.h"
#include "transaction_manager.h"

namespace {

// Waits in poll: with connections, and with none.
constexpr unsigned long kPollWaitMs = 200;
constexpr unsigned long kIdleWaitMs = 100;
// A failed poll comes back at once, so without this pause the loop would spin and flood the trace.
// The pause is a plain sleep that the wake-up does not cut short: a stop or a new request can wait
// up to 500 ms here.
constexpr unsigned kPollErrorPauseMs = 500;

}  // namespace

// ---------------------------------------------------------------- helpers

void CMirelApiCloseDone::signal() {
    {
        // The flag is set under the lock that wait() tests it under, so a signal cannot fall
        // between a waiter's test and its sleep and be lost.
        std::lock_guard<std::mutex> guard(m_lock);
        m_done = true;
    }
    m_signalled.notify_all();
}

bool CMirelApiCloseDone::wait(unsigned long ms) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The predicate is tested before sleeping, so a signal that came first returns true at once,
    // and a spurious wake-up goes back to waiting for the rest of the time. m_done is not reset:
    // one object serves one request.
    return m_signalled.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_done; });
}

CMirelApiClientRequest::~CMirelApiClientRequest() {
    if (!password.empty()) {
        // explicit_bzero, since the compiler may drop a plain memset on memory that is about to be
        // released.
        explicit_bzero(password.data(), password.size());
    }
}

void CMirelApiClientThreadTCP::CSendMutex::lock() {
    m_mutex.Lock(Kordo::INFINITE);
    // The depth is touched only with the mutex held and so needs no atomic. Two nested locks by
    // one thread take it 0, 1, 2 and store the holder once; the first unlock brings it to 1 and
    // leaves the holder, the second brings it to 0 and clears it.
    if (m_depth++ == 0) {
        m_holder.store(Kordo::CurrentThreadID());
    }
}

void CMirelApiClientThreadTCP::CSendMutex::unlock() {
    if (--m_depth == 0) {
        // Cleared before the mutex is released. The other way round, the next thread could already
        // have stored its ID, and this store would wipe it.
        m_holder.store(0);
    }
    m_mutex.Unlock();
}

bool CMirelApiClientThreadTCP::CSendMutex::heldByCurrentThread() const {
    // Exact for the caller without taking the mutex: only the calling thread stores its own ID, so
    // another thread locking or unlocking meanwhile can change the value but not this answer.
    return m_holder.load() == Kordo::CurrentThreadID();
}

// ---------------------------------------------------------------- life

CMirelApiClientThreadTCP::CMirelApiClientThreadTCP()
    : m_reader(static_cast<size_t>(std::max(MirelApiConfiguration().getMaxFrameBytes(),
                                            static_cast<int>(MIRELAPI_FRAME_HEADER_BYTES)))) {
    if (!m_wakeup.IsValid()) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
            "EventInitialize() failed with error[%d] [CMirelApiClientThreadTCP::CMirelApiClientThreadTCP()]",
            m_wakeup.LastError());
    }
}

CMirelApiClientThreadTCP::~CMirelApiClientThreadTCP() {
    // Stopped here, while OnTimer's override and the members it uses still exist; once the base
    // destructor runs they are gone.
    StopTimer(1);
}

bool CMirelApiClientThreadTCP::startThread() {
    try {
        // The new thread gets a bare pointer to this object, so the object has to outlive it. That
        // is why ReleaseThread comes before destruction.
        const long rc = Kordo::ThreadCreate(&CMirelApiClientThreadTCP::ThreadMain, this, &m_threadHandle);
        if (rc != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "ThreadCreate() failed with Error[%d] [CMirelApiClientThreadTCP::startThread()]",
                          static_cast<int>(rc));
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Thread created on CMirelApiClientThreadTCP[%p]", static_cast<void*>(this));
        // Set only after the thread was created, so that ReleaseThread does not wait on a handle
        // that was never filled in.
        m_started = true;
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::StartThread");
        return false;
    }
}

void CMirelApiClientThreadTCP::stop() {
    // The flag goes first, then the wake-up: a loop woken from its poll must already read false,
    // or it would go back to waiting for a whole pass.
    m_running.store(false);
    m_wakeup.Wake();
}

bool CMirelApiClientThreadTCP::ReleaseThread() {
    try {
        // Nothing to wait for, either because the thread was never created or because an earlier
        // call has already waited for it. A failed wait leaves m_started set, so the call can be
        // made again.
        if (!m_started) {
            return true;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Waiting thread on CMirelApiClientThreadTCP[%p]", static_cast<void*>(this));
        const long rc = Kordo::WaitForThreadTerm(m_threadHandle, Kordo::INFINITE);
        if (rc != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Wait failed on CMirelApiClientThreadTCP[%p] with error[%ld]",
                          static_cast<void*>(this), rc);
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "Wait ok on CMirelApiClientThreadTCP[%p]",
                      static_cast<void*>(this));
        m_started = false;
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::ReleaseThread");
        return false;
    }
}

bool CMirelApiClientThreadTCP::isCallerInside() const {
    const unsigned long caller = Kordo::CurrentThreadID();
    return m_threadId.load() == caller || m_timerThreadId.load() == caller ||
           m_sendMutex.heldByCurrentThread();
}

unsigned CMirelApiClientThreadTCP::ThreadMain(void* self) {
    static_cast<CMirelApiClientThreadTCP*>(self)->svc();
    return 0;
}

// ---------------------------------------------------------------- requests

bool CMirelApiClientThreadTCP::areThereFDAvailable() {
    try {
        int reserved = 0;
        {
            // The queue lock covers only this copy and is released before the registry is asked,
            // which keeps it out of the registry's locking.
            std::lock_guard<std::mutex> guard(m_queueLock);
            if (m_ended.load()) {
                return false;
            }
            reserved = m_reserved;
        }
        // The reserved count was read first. A connect that gets registered in between is counted
        // twice rather than not at all, so the answer errs towards full. With 60 registered and 3
        // reserved the sum is 63 and one more fits; with 4 reserved it is 64 and the thread is
        // full.
        return m_registry.getConnectionCount() + reserved < kMaxConnections;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::areThereFDAvailable");
        return false;
    }
}

bool CMirelApiClientThreadTCP::enqueueMessage(std::unique_ptr<CMirelApiClientRequest> request) {
    try {
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            // Tested under the same lock that failQueuedRequests holds while it sets the flag and
            // empties the queue. A request is therefore either refused here or in the queue in
            // time to be failed there; none is left lying in it.
            if (m_ended.load()) {
                return false;
            }
            // A close needs no room. A connect takes its place now, before the thread gets to it,
            // so that the next placement decision already sees it.
            if (request->message != CMirelApiClientRequest::CLOSE) {
                ++m_reserved;
                request->reserved = true;
            }
            m_queue.push_back(std::move(request));
        }
        if (!m_wakeup.Wake()) {
            // Queued all the same: the thread finds it on its next pass.
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "SignalEvent() failed with error[%d] [CMirelApiClientThreadTCP::enqueueMessage()]",
                          m_wakeup.LastError());
        }
        // True says that the request was queued, not that it succeeded: a connect's outcome
        // reaches the application as a connection status.
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "push_back() failed [CMirelApiClientThreadTCP::enqueueMessage()]");
        return false;
    }
}

bool CMirelApiClientThreadTCP::dequeueMessage(std::unique_ptr<CMirelApiClientRequest>& request) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_queue.empty()) {
        return false;
    }
    // Oldest first, so a close queued after the connect it refers to is handled after that connect
    // was started.
    request = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

void CMirelApiClientThreadTCP::handle(std::unique_ptr<CMirelApiClientRequest> request) {
    switch (request->message) {
        case CMirelApiClientRequest::CONNECT_SERVICE:
        case CMirelApiClientRequest::CONNECT_GATEWAY:
            startConnect(std::move(request));
            break;
        case CMirelApiClientRequest::CLOSE:
            // The ID may belong to a connect that is still under way, which the registry does not
            // hold yet; only when there is none is it looked up as a registered connection.
            if (!abandonConnect(request->connID)) {
                doCloseConnection(request->connID);
            }
            // Signalled whatever the close returned, even for an unknown ID: the requester waits
            // for the request to be handled, not for a success. It comes after the close, so a
            // loss report made by this thread has already run.
            if (request->done) {
                request->done->signal();
            }
            break;
        default:
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Unknown msg_type[%d] [CMirelApiClientThreadTCP::svc]", request->message);
            break;
    }
}

void CMirelApiClientThreadTCP::failQueuedRequests() {
    std::deque<std::unique_ptr<CMirelApiClientRequest>> queued;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        // Set in the same locked step that takes the queue, so enqueueMessage cannot add a request
        // behind the swap.
        m_ended.store(true);
        queued.swap(m_queue);
        // The total and the flag of each request are cleared together. A request still marked as
        // reserved could later be given back against a total that is already zero.
        m_reserved = 0;
        for (auto& request : queued) {
            request->reserved = false;
        }
    }
    // Worked through from the local queue with the lock released, because reporting a failed
    // connect can call into the application, which may queue or ask for room again.
    for (auto& request : queued) {
        if (request->message == CMirelApiClientRequest::CLOSE) {
            if (request->done) {
                request->done->signal();
            }
        } else {
            reportConnectFailed(*request, "(1)");
        }
    }
}

// ---------------------------------------------------------------- the loop

void CMirelApiClientThreadTCP::svc() {
    // Stored before anything that can run a callback, the failure path below included, so that
    // isCallerInside recognises this thread from the start.
    m_threadId.store(Kordo::CurrentThreadID());
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "CMirelApiClientThreadTCP started");
    const int period = MirelApiConfiguration().getMirelApiKeepAlivePeriodMs();
    // A period of zero or less is refused before StartTimer is called, which also keeps a negative
    // value from turning into a huge unsigned one.
    if (period <= 0 || StartTimer(static_cast<unsigned>(period), -1) == 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Failed to start keep alive timer. [CMirelApiClientThreadTCP::svc]");
        // No connection could be kept alive here: nothing queued is made,
        // and the pool places nothing more on this thread.
        failQueuedRequests();
        m_stopped.store(true);
        return;
    }

    std::vector<pollfd> unused;
    std::vector<CMirelApiTCPConnection*> live;
    std::vector<CMirelApiTCPConnection*> polled;
    Kordo::CPollSet set;
    while (m_running.load()) {
        // The try is inside the loop: an exception costs the rest of one pass, not the thread and
        // its other connections.
        try {
            std::unique_ptr<CMirelApiClientRequest> request;
            if (dequeueMessage(request)) {
                handle(std::move(request));
            }
            // Handling a request can run callbacks and take a while, so a stop asked for meanwhile
            // is honoured before the poll is set up.
            if (!m_running.load()) {
                break;
            }
            // Built afresh in each pass, as the request just handled or a loss report may have
            // changed which connections there are.
            m_registry.fillSelectSets(unused, live);
            selectPolled(live, polled);
            set.Clear();
            // The order matters: a connection's position in polled is its index in the set, and
            // the connects follow on. With 3 connections and 2 connects, indexes 0 to 2 are the
            // connections and 3 to 4 the connects, and serveConnecting is given 3 as its first.
            for (CMirelApiTCPConnection* record : polled) {
                set.Add(record->socket().Handle(), Kordo::CPollSet::READABLE);
            }
            // Connects under way wait in the same poll, after the connections.
            for (const CPendingConnect& pending : m_connecting) {
                set.Add(pending.socket->Handle(), Kordo::CPollSet::WRITABLE);
            }
            bool queued = false;
            {
                // Looked at after one request was taken. If five were waiting, the first four
                // passes poll with a wait of 0 and the fifth, with the queue empty, waits again.
                std::lock_guard<std::mutex> guard(m_queueLock);
                queued = !m_queue.empty();
            }
            // Requests waiting are taken one per pass, without a pause.
            const bool idle = polled.empty() && m_connecting.empty();
            const unsigned long waitMs = queued ? 0 : (idle ? kIdleWaitMs : kPollWaitMs);
            // A request queued after the check above is not delayed by the full wait, since
            // enqueueMessage wakes this poll through m_wakeup.
            const int ready = set.Wait(waitMs, &m_wakeup);
            if (ready < 0) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "select() failed [CMirelApiClientThreadTCP::svc] Error[%d]", set.LastError());
                Kordo::SleepMs(kPollErrorPauseMs);
                // After a failed poll the readiness results mean nothing, so the pass ends without
                // reading or completing connects.
                continue;
            }
            if (!m_running.load()) {
                break;
            }
            // Every connection gets its turn in every pass, each read bounded.
            for (size_t i = 0; i < polled.size(); ++i) {
                const unsigned events = set.Ready(static_cast<int>(i));
                // Failure is tested first: a connection flagged both failed and readable is
                // reported lost and not read in this pass.
                if ((events & Kordo::CPollSet::FAILED) != 0) {
                    connectionLost(polled[i]->connectionID());
                } else if ((events & Kordo::CPollSet::READABLE) != 0) {
                    serveReadable(*polled[i]);
                }
            }
            // Reached also when the poll timed out with nothing ready. A peer that stops in the
            // middle of a frame makes no socket ready, so its overdue frame is found only because
            // this runs regardless.
            closeOverdueFrames(polled);
            serveConnecting(set, polled.size());
        } catch (...) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                          "CMirelApiClientThreadTCP::svc");
        }
    }

    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "Stopping timer [CMirelApiClientThreadTCP::svc]");
    // The timer goes first, so that keep-alive passes do not start on connections that are about
    // to be closed.
    StopTimer(1);
    m_registry.closeAllConnections();
    failConnecting();
    // Requests could still be queued up to this point; they are failed or completed here, and
    // later ones are refused.
    failQueuedRequests();
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "CMirelApiClientThreadTCP stopped");
    // Last of all: whoever sees stopped may go on to ReleaseThread, so by then the connections,
    // the connects and the queue have been dealt with.
    m_stopped.store(true);
}

void CMirelApiClientThreadTCP::markEnded(int32_t connID) {
    std::lock_guard<std::mutex> guard(m_endedLock);
    // Marking twice is harmless in a set, and normal: doCloseConnection marks the ID and then
    // connectionLost marks it again.
    m_endedIDs.insert(connID);
}

bool CMirelApiClientThreadTCP::isEnded(int32_t connID) {
    std::lock_guard<std::mutex> guard(m_endedLock);
    return m_endedIDs.count(connID) != 0;
}

void CMirelApiClientThreadTCP::selectPolled(const std::vector<CMirelApiTCPConnection*>& live,
                                            std::vector<CMirelApiTCPConnection*>& polled) {
    polled.clear();
    // Held until the swap below. A mark added between the scan and the swap would otherwise be
    // thrown away with the old set.
    std::lock_guard<std::mutex> guard(m_endedLock);
    std::unordered_set<int32_t> stillLive;
    for (CMirelApiTCPConnection* record : live) {
        const int32_t connID = record->connectionID();
        if (m_endedIDs.count(connID) != 0) {
            // Its loss is being reported elsewhere: its shut-down socket
            // would only wake the poll again and again.
            stillLive.insert(connID);
        } else {
            polled.push_back(record);
        }
    }
    // Keeps only the marks of connections still in the registry, so the set does not grow for the
    // life of the thread. With marks 4 and 9 and live connections 4 and 7, only 7 is polled, 4
    // stays marked and 9 is forgotten.
    m_endedIDs.swap(stillLive);
}

// ---------------------------------------------------------------- keep-alive

void CMirelApiClientThreadTCP::OnTimer(uint64_t) {
    // A callback of a loss found here may disconnect or destroy: for the
    // length of the pass this thread counts as inside, and never waits for
    // the connection thread.
    m_timerThreadId.store(Kordo::CurrentThreadID());
    try {
        std::map<int32_t, int32_t> numbers;
        // The pass walks its own list, so a connection may be gone by its turn; sendKeepAlive
        // looks each one up again.
        m_registry.getConnectionsForKeepAlive(numbers);
        for (const auto& [connID, number] : numbers) {
            if (!m_running.load()) {
                break;
            }
            sendKeepAlive(connID, number);
        }
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::OnTimer");
    }
    // Placed after the catch, so it also runs when the pass threw. Left set, it would make
    // isCallerInside go on treating the timer's thread as inside between passes.
    m_timerThreadId.store(0);
}

void CMirelApiClientThreadTCP::sendKeepAlive(int32_t connID, int32_t number) {
    try {
        // The send mutex orders taking the connection against its close; the
        // close, and the loss report it makes, come after it is released.
        bool timedOut = false;
        std::optional<CMirelApiHeldConnection> record;
        {
            SendLock lock(m_sendMutex);
            // True means alive.
            timedOut = !m_registry.isKeepAliveTimedOut(connID);
            // Leaves the optional empty for a connection whose loss has begun, which is skipped
            // without a word below. An optional that is filled but tests false is a different
            // case: the registry did not know the ID, and that is traced.
            if (!timedOut && !isEnded(connID)) {
                record.emplace(m_registry, connID);
            }
        }
        if (timedOut) {
            doCloseConnection(connID);
            return;
        }
        if (!record) {
            return;
        }
        if (!*record) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Unknown ConnID[%d]; [CMirelApiClientThreadTCP::sendKeepAlive]", connID);
            return;
        }
        // The send mutex is no longer held, so the frame is built in the message from
        // MirelApiThreadMessage() and not in m_message, which that mutex guards.
        CMirelApiMessage& message = MirelApiThreadMessage();
        if (!BuildLongFrame(message, MIRELAPI_MSG_KEEP_ALIVE_Q, number)) {
            return;
        }
        MirelApiTrace(MIRELAPI_TRACE_DETAILED, "MIRELAPI_TX_KEEP_ALIVE_Q", "ID[%d]", number);
        // The timer serves every connection of the thread: it never waits on
        // one that another thread is sending on or whose peer is not reading.
        // Either way traffic is under way, and the next tick tries again.
        const CMirelApiTCPConnection::IdleSend result =
            (**record).sendFrameIfIdle(message.getMessage(), message.getLength(), ioTimeoutMs());
        // The hold is given up before the close below, so this thread is not itself holding the
        // record it is about to shut down and report lost.
        record.reset();
        if (result == CMirelApiTCPConnection::IDLE_BUSY) {
            MirelApiTrace(MIRELAPI_TRACE_DETAILED, "MIRELAPI_TX_KEEP_ALIVE_Q",
                          "connID[%d] is busy; keep-alive skipped [CMirelApiClientThreadTCP::sendKeepAlive]",
                          connID);
            return;
        }
        // A send can fail just because another thread has shut the socket down in the meantime.
        // That thread has marked the ID and reports the loss, so nothing more is done here.
        if (result == CMirelApiTCPConnection::IDLE_FAILED && !isEnded(connID)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "m_peer.send() failed. connID[%d] [CMirelApiClientThreadTCP::sendKeepAlive]",
                          connID);
            doCloseConnection(connID);
        }
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::sendKeepAlive");
    }
}

// ---------------------------------------------------------------- loss

bool CMirelApiClientThreadTCP::doCloseConnection(int32_t connID) {
    try {
        {
            // Under the send mutex the connection is marked lost, so no send
            // reaches it any more, and shut down; the report runs after.
            SendLock lock(m_sendMutex);
            CMirelApiTCPConnection* record = nullptr;
            if (!m_registry.getSendStream(connID, &record)) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "Unknown ConnID[%d]; [CMirelApiClientThreadTCP::doCloseConnection]", connID);
                return false;
            }
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "closing connection conn[%d] [CMirelApiClientThreadTCP::doCloseConnection]",
                          connID);
            // Marked before the shutdown, because the shutdown can at once make the socket ready
            // or fail a keep-alive send, and both sides consult the mark.
            markEnded(connID);
            // Shut down, not closed: the connection thread may be reading it,
            // and only the record's deletion on that thread closes the socket.
            record->shutdownSocket();
            m_registry.resetSendStream(connID);
        }
        connectionLost(connID);
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::doCloseConnection");
        return false;
    }
}

void CMirelApiClientThreadTCP::connectionLost(int32_t connID) {
    try {
        // The loop calls this directly for a failed socket, without passing through
        // doCloseConnection, so the mark has to be set here too.
        markEnded(connID);
        int32_t tag = 0;
        CMirelApiEventManager* eventManager = nullptr;
        void* owner = nullptr;
        // Not found means that an earlier report has finished and removed the connection; a loss
        // noticed twice ends here.
        if (!m_registry.getEventManager(connID, &tag, &eventManager, &owner)) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Unknown m_ConnectionManager.getEventManager(); probably it has already been removed. "
                "[CMirelApiClientThreadTCP::connectionLost]");
            return;
        }
        auto* api = static_cast<CMirelApiInstance*>(owner);
        // Made from the pointer's value before the object is checked, so the trace below can name
        // it even when it is no longer valid.
        const long long apiID = Kordo::PtrToTraceId(api);
        // The object may have been destroyed by the application. It is touched only once this has
        // accepted it; otherwise there is nobody to report to and the connection is just removed.
        CMirelApiUse use(api);
        if (!use) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Api[%lld] [Invalid API] [CMirelApiClientThreadTCP::connectionLost]", apiID);
            m_registry.removeConnection(connID);
            return;
        }
        if (!MirelApiApiFactory().lockApi(api, connID)) {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "Api[%lld] [g_MirelApiFactory.lockApi() already locked!] "
                          "[CMirelApiClientThreadTCP::connectionLost]",
                          apiID);
            // A connection the object has left behind is reported by nobody:
            // it goes now. One the object still has is being reported by the
            // thread that holds the lock, which removes it.
            if (api->connectionID() != connID) {
                m_registry.removeConnection(connID);
            }
            return;
        }

        MirelApiTransactionTags transactions;
        MirelApiTransactionManager().releaseConnectionTransactions(connID, transactions);
        for (const auto& [TID, transactionTag] : transactions) {
            // Tested before each callback, since the one just made may have retired the object.
            // The loops over subscriptions and inquiries do the same.
            if (api->isRetired()) {
                break;
            }
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "calling [onTransactionStatus] Api[%lld] TID[%d] status[MIRELAPI_STATUS_CRASH] tag[%d]",
                apiID, TID, transactionTag);
            // Each callback has its own try. An exception from the application would otherwise
            // reach the outer catch and skip the remaining reports, the DOWN status and the
            // removal of the connection.
            try {
                eventManager->onTransactionStatus(TID, MIRELAPI_STATUS_CRASH, transactionTag);
            } catch (...) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                              "CMirelApiClientThreadTCP::connectionLost");
            }
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_TID_STATUS",
                          "Api[%lld] TID[%d] status[MIRELAPI_STATUS_CRASH] tag[%d]", apiID, TID,
                          transactionTag);
        }

        MirelApiIdTags subscriptions;
        MirelApiIdTags inquiries;
        // Fills both lists before the first of these callbacks, so the loops run over local copies
        // that a callback cannot change.
        api->subscriptions().TCPApiConnectionLost(subscriptions, inquiries);
        for (const auto& [SID, subscriptionTag] : subscriptions) {
            if (api->isRetired()) {
                break;
            }
            callBackSubscriptionStatus(eventManager, SID, MIRELAPI_STATUS_CRASH, subscriptionTag);
        }
        for (const auto& [ID, inquiryTag] : inquiries) {
            if (api->isRetired()) {
                break;
            }
            callBackInquireData(eventManager, ID, "", MIRELAPI_ASCII, "", 0, MIRELAPI_CHAIN_BROKEN,
                                inquiryTag);
        }

        api->resetConnection(connID);
        {
            // The set is guarded by the send mutex. The block ends before the DOWN callback, which
            // must run without it. Left in place, a switch still pending would outlive its
            // connection.
            SendLock lock(m_sendMutex);
            m_pendingCompression.erase(connID);
        }
        // Comes after the transactions, subscriptions and inquiries, so the application has heard
        // about each of those it is told of before it sees the connection go down.
        callBackConnectionStatus(api, eventManager, MIRELAPI_STATUS_DOWN, tag);
        // The last step. Until then the registry still lists the connection, and its ended mark
        // keeps it out of the poll; afterwards selectPolled drops the mark as well.
        m_registry.removeConnection(connID);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::connectionLost");
    }
}
