#include "selector.h"

#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "event_callbacks.h"
#include "frame_parser.h"
#include "globals.h"
#include "kordo/platform.h"
#include "kordo/threads.h"
#include "listener_thread_pool.h"
#include "message.h"
#include "mirelapi/mirelapi.h"
#include "subscription_manager.h"
#include "trace.h"
#include "transaction_manager.h"

namespace {

constexpr unsigned kPollWaitMs = 500;
// Room for the connection IDs of one pass over all connections.
constexpr size_t kAllConnections = 1000;
constexpr unsigned long kMinSendTimeoutMs = 1000;

// Each thread builds its frames in a builder of its own, so building needs no
// lock shared by the connections of a selector.
CMirelApiMessage& ThreadMessage() {
    thread_local CMirelApiMessage message;
    return message;
}

const char* Text(const char* text) {
    return text != nullptr ? text : "";
}

// Data is written only when there is some: a size of 0 or less sends none.
int32_t DataSize(int32_t size) {
    return size > 0 ? size : 0;
}

bool IsRequest(int type) {
    switch (type) {
        case MIRELAPI_MSG_CONTEXT_ACTIV_Q:
        case MIRELAPI_MSG_SUBMIT_Q:
        case MIRELAPI_MSG_DESTROY_TID:
        case MIRELAPI_MSG_SUBSCRIBE_Q:
        case MIRELAPI_MSG_UNSUBSCRIBE_Q:
        case MIRELAPI_MSG_INQUIRE_Q:
            return true;
        default:
            return false;
    }
}

// A malformed body closes the connection for these requests; for the others
// the frame is only dropped.
bool ClosesOnInvalidBody(int type) {
    return type == MIRELAPI_MSG_CONTEXT_ACTIV_Q || type == MIRELAPI_MSG_SUBMIT_Q ||
           type == MIRELAPI_MSG_SUBSCRIBE_Q || type == MIRELAPI_MSG_INQUIRE_Q;
}

// Holds a record taken with getSendStream until the scope ends.
class CHeldRecord {
public:
    CHeldRecord(CMirelApiTCPConnectionManager& registry, int32_t connID)
        : m_registry(registry), m_connID(connID) {
        m_held = m_registry.getSendStream(connID, &m_record);
    }
    ~CHeldRecord() {
        if (m_held) {
            m_registry.resetSendStream(m_connID);
        }
    }
    CHeldRecord(const CHeldRecord&) = delete;
    CHeldRecord& operator=(const CHeldRecord&) = delete;

    explicit operator bool() const { return m_held; }
    CMirelApiTCPConnection& operator*() const { return *m_record; }

private:
    CMirelApiTCPConnectionManager& m_registry;
    const int32_t m_connID;
    CMirelApiTCPConnection* m_record = nullptr;
    bool m_held = false;
};

}  // namespace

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
        StopTimer(1);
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
    std::lock_guard<std::mutex> lock(m_completion->m_lock);
    ++m_completion->m_pending;
}

CMirelApiSelectorCompletion::Ticket::~Ticket() {
    {
        std::lock_guard<std::mutex> lock(m_completion->m_lock);
        --m_completion->m_pending;
    }
    m_completion->m_changed.notify_all();
}

bool CMirelApiSelectorCompletion::wait(int64_t ms) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_pending <= 0; });
}

// ---------------------------------------------------------------- thread

bool CMirelApiListenerThreadSelector::startThread() {
    try {
        const int period = MirelApiConfiguration().getMirelApiKeepAlivePeriodMs();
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
    m_running.store(false);
    m_wakeup.Wake();
}

bool CMirelApiListenerThreadSelector::isCallerInside() const {
    return m_threadId.load() == Kordo::CurrentThreadID();
}

unsigned CMirelApiListenerThreadSelector::ThreadMain(void* self) {
    auto* selector = static_cast<CMirelApiListenerThreadSelector*>(self);
    selector->m_threadId.store(Kordo::CurrentThreadID());
    try {
        selector->svc();
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::svc");
    }
    selector->m_terminated.store(true);
    return 0;
}

bool CMirelApiListenerThreadSelector::WaitForThreadTerm() {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "Waiting thread on CMirelApiListenerThreadSelector[%p]", static_cast<void*>(this));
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
    m_joined = true;
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "Wait ok on CMirelApiListenerThreadSelector[%p]",
                  static_cast<void*>(this));
    return true;
}

int CMirelApiListenerThreadSelector::waitForSockets(std::vector<pollfd>& polled) {
    // The wake-up descriptor goes last, after the connections.
    polled.push_back(pollfd{m_wakeup.Fd(), POLLIN, 0});
    const int64_t deadline = Kordo::MonotonicMs() + kPollWaitMs;
    int ready = 0;
    for (;;) {
        const int64_t left = deadline - Kordo::MonotonicMs();
        ready = ::poll(polled.data(), polled.size(), left > 0 ? static_cast<int>(left) : 0);
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    const int error = errno;
    const pollfd wakeup = polled.back();
    polled.pop_back();
    if (ready < 0) {
        return -Kordo::TranslateSocketErrno(error);
    }
    if (wakeup.revents != 0) {
        m_wakeup.Drain();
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
            Kordo::SleepMs(kPollWaitMs);
            continue;
        }
        if (!m_running.load()) {
            break;
        }
        if (any && ready > 0) {
            serveReadable(polled, records);
        }
        if (any) {
            closeOverdueFrames(records);
        }
    }
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        m_ended.store(true);
        m_queue.clear();  // connections never registered are closed here
        m_reserved = 0;
    }
    closeAllConnections();
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "TCP selector thread stopped. PoolElem[%d] [CMirelApiListenerThreadSelector::svc]",
                  m_index);
}

