// The receiver's retrieval channel to one sender.
#include "message_retriever.h"

#include <cstring>
#include <vector>

#include "bag_pool.h"
#include "kordo/platform.h"
#include "kordo/poll.h"
#include "receiver.h"
#include "receiver_dispatcher.h"
#include "trace.h"
#include "wire.h"

namespace {
// Upper bound for one wait on the socket, and so for how long the thread takes to notice a stop
// request or newly pending output.
constexpr unsigned WAIT_MS = 200;
constexpr unsigned char BAG_FROM_TCP = 1;

bool IsPrivateOrMonitoring(uint32_t type) {
    // Both ends of the private range are included. receiveFrom takes these types only with
    // sequence number 0.
    return (type >= 1000 && type <= HalvexWire::MAX_PRIVATE_TYPE) ||
           type == HalvexWire::TYPE_MONITORING_MEMBERSHIP || type == HalvexWire::TYPE_MONITORING_GROUP;
}

// Types that receiveFrom queues for the dispatcher, and only when their sequence number is not 0.
bool IsNumbered(uint32_t type) {
    return type == HalvexWire::TYPE_MEMBERSHIP || type == HalvexWire::TYPE_GROUP_DATA ||
           type >= HalvexWire::MIN_PUBLISHED_TYPE;
}
}  // namespace

CHalvexApi_ReceiverMessageRetriever::CHalvexApi_ReceiverMessageRetriever(
    CHalvexApi_Receiver& receiver, std::shared_ptr<CHalvexApi_ReceiverDispatcher> dispatcher,
    const char* senderName, int port, const char* address, unsigned keepAliveSeconds)
    : m_receiver(receiver),
      m_dispatcher(std::move(dispatcher)),
      m_senderName(senderName),
      m_address(address),
      m_port(port),
      m_keepAliveSeconds(keepAliveSeconds) {
    // Ticks may come before startThread() is called; OnTimer does nothing until a connection
    // exists and m_up is set. If the timer fails to start, the channel still works, but without
    // keep-alive requests and the silence check.
    if (StartTimer(KEEPALIVE_PERIOD_MS, -1) == 0) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Failed to start timer. "
                        "[CHalvexApi_ReceiverMessageRetriever::CHalvexApi_ReceiverMessageRetriever]");
    }
}

