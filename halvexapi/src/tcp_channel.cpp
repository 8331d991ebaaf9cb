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

// Longest single poll in sendTCP() and receiveTCP(). Both look at aborted() between polls, so a
// larger value would make a stopping or broken channel slower to let its threads go.
constexpr unsigned WAIT_SLICE_MS = 200;
constexpr int RESET_BY_PEER = 10054;
constexpr int ABORTED = 10053;

// Takes the code of CSocket::LastError(), not errno. A match changes only how the loss is traced,
// at level 3 instead of 1; the transfer fails either way.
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

// Both clocks start at the present time, so the age of the last receive or send counts from the
// creation of the record and not from zero. A null name becomes the empty one.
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

// The system call needs its leading colons because this method hides it by name. The stopping and
// broken flags are left as they are; a caller that wants transfers to give up by flag sets one
// itself.
void CHalvexApi_TCPConnection::shutdown() {
    if (m_socket && m_socket->IsValid()) {
        ::shutdown(m_socket->Handle(), SHUT_RDWR);
    }
}

// Peeks at one byte without waiting. Zero bytes means the peer closed in order; an error other
// than "nothing there yet" or an interrupted call means the connection is lost. Unread data
// answers first: a peer that sent its last bytes and then closed is reported as present until
// those bytes have been read.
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

namespace {

enum class SendResult { Done, WouldBlock, Failed };

// Sends what the socket takes now of buffer[*sent..size), advancing *sent;
// a failure is traced.
SendResult SendSome(CHalvexApi_TCPConnection& connection, const char* buffer, size_t size, size_t* sent) {
    Kordo::CSocket& socket = connection.socket();
    while (*sent < size) {
        // Send() counts in int, so one call is offered at most 1 << 30 bytes; a buffer of 3 GiB
        // takes three calls or more. On return the same variable holds what the socket took.
        int bytes = static_cast<int>(std::min<size_t>(size - *sent, 1 << 30));
        const Kordo::SockMethRes_t result = socket.Send(buffer + *sent, &bytes);
        if (result == Kordo::SOCK_WOULD_BLOCK) {
            return SendResult::WouldBlock;
        }
        if (result != Kordo::SOCK_DONE) {
            const int error = socket.LastError();
            if (PeerEnded(error)) {
                HalvexApi_Trace(3, HX_CATEGORY, "connection closed by peer! [sendTCP()]");
            } else {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "CSocket::Send() failed with res[%d] error[%d]-[%d]. Connection lost! "
                                "[sendTCP()]",
                                static_cast<int>(result), error, Kordo::CSocket::GetLastError());
            }
            return SendResult::Failed;
        }
        *sent += static_cast<size_t>(bytes);
    }
    return SendResult::Done;
}

void TraceSendTimeOut(int64_t elapsedMs, unsigned timeoutMs) {
    HalvexApi_Trace(1, HX_CATEGORY, "CSocket::Send() timed-out: Elasped[%d] timeout[%d]. Closing connection ",
                    static_cast<int>(elapsedMs), static_cast<int>(timeoutMs));
}

}  // namespace

// Alternates between SendSome(), which fills the socket, and a short wait for room. The time limit
// covers the whole buffer and is not renewed by progress. On failure part of the buffer may
// already have left, so the callers here mark the connection broken instead of trying the message
// again.
bool sendTCP(CHalvexApi_TCPConnection& connection, const char* buffer, size_t size, unsigned timeoutMs) {
    try {
        const int64_t start = Kordo::MonotonicMs();
        size_t sent = 0;
        while (sent < size) {
            if (connection.aborted()) {
                HalvexApi_Trace(3, HX_CATEGORY, "connection[%s] is closing; send abandoned [sendTCP()]",
                                connection.connectionName().c_str());
                return false;
            }
            const SendResult result = SendSome(connection, buffer, size, &sent);
            if (result == SendResult::Failed) {
                return false;
            }
            const int64_t elapsed = Kordo::MonotonicMs() - start;
            if (elapsed > static_cast<int64_t>(timeoutMs)) {
                TraceSendTimeOut(elapsed, timeoutMs);
                return false;
            }
            if (result == SendResult::WouldBlock) {
                // The extra millisecond carries the last wait past the limit, so that the test
                // above then sees it exceeded. With a limit of 1,000 ms and 950 elapsed the wait
                // is 51 ms; with 100 elapsed it would be 901 and is cut to the 200 ms slice.
                const int64_t left = static_cast<int64_t>(timeoutMs) - elapsed + 1;
                WaitReady(connection.socket(), Kordo::CPollSet::WRITABLE,
                          static_cast<unsigned>(std::min<int64_t>(left, WAIT_SLICE_MS)));
            }
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "sendTCP()");
        return false;
    }
}

