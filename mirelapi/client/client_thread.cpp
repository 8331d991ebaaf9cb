#include "client_thread.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>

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
constexpr unsigned kPollErrorPauseMs = 500;

}  // namespace

// ---------------------------------------------------------------- helpers

void CMirelApiCloseDone::signal() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_done = true;
    }
    m_signalled.notify_all();
}

bool CMirelApiCloseDone::wait(unsigned long ms) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_signalled.wait_for(guard, std::chrono::milliseconds(ms), [this] { return m_done; });
}

CMirelApiClientRequest::~CMirelApiClientRequest() {
    if (!password.empty()) {
        explicit_bzero(password.data(), password.size());
    }
}

void CMirelApiClientThreadTCP::CSendMutex::lock() {
    m_mutex.Lock(Kordo::INFINITE);
    if (m_depth++ == 0) {
        m_holder.store(Kordo::CurrentThreadID());
    }
}

void CMirelApiClientThreadTCP::CSendMutex::unlock() {
    if (--m_depth == 0) {
        m_holder.store(0);
    }
    m_mutex.Unlock();
}

bool CMirelApiClientThreadTCP::CSendMutex::heldByCurrentThread() const {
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
    StopTimer(1);
}

bool CMirelApiClientThreadTCP::startThread() {
    try {
        const long rc = Kordo::ThreadCreate(&CMirelApiClientThreadTCP::ThreadMain, this, &m_threadHandle);
        if (rc != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "ThreadCreate() failed with Error[%d] [CMirelApiClientThreadTCP::startThread()]",
                          static_cast<int>(rc));
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Thread created on CMirelApiClientThreadTCP[%p]", static_cast<void*>(this));
        m_started = true;
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::StartThread");
        return false;
    }
}

void CMirelApiClientThreadTCP::stop() {
    m_running.store(false);
    m_wakeup.Wake();
}

bool CMirelApiClientThreadTCP::ReleaseThread() {
    try {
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
            std::lock_guard<std::mutex> guard(m_queueLock);
            if (m_ended.load()) {
                return false;
            }
            reserved = m_reserved;
        }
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
            if (m_ended.load()) {
                return false;
            }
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
            if (!abandonConnect(request->connID)) {
                doCloseConnection(request->connID);
            }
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
        m_ended.store(true);
        queued.swap(m_queue);
        m_reserved = 0;
        for (auto& request : queued) {
            request->reserved = false;
        }
    }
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
    m_threadId.store(Kordo::CurrentThreadID());
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "CMirelApiClientThreadTCP started");
    const int period = MirelApiConfiguration().getMirelApiKeepAlivePeriodMs();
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
        try {
            std::unique_ptr<CMirelApiClientRequest> request;
            if (dequeueMessage(request)) {
                handle(std::move(request));
            }
            if (!m_running.load()) {
                break;
            }
            m_registry.fillSelectSets(unused, live);
            selectPolled(live, polled);
            set.Clear();
            for (CMirelApiTCPConnection* record : polled) {
                set.Add(record->socket().Handle(), Kordo::CPollSet::READABLE);
            }
            // Connects under way wait in the same poll, after the connections.
            for (const CPendingConnect& pending : m_connecting) {
                set.Add(pending.socket->Handle(), Kordo::CPollSet::WRITABLE);
            }
            bool queued = false;
            {
                std::lock_guard<std::mutex> guard(m_queueLock);
                queued = !m_queue.empty();
            }
            // Requests waiting are taken one per pass, without a pause.
            const bool idle = polled.empty() && m_connecting.empty();
            const unsigned long waitMs = queued ? 0 : (idle ? kIdleWaitMs : kPollWaitMs);
            const int ready = set.Wait(waitMs, &m_wakeup);
            if (ready < 0) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "select() failed [CMirelApiClientThreadTCP::svc] Error[%d]", set.LastError());
                Kordo::SleepMs(kPollErrorPauseMs);
                continue;
            }
            if (!m_running.load()) {
                break;
            }
            // Every connection gets its turn in every pass, each read bounded.
            for (size_t i = 0; i < polled.size(); ++i) {
                const unsigned events = set.Ready(static_cast<int>(i));
                if ((events & Kordo::CPollSet::FAILED) != 0) {
                    connectionLost(polled[i]->connectionID());
                } else if ((events & Kordo::CPollSet::READABLE) != 0) {
                    serveReadable(*polled[i]);
                }
            }
            closeOverdueFrames(polled);
            serveConnecting(set, polled.size());
        } catch (...) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                          "CMirelApiClientThreadTCP::svc");
        }
    }

    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "Stopping timer [CMirelApiClientThreadTCP::svc]");
    StopTimer(1);
    m_registry.closeAllConnections();
    failConnecting();
    failQueuedRequests();
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "CMirelApiClientThreadTCP stopped");
    m_stopped.store(true);
}