CHalvexApi_ReceiverMessageRetriever::~CHalvexApi_ReceiverMessageRetriever() {
    // The ticker first: it sends on the connection below.
    StopTimer(1);
    requestStop();
    // There is no test for the channel's own thread here, unlike in join(): the object must not be
    // destroyed from within run(), as a thread cannot join itself.
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool CHalvexApi_ReceiverMessageRetriever::startThread() {
    // Taken before the thread exists, so that the receiver cannot go away under it. run() gives
    // the reference back as its last step; if no thread starts, the handler below does.
    m_receiver.addReference();
    try {
        m_thread = std::thread([this] { run(); });
        return true;
    } catch (const std::system_error&) {
        m_receiver.releaseReference();
        // Sets the flags run() would have set, so that code waiting for the set-up or the end does
        // not wait for a thread that never ran.
        m_setupDone = true;
        m_stopped = true;
        return false;
    }
}

void CHalvexApi_ReceiverMessageRetriever::requestStop() {
    // Flag first, connection second, while manageSender() stores the connection first and then
    // reads the flag. Whichever side comes late sees the other's step, so a stop during the
    // connect is not lost.
    m_stopRequested = true;
    if (HalvexConnectionPtr current = connection()) {
        current->setStopping();
    }
}

void CHalvexApi_ReceiverMessageRetriever::join() {
    // A callback runs on the channel's own thread and may lead here; joining itself would
    // deadlock, so that case returns without waiting.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
}

HalvexConnectionPtr CHalvexApi_ReceiverMessageRetriever::connection() {
    Kordo::CMutexGuard guard(m_connectionLock);
    // The caller gets its own share: the connection stays alive while in use, even if
    // connectionLost() drops the member meanwhile.
    return m_connection;
}

bool CHalvexApi_ReceiverMessageRetriever::connectSocket(Kordo::CSocket& socket) {
    // From the address in the receiver's member name, so that the sender
    // finds the channel's source where the name says it is.
    const std::string& local = m_receiver.localAddress();
    // Null when the local address is not a dotted quad; the system then picks the source address.
    const char* bindTo = HalvexWire::ParseDottedQuad(local.c_str(), nullptr) ? local.c_str() : nullptr;
    const Kordo::SockMethRes_t started =
        bindTo != nullptr ? socket.TCPConnect(m_address.c_str(), m_port, false, 0, bindTo, false)
                          : socket.TCPConnect(m_address.c_str(), m_port, false);
    if (started == Kordo::SOCK_DONE) {
        return true;
    }
    // SOCK_WOULD_BLOCK means the connect is still under way, and its end shows as the socket
    // turning writable. Any other result is final.
    if (started != Kordo::SOCK_WOULD_BLOCK) {
        return false;
    }
    const int64_t deadline = Kordo::MonotonicMs() + CONNECT_TIMEOUT_MS;
    while (!m_stopRequested) {
        const int64_t left = deadline - Kordo::MonotonicMs();
        if (left <= 0) {
            return false;
        }
        Kordo::CPollSet set;
        set.Add(socket.Handle(), Kordo::CPollSet::WRITABLE);
        // Waits in slices so that a stop request is noticed between them: with 350 ms left it
        // waits up to 200 ms, checks the flag, then waits for the remaining 150.
        const int ready = set.Wait(static_cast<unsigned long>(left < WAIT_MS ? left : WAIT_MS));
        if (ready < 0) {
            return false;
        }
        if (ready > 0) {
            // Waking up does not prove success, as a refused connect ends the wait too; only a
            // socket without a failure state or a pending error is connected.
            return (set.Ready(0) & Kordo::CPollSet::FAILED) == 0 && set.Error(0) == 0;
        }
    }
    return false;
}

bool CHalvexApi_ReceiverMessageRetriever::manageSender() {
    HalvexApi_Trace(
        3, HX_CATEGORY,
        "Connecting with agent: Port[%d] IP[%s] [CHalvexApi_ReceiverMessageRetriever::manageSender]", m_port,
        m_address.c_str());
    // Owned here until it moves into the connection record, so an early return destroys the
    // socket.
    auto socket = std::make_unique<Kordo::CSocket>();
    if (!connectSocket(*socket)) {
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "TCPConnect() failed port[%d] address[%s] [CHalvexApi_ReceiverMessageRetriever::manageSender]",
            m_port, m_address.c_str());
        return false;
    }
    RaiseSocketBuffers(*socket);
    // Set before the record is shared with other threads: a blocking call on the socket could hold
    // the thread beyond a stop request.
    socket->SetBlockingMode(false);
    // Small messages such as keep-alives and membership changes leave at once instead of being
    // gathered.
    socket->SetTCPNoDelay(true);
    auto created = std::make_shared<CHalvexApi_TCPConnection>(std::move(socket), m_address.c_str());
    created->setPeerName(m_senderName.c_str());
    created->setConnected();
    {
        Kordo::CMutexGuard guard(m_connectionLock);
        m_connection = created;
    }
    // A stop that came during the connect found no connection to mark, so it is marked here.
    if (m_stopRequested) {
        created->setStopping();
        return false;
    }
    HalvexApi_Trace(3, HX_CATEGORY,
                    "Sender[%s] successfully connected: Port[%d] IP[%s] "
                    "[CHalvexApi_ReceiverMessageRetriever::manageSender]",
                    m_senderName.c_str(), m_port, m_address.c_str());

    const std::string& name = m_receiver.memberName();
    std::vector<char> hello(HalvexWire::HEADER_SIZE + 4 + name.size() + 1 + 20);
    HalvexWire::WriteHello(hello.data(), name.c_str(), name.size() + 1);
    // The hello is the channel's first message: nothing else may be sent
    // before it, so the channel counts as up only afterwards.
    if (!sendOn(*created, hello.data(), hello.size()) || !m_receiver.isConnected()) {
        return false;
    }
    // Opens send() and the keep-alive timer to this connection.
    m_up = true;
    m_setupDone = true;
    m_receiver.onChannelUp(*this);
    HalvexApi_Trace(3, HX_CATEGORY,
                    "calling onChannelMembership. Receiver[%s] joined to Sender[%s] [HalvexApi_Join]",
                    name.c_str(), m_senderName.c_str());
    // Runs application code on this thread with no connection lock held. The 1 reports the join;
    // connectionLost() reports the leave with 0.
    m_receiver.handler()->onChannelMembership(m_senderName.c_str(), HalvexApi_Role_Publisher, 1);
    HalvexApi_Trace(3, "HalvexApi onChannelMembership", "Receiver[%s] joined to Sender[%s] [HalvexApi_Join]",
                    name.c_str(), m_senderName.c_str());
    m_receiver.notifyOwnMembershipToPublisher(*this);
    return true;
}

