// The sender's retrieval acceptor and broker.
#include "retrieval_acceptor.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "kordo/platform.h"
#include "retrieval_service.h"
#include "sender.h"
#include "tcp_channel.h"
#include "trace.h"
#include "wire.h"

namespace {
// Accepts the TCP connections of receivers that want messages sent again and turns them into
// retrieval channels of the sender. The acceptor thread polls the listener together with the
// connections whose hello is still incomplete, so a slow peer holds up nobody else. A whole hello
// goes through a queue to the broker thread, which checks the receiver's name, clears away an
// ending channel of that name, starts the new one and tells the application. Each thread holds a
// reference to the sender while it runs. The listener must be open before the acceptor thread
// starts, and closing ends the acceptor before the broker.
constexpr unsigned ACCEPT_WAIT_MS = 1000;
constexpr size_t CONNECTION_NAME_LIMIT = 511;
}  // namespace

// ---------------------------------------------------------------------------
// Broker

CHalvexApi_TCPMessageRetrievalBroker::CHalvexApi_TCPMessageRetrievalBroker(CHalvexApi_Sender& sender)
    : Kordo::CInterThreadMsg(10), m_sender(sender) {}

// Returns only when the thread has ended, because that thread works on this object. The wait has
// no overall limit; a trace is written after each 10 seconds.
CHalvexApi_TCPMessageRetrievalBroker::~CHalvexApi_TCPMessageRetrievalBroker() {
    if (m_startedThread) {
        stop();
        // The broker finishes what was queued before the stop: hellos that
        // have arrived whole.
        while (waitStopped(10000) != 0) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Still waiting for the broker thread to end "
                            "[CHalvexApi_TCPMessageRetrievalBroker::~CHalvexApi_TCPMessageRetrievalBroker]");
        }
    }
}

int CHalvexApi_TCPMessageRetrievalBroker::start() {
    // Taken before the thread exists, since ExitInstance() gives it back on that thread and may
    // run before StartThread() returns. When the start fails, it is given back here instead.
    m_sender.addReference();
    const int rc = StartThread();
    if (rc != 0) {
        m_sender.releaseReference();
        return rc;
    }
    m_startedThread = true;
    return 0;
}

// Takes the socket only when it returns true; after a refusal or a failed queueing the caller
// still holds it. The hello is passed by value and is not handed back. The lock spans the check
// and the queueing, so no connection can land behind the stop message.
bool CHalvexApi_TCPMessageRetrievalBroker::post(std::unique_ptr<Kordo::CSocket>& socket,
                                                const std::string& connectionName,
                                                std::vector<unsigned char> hello) {
    std::lock_guard<std::mutex> guard(m_postLock);
    if (!m_accepting) {
        return false;
    }
    auto pending = std::make_unique<Pending>(Pending{std::move(socket), connectionName, std::move(hello)});
    const int rc = QueueMessage(NEW_CONNECTION, pending.get(), nullptr);
    if (rc != 0) {
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "QueueMessage() Failed with error[%d] [CHalvexApi_TCPMessageRetrievalAcceptor::run()]", rc);
        socket = std::move(pending->socket);
        return false;
    }
    // The queue now carries the bare pointer; ManageMessage() takes ownership again on the broker
    // thread.
    pending.release();
    return true;
}

// May be called repeatedly: the first call closes the queue to posts and the later ones return
// true at once. The stop is itself a queued message, so connections posted earlier are handled
// before the thread ends.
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
    // A broker whose thread never started counts as ended, so callers need not tell the two cases
    // apart.
    return m_startedThread ? WaitForThreadTerm(ms) : 0;
}

bool CHalvexApi_TCPMessageRetrievalBroker::onBrokerThread() const {
    // Until InitInstance() has stored the thread's id, the stored value is expected to match no
    // running thread, and the answer is false.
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
    // An exception costs just this connection: pending goes out of scope and the thread carries on
    // with the next message.
    try {
        manageConnection(*pending);
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_TCPMessageRetrievalBroker::manageConnection");
    }
}