// The writer lock is held to the end, waits included, so no other thread can put bytes between the
// parts of this message. A post() that arrives meanwhile finds the lock taken and adds to the kept
// bytes.
bool CHalvexApi_ChannelOutput::send(CHalvexApi_TCPConnection& connection, const char* message, size_t size) {
    std::lock_guard<std::mutex> writer(m_writeLock);
    if (connection.aborted()) {
        return false;
    }
    connection.touchSend();
    // What was kept goes first, including what is kept while it goes.
    for (;;) {
        std::vector<char> kept;
        int64_t since = 0;
        {
            // The kept bytes are moved into a local copy so that the pending lock is free during
            // sendTCP(), which may wait; otherwise post() would wait with it. The loop ends only
            // when a look under the lock finds nothing kept, and the new message follows then.
            std::lock_guard<std::mutex> guard(m_pendingLock);
            if (m_pending.empty()) {
                break;
            }
            kept.assign(m_pending.begin() + static_cast<std::ptrdiff_t>(m_sentOfPending), m_pending.end());
            since = m_pendingSinceMs;
            forget();
        }
        // Kept bytes have used up part of their time-out while waiting. Kept for 30,000 ms, they
        // have 90,000 left; after 130,000 ms the rest is 0, and sendTCP() still makes one attempt.
        const int64_t age = Kordo::MonotonicMs() - since;
        const unsigned left = age < SEND_TIMEOUT_MS ? static_cast<unsigned>(SEND_TIMEOUT_MS - age) : 0;
        if (!sendTCP(connection, kept.data(), kept.size(), left)) {
            connection.setBroken();
            return false;
        }
    }
    if (!sendTCP(connection, message, size, SEND_TIMEOUT_MS)) {
        // The message may have gone out in part. Anything sent after it would be read by the peer
        // as the rest of it, so the connection can't be used again.
        connection.setBroken();
        return false;
    }
    return true;
}

bool CHalvexApi_ChannelOutput::post(CHalvexApi_TCPConnection& connection, const char* message, size_t size) {
    try {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        if (connection.aborted()) {
            return false;
        }
        connection.touchSend();
        // send() takes the writer lock first and the pending lock second, while here the pending
        // lock is already held. Waiting for the writer lock in this order could deadlock, hence
        // only a try.
        std::unique_lock<std::mutex> writer(m_writeLock, std::try_to_lock);
        if (!m_pending.empty() || !writer.owns_lock()) {
            // Behind what is kept, or behind the send in progress.
            return keep(connection, message, size);
        }
        size_t sent = 0;
        const SendResult result = SendSome(connection, message, size, &sent);
        if (result == SendResult::Failed) {
            connection.setBroken();
            return false;
        }
        // What the socket did not take is kept from the first unsent byte: of 5,000 bytes with
        // 3,000 taken, the last 2,000. Both locks are still held, so nothing can slip in between
        // the two parts.
        return result == SendResult::Done || keep(connection, message + sent, size - sent);
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ChannelOutput::post");
        connection.setBroken();
        return false;
    }
}

// True means that the connection still stands, not that everything has left; pending() tells
// whether another call is needed. The locks are taken in the order of send(), but the writer lock
// again only by a try, so that the channel's thread doesn't wait behind a send().
bool CHalvexApi_ChannelOutput::flush(CHalvexApi_TCPConnection& connection) {
    // A send in progress sends what is kept itself.
    std::unique_lock<std::mutex> writer(m_writeLock, std::try_to_lock);
    if (!writer.owns_lock()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(m_pendingLock);
    if (m_pending.empty()) {
        return true;
    }
    if (connection.aborted()) {
        forget();
        return false;
    }
    // Progress is recorded in m_sentOfPending and the sent bytes stay in the vector until all are
    // out. The next flush() or send() goes on from that offset.
    const SendResult result = SendSome(connection, m_pending.data(), m_pending.size(), &m_sentOfPending);
    if (result == SendResult::Done) {
        forget();
        return true;
    }
    const int64_t age = Kordo::MonotonicMs() - m_pendingSinceMs;
    if (result == SendResult::Failed || age > static_cast<int64_t>(SEND_TIMEOUT_MS)) {
        if (result != SendResult::Failed) {
            TraceSendTimeOut(age, SEND_TIMEOUT_MS);
        }
        forget();
        connection.setBroken();
        return false;
    }
    return true;
}

// Only unsent bytes count towards the limit: with 100 in the vector and 40 of them sent, 60 are
// kept. Refusing a message also drops those 60, as the connection is given up with it.
bool CHalvexApi_ChannelOutput::keep(CHalvexApi_TCPConnection& connection, const char* bytes, size_t size) {
    const size_t kept = m_pending.size() - m_sentOfPending;
    if (kept + size > MAX_PENDING) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "connection[%s]: [%d] bytes waiting for the peer to read. Closing connection "
                        "[CHalvexApi_ChannelOutput::post]",
                        connection.connectionName().c_str(), static_cast<int>(kept + size));
        forget();
        connection.setBroken();
        return false;
    }
    // The clock starts when the first byte is kept and is not renewed by later ones, so the age is
    // that of the oldest wait since the vector was last empty.
    if (m_pending.empty()) {
        m_pendingSinceMs = Kordo::MonotonicMs();
    }
    m_pending.insert(m_pending.end(), bytes, bytes + size);
    m_hasPending = true;
    return true;
}

void CHalvexApi_ChannelOutput::forget() {
    m_pending.clear();
    m_sentOfPending = 0;
    m_hasPending = false;
}

// The idle limit runs from the last bytes that arrived, not from the start, so a slow but steady
// peer is not cut off by it. A size of 0 succeeds without touching the socket. After a failure the
// buffer may hold the first part of the data.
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
            // Looked at only when the socket has nothing to give, and between slices of up to 200
            // ms, so the limit is noticed a little late: with 1,000 ms allowed, a look at exactly
            // 1,000 waits once more and the next, near 1,200, gives up.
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
        // The send size is tried first, and a refusal there leaves the receive size of this step
        // untried. The sizes set in earlier steps are not taken back.
        if (!socket.SetSendBufSize(kb * 1024) || !socket.SetRecvBufSize(kb * 1024)) {
            break;
        }
    }
}
