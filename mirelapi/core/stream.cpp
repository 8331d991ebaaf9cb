/*
 * Moves bytes and frames between a connection's socket and the caller's memory. Plain sends all
 * end in the gathered send, which loops until its parts are empty; a compressed send first
 * deflates the whole frame and then takes the same path. Receiving a frame reads four bytes,
 * checks them as a length, makes room in the receive buffer and reads the rest behind them, either
 * directly or through the inflate stream. The compression context, read-ahead and receive buffer
 * keep state from one call to the next, so calls on one connection must follow stream order.
 */
#include "stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kordo/perf_timing.h"
#include "kordo/platform.h"
#include "library.h"
#include "message.h"
#include "trace.h"

using Kordo::CSocket;

namespace {

// A compressed receive that would block waits this long for the socket
// before it hands control back; data or a shutdown ends the wait at once.
constexpr int kInflateReadWaitMs = 100;

// Measures the time since its construction. The scale is fetched once and kept, so repeated calls
// to ms need only a new snapshot.
class CElapsed {
public:
    CElapsed() : m_scale(MirelApiTimeScale()) { Kordo::PMGetTimeSnapshot(&m_start); }
    unsigned ms() const {
        Kordo::PMTimeSnapshot_t now;
        Kordo::PMGetTimeSnapshot(&now);
        return Kordo::PMUiScaledTimeDiff(m_start, now, m_scale);
    }

private:
    Kordo::PMTimeSnapshot_t m_start;
    int64_t m_scale;
};

// Waits until the socket is ready for events or waitMs has passed; a
// shut-down or failed socket counts as ready, so the next call reports it.
void WaitForSocket(const CSocket& socket, short events, unsigned long waitMs) {
    pollfd entry{socket.Handle(), events, 0};
    // poll takes an int and treats a negative value as no time-out at all, so a larger wait is
    // capped at INT_MAX instead of being converted to a negative one.
    const int timeout = static_cast<int>(std::min<unsigned long>(waitMs, INT_MAX));
    // Only an interrupted poll is repeated. Ready and timed out are not told apart, because the
    // callers try the socket again or return to a loop that does.
    while (::poll(&entry, 1, timeout) < 0 && errno == EINTR) {
    }
}

// The comparison comes first because the subtraction is unsigned: 5200 ms elapsed of 5000 gives 0
// here, where plain subtraction would wrap to a huge wait.
unsigned long Remaining(unsigned long timeoutMs, unsigned elapsedMs) {
    return elapsedMs >= timeoutMs ? 0 : timeoutMs - elapsedMs;
}

bool IsHardClose(int error) {
    return error == Kordo::KORDO_WSAECONNRESET || error == Kordo::KORDO_WSAECONNABORTED;
}

}  // namespace

bool send_TCP(CSocket& socket, const char* bytes, int count, unsigned long timeoutMs) {
    if (count <= 0) {
        return true;
    }
    // The cast only satisfies iovec, whose pointer is not const; sendmsg reads the bytes and does
    // not change them. Consuming the parts alters this local entry, not the caller's arguments.
    iovec part{const_cast<char*>(bytes), static_cast<size_t>(count)};
    return send_TCPGathered(socket, &part, 1, false, timeoutMs);
}

namespace {

// Drops the first sent bytes from the parts; the index of the first part
// with bytes left.
int ConsumeParts(iovec* parts, int count, int first, size_t sent) {
    while (first < count && sent >= parts[first].iov_len) {
        sent -= parts[first].iov_len;
        parts[first].iov_len = 0;
        ++first;
    }
    if (first < count) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
        parts[first].iov_len -= sent;
    }
    return first;
}

}  // namespace

