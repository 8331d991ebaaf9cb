// The selector's loop and its connections' life: the queue of hand-overs and
// losses, the poll over every connection, registration, loss reports and the
// closes without reports when a listener goes or the selector stops. The
// read path is in selector_read.cpp, the send operations in
// selector_send.cpp.
#include "selector.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "event_callbacks.h"
#include "globals.h"
#include "kordo/platform.h"
#include "kordo/threads.h"
#include "listener_thread_pool.h"
#include "mirelapi/mirelapi.h"
#include "subscription_manager.h"
#include "trace.h"
#include "transaction_manager.h"

namespace {

// This bounds one wait of the loop, so the check for overdue frames runs at least about twice a
// second on a quiet selector. It is also the pause after a failed poll.
constexpr unsigned kPollWaitMs = 500;

}  // namespace

// A wake-up that could not be created is traced and construction goes on. The registry is handed
// this selector as the target for the losses its keep-alive check finds, which come back through
// postConnectionLost.
CMirelApiListenerThreadSelector::CMirelApiListenerThreadSelector(CMirelApiListenerThreadPool& pool, int index)
    : m_pool(pool), m_index(index), m_reader(kMaxFrameBytes) {
    if (!m_wakeup.IsValid()) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "EventInitialize() failed with error[%d] "
                      "[CMirelApiListenerThreadSelector::CMirelApiListenerThreadSelector()]",
                      m_wakeup.LastError());
    }
    m_registry.setThreadSelector(this);
}

CMirelApiListenerThreadSelector::~CMirelApiListenerThreadSelector() {
    try {
        // The timer goes first because its tick runs OnTimer, which works on m_registry, a member
        // that is about to be destroyed.
        StopTimer(1);
        // The wait is skipped when startThread failed, as there is no thread then, and when the
        // pool has already waited, because a thread can be joined once.
        if (m_started && !m_joined) {
            stop();
            WaitForThreadTerm();
        }
        m_registry.setThreadSelector(nullptr);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::~CMirelApiListenerThreadSelector");
    }
}

// ---------------------------------------------------------------- completion

CMirelApiSelectorCompletion::Ticket::Ticket(std::shared_ptr<CMirelApiSelectorCompletion> completion)
    : m_completion(std::move(completion)) {
    // The count goes up when the ticket is made, so the requester has to create its tickets before
    // it calls wait; with none outstanding, wait returns true at once.
    std::lock_guard<std::mutex> lock(m_completion->m_lock);
    ++m_completion->m_pending;
}

// The ticket's shared pointer keeps the mutex and the condition variable alive here, even if the
// requester has timed out and dropped its own reference.
CMirelApiSelectorCompletion::Ticket::~Ticket() {
    {
        std::lock_guard<std::mutex> lock(m_completion->m_lock);
        --m_completion->m_pending;
    }
    m_completion->m_changed.notify_all();
}

bool CMirelApiSelectorCompletion::wait(int64_t ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate is tested before the first sleep and after each wake-up, so a spurious wake-up
    // or the return of one ticket out of three does not end the wait.
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_pending <= 0; });
}

// ---------------------------------------------------------------- thread

bool CMirelApiListenerThreadSelector::startThread() {
    try {
        const int period = MirelApiConfiguration().getMirelApiKeepAlivePeriodMs();
        // A missing timer costs the keep-alive frames and nothing else, so the start goes on. A
        // thread that cannot be created makes the whole start fail, and the timer is stopped
        // again.
        if (StartTimer(static_cast<unsigned>(period), -1) == 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "The keep-alive timer failed to start; the selector works without it. PoolElem[%d] "
                          "[CMirelApiListenerThreadSelector::startThread()]",
                          m_index);
        }
        const long rc = Kordo::ThreadCreate(&ThreadMain, this, &m_threadHandle);
        if (rc != 0) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "ThreadCreate() failed with Error[%ld] [CMirelApiListenerThreadSelector::startThread()]", rc);
            StopTimer(1);
            std::lock_guard<std::mutex> queue(m_queueLock);
            // With no thread to empty the queue, the selector is marked as ended:
            // areThereFDAvailable and enqueueMessage then refuse, and no socket is left in a queue
            // that nobody reads.
            m_ended.store(true);
            return false;
        }
        m_started = true;
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::startThread");
        return false;
    }
}