// Returns true once the channel is started and the join was reported. On a refusal before the
// socket is moved into a connection, it stays in pending and closes when ManageMessage() drops
// that. The membership callbacks made here run on the broker thread, one connection after another.
bool CHalvexApi_TCPMessageRetrievalBroker::manageConnection(Pending& pending) {
    const char* name = pending.connectionName.c_str();
    // The acceptor has read the whole message and checked its length.
    const unsigned char* message = pending.hello.data();
    const HalvexWire::Header header = HalvexWire::ReadHeader(message);
    if (header.type != HalvexWire::TYPE_HELLO) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Unknown message [CHalvexApi_TCPMessageRetrievalBroker::manageConnection]");
        return false;
    }
    // The name: its length with NUL at offset 20, the name at 24.
    const uint32_t nameLength =
        header.length >= 4 ? HalvexWire::GetU32(message + HalvexWire::HEADER_SIZE) : 0;
    const char* helloName = reinterpret_cast<const char*>(message + HalvexWire::HEADER_SIZE + 4);
    // The order of the tests matters: memchr runs only after the name is known to lie inside the
    // message. A 20-character name has nameLength 21, needs a payload of at least 25 bytes, and
    // must have its first NUL at index 20, so a name with a NUL in the middle is refused.
    if (header.length < 4 || nameLength < 1 || nameLength > HalvexWire::MEMBER_NAME_LIMIT ||
        uint64_t{nameLength} + 4 > header.length ||
        memchr(helloName, '\0', nameLength) != helloName + nameLength - 1) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Invalid hello from connection[%s]: name length[%d] len[%d]. Connection closed "
                        "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                        name, static_cast<int>(nameLength), static_cast<int>(header.length));
        return false;
    }
    const std::string receiverName(helloName);
    const char* receiver = receiverName.c_str();
    // A receiver's member name ends with the address it connects from.
    const char* at = strrchr(receiver, '@');
    // The last '@' is the one that counts, because the part chosen by the application may contain
    // one too: "q@x#S2_31@host" gives "host". That text must equal the peer address of the
    // connection exactly.
    if (at == nullptr || pending.connectionName != at + 1) {
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "Hello of Receiver[%s] refused: the name does not match the connection's address[%s]. "
            "Connection closed [CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
            receiver, name);
        return false;
    }

    // Comes with a reference, so each path below, the exceptional one included, has to release the
    // service.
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
            // A live channel wins over the newcomer: gone stays false and the new connection is
            // refused, leaving the old channel untouched.
            if (old->isLive()) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Receiver[%s] has a live channel already; connection[%s] refused "
                                "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                                receiver, name);
            } else {
                // The leave is reported here only when claimLoss() grants it and the sender is
                // still connected. Being ahead of the join below, it lets the application see 0
                // and then 1 for a receiver that comes back.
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
                // The wait is bounded because other hellos queue behind this one, and close()
                // sizes its own wait for the broker on the same constant.
                const int64_t until = Kordo::MonotonicMs() + TAKEOVER_WAIT_MS;
                while (!old->threadEnded() && Kordo::MonotonicMs() < until) {
                    Kordo::SleepMs(5);
                }
                // Asked once more after the loop, so a thread that ended during the last sleep
                // still counts as gone. Only then is the old channel retired and its name free for
                // the new one.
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
            // Gives back the reference that came with getConnectionManagerThread(); old must not
            // be used after this.
            old->releaseReference();
            if (!gone) {
                service->releaseReference();
                return false;
            }
        }
        // From here the connection object owns the socket and shares it with the service, so
        // dropping pending no longer closes it.
        auto connection = std::make_shared<CHalvexApi_TCPConnection>(std::move(pending.socket), name);
        accepted = service->startListening(connection, receiver);
    } catch (...) {
        service->releaseReference();
        throw;
    }
    service->releaseReference();
    // The sender may have disconnected during the takeover or the start; then no join is reported
    // even though startListening() succeeded.
    if (!accepted || !m_sender.isConnected()) {
        return false;
    }
    HalvexApi_Trace(3, HX_CATEGORY,
                    "calling onChannelMembership. Receiver[%s] joined with Sender[%s] "
                    "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection()]",
                    receiver, m_sender.memberName().c_str());
    // Called after startListening() has accepted the channel, and with the service reference
    // already released.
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

