// CSocket on POSIX sockets: descriptors for handles, errno translated into the
// error numbers the libraries compare against, fcntl for the blocking mode,
// getaddrinfo for names.
#include "kordo/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "kordo/platform.h"
#include "kordo/poll.h"
#include "socket_error.h"

namespace Kordo {

namespace {

// Wraps IPv4 TCP and UDP sockets, reporting failures as translated error numbers. An error goes
// both into the object, where most operations first reset it to 0, and into this per-thread
// variable, which keeps its value until the next failure. The connect calls create a socket if
// needed, set its mode, resolve the host and end in Connect, which waits through CPollSet when
// blocking. Receiving funnels into Receive and sending into Transmit; both take the buffer size in
// *len and return the bytes moved there. Option, bind and multicast calls need a socket that
// already exists.
thread_local int t_lastSocketError = 0;

constexpr int kListenBacklog = 0x7FFFFFFF;  // the system caps it at its maximum

bool IsValidPort(int port) {
    // Port 0 is allowed: on a bind it lets the system pick a free port.
    return port >= 0 && port <= 65535;
}

// The IPv4 address of host: dotted decimal as it stands, anything else through
// the resolver, taking its first address. 0 or the socket error.
int ResolveIPv4(const char* host, in_addr* out) {
    if (host == nullptr) {
        return KORDO_WSAHOST_NOT_FOUND;
    }
    if (inet_pton(AF_INET, host, out) == 1) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return KORDO_WSAHOST_NOT_FOUND;
    }
    *out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

sockaddr_in MakeAddress(in_addr addr, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    // The port goes in network byte order: 8080, which is 0x1F90, is stored as the bytes 1F 90.
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// The multicast group named by a dotted address, or false.
bool ParseGroup(const char* group, in_addr* out) {
    return group != nullptr && inet_pton(AF_INET, group, out) == 1 && IN_MULTICAST(ntohl(out->s_addr));
}

}  // namespace

void SetThreadSocketError(int error) {
    t_lastSocketError = error;
}

CSocket::CSocket(SOCKET s) : m_socket(s), m_lastError(0) {}

CSocket::~CSocket() {
    // Closes without a shutdown, so a connection that is also open through another descriptor,
    // such as one inherited by a child process, is not cut off.
    Close(true);
}

CSocket::CSocket(const CSocket& other) : m_socket(other.m_socket), m_lastError(other.LastError()) {}

CSocket& CSocket::operator=(const CSocket& other) {
    m_socket = other.m_socket;
    m_lastError.store(other.LastError(), std::memory_order_relaxed);
    return *this;
}

void CSocket::InitLib() {}

void CSocket::TermLib() {}

int CSocket::GetLastError() {
    return t_lastSocketError;
}

bool CSocket::IsEWouldBlock(int error) {
    return error == KORDO_WSAEWOULDBLOCK;
}

// Sets the object's and the thread's error together. Callers in this class rely on it when they
// test GetLastError right after recording an errno.
void CSocket::RecordError(int error) {
    m_lastError.store(error, std::memory_order_relaxed);
    t_lastSocketError = error;
}

void CSocket::RecordErrno(int err) {
    RecordError(static_cast<int>(TranslateSocketErrno(err)));
}

bool CSocket::Create(int family, int type, int protocol) {
    m_lastError.store(0, std::memory_order_relaxed);
    // An object holds one descriptor at a time, so an open one is shut down and closed before its
    // number is overwritten, which would leak it. A failed close is recorded but does not stop the
    // new socket from being made.
    if (IsValid()) {
        shutdown(m_socket, SHUT_RDWR);
        if (close(m_socket) != 0 && errno != EINTR) {
            RecordErrno(errno);
        }
        m_socket = INVALID_SOCKET;
    }
    // SOCK_CLOEXEC is set in the same call, so no other thread can fork and exec before the flag
    // is in place.
    m_socket = socket(family, type | SOCK_CLOEXEC, protocol);
    if (m_socket < 0) {
        m_socket = INVALID_SOCKET;
        RecordErrno(errno);
        return false;
    }
    return true;
}

bool CSocket::Close(bool noShutdown) {
    m_lastError.store(0, std::memory_order_relaxed);
    if (!IsValid()) {
        return true;
    }
    if (!noShutdown) {
        // An unconnected or listening socket refuses the shutdown; the close
        // below is what counts.
        shutdown(m_socket, SHUT_RDWR);
    }
    const SOCKET s = m_socket;
    // The member is cleared before the close, so whatever close reports, the object no longer
    // refers to the descriptor and a second Close returns true without touching it.
    m_socket = INVALID_SOCKET;
    // The descriptor is released even when close reports EINTR; retrying
    // could close a descriptor another thread has just been given.
    if (close(s) != 0 && errno != EINTR) {
        RecordErrno(errno);
        return false;
    }
    return true;
}

bool CSocket::SetIntOption(int level, int option, int value) {
    m_lastError.store(0, std::memory_order_relaxed);
    if (setsockopt(m_socket, level, option, &value, sizeof value) != 0) {
        RecordErrno(errno);
        return false;
    }
    return true;
}

bool CSocket::SetRecvBufSize(long bytes) {
    // The option takes an int, so a long above INT_MAX is refused instead of being cut to a
    // different size.
    if (bytes <= 0 || bytes > INT_MAX) {
        RecordError(KORDO_WSAEINVAL);
        return false;
    }
    return SetIntOption(SOL_SOCKET, SO_RCVBUF, static_cast<int>(bytes));
}

bool CSocket::SetSendBufSize(long bytes) {
    if (bytes <= 0 || bytes > INT_MAX) {
        RecordError(KORDO_WSAEINVAL);
        return false;
    }
    return SetIntOption(SOL_SOCKET, SO_SNDBUF, static_cast<int>(bytes));
}

bool CSocket::SetTCPNoDelay(bool on) {
    return SetIntOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

bool CSocket::SetBoolSockOpt(int option, bool on) {
    return SetIntOption(SOL_SOCKET, option, on ? 1 : 0);
}

bool CSocket::SetBlockingMode(bool blocking) {
    m_lastError.store(0, std::memory_order_relaxed);
    return ApplyBlockingMode(blocking);
}

// Unlike SetBlockingMode, leaves the object's error as it is, so that ConnectTo does not erase an
// error recorded earlier in the same operation.
bool CSocket::ApplyBlockingMode(bool blocking) {
    const int flags = fcntl(m_socket, F_GETFL);
    if (flags < 0) {
        RecordErrno(errno);
        return false;
    }
    // Only the O_NONBLOCK bit changes and the other status flags are carried over. When the mode
    // is already right, the second fcntl is skipped.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(m_socket, F_SETFL, wanted) != 0) {
        RecordErrno(errno);
        return false;
    }
    return true;
}

bool CSocket::GetBoolSockOpt(int option) {
    // Only a value of exactly 1 counts as on. A failed query gives 0 and so reads as false;
    // LastError tells it from an option that is off.
    return GetIntSockOpt(option) == 1;
}

int CSocket::GetIntSockOpt(int option) {
    m_lastError.store(0, std::memory_order_relaxed);
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(m_socket, SOL_SOCKET, option, &value, &len) != 0) {
        RecordErrno(errno);
        return 0;
    }
    return value;
}

bool CSocket::GetIPSockName(sockaddr_in* addr) {
    m_lastError.store(0, std::memory_order_relaxed);
    if (addr == nullptr) {
        RecordError(KORDO_WSAEINVAL);
        return false;
    }
    socklen_t len = sizeof *addr;
    if (getsockname(m_socket, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
        RecordErrno(errno);
        return false;
    }
    return true;
}

// Binds to localAddr, or to every local interface when it is null. Does not reset the object's
// error itself; its callers do that through the steps they take first.
bool CSocket::BindLocal(const char* localAddr, int port) {
    if (!IsValidPort(port)) {
        RecordError(KORDO_WSAEINVAL);
        return false;
    }
    in_addr addr{};
    addr.s_addr = htonl(INADDR_ANY);
    if (localAddr != nullptr) {
        const int err = ResolveIPv4(localAddr, &addr);
        if (err != 0) {
            RecordError(err);
            return false;
        }
    }
    const sockaddr_in sa = MakeAddress(addr, port);
    if (bind(m_socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        RecordErrno(errno);
        return false;
    }
    return true;
}

bool CSocket::IPListen(int port, bool /*reuse*/, const char* localAddr) {
    // Create replaces any socket the object already holds. If a later step fails, the new socket
    // stays open in the object until Close, the next Create or the destructor.
    if (!Create(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
        return false;
    }
    const int on = 1;
    // Must come before the bind to have an effect on it. A failure is recorded but not fatal, so
    // the call can still succeed with LastError set.
    if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        RecordErrno(errno);
    }
    if (!BindLocal(localAddr, port)) {
        return false;
    }
    if (listen(m_socket, kListenBacklog) != 0) {
        RecordErrno(errno);
        return false;
    }
    return true;
}

SockMethRes_t CSocket::Accept(CSocket** out) {
    m_lastError.store(0, std::memory_order_relaxed);
    if (out == nullptr) {
        RecordError(KORDO_WSAEINVAL);
        return SOCK_ERROR;
    }
    *out = nullptr;
    // Accepted sockets start in the listener's mode, as they always did.
    const int flags = fcntl(m_socket, F_GETFL);
    // On Linux accept4 does not inherit O_NONBLOCK, so the flag is passed on by hand. The check
    // for flags >= 0 matters because a failed fcntl returns -1, which has every bit set and would
    // look non-blocking.
    const int acceptFlags = SOCK_CLOEXEC | (flags >= 0 && (flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    SOCKET s;
    do {
        s = accept4(m_socket, nullptr, nullptr, acceptFlags);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        RecordErrno(errno);
        return IsEWouldBlock(GetLastError()) ? SOCK_WOULD_BLOCK : SOCK_ERROR;
    }
    *out = new (std::nothrow) CSocket(s);
    if (*out == nullptr) {
        close(s);
        RecordError(KORDO_WSAENOBUFS);
        return SOCK_ERROR;
    }
    return SOCK_DONE;
}

// A blocking connect is made non-blocking for the time of the wait, so that
// it ends after timeoutMs rather than after the system's minutes of retries.
SockMethRes_t CSocket::Connect(const sockaddr_in& peer, bool blocking, unsigned long timeoutMs) {
    // The flags are kept so that the mode can be put back after the wait.
    const int flags = fcntl(m_socket, F_GETFL);
    if (blocking && (flags < 0 || fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) != 0)) {
        RecordErrno(errno);
        return SOCK_CONNECT_FAILED;
    }
    int err = 0;
    if (connect(m_socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        // An interrupted connect goes on in the background, like one in progress.
        err = errno == EINTR ? EINPROGRESS : errno;
    }
    if (!blocking) {
        if (err == 0) {
            return SOCK_DONE;
        }
        // A connect still in progress also lands here. It is reported as SOCK_WOULD_BLOCK when its
        // translated number is the would-block one, and the caller then has to wait for
        // writability.
        RecordErrno(err);
        return IsEWouldBlock(GetLastError()) ? SOCK_WOULD_BLOCK : SOCK_CONNECT_FAILED;
    }
    int error = static_cast<int>(TranslateSocketErrno(err));
    if (err == EINPROGRESS || err == EALREADY) {
        CPollSet set;
        // The set holds just this socket, so its index is 0, the one asked for below. Writability
        // is what signals the end of a connect, successful or not.
        set.Add(m_socket, CPollSet::WRITABLE);
        const int n = set.Wait(std::min(timeoutMs, CONNECT_LIMIT_MS));
        if (n < 0) {
            error = set.LastError();
        } else if (n == 0) {
            error = KORDO_WSAETIMEDOUT;
        } else {
            error = set.Error(0);  // 0 when the connection is made
        }
    }
    // Restores the mode on success, failure and time-out alike; otherwise a caller that asked for
    // blocking would be left with a non-blocking socket. The socket stays open after a failure.
    fcntl(m_socket, F_SETFL, flags);
    if (error != 0) {
        RecordError(error);
        return SOCK_CONNECT_FAILED;
    }
    return SOCK_DONE;
}

SockMethRes_t CSocket::ConnectTo(const char* host, int port, bool blocking, unsigned long timeoutMs) {
    // An existing socket is reused, which keeps a local address that was bound before the call.
    if (!IsValid() && !Create(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
        return SOCK_CREATE_FAILED;
    }
    if (!ApplyBlockingMode(blocking)) {
        return SOCK_MODE_FAILED;
    }
    in_addr addr;
    // The steps run in a fixed order and each has its own result, so a bad host is reported before
    // a bad port.
    const int err = ResolveIPv4(host, &addr);
    if (err != 0) {
        RecordError(err);
        return SOCK_HOST_NOT_RESOLVED;
    }
    if (!IsValidPort(port)) {
        RecordError(KORDO_WSAEINVAL);
        return SOCK_CONNECT_FAILED;
    }
    return Connect(MakeAddress(addr, port), blocking, timeoutMs);
}

SockMethRes_t CSocket::TCPConnect(const char* host, int port, bool blocking, unsigned long connectTimeoutMs) {
    m_lastError.store(0, std::memory_order_relaxed);
    return ConnectTo(host, port, blocking, connectTimeoutMs);
}

SockMethRes_t CSocket::TCPConnect(const char* host, int port, bool blocking, int localPort,
                                  const char* localAddr, bool reuse, unsigned long connectTimeoutMs) {
    m_lastError.store(0, std::memory_order_relaxed);
    // The socket has to exist before the bind. ConnectTo then finds it valid and does not create
    // another, which would lose the local address.
    if (!IsValid() && !Create(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
        return SOCK_CREATE_FAILED;
    }
    if (reuse) {
        const int on = 1;
        if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            RecordErrno(errno);
        }
    }
    if (!BindLocal(localAddr, localPort)) {
        return SOCK_BIND_FAILED;
    }
    return ConnectTo(host, port, blocking, connectTimeoutMs);
}

// Makes the socket, sets its options and binds it last, since SO_REUSEADDR has to be set before
// the bind. A failure after Create leaves the socket open in the object.
bool CSocket::CreateLocalUDP(int port, const char* localAddr, bool reuse) {
    if (!Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
        return false;
    }
    if (reuse && !SetIntOption(SOL_SOCKET, SO_REUSEADDR, 1)) {
        return false;
    }
    // Without this a socket bound to a port receives every group that any
    // socket of the host joined on that port.
    if (!SetIntOption(IPPROTO_IP, IP_MULTICAST_ALL, 0) || !SetIntOption(IPPROTO_IP, IP_MULTICAST_LOOP, 1)) {
        return false;
    }
    return BindLocal(localAddr, port);
}

bool CSocket::CreateLocalMCastUDP(int port, const char* group, const char* localAddr, bool reuse) {
    // Without a local address the socket is bound to all interfaces and group is neither used nor
    // checked.
    if (localAddr == nullptr) {
        return CreateLocalUDP(port, nullptr, reuse);
    }
    in_addr groupAddr;
    if (!ParseGroup(group, &groupAddr)) {
        RecordError(KORDO_WSAEINVAL);
        return false;
    }
    // Binding to the group's own address limits the socket to datagrams sent to that group.
    // Nothing is joined here: membership takes a separate JoinMCastGroup.
    return CreateLocalUDP(port, group, reuse);
}

// Joins and leaves differ only in the option passed in. A null ifAddr leaves the choice of
// interface to the system; otherwise it must be a dotted address, as names are not resolved here.
bool CSocket::ChangeMCastMembership(int option, const char* group, const char* ifAddr) {
    m_lastError.store(0, std::memory_order_relaxed);
    ip_mreq req{};
    if (!ParseGroup(group, &req.imr_multiaddr)) {
        RecordError(KORDO_WSAEINVAL);
        return false;
    }
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    if (ifAddr != nullptr && inet_pton(AF_INET, ifAddr, &req.imr_interface) != 1) {
        RecordError(KORDO_WSAEINVAL);
        return false;
    }
    if (setsockopt(m_socket, IPPROTO_IP, option, &req, sizeof req) != 0) {
        RecordErrno(errno);
        return false;
    }
    return true;
}

bool CSocket::JoinMCastGroup(const char* group, const char* ifAddr) {
    return ChangeMCastMembership(IP_ADD_MEMBERSHIP, group, ifAddr);
}

bool CSocket::LeaveMCastGroup(const char* group, const char* ifAddr) {
    return ChangeMCastMembership(IP_DROP_MEMBERSHIP, group, ifAddr);
}

bool CSocket::SetMCastInterface(const char* ifAddr) {
    m_lastError.store(0, std::memory_order_relaxed);
    in_addr addr;
    if (ifAddr == nullptr || inet_pton(AF_INET, ifAddr, &addr) != 1) {
        RecordError(KORDO_WSAEINVAL);
        return false;
    }
    if (setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr) != 0) {
        RecordErrno(errno);
        return false;
    }
    return true;
}

bool CSocket::SetMCastTTL(int ttl) {
    // The TTL is a single byte in the IP header, which gives the range 0 to 255.
    if (ttl < 0 || ttl > 255) {
        RecordError(KORDO_WSAEINVAL);
        return false;
    }
    return SetIntOption(IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

SockMethRes_t CSocket::SetUDPDestAddress(const char* host, int port) {
    m_lastError.store(0, std::memory_order_relaxed);
    in_addr addr;
    const int err = ResolveIPv4(host, &addr);
    if (err != 0) {
        RecordError(err);
        return SOCK_HOST_NOT_RESOLVED;
    }
    if (!IsValidPort(port)) {
        RecordError(KORDO_WSAEINVAL);
        return SOCK_CONNECT_FAILED;
    }
    // Connecting a UDP socket sends nothing; it fixes the peer, so that Send needs no address and
    // datagrams from other senders are filtered out. No wait is needed, hence the non-blocking
    // path, which leaves the socket's mode alone.
    return Connect(MakeAddress(addr, port), false, 0);
}

SockMethRes_t CSocket::Recv(char* buf, int* len) {
    return Receive(buf, len, nullptr, false);
}

SockMethRes_t CSocket::RecvFrom(char* buf, int* len, sockaddr_in* from) {
    return Receive(buf, len, from, true);
}

// *len is the buffer size going in and the bytes received coming out. It is zeroed before the
// other checks, so it stays 0 on every failure.
SockMethRes_t CSocket::Receive(char* buf, int* len, sockaddr_in* from, bool datagram) {
    m_lastError.store(0, std::memory_order_relaxed);
    if (len == nullptr) {
        RecordError(KORDO_WSAEINVAL);
        return SOCK_ERROR;
    }
    const int size = *len;
    *len = 0;
    // An empty buffer would read as a closed connection, or cut every datagram.
    if (buf == nullptr || size <= 0) {
        RecordError(KORDO_WSAEINVAL);
        return SOCK_ERROR;
    }
    iovec iov{buf, static_cast<size_t>(size)};
    sockaddr_in peer{};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    ssize_t n;
    do {
        // recvmsg is used because it returns msg_flags, which show whether a datagram was cut.
        n = recvmsg(m_socket, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        RecordErrno(errno);
        return IsEWouldBlock(GetLastError()) ? SOCK_WOULD_BLOCK : SOCK_ERROR;
    }
    // The system cuts a datagram to the buffer silently; a cut one is
    // dropped, never handed on as if it were whole.
    if (msg.msg_flags & MSG_TRUNC) {
        RecordError(KORDO_WSAEMSGSIZE);
        return SOCK_ERROR;
    }
    // On a stream, 0 bytes means that the peer has finished sending. RecvFrom passes datagram as
    // true, so an empty datagram is a success with *len 0.
    if (!datagram && n == 0) {
        return SOCK_PEER_CLOSED;
    }
    if (from != nullptr) {
        *from = peer;
    }
    *len = static_cast<int>(n);
    return SOCK_DONE;
}

SockMethRes_t CSocket::Send(const char* buf, int* len) {
    return Transmit(buf, len, nullptr);
}

SockMethRes_t CSocket::SendTo(const char* buf, int* len, const sockaddr_in* to) {
    // A null address is refused here because Transmit takes null to mean the connected peer.
    if (to == nullptr) {
        m_lastError.store(0, std::memory_order_relaxed);
        if (len != nullptr) {
            *len = 0;
        }
        RecordError(KORDO_WSAEINVAL);
        return SOCK_ERROR;
    }
    return Transmit(buf, len, to);
}

SockMethRes_t CSocket::Transmit(const char* buf, int* len, const sockaddr_in* to) {
    m_lastError.store(0, std::memory_order_relaxed);
    if (len == nullptr) {
        RecordError(KORDO_WSAEINVAL);
        return SOCK_ERROR;
    }
    const int size = *len;
    *len = 0;
    // A size of 0 is allowed, even with a null buffer: an empty datagram is valid.
    if (size < 0 || (buf == nullptr && size > 0)) {
        RecordError(KORDO_WSAEINVAL);
        return SOCK_ERROR;
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE, which would end the process by default.
        n = sendto(m_socket, buf, static_cast<size_t>(size), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(to), to != nullptr ? sizeof *to : 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        RecordErrno(errno);
        return IsEWouldBlock(GetLastError()) ? SOCK_WOULD_BLOCK : SOCK_ERROR;
    }
    *len = static_cast<int>(n);
    return SOCK_DONE;
}

// Returns 0, -1 for bad arguments, or the error number. Only the thread's error is set, not the
// object's.
int CSocket::GetHostName(char* buf, int len) {
    if (buf == nullptr || len <= 0) {
        t_lastSocketError = KORDO_WSAEINVAL;
        return -1;
    }
    utsname names;
    if (uname(&names) != 0) {
        t_lastSocketError = static_cast<int>(TranslateSocketErrno(errno));
        return t_lastSocketError;
    }
    const size_t need = strlen(names.nodename) + 1;
    const size_t room = static_cast<size_t>(len);
    // One byte is kept for the terminator. The name "alpha" needs 6 bytes; with room for 4, 3 are
    // copied and buf holds "alp", followed by the error below.
    const size_t copied = std::min(need, room) - 1;
    memcpy(buf, names.nodename, copied);
    buf[copied] = '\0';
    if (need > room) {
        t_lastSocketError = KORDO_WSAEFAULT;
        return KORDO_WSAEFAULT;
    }
    return 0;
}

// Gives an empty string when the socket is not connected or the peer is not IPv4, and records no
// error in either case.
std::string CSocket::PeerAddress() const {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    char text[INET_ADDRSTRLEN] = "";
    if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET) {
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    }
    return text;
}

int CSocket::GetLocalIPAddress(char* buf, int len) {
    if (buf == nullptr || len <= 0) {
        t_lastSocketError = KORDO_WSAEINVAL;
        return -1;
    }
    char name[128];
    // Looks up the machine's own name and reports the first IPv4 address found for it, which may
    // be a loopback address, depending on the host's configuration.
    const int err = GetHostName(name, sizeof name);
    if (err != 0) {
        return err;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &found);
    // This case returns -1 without setting the thread's error, unlike a failed lookup below.
    if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY || (rc == 0 && found == nullptr)) {
        return -1;  // the host is known but has no IPv4 address
    }
    if (rc != 0) {
        t_lastSocketError = KORDO_WSAHOST_NOT_FOUND;
        return KORDO_WSAHOST_NOT_FOUND;
    }
    char text[INET_ADDRSTRLEN];
    // The text must be made before freeaddrinfo, which releases the address it is read from.
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    const size_t need = strlen(text) + 1;
    const size_t room = static_cast<size_t>(len);
    const size_t copied = std::min(need, room) - 1;
    memcpy(buf, text, copied);
    buf[copied] = '\0';
    // A buffer that is too small still gets a terminated, cut address, so buf is to be used only
    // when the result is 0. INET_ADDRSTRLEN bytes are enough for any IPv4 address.
    return need > room ? -1 : 0;
}

}  // namespace Kordo
