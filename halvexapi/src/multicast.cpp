// The UDP side of a bus object: plain, compressed and aggregated datagrams,
// outgoing interfaces and the join request.
#include "multicast.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace.h"
#include "wire.h"

namespace {

constexpr const char* UDP_INIT_CATEGORY = "HalvexApi UDP Initialization";

// Room kept at the end of a compressed datagram for the full flush that ends
// it (an empty stored block: at most 5 bytes and the bits before it).
constexpr size_t FULL_FLUSH_RESERVE = 16;

// The most a message of n bytes can become in the stream, its sync flush
// included: zlib's bound for one-shot compression plus the flush markers and
// block headers a flushed stream adds.
size_t DeflateBound(size_t n) {
    // With stock zlib, 1000 bytes give 1000 + 13 from compressBound, and 1077 with the 64 added
    // here.
    return compressBound(static_cast<uLong>(n)) + 64;
}

}  // namespace

CHalvexApi_Multicast::CHalvexApi_Multicast(CHalvexApi_BufferPool* pool)
    : m_store(pool), m_envelope(HalvexWire::ENVELOPE_SIZE) {}

CHalvexApi_Multicast::~CHalvexApi_Multicast() {
    // The ticker first: it uses everything below.
    StopTimer(1);
    // Only zlib's own memory is released here. Messages still pending are sent by close(), which
    // flushes them while the socket is open.
    if (m_streamReady) {
        deflateEnd(&m_stream);
    }
}

// The largest message, header included, that fits a datagram of its own even when it does not
// compress. It is found once, by counting down from the datagram limit until the plain header, the
// worst case of the body and the flush reserve fit together, and kept for later calls.
size_t CHalvexApi_Multicast::MaxCompressedMessageSize() {
    static const size_t limit = [] {
        size_t size = HalvexWire::MAX_DATAGRAM;
        // Stopping at the header size keeps the unsigned size - HEADER_SIZE from wrapping.
        while (size > HalvexWire::HEADER_SIZE &&
               HalvexWire::HEADER_SIZE + DeflateBound(size - HalvexWire::HEADER_SIZE) + FULL_FLUSH_RESERVE >
                   HalvexWire::MAX_DATAGRAM) {
            --size;
        }
        return size;
    }();
    return limit;
}