void CMirelApiListenerThreadSelector::handleQueuedMessages() {
    std::deque<CMirelApiSelectorMessage> taken;
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
        taken.swap(m_queue);
    }
    // The whole queue in one pass: a burst of connections is registered at
    // once, not one per wait.
    for (CMirelApiSelectorMessage& message : taken) {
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
            record.shutdownSocket();
            connectionLost(connID);
            continue;
        }
        const short events = polled[i].revents;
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
    if (m_ended.load() || m_registry.getConnectionCount() + m_reserved >= kMaxConnections) {
        return false;
    }
    ++m_reserved;
    return true;
}

void CMirelApiListenerThreadSelector::cancelReservation() {
    std::lock_guard<std::mutex> queue(m_queueLock);
    if (m_reserved > 0) {
        --m_reserved;
    }
}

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
    if (!m_wakeup.Wake()) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
            "SignalEvent() failed with error[%d] [CMirelApiListenerThreadSelector::enqueueMessage()]",
            m_wakeup.LastError());
    }
    return true;
}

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
    const int32_t connID = MirelApiIDGenerator().getNextID();
    bool stored = false;
    {
        std::lock_guard<std::mutex> queue(m_queueLock);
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
    m_pool.storeConnection(connID, m_index);
    if (m_pool.isCompressionEnabled()) {
        enableCompression(connID);
    }
    callBackListenerConnection(connection.eventManager, connID, MIRELAPI_STATUS_UP, connection.tag);
    notifyServiceOperationalStatus(connID);
}

void CMirelApiListenerThreadSelector::connectionLost(int32_t connID) {
    if (!m_running.load()) {
        return;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "Lost TCP connection[%d] [CMirelApiListenerThreadSelector::connectionLost]", connID);
    int32_t tag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    // A loss is reported once: the second notice (a keep-alive check that
    // raced with a failed read) finds the connection gone.
    const bool present = static_cast<bool>(CHeldRecord(m_registry, connID));
    if (!present || !m_registry.getEventManager(connID, &tag, &eventManager)) {
        MirelApiTrace(
            MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
            "m_ConnectionManager.getEventManager() failed. Probably connID[%d] it has been already removed "
            "[CMirelApiListenerThreadSelector::connectionLost]",
            connID);
        return;
    }
    releaseConnectionRequests(connID, eventManager, true);
    m_pool.removeConnection(connID);
    callBackListenerConnection(eventManager, connID, MIRELAPI_STATUS_DOWN, tag);
    m_registry.removeConnection(connID);
}

void CMirelApiListenerThreadSelector::releaseConnectionRequests(int32_t connID,
                                                                CMirelApiEventManager* eventManager,
                                                                bool report) {
    MirelApiTransactionTags transactions;
    MirelApiTransactionManager().releaseConnectionTransactions(connID, transactions);
    MirelApiIdTags subscriptions;
    MirelApiIdTags inquiries;
    MirelApiListenerSubscriptions().TCPApiConnectionLost(connID, subscriptions, inquiries);
    {
        std::lock_guard<std::mutex> sent(m_inquiryLock);
        for (auto it = m_inquiryConnections.begin(); it != m_inquiryConnections.end();) {
            it = it->second == connID ? m_inquiryConnections.erase(it) : std::next(it);
        }
    }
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
        callBackInquireData(eventManager, ID, "", MIRELAPI_ASCII, "", 0, MIRELAPI_CHAIN_BROKEN, tag);
    }
}

void CMirelApiListenerThreadSelector::closeConnection(int32_t connID) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                  "Closing connection ConnID[%d] [CMirelApiListenerThreadSelector::closeConnection]", connID);
    {
        CHeldRecord record(m_registry, connID);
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
    m_registry.getAllSendStreams(connIDs, kAllConnections);
    for (int32_t connID : connIDs) {
        releaseConnectionRequests(connID, nullptr, false);
        m_pool.removeConnection(connID);
    }
    m_registry.closeAllConnections();
}

bool CMirelApiListenerThreadSelector::postCloseConnectionsOf(
    void* owner, std::shared_ptr<CMirelApiSelectorCompletion::Ticket> done) {
    CMirelApiSelectorMessage message;
    message.type = CMirelApiSelectorMessage::CLOSE_OWNED;
    message.owner = owner;
    message.done = std::move(done);
    return enqueueMessage(std::move(message));
}

void CMirelApiListenerThreadSelector::closeConnectionsOf(void* owner) {
    // The client sees its connection lost, as for a listener that went
    // away. Nothing is reported: the event manager belongs to the listener
    // being destroyed, and the application may free it right afterwards.
    std::vector<int32_t> connIDs;
    m_registry.getAllSendStreams(connIDs, kAllConnections);
    for (int32_t connID : connIDs) {
        void* recordOwner = nullptr;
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
            CHeldRecord record(m_registry, connID);
            if (record) {
                (*record).shutdownSocket();
            }
        }
        m_registry.removeConnection(connID);
    }
}