bool send_TCPGathered(CSocket& socket, iovec* parts, int count, bool more, unsigned long timeoutMs) {
    const CElapsed elapsed;
    // Consuming 0 bytes skips leading empty parts. If all are empty the loop is not entered and
    // the call succeeds without touching the socket.
    int first = ConsumeParts(parts, count, 0, 0);
    while (first < count) {
        msghdr header{};
        header.msg_iov = parts + first;
        header.msg_iovlen = static_cast<size_t>(count - first);
        ssize_t sent;
        do {
            // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising
            // SIGPIPE, which by default would end the process.
            sent = ::sendmsg(socket.Handle(), &header, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        } while (sent < 0 && errno == EINTR);
        // errno is saved before the clock and trace calls, which could overwrite it.
        const int error = sent < 0 ? static_cast<int>(Kordo::TranslateSocketErrno(errno)) : 0;
        const unsigned ms = elapsed.ms();
        if (ms > timeoutMs) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "send_TCP() timed-out: Elasped[%u] timeout[%lu]. Closing connection ", ms,
                          timeoutMs);
            return false;
        }
        if (sent >= 0) {
            // A partial send is normal on a non-blocking socket; the next round starts at the
            // first unsent byte.
            first = ConsumeParts(parts, count, first, static_cast<size_t>(sent));
        } else if (CSocket::IsEWouldBlock(error)) {
            // When exactly the time-out has elapsed, the remaining wait is 0 and poll returns at
            // once; the loop fails only when the elapsed time exceeds the limit.
            WaitForSocket(socket, POLLOUT, Remaining(timeoutMs, ms));
        } else {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "CSocket::Send() failed with res[%d] error[%d]. Connection closed [send_TCP()]",
                          static_cast<int>(Kordo::SOCK_ERROR), error);
            return false;
        }
    }
    return true;
}

namespace {

enum ReceiveStep { RECEIVE_FAILED, RECEIVE_WAITED, RECEIVE_DONE };

// What receive_TCP makes of one attempt's result: a failure (traced), a wait
// for the socket within the time left, or bytes received.
ReceiveStep AfterReceive(CSocket& socket, Kordo::SockMethRes_t res, int error, const CElapsed& elapsed,
                         unsigned long timeoutMs) {
    const unsigned ms = elapsed.ms();
    // Tested before the result, so bytes that arrive in an attempt ending past the limit still
    // count as a failure.
    if (ms > timeoutMs) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "receive_TCP() timed-out: Elasped[%u] timeout[%lu]. Closing connection ", ms,
                      timeoutMs);
        return RECEIVE_FAILED;
    }
    if (res == Kordo::SOCK_WOULD_BLOCK) {
        WaitForSocket(socket, POLLIN, Remaining(timeoutMs, ms));
        return RECEIVE_WAITED;
    }
    if (res == Kordo::SOCK_DONE) {
        return RECEIVE_DONE;
    }
    TraceReceiveFailure(res, error, "receive_TCP()");
    return RECEIVE_FAILED;
}

}  // namespace

// The peer's close is recognised by the result and a reset by the error code, so both are needed.
// Ordinary disconnects stay at debug level and leave the error level to unexpected failures.
void TraceReceiveFailure(Kordo::SockMethRes_t res, int error, const char* operation) {
    if (res == Kordo::SOCK_PEER_CLOSED) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "connection closed by remote peer! [%s]",
                      operation);
    } else if (IsHardClose(error)) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "CSocket::Recv() failed with res[%d] error[%d]. Connection has been closed hardly by "
                      "remote peer [%s]",
                      static_cast<int>(res), error, operation);
    } else {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "CSocket::Recv() failed with res[%d] error[%d]. Connection closed [%s]",
                      static_cast<int>(res), error, operation);
    }
}

bool receive_TCP(CSocket& socket, char* buffer, int count, unsigned long timeoutMs) {
    if (count <= 0) {
        return true;
    }
    const CElapsed elapsed;
    int received = 0;
    while (received < count) {
        // len carries the room left into Recv and the bytes received out of it. For 10 bytes
        // wanted, a first receive of 6 makes the next one ask for 4 at offset 6.
        int len = count - received;
        const Kordo::SockMethRes_t res = socket.Recv(buffer + received, &len);
        const int error = CSocket::GetLastError();
        switch (AfterReceive(socket, res, error, elapsed, timeoutMs)) {
            case RECEIVE_FAILED:
                return false;
            case RECEIVE_WAITED:
                // Leaves the switch, not the loop: nothing was received, so the same range is
                // tried again.
                break;
            case RECEIVE_DONE:
                received += len;
                break;
        }
    }
    return true;
}

size_t CMirelApiReadAhead::take(char* buffer, size_t count) {
    const size_t n = std::min(count, held());
    std::copy(m_bytes + m_begin, m_bytes + m_begin + n, buffer);
    m_begin += n;
    // Once empty, both positions return to 0. With 10 bytes held, taking 4 moves only the start to
    // 4; taking the other 6 resets both.
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    }
    return n;
}

