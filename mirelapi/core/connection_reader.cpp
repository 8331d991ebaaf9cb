/*
 * Turns the bytes of a non-blocking socket into whole length-prefixed frames, plain or inflated.
 * Each turn of readAvailable first asks takeHeld for bytes already in memory and calls receive
 * only when there are none; advance then counts what landed at the assembly's target, and a
 * completed frame goes to the sink before reset prepares for the next. The record carries the
 * state between passes: the partial frame, the read-ahead and the inflate stream. That order
 * matters, because receive refills buffers that takeHeld must have emptied.
 */
#include "connection_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "connection_registry.h"
#include "kordo/platform.h"
#include "trace.h"

namespace {

// A connection's buffer starts this large, enough for most frames, and goes
// back to it after a frame that needed more than kKeptBytes.
constexpr size_t kInitialBytes = 16384;
constexpr size_t kKeptBytes = 262144;

// The header counts towards the frame's length, so a frame of length 100 has a body of 96 bytes.
constexpr size_t kHeaderBytes = 4;

}  // namespace

// ---------------------------------------------------------------- assembly

CMirelApiFrameAssembly::CMirelApiFrameAssembly(size_t maxFrameBytes)
    : m_buffer(true, maxFrameBytes, kInitialBytes) {}

// m_have includes the header, so the body is written from offset 4 of the buffer and the first
// four bytes stay reserved for the length.
char* CMirelApiFrameAssembly::target() {
    return m_length == 0 ? m_header + m_have : m_buffer.data() + m_have;
}

// For a frame of length 100 this gives 4 at the start, 1 after three header bytes, and 96 once the
// header is accepted. Asking for no more than this keeps bytes of the next frame out of the
// current one.
size_t CMirelApiFrameAssembly::missing() const {
    return m_length == 0 ? kHeaderBytes - m_have : static_cast<size_t>(m_length) - m_have;
}

MirelApiFrameRead CMirelApiFrameAssembly::advance(size_t n, int32_t* length) {
    // Stamped at the first byte only, so later bytes do not extend the frame's deadline, however
    // slowly they trickle in.
    if (m_have == 0 && n > 0) {
        m_startedAtMs = Kordo::MonotonicMs();
    }
    m_have += n;
    if (m_length != 0 || m_have < kHeaderBytes) {
        return MIRELAPI_FRAME_READ;
    }
    const MirelApiFrameRead taken = TakeFrameHeader(m_header, m_buffer, length);
    if (taken != MIRELAPI_FRAME_READ) {
        return taken;
    }
    m_length = *length;
    return MIRELAPI_FRAME_READ;
}

void CMirelApiFrameAssembly::reset() {
    // Must be tested before m_length is cleared. A frame of 200000 bytes leaves the buffer grown
    // for its successors; one of 300000 bytes shrinks it.
    if (m_length > static_cast<int32_t>(kKeptBytes)) {
        m_buffer.shrink(kInitialBytes);
    }
    m_length = 0;
    m_have = 0;
}

// ---------------------------------------------------------------- reader

MirelApiReadPass CMirelApiConnectionReader::readAvailable(CMirelApiTCPConnection& record,
                                                          CMirelApiFrameSink& sink) const {
    CMirelApiFrameAssembly& assembly = record.assembly(m_maxFrameBytes);
    MirelApiReadPass pass;
    auto failed = [&](MirelApiFrameRead fault) {
        pass.outcome = MIRELAPI_READ_FAILED;
        pass.fault = fault;
        return pass;
    };
    size_t fromSocket = 0;
    // A receive that got less than it asked for took all the socket had:
    // the next one would only find it empty.
    bool drained = false;
    for (;;) {
        // What memory holds goes first; the socket is read only when that
        // gives nothing.
        size_t taken = 0;
        if (!takeHeld(record, assembly, &taken)) {
            return failed(MIRELAPI_FRAME_READ_FAILED);
        }
        if (taken == 0) {
            // Tested before the budget: a pass that has both emptied the socket and used its
            // budget reports WAITING, not MORE.
            if (drained) {
                pass.outcome = MIRELAPI_READ_WAITING;
                return pass;
            }
            if (fromSocket >= kBudgetBytes) {
                pass.outcome = MIRELAPI_READ_MORE;
                return pass;
            }
            Receipt receipt;
            switch (receive(record, assembly, &receipt)) {
                case DRAINED:
                    pass.outcome = MIRELAPI_READ_WAITING;
                    return pass;
                case FAILED:
                    return failed(MIRELAPI_FRAME_READ_FAILED);
                case RECEIVED:
                    break;
            }
            fromSocket += receipt.bytes;
            drained = receipt.bytes < receipt.asked;
            if (receipt.inPlace == 0) {
                continue;  // in memory now, taken on the next turn
            }
            taken = receipt.inPlace;
        }
        // pass.length receives the header's length, so the caller can report it when the length is
        // at fault.
        const MirelApiFrameRead fault = assembly.advance(taken, &pass.length);
        if (fault != MIRELAPI_FRAME_READ) {
            return failed(fault);
        }
        if (!assembly.whole()) {
            continue;
        }
        const int32_t length = assembly.m_length;
        char* frame = assembly.m_buffer.data();
        frame[length] = '\0';
        // The record must still exist when onFrame returns false, since the assembly inside it is
        // reset afterwards. The inflate stream is looked up anew on each turn, so a switch to
        // compression made during this call applies to the very next bytes.
        const bool open = sink.onFrame(record, frame, length);
        assembly.reset();
        if (!open) {
            pass.outcome = MIRELAPI_READ_ENDED;
            return pass;
        }
    }
}