// ---------------------------------------------------------------- reading

void CMirelApiListenerThreadSelector::receiveFrom(CMirelApiTCPConnection& record) {
    const int32_t connID = record.connectionID();
    const MirelApiReadPass pass = m_reader.readAvailable(record, *this);
    if (pass.outcome != MIRELAPI_READ_FAILED) {
        return;
    }
    if (pass.fault != MIRELAPI_FRAME_READ_FAILED) {
        const int32_t length = pass.length;
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Invalid message length[%d] connID[%d]; the connection is closed "
                      "[CMirelApiListenerThreadSelector::receiveFrom]",
                      length, connID);
    }
    record.shutdownSocket();
    connectionLost(connID);
}

bool CMirelApiListenerThreadSelector::onFrame(CMirelApiTCPConnection& record, char* frame, int32_t length) {
    m_registry.keepAlive(record.connectionID());
    return dispatch(record, frame, length) && record.isAlive() && m_running.load();
}

void CMirelApiListenerThreadSelector::closeOverdueFrames(const std::vector<CMirelApiTCPConnection*>& records) {
    const int64_t now = Kordo::MonotonicMs();
    for (CMirelApiTCPConnection* record : records) {
        int64_t elapsed = 0;
        if (!m_running.load() || !CMirelApiConnectionReader::frameOverdue(
                                     *record, now, MIRELAPI_LISTENER_RECEIVE_TIMEOUT_MS, &elapsed)) {
            continue;
        }
        // One lost in this pass already is not reported again.
        if (CHeldRecord(m_registry, record->connectionID())) {
            CMirelApiConnectionReader::traceOverdue(elapsed, MIRELAPI_LISTENER_RECEIVE_TIMEOUT_MS);
            record->shutdownSocket();
            connectionLost(record->connectionID());
        }
    }
}

bool CMirelApiListenerThreadSelector::dispatch(CMirelApiTCPConnection& record, char* frame, int32_t length) {
    const int32_t connID = record.connectionID();
    const int type = FrameType(frame);
    if (!MirelApiAcceptsFrameType(MIRELAPI_RECEIVER_LISTENER, type)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Unknowm message. MessageType[%d] [CMirelApiListenerThreadSelector::receiveFrom]",
                      type);
        return true;
    }
    MirelApiFrameBody body;
    const MirelApiFrameFault fault = ParseFrameBody(frame, static_cast<size_t>(length), &body);
    if (fault != MIRELAPI_FRAME_OK) {
        const char* name = MirelApiFrameHandlerName(type);
        if (type == MIRELAPI_MSG_CONTEXT_ACTIV_Q && fault == MIRELAPI_FRAME_INVALID_MESSAGE) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Invalid message. [CMirelApiListenerThreadSelector::onGatewayContextActivationRequest]");
        } else {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [CMirelApiListenerThreadSelector::%s]",
                          MirelApiFrameFaultText(fault), name);
        }
        if (type == MIRELAPI_MSG_CONTEXT_ACTIV_Q) {
            explicit_bzero(frame + MIRELAPI_FRAME_HEADER_BYTES,
                           static_cast<size_t>(length) - MIRELAPI_FRAME_HEADER_BYTES);
        }
        if (fault == MIRELAPI_FRAME_INVALID_MESSAGE && ClosesOnInvalidBody(type) && m_running.load()) {
            closeConnection(connID);
            return false;
        }
        return true;
    }
    if (IsRequest(type)) {
        const bool open = onRequest(connID, body);
        if (type == MIRELAPI_MSG_CONTEXT_ACTIV_Q) {
            // The password must not outlive the callback in the buffer.
            explicit_bzero(frame + MIRELAPI_FRAME_HEADER_BYTES,
                           static_cast<size_t>(length) - MIRELAPI_FRAME_HEADER_BYTES);
        }
        return open;
    }
    switch (type) {
        case MIRELAPI_MSG_KEEP_ALIVE_Q:
            if (m_running.load()) {
                MirelApiTrace(MIRELAPI_TRACE_DETAILED, "MIRELAPI_RX_KEEP_ALIVE_Q", "keepAliveID[%d]",
                              body.id);
            }
            return true;
        case MIRELAPI_MSG_ENABLE_COMPRESSION:
            OnCompressionEnabled(record);
            return true;
        default:
            onAnswer(connID, body);
            return true;
    }
}

