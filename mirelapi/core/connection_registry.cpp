#include "connection_registry.h"

#include <poll.h>
#include <sys/socket.h>

#include <utility>

#include "connection_reader.h"
#include "library.h"
#include "message.h"
#include "stream.h"
#include "trace.h"

namespace {

// How long closeAllConnections waits for other threads to give their records
// back once every socket is shut down (their sends then fail at once).
constexpr int64_t kCloseAllWaitMs = 5000;

int64_t KeepAliveLimitSec() {
    return MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs() / 1000;
}

// Whether the socket takes more bytes right now.
bool IsWritable(Kordo::CSocket& socket) {
    pollfd entry{socket.Handle(), POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0;
}

}  // namespace

// ---------------------------------------------------------------- record

CMirelApiTCPConnection::CMirelApiTCPConnection(Kordo::CSocket* socket, std::string peerName, int32_t tag,
                                               CMirelApiEventManager* eventManager, int32_t connID,
                                               void* owner, int64_t now)
    : m_socket(socket),
      m_peerName(std::move(peerName)),
      m_tag(tag),
      m_eventManager(eventManager),
      m_connID(connID),
      m_owner(owner),
      m_lastTraffic(now) {}

CMirelApiTCPConnection::~CMirelApiTCPConnection() = default;

CompressionContext& CMirelApiTCPConnection::compression() {
    std::lock_guard<std::mutex> made(m_compressionMade);
    if (!m_compressionOwned) {
        m_compressionOwned = std::make_unique<CompressionContext>();
        m_compression.store(m_compressionOwned.get(), std::memory_order_release);
    }
    return *m_compressionOwned;
}

CompressionContext* CMirelApiTCPConnection::inflating() {
    CompressionContext* context = m_compression.load(std::memory_order_acquire);
    return context != nullptr && context->isInflating() ? context : nullptr;
}

CMirelApiReadAhead& CMirelApiTCPConnection::readAhead() {
    if (!m_readAhead) {
        m_readAhead = std::make_unique<CMirelApiReadAhead>();
    }
    return *m_readAhead;
}

size_t CMirelApiTCPConnection::heldBytes() const {
    return m_readAhead ? m_readAhead->held() : 0;
}

CMirelApiFrameAssembly& CMirelApiTCPConnection::assembly(size_t maxFrameBytes) {
    if (!m_assembly) {
        m_assembly = std::make_unique<CMirelApiFrameAssembly>(maxFrameBytes);
    }
    return *m_assembly;
}

void CMirelApiTCPConnection::shutdownSocket() {
    if (m_socket->IsValid())
        ::shutdown(m_socket->Handle(), SHUT_RDWR);
}

bool CMirelApiTCPConnection::sendFrame(const char* frame, int32_t length, unsigned long timeoutMs) {
    Kordo::CMutexGuard hold(m_sendLock);
    CompressionContext* context = m_compression.load(std::memory_order_acquire);
    if (context != nullptr && context->isDeflating())
        return sendTCPCompressed(*m_socket, frame, length, *context, timeoutMs);
    return send_TCP(*m_socket, frame, length, timeoutMs);
}

// Called with the send lock held.
bool CMirelApiTCPConnection::startDeflateLocked(const char* operation) {
    if (!compression().startDeflate()) {
        MirelApiTrace(1, "MIRELAPI", "deflateInit() failed() [%s]", operation);
        return false;
    }
    return true;
}

bool CMirelApiTCPConnection::sendFrameAndEnableCompression(const char* frame, int32_t length,
                                                           unsigned long timeoutMs) {
    Kordo::CMutexGuard hold(m_sendLock);
    CompressionContext* context = m_compression.load(std::memory_order_acquire);
    if (context != nullptr && context->isDeflating()) {
        MirelApiTrace(2, "MIRELAPI",
                      "Compression has been already enabled. connID[%d] "
                      "[CMirelApiTCPConnectionManager::enableCompressionSend]",
                      m_connID);
        return true;
    }
    if (!send_TCP(*m_socket, frame, length, timeoutMs))
        return false;
    return startDeflateLocked("CMirelApiTCPConnectionManager::enableCompressionSend()");
}

// ---------------------------------------------------------------- manager

CMirelApiTCPConnectionManager::CMirelApiTCPConnectionManager()
    : CMirelApiTCPConnectionManager(MirelApiMonotonicSeconds) {}

CMirelApiTCPConnectionManager::CMirelApiTCPConnectionManager(MirelApiSecondsClock clock)
    : m_clock(std::move(clock)) {
    try {
        CMirelApiMessage answer;
        if (BuildLongFrame(answer, MIRELAPI_MSG_KEEP_ALIVE_A, 1)) {
            const char* frame = answer.getMessage();
            m_keepAliveAnswer.assign(frame, frame + answer.getLength());
        }
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s",
                      "CMirelApiTCPConnectionManager::CMirelApiTCPConnectionManager");
    }
}

