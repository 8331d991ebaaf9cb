// Fuzz target of the frame reader and decoder of the library's core:
// receiveFrame over a real socket, plain as both connection threads call
// it, and through an inflate stream once a type 37 frame has switched the
// connection (the connection threads inflate with readers of their own,
// which client_frames and listener_frames drive); the receive buffer with
// its length checks and growth; the side's accepted types and
// ParseFrameBody. The input (see stream_input.h) picks the side: the client
// side reads into a growable buffer, here started small so that modest
// frames make it grow; the listener side into the fixed buffer its
// selectors use.
//
// What a decoded frame hands to its callbacks is read in full, and must lie
// inside the frame: the strings end with their NUL before the data, and the
// data runs exactly to the frame's end with a NUL after it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compression.h"
#include "configuration.h"
#include "frame_parser.h"
#include "kordo/socket.h"
#include "message.h"
#include "stream.h"
#include "stream_input.h"
#include "trace.h"
#include "trace_sink.h"

namespace {

// The client buffer's first size here; the library starts it at
// CMirelApiReceiveBuffer::INITIAL_BYTES, and grows it by the same rule.
constexpr size_t kClientInitialBytes = 64;
// No read waits for bytes that will never come: the writer has shut its end
// down before the reader starts, so a time-out is never what ends a read.
constexpr unsigned long kReadTimeoutMs = 10000;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A connected pair whose writing end has sent every byte and shut down.
class FedSocket {
public:
    explicit FedSocket(const std::string& bytes) {
        int ends[2];
        Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
        m_writer = ends[1];
        m_reader.reset(new Kordo::CSocket(ends[0]));
        Check(::fcntl(m_writer, F_SETFL, O_NONBLOCK) == 0);
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_writer, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                std::fprintf(stderr, "the socket pair took %zu of %zu bytes\n", sent, bytes.size());
                std::abort();
            }
            sent += static_cast<size_t>(n);
        }
        Check(::shutdown(m_writer, SHUT_WR) == 0);
        // The connection threads keep their sockets non-blocking.
        Check(m_reader->SetBlockingMode(false));
    }
    ~FedSocket() { ::close(m_writer); }
    Kordo::CSocket& reader() { return *m_reader; }

private:
    int m_writer = -1;
    std::unique_ptr<Kordo::CSocket> m_reader;
};

void CheckBody(const char* frame, int32_t length, const MirelApiFrameBody& body) {
    const char* const end = frame + length;
    const char* after = frame + MIRELAPI_FRAME_HEADER_BYTES;
    Check(body.stringCount >= 0 && body.stringCount <= 5);
    for (int i = 0; i < body.stringCount; ++i) {
        const char* s = body.strings[i];
        Check(s != nullptr && s >= after && s < end);
        after = s + std::strlen(s);
        Check(after < end);
    }
    if (body.data != nullptr) {
        Check(body.data > after && body.bytes > 0 && body.data + body.bytes == end && *end == '\0');
        unsigned sum = 0;
        for (int32_t i = 0; i < body.bytes; ++i) {
            sum += static_cast<unsigned char>(body.data[i]);
        }
        (void)sum;
    } else {
        Check(body.bytes == 0);
    }
}

void ReadAll(Kordo::CSocket& socket, bool listenerSide) {
    const MirelApiFrameReceiver receiver =
        listenerSide ? MIRELAPI_RECEIVER_LISTENER : MIRELAPI_RECEIVER_CLIENT;
    CMirelApiReceiveBuffer buffer =
        listenerSide ? CMirelApiReceiveBuffer(false, CMirelApiReceiveBuffer::INITIAL_BYTES - 1)
                     : CMirelApiReceiveBuffer(true, CMirelApiConfiguration::DEFAULT_MAX_FRAME_BYTES,
                                              kClientInitialBytes);
    CompressionContext compression;
    for (;;) {
        int32_t length = 0;
        CompressionContext* inflating = compression.isInflating() ? &compression : nullptr;
        const MirelApiFrameRead read = receiveFrame(socket, inflating, buffer, kReadTimeoutMs, &length);
        if (read != MIRELAPI_FRAME_READ) {
            return;
        }
        Check(length >= static_cast<int32_t>(MIRELAPI_FRAME_HEADER_BYTES) &&
              static_cast<size_t>(length) <= buffer.maxFrameBytes());
        char* frame = buffer.data();
        Check(GetInt32BE(frame) == length && frame[length] == '\0');
        const int type = FrameType(frame);
        if (!MirelApiAcceptsFrameType(receiver, type)) {
            continue;
        }
        MirelApiFrameBody body;
        const MirelApiFrameFault fault = ParseFrameBody(frame, static_cast<size_t>(length), &body);
        Check(body.type == type);
        Check(fault == MIRELAPI_FRAME_OK || *MirelApiFrameFaultText(fault) != '\0');
        if (fault != MIRELAPI_FRAME_OK) {
            continue;
        }
        CheckBody(frame, length, body);
        // What the side's connection thread does on a type 37 frame.
        if (type == MIRELAPI_MSG_ENABLE_COMPRESSION) {
            Check(compression.startInflate());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool tracing = [] {
        MirelApiStoreTraceCallback(fuzzinput::SinkTrace);
        MirelApiStoreTraceLevel(MIRELAPI_TRACE_DETAILED);
        return true;
    }();
    (void)tracing;

    fuzzinput::StreamInput input;
    if (!fuzzinput::Decode(data, size, &input)) {
        return 0;
    }
    FedSocket socket(input.wire);
    ReadAll(socket.reader(), input.listenerSide);
    return 0;
}
