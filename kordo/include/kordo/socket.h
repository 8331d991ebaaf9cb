// CSocket: the one socket class of the system, a thin wrapper over IPv4 TCP
// clients and servers, UDP senders and receivers and multicast membership.
//
// Every call that fails records the socket error in the object (LastError())
// and in the calling thread (CSocket::GetLastError()). Error numbers keep the
// values the rest of the system compares against: 10035 would block, 10040 a
// datagram larger than the buffer, 10053 aborted, 10054 reset by the peer,
// 10060 timed out, 10061 refused, 10022 a bad argument, 11001 a host that
// cannot be resolved. Nothing throws and nothing is logged.
//
// A CSocket has no lock. One thread may send while another receives on the
// same object; the last error is then shared and only meaningful right after a
// failed call on the same thread. Only the owner closes a socket: another
// thread that must end a blocked call on it uses shutdown() on Handle().
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "kordo/export.h"

namespace Kordo {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;

enum SockMethRes_t : int32_t {
    SOCK_ERROR = 0,              // failed; see the last error
    SOCK_PEER_CLOSED = 1,        // a receive found the connection closed by the peer
    SOCK_WOULD_BLOCK = 2,        // a non-blocking operation cannot complete now (10035)
    SOCK_CREATE_FAILED = 3,      // the socket cannot be created
    SOCK_HOST_NOT_RESOLVED = 4,  // the host name cannot be resolved
    SOCK_MODE_FAILED = 5,        // the blocking mode cannot be set
    SOCK_CONNECT_FAILED = 6,     // the connect failed for another reason than blocking
    SOCK_DONE = 7,               // completed
    SOCK_BIND_FAILED = 8,        // the local bind before a connect failed
};

class KORDO_API CSocket {
public:
    using enum SockMethRes_t;  // results may also be named through the class

    // A blocking connect gives up after this long (the bound the original
    // platform had); a caller may ask for less.
    static constexpr unsigned long CONNECT_LIMIT_MS = 20000;

    // Wraps an existing handle (INVALID_SOCKET for none).
    explicit CSocket(SOCKET s = INVALID_SOCKET);
    // Closes an open socket without a shutdown.
    virtual ~CSocket();
    // A copy shares the handle, it does not duplicate it: never let two
    // objects that will both be destroyed own the same handle.
    CSocket(const CSocket& other);
    CSocket& operator=(const CSocket& other);

    // Socket library start and end: nothing to do on this platform; the calls
    // stay so that every user keeps one place where sockets begin and end.
    static void InitLib();
    static void TermLib();
    // The calling thread's last socket error (not the object's).
    static int GetLastError();
    static bool IsEWouldBlock(int error);

    bool IsValid() const { return m_socket != INVALID_SOCKET; }
    SOCKET Handle() const { return m_socket; }
    int LastError() const { return m_lastError.load(std::memory_order_relaxed); }
    // The connected peer's dotted IPv4 address; empty when there is none.
    std::string PeerAddress() const;

    // Shuts down both directions (unless noShutdown) and closes. False only
    // when the close fails; the handle is INVALID_SOCKET afterwards in every
    // case. True when there was nothing to close.
    bool Close(bool noShutdown);

    // Options; false with the error recorded on failure.
    bool SetRecvBufSize(long bytes);  // 1 .. INT_MAX; the system may round
    bool SetSendBufSize(long bytes);  // the size and reads back twice the value
    bool SetTCPNoDelay(bool on);
    bool SetBoolSockOpt(int option, bool on);  // socket-level (SOL_SOCKET) option
    bool SetBlockingMode(bool blocking);
    // Socket-level option values; a failed query reads as false or 0.
    bool GetBoolSockOpt(int option);
    int GetIntSockOpt(int option);
    bool GetIPSockName(sockaddr_in* addr);

    // Servers. IPListen (re)creates a TCP socket, binds it to localAddr (null:
    // any local address) and port and listens. Address reuse is always set on
    // a listening socket: on this platform it only allows rebinding a port
    // whose old connections linger in TIME_WAIT, never sharing a port that is
    // in use, so `reuse` changes nothing; a failure to set it is recorded and
    // the listen goes on.
    bool IPListen(int port, bool reuse, const char* localAddr);
    // SOCK_DONE with *out a new socket the caller owns and deletes (it has the
    // listener's blocking mode); SOCK_WOULD_BLOCK on a non-blocking listener
    // with nothing pending; SOCK_ERROR otherwise, and when out is null.
    SockMethRes_t Accept(CSocket** out);