CMirelApiTCPConnectionManager::~CMirelApiTCPConnectionManager() {
    try {
        Kordo::CMutexGuard guard(m_lock);
        for (Records* records : {&m_live, &m_removed}) {
            for (auto& entry : *records) {
                if (entry.second->m_useCount > 0) {
                    MirelApiTrace(1, "MIRELAPI",
                                  "connID[%d] is still in use; its record is left alone "
                                  "[CMirelApiTCPConnectionManager::~CMirelApiTCPConnectionManager]",
                                  entry.first);
                    (void)entry.second.release();
                }
            }
            records->clear();
        }
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s",
                      "CMirelApiTCPConnectionManager::~CMirelApiTCPConnectionManager");
    }
}

CMirelApiTCPConnection* CMirelApiTCPConnectionManager::findLive(int32_t connID) {
    auto found = m_live.find(connID);
    return found != m_live.end() ? found->second.get() : nullptr;
}

bool CMirelApiTCPConnectionManager::storeConnection(Kordo::CSocket* socket, const char* peerName, int32_t tag,
                                                    CMirelApiEventManager* eventManager, int32_t connID,
                                                    void* owner) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (socket == nullptr)
            return false;
        if (m_live.count(connID) != 0 || m_removed.count(connID) != 0) {
            MirelApiTrace(1, "MIRELAPI",
                          "Duplicated connID[%d]; bug fixing is required! "
                          "[CMirelApiTCPConnectionManager::storeConnection]",
                          connID);
            return false;
        }
        // Until the record is filed the caller owns the socket: nothing that
        // fails on the way may delete it.
        std::string name = peerName != nullptr ? peerName : "";
        auto record = std::make_unique<CMirelApiTCPConnection>(socket, std::move(name), tag, eventManager,
                                                               connID, owner, m_clock());
        try {
            m_live.emplace(connID, std::move(record));
        } catch (...) {
            if (record)
                (void)record->m_socket.release();
            throw;
        }
        return true;
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s", "CMirelApiTCPConnectionManager::storeConnection");
        return false;
    }
}

bool CMirelApiTCPConnectionManager::removeConnection(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    auto found = m_live.find(connID);
    if (found == m_live.end()) {
        MirelApiTrace(3, "MIRELAPI",
                      "Unknown connID[%d]. Probably it has already been removed "
                      "[CMirelApiTCPConnectionManager::removeConnection]",
                      connID);
        return false;
    }
    m_removed.insert(m_live.extract(found));
    return true;
}

bool CMirelApiTCPConnectionManager::getSendStream(int32_t connID, CMirelApiTCPConnection** record) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr || record == nullptr)
        return false;
    if (found->m_senders++ == 0)
        found->m_sendingSince = m_clock();
    ++found->m_useCount;
    *record = found;
    return true;
}

void CMirelApiTCPConnectionManager::release(CMirelApiTCPConnection& record, bool sender) {
    if (record.m_useCount > 0)
        --record.m_useCount;
    if (sender && record.m_senders > 0)
        --record.m_senders;
}

bool CMirelApiTCPConnectionManager::resetSendStream(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    for (Records* records : {&m_live, &m_removed}) {
        auto found = records->find(connID);
        if (found != records->end() && found->second->m_senders > 0) {
            release(*found->second, true);
            return true;
        }
    }
    MirelApiTrace(1, "MIRELAPI",
                  "Unknown connID; bug fixing is required! [CMirelApiTCPConnectionManager::resetSendStream]");
    return false;
}