void CMirelApiClientThreadTCP::markEnded(int32_t connID) {
    std::lock_guard<std::mutex> guard(m_endedLock);
    m_endedIDs.insert(connID);
}

bool CMirelApiClientThreadTCP::isEnded(int32_t connID) {
    std::lock_guard<std::mutex> guard(m_endedLock);
    return m_endedIDs.count(connID) != 0;
}

void CMirelApiClientThreadTCP::selectPolled(const std::vector<CMirelApiTCPConnection*>& live,
                                            std::vector<CMirelApiTCPConnection*>& polled) {
    polled.clear();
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
    m_endedIDs.swap(stillLive);
}

// ---------------------------------------------------------------- connecting

void CMirelApiClientThreadTCP::startConnect(std::unique_ptr<CMirelApiClientRequest> request) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Connecting with Port[%d] IP[%s] [CMirelApiClientThreadTCP::connect]", request->port,
                      request->address.c_str());
        auto socket = std::make_unique<Kordo::CSocket>();
        // Non-blocking: the thread serves its other connections while the
        // peer answers, for at most the socket layer's connect limit.
        const Kordo::SockMethRes_t res = socket->TCPConnect(request->address.c_str(), request->port, false);
        if (res == Kordo::SOCK_WOULD_BLOCK) {
            const int64_t deadline =
                Kordo::MonotonicMs() + static_cast<int64_t>(Kordo::CSocket::CONNECT_LIMIT_MS);
            m_connecting.push_back(CPendingConnect{std::move(request), std::move(socket), deadline});
            return;
        }
        finishConnect(*request, std::move(socket), res == Kordo::SOCK_DONE ? 0 : socket->LastError());
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::connect");
        reportConnectFailed(*request, "(1)");
    }
}

void CMirelApiClientThreadTCP::serveConnecting(const Kordo::CPollSet& set, size_t first) {
    if (m_connecting.empty()) {
        return;
    }
    // Taken out first: a callback of a finished connect may queue more.
    std::vector<CPendingConnect> pending;
    pending.swap(m_connecting);
    const int64_t now = Kordo::MonotonicMs();
    for (size_t i = 0; i < pending.size(); ++i) {
        CPendingConnect& connect = pending[i];
        const int slot = static_cast<int>(first + i);
        const unsigned events = slot < set.Size() ? set.Ready(slot) : 0;
        if ((events & Kordo::CPollSet::FAILED) != 0) {
            finishConnect(*connect.request, std::move(connect.socket), set.Error(slot));
        } else if ((events & Kordo::CPollSet::WRITABLE) != 0) {
            finishConnect(*connect.request, std::move(connect.socket), 0);
        } else if (now >= connect.deadlineMs) {
            finishConnect(*connect.request, std::move(connect.socket), Kordo::KORDO_WSAETIMEDOUT);
        } else {
            m_connecting.push_back(std::move(connect));
        }
    }
}

bool CMirelApiClientThreadTCP::abandonConnect(int32_t connID) {
    for (auto it = m_connecting.begin(); it != m_connecting.end(); ++it) {
        if (it->request->connID != connID) {
            continue;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "closing connection conn[%d] [CMirelApiClientThreadTCP::doCloseConnection]", connID);
        CPendingConnect abandoned = std::move(*it);
        m_connecting.erase(it);
        abandoned.socket.reset();
        reportConnectFailed(*abandoned.request, "(1)");
        return true;
    }
    return false;
}

void CMirelApiClientThreadTCP::failConnecting() {
    std::vector<CPendingConnect> pending;
    pending.swap(m_connecting);
    for (CPendingConnect& connect : pending) {
        connect.socket.reset();
        reportConnectFailed(*connect.request, "(1)");
    }
}

bool CMirelApiClientThreadTCP::configureConnected(Kordo::CSocket& socket, int port, const char* address,
                                                  int error) {
    if (error != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "TCPConnect() failed, Port[%d] IP[%s] Error[%d] [CMirelApiClientThreadTCP::connect]",
                      port, address, error);
        return false;
    }
    if (!socket.SetTCPNoDelay(true)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "SetTCPNoDelay(true) failed. [CMirelApiClientThreadTCP::connect]");
    } else {
        MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY,
                      "SetTCPNoDelay(true) OK. [CMirelApiClientThreadTCP::connect]");
    }
    for (long k = 10; k <= 200; k += 10) {
        if (!socket.SetSendBufSize(k * 1024) || !socket.SetRecvBufSize(k * 1024)) {
            break;
        }
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "Connection successfully estabilished: Port[%d] IP[%s] [CMirelApiClientThreadTCP::connect]",
                  port, address);
    return true;
}