void CHalvexApi_ReceiverMessageRetriever::run() {
    m_threadId = std::this_thread::get_id();
    HalvexApi_Trace(3, HX_CATEGORY, "CHalvexApi_ReceiverMessageRetriever started: Receiver[%s]",
                    m_receiver.memberName().c_str());
    bool up = false;
    try {
        up = manageSender();
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ReceiverMessageRetriever::manageSender");
    }
    // A failed set-up skips the loop but still passes through the common ending below. The
    // connection is dropped directly, because connectionLost() would report a leave to the
    // application.
    if (!up) {
        m_setupDone = true;
        {
            Kordo::CMutexGuard guard(m_connectionLock);
            m_connection.reset();
        }
        m_running = false;
        m_receiver.onChannelFailed(*this);
    }
    while (m_running) {
        try {
            // This pass works on its own share of the connection, so the record outlives a loss in
            // the middle of the pass.
            HalvexConnectionPtr current = connection();
            if (!current) {
                Kordo::SleepMs(500);
                continue;
            }
            if (m_stopRequested) {
                // Clears m_running, so the continue ends the loop.
                connectionLost();
                continue;
            }
            Kordo::CSocket& socket = current->socket();
            if (!socket.IsValid()) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "[CHalvexApi_ReceiverMessageRetriever::run]: stream not valid");
                Kordo::SleepMs(100);
                continue;
            }
            const bool pending = m_output.pending();
            Kordo::CPollSet set;
            // Writability is asked for only while output waits: an idle socket is nearly always
            // writable, and the wait would return at once, pass after pass. Output that becomes
            // pending during the wait is seen on the next pass.
            set.Add(socket.Handle(), Kordo::CPollSet::READABLE | (pending ? Kordo::CPollSet::WRITABLE : 0u));
            const int ready = set.Wait(WAIT_MS);
            // Tried even when the wait timed out, and before broken() is read, so that a failure
            // during the flush is acted on in the same pass.
            if (pending) {
                m_output.flush(*current);
            }
            if (ready < 0) {
                HalvexApi_Trace(1, HX_CATEGORY, "select() failed [CHalvexApi_ReceiverMessageRetriever::run]");
                Kordo::SleepMs(500);
            } else if (current->broken()) {
                // Also the way a keep-alive timeout takes effect: the timer only marks the
                // connection, and this thread takes it down.
                connectionLost();
            } else if (ready > 0) {
                const unsigned state = set.Ready(0);
                // Tested before READABLE: when both are set, the channel closes without reading
                // what is left.
                if ((state & Kordo::CPollSet::FAILED) != 0) {
                    connectionLost();
                } else if ((state & Kordo::CPollSet::READABLE) != 0) {
                    receiveFrom(*current);
                }
            }
        } catch (...) {
            HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ReceiverMessageRetriever::run");
            // After an exception the stream may stand in the middle of a message, so the
            // connection cannot go on.
            connectionLost();
        }
    }
    {
        Kordo::CMutexGuard guard(m_connectionLock);
        m_connection.reset();
    }
    HalvexApi_Trace(3, HX_CATEGORY, "CHalvexApi_ReceiverMessageRetriever stopped: Receiver[%s]",
                    m_receiver.memberName().c_str());
    m_dispatcher.reset();
    m_stopped = true;
    // Must stay last: without this reference the receiver may go away, so nothing after it may use
    // the receiver or rely on it.
    m_receiver.releaseReference();
}

