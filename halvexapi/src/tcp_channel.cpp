// Connection records and transfers of the retrieval channels.
#include "tcp_channel.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "kordo/platform.h"
#include "kordo/poll.h"
#include "trace.h"

namespace {

constexpr unsigned WAIT_SLICE_MS = 200;
constexpr int RESET_BY_PEER = 10054;
constexpr int ABORTED = 10053;

bool PeerEnded(int error) {
    return error == RESET_BY_PEER || error == ABORTED;
}

// Waits up to ms for the socket to become ready for `events`; false only when
// the wait itself failed. A socket error counts as ready: the transfer that
// follows reports it.
bool WaitReady(Kordo::CSocket& socket, unsigned events, unsigned ms) {
    Kordo::CPollSet set;
    set.Add(socket.Handle(), events);
    return set.Wait(ms) >= 0;
}

}  // namespace

CHalvexApi_TCPConnection::CHalvexApi_TCPConnection(std::unique_ptr<Kordo::CSocket> socket,
                                                   const char* connectionName)
    : m_socket(std::move(socket)),
      m_connectionName(connectionName != nullptr ? connectionName : ""),
      m_buffer(BUFFER_SIZE),
      m_lastReceiveMs(Kordo::MonotonicMs()),
      m_lastSendMs(Kordo::MonotonicMs()) {}

CHalvexApi_TCPConnection::~CHalvexApi_TCPConnection() {
    if (m_socket && m_socket->IsValid()) {
        m_socket->Close(false);
    }
}

void CHalvexApi_TCPConnection::touchReceive() {
    m_lastReceiveMs = Kordo::MonotonicMs();
}

void CHalvexApi_TCPConnection::touchSend() {
    m_lastSendMs = Kordo::MonotonicMs();
}

void CHalvexApi_TCPConnection::shutdown() {
    if (m_socket && m_socket->IsValid()) {
        ::shutdown(m_socket->Handle(), SHUT_RDWR);
    }
}

bool CHalvexApi_TCPConnection::peerGone() {
    if (!m_socket || !m_socket->IsValid()) {
        return true;
    }
    char byte;
    const ssize_t n = recv(m_socket->Handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        return false;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool sendTCP(CHalvexApi_TCPConnection& connection, const char* buffer, size_t size, unsigned timeoutMs) {
    try {
        Kordo::CSocket& socket = connection.socket();
        const int64_t start = Kordo::MonotonicMs();
        size_t sent = 0;
        while (sent < size) {
            if (connection.aborted()) {
                HalvexApi_Trace(3, HX_CATEGORY, "connection[%s] is closing; send abandoned [sendTCP()]",
                                connection.connectionName().c_str());
                return false;
            }
            int bytes = static_cast<int>(std::min<size_t>(size - sent, 1 << 30));
            const Kordo::SockMethRes_t result = socket.Send(buffer + sent, &bytes);
            const int64_t elapsed = Kordo::MonotonicMs() - start;
            if (result == Kordo::SOCK_DONE) {
                sent += static_cast<size_t>(bytes);
            } else if (result != Kordo::SOCK_WOULD_BLOCK) {
                const int error = socket.LastError();
                if (PeerEnded(error)) {
                    HalvexApi_Trace(3, HX_CATEGORY, "connection closed by peer! [sendTCP()]");
                } else {
                    HalvexApi_Trace(1, HX_CATEGORY,
                                    "CSocket::Send() failed with res[%d] error[%d]-[%d]. Connection lost! "
                                    "[sendTCP()]",
                                    static_cast<int>(result), error, Kordo::CSocket::GetLastError());
                }
                return false;
            }
            if (elapsed > static_cast<int64_t>(timeoutMs)) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "CSocket::Send() timed-out: Elasped[%d] timeout[%d]. Closing connection ",
                                static_cast<int>(elapsed), static_cast<int>(timeoutMs));
                return false;
            }
            if (result == Kordo::SOCK_WOULD_BLOCK) {
                const int64_t left = static_cast<int64_t>(timeoutMs) - elapsed + 1;
                WaitReady(socket, Kordo::CPollSet::WRITABLE,
                          static_cast<unsigned>(std::min<int64_t>(left, WAIT_SLICE_MS)));
            }
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "sendTCP()");
        return false;
    }
}

bool receiveTCP(CHalvexApi_TCPConnection& connection, char* buffer, size_t size, unsigned idleLimitMs,
                int64_t deadlineMs) {
    try {
        Kordo::CSocket& socket = connection.socket();
        int64_t lastProgress = Kordo::MonotonicMs();
        size_t received = 0;
        while (received < size) {
            if (connection.aborted()) {
                HalvexApi_Trace(3, HX_CATEGORY, "connection[%s] is closing; receive abandoned [receiveTCP()]",
                                connection.connectionName().c_str());
                return false;
            }
            int bytes = static_cast<int>(std::min<size_t>(size - received, 1 << 30));
            const Kordo::SockMethRes_t result = socket.Recv(buffer + received, &bytes);
            if (result == Kordo::SOCK_DONE) {
                received += static_cast<size_t>(bytes);
                lastProgress = Kordo::MonotonicMs();
                continue;
            }
            if (result != Kordo::SOCK_WOULD_BLOCK) {
                const int error = socket.LastError();
                if (result == Kordo::SOCK_PEER_CLOSED || PeerEnded(error)) {
                    HalvexApi_Trace(3, HX_CATEGORY,
                                    "connection[%s] closed by peer! res[%d] error[%d] [receiveTCP()]",
                                    connection.connectionName().c_str(), static_cast<int>(result), error);
                } else {
                    HalvexApi_Trace(1, HX_CATEGORY,
                                    "CSocket::Recv() failed with res[%d] error[%d]. Connection lost! "
                                    "[receiveTCP()]",
                                    static_cast<int>(result), error);
                }
                return false;
            }
            const int64_t now = Kordo::MonotonicMs();
            const int64_t idle = now - lastProgress;
            if (idle > static_cast<int64_t>(idleLimitMs) || (deadlineMs != 0 && now > deadlineMs)) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "connection[%s]: nothing received for [%d] ms with [%d] of [%d] bytes read. "
                                "Closing connection [receiveTCP()]",
                                connection.connectionName().c_str(), static_cast<int>(idle),
                                static_cast<int>(received), static_cast<int>(size));
                return false;
            }
            WaitReady(socket, Kordo::CPollSet::READABLE, WAIT_SLICE_MS);
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "receiveTCP()");
        return false;
    }
}

void RaiseSocketBuffers(Kordo::CSocket& socket) {
    for (long kb = 10; kb <= 200; kb += 10) {
        if (!socket.SetSendBufSize(kb * 1024) || !socket.SetRecvBufSize(kb * 1024)) {
            break;
        }
    }
}