void CMirelApiClientThreadTCP::finishConnect(CMirelApiClientRequest& request,
                                             std::unique_ptr<Kordo::CSocket> socket, int error) {
    const bool gateway = request.message == CMirelApiClientRequest::CONNECT_GATEWAY;
    const char* operation =
        gateway ? "CMirelApiClientThreadTCP::doConnectGateway" : "CMirelApiClientThreadTCP::doConnect";
    try {
        if (!configureConnected(*socket, request.port, request.address.c_str(), error)) {
            socket.reset();
            reportConnectFailed(request, "(1)");
            return;
        }
        if (!registerConnection(request, socket, operation)) {
            releaseReservation(request);
            return;
        }
        if (gateway && !sendContextActivationRequest(request.connID, request.context.c_str(),
                                                     request.user.c_str(), request.password.c_str())) {
            // A failed send has reported the connection lost already; a
            // request that could not even be built closes it now.
            if (!isEnded(request.connID)) {
                doCloseConnection(request.connID);
            }
            reportConnectFailed(request, "(3)");
            return;
        }
        applyPendingCompression(request.connID);
        CMirelApiUse use(request.api);
        if (use && request.api->connectionID() == request.connID) {
            callBackConnectionStatus(request.api, request.eventManager, MIRELAPI_STATUS_UP, request.tag);
        }
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", operation);
        releaseReservation(request);
    }
}

bool CMirelApiClientThreadTCP::registerConnection(CMirelApiClientRequest& request,
                                                  std::unique_ptr<Kordo::CSocket>& socket,
                                                  const char* operation) {
    CMirelApiUse use(request.api);
    if (!use) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Api[%lld] [Invalid API (2)] [%s]",
                      Kordo::PtrToTraceId(request.api), operation);
        socket.reset();
        return false;
    }
    // The object disconnected, or gave the connection up, while it was
    // being made: nobody waits for it any more.
    if (request.api->connectionID() != request.connID) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "Api[%lld] connID[%d] is no longer awaited; connection dropped [%s]",
                      Kordo::PtrToTraceId(request.api), request.connID, operation);
        socket.reset();
        return false;
    }
    if (!m_registry.storeConnection(socket.get(), request.address.c_str(), request.tag, request.eventManager,
                                    request.connID, request.api)) {
        socket.reset();
        reportConnectFailed(request, "(2)");
        return false;
    }
    (void)socket.release();  // the registry's now
    releaseReservation(request);
    return true;
}

void CMirelApiClientThreadTCP::reportConnectFailed(CMirelApiClientRequest& request, const char* invalidText) {
    const char* operation = request.message == CMirelApiClientRequest::CONNECT_GATEWAY
                                ? "CMirelApiClientThreadTCP::doConnectGateway"
                                : "CMirelApiClientThreadTCP::doConnect";
    releaseReservation(request);
    {
        SendLock lock(m_sendMutex);
        m_pendingCompression.erase(request.connID);
    }
    CMirelApiUse use(request.api);
    if (!use) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Api[%lld] [Invalid API %s] [%s]",
                      Kordo::PtrToTraceId(request.api), invalidText, operation);
        return;
    }
    // A failed context activation has been reported lost (and the object
    // reset) already; DOWN follows once more, unless the application has
    // connected anew meanwhile.
    const bool alreadyReset = std::strcmp(invalidText, "(3)") == 0 && request.api->connectionID() == -1;
    if (request.api->resetConnection(request.connID) || alreadyReset) {
        callBackConnectionStatus(request.api, request.eventManager, MIRELAPI_STATUS_DOWN, request.tag);
    }
}

void CMirelApiClientThreadTCP::releaseReservation(CMirelApiClientRequest& request) {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (request.reserved) {
        request.reserved = false;
        --m_reserved;
    }
}

void CMirelApiClientThreadTCP::applyPendingCompression(int32_t connID) {
    bool pending = false;
    {
        SendLock lock(m_sendMutex);
        pending = m_pendingCompression.erase(connID) != 0;
    }
    if (pending) {
        enableCompression(connID);
    }
}

void CMirelApiClientThreadTCP::setPendingCompression(int32_t connID) {
    m_pendingCompression.insert(connID);
}

// ---------------------------------------------------------------- reading

unsigned long CMirelApiClientThreadTCP::ioTimeoutMs() const {
    // Bounded by the keep-alive time-out: a peer that takes no bytes, or
    // sends half a frame, for that long is as good as silent.
    const int keepAliveTimeout = MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs();
    return keepAliveTimeout > 0 ? std::min<unsigned long>(MIRELAPI_CLIENT_IO_TIMEOUT_MS, keepAliveTimeout)
                                : MIRELAPI_CLIENT_IO_TIMEOUT_MS;
}

