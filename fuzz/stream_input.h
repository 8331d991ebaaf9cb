// The layout shared by the fuzz targets that feed a byte stream to a
// connection reader, and the zlib peer that builds the compressed part.
//
// An input is
//     byte 0     flags: bit 0 picks the receiving side where a target serves
//                both (0 client, 1 listener); bit 1 deflates the tail; bits 4
//                to 7, when not 0, cut the tail into chunks of 2^n bytes,
//                each deflated with its own sync flush
//     bytes 1-2  big-endian offset into the payload where the tail starts
//                (clamped to the payload's size)
//     then       the payload
// and what goes on the wire is the payload's head as it stands, then the
// tail, deflated on one running stream when bit 1 asks for it. A seed that
// places the tail right after a type 37 frame thus reaches the inflating
// reader with a well-formed stream; without bit 1 the tail reaches it as
// the fuzzer wrote it.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzzinput {

// Longer inputs are ignored: the wire bytes of one input must fit the
// socket buffers, since they are written before the reader runs.
inline constexpr size_t kMaxInputBytes = 65536 + 3;

struct StreamInput {
    bool listenerSide = false;
    std::string wire;
};

// The bytes deflated on one stream, with a sync flush after every chunk.
inline std::string Deflated(const char* bytes, size_t size, size_t chunk) {
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
        std::abort();
    }
    std::string out;
    size_t offset = 0;
    do {
        const size_t n = std::min(chunk, size - offset);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes + offset));
        stream.avail_in = static_cast<uInt>(n);
        do {
            unsigned char block[4096];
            stream.next_out = block;
            stream.avail_out = sizeof block;
            if (deflate(&stream, Z_SYNC_FLUSH) == Z_STREAM_ERROR) {
                std::abort();
            }
            out.append(reinterpret_cast<char*>(block), sizeof block - stream.avail_out);
        } while (stream.avail_out == 0);
        offset += n;
    } while (offset < size);
    deflateEnd(&stream);
    return out;
}

// False for an input too short or too long to use.
inline bool Decode(const uint8_t* data, size_t size, StreamInput* input) {
    if (size < 3 || size > kMaxInputBytes) {
        return false;
    }
    const uint8_t flags = data[0];
    const char* payload = reinterpret_cast<const char*>(data + 3);
    const size_t payloadSize = size - 3;
    const size_t split = std::min<size_t>((size_t{data[1]} << 8) | data[2], payloadSize);
    input->listenerSide = (flags & 1) != 0;
    input->wire.assign(payload, split);
    if ((flags & 2) != 0) {
        const unsigned shift = flags >> 4;
        const size_t chunk = shift != 0 ? size_t{1} << shift : std::max<size_t>(payloadSize - split, 1);
        input->wire += Deflated(payload + split, payloadSize - split, chunk);
    } else {
        input->wire.append(payload + split, payloadSize - split);
    }
    return true;
}

}  // namespace fuzzinput