void CMirelApiListenerThreadSelector::stop() {
    // The flag is cleared before the wake-up. In the other order the thread could drain the
    // wake-up, still see m_running true and sleep through another full wait.
    m_running.store(false);
    m_wakeup.Wake();
}

// The stored ID is 0 until ThreadMain has begun, so the answer is meaningful once the thread runs.
// A caller inside must not wait for this thread, since it would be waiting for itself.
bool CMirelApiListenerThreadSelector::isCallerInside() const {
    return m_threadId.load() == Kordo::CurrentThreadID();
}

unsigned CMirelApiListenerThreadSelector::ThreadMain(void* self) {
    auto* selector = static_cast<CMirelApiListenerThreadSelector*>(self);
    // The ID is stored before the loop starts, so that callbacks made from the loop are already
    // recognised by isCallerInside.
    selector->m_threadId.store(Kordo::CurrentThreadID());
    try {
        selector->svc();
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::svc");
    }
    // This is reached after an exception in svc as well, so whoever watches isTerminated still
    // sees the thread finish.
    selector->m_terminated.store(true);
    return 0;
}

bool CMirelApiListenerThreadSelector::WaitForThreadTerm() {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "Waiting thread on CMirelApiListenerThreadSelector[%p]", static_cast<void*>(this));
    // The thread gets 1000 naps of 1 ms to report its end; one that finishes after 30 ms ends the
    // loop after about 30 passes or fewer. Whatever the result, the join below then waits without
    // limit, so stop() must have been called before.
    for (int i = 0; i < 1000 && !m_terminated.load(); ++i) {
        Kordo::SleepMs(1);
    }
    const long rc = Kordo::WaitForThreadTerm(m_threadHandle, Kordo::INFINITE);
    if (rc != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Wait failed on CMirelApiListenerThreadSelector[%p] with error[%ld]",
                      static_cast<void*>(this), rc);
        return false;
    }
    // This is set after a successful join alone; the destructor reads it to decide whether it
    // still has to wait.
    m_joined = true;
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "Wait ok on CMirelApiListenerThreadSelector[%p]",
                  static_cast<void*>(this));
    return true;
}