bool CMirelApiTCPConnectionManager::getEventManager(int32_t connID, int32_t* tag,
                                                    CMirelApiEventManager** eventManager) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(1, "MIRELAPI", "Unknown connID; [CMirelApiTCPConnectionManager::getEventManager]");
        return false;
    }
    if (tag != nullptr)
        *tag = found->m_tag;
    if (eventManager != nullptr)
        *eventManager = found->m_eventManager;
    return true;
}

bool CMirelApiTCPConnectionManager::getEventManager(int32_t connID, int32_t* tag,
                                                    CMirelApiEventManager** eventManager, void** owner) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(1, "MIRELAPI", "Unknown connID; [CMirelApiTCPConnectionManager::getEventManager(1)]");
        return false;
    }
    if (tag != nullptr)
        *tag = found->m_tag;
    if (eventManager != nullptr)
        *eventManager = found->m_eventManager;
    if (owner != nullptr)
        *owner = found->m_owner;
    return true;
}

bool CMirelApiTCPConnectionManager::keepAlive(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(1, "MIRELAPI",
                      "Unknown connID; bug fixing is required! [CMirelApiTCPConnectionManager::keepAlive]");
        return false;
    }
    found->m_lastTraffic = m_clock();
    return true;
}

bool CMirelApiTCPConnectionManager::updateKeepAliveTime(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(3, "MIRELAPI",
                      "Unknown connID[%d]. Probably it has already been removed "
                      "[CMirelApiTCPConnectionManager::updateKeepAliveTime]",
                      connID);
        return false;
    }
    found->m_lastTraffic = m_clock();
    return true;
}

bool CMirelApiTCPConnectionManager::isSilentTooLong(const CMirelApiTCPConnection& record, int64_t now,
                                                    double* elapsed) const {
    *elapsed = static_cast<double>(now - record.m_lastTraffic);
    return now - record.m_lastTraffic > KeepAliveLimitSec();
}

bool CMirelApiTCPConnectionManager::isKeepAliveTimedOut(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(3, "MIRELAPI",
                      "Unknown connID[%d]. Probably it has already been removed "
                      "[CMirelApiTCPConnectionManager::isKeepAliveTimedOut]",
                      connID);
        return false;
    }
    double elapsed = 0;
    if (isSilentTooLong(*found, m_clock(), &elapsed)) {
        MirelApiTrace(1, "MIRELAPI",
                      "TCP connection keep-alive timed out. elasped time[%02f]sec "
                      "[CMirelApiTCPConnectionManager::isKeepAliveTimedOut()]",
                      elapsed);
        return false;
    }
    return true;
}

bool CMirelApiTCPConnectionManager::getConnectionsForKeepAlive(std::map<int32_t, int32_t>& numbers) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        for (auto& [connID, record] : m_live)
            numbers[connID] = ++record->m_keepAliveNumber;
        return true;
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s",
                      "CMirelApiTCPConnectionManager::getConnectionsForKeepAlive");
        return false;
    }
}

bool CMirelApiTCPConnectionManager::keepAlive() {
    // The records are held, not copied: none is deleted while this pass
    // sends on it, and the manager lock is not held while it sends.
    std::vector<CMirelApiTCPConnection*> held;
    try {
        Kordo::CMutexGuard guard(m_lock);
        for (auto& entry : m_live) {
            held.push_back(entry.second.get());
            ++entry.second->m_useCount;
        }
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s", "CMirelApiTCPConnectionManager::keepAlive");
        Kordo::CMutexGuard guard(m_lock);
        for (CMirelApiTCPConnection* record : held)
            release(*record, false);
        return false;
    }

    for (CMirelApiTCPConnection* record : held) {
        const int32_t connID = record->m_connID;
        bool sent = false;
        bool skipped = false;
        try {
            record->m_sendLock.Lock(0);
        } catch (unsigned long) {
            skipped = true;
        }
        if (!skipped) {
            if (!IsWritable(*record->m_socket)) {
                skipped = true;
            } else {
                MirelApiTrace(4, "MIRELAPI_TX_KEEP_ALIVE_A", "connID[%d]", connID);
                sent = record->sendFrame(m_keepAliveAnswer.data(),
                                         static_cast<int32_t>(m_keepAliveAnswer.size()),
                                         MIRELAPI_LISTENER_SEND_TIMEOUT_MS);
            }
            record->m_sendLock.Unlock();
        }
        if (skipped) {
            MirelApiTrace(4, "MIRELAPI_TX_KEEP_ALIVE_A",
                          "connID[%d] is busy; keep-alive skipped [CMirelApiTCPConnectionManager::keepAlive]",
                          connID);
        } else if (!sent) {
            record->m_alive.store(false, std::memory_order_release);
            MirelApiTrace(1, "MIRELAPI",
                          "send() failed. connID[%d] [CMirelApiTCPConnectionManager::keepAlive]", connID);
        }
        Kordo::CMutexGuard guard(m_lock);
        release(*record, false);
    }
    return true;
}