void CHalvexApi_ReceiverMessageRetriever::receiveFrom(CHalvexApi_TCPConnection& connection) {
    // The message is read behind BAG_BYTES of prefix in the connection's own buffer. That gives it
    // the layout of a bag from the start, and one memcpy can hand it on.
    char* buffer = connection.buffer();
    buffer[0] = CHalvexApi_ReceiverDispatcher::KIND_MESSAGE;
    buffer[1] = static_cast<char>(BAG_FROM_TCP);
    char* message = buffer + CHalvexApi_TCPConnection::BAG_BYTES;
    const unsigned idleLimitMs = m_keepAliveSeconds * 1000;
    if (!receiveTCP(connection, message, HalvexWire::HEADER_SIZE, idleLimitMs)) {
        connectionLost();
        return;
    }
    const HalvexWire::Header header = HalvexWire::ReadHeader(message);
    // The length comes from the network and sizes the next read, so it is checked first. An
    // oversized message cannot be skipped, because the next header would not be found; hence the
    // connection closes.
    if (header.length > HalvexWire::MAX_TCP_LENGTH) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Invalid message size[%d] msgType[%d]. Connection closed "
                        "[CHalvexApi_ReceiverMessageRetriever::receiveFrom(2)]",
                        static_cast<int>(header.length), static_cast<int>(header.type));
        connectionLost();
        return;
    }
    // The time limit applies here as well: a sender that stops halfway through a message loses the
    // channel.
    if (!receiveTCP(connection, message + HalvexWire::HEADER_SIZE, header.length, idleLimitMs)) {
        connectionLost();
        return;
    }
    connection.touchReceive();

    // Everything this channel carries is the sender's own: a message under
    // another name would inject data into another sender's stream.
    const char* name = HalvexWire::MemberNameOf(message);
    // An exact comparison with the name this channel was opened for; a message without a usable
    // name is not accepted either.
    const bool own = name != nullptr && m_senderName == name;
    const size_t size = HalvexWire::HEADER_SIZE + header.length;
    if (header.type == HalvexWire::TYPE_KEEPALIVE_RESPONSE && own) {
        onKeepAliveResponse(connection);
    } else if (header.sn == 0 && IsPrivateOrMonitoring(header.type) && own) {
        // A direct call on this thread, not a queued bag. The data pointer leads into the
        // connection's buffer, which the next message overwrites, so it is valid only during the
        // call. With a length of 120 and a name length of 20, the data is the last 100 bytes.
        m_dispatcher->onPrivateData(m_senderName.c_str(), static_cast<int>(header.type),
                                    message + HalvexWire::HEADER_SIZE + header.nameLength,
                                    static_cast<int>(header.length - header.nameLength));
    } else if (header.sn != 0 && IsNumbered(header.type) && own) {
        // A queued message outlives this call, so it needs a copy of its own. Without memory only
        // this message is lost: it has been read completely, and the stream stands at the next
        // header.
        char* bag = m_receiver.bagPool().get(size + CHalvexApi_TCPConnection::BAG_BYTES);
        if (bag == nullptr) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "No memory for a message bag of [%d] bytes "
                            "[CHalvexApi_ReceiverMessageRetriever::receiveFrom()]",
                            static_cast<int>(size));
            return;
        }
        memcpy(bag, buffer, size + CHalvexApi_TCPConnection::BAG_BYTES);
        // On 0 the bag belongs to the dispatcher; on any other result it is still ours and goes
        // back to the pool.
        const int rc = m_dispatcher->post(bag);
        if (rc != 0) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                "QueueMessage() Failed with error[%d] [CHalvexApi_ReceiverMessageRetriever::receiveFrom()]",
                rc);
            m_receiver.bagPool().release(bag);
        }
    } else {
        // Only the message is dropped; the connection stays up.
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "Sender[%s] sent a message of type[%d] SN[%d] name length[%d] that this channel does not take; "
            "ignoring message [CHalvexApi_ReceiverMessageRetriever::receiveFrom()]",
            m_senderName.c_str(), static_cast<int>(header.type), static_cast<int>(header.sn),
            static_cast<int>(header.nameLength));
    }
}