// Sets up the sending socket and, when asked, the compressed stream and its flush timer. The group
// and port kept here are also the destination of the sockets addOutgoingInterface makes, so it has
// to run before that. A failing step after the socket was created closes it again before returning
// false.
bool CHalvexApi_Multicast::initPublisher(const char* group, int port, int tcpPort,
                                         const char* announcedAddress, bool compression,
                                         int compressionBufferBytes, int compressionPeriod) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (group == nullptr) {
            return false;
        }
        HalvexApi_Trace(3, HX_CATEGORY, "Initializing UDP: address[%s] port[%d]", group, port);
        m_group = group;
        m_port = port;
        m_tcpPort = tcpPort;
        m_announcedAddress = announcedAddress != nullptr ? announcedAddress : "";
        // The join request holds the address and TCP port and is built once, after which
        // sendJoinRequest changes only its SN. One left from an earlier set-up would announce the
        // old values.
        m_joinRequest.clear();

        if (!m_mainSocket.CreateLocalUDP(port, nullptr, true)) {
            HalvexApi_Trace(1, UDP_INIT_CATEGORY,
                            "CreateLocalUDP() failed. Address[%s] Port[%d] Error[%d] "
                            "[CHalvexApi_Multicast::initPublisher]",
                            group, port, m_mainSocket.LastError());
            return false;
        }
        // Datagrams leave by the interface of the announced address, not by
        // whatever interface the system's routes would pick. Set before the
        // connect, which fixes the source address of every datagram from the
        // interface the socket sends by at that moment.
        if (HalvexWire::ParseDottedQuad(m_announcedAddress.c_str(), nullptr) &&
            !m_mainSocket.SetMCastInterface(m_announcedAddress.c_str())) {
            // Only traced, not a failure of the call: the main socket then sends by the interface
            // the system picks. addOutgoingInterface is stricter and refuses such a socket.
            HalvexApi_Trace(
                1, UDP_INIT_CATEGORY,
                "setsockopt(IP_MULTICAST_IF) failed. Address[%s] Port[%d] interface[%s] Error[%d] "
                "[CHalvexApi_Multicast::initPublisher]",
                group, port, m_announcedAddress.c_str(), m_mainSocket.LastError());
        }
        if (m_mainSocket.SetUDPDestAddress(group, port) != Kordo::SOCK_DONE) {
            HalvexApi_Trace(1, UDP_INIT_CATEGORY,
                            "SetUDPDestAddress() failed. Address[%s] Port[%d] Error[%d] "
                            "[CHalvexApi_Multicast::initPublisher]",
                            group, port, m_mainSocket.LastError());
            m_mainSocket.Close(false);
            return false;
        }
        if (!m_mainSocket.SetSendBufSize(SOCKET_BUFFER_SIZE)) {
            HalvexApi_Trace(1, UDP_INIT_CATEGORY,
                            "SetSendBufSize() failed. Address[%s] Port[%d] Error[%d] "
                            "[CHalvexApi_Multicast::initPublisher]",
                            group, port, m_mainSocket.LastError());
            m_mainSocket.Close(false);
            return false;
        }
        m_compressionPeriod = compressionPeriod;
        // Without compression no stream, output buffer or timer is made, and sendReliableData
        // takes the uncompressed path.
        if (!compression) {
            m_compressionOn = false;
            return true;
        }

        m_compressionBufferSize = compressionBufferBytes;
        // deflateInit reads the allocator fields, and null ones select zlib's own allocator, so
        // the structure must be zeroed first.
        m_stream = z_stream{};
        m_streamReady = deflateInit(&m_stream, Z_DEFAULT_COMPRESSION) == Z_OK;
        if (!m_streamReady) {
            // Made again at the first compressed message.
            HalvexApi_Trace(1, HX_CATEGORY, "deflateInit() failed() [CHalvexApi_Multicast::initPublisher]");
        }
        // One datagram's worth: a flushed datagram never passes the UDP limit.
        m_output.assign(HalvexWire::MAX_DATAGRAM, 0);
        m_pending = 0;
        m_compressionOn = true;
        // The ticker sends what is pending when no further message comes to fill the datagram. Its
        // OnTimer takes m_lock, so a first tick waits until this call is done.
        if (StartTimer(1, -1) == 0) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                "Failed to start the compression flush timer [CHalvexApi_Multicast::initPublisher]");
            // Undoes the set-up above: the stream is ended, the output buffer given back and
            // compression switched off, so a later send cannot write into a missing buffer.
            endCompression();
            m_mainSocket.Close(false);
            return false;
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::initPublisher");
        return false;
    }
}