void CMirelApiClientThreadTCP::serveReadable(CMirelApiTCPConnection& record) {
    const int32_t connID = record.connectionID();
    if (isEnded(connID)) {
        return;
    }
    try {
        const MirelApiReadPass pass = m_reader.readAvailable(record, *this);
        if (pass.outcome != MIRELAPI_READ_FAILED) {
            return;
        }
        if (pass.fault == MIRELAPI_FRAME_TOO_LONG) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Frame length[%d] is above the maximum[%zu]; connection closed "
                          "[CMirelApiClientThreadTCP::receiveFrom]",
                          pass.length, m_reader.maxFrameBytes());
        } else if (pass.fault == MIRELAPI_FRAME_NO_MEMORY) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "No memory for a frame of length[%d]; connection closed "
                          "[CMirelApiClientThreadTCP::receiveFrom]",
                          pass.length);
        }
        record.shutdownSocket();
        connectionLost(connID);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::receiveFrom");
    }
}

bool CMirelApiClientThreadTCP::onFrame(CMirelApiTCPConnection& record, char* frame, int32_t length) {
    const int32_t connID = record.connectionID();
    m_registry.updateKeepAliveTime(connID);
    dispatch(connID, record, frame, length);
    return !isEnded(connID);
}

void CMirelApiClientThreadTCP::closeOverdueFrames(const std::vector<CMirelApiTCPConnection*>& polled) {
    const int64_t now = Kordo::MonotonicMs();
    const unsigned long deadline = ioTimeoutMs();
    for (CMirelApiTCPConnection* record : polled) {
        int64_t elapsed = 0;
        const int32_t connID = record->connectionID();
        if (!isEnded(connID) && CMirelApiConnectionReader::frameOverdue(*record, now, deadline, &elapsed)) {
            CMirelApiConnectionReader::traceOverdue(elapsed, deadline);
            record->shutdownSocket();
            connectionLost(connID);
        }
    }
}

// ---------------------------------------------------------------- keep-alive

void CMirelApiClientThreadTCP::OnTimer(uint64_t) {
    // A callback of a loss found here may disconnect: it must not wait for
    // this thread's own stop.
    m_timerThreadId.store(Kordo::CurrentThreadID());
    try {
        std::map<int32_t, int32_t> numbers;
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
}

void CMirelApiClientThreadTCP::sendKeepAlive(int32_t connID, int32_t number) {
    try {
        // The close, and the loss report it makes, come after the send
        // mutex is released.
        bool close = false;
        {
            SendLock lock(m_sendMutex);
            CMirelApiTCPConnection* record = nullptr;
            // True means alive.
            if (!m_registry.isKeepAliveTimedOut(connID)) {
                close = true;
            } else if (!m_registry.getSendStream(connID, &record)) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "Unknown ConnID[%d]; [CMirelApiClientThreadTCP::sendKeepAlive]", connID);
                return;
            } else {
                bool sent = false;
                if (!isEnded(connID) && BuildLongFrame(m_message, MIRELAPI_MSG_KEEP_ALIVE_Q, number)) {
                    MirelApiTrace(MIRELAPI_TRACE_DETAILED, "MIRELAPI_TX_KEEP_ALIVE_Q", "ID[%d]", number);
                    sent = record->sendFrame(m_message.getMessage(), m_message.getLength(), ioTimeoutMs());
                }
                m_registry.resetSendStream(connID);
                if (!sent && !isEnded(connID)) {
                    MirelApiTrace(
                        MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                        "m_peer.send() failed. connID[%d] [CMirelApiClientThreadTCP::sendKeepAlive]", connID);
                    close = true;
                }
            }
        }
        if (close) {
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
        markEnded(connID);
        int32_t tag = 0;
        CMirelApiEventManager* eventManager = nullptr;
        void* owner = nullptr;
        if (!m_registry.getEventManager(connID, &tag, &eventManager, &owner)) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Unknown m_ConnectionManager.getEventManager(); probably it has already been removed. "
                "[CMirelApiClientThreadTCP::connectionLost]");
            return;
        }
        auto* api = static_cast<CMirelApiInstance*>(owner);
        const long long apiID = Kordo::PtrToTraceId(api);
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
            if (api->isRetired()) {
                break;
            }
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "calling [onTransactionStatus] Api[%lld] TID[%d] status[MIRELAPI_STATUS_CRASH] tag[%d]",
                apiID, TID, transactionTag);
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
            SendLock lock(m_sendMutex);
            m_pendingCompression.erase(connID);
        }
        callBackConnectionStatus(api, eventManager, MIRELAPI_STATUS_DOWN, tag);
        m_registry.removeConnection(connID);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::connectionLost");
    }
}