bool CMirelApiTCPConnectionManager::checkKeepAlive() {
    std::vector<int32_t> lost;
    CMirelApiConnectionLossTarget* selector = nullptr;
    {
        Kordo::CMutexGuard guard(m_lock);
        selector = m_pThreadSelector;
        if (selector == nullptr) {
            MirelApiTrace(1, "MIRELAPI",
                          "m_pThreadSelector is NULL. [CMirelApiTCPConnectionManager::checkKeepAlive]");
            return false;
        }
        const int64_t now = m_clock();
        for (auto& [connID, record] : m_live) {
            if (record->m_shutDownBySweep)
                continue;
            // A send that has lasted longer than the limit is stuck on a peer
            // that does not read: it is not waited for.
            if (record->m_senders > 0 && now - record->m_sendingSince <= KeepAliveLimitSec()) {
                MirelApiTrace(3, "MIRELAPI",
                              "TCP connection[%d] is sending data; keep-alive check will be skipped", connID);
                continue;
            }
            double elapsed = 0;
            if (!isSilentTooLong(*record, now, &elapsed))
                continue;
            MirelApiTrace(1, "MIRELAPI", "TCP connection keep-alive timed out. elasped time[%02f]sec",
                          elapsed);
            record->shutdownSocket();
            record->m_shutDownBySweep = true;
            lost.push_back(connID);
        }
    }
    // The selector takes its own queue lock: posted outside the manager lock.
    for (int32_t connID : lost)
        selector->postConnectionLost(connID);
    return true;
}

bool CMirelApiTCPConnectionManager::setThreadSelector(CMirelApiConnectionLossTarget* selector) {
    Kordo::CMutexGuard guard(m_lock);
    m_pThreadSelector = selector;
    return true;
}

bool CMirelApiTCPConnectionManager::getAllSendStreams(std::vector<int32_t>& connIDs, size_t capacity) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        for (const auto& entry : m_live) {
            if (connIDs.size() >= capacity) {
                MirelApiTrace(1, "MIRELAPI_EXCEPTION",
                              "Buffer too small. Probable data loss! "
                              "[CMirelApiTCPConnectionManager::getAllSendStreams]");
                break;
            }
            connIDs.push_back(entry.first);
        }
        return true;
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s", "CMirelApiTCPConnectionManager::getAllSendStreams");
        return false;
    }
}

int CMirelApiTCPConnectionManager::getConnectionCount() {
    Kordo::CMutexGuard guard(m_lock);
    return static_cast<int>(m_live.size());
}

bool CMirelApiTCPConnectionManager::fillSelectSets(std::vector<pollfd>& polled,
                                                   std::vector<CMirelApiTCPConnection*>& records) {
    Kordo::CMutexGuard guard(m_lock);
    doGarbage();
    polled.clear();
    records.clear();
    for (auto& entry : m_live) {
        if (records.size() >= kMaxPolledConnections)
            break;
        const Kordo::SOCKET fd = entry.second->m_socket->Handle();
        bool present = false;
        for (const pollfd& p : polled)
            present = present || p.fd == fd;
        if (present)
            continue;
        polled.push_back(pollfd{fd, POLLIN, 0});
        records.push_back(entry.second.get());
    }
    return !records.empty();
}