bool CMirelApiListenerThreadSelector::onRequest(int32_t connID, MirelApiFrameBody& body) {
    if (!m_running.load()) {
        return true;
    }
    const int type = body.type;
    const char* name = MirelApiFrameHandlerName(type);
    int32_t tag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    if (!m_registry.getEventManager(connID, &tag, &eventManager) || eventManager == nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_ConnectionManager.getEventManager() failed. Bug fixing is required "
                      "[CMirelApiListenerThreadSelector::%s]",
                      name);
        closeConnection(connID);
        return false;
    }
    const char* className = Text(body.strings[0]);
    auto deliver = [&](const char* category, const char* idName, const char* withClass, auto&& call) {
        MirelApiDeliverRequest("CMirelApiListenerThreadSelector", name, category, idName, connID, body,
                               withClass, tag, call);
    };
    switch (type) {
        case MIRELAPI_MSG_CONTEXT_ACTIV_Q: {
            const char* context = Text(body.strings[0]);
            const char* user = Text(body.strings[1]);
            const char* password = Text(body.strings[2]);
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_CONTEXT_ACTIV_Q", "context[%s] user[%s]",
                          context, user);
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "calling [onContextActivationRequest] conn[%d] context[%s] user[%s] tag[%d]",
                          connID, context, user, tag);
            MirelApiGuarded("CMirelApiListenerThreadSelector::onGatewayContextActivationRequest", [&] {
                eventManager->onContextActivationRequest(connID, context, user, password, tag);
            });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_CONTEXT_Q",
                          "conn[%d] context[%s] user[%s] tag[%d]", connID, context, user, tag);
            break;
        }
        case MIRELAPI_MSG_SUBMIT_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBMIT_Q",
                          "clientTID[%d] class[%s] dataType[%d] dataSize[%d]", body.id, className,
                          body.dataType, body.bytes);
            deliver("MIRELAPI_CB_SUBMIT_Q", "TID", className, [&] {
                eventManager->onSubmitRequest(connID, body.id, className, body.dataType, body.data,
                                              body.bytes, tag);
            });
            break;
        case MIRELAPI_MSG_DESTROY_TID:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_DESTROY_TID", "clientTID[%d]", body.id);
            deliver("MIRELAPI_CB_DESTROY_TID_Q", "TID", nullptr,
                    [&] { eventManager->onDestroyTransactionRequest(connID, body.id, tag); });
            break;
        case MIRELAPI_MSG_SUBSCRIBE_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBSCRIBE_Q",
                          "clientSID[%d] class[%s] dataType[%d] dataSize[%d]", body.id, className,
                          body.dataType, body.bytes);
            deliver("MIRELAPI_CB_SUBSCRIBE_Q", "SID", className, [&] {
                eventManager->onSubscribeRequest(connID, body.id, className, body.dataType, body.data,
                                                 body.bytes, tag);
            });
            break;
        case MIRELAPI_MSG_UNSUBSCRIBE_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_UNSUBSCRIBE_Q", "clientSID[%d]", body.id);
            deliver("MIRELAPI_CB_UNSUBSCRIBE_Q", "SID", nullptr,
                    [&] { eventManager->onUnsubscribeRequest(connID, body.id, tag); });
            break;
        case MIRELAPI_MSG_INQUIRE_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_INQUIRE_Q",
                          "clientInquireID[%d] class[%s] dataType[%d] dataSize[%d]", body.id, className,
                          body.dataType, body.bytes);
            deliver("MIRELAPI_CB_INQUIRE_Q", "ID", className, [&] {
                eventManager->onInquireRequest(connID, body.id, className, body.dataType, body.data,
                                               body.bytes, tag);
            });
            break;
        default:
            break;
    }
    return true;
}

bool CMirelApiListenerThreadSelector::subscriptionTag(int32_t connID, int32_t SID, int32_t* tag) {
    CMirelApiSubscriptionManager& subscriptions = MirelApiListenerSubscriptions();
    int32_t owner = -1;
    return subscriptions.getSubscribeTag(SID, tag) && subscriptions.checkForUnsubscribe(SID, &owner) &&
           owner == connID;
}

bool CMirelApiListenerThreadSelector::inquiryTag(int32_t connID, int32_t ID, int32_t* tag) {
    {
        std::lock_guard<std::mutex> sent(m_inquiryLock);
        auto found = m_inquiryConnections.find(ID);
        if (found == m_inquiryConnections.end() || found->second != connID) {
            return false;
        }
    }
    return MirelApiListenerSubscriptions().getInquiryTag(ID, tag);
}

void CMirelApiListenerThreadSelector::forgetInquiry(int32_t ID) {
    std::lock_guard<std::mutex> sent(m_inquiryLock);
    m_inquiryConnections.erase(ID);
}