// A buffer that holds a few milliseconds of traffic turns every scheduling
// hiccup of the receiving thread into losses to fetch again: the receive
// buffer is as large as the host lets a socket have (net.core.rmem_max), and
// never below SOCKET_BUFFER_SIZE, which a privileged process gets even where
// that limit is lower.
bool CHalvexApi_Multicast::raiseReceiveBuffer() {
    long limit = 0;
    // When the file cannot be opened or read, the limit stays 0 and SOCKET_BUFFER_SIZE is asked
    // for below.
    if (FILE* file = fopen("/proc/sys/net/core/rmem_max", "re")) {
        if (fscanf(file, "%ld", &limit) != 1) {
            limit = 0;
        }
        fclose(file);
    }
    // Linux doubles the requested size and keeps it in an int, hence the upper cap: 1,073,741,823
    // doubled is 2,147,483,646, just within INT_MAX. A limit of 0 yields SOCKET_BUFFER_SIZE.
    const long wanted = std::min<long>(std::max(limit, SOCKET_BUFFER_SIZE), INT_MAX / 2);
    const int forced = static_cast<int>(SOCKET_BUFFER_SIZE);
    // SO_RCVBUFFORCE may pass the host limit but needs the CAP_NET_ADMIN capability. It is tried
    // only when the limit is too low, and a refusal falls through to the ordinary request, which
    // the system cuts down to its limit.
    if (limit < SOCKET_BUFFER_SIZE &&
        setsockopt(m_mainSocket.Handle(), SOL_SOCKET, SO_RCVBUFFORCE, &forced, sizeof forced) == 0) {
        // Granted beyond the limit.
    } else if (!m_mainSocket.SetRecvBufSize(wanted)) {
        return false;
    }
    // The system reports twice the size it grants (the rest is its own
    // bookkeeping).
    int reported = 0;
    socklen_t length = sizeof reported;
    getsockopt(m_mainSocket.Handle(), SOL_SOCKET, SO_RCVBUF, &reported, &length);
    // A reported 425,984 bytes, for example, means 212,992 granted.
    const long reached = reported / 2;
    // One flag for the whole process: the exchange lets only the first caller through, so many bus
    // objects do not repeat the same line. A buffer below SOCKET_BUFFER_SIZE is traced at level 1,
    // otherwise at level 3.
    static std::atomic<bool> traced{false};
    if (!traced.exchange(true)) {
        HalvexApi_Trace(
            reached < SOCKET_BUFFER_SIZE ? 1 : 3, UDP_INIT_CATEGORY,
            "UDP receive buffer: [%ld] bytes, host limit [%ld] bytes [CHalvexApi_Multicast::initSubscriber]",
            reached, limit);
    }
    return true;
}

// Only remembers the address, and null counts as empty. The next initSubscriber uses it; a group
// already joined stays on the interface it was joined with.
void CHalvexApi_Multicast::setIncomingInterface(const char* address) {
    Kordo::CMutexGuard guard(m_lock);
    m_incomingInterface = address != nullptr ? address : "";
}

// Binds the socket, joins the group and then enlarges the receive buffer. A failed join or buffer
// request closes the socket again, and m_subscriberJoined is set only when all three steps are
// done.
bool CHalvexApi_Multicast::initSubscriber(const char* group, int port) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (group == nullptr) {
            return false;
        }
        const char* iface = m_incomingInterface.empty() ? nullptr : m_incomingInterface.c_str();
        if (iface != nullptr) {
            HalvexApi_Trace(3, HX_CATEGORY, "Initializing UDP: address[%s] port[%d] Interface[%s]", group,
                            port, iface);
        } else {
            HalvexApi_Trace(3, HX_CATEGORY, "Initializing UDP: address[%s] port[%d] Interface[Not Specified]",
                            group, port);
        }
        m_group = group;
        m_port = port;
        if (!m_mainSocket.CreateLocalMCastUDP(port, group, iface, true)) {
            HalvexApi_Trace(1, UDP_INIT_CATEGORY,
                            "CreateLocalUDP() failed. Address[%s] Port[%d] Error[%d] "
                            "[CHalvexApi_Multicast::initSubscriber]",
                            group, port, m_mainSocket.LastError());
            return false;
        }
        if (!m_mainSocket.JoinMCastGroup(group, iface)) {
            HalvexApi_Trace(1, UDP_INIT_CATEGORY,
                            "JoinMCastGroup() failed. Address[%s] Port[%d] Error[%d] "
                            "[CHalvexApi_Multicast::JoinMCastGroup]",
                            group, port, m_mainSocket.LastError());
            m_mainSocket.Close(false);
            return false;
        }
        if (!raiseReceiveBuffer()) {
            HalvexApi_Trace(1, UDP_INIT_CATEGORY,
                            "SetRecvBufSize() failed. Address[%s] Port[%d] Error[%d] "
                            "[CHalvexApi_Multicast::initSubscriber]",
                            group, port, m_mainSocket.LastError());
            // Closing the socket also ends the group membership made just before.
            m_mainSocket.Close(false);
            return false;
        }
        m_subscriberJoined = true;
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::initSubscriber");
        return false;
    }
}