// Writes from the start of the array and resets both positions, so bytes still held would be lost.
// Any result but SOCK_DONE leaves the buffer empty.
Kordo::SockMethRes_t CMirelApiReadAhead::receive(CSocket& socket) {
    int len = static_cast<int>(BYTES);
    const Kordo::SockMethRes_t res = socket.Recv(m_bytes, &len);
    m_begin = 0;
    m_end = res == Kordo::SOCK_DONE ? static_cast<size_t>(len) : 0;
    return res;
}

bool sendTCPCompressed(CSocket& socket, const char* frame, int length, CompressionContext& context,
                       unsigned long timeoutMs) {
    if (length <= 0) {
        return true;
    }
    const unsigned char* out = nullptr;
    size_t outBytes = 0;
    int rc = Z_OK;
    // Deflating advances the stream's history whether or not the output reaches the peer. After a
    // later send failure the peer could no longer decode what follows, so the connection cannot go
    // on.
    if (!context.deflateFrame(frame, static_cast<size_t>(length), &out, &outBytes, &rc)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "deflate() failed[%d] [sendTCPCompressed()]",
                      rc);
        return false;
    }
    // The plain send takes an int count; a larger size must be refused before the cast below would
    // change it.
    if (outBytes > static_cast<size_t>(INT_MAX)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "deflate() output too large[%zu] [sendTCPCompressed()]", outBytes);
        return false;
    }
    return send_TCP(socket, reinterpret_cast<const char*>(out), static_cast<int>(outBytes), timeoutMs);
}

bool receiveTCP_PartiallyInflate(CSocket& socket, char* buffer, int wanted, int* produced,
                                 CompressionContext& context) {
    *produced = 0;
    if (wanted <= 0) {
        return true;
    }
    // The socket is read only when the stream has used up its input. Otherwise a frame already
    // held there would wait for new bytes that the peer may not send.
    if (context.needsInput()) {
        int len = static_cast<int>(CompressionContext::INPUT_BUFFER_BYTES);
        const Kordo::SockMethRes_t res = socket.Recv(reinterpret_cast<char*>(context.inputBuffer()), &len);
        const int error = CSocket::GetLastError();
        if (res == Kordo::SOCK_WOULD_BLOCK) {
            WaitForSocket(socket, POLLIN, kInflateReadWaitMs);
            // Success with *produced at 0: the caller gets control back after the short wait and
            // decides whether to call again.
            return true;
        }
        if (res != Kordo::SOCK_DONE) {
            TraceReceiveFailure(res, error, "receiveTCP_PartiallyInflate()");
            return false;
        }
        context.setInput(static_cast<size_t>(len));
    }
    size_t inflated = 0;
    const int rc = context.inflateInto(buffer, static_cast<size_t>(wanted), &inflated);
    // Anything but Z_OK is a broken or ended stream: the rest of the
    // connection cannot be decoded.
    if (rc != Z_OK) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "inflate() failed[%d] [receiveTCP_PartiallyInflate()]", rc);
        return false;
    }
    *produced = static_cast<int>(inflated);
    return true;
}

bool receiveTCP(CSocket& socket, char* buffer, int count, CompressionContext& context) {
    int received = 0;
    while (received < count) {
        int produced = 0;
        if (!receiveTCP_PartiallyInflate(socket, buffer + received, count - received, &produced, context)) {
            return false;
        }
        // A round may add 0, after a wait or when the input gave no output yet; the loop then
        // simply goes on.
        received += produced;
    }
    return true;
}

// The initialisers rely on the members' declaration order: m_data first, then m_allocated, then
// m_growAt. If malloc fails, size and threshold are 0; a growable buffer then allocates at its
// first frame, while a fixed one accepts none.
CMirelApiReceiveBuffer::CMirelApiReceiveBuffer(bool growable, size_t maxFrameBytes, size_t initialBytes)
    : m_data(static_cast<char*>(std::malloc(initialBytes))),
      m_allocated(m_data != nullptr ? initialBytes : 0),
      m_growAt(m_allocated),
      m_growable(growable),
      m_maxFrameBytes(maxFrameBytes) {}

CMirelApiReceiveBuffer::~CMirelApiReceiveBuffer() {
    std::free(m_data);
}