void CMirelApiListenerThreadSelector::onAnswer(int32_t connID, MirelApiFrameBody& body) {
    const int type = body.type;
    const char* name = MirelApiFrameHandlerName(type);
    int32_t connTag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    if (!m_registry.getEventManager(connID, &connTag, &eventManager) || eventManager == nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_ConnectionManager.getEventManager() failed. Bug fixing is required "
                      "[CMirelApiListenerThreadSelector::%s]",
                      name);
        return;
    }
    // An answer whose ID has no tag for this connection is dropped, traced
    // with the lookup that failed.
    auto known = [&](bool found, const char* failure) {
        if (!found) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [CMirelApiListenerThreadSelector::%s]",
                          failure, name);
        }
        return found;
    };
    const char* marketReplyCode = Text(body.strings[0]);
    const char* spec = Text(body.strings[1]);
    const char* className = Text(body.strings[0]);
    CMirelApiSubscriptionManager& subscriptions = MirelApiListenerSubscriptions();
    int32_t tag = 0;
    switch (type) {
        case MIRELAPI_MSG_SUBMIT_RESP:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBMIT_A",
                "TID[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] dataSize[%d]", body.id,
                body.reply, body.replyCode, marketReplyCode, spec, body.dataType, body.bytes);
            if (!known(MirelApiTransactionManager().getTag(connID, body.id, &tag),
                       "m_ConnectionManager.getTag() failed. Unknown TID!")) {
                return;
            }
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "calling [onSubmitResponse] TID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] "
                "spec[%s] tag[%d]",
                body.id, body.reply, body.bytes, body.replyCode, marketReplyCode, spec, tag);
            MirelApiGuarded("CMirelApiListenerThreadSelector::onSubmitResponse", [&] {
                eventManager->onSubmitResponse(body.id, body.reply, body.dataType, body.data, body.bytes,
                                               body.replyCode, marketReplyCode, spec, tag);
            });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBMIT_A",
                          "TID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] spec[%s] tag[%d]",
                          body.id, body.reply, body.bytes, body.replyCode, marketReplyCode, spec, tag);
            break;
        case MIRELAPI_MSG_TID_STATUS:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_TID_STATUS", "TID[%d] status[%d]", body.id,
                          body.status);
            if (!known(MirelApiTransactionManager().getTag(connID, body.id, &tag),
                       "g_MirelApiTransactionManager.getTag() failed. Unknown ID")) {
                return;
            }
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "calling [onTransactionStatus] TID[%d] status[%d] tag[%d]", body.id, body.status,
                          tag);
            MirelApiGuarded("CMirelApiListenerThreadSelector::onTransactionStatus",
                            [&] { eventManager->onTransactionStatus(body.id, body.status, tag); });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_TID_STATUS", "TID[%d] status[%d] tag[%d]",
                          body.id, body.status, tag);
            break;
        case MIRELAPI_MSG_SUBSCRIBE_RESP:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBSCRIBE_A",
                "SID[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] dataSize[%d]", body.id,
                body.reply, body.replyCode, marketReplyCode, spec, body.dataType, body.bytes);
            if (!known(subscriptionTag(connID, body.id, &tag),
                       "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID")) {
                return;
            }
            if (body.reply == 0) {
                MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                              "Server rejected subscription request; I remove SID[%d] ", body.id);
                subscriptions.destroyApiTCPSubscription(body.id);
            }
            callBackSubscribeResponse(eventManager, body.id, body.reply, body.dataType, body.data, body.bytes,
                                      body.replyCode, marketReplyCode, spec, tag);
            break;
        case MIRELAPI_MSG_SUBSCRIBE_DATA:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBSCRIBE_DATA",
                          "SID[%d] class[%s] dataType[%d] dataSize[%d]", body.id, className, body.dataType,
                          body.bytes);
            if (!known(subscriptionTag(connID, body.id, &tag),
                       "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID")) {
                return;
            }
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "calling [onSubscribeData] SID[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]",
                          body.id, className, body.dataType, body.bytes, tag);
            MirelApiGuarded("CMirelApiListenerThreadSelector::onSubscribeData", [&] {
                eventManager->onSubscribeData(body.id, className, body.dataType, body.data, body.bytes, tag);
            });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_DATA",
                          "SID[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]", body.id, className,
                          body.dataType, body.bytes, tag);
            break;
        case MIRELAPI_MSG_SID_STATUS:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SID_STATUS", "SID[%d] status[%d]", body.id,
                          body.status);
            if (!known(subscriptionTag(connID, body.id, &tag),
                       "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID")) {
                return;
            }
            callBackSubscriptionStatus(eventManager, body.id, body.status, tag);
            break;
        case MIRELAPI_MSG_UNSUBSCRIBE_RESP:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_UNSUBSCRIBE_A",
                "SID[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] dataSize[%d]", body.id,
                body.reply, body.replyCode, marketReplyCode, spec, body.dataType, body.bytes);
            if (!known(subscriptionTag(connID, body.id, &tag),
                       "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID")) {
                return;
            }
            if (body.reply == 1) {
                MirelApiTrace(MIRELAPI_TRACE_DETAILED, MIRELAPI_CATEGORY,
                              "Server accepted unsubscribe request; I remove SID[%d] ", body.id);
                subscriptions.destroyApiTCPSubscription(body.id);
            }
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "calling [onUnsubscribeResponse] SID[%d] reply[%d] replyBytes[%d] replyCode[%d] "
                          "MarketReply[%s] spec[%s] tag[%d]",
                          body.id, body.reply, body.bytes, body.replyCode, marketReplyCode, spec, tag);
            MirelApiGuarded("CMirelApiListenerThreadSelector::onUnsubscribeResponse", [&] {
                eventManager->onUnsubscribeResponse(body.id, body.reply, body.dataType, body.data, body.bytes,
                                                    body.replyCode, marketReplyCode, spec, tag);
            });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_UNSUBSCRIBE_RESP",
                          "SID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] spec[%s] tag[%d]",
                          body.id, body.reply, body.bytes, body.replyCode, marketReplyCode, spec, tag);
            break;
        case MIRELAPI_MSG_INQUIRE_RESP:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_INQUIRE_A",
                          "ID[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] dataSize[%d]",
                          body.id, body.reply, body.replyCode, marketReplyCode, spec, body.dataType,
                          body.bytes);
            if (!known(inquiryTag(connID, body.id, &tag),
                       "m_SubscriptionManager.getInquiryTag() failed. Unknown ID")) {
                return;
            }
            if (body.reply == 0) {
                MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                              "Server rejected inquiry request; I remove ID[%d] ", body.id);
                subscriptions.destroyApiTCPInquiry(body.id);
                forgetInquiry(body.id);
            }
            callBackInquireResponse(eventManager, body.id, body.reply, body.dataType, body.data, body.bytes,
                                    body.replyCode, marketReplyCode, spec, tag);
            break;
        case MIRELAPI_MSG_INQUIRE_DATA:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_INQUIRE_DATA",
                          "ID[%d] chain[%d] class[%s] dataType[%d] dataSize[%d]", body.id, body.chain,
                          className, body.dataType, body.bytes);
            if (!known(inquiryTag(connID, body.id, &tag),
                       "m_SubscriptionManager.getInquiryTag() failed. Unknown ID")) {
                return;
            }
            if (body.chain != MIRELAPI_CHAIN_CONTINUE) {
                MirelApiTrace(MIRELAPI_TRACE_DETAILED, MIRELAPI_CATEGORY, "chain end; I remove ID[%d] ",
                              body.id);
                subscriptions.destroyApiTCPInquiry(body.id);
                forgetInquiry(body.id);
            }
            callBackInquireData(eventManager, body.id, className, body.dataType, body.data, body.bytes,
                                body.chain, tag);
            break;
        default:
            break;
    }
}

