// Moving exact byte counts over a non-blocking connection socket, plain or
// through the connection's zlib streams, and reading one whole frame.
//
// Time-outs are in milliseconds and cover the whole call; a send or receive
// that would block waits for the socket, at most for the time left. Each
// failure is traced; the caller then closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

#include "compression.h"
#include "kordo/socket.h"

// Time-outs of the callers, per frame read or sent.
inline constexpr unsigned long MIRELAPI_CLIENT_IO_TIMEOUT_MS = 268435455;  // 2^28 - 1
inline constexpr unsigned long MIRELAPI_LISTENER_SEND_TIMEOUT_MS = 120000;
inline constexpr unsigned long MIRELAPI_LISTENER_RECEIVE_TIMEOUT_MS = 5000;

// True when all count bytes were sent within the time-out. A send whose
// time-out passes during the attempt that sent the last bytes still fails.
// A count of 0 or less succeeds at once.
bool send_TCP(Kordo::CSocket& socket, const char* bytes, int count, unsigned long timeoutMs);
// The same for several buffers sent in order, as few system calls as the
// socket allows (at most IOV_MAX parts). The parts are consumed: on return
// they describe what was left unsent. With more, the system is told that
// further bytes follow soon (MSG_MORE): it may hold a partial segment back
// until a send without it, or until the connection is pushed.
bool send_TCPGathered(Kordo::CSocket& socket, iovec* parts, int count, bool more, unsigned long timeoutMs);
// True when exactly count bytes were received within the time-out.
bool receive_TCP(Kordo::CSocket& socket, char* buffer, int count, unsigned long timeoutMs);

// Bytes taken from a plain connection beyond the frame being read. One
// receive takes whatever the socket holds, up to the buffer's size, so that a
// burst of small frames costs one system call instead of two per frame; the
// frames that follow are then read from here first. Only the connection's
// reading thread uses it, without a lock.
class CMirelApiReadAhead {
public:
    static constexpr size_t BYTES = 16384;

    size_t held() const { return m_end - m_begin; }
    // Moves up to count held bytes to buffer; the number moved.
    size_t take(char* buffer, size_t count);
    // One receive into the buffer, which must hold nothing: the socket's
    // result, with the bytes now held on SOCK_DONE.
    Kordo::SockMethRes_t receive(Kordo::CSocket& socket);

private:
    char m_bytes[BYTES];
    size_t m_begin = 0;
    size_t m_end = 0;
};

// The trace of a receive that failed (res is neither SOCK_DONE nor
// SOCK_WOULD_BLOCK), naming the operation: a peer's close and a reset at
// level 3, anything else at level 1.
void TraceReceiveFailure(Kordo::SockMethRes_t res, int error, const char* operation);

// Deflates the whole frame with a sync flush and sends every byte produced
// with send_TCP and the caller's time-out.
bool sendTCPCompressed(Kordo::CSocket& socket, const char* frame, int length, CompressionContext& context,
                       unsigned long timeoutMs);
// Reads at most one input buffer from the socket when the inflate stream has
// no input left, then inflates into buffer; *produced may be 0. Input left
// over stays in the stream for the next call.
bool receiveTCP_PartiallyInflate(Kordo::CSocket& socket, char* buffer, int wanted, int* produced,
                                 CompressionContext& context);
// True when exactly count inflated bytes were produced. No time-out of its
// own: it ends when the bytes arrived or the socket failed, which the
// keep-alive check brings about by shutting the socket down.
bool receiveTCP(Kordo::CSocket& socket, char* buffer, int count, CompressionContext& context);

// The receive buffer of one I/O thread: one frame and a NUL after it.
class CMirelApiReceiveBuffer {
public:
    // The client's buffer starts at 2,048,000 bytes and grows; the
    // listener's is that size for good.
    static constexpr size_t INITIAL_BYTES = 2048000;

    // A growable buffer takes frames up to maxFrameBytes; a fixed one only
    // frames that fit with their NUL, and never more than maxFrameBytes.
    CMirelApiReceiveBuffer(bool growable, size_t maxFrameBytes, size_t initialBytes = INITIAL_BYTES);
    ~CMirelApiReceiveBuffer();
    CMirelApiReceiveBuffer(const CMirelApiReceiveBuffer&) = delete;
    CMirelApiReceiveBuffer& operator=(const CMirelApiReceiveBuffer&) = delete;

    char* data() { return m_data; }
    // The longest frame accepted.
    size_t maxFrameBytes() const;

    enum Room { ROOM, TOO_LONG, NO_MEMORY };
    // Makes room for a frame of length bytes and its NUL. On NO_MEMORY the
    // previous buffer stays as it was.
    Room makeRoom(size_t length);
    // A growable buffer larger than bytes goes back to that size (a failure
    // keeps it as it is).
    void shrink(size_t bytes);

private:
    char* m_data;
    size_t m_allocated;
    // A grown buffer holds the frame it grew for plus 100 bytes and grows
    // again for a frame of that length or more.
    size_t m_growAt;
    bool m_growable;
    size_t m_maxFrameBytes;
};

enum MirelApiFrameRead {
    MIRELAPI_FRAME_READ,         // a whole frame is in the buffer
    MIRELAPI_FRAME_READ_FAILED,  // a read failed or timed out (traced)
    MIRELAPI_FRAME_BAD_LENGTH,   // the length is below 5
    MIRELAPI_FRAME_TOO_LONG,     // the length is above what the buffer takes
    MIRELAPI_FRAME_NO_MEMORY,    // the buffer could not grow
};

// Takes a frame's 4-byte length: checks it (*length is the length read, also
// on a fault), makes room for the frame and its NUL, and starts the frame in
// the buffer with the header. MIRELAPI_FRAME_READ means the rest, *length - 4
// bytes, may now be read behind it.
MirelApiFrameRead TakeFrameHeader(const char (&header)[4], CMirelApiReceiveBuffer& buffer, int32_t* length);

// Reads one frame: its 4-byte length, then the rest, each read with the
// time-out (or through the inflate stream when inflating is not null, which
// has none). On MIRELAPI_FRAME_READ *length is the frame's length; on a
// length fault it is the length read. Read failures are traced here; length
// and memory faults are traced by the caller, which names its handler.
// Anything but MIRELAPI_FRAME_READ leaves the stream at an unknown place: the
// connection must be closed.
MirelApiFrameRead receiveFrame(Kordo::CSocket& socket, CompressionContext* inflating,
                               CMirelApiReceiveBuffer& buffer, unsigned long timeoutMs, int32_t* length);