void CHalvexApi_ReceiverMessageRetriever::onKeepAliveResponse(CHalvexApi_TCPConnection& connection) {
    connection.touchReceive();
    HalvexApi_Trace(3, "HalvexApi RxPublisherKeepAliveResp",
                    "Receiver[%s] peer[%s] [CHalvexApi_ReceiverMessageRetriever::onKeepAliveResponse]",
                    m_receiver.memberName().c_str(), m_senderName.c_str());
    // Reads the message receiveFrom() has just placed in the connection's buffer, so this may be
    // called only from there, before the next read.
    const char* message = connection.buffer() + CHalvexApi_TCPConnection::BAG_BYTES;
    // Header and name only; whatever follows the name is left out. A name length of 12 gives
    // HEADER_SIZE + 12 bytes, and the item takes two more for its prefix.
    const size_t size =
        HalvexWire::HEADER_SIZE + HalvexWire::GetU32(message + HalvexWire::NAME_LENGTH_OFFSET);
    char* item = m_receiver.bagPool().get(size + 2);
    if (item == nullptr) {
        return;
    }
    item[0] = CHalvexApi_ReceiverDispatcher::KIND_PUBLISHER_SN;
    item[1] = 0;
    memcpy(item + 2, message, size);
    // Uses the same queue and the same ownership rule as a numbered message.
    const int rc = m_dispatcher->post(item);
    if (rc != 0) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "QueueMessage() Failed with error[%d] "
                        "[CHalvexApi_ReceiverMessageRetriever::onKeepAliveResponse()]",
                        rc);
        m_receiver.bagPool().release(item);
    }
}

bool CHalvexApi_ReceiverMessageRetriever::connectionLost() {
    HalvexConnectionPtr lost;
    {
        Kordo::CMutexGuard guard(m_connectionLock);
        // The first caller takes the connection; a later one finds none and returns false, so the
        // leave is reported once. The lock is released before the callback, which may therefore
        // use this channel again.
        lost = std::move(m_connection);
        m_connection.reset();
    }
    // Cleared even when no connection was left, so that run() ends in either case.
    m_running = false;
    if (!lost) {
        return false;
    }
    // From here on send() and the timer leave the channel alone.
    m_up = false;
    // The sender sees the end now, not when the last user lets the record go.
    lost->setStopping();
    lost->shutdown();
    // A receiver that has already disconnected gets no leave callback, and its loss handling is
    // skipped.
    if (m_receiver.isConnected()) {
        const std::string& name = m_receiver.memberName();
        HalvexApi_Trace(3, HX_CATEGORY,
                        "calling onChannelMembership. Receiver[%s] leaved Sender[%s] "
                        "[CHalvexApi_ReceiverMessageRetriever::connectionLost()]",
                        name.c_str(), m_senderName.c_str());
        m_receiver.handler()->onChannelMembership(m_senderName.c_str(), HalvexApi_Role_Publisher, 0);
        HalvexApi_Trace(2, "HalvexApi onChannelMembership", "Receiver[%s] leaved Sender[%s]", name.c_str(),
                        m_senderName.c_str());
        // Unless the application disconnected from inside the callback.
        if (m_receiver.isConnected()) {
            m_receiver.onMemberConnectionLost(*this);
        }
    }
    return true;
}