void CMirelApiListenerThreadSelector::OnCompressionEnabled(CMirelApiTCPConnection& record) {
    const int32_t connID = record.connectionID();
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_ENABLE_COMPRESSION",
                  "conn[%d] [CMirelApiListenerThreadSelector::OnCompressionEnabled()]", connID);
    if (!record.socket().SetTCPNoDelay(false)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "SetTCPNoDelay(false) failed. [CMirelApiListenerThreadSelector::OnCompressionEnabled]");
    }
    m_registry.enableCompressionReceive(connID);
}

// ---------------------------------------------------------------- sending

unsigned long CMirelApiListenerThreadSelector::sendTimeoutMs() {
    const unsigned long half =
        static_cast<unsigned long>(MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs()) / 2;
    return std::clamp(half, kMinSendTimeoutMs, MIRELAPI_LISTENER_SEND_TIMEOUT_MS);
}

bool CMirelApiListenerThreadSelector::sendBuilt(CMirelApiTCPConnection& record, CMirelApiMessage& message,
                                                const char* operation, bool thenCompress) {
    const int32_t connID = record.connectionID();
    const char* frame = message.getMessage();
    const bool sent =
        frame != nullptr && record.isAlive() &&
        (thenCompress ? record.sendFrameAndEnableCompression(frame, message.getLength(), sendTimeoutMs())
                      : record.sendFrame(frame, message.getLength(), sendTimeoutMs()));
    if (sent) {
        return true;
    }
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                  "m_peer.send() failed. connID[%d] [CMirelApiListenerThreadSelector::%s]", connID,
                  operation);
    // A frame may have left in part: nothing more may follow it. The
    // selector thread closes the connection and reports it lost.
    m_registry.connectionDown(connID);
    record.shutdownSocket();
    m_wakeup.Wake();
    return false;
}

template <class Build, class Trace>
bool CMirelApiListenerThreadSelector::sendOn(int32_t connID, const char* operation, Build&& build,
                                             Trace&& trace) {
    try {
        CHeldRecord record(m_registry, connID);
        if (!record) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Unknown ConnID[%d]; [CMirelApiListenerThreadSelector::%s]", connID, operation);
            return false;
        }
        CMirelApiMessage& message = ThreadMessage();
        if (!build(message)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "The message could not be built; nothing sent. connID[%d] "
                          "[CMirelApiListenerThreadSelector::%s]",
                          connID, operation);
            return false;
        }
        trace();
        return sendBuilt(*record, message, operation, false);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                      "CMirelApiListenerThreadSelector::%s", operation);
        return false;
    }
}

bool CMirelApiListenerThreadSelector::contextStatus(int32_t connID, const char* market, const char* context,
                                                    int32_t status) {
    return sendOn(
        connID, "contextStatus",
        [&](CMirelApiMessage& m) { return BuildContextStatusFrame(m, market, context, status); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_CONTEXT_STATUS",
                          "connID[%d] market[%s] context[%s] status[%d]", connID, Text(market), Text(context),
                          status);
        });
}

bool CMirelApiListenerThreadSelector::sendResponse(int type, const char* operation, const char* category,
                                                   const char* idName, int32_t connID, int32_t id,
                                                   int32_t reply, int32_t dataType, const void* data,
                                                   int32_t size, int32_t replyCode,
                                                   const char* marketReplyCode, const char* spec) {
    return sendOn(
        connID, operation,
        [&](CMirelApiMessage& m) {
            return BuildResponseFrame(m, type, id, reply, replyCode, marketReplyCode, spec, dataType,
                                      DataSize(size) > 0 ? data : nullptr, DataSize(size));
        },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, category,
                          "connID[%d] %s[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] "
                          "dataSize[%d]",
                          connID, idName, id, reply, replyCode, Text(marketReplyCode), Text(spec), dataType,
                          size);
        });
}