bool CHalvexApi_Multicast::close() {
    // Without the lock: the ticker takes it, and StopTimer waits for the ticker.
    StopTimer(1);
    try {
        Kordo::CMutexGuard guard(m_lock);
        HalvexApi_Trace(3, HX_CATEGORY, "Closing UDP: address[%s] port[%d]", m_group.c_str(), m_port);
        // Comes before the socket is closed, since ending the compression sends the datagram still
        // pending.
        endCompression();
        m_joinRequest.clear();
        m_subscriberJoined = false;
        // A socket that is not open is passed over, so closing twice, or without a successful
        // init, still returns true.
        if (m_mainSocket.IsValid() && !m_mainSocket.Close(false)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Close() failed. Address[%s] Port[%d] Error[%d] [CHalvexApi_Multicast::close]",
                            m_group.c_str(), m_port, m_mainSocket.LastError());
            return false;
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::close");
        return false;
    }
}

// Called with m_lock held. Flushing needs the live stream, so it precedes deflateEnd. Once
// m_output is empty, m_compressionOn must be false before the lock is released, because
// sendCompressed writes into that buffer without checking its size.
void CHalvexApi_Multicast::endCompression() {
    if (m_streamReady) {
        flushPending();
        deflateEnd(&m_stream);
        m_streamReady = false;
    }
    m_pending = 0;
    m_output.clear();
    // clear() alone would keep the memory of a whole datagram allocated.
    m_output.shrink_to_fit();
    m_compressionOn = false;
}

bool CHalvexApi_Multicast::setOutgoingInterface(Kordo::CSocket& socket, const char* address) {
    // addOutgoingInterface calls this with m_lock already held, as sendReliableData does with the
    // two send methods and envelope with envelopeHasRoom. The mutex therefore has to be one that
    // its owning thread can take again.
    Kordo::CMutexGuard guard(m_lock);
    int parts[4];
    if (!HalvexWire::ParseDottedQuad(address, parts)) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Invalid UDP outgoing interface[%s] [CMulticast::setOutgoingInterface]",
                        address != nullptr ? address : "");
        return false;
    }
    HalvexApi_Trace(
        3, HX_CATEGORY,
        "Using following IP data for outgoing interface[%s] _first[%d] _second[%d] _third[%d] _fourth[%d]",
        address, parts[0], parts[1], parts[2], parts[3]);
    if (!socket.SetMCastInterface(address)) {
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "setsockopt(IP_MULTICAST_IF) failed. Address[%s] Port[%d] interface[%s] [Failed to set the "
            "specific interface] [CMulticast::setOutgoingInterface]",
            m_group.c_str(), m_port, address);
        return false;
    }
    // Multicast datagrams otherwise leave with the system's default TTL of 1 and do not pass a
    // router.
    if (!socket.SetMCastTTL(OUTGOING_TTL)) {
        HalvexApi_Trace(
            1, HX_CATEGORY,
            "setsockopt(IP_MULTICAST_TTL) failed. Address[%s] Port[%d] interface[%s] [Failed to set the "
            "specific interface] [CMulticast::setOutgoingInterface]",
            m_group.c_str(), m_port, address);
        return false;
    }
    return true;
}

