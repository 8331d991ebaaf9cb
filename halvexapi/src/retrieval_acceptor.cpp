// The sender's retrieval acceptor and broker.
#include "retrieval_acceptor.h"

#include <arpa/inet.h>

#include <cstring>

#include "kordo/platform.h"
#include "retrieval_service.h"
#include "sender.h"
#include "tcp_channel.h"
#include "trace.h"
#include "wire.h"

namespace {
constexpr unsigned ACCEPT_WAIT_MS = 1000;
constexpr size_t CONNECTION_NAME_LIMIT = 511;
}  // namespace

// ---------------------------------------------------------------------------
// Broker

CHalvexApi_TCPMessageRetrievalBroker::CHalvexApi_TCPMessageRetrievalBroker(CHalvexApi_Sender& sender)
    : Kordo::CInterThreadMsg(10), m_sender(sender) {}

CHalvexApi_TCPMessageRetrievalBroker::~CHalvexApi_TCPMessageRetrievalBroker() {
    if (m_startedThread) {
        stop();
        // The broker finishes what was queued before the stop; a hello is
        // waited for at most HELLO_TIMEOUT_MS.
        while (waitStopped(10000) != 0) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Still waiting for the broker thread to end "
                            "[CHalvexApi_TCPMessageRetrievalBroker::~CHalvexApi_TCPMessageRetrievalBroker]");
        }
    }
}

int CHalvexApi_TCPMessageRetrievalBroker::start() {
    m_sender.addReference();
    const int rc = StartThread();
    if (rc != 0) {
        m_sender.releaseReference();
        return rc;
    }
    m_startedThread = true;
    return 0;
}

bool CHalvexApi_TCPMessageRetrievalBroker::post(std::unique_ptr<Kordo::CSocket>& socket,
                                                const std::string& connectionName) {
    std::lock_guard<std::mutex> guard(m_postLock);
    if (!m_accepting) {
        return false;
    }
    auto pending = std::make_unique<Pending>(Pending{std::move(socket), connectionName});
    const int rc = QueueMessage(NEW_CONNECTION, pending.get(), nullptr);
    if (rc != 0) {
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "QueueMessage() Failed with error[%d] [CHalvexApi_TCPMessageRetrievalAcceptor::run()]", rc);
        socket = std::move(pending->socket);
        return false;
    }
    pending.release();
    return true;
}

bool CHalvexApi_TCPMessageRetrievalBroker::stop() {
    std::lock_guard<std::mutex> guard(m_postLock);
    if (!m_accepting) {
        return true;
    }
    m_accepting = false;
    if (!m_startedThread) {
        return true;
    }
    const int rc = QueueMessage(0, nullptr, nullptr);
    if (rc != 0) {
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "QueueMessage() Failed with error[%d] [CHalvexApi_TCPMessageRetrievalAcceptor::close()]", rc);
        return false;
    }
    return true;
}

int CHalvexApi_TCPMessageRetrievalBroker::waitStopped(unsigned ms) {
    return m_startedThread ? WaitForThreadTerm(ms) : 0;
}

bool CHalvexApi_TCPMessageRetrievalBroker::onBrokerThread() const {
    return m_threadId.load() == std::this_thread::get_id();
}

void CHalvexApi_TCPMessageRetrievalBroker::InitInstance() {
    m_threadId = std::this_thread::get_id();
}

void CHalvexApi_TCPMessageRetrievalBroker::ExitInstance() {
    m_sender.releaseReference();
}

void CHalvexApi_TCPMessageRetrievalBroker::ManageMessage(int id, void* p1, void* /*p2*/) {
    if (id != NEW_CONNECTION) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Unknown MessageID[%d] [CHalvexApi_TCPMessageRetrievalBroker::ManageMessage]", id);
        return;
    }
    // The socket is closed, once, by whoever holds it last.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(p1));
    try {
        manageConnection(*pending);
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_TCPMessageRetrievalBroker::manageConnection");
    }
}

