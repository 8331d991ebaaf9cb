// Reading the frames of one connection without ever waiting for its peer.
// An I/O thread serves many connections from one poll: each time a socket is
// readable it takes what the socket has now (up to a budget, so that one busy
// peer cannot starve the others), hands every frame whose last byte is in to
// its sink at once, and keeps the frame still arriving (header bytes, the
// bytes of the body so far, and, on a compressing connection, the inflate
// stream's state) in the connection's assembly until the next pass.
//
// A frame once begun must end within its reader's deadline: the I/O thread
// asks frameOverdue on every pass and closes a connection whose peer left a
// frame unfinished for longer, alone.
//
// Only the connection's I/O thread reads, so nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream.h"

class CMirelApiTCPConnection;

// The frame one connection is receiving, kept between reads. Its buffer
// holds one frame and a NUL after it; it grows to the frame being read and
// gives memory back after an unusually long one, so that 64 idle
// connections cost little.
class CMirelApiFrameAssembly {
public:
    explicit CMirelApiFrameAssembly(size_t maxFrameBytes);

    // A frame has begun (at least one byte of it is in) and is not whole.
    bool started() const { return m_have > 0; }
    // When the frame being received began, in monotonic milliseconds.
    int64_t startedAtMs() const { return m_startedAtMs; }
    size_t maxFrameBytes() const { return m_buffer.maxFrameBytes(); }

private:
    friend class CMirelApiConnectionReader;

    // Where the next bytes of the frame go, and how many it still needs: the
    // header first, then the body once the length is known.
    char* target();
    size_t missing() const;
    // Counts n bytes written at target(); once the header is whole, checks
    // it and makes room for the body (a fault ends the frame).
    MirelApiFrameRead advance(size_t n, int32_t* length);
    bool whole() const { return m_length > 0 && m_have == static_cast<size_t>(m_length); }
    // After a whole frame has been handed on: ready for the next.
    void reset();

    CMirelApiReceiveBuffer m_buffer;
    char m_header[4];
    int32_t m_length = 0;  // 0 until the header is whole
    size_t m_have = 0;     // bytes of the frame in, header included
    int64_t m_startedAtMs = 0;
};

// Where whole frames go. The frame (length included, a NUL after it) may be
// changed in place and is valid until onFrame returns; false means the
// connection has ended and must not be read any more.
class CMirelApiFrameSink {
public:
    virtual bool onFrame(CMirelApiTCPConnection& record, char* frame, int32_t length) = 0;

protected:
    ~CMirelApiFrameSink() = default;
};

enum MirelApiReadOutcome {
    MIRELAPI_READ_WAITING,  // everything readable taken; a frame may be under way
    MIRELAPI_READ_MORE,     // the budget is used up; the socket may hold more
    MIRELAPI_READ_ENDED,    // the sink ended the connection
    MIRELAPI_READ_FAILED,   // a read, inflate or frame fault: close the connection
};

struct MirelApiReadPass {
    MirelApiReadOutcome outcome = MIRELAPI_READ_WAITING;
    // For MIRELAPI_READ_FAILED: MIRELAPI_FRAME_READ_FAILED (traced here) or a
    // length fault with the length read (traced by the caller, which names
    // its handler).
    MirelApiFrameRead fault = MIRELAPI_FRAME_READ;
    int32_t length = 0;
};

class CMirelApiConnectionReader {
public:
    // Bytes taken from one socket in one pass, at most. Frames held in
    // memory are always handed on whole; the budget only bounds the reads.
    static constexpr size_t kBudgetBytes = 4 * CMirelApiReadAhead::BYTES;

    // maxFrameBytes: the longest frame this side takes.
    explicit CMirelApiConnectionReader(size_t maxFrameBytes) : m_maxFrameBytes(maxFrameBytes) {}
    size_t maxFrameBytes() const { return m_maxFrameBytes; }

    // Takes what the connection has now, plain or through its inflate
    // stream, and hands each whole frame to sink. Bytes read ahead before
    // the connection switched to compression feed the inflate stream first.
    MirelApiReadPass readAvailable(CMirelApiTCPConnection& record, CMirelApiFrameSink& sink) const;

    // Whether the connection's frame under way began more than deadlineMs
    // ago; *elapsedMs tells how long ago.
    static bool frameOverdue(CMirelApiTCPConnection& record, int64_t nowMs, unsigned long deadlineMs,
                             int64_t* elapsedMs);
    // The trace of an overdue frame, the same on both sides.
    static void traceOverdue(int64_t elapsedMs, unsigned long deadlineMs);

private:
    // Moves bytes already in memory into the frame: the read-ahead of a
    // plain connection, the inflate stream's output of a compressing one.
    // Returns false on an inflate failure (traced).
    bool takeHeld(CMirelApiTCPConnection& record, CMirelApiFrameAssembly& assembly, size_t* taken) const;
    // One receive from the socket: into the read-ahead, the inflate input
    // or straight into a long frame's body.
    struct Receipt {
        size_t asked = 0;    // room offered
        size_t bytes = 0;    // bytes received
        size_t inPlace = 0;  // of those, written straight into the frame
    };
    enum Received { RECEIVED, DRAINED, FAILED };
    Received receive(CMirelApiTCPConnection& record, CMirelApiFrameAssembly& assembly,
                     Receipt* receipt) const;

    const size_t m_maxFrameBytes;
};