int CMirelApiListenerThreadSelector::waitForSockets(std::vector<pollfd>& polled) {
    // The wake-up descriptor goes last, after the connections.
    polled.push_back(pollfd{m_wakeup.Fd(), POLLIN, 0});
    // The deadline is fixed once, so signals cannot stretch the wait: a poll interrupted after 200
    // ms is repeated with the remaining 300 ms, and with 0 when the time is used up.
    const int64_t deadline = Kordo::MonotonicMs() + kPollWaitMs;
    int ready = 0;
    for (;;) {
        const int64_t left = deadline - Kordo::MonotonicMs();
        ready = ::poll(polled.data(), polled.size(), left > 0 ? static_cast<int>(left) : 0);
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    // errno is saved straight away, because the calls that follow may overwrite it.
    const int error = errno;
    const pollfd wakeup = polled.back();
    // Taking the wake-up entry off again restores the pairing of polled[i] with records[i] on
    // which serveReadable relies.
    polled.pop_back();
    if (ready < 0) {
        return -Kordo::TranslateSocketErrno(error);
    }
    if (wakeup.revents != 0) {
        m_wakeup.Drain();
        // The wake-up is not a socket and leaves the count: 3 ready descriptors including it give
        // 2, and a wake-up alone gives 0, so the loop goes back to the queue without scanning the
        // connections.
        --ready;
    }
    return ready;
}

void CMirelApiListenerThreadSelector::svc() {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "TCP selector thread started. PoolElem[%d] [CMirelApiListenerThreadSelector::svc]",
                  m_index);
    std::vector<pollfd> polled;
    std::vector<CMirelApiTCPConnection*> records;
    while (m_running.load()) {
        // The queue comes before the poll sets are filled, so a connection registered in this pass
        // is already part of the wait that follows.
        handleQueuedMessages();
        if (!m_running.load()) {
            break;
        }
        const bool any = m_registry.fillSelectSets(polled, records);
        // Without connections this waits only for the queue.
        const int ready = waitForSockets(polled);
        if (ready < 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "select() failed. Error[%d] [CMirelApiListenerThreadSelector::svc]", -ready);
            // A poll that fails at once on each call would otherwise spin the thread; the queue is
            // still looked at after the pause.
            Kordo::SleepMs(kPollWaitMs);
            continue;
        }
        if (!m_running.load()) {
            break;
        }
        if (any && ready > 0) {
            serveReadable(polled, records);
        }
        // Reading comes first, so a frame whose last bytes have just arrived can complete before
        // its age is checked. The check also runs when nothing was ready, which is the usual state
        // of a client that stalled in mid-frame.
        if (any) {
            closeOverdueFrames(records);
        }
    }
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        // Setting m_ended and clearing the queue under one lock leaves no gap: enqueueMessage
        // tests the flag under the same lock, so no message can slip in after the clear. Dropping
        // the messages also gives back the tickets they carry, which releases a waiting requester.
        m_ended.store(true);
        m_queue.clear();  // connections never registered are closed here
        m_reserved = 0;
    }
    // This runs after the queue lock is released, because it calls into the pool, and the pool
    // mutex comes before the queue lock in the lock order.
    closeAllConnections();
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "TCP selector thread stopped. PoolElem[%d] [CMirelApiListenerThreadSelector::svc]",
                  m_index);
}

void CMirelApiListenerThreadSelector::handleQueuedMessages() {
    std::deque<CMirelApiSelectorMessage> taken;
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        // The swap keeps the lock short, so handlers and the callbacks they make run without it. A
        // message posted meanwhile goes to the now empty m_queue and is taken on the next pass.
        taken.swap(m_queue);
    }
    // The whole queue in one pass: a burst of connections is registered at
    // once, not one per wait.
    for (CMirelApiSelectorMessage& message : taken) {
        // A stop in the middle of a burst leaves the rest unhandled; those messages are destroyed
        // with the local queue, which closes their sockets and gives back their tickets.
        if (!m_running.load()) {
            return;
        }
        switch (message.type) {
            case CMirelApiSelectorMessage::NEW_CONNECTION:
                if (message.connection != nullptr) {
                    manageConnection(*message.connection);
                }
                break;
            case CMirelApiSelectorMessage::CONNECTION_LOST:
                connectionLost(message.connID);
                break;
            case CMirelApiSelectorMessage::CLOSE_OWNED:
                closeConnectionsOf(message.owner);
                // The ticket is given back as soon as this request is done. Otherwise it would
                // stay with the local queue until the whole burst had been handled, and the
                // requester would wait for unrelated work.
                message.done.reset();
                break;
            default:
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "Unknown msg_type[%d] PoolElem[%d] [CMirelApiListenerThreadSelector::svc]",
                              message.type, m_index);
                break;
        }
    }
}