bool CHalvexApi_TCPMessageRetrievalBroker::manageConnection(Pending& pending) {
    const char* name = pending.connectionName.c_str();
    RaiseSocketBuffers(*pending.socket);
    if (!pending.socket->SetBlockingMode(false)) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "connection[%s] ioctlsocket(FIONBIO) SetBlockingMode() failed with error[%d] "
                        "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                        name, pending.socket->LastError());
    }
    // Re-sent messages go out one by one as they are asked for: held back
    // for the receiver's delayed acknowledgement, each would stall its
    // sender's delivery for tens of milliseconds.
    pending.socket->SetTCPNoDelay(true);
    HalvexApi_Trace(3, HX_CATEGORY,
                    "Managing connection[%s] [CHalvexApi_TCPMessageRetrievalBroker::manageConnection]", name);
    auto connection = std::make_shared<CHalvexApi_TCPConnection>(std::move(pending.socket), name);

    // The hello, within a bound: a silent peer must not hold the broker.
    const int64_t deadline = Kordo::MonotonicMs() + HELLO_TIMEOUT_MS;
    auto* message =
        reinterpret_cast<unsigned char*>(connection->buffer() + CHalvexApi_TCPConnection::BAG_BYTES);
    if (!receiveTCP(*connection, reinterpret_cast<char*>(message), HalvexWire::HEADER_SIZE, HELLO_TIMEOUT_MS,
                    deadline)) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "No hello from connection[%s]. Connection closed "
                        "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                        name);
        return false;
    }
    const HalvexWire::Header header = HalvexWire::ReadHeader(message);
    if (header.length > HalvexWire::MAX_TCP_LENGTH) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Invalid header size. Connection closed "
                        "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection (1)]");
        return false;
    }
    if (!receiveTCP(*connection, reinterpret_cast<char*>(message) + HalvexWire::HEADER_SIZE, header.length,
                    HELLO_TIMEOUT_MS, deadline)) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "No hello from connection[%s]. Connection closed "
                        "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                        name);
        return false;
    }
    if (header.type != HalvexWire::TYPE_HELLO) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Unknown message [CHalvexApi_TCPMessageRetrievalBroker::manageConnection]");
        return false;
    }
    // The name: its length with NUL at offset 20, the name at 24.
    const uint32_t nameLength =
        header.length >= 4 ? HalvexWire::GetU32(message + HalvexWire::HEADER_SIZE) : 0;
    const char* helloName = reinterpret_cast<const char*>(message + HalvexWire::HEADER_SIZE + 4);
    if (header.length < 4 || nameLength < 1 || nameLength > HalvexWire::MEMBER_NAME_LIMIT ||
        uint64_t{nameLength} + 4 > header.length ||
        memchr(helloName, '\0', nameLength) != helloName + nameLength - 1) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Invalid hello from connection[%s]: name length[%d] len[%d]. Connection closed "
                        "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                        name, static_cast<int>(nameLength), static_cast<int>(header.length));
        return false;
    }
    // Copied out: once the channel's thread runs, the buffer is its own.
    const std::string receiverName(helloName);
    const char* receiver = receiverName.c_str();
    // A receiver's member name ends with the address it connects from.
    const char* at = strrchr(receiver, '@');
    if (at == nullptr || pending.connectionName != at + 1) {
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "Hello of Receiver[%s] refused: the name does not match the connection's address[%s]. "
            "Connection closed [CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
            receiver, name);
        return false;
    }

    CHalvexApi_SenderMessageRetrievalService* service = m_sender.acquireService();
    if (service == nullptr) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "(m_pSender->m_pMessageRetrievalService == NULL) Bug fixing is required! "
                        "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection()]");
        return false;
    }
    bool accepted = false;
    try {
        // A receiver that comes back under its name while its old channel is
        // ending: that channel goes first, and its loss is reported first.
        if (CHalvexApi_SenderMessageRetrievalThread* old = service->getConnectionManagerThread(receiver)) {
            bool gone = false;
            if (old->isLive()) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Receiver[%s] has a live channel already; connection[%s] refused "
                                "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                                receiver, name);
            } else {
                if (old->claimLoss() && m_sender.isConnected()) {
                    HalvexApi_Trace(
                        3, HX_CATEGORY,
                        "calling onChannelMembership. Receiver[%s] leaved Sender[%s] [HalvexApi_Leave]",
                        receiver, m_sender.memberName().c_str());
                    m_sender.handler()->onChannelMembership(receiver, HalvexApi_Role_Subscriber, 0);
                    HalvexApi_Trace(2, "HalvexApi onChannelMembership", "Receiver[%s] leaved Sender[%s]",
                                    receiver, m_sender.memberName().c_str());
                    m_sender.onMemberConnectionLost(receiver);
                }
                old->terminate();
                const int64_t until = Kordo::MonotonicMs() + TAKEOVER_WAIT_MS;
                while (!old->threadEnded() && Kordo::MonotonicMs() < until) {
                    Kordo::SleepMs(5);
                }
                gone = old->threadEnded();
                if (gone) {
                    service->retire(old);
                } else {
                    HalvexApi_Trace(1, HX_CATEGORY,
                                    "Receiver[%s]: the old channel has not ended yet; connection[%s] refused "
                                    "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                                    receiver, name);
                }
            }
            old->releaseReference();
            if (!gone) {
                service->releaseReference();
                return false;
            }
        }
        accepted = service->startListening(connection, receiver);
    } catch (...) {
        service->releaseReference();
        throw;
    }
    service->releaseReference();
    if (!accepted || !m_sender.isConnected()) {
        return false;
    }
    HalvexApi_Trace(3, HX_CATEGORY,
                    "calling onChannelMembership. Receiver[%s] joined with Sender[%s] "
                    "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection()]",
                    receiver, m_sender.memberName().c_str());
    m_sender.handler()->onChannelMembership(receiver, HalvexApi_Role_Subscriber, 1);
    HalvexApi_Trace(2, "HalvexApi onChannelMembership", "Receiver[%s] joined with Sender[%s]", receiver,
                    m_sender.memberName().c_str());
    m_sender.notifyOwnMembership();
    return true;
}