    // Clients. Creates a TCP socket when none is open, sets the blocking mode,
    // resolves the host (dotted decimal is used without a lookup) and
    // connects. Non-blocking: SOCK_WOULD_BLOCK while the connection is being
    // made. Blocking: waits at most connectTimeoutMs (capped at
    // CONNECT_LIMIT_MS), then SOCK_CONNECT_FAILED with 10060.
    SockMethRes_t TCPConnect(const char* host, int port, bool blocking,
                             unsigned long connectTimeoutMs = CONNECT_LIMIT_MS);
    // The same, binding to localAddr/localPort first (after setting address
    // reuse when asked; a failure there is recorded and ignored).
    SockMethRes_t TCPConnect(const char* host, int port, bool blocking, int localPort, const char* localAddr,
                             bool reuse, unsigned long connectTimeoutMs = CONNECT_LIMIT_MS);

    // Datagrams. (Re)creates a UDP socket bound to localAddr (null: any) and
    // port; when reuse is asked and cannot be set, false without binding.
    // Datagram sockets receive multicast only for the groups they joined
    // themselves, and their own multicast is looped back to local members.
    bool CreateLocalUDP(int port, const char* localAddr, bool reuse);
    // A socket for receiving a group. Here a socket bound to an interface
    // address receives no multicast at all, so when localAddr is given the
    // socket is bound to the group address instead: the interface is chosen
    // by JoinMCastGroup. Without localAddr it is bound to any address.
    bool CreateLocalMCastUDP(int port, const char* group, const char* localAddr, bool reuse);
    // Membership of an IPv4 group on the interface ifAddr (null: any).
    bool JoinMCastGroup(const char* group, const char* ifAddr);
    bool LeaveMCastGroup(const char* group, const char* ifAddr);
    // The interface multicast datagrams leave by, and their time-to-live.
    bool SetMCastInterface(const char* ifAddr);
    bool SetMCastTTL(int ttl);
    // Resolves the host and connects the datagram socket to it.
    SockMethRes_t SetUDPDestAddress(const char* host, int port);

    // Data transfer: *len is the buffer size or the bytes offered on entry,
    // the bytes moved on return, 0 on every failure. A null pointer, a
    // negative size or, for receives, an empty buffer is refused with 10022
    // before the system is asked.
    // SOCK_DONE; SOCK_PEER_CLOSED when the peer closed the connection (last
    // error 0); SOCK_WOULD_BLOCK; SOCK_ERROR (a datagram larger than the
    // buffer: 10040, never delivered cut).
    SockMethRes_t Recv(char* buf, int* len);
    // SOCK_DONE with the datagram's length (also 0) and its sender (when from
    // is not null); SOCK_WOULD_BLOCK; SOCK_ERROR (too large: 10040).
    SockMethRes_t RecvFrom(char* buf, int* len, sockaddr_in* from);
    // SOCK_DONE with the bytes the system took, perhaps fewer than offered;
    // the caller loops over partial sends. Never raises SIGPIPE.
    SockMethRes_t Send(const char* buf, int* len);
    SockMethRes_t SendTo(const char* buf, int* len, const sockaddr_in* to);

    // Host information: 0 or the socket error; -1 for a null buffer or a size
    // of 0 or less (nothing is written then).
    // The computer's host name; when it does not fit, as much as fits with a
    // NUL in the last place, and 10014.
    static int GetHostName(char* buf, int len);
    // The first IPv4 address of the computer's own host name in dotted
    // decimal; -1 when the host has none; when the text does not fit, as many
    // characters as fit with a NUL in the last place, and -1.
    static int GetLocalIPAddress(char* buf, int len);

private:
    bool Create(int family, int type, int protocol);
    // Records errno (translated) as the last error, in the object and the thread.
    void RecordErrno(int err);
    void RecordError(int error);
    bool SetIntOption(int level, int option, int value);
    bool ApplyBlockingMode(bool blocking);
    SockMethRes_t ConnectTo(const char* host, int port, bool blocking, unsigned long timeoutMs);
    SockMethRes_t Connect(const sockaddr_in& peer, bool blocking, unsigned long timeoutMs);
    bool BindLocal(const char* localAddr, int port);
    // option: IP_ADD_MEMBERSHIP or IP_DROP_MEMBERSHIP.
    bool ChangeMCastMembership(int option, const char* group, const char* ifAddr);
    SockMethRes_t Receive(char* buf, int* len, sockaddr_in* from, bool datagram);
    SockMethRes_t Transmit(const char* buf, int* len, const sockaddr_in* to);

    SOCKET m_socket;
    std::atomic<int> m_lastError;
};

}  // namespace Kordo