void CMirelApiListenerThreadSelector::serveReadable(const std::vector<pollfd>& polled,
                                                    const std::vector<CMirelApiTCPConnection*>& records) {
    for (size_t i = 0; i < records.size() && i < polled.size() && m_running.load(); ++i) {
        CMirelApiTCPConnection& record = *records[i];
        const int32_t connID = record.connectionID();
        // A send on it failed: it is closed here, on its owner's thread.
        if (!record.isAlive()) {
            // The socket is shut before connectionLost, which may remove the connection from the
            // registry. The record is not touched after that call, which is why connID was copied
            // beforehand.
            record.shutdownSocket();
            connectionLost(connID);
            continue;
        }
        const short events = polled[i].revents;
        // POLLNVAL means the descriptor is not open, so there is nothing to read and the
        // connection is dropped directly.
        if ((events & POLLNVAL) != 0) {
            record.shutdownSocket();
            connectionLost(connID);
        } else if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // The read reports an end of stream or a pending error.
            receiveFrom(record);
        }
    }
}

// ---------------------------------------------------------------- placement

bool CMirelApiListenerThreadSelector::areThereFDAvailable() {
    std::lock_guard<std::mutex> queue(m_queueLock);
    // With 60 registered and 3 reserved the sum is 63, so the place is granted and m_reserved
    // becomes 4; the next caller finds 64 and is refused. Test and increment share one lock, so
    // two callers cannot both take the last place.
    if (m_ended.load() || m_registry.getConnectionCount() + m_reserved >= kMaxConnections) {
        return false;
    }
    ++m_reserved;
    return true;
}

void CMirelApiListenerThreadSelector::cancelReservation() {
    std::lock_guard<std::mutex> queue(m_queueLock);
    // The test keeps the count from going below zero when the ending thread has already reset it
    // to 0.
    if (m_reserved > 0) {
        --m_reserved;
    }
}

// The message is taken by value, so a refusal destroys it here together with the socket or ticket
// it holds.
bool CMirelApiListenerThreadSelector::enqueueMessage(CMirelApiSelectorMessage message) {
    try {
        std::lock_guard<std::mutex> queue(m_queueLock);
        if (m_ended.load()) {
            return false;
        }
        m_queue.push_back(std::move(message));
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "push_back() failed [CMirelApiListenerThreadSelector::enqueueMessage()]");
        return false;
    }
    // A failed wake-up is traced and the call still succeeds: the message is in the queue, and the
    // loop takes it on a later pass once its current wait ends.
    if (!m_wakeup.Wake()) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
            "SignalEvent() failed with error[%d] [CMirelApiListenerThreadSelector::enqueueMessage()]",
            m_wakeup.LastError());
    }
    return true;
}

// The loss is queued instead of handled here, so the release of the requests and the callbacks
// happen on the selector's thread and not on the caller's.
bool CMirelApiListenerThreadSelector::postConnectionLost(int32_t connID) {
    CMirelApiSelectorMessage message;
    message.type = CMirelApiSelectorMessage::CONNECTION_LOST;
    message.connID = connID;
    return enqueueMessage(std::move(message));
}

int CMirelApiListenerThreadSelector::getConnectionCount() {
    return m_registry.getConnectionCount();
}

bool CMirelApiListenerThreadSelector::checkKeepAlive() {
    return m_registry.checkKeepAlive();
}

void CMirelApiListenerThreadSelector::OnTimer(uint64_t) {
    m_registry.keepAlive();
}

// ---------------------------------------------------------------- registration and loss