bool CHalvexApi_ReceiverMessageRetriever::sendOn(CHalvexApi_TCPConnection& connection, const char* message,
                                                 size_t size) {
    // The dispatcher's own thread posts its output instead of sending it directly; run() flushes
    // what is left pending. The pointer is tested because run() gives up its dispatcher when it
    // ends.
    if (m_dispatcher && m_dispatcher->onDispatcherThread()) {
        return m_output.post(connection, message, size);
    }
    return m_output.send(connection, message, size);
}

bool CHalvexApi_ReceiverMessageRetriever::send(const char* message, size_t size) {
    HalvexConnectionPtr current = connection();
    // False before the hello has gone out and after the channel is lost. A loss right after this
    // check does no harm to the pointer, as current holds a share.
    if (!current || !m_up) {
        return false;
    }
    return sendOn(*current, message, size);
}

bool CHalvexApi_ReceiverMessageRetriever::sendPrivateData(uint32_t type, const void* data, int length) {
    const std::string& name = m_receiver.memberName();
    // length must not be negative: the cast to size_t would turn it into an enormous size.
    std::vector<char> message(HalvexWire::PrivateDataSize(name.size() + 1, static_cast<size_t>(length)));
    HalvexWire::WritePrivateData(message.data(), type, name.c_str(), name.size() + 1, data,
                                 static_cast<size_t>(length));
    return send(message.data(), message.size());
}

bool CHalvexApi_ReceiverMessageRetriever::sendMembership(const char* group, int membership) {
    const std::string& name = m_receiver.memberName();
    // group must be a terminated string. Its length is passed without the terminator, while the
    // member name's length includes it.
    const size_t groupChars = strlen(group);
    std::vector<char> message(HalvexWire::MembershipSize(name.size() + 1, groupChars));
    HalvexWire::WriteMembership(message.data(), 0, 0, name.c_str(), name.size() + 1, group, groupChars,
                                static_cast<uint32_t>(membership));
    return send(message.data(), message.size());
}

void CHalvexApi_ReceiverMessageRetriever::OnTimer(uint64_t /*id*/) {
    try {
        HalvexConnectionPtr current = connection();
        if (!current || !m_up) {
            return;
        }
        const int64_t now = Kordo::MonotonicMs();
        // Silence first: a channel the receiver keeps busy must still expire
        // when the sender has gone quiet.
        const int64_t silentMs = now - current->lastReceiveMs();
        // Strictly greater: with 10 seconds set, 10,000 ms of silence still pass and 10,001 do
        // not.
        if (silentMs > static_cast<int64_t>(m_keepAliveSeconds) * 1000) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Sender[%s] keep alive timed-out [%02f]sec "
                            "[CHalvexApi_ReceiverMessageRetriever::sendKeepAliveRequest]",
                            m_senderName.c_str(), static_cast<double>(silentMs) / 1000.0);
            // Only marks the connection. run() sees the mark after its current wait and calls
            // connectionLost() itself, so the leave callback does not come from the timer.
            current->setBroken();
            return;
        }
        // Any recent send puts the request off, not just an earlier keep-alive.
        if (now - current->lastSendMs() < IDLE_SEND_MS) {
            return;
        }
        HalvexApi_Trace(3, "HalvexApi TxKeepAliveToPublisher",
                        "Receiver[%s] peer[%s] [CHalvexApi_ReceiverMessageRetriever::sendKeepAliveRequest]",
                        m_senderName.c_str(), m_address.c_str());
        char request[HalvexWire::HEADER_SIZE];
        HalvexWire::WriteKeepAliveRequest(request);
        // The result is not needed: if no answer comes back, the silence check above ends the
        // channel on a later tick.
        sendOn(*current, request, sizeof request);
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ReceiverMessageRetriever::sendKeepAliveRequest");
    }
}