// Adds a socket that sends to the same group by one more interface. From the first one added,
// sendUdp uses these sockets in place of the main socket. It needs the group and port that
// initPublisher stored.
bool CHalvexApi_Multicast::addOutgoingInterface(const char* address) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (address == nullptr) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Invalid UDP outgoing interface[] [CMulticast::addOutgoingInterface]");
            return false;
        }
        // An empty address means that there is nothing to add, and counts as success.
        if (*address == '\0') {
            return true;
        }
        Kordo::CSocket* existing = nullptr;
        // A second socket for the same address would send each datagram twice by that interface.
        if (m_outgoingByAddress.Lookup(address, existing)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Interface[%s] has been already added. [CMulticast::addOutgoingInterface]",
                            address);
            return false;
        }
        // Checked before anything is bound to it: the socket layer would also
        // take a host name or a short form such as "1.2.3".
        if (!HalvexWire::ParseDottedQuad(address, nullptr)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Invalid UDP outgoing interface[%s] [CMulticast::setOutgoingInterface]", address);
            return false;
        }
        // Held by a unique_ptr until the end, so the failing returns below delete the socket.
        auto socket = std::make_unique<Kordo::CSocket>();
        if (!socket->CreateLocalUDP(m_port, address, true)) {
            HalvexApi_Trace(1, UDP_INIT_CATEGORY,
                            "CreateLocalUDP() failed. Address[%s] Port[%d] Error[%d] "
                            "[CHalvexApi_Multicast::addOutgoingInterface()]",
                            address, m_port, socket->LastError());
            return false;
        }
        // Bound to the interface's address and given its interface before the
        // connect, so that its datagrams carry that address. A socket whose
        // interface could not be set would send by the system's default
        // interface instead: it is not added.
        if (!setOutgoingInterface(*socket, address)) {
            return false;
        }
        if (socket->SetUDPDestAddress(m_group.c_str(), m_port) != Kordo::SOCK_DONE) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "SetUDPDestAddress() failed. Interface[%s] Port[%d] Error[%d] "
                            "[CMulticast::addOutgoingInterface]",
                            address, m_port, socket->LastError());
            return false;
        }
        if (!socket->SetSendBufSize(SOCKET_BUFFER_SIZE)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "SetSendBufSize() failed. Interface[%s] Port[%d] Error[%d] "
                            "[CMulticast::addOutgoingInterface]",
                            address, m_port, socket->LastError());
            return false;
        }
        // Room is made before the map gets the raw pointer. If growing the vector threw after
        // SetAt, the map would be left pointing at a deleted socket.
        m_outgoing.reserve(m_outgoing.size() + 1);
        if (m_outgoingByAddress.SetAt(address, socket.get()) == nullptr) {
            return false;
        }
        // The vector owns the socket; the map only finds it by address. Both must change together
        // under m_lock.
        m_outgoing.push_back({address, std::move(socket)});
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::addOutgoingInterface");
        return false;
    }
}

bool CHalvexApi_Multicast::removeOutgoingInterface(const char* address) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        Kordo::CSocket* socket = nullptr;
        if (address == nullptr || !m_outgoingByAddress.Lookup(address, socket)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Interface[%s] hasn't beet yet added. [CMulticast::removeOutgoingInterface]",
                            address != nullptr ? address : "");
            return false;
        }
        // The key goes first, since the erase below deletes the socket the map points to. The
        // local copy of the pointer then finds the matching entry in m_outgoing.
        m_outgoingByAddress.RemoveKey(address);
        for (auto it = m_outgoing.begin(); it != m_outgoing.end(); ++it) {
            if (it->socket.get() == socket) {
                it->socket->Close(false);
                m_outgoing.erase(it);
                // The erase has invalidated the iterator, so the loop must end here. When this was
                // the last interface, sendUdp goes back to the main socket.
                break;
            }
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::removeOutgoingInterface");
        return false;
    }
}

// Sends one datagram by each added interface, or by the main socket when there is none. It takes
// no lock itself: the callers here hold m_lock, which keeps m_outgoing from changing during the
// loop. What Send reports is not looked at, so false comes only from an exception.
bool CHalvexApi_Multicast::sendUdp(const char* buffer, size_t length) {
    try {
        if (!m_outgoing.empty()) {
            for (const OutgoingSocket& out : m_outgoing) {
                // Send gets a pointer to the count, so each socket starts with its own copy of the
                // full length.
                int bytes = static_cast<int>(length);
                out.socket->Send(buffer, &bytes);
            }
        } else {
            int bytes = static_cast<int>(length);
            m_mainSocket.Send(buffer, &bytes);
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::sendUdp()");
        return false;
    }
}

bool CHalvexApi_Multicast::sendReliableData(uint32_t sn, char* message, size_t size, bool heap) {
    try {
        // Held across the choice and the send, so that close() cannot end the compression between
        // the test of m_compressionOn and the use of the stream.
        Kordo::CMutexGuard guard(m_lock);
        return m_compressionOn ? sendCompressed(sn, message, size, heap)
                               : sendUncompressed(sn, message, size, heap);
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::sendReliableData");
        return false;
    }
}

// Every numbered message is stored before it is sent, so that the result says
// exactly whether its SN is taken: a stored message can always be fetched
// again, whatever became of its datagram.
bool CHalvexApi_Multicast::sendUncompressed(uint32_t sn, char* message, size_t size, bool heap) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (!m_store.StoreMessage(sn, message, heap)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Failed to store message with SN[%d] [CHalvexApi_Multicast::sendUncompressed]",
                            static_cast<int>(sn));
            return false;
        }
        // The store owns the message now, yet its bytes can still be read: the methods here that
        // store messages take m_lock first, so none of them can release this one during the send.
        if (!sendUdp(message, size)) {
            HalvexApi_Trace(1, HX_CATEGORY, "sendUdp failed");
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::sendUncompressed");
        return false;
    }
}