bool CMirelApiTCPConnectionManager::deleteFreeRemoved() {
    std::erase_if(m_removed, [](const auto& entry) { return entry.second->m_useCount == 0; });
    return m_removed.empty();
}

bool CMirelApiTCPConnectionManager::doGarbage() {
    try {
        Kordo::CMutexGuard guard(m_lock);
        deleteFreeRemoved();
        return true;
    } catch (...) {
        MirelApiTrace(1, "MIRELAPI_EXCEPTION", "%s", "CMirelApiTCPConnectionManager::doGarbage");
        return false;
    }
}

bool CMirelApiTCPConnectionManager::closeAllConnections() {
    {
        Kordo::CMutexGuard guard(m_lock);
        for (auto& entry : m_live)
            entry.second->shutdownSocket();
        m_removed.merge(m_live);  // no ID is ever in both maps
        if (deleteFreeRemoved())
            return true;
    }
    // Senders fail at once on a shut-down socket; a thread that holds a
    // record while it reports the loss to the application may take longer.
    const int64_t deadline = Kordo::MonotonicMs() + kCloseAllWaitMs;
    while (Kordo::MonotonicMs() < deadline) {
        Kordo::SleepMs(1);
        Kordo::CMutexGuard guard(m_lock);
        if (deleteFreeRemoved())
            return true;
    }
    Kordo::CMutexGuard guard(m_lock);
    for (const auto& entry : m_removed)
        MirelApiTrace(1, "MIRELAPI",
                      "connID[%d] is still in use; its record is deleted later "
                      "[CMirelApiTCPConnectionManager::closeAllConnections]",
                      entry.first);
    return false;
}

bool CMirelApiTCPConnectionManager::connectionDown(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* found = findLive(connID);
    if (found == nullptr) {
        MirelApiTrace(
            1, "MIRELAPI",
            "Unknown connID[%d]; bug fixing is required! [CMirelApiTCPConnectionManager::connectionDown]",
            connID);
        return false;
    }
    found->m_alive.store(false, std::memory_order_release);
    return true;
}

bool CMirelApiTCPConnectionManager::enableCompressionSend(int32_t connID) {
    CMirelApiTCPConnection* record = nullptr;
    {
        Kordo::CMutexGuard guard(m_lock);
        record = findLive(connID);
        if (record == nullptr) {
            MirelApiTrace(1, "MIRELAPI",
                          "Unknown connID[%d]; bug fixing is required! "
                          "[CMirelApiTCPConnectionManager::enableCompressionSend]",
                          connID);
            return false;
        }
        ++record->m_useCount;  // held while its send lock is waited for
    }
    bool started = false;
    {
        Kordo::CMutexGuard hold(record->m_sendLock);
        CompressionContext* context = record->m_compression.load(std::memory_order_acquire);
        if (context != nullptr && context->isDeflating()) {
            MirelApiTrace(2, "MIRELAPI",
                          "Compression has been already enabled. connID[%d] "
                          "[CMirelApiTCPConnectionManager::enableCompressionSend]",
                          connID);
            started = true;
        } else {
            started = record->startDeflateLocked("CMirelApiTCPConnectionManager::enableCompressionSend()");
        }
    }
    Kordo::CMutexGuard guard(m_lock);
    release(*record, false);
    return started;
}

bool CMirelApiTCPConnectionManager::enableCompressionReceive(int32_t connID) {
    Kordo::CMutexGuard guard(m_lock);
    CMirelApiTCPConnection* record = findLive(connID);
    if (record == nullptr) {
        MirelApiTrace(1, "MIRELAPI",
                      "Unknown connID[%d]; bug fixing is required! "
                      "[CMirelApiTCPConnectionManager::enableCompressionReceive]",
                      connID);
        return false;
    }
    CompressionContext& context = record->compression();
    if (context.isInflating()) {
        MirelApiTrace(2, "MIRELAPI",
                      "Compression has been already enabled. connID[%d] "
                      "[CMirelApiTCPConnectionManager::enableCompressionReceive]",
                      connID);
        return true;
    }
    if (!context.startInflate()) {
        MirelApiTrace(1, "MIRELAPI",
                      "inflateInit() failed() [CMirelApiTCPConnectionManager::enableCompressionReceive()]");
        return false;
    }
    return true;
}