size_t CMirelApiReceiveBuffer::maxFrameBytes() const {
    if (m_growable) {
        return m_maxFrameBytes;
    }
    // One byte is kept for the NUL: a fixed buffer of 2,048,000 bytes takes frames up to
    // 2,047,999. The test for 0 keeps the unsigned subtraction from wrapping.
    return std::min(m_maxFrameBytes, m_allocated > 0 ? m_allocated - 1 : 0);
}

CMirelApiReceiveBuffer::Room CMirelApiReceiveBuffer::makeRoom(size_t length) {
    if (length > maxFrameBytes()) {
        return TOO_LONG;
    }
    // A frame of 3,000,000 bytes allocates 3,000,100 and sets the threshold to 3,000,000, so one
    // of 3,000,050 grows it again. Frames below the threshold always leave room for the NUL.
    // Growing may move the block, so pointers from an earlier data() call become invalid.
    if (m_growable && (length >= m_growAt || m_data == nullptr)) {
        const size_t bytes = length + 100;
        // Kept in a separate variable, since a failed realloc leaves the old block allocated and
        // m_data must still own it.
        char* grown = static_cast<char*>(std::realloc(m_data, bytes));
        if (grown == nullptr) {
            return NO_MEMORY;
        }
        m_data = grown;
        m_allocated = bytes;
        m_growAt = length;
    }
    return ROOM;
}

// Bytes beyond the new size are lost and the block may move, so call it only when the frame in the
// buffer is no longer needed.
void CMirelApiReceiveBuffer::shrink(size_t bytes) {
    if (!m_growable || m_allocated <= bytes) {
        return;
    }
    char* smaller = static_cast<char*>(std::realloc(m_data, bytes));
    if (smaller == nullptr) {
        return;
    }
    m_data = smaller;
    m_allocated = bytes;
    // A frame of exactly this length must grow the buffer again, as its NUL would not fit.
    m_growAt = bytes;
}

MirelApiFrameRead TakeFrameHeader(const char (&header)[4], CMirelApiReceiveBuffer& buffer, int32_t* length) {
    // Signed: 0x80000000 and above are negative lengths, not huge ones.
    *length = GetInt32BE(header);
    if (*length < static_cast<int32_t>(MIRELAPI_FRAME_HEADER_BYTES)) {
        return MIRELAPI_FRAME_BAD_LENGTH;
    }
    switch (buffer.makeRoom(static_cast<size_t>(*length))) {
        case CMirelApiReceiveBuffer::TOO_LONG:
            return MIRELAPI_FRAME_TOO_LONG;
        case CMirelApiReceiveBuffer::NO_MEMORY:
            return MIRELAPI_FRAME_NO_MEMORY;
        case CMirelApiReceiveBuffer::ROOM:
            break;
    }
    // data() is fetched after makeRoom, which may have moved the block. The length counts these
    // four bytes itself: a header of 16 leaves 12 to read.
    std::copy(header, header + sizeof header, buffer.data());
    return MIRELAPI_FRAME_READ;
}

namespace {

// One frame, each of its two reads made by read(buffer, count).
template <class Read>
MirelApiFrameRead ReadFrame(Read&& read, CMirelApiReceiveBuffer& buffer, int32_t* length) {
    *length = 0;
    char header[4];
    if (!read(header, static_cast<int>(sizeof header))) {
        return MIRELAPI_FRAME_READ_FAILED;
    }
    const MirelApiFrameRead taken = TakeFrameHeader(header, buffer, length);
    if (taken != MIRELAPI_FRAME_READ) {
        return taken;
    }
    // Taken only now, because handling the header may have replaced the buffer.
    char* frame = buffer.data();
    if (!read(frame + sizeof header, *length - static_cast<int32_t>(sizeof header))) {
        return MIRELAPI_FRAME_READ_FAILED;
    }
    // Index *length is one past the frame, inside the room made for it, so text at the frame's end
    // is terminated.
    frame[*length] = '\0';
    return MIRELAPI_FRAME_READ;
}

}  // namespace

MirelApiFrameRead receiveFrame(CSocket& socket, CompressionContext* inflating, CMirelApiReceiveBuffer& buffer,
                               unsigned long timeoutMs, int32_t* length) {
    // Each plain read starts its own clock, so with a time-out of 5000 ms the header and the rest
    // together may take almost 10,000 ms.
    return ReadFrame(
        [&](char* to, int count) {
            return inflating != nullptr ? receiveTCP(socket, to, count, *inflating)
                                        : receive_TCP(socket, to, count, timeoutMs);
        },
        buffer, length);
}