// Opening an open acceptor changes nothing and returns true. m_open is set as the very last step,
// so after a failure at any earlier one the listener is closed again and open() can be retried.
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
    // Asks the socket for the port really bound: with port 0 the system picks a free one, and
    // m_port must hold that choice. The field is in network byte order, so the bytes 0x1F 0x90
    // become 8080.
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
        // Kept rather than destroyed, since the destructor waits for the broker's thread. close()
        // may have returned without that thread having ended, and on the broker thread itself such
        // a wait would never finish.
        m_endedBrokers.push_back(std::move(m_broker));
    }
    m_broker = std::make_unique<CHalvexApi_TCPMessageRetrievalBroker>(m_sender);
    const int rc = m_broker->start();
    if (rc != 0) {
        HalvexApi_Trace(1, HX_CATEGORY, "Failed to start TCP acceptor broker thread. Error[%d]", rc);
        // Does not block: m_startedThread is still false, so the destructor has no thread to wait
        // for.
        m_broker.reset();
        m_listener.Close(true);
        m_port = 0;
        return false;
    }
    m_open = true;
    return true;
}

// Needs a successful open() first, and refuses a second thread while the first has not been joined
// by close().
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
    // Removes a wake-up left by an earlier close(), which would cut short the new thread's first
    // wait. m_run has to be true before the thread is created, or run() could leave its loop at
    // once.
    m_wakeup.Drain();
    m_run = true;
    // run() gives this reference back as its last step. If the thread cannot be created, the
    // handler below does so.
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
    // Follows the clearing of m_run, so that the woken thread finds it false. Without the wake-up
    // the join could last until the current wait runs out, up to ACCEPT_WAIT_MS.
    m_wakeup.Wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_broker) {
        m_broker->stop();
        // When an application callback on the broker thread leads here, waiting would mean the
        // thread waiting for itself, so the wait is skipped. Otherwise the limit exceeds
        // TAKEOVER_WAIT_MS because the broker may be in the middle of a takeover.
        if (!m_broker->onBrokerThread() &&
            m_broker->waitStopped(CHalvexApi_TCPMessageRetrievalBroker::TAKEOVER_WAIT_MS + 10000) != 0) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                "The broker thread has not ended yet [CHalvexApi_TCPMessageRetrievalAcceptor::close]");
        }
    }
    // The listener is closed after the join, so the acceptor thread cannot be polling or accepting
    // on it at this moment.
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
    Kordo::CPollSet set;
    while (m_run) {
        // Inside the loop, so an exception ends one round and not the thread.
        try {
            if (!m_listener.IsValid()) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "[CHalvexApi_TCPMessageRetrievalAcceptor::run()]: stream not valid");
                Kordo::CPollSet idle;
                // An idle wait keeps the loop from spinning on an invalid listener, and m_wakeup
                // still ends it early for close().
                idle.Wait(500, &m_wakeup);
                continue;
            }
            // Waits no longer than the nearest hello deadline.
            int64_t wait = ACCEPT_WAIT_MS;
            const int64_t now = Kordo::MonotonicMs();
            for (const HelloWait& w : m_waiting) {
                // A hello due in 300 ms shortens the wait from 1000 to 300; one already overdue
                // gives 0 rather than a negative time, which would turn huge in the cast to
                // unsigned.
                wait = std::min(wait, std::max<int64_t>(w.deadlineMs - now, 0));
            }
            const int ready = waitForInput(static_cast<unsigned>(wait), set);
            if (ready < 0) {
                HalvexApi_Trace(1, HX_CATEGORY, "Select failed while accepting a new connection. Error[%d]",
                                set.LastError());
                break;
            }
            // Entry 0 is the listener, entry 1 + i the waiting connection i.
            const int64_t after = Kordo::MonotonicMs();
            // Compacts the list in place while walking it. If A is whole and B and C still wait, B
            // moves to 0, C to 1 and kept ends at 2. Entries must keep their places until they are
            // visited, since i + 1 is their index in the poll set.
            size_t kept = 0;
            for (size_t i = 0; i < m_waiting.size(); ++i) {
                HelloWait& w = m_waiting[i];
                HelloState state = HelloState::Waiting;
                if (set.Ready(static_cast<int>(i) + 1) != 0) {
                    state = readHello(w);
                }
                // Checked after reading, so a hello completed in the round of its deadline is
                // still taken. The deadline is fixed at accept time, and bytes that trickle in do
                // not extend it.
                if (state == HelloState::Waiting && after >= w.deadlineMs) {
                    HalvexApi_Trace(
                        1, HX_CATEGORY,
                        "connection[%s]: nothing received for [%d] ms with [%d] of [%d] bytes read. "
                        "Closing connection [receiveTCP()]",
                        w.name.c_str(),
                        static_cast<int>(CHalvexApi_TCPMessageRetrievalBroker::HELLO_TIMEOUT_MS),
                        static_cast<int>(w.received), static_cast<int>(w.message.size()));
                    HalvexApi_Trace(1, HX_CATEGORY,
                                    "No hello from connection[%s]. Connection closed "
                                    "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                                    w.name.c_str());
                    state = HelloState::Refused;
                }
                if (state == HelloState::Refused) {
                    continue;  // the socket closes with the entry
                }
                if (state == HelloState::Whole) {
                    // If the broker refuses it, the socket is still in w and closes when that
                    // entry is overwritten or cut off below.
                    m_broker->post(w.socket, w.name, std::move(w.message));
                    continue;
                }
                // Skipped while nothing has been dropped yet, which avoids moving an entry onto
                // itself.
                if (kept != i) {
                    m_waiting[kept] = std::move(w);
                }
                ++kept;
            }
            m_waiting.resize(kept);
            // Comes last because it appends to m_waiting: the new entry is not in this round's
            // poll set and is first polled in the next one.
            if (set.Ready(0) != 0) {
                acceptConnection(port);
            }
        } catch (...) {
            HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_TCPMessageRetrievalAcceptor::run");
        }
    }
    // Connections whose hello was still incomplete are closed here without reaching the broker.
    m_waiting.clear();
    HalvexApi_Trace(
        3, HX_CATEGORY,
        "Message retrieval acceptor thread stopped [CHalvexApi_TCPMessageRetrievalAcceptor::run()]");
    m_sender.releaseReference();
}

