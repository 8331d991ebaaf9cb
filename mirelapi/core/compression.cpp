#include "compression.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// The first output buffer of a frame is as large as the frame; a very small
// frame gets a little more so its flush marker usually fits in one go.
constexpr size_t kMinOutputBytes = 64;

}  // namespace

CompressionContext::CompressionContext() {
    std::memset(&m_deflate, 0, sizeof m_deflate);
    std::memset(&m_inflate, 0, sizeof m_inflate);
}

CompressionContext::~CompressionContext() {
    if (m_deflating) {
        deflateEnd(&m_deflate);
    }
    if (m_inflating) {
        inflateEnd(&m_inflate);
    }
}

bool CompressionContext::startDeflate(int* zlibResult) {
    if (m_deflating) {
        return true;
    }
    const int rc = deflateInit(&m_deflate, Z_DEFAULT_COMPRESSION);
    if (zlibResult != nullptr) {
        *zlibResult = rc;
    }
    m_deflating = rc == Z_OK;
    return m_deflating;
}

bool CompressionContext::startInflate(int* zlibResult) {
    if (m_inflating) {
        return true;
    }
    m_inflate.next_in = m_input;
    m_inflate.avail_in = 0;
    const int rc = inflateInit(&m_inflate);
    if (zlibResult != nullptr) {
        *zlibResult = rc;
    }
    m_inflating = rc == Z_OK;
    return m_inflating;
}

bool CompressionContext::deflateFrame(const char* frame, size_t length, const unsigned char** out,
                                      size_t* outBytes, int* zlibResult) {
    *zlibResult = Z_STREAM_ERROR;
    if (!m_deflating || length > std::numeric_limits<uInt>::max()) {
        return false;
    }
    m_output.resize(std::max(length, kMinOutputBytes));
    m_deflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame));
    m_deflate.avail_in = static_cast<uInt>(length);
    m_deflate.next_out = m_output.data();
    m_deflate.avail_out = static_cast<uInt>(m_output.size());
    int rc = deflate(&m_deflate, Z_SYNC_FLUSH);
    if (rc != Z_OK) {
        *zlibResult = rc;
        return false;
    }
    // Output space used up: more may be pending, so go on with a larger
    // buffer until deflate stops with space to spare. Z_BUF_ERROR on such a
    // call means nothing was pending.
    while (m_deflate.avail_out == 0) {
        const size_t produced = m_output.size();
        const size_t more = std::min<size_t>(produced, std::numeric_limits<uInt>::max());
        m_output.resize(produced + more);
        m_deflate.next_out = m_output.data() + produced;
        m_deflate.avail_out = static_cast<uInt>(more);
        rc = deflate(&m_deflate, Z_SYNC_FLUSH);
        if (rc == Z_BUF_ERROR) {
            break;
        }
        if (rc != Z_OK) {
            *zlibResult = rc;
            return false;
        }
    }
    *zlibResult = Z_OK;
    *out = m_output.data();
    *outBytes = m_output.size() - m_deflate.avail_out;
    return true;
}

void CompressionContext::setInput(size_t bytes) {
    m_inflate.next_in = m_input;
    m_inflate.avail_in = static_cast<uInt>(std::min(bytes, INPUT_BUFFER_BYTES));
}

int CompressionContext::inflateInto(char* buffer, size_t wanted, size_t* produced) {
    *produced = 0;
    if (!m_inflating) {
        return Z_STREAM_ERROR;
    }
    const uInt room = static_cast<uInt>(std::min<size_t>(wanted, std::numeric_limits<uInt>::max()));
    m_inflate.next_out = reinterpret_cast<Bytef*>(buffer);
    m_inflate.avail_out = room;
    const int rc = inflate(&m_inflate, Z_SYNC_FLUSH);
    *produced = room - m_inflate.avail_out;
    return rc;
}