// Returning true with *taken at 0 means that memory is exhausted and the socket must be read.
bool CMirelApiConnectionReader::takeHeld(CMirelApiTCPConnection& record, CMirelApiFrameAssembly& assembly,
                                         size_t* taken) const {
    *taken = 0;
    CompressionContext* context = record.inflating();
    if (context == nullptr) {
        if (record.heldBytes() > 0) {
            *taken = record.readAhead().take(assembly.target(), assembly.missing());
        }
        return true;
    }
    for (;;) {
        // Bytes read ahead while the connection was plain are the start of
        // its compressed stream.
        if (context->needsInput() && record.heldBytes() > 0) {
            context->setInput(record.readAhead().take(reinterpret_cast<char*>(context->inputBuffer()),
                                                      CompressionContext::INPUT_BUFFER_BYTES));
        }
        size_t produced = 0;
        const int rc = context->inflateInto(assembly.target(), assembly.missing(), &produced);
        // Output counts before rc is looked at, so bytes inflated ahead of an error still reach
        // the frame.
        if (produced > 0) {
            *taken = produced;
            return true;
        }
        const bool moreInput = !context->needsInput() || record.heldBytes() > 0;
        if (rc == Z_OK && moreInput) {
            continue;  // input was consumed without output yet
        }
        // Z_BUF_ERROR only says that inflate could make no progress, which is normal once its
        // input is used up. With input left and no output it is a failure, as is the end of the
        // stream.
        if ((rc == Z_OK || rc == Z_BUF_ERROR) && context->needsInput()) {
            if (record.heldBytes() > 0) {
                continue;
            }
            return true;  // everything held is inflated
        }
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "inflate() failed[%d] [receiveTCP_PartiallyInflate()]", rc);
        return false;
    }
}

CMirelApiConnectionReader::Received CMirelApiConnectionReader::receive(CMirelApiTCPConnection& record,
                                                                       CMirelApiFrameAssembly& assembly,
                                                                       Receipt* receipt) const {
    *receipt = Receipt{};
    Kordo::CSocket& socket = record.socket();
    CompressionContext* context = record.inflating();
    Kordo::SockMethRes_t res;
    int len = 0;
    const char* operation = "receive_TCP()";
    if (context != nullptr) {
        operation = "receiveTCP_PartiallyInflate()";
        receipt->asked = CompressionContext::INPUT_BUFFER_BYTES;
        len = static_cast<int>(receipt->asked);
        // Overwrites the inflate input from its start. takeHeld reports nothing taken only when
        // that input is used up, so no unread bytes are lost.
        res = socket.Recv(reinterpret_cast<char*>(context->inputBuffer()), &len);
        if (res == Kordo::SOCK_DONE) {
            context->setInput(static_cast<size_t>(len));
        }
    } else if (assembly.m_length != 0 && assembly.missing() >= CMirelApiReadAhead::BYTES) {
        // A rest as long as the read-ahead goes straight to its place.
        receipt->asked = std::min<size_t>(assembly.missing(), kBudgetBytes);
        len = static_cast<int>(receipt->asked);
        res = socket.Recv(assembly.target(), &len);
        if (res == Kordo::SOCK_DONE) {
            receipt->inPlace = static_cast<size_t>(len);
        }
    } else {
        receipt->asked = CMirelApiReadAhead::BYTES;
        res = record.readAhead().receive(socket);
        // What is held equals what was received only because the read-ahead was empty before this
        // call.
        len = static_cast<int>(record.heldBytes());
    }
    if (res == Kordo::SOCK_WOULD_BLOCK) {
        return DRAINED;
    }
    if (res != Kordo::SOCK_DONE) {
        TraceReceiveFailure(res, Kordo::CSocket::GetLastError(), operation);
        return FAILED;
    }
    receipt->bytes = static_cast<size_t>(len);
    return RECEIVED;
}

// An idle connection is never overdue, as no byte of a frame has been counted. *elapsedMs is set
// only when a frame is under way. With a deadline of 5000 and a start at 1000, time 6000 is still
// in time and 6001 is overdue.
bool CMirelApiConnectionReader::frameOverdue(CMirelApiTCPConnection& record, int64_t nowMs,
                                             unsigned long deadlineMs, int64_t* elapsedMs) {
    const CMirelApiFrameAssembly* assembly = record.assemblyIfAny();
    if (assembly == nullptr || !assembly->started()) {
        return false;
    }
    *elapsedMs = nowMs - assembly->startedAtMs();
    return *elapsedMs > static_cast<int64_t>(deadlineMs);
}

// Only reports; closing the connection is left to the caller.
void CMirelApiConnectionReader::traceOverdue(int64_t elapsedMs, unsigned long deadlineMs) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                  "receive_TCP() timed-out: Elasped[%lld] timeout[%lu]. Closing connection ",
                  static_cast<long long>(elapsedMs), deadlineMs);
}