// ---------------------------------------------------------------------------
// Acceptor

CHalvexApi_TCPMessageRetrievalAcceptor::CHalvexApi_TCPMessageRetrievalAcceptor(CHalvexApi_Sender& sender)
    : m_sender(sender) {}

CHalvexApi_TCPMessageRetrievalAcceptor::~CHalvexApi_TCPMessageRetrievalAcceptor() {
    close();
}

bool CHalvexApi_TCPMessageRetrievalAcceptor::open(int port, const char* localAddr) {
    if (m_open) {
        return true;
    }
    if (!m_listener.IPListen(port, true, localAddr)) {
        HalvexApi_Trace(1, HX_CATEGORY, "IPListen failed on TCP port[%d]. Error[%d]", port,
                        m_listener.LastError());
        m_listener.Close(true);
        return false;
    }
    // Non-blocking: a connection reset between the wait and the accept must
    // not block the thread.
    if (!m_listener.SetBlockingMode(false)) {
        HalvexApi_Trace(1, HX_CATEGORY, "SetBlockingMode(false) failed on socket. Error[%d]",
                        m_listener.LastError());
        m_listener.Close(true);
        return false;
    }
    sockaddr_in bound{};
    if (!m_listener.GetIPSockName(&bound)) {
        HalvexApi_Trace(1, HX_CATEGORY, "getsockname failed on TCP port[%d]. Error[%d]", port,
                        m_listener.LastError());
        m_listener.Close(true);
        return false;
    }
    m_port = ntohs(bound.sin_port);
    HalvexApi_Trace(3, HX_CATEGORY,
                    "Listening for TCP connection on port[%d] [CHalvexApi_TCPMessageRetrievalAcceptor::open]",
                    m_port);
    // A stopped broker is never restarted: each opening has its own.
    if (m_broker) {
        m_endedBrokers.push_back(std::move(m_broker));
    }
    m_broker = std::make_unique<CHalvexApi_TCPMessageRetrievalBroker>(m_sender);
    const int rc = m_broker->start();
    if (rc != 0) {
        HalvexApi_Trace(1, HX_CATEGORY, "Failed to start TCP acceptor broker thread. Error[%d]", rc);
        m_broker.reset();
        m_listener.Close(true);
        m_port = 0;
        return false;
    }
    m_open = true;
    return true;
}