// Stores the message, then appends it to the datagram being built in m_output, which goes out when
// full enough, at a timer tick or at the end of compression. The size must be at least
// HEADER_SIZE, as the body length is an unsigned difference. A message above
// MaxCompressedMessageSize() may not fit even an empty datagram.
bool CHalvexApi_Multicast::sendCompressed(uint32_t sn, char* message, size_t size, bool heap) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (!m_store.StoreMessage(sn, message, heap)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Failed to store message with SN[%d] [CHalvexApi_Multicast::sendCompressed]",
                            static_cast<int>(sn));
            return false;
        }
        // Reached after a failed deflateInit or after a deflate error ended the stream. Nothing is
        // pending in either case, so the new stream begins with a new datagram.
        if (!m_streamReady) {
            m_stream = z_stream{};
            m_streamReady = deflateInit(&m_stream, Z_DEFAULT_COMPRESSION) == Z_OK;
            if (!m_streamReady) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "deflateInit() failed() [CHalvexApi_Multicast::sendCompressed]");
                // The message is stored, so its SN is taken and the result must be true although
                // no datagram carries it.
                return true;
            }
        }
        // A message that might not fit behind the pending ones goes into the
        // next datagram.
        if (m_pending > 0 && m_pending + DeflateBound(size) > HalvexWire::MAX_DATAGRAM - FULL_FLUSH_RESERVE) {
            // This sets m_pending to 0, so the message takes the first branch below and opens the
            // next datagram with its plain header.
            flushPending();
        }
        // The fill level to return to when this message cannot be completed. Each message ends
        // with a sync flush on a byte boundary, so the bytes up to here hold only whole messages.
        const size_t before = m_pending;
        bool deflated;
        if (m_pending == 0) {
            // A datagram begins with its first message's header as it is.
            memcpy(m_output.data(), message, HalvexWire::HEADER_SIZE);
            m_pending = HalvexWire::HEADER_SIZE;
            deflated =
                deflateInto(message + HalvexWire::HEADER_SIZE, size - HalvexWire::HEADER_SIZE, Z_SYNC_FLUSH);
        } else {
            // Messages behind the first go into the stream whole, their headers included.
            deflated = deflateInto(message, size, Z_SYNC_FLUSH);
        }
        if (!deflated) {
            // The stream now holds part of this message. What came before it
            // is whole: send that, and start a fresh stream, whose zlib header
            // opens the next datagram. The message itself is stored and
            // reaches the receivers over TCP.
            m_pending = before;
            // If this message was to open the datagram, before is 0: nothing is sent and the
            // header copied above is dropped with the rest.
            if (m_pending > 0) {
                sendUdp(m_output.data(), m_pending);
                m_pending = 0;
            }
            deflateEnd(&m_stream);
            m_streamReady = false;
            return true;
        }
        // The configured size is a threshold, not a limit: the message that reaches it still goes
        // into this datagram. A size of 0 sends after every message, while a negative one turns
        // into a huge size_t that is never reached, leaving the sending to the timer or a full
        // datagram.
        if (m_pending >= static_cast<size_t>(m_compressionBufferSize)) {
            flushPending();
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::sendCompressed");
        return false;
    }
}

