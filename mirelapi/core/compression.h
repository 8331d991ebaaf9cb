// The zlib state of one TCP connection: one running deflate stream for what the
// connection sends and one running inflate stream for what it receives, each
// made once when its direction switches to compression and never reset, so
// its dictionary runs on across every frame of the connection.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <vector>

class CompressionContext {
public:
    // Compressed bytes read from the socket in one go, at most.
    static constexpr size_t INPUT_BUFFER_BYTES = 2048;

    CompressionContext();
    ~CompressionContext();
    CompressionContext(const CompressionContext&) = delete;
    CompressionContext& operator=(const CompressionContext&) = delete;

    // deflateInit with the default level; true also when already started.
    // On failure the send direction stays plain and *zlibResult tells why.
    bool startDeflate(int* zlibResult = nullptr);
    // inflateInit with the default settings; true also when already started.
    bool startInflate(int* zlibResult = nullptr);
    bool isDeflating() const { return m_deflating; }
    bool isInflating() const { return m_inflating; }

    // Deflates one whole frame with Z_SYNC_FLUSH, so that the peer can decode
    // it completely before the next one is sent. On success *out points to
    // the compressed bytes (valid until the next call) and *outBytes counts
    // them; on failure *zlibResult holds deflate's result.
    bool deflateFrame(const char* frame, size_t length, const unsigned char** out, size_t* outBytes,
                      int* zlibResult);

    // Inflates with Z_SYNC_FLUSH into buffer from the input left over, and
    // reads nothing itself: needsInput tells when the caller must refill.
    bool needsInput() const { return m_inflate.avail_in == 0; }
    unsigned char* inputBuffer() { return m_input; }
    void setInput(size_t bytes);
    // Z_OK with *produced bytes written (0 allowed), or inflate's failure.
    int inflateInto(char* buffer, size_t wanted, size_t* produced);

private:
    z_stream m_deflate;
    z_stream m_inflate;
    bool m_deflating = false;
    bool m_inflating = false;
    unsigned char m_input[INPUT_BUFFER_BYTES];
    // Reused for every frame sent; grows to the largest frame and stays.
    std::vector<unsigned char> m_output;
};