bool CMirelApiListenerThreadSelector::submitResponse(int32_t connID, int32_t TID, int32_t reply,
                                                     int32_t dataType, const void* data, int32_t size,
                                                     int32_t replyCode, const char* marketReplyCode,
                                                     const char* spec) {
    return sendResponse(MIRELAPI_MSG_SUBMIT_RESP, "submitResponse", "MIRELAPI_TX_SUBMIT_RESP", "TID", connID,
                        TID, reply, dataType, data, size, replyCode, marketReplyCode, spec);
}

bool CMirelApiListenerThreadSelector::subscribeResponse(int32_t connID, int32_t SID, int32_t reply,
                                                        int32_t dataType, const void* data, int32_t size,
                                                        int32_t replyCode, const char* marketReplyCode,
                                                        const char* spec) {
    return sendResponse(MIRELAPI_MSG_SUBSCRIBE_RESP, "subscribeResponse", "MIRELAPI_TX_SUBSCRIBE_RESP", "SID",
                        connID, SID, reply, dataType, data, size, replyCode, marketReplyCode, spec);
}

bool CMirelApiListenerThreadSelector::unsubscribeResponse(int32_t connID, int32_t SID, int32_t reply,
                                                          int32_t dataType, const void* data, int32_t size,
                                                          int32_t replyCode, const char* marketReplyCode,
                                                          const char* spec) {
    return sendResponse(MIRELAPI_MSG_UNSUBSCRIBE_RESP, "unsubscribeResponse", "MIRELAPI_TX_UNSUBSCRIBE_RESP",
                        "SID", connID, SID, reply, dataType, data, size, replyCode, marketReplyCode, spec);
}

bool CMirelApiListenerThreadSelector::inquireResponse(int32_t connID, int32_t ID, int32_t reply,
                                                      int32_t dataType, const void* data, int32_t size,
                                                      int32_t replyCode, const char* marketReplyCode,
                                                      const char* spec) {
    return sendResponse(MIRELAPI_MSG_INQUIRE_RESP, "inquireResponse", "MIRELAPI_TX_INQUIRE_RESP", "ID",
                        connID, ID, reply, dataType, data, size, replyCode, marketReplyCode, spec);
}

bool CMirelApiListenerThreadSelector::sendRequest(int type, const char* operation, const char* category,
                                                  const char* idName, int32_t connID, int32_t id,
                                                  const char* className, int32_t dataType, const void* data,
                                                  int32_t size) {
    return sendOn(
        connID, operation,
        [&](CMirelApiMessage& m) {
            return BuildRequestFrame(m, type, id, className, dataType, DataSize(size) > 0 ? data : nullptr,
                                     DataSize(size));
        },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, category,
                          "connID[%d] %s[%d] class[%s] dataType[%d] dataSize[%d]", connID, idName, id,
                          Text(className), dataType, size);
        });
}

bool CMirelApiListenerThreadSelector::notifyData(int32_t connID, int32_t SID, const char* className,
                                                 int32_t dataType, const void* data, int32_t size) {
    return sendRequest(MIRELAPI_MSG_SUBSCRIBE_DATA, "notifyData", "MIRELAPI_TX_NOTIFY_DATA", "SID", connID,
                       SID, className, dataType, data, size);
}

bool CMirelApiListenerThreadSelector::sendSubmitRequest(int32_t connID, int32_t TID, const char* className,
                                                        int32_t dataType, const void* data, int32_t size) {
    return sendRequest(MIRELAPI_MSG_SUBMIT_Q, "sendSubmitRequest", "MIRELAPI_TX_SUBMIT_Q", "TID", connID, TID,
                       className, dataType, data, size);
}

bool CMirelApiListenerThreadSelector::sendSubcribeRequest(int32_t connID, int32_t SID, const char* className,
                                                          int32_t dataType, const void* data, int32_t size) {
    return sendRequest(MIRELAPI_MSG_SUBSCRIBE_Q, "sendSubcribeRequest", "MIRELAPI_TX_SUBSCRIBE_Q", "SID",
                       connID, SID, className, dataType, data, size);
}

bool CMirelApiListenerThreadSelector::sendInquireRequest(int32_t connID, int32_t ID, const char* className,
                                                         int32_t dataType, const void* data, int32_t size) {
    // Filed first: the client's answer may come back before the send returns.
    {
        std::lock_guard<std::mutex> sent(m_inquiryLock);
        m_inquiryConnections[ID] = connID;
    }
    const bool sent = sendRequest(MIRELAPI_MSG_INQUIRE_Q, "sendInquireRequest", "MIRELAPI_TX_INQUIRE_Q", "ID",
                                  connID, ID, className, dataType, data, size);
    if (!sent) {
        forgetInquiry(ID);
    }
    return sent;
}

bool CMirelApiListenerThreadSelector::inquireData(int32_t connID, int32_t ID, const char* className,
                                                  int32_t dataType, const void* data, int32_t size,
                                                  int32_t chain) {
    return sendOn(
        connID, "inquireData",
        [&](CMirelApiMessage& m) {
            return BuildInquireDataFrame(m, ID, chain, className, dataType,
                                         DataSize(size) > 0 ? data : nullptr, DataSize(size));
        },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_NOTIFY_DATA",
                          "connID[%d] ID[%d] chain[%d] class[%s] dataType[%d] dataSize[%d]", connID, ID,
                          chain, Text(className), dataType, size);
        });
}