void CMirelApiListenerThreadSelector::manageConnection(CMirelApiNewConnection& connection) {
    // The ID is drawn before the room check, so a refused connection uses one up and the IDs of
    // served connections may have gaps.
    const int32_t connID = MirelApiIDGenerator().getNextID();
    bool stored = false;
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        // The reservation is given back under the same lock that covers storing the connection, so
        // areThereFDAvailable sees it as either reserved or registered and cannot see the place as
        // free in between.
        if (m_reserved > 0) {
            --m_reserved;
        }
        if (m_registry.getConnectionCount() >= kMaxConnections) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "The limit of 64 connections per thread have been reached. Extent the number of threads "
                "if you want to manage more connections. Corrent Pool thread count is [%d] "
                "[CMirelApiListenerThreadSelector::manageConnection]",
                m_pool.threadCount());
        } else {
            stored =
                m_registry.storeConnection(connection.socket.get(), connection.address.c_str(),
                                           connection.tag, connection.eventManager, connID, connection.owner);
        }
    }
    if (!stored) {
        return;  // the socket closes with the record of the hand-over
    }
    (void)connection.socket.release();  // the registry owns it now
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_NEW_TCP_CONN",
                  "Accepted new connection. PoolElem[%d] peer[%s] connID[%d] "
                  "[CMirelApiKernelTCPThread::manageConnection]",
                  m_index, connection.address.c_str(), connID);
    // The pool learns the route before the application hears of the connection, so a callback that
    // answers at once finds its selector. Compression is switched on before the callback too, so
    // that the frames the callback sends follow the switch. The stored service statuses come last.
    m_pool.storeConnection(connID, m_index);
    if (m_pool.isCompressionEnabled()) {
        enableCompression(connID);
    }
    callBackListenerConnection(connection.eventManager, connID, MIRELAPI_STATUS_UP, connection.tag);
    notifyServiceOperationalStatus(connID);
}

void CMirelApiListenerThreadSelector::connectionLost(int32_t connID) {
    // Once a stop has been asked, losses are left to closeAllConnections, which releases the same
    // requests without reporting them.
    if (!m_running.load()) {
        return;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "Lost TCP connection[%d] [CMirelApiListenerThreadSelector::connectionLost]", connID);
    int32_t tag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    // A loss is reported once: the second notice (a keep-alive check that
    // raced with a failed read) finds the connection gone.
    const bool present = static_cast<bool>(CMirelApiHeldConnection(m_registry, connID));
    if (!present || !m_registry.getEventManager(connID, &tag, &eventManager)) {
        MirelApiTrace(
            MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
            "m_ConnectionManager.getEventManager() failed. Probably connID[%d] it has been already removed "
            "[CMirelApiListenerThreadSelector::connectionLost]",
            connID);
        return;
    }
    // The order is what the application sees: first its transactions, subscriptions and inquiries
    // end, then the connection goes down. The pool's route is removed before the DOWN callback, so
    // a send made from it finds no selector. The registry entry goes last.
    releaseConnectionRequests(connID, eventManager, true);
    m_pool.removeConnection(connID);
    callBackListenerConnection(eventManager, connID, MIRELAPI_STATUS_DOWN, tag);
    m_registry.removeConnection(connID);
}

void CMirelApiListenerThreadSelector::releaseConnectionRequests(int32_t connID,
                                                                CMirelApiEventManager* eventManager,
                                                                bool report) {
    MirelApiTransactionTags transactions;
    // Everything is collected and forgotten first, and the callbacks follow from the local lists,
    // so m_inquiryLock is not held while the application runs.
    MirelApiTransactionManager().releaseConnectionTransactions(connID, transactions);
    MirelApiIdTags subscriptions;
    MirelApiIdTags inquiries;
    MirelApiListenerSubscriptions().TCPApiConnectionLost(connID, subscriptions, inquiries);
    {
        std::lock_guard<std::mutex> sent(m_inquiryLock);
        for (auto it = m_inquiryConnections.begin(); it != m_inquiryConnections.end();) {
            // The map is keyed by inquiry ID, so finding those of one connection takes a full
            // scan; erase returns the next element, which keeps the iterator valid.
            it = it->second == connID ? m_inquiryConnections.erase(it) : std::next(it);
        }
    }
    // The release above is complete at this point, so a silent close differs from a reported loss
    // in the callbacks alone.
    if (!report || eventManager == nullptr) {
        return;
    }
    for (const auto& transaction : transactions) {
        const int TID = transaction.first;
        const int tag = transaction.second;
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "calling [onTransactionStatus] TID[%d] status[MIRELAPI_STATUS_CRASH] tag[%d]", TID,
                      tag);
        MirelApiGuarded("CMirelApiListenerThreadSelector::connectionLost",
                        [&] { eventManager->onTransactionStatus(TID, MIRELAPI_STATUS_CRASH, tag); });
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_TID_STATUS",
                      "TID[%d] status[MIRELAPI_STATUS_CRASH] tag[%d]", TID, tag);
    }
    for (const auto& [SID, tag] : subscriptions) {
        callBackSubscriptionStatus(eventManager, SID, MIRELAPI_STATUS_CRASH, tag);
    }
    for (const auto& [ID, tag] : inquiries) {
        // An inquiry has no status callback here: its end is told as an empty answer of size 0
        // whose chain value says broken.
        callBackInquireData(eventManager, ID, "", MIRELAPI_ASCII, "", 0, MIRELAPI_CHAIN_BROKEN, tag);
    }
}