// Compresses the input behind the m_pending bytes already in m_output and moves m_pending past the
// result. It moves even on failure, which is why sendCompressed keeps the earlier value. Called
// with m_lock held and a live stream.
bool CHalvexApi_Multicast::deflateInto(const char* input, size_t length, int flush) {
    // This is the case of a message that is only a header. zlib answers a repeated flush without
    // new input with Z_BUF_ERROR, which would be taken for a failure below and cost the stream.
    if (length == 0 && flush == Z_SYNC_FLUSH) {
        // Nothing to add, and the stream ended on a flush already.
        return true;
    }
    // Messages must leave the last FULL_FLUSH_RESERVE bytes free and only the closing full flush
    // may use them, so a datagram filled to the message limit can still be ended properly.
    const size_t limit =
        flush == Z_FULL_FLUSH ? HalvexWire::MAX_DATAGRAM : HalvexWire::MAX_DATAGRAM - FULL_FLUSH_RESERVE;
    // zlib declares next_in without const by default, but deflate only reads from it.
    m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    m_stream.avail_in = static_cast<uInt>(length);
    m_stream.next_out = reinterpret_cast<Bytef*>(m_output.data() + m_pending);
    m_stream.avail_out = static_cast<uInt>(limit - m_pending);
    const int rc = deflate(&m_stream, flush);
    m_pending = static_cast<size_t>(reinterpret_cast<char*>(m_stream.next_out) - m_output.data());
    if (rc != Z_OK) {
        HalvexApi_Trace(1, HX_CATEGORY, "deflate() failed[%d] [CHalvexApi_Multicast::sendCompressed]", rc);
        return false;
    }
    // With output room left, deflate has flushed everything it took.
    if (m_stream.avail_in != 0 || m_stream.avail_out == 0) {
        // A completely filled output counts as a failure even when all input was taken, because
        // deflate may then still hold bytes back and the message would be cut short.
        HalvexApi_Trace(1, HX_CATEGORY,
                        "deflate() There is still data to deflate [CHalvexApi_Multicast::sendCompressed]");
        return false;
    }
    return true;
}

// Called with m_lock held. Pending bytes require a live stream for the closing flush; the failure
// branch of sendCompressed, which gives its stream up, therefore sends and clears them itself.
void CHalvexApi_Multicast::flushPending() {
    if (m_pending == 0) {
        return;
    }
    // A full flush ends the datagram: the next one can be inflated on its
    // own, from offset 20, by a receiver that missed this one.
    deflateInto(nullptr, 0, Z_FULL_FLUSH);
    // m_pending has grown by the flush marker written just before, so the datagram includes its
    // own ending.
    sendUdp(m_output.data(), m_pending);
    m_pending = 0;
}

// Runs on the timer's thread and bounds how long a message waits for others to fill its datagram.
// It takes m_lock, so StopTimer must not be called with that lock held.
void CHalvexApi_Multicast::OnTimer(uint64_t /*id*/) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (m_pending > 0 && m_streamReady) {
            flushPending();
        }
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::OnTimer");
    }
}

bool CHalvexApi_Multicast::envelopeHasRoom(size_t size) {
    Kordo::CMutexGuard guard(m_lock);
    // The comparison is strict: with 100 bytes left, a message of 99 fits and one of 100 is
    // refused. Nothing is reserved, so the answer holds only while the caller keeps m_lock or no
    // one else adds.
    if (m_envelopeBytes + size < HalvexWire::ENVELOPE_SIZE) {
        return true;
    }
    HalvexApi_Trace(1, HX_CATEGORY, "Too many bytes! [CHalvexApi_Multicast::envelope]");
    return false;
}

// Stores a message and appends its copy to the envelope, which sendEnvelopedData later sends as
// one datagram. After false the caller still owns the message.
bool CHalvexApi_Multicast::envelope(uint32_t sn, char* message, size_t size, int* out, bool heap) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        // Asked before storing, so that a message refused for lack of room has not taken its SN
        // and can be tried again once the envelope is sent.
        if (!envelopeHasRoom(size)) {
            return false;
        }
        if (!m_store.StoreMessage(sn, message, heap)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Failed to store message with SN[%d] [CHalvexApi_Multicast::envelope]",
                            static_cast<int>(sn));
            return false;
        }
        memcpy(m_envelope.data() + m_envelopeBytes, message, size);
        m_envelopeBytes += size;
        // Reports the total now in the envelope, not the size of this message.
        if (out != nullptr) {
            *out = static_cast<int>(m_envelopeBytes);
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::envelope");
        return false;
    }
}