bool CMirelApiListenerThreadSelector::transactionStatus(int32_t connID, int32_t TID, int32_t status) {
    return sendOn(
        connID, "transactionStatus",
        [&](CMirelApiMessage& m) { return BuildLongPairFrame(m, MIRELAPI_MSG_TID_STATUS, TID, status); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_TID_STATUS", "connID[%d] TID[%d] status[%d]",
                          connID, TID, status);
        });
}

bool CMirelApiListenerThreadSelector::subscriptionStatus(int32_t connID, int32_t SID, int32_t status) {
    return sendOn(
        connID, "subscriptionStatus",
        [&](CMirelApiMessage& m) { return BuildLongPairFrame(m, MIRELAPI_MSG_SID_STATUS, SID, status); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_SID_STATUS", "connID[%d] SID[%d] status[%d]",
                          connID, SID, status);
        });
}

bool CMirelApiListenerThreadSelector::serviceConnectionStatus(int32_t connID, int32_t status) {
    return sendOn(
        connID, "serviceConnectionStatus",
        [&](CMirelApiMessage& m) { return BuildLongFrame(m, MIRELAPI_MSG_SERVICE_CONN_STATUS, status); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_SERVICE_CONN_STATUS", "connID[%d] status[%d]",
                          connID, status);
        });
}

bool CMirelApiListenerThreadSelector::sendUnsubcribeRequest(int32_t connID, int32_t SID) {
    return sendOn(
        connID, "sendUnsubcribeRequest",
        [&](CMirelApiMessage& m) { return BuildLongFrame(m, MIRELAPI_MSG_UNSUBSCRIBE_Q, SID); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_UNSUBSCRIBE_Q", "connID[%d] SID[%d]", connID,
                          SID);
        });
}

bool CMirelApiListenerThreadSelector::enableCompression(int32_t connID) {
    try {
        CHeldRecord record(m_registry, connID);
        if (!record) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Unknown ConnID[%d]; [CMirelApiListenerThreadSelector::enableCompression]", connID);
            return false;
        }
        CMirelApiMessage& message = ThreadMessage();
        if (!BuildEnableCompressionFrame(message)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_ENABLE_COMPRESSION", "connID[%d]", connID);
        if (!sendBuilt(*record, message, "enableCompression", true)) {
            return false;
        }
        if (!(*record).socket().SetTCPNoDelay(false)) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "SetTCPNoDelay(false) failed. [CMirelApiListenerThreadSelector::enableCompression]");
        }
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::enableCompression");
        return false;
    }
}

bool CMirelApiListenerThreadSelector::enableCompression() {
    std::vector<int32_t> connIDs;
    if (!m_registry.getAllSendStreams(connIDs, kAllConnections)) {
        return false;
    }
    for (int32_t connID : connIDs) {
        enableCompression(connID);
    }
    return true;
}

void CMirelApiListenerThreadSelector::traceServiceStatus(int32_t connID,
                                                         const CMirelApiServiceStatus& status) {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_SERVICE_OP_STATUS",
                  "ConnID[%d] applicationCode[%d] resource[%s] member[%s] status[%d]", connID, status.appID,
                  status.market.c_str(), status.member.c_str(), status.status);
}

bool CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(int appID, const char* member,
                                                                     const char* market, int32_t status) {
    try {
        std::vector<int32_t> connIDs;
        if (!m_registry.getAllSendStreams(connIDs, kAllConnections)) {
            return false;
        }
        if (connIDs.empty()) {
            return true;
        }
        CMirelApiMessage& message = ThreadMessage();
        if (!BuildServiceOpStatusFrame(message, appID, market, member, status)) {
            return false;
        }
        const CMirelApiServiceStatus traced{appID, Text(member), Text(market), status};
        for (int32_t connID : connIDs) {
            CHeldRecord record(m_registry, connID);
            if (!record) {
                continue;  // lost meanwhile
            }
            traceServiceStatus(connID, traced);
            sendBuilt(*record, message, "notifyServiceOperationalStatus", false);
        }
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::notifyServiceOperationalStatus");
        return false;
    }
}

void CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(int32_t connID) {
    try {
        CHeldRecord record(m_registry, connID);
        if (!record) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Unknown ConnID[%d]; [CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(1)]",
                connID);
            return;
        }
        std::vector<CMirelApiServiceStatus> statuses;
        if (!m_pool.getAllServiceOperationalStatus(statuses)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "m_pConnectionData->getAllServiceOperationalStatus() failed. ConnID[%d]; "
                          "[CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(1)]",
                          connID);
            return;
        }
        CMirelApiMessage& message = ThreadMessage();
        for (const CMirelApiServiceStatus& status : statuses) {
            if (!BuildServiceOpStatusFrame(message, status.appID, status.market.c_str(),
                                           status.member.c_str(), status.status)) {
                continue;
            }
            traceServiceStatus(connID, status);
            if (!sendBuilt(*record, message, "notifyServiceOperationalStatus(1)", false)) {
                return;
            }
        }
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::notifyServiceOperationalStatus");
    }
}