// Rebuilds the set for each wait, since the waiting list changes between rounds. The order of the
// Add() calls gives the indexes run() relies on: the listener first, then m_waiting in its own
// order.
int CHalvexApi_TCPMessageRetrievalAcceptor::waitForInput(unsigned ms, Kordo::CPollSet& set) {
    set.Clear();
    set.Add(m_listener.Handle(), Kordo::CPollSet::READABLE);
    for (const HelloWait& w : m_waiting) {
        set.Add(w.socket->Handle(), Kordo::CPollSet::READABLE);
    }
    return set.Wait(ms, &m_wakeup);
}

void CHalvexApi_TCPMessageRetrievalAcceptor::acceptConnection(int port) {
    Kordo::CSocket* accepted = nullptr;
    const Kordo::SockMethRes_t result = m_listener.Accept(&accepted);
    // The connection that made the listener readable may be gone by now; this is normal and is not
    // traced.
    if (result == Kordo::SOCK_WOULD_BLOCK) {
        return;
    }
    if (result != Kordo::SOCK_DONE) {
        HalvexApi_Trace(1, HX_CATEGORY, "Accept failed while accepting a new connection. Res[%d] Error[%d]",
                        static_cast<int>(result), m_listener.LastError());
        // Out of descriptors, say: not a reason to spin.
        Kordo::CPollSet pause;
        pause.Wait(100, &m_wakeup);
        return;
    }
    if (accepted == nullptr) {
        HalvexApi_Trace(1, HX_CATEGORY, "Accept failed while accepting a new connection: socket is NULL");
        return;
    }
    // Owned from here on, so the early return below closes the connection.
    std::unique_ptr<Kordo::CSocket> socket(accepted);
    std::string name = socket->PeerAddress();
    if (name.size() > CONNECTION_NAME_LIMIT) {
        name.resize(CONNECTION_NAME_LIMIT);
    }
    HalvexApi_Trace(3, HX_CATEGORY,
                    "Estabilished new TCP connection on port[%d] with[%s] "
                    "[CHalvexApi_TCPMessageRetrievalAcceptor::run()]",
                    port, name.c_str());
    RaiseSocketBuffers(*socket);
    if (!socket->SetBlockingMode(false)) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "connection[%s] ioctlsocket(FIONBIO) SetBlockingMode() failed with error[%d] "
                        "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                        name.c_str(), socket->LastError());
        // A blocking socket would hold this thread on a peer that sends
        // part of its hello.
        return;
    }
    // Re-sent messages go out one by one as they are asked for: held back
    // for the receiver's delayed acknowledgement, each would stall its
    // sender's delivery for tens of milliseconds.
    socket->SetTCPNoDelay(true);
    HalvexApi_Trace(3, HX_CATEGORY,
                    "Managing connection[%s] [CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                    name.c_str());
    // The buffer starts at the size of the header alone, and readHello() enlarges it once the
    // header tells the payload's length. The time allowed for the whole hello starts now.
    m_waiting.push_back({std::move(socket), std::move(name),
                         Kordo::MonotonicMs() + CHalvexApi_TCPMessageRetrievalBroker::HELLO_TIMEOUT_MS,
                         std::vector<unsigned char>(HalvexWire::HEADER_SIZE), 0});
}