bool CHalvexApi_TCPMessageRetrievalAcceptor::startThread() {
    if (!m_open || m_thread.joinable()) {
        return false;
    }
    if (!m_wakeup.IsValid()) {
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "ThreadCreate() failed with Error[%d] [CHalvexApi_TCPMessageRetrievalAcceptor::startThread()]",
            m_wakeup.LastError());
        return false;
    }
    m_wakeup.Drain();
    m_run = true;
    m_sender.addReference();
    try {
        m_thread = std::thread([this] { run(); });
        return true;
    } catch (const std::system_error& e) {
        m_sender.releaseReference();
        m_run = false;
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "ThreadCreate() failed with Error[%d] [CHalvexApi_TCPMessageRetrievalAcceptor::startThread()]",
            e.code().value());
        return false;
    }
}

void CHalvexApi_TCPMessageRetrievalAcceptor::close() {
    if (!m_open) {
        return;
    }
    // The acceptor first, so that nothing is queued behind the broker's stop.
    m_run = false;
    m_wakeup.Wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_broker) {
        m_broker->stop();
        if (!m_broker->onBrokerThread() &&
            m_broker->waitStopped(2 * CHalvexApi_TCPMessageRetrievalBroker::HELLO_TIMEOUT_MS + 10000) != 0) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                "The broker thread has not ended yet [CHalvexApi_TCPMessageRetrievalAcceptor::close]");
        }
    }
    if (!m_listener.Close(false)) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "m_acceptor.close failed [CHalvexApi_TCPMessageRetrievalAcceptor::close]");
    }
    m_open = false;
    m_port = 0;
}

void CHalvexApi_TCPMessageRetrievalAcceptor::run() {
    const int port = m_port;
    HalvexApi_Trace(3, HX_CATEGORY,
                    "Message retrieval acceptor thread started on TCP port[%d] "
                    "[CHalvexApi_TCPMessageRetrievalAcceptor::run()]",
                    port);
    HalvexApi_Trace(3, HX_CATEGORY,
                    "Accepting connection on TCP port[%d] [CHalvexApi_TCPMessageRetrievalAcceptor::run()]",
                    port);
    while (m_run) {
        try {
            if (!m_listener.IsValid()) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "[CHalvexApi_TCPMessageRetrievalAcceptor::run()]: stream not valid");
                Kordo::CPollSet idle;
                idle.Wait(500, &m_wakeup);
                continue;
            }
            Kordo::CPollSet set;
            set.Add(m_listener.Handle(), Kordo::CPollSet::READABLE);
            const int ready = set.Wait(ACCEPT_WAIT_MS, &m_wakeup);
            if (ready < 0) {
                HalvexApi_Trace(1, HX_CATEGORY, "Select failed while accepting a new connection. Error[%d]",
                                set.LastError());
                break;
            }
            if (ready == 0) {
                continue;
            }
            Kordo::CSocket* accepted = nullptr;
            const Kordo::SockMethRes_t result = m_listener.Accept(&accepted);
            if (result == Kordo::SOCK_WOULD_BLOCK) {
                continue;
            }
            if (result != Kordo::SOCK_DONE) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Accept failed while accepting a new connection. Res[%d] Error[%d]",
                                static_cast<int>(result), m_listener.LastError());
                // Out of descriptors, say: not a reason to spin.
                Kordo::CPollSet pause;
                pause.Wait(100, &m_wakeup);
                continue;
            }
            if (accepted == nullptr) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Accept failed while accepting a new connection: socket is NULL");
                continue;
            }
            std::unique_ptr<Kordo::CSocket> socket(accepted);
            std::string name = socket->PeerAddress();
            if (name.size() > CONNECTION_NAME_LIMIT) {
                name.resize(CONNECTION_NAME_LIMIT);
            }
            HalvexApi_Trace(3, HX_CATEGORY,
                            "Estabilished new TCP connection on port[%d] with[%s] "
                            "[CHalvexApi_TCPMessageRetrievalAcceptor::run()]",
                            port, name.c_str());
            m_broker->post(socket, name);
        } catch (...) {
            HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_TCPMessageRetrievalAcceptor::run");
        }
    }
    HalvexApi_Trace(
        3, HX_CATEGORY,
        "Message retrieval acceptor thread stopped [CHalvexApi_TCPMessageRetrievalAcceptor::run()]");
    m_sender.releaseReference();
}