void CMirelApiListenerThreadSelector::closeConnection(int32_t connID) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                  "Closing connection ConnID[%d] [CMirelApiListenerThreadSelector::closeConnection]", connID);
    {
        // The hold ends with this block, before connectionLost removes the connection. An unknown
        // ID is traced and returns without any callback.
        CMirelApiHeldConnection record(m_registry, connID);
        if (!record) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "There is no TCP connection ConnID[%d]; [CMirelApiListenerThreadSelector::closeConnection]",
                connID);
            return;
        }
        (*record).shutdownSocket();
    }
    connectionLost(connID);
}

void CMirelApiListenerThreadSelector::closeAllConnections() {
    // The connections close without reports, but what the listener opened on
    // them is released, and they leave the pool's map.
    std::vector<int32_t> connIDs;
    // The room for 1000 IDs is well above the 64 connections a selector accepts, so the list
    // covers them all.
    m_registry.getAllSendStreams(connIDs, kAllConnections);
    for (int32_t connID : connIDs) {
        releaseConnectionRequests(connID, nullptr, false);
        m_pool.removeConnection(connID);
    }
    // The sockets go after the loop, when the requests are already released and the pool no longer
    // routes sends to these connections.
    m_registry.closeAllConnections();
}

bool CMirelApiListenerThreadSelector::postCloseConnectionsOf(
    void* owner, std::shared_ptr<CMirelApiSelectorCompletion::Ticket> done) {
    CMirelApiSelectorMessage message;
    message.type = CMirelApiSelectorMessage::CLOSE_OWNED;
    message.owner = owner;
    // The ticket travels inside the message, so it comes back even when enqueueMessage refuses,
    // and the requester is not left waiting for a selector that has ended.
    message.done = std::move(done);
    return enqueueMessage(std::move(message));
}

void CMirelApiListenerThreadSelector::closeConnectionsOf(void* owner) {
    // The client sees its connection lost, as for a listener that went
    // away. Nothing is reported: the event manager belongs to the listener
    // being destroyed, and the application may free it right afterwards.
    std::vector<int32_t> connIDs;
    // The loop walks a copied list of IDs, so removing connections on the way does not disturb it.
    m_registry.getAllSendStreams(connIDs, kAllConnections);
    for (int32_t connID : connIDs) {
        void* recordOwner = nullptr;
        // A connection that has gone since the list was made is skipped like one of another owner,
        // so listeners sharing this selector keep theirs.
        if (!m_registry.getEventManager(connID, nullptr, nullptr, &recordOwner) || recordOwner != owner) {
            continue;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Closing connection ConnID[%d]: its listener has been destroyed. PoolElem[%d] "
                      "[CMirelApiListenerThreadSelector::closeConnectionsOf]",
                      connID, m_index);
        releaseConnectionRequests(connID, nullptr, false);
        m_pool.removeConnection(connID);
        {
            // The hold covers the shutdown and is given back before the registry drops the
            // connection.
            CMirelApiHeldConnection record(m_registry, connID);
            if (record) {
                (*record).shutdownSocket();
            }
        }
        m_registry.removeConnection(connID);
    }
}