bool CHalvexApi_Multicast::sendEnvelopedData() {
    try {
        Kordo::CMutexGuard guard(m_lock);
        // An empty envelope sends nothing and returns false.
        if (m_envelopeBytes == 0) {
            return false;
        }
        // The envelope goes out as it is, past the compressed stream even when compression is on.
        // Its messages were stored by envelope(), so those lost on the way can still be fetched.
        sendUdp(m_envelope.data(), m_envelopeBytes);
        m_envelopeBytes = 0;
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::sendEnvelopedData");
        return false;
    }
}

// Sends the announcement of this sender directly by UDP: it is neither stored nor put into the
// compressed stream, so a lost one cannot be fetched from the store.
bool CHalvexApi_Multicast::sendJoinRequest(const char* senderName, uint32_t sn) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (senderName == nullptr) {
            return false;
        }
        // Built at the first call after initPublisher or close() cleared it. Later calls change
        // only the SN, so another senderName would appear in the trace but not in the datagram.
        if (m_joinRequest.empty()) {
            // The name's length includes its terminating zero, while the address is passed with
            // its bare length.
            const size_t nameLength = strlen(senderName) + 1;
            m_joinRequest.resize(HalvexWire::JoinRequestSize(nameLength, m_announcedAddress.size()));
            HalvexWire::WriteJoinRequest(m_joinRequest.data(), sn, senderName, nameLength,
                                         static_cast<uint32_t>(m_tcpPort), m_announcedAddress.c_str(),
                                         m_announcedAddress.size());
        } else {
            HalvexWire::SetSN(m_joinRequest.data(), sn);
        }
        HalvexApi_Trace(3, "HalvexApi TxJoinRequest",
                        "senderID[%s] SN[%d] address[%s] port[%d] Compression[%d]", senderName,
                        static_cast<int>(sn), m_announcedAddress.c_str(), m_tcpPort, m_compressionOn ? 1 : 0);
        if (!sendUdp(m_joinRequest.data(), m_joinRequest.size())) {
            HalvexApi_Trace(1, HX_CATEGORY, "sendUdp failed [CHalvexApi_Multicast::sendJoinRequest()]");
            return false;
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::sendJoinRequest");
        return false;
    }
}

bool CHalvexApi_Multicast::sendUDPMembership(uint32_t sn, const char* senderName, const char* group,
                                             int membership) {
    try {
        // Held until the message is sent, so that the packing written into it matches the path
        // sendReliableData then chooses by the same m_compressionOn.
        Kordo::CMutexGuard guard(m_lock);
        if (senderName == nullptr || group == nullptr) {
            return false;
        }
        const size_t nameLength = strlen(senderName) + 1;
        const size_t groupChars = strlen(group);
        const size_t size = HalvexWire::MembershipSize(nameLength, groupChars);
        // Must come from malloc: it is passed on as a heap message, which the store later releases
        // with free().
        char* message = static_cast<char*>(malloc(size));
        if (message == nullptr) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "sendReliable failed [CHalvexApi_Multicast::sendUDPMembership()]");
            return false;
        }
        HalvexWire::WriteMembership(
            message, sn, m_compressionOn ? HalvexWire::PACKING_COMPRESSED : HalvexWire::PACKING_PLAIN,
            senderName, nameLength, group, groupChars, static_cast<uint32_t>(membership));
        HalvexApi_Trace(3, "HalvexApi TxMembership", "senderID[%s] SN[%d] group[%s] membership[%d]",
                        senderName, static_cast<int>(sn), group, membership);
        if (!sendReliableData(sn, message, size, true)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "sendReliable failed [CHalvexApi_Multicast::sendUDPMembership()]");
            // False means that the store did not take the message, so it is freed here. After true
            // it belongs to the store, and freeing it would leave a dangling slot.
            free(message);
            return false;
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Multicast::sendUDPMembership");
        return false;
    }
}