// Reads as much of the hello as has arrived and keeps the progress in w, so the next call
// continues where this one stopped. The header comes first, then the payload: with a 20-byte
// header and length 25 the buffer grows from 20 to 45. A length of 0 leaves it at 20 and counts as
// whole; the broker then refuses it.
CHalvexApi_TCPMessageRetrievalAcceptor::HelloState CHalvexApi_TCPMessageRetrievalAcceptor::readHello(
    HelloWait& w) {
    while (w.received < w.message.size()) {
        // Asks for no more than is missing, so bytes a peer sends after its hello stay in the
        // socket for the channel.
        int bytes = static_cast<int>(w.message.size() - w.received);
        const Kordo::SockMethRes_t result =
            w.socket->Recv(reinterpret_cast<char*>(w.message.data() + w.received), &bytes);
        if (result == Kordo::SOCK_WOULD_BLOCK) {
            return HelloState::Waiting;
        }
        if (result != Kordo::SOCK_DONE) {
            HalvexApi_Trace(3, HX_CATEGORY, "connection[%s] closed by peer! res[%d] error[%d] [receiveTCP()]",
                            w.name.c_str(), static_cast<int>(result), w.socket->LastError());
            HalvexApi_Trace(1, HX_CATEGORY,
                            "No hello from connection[%s]. Connection closed "
                            "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection]",
                            w.name.c_str());
            return HelloState::Refused;
        }
        w.received += static_cast<size_t>(bytes);
        // Both sizes equal the header's only before the buffer has grown, which is when the length
        // must be read.
        if (w.received == HalvexWire::HEADER_SIZE && w.message.size() == HalvexWire::HEADER_SIZE) {
            const uint32_t length = HalvexWire::ReadHeader(w.message.data()).length;
            // Checked before the resize, so the length a peer announces cannot make the buffer
            // larger than the limit allows.
            if (length > HalvexWire::MAX_TCP_LENGTH) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Invalid header size. Connection closed "
                                "[CHalvexApi_TCPMessageRetrievalBroker::manageConnection (1)]");
                return HelloState::Refused;
            }
            // Keeps the header bytes already read, and the loop goes on with the payload right
            // behind them.
            w.message.resize(HalvexWire::HEADER_SIZE + length);
        }
    }
    return HelloState::Whole;
}
