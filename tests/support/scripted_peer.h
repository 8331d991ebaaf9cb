// A scripted TCP peer for tests of MirelApi's connections: a server on an
// ephemeral port of 127.0.0.1 that accepts connections, reads and writes exact
// bytes, switches either direction to zlib stream compression (one running
// stream per direction, a sync flush per write) and ends a connection by a
// close, a reset or simply by not reading any more. Frames are written by
// hand with FrameBytes, independently of the library's own builder.
//
// Every wait has a time-out and ends as soon as its condition holds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace scripted {

inline constexpr const char* kHost = "127.0.0.1";
inline constexpr int kWaitMs = 15000;

// The bytes of one frame: the 4-byte big-endian length, the type, the body.
class FrameBytes {
public:
    explicit FrameBytes(int type) { m_body.push_back(static_cast<char>(type)); }
    FrameBytes& i(int32_t value) {
        const uint32_t v = static_cast<uint32_t>(value);
        const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
        m_body.append(b, 4);
        return *this;
    }
    // A string field: the marker 0x1A, then the characters.
    FrameBytes& s(const std::string& text) {
        m_body.push_back('\x1A');
        m_body += text;
        return *this;
    }
    // The delimiter after the last string.
    FrameBytes& d() {
        m_body.push_back('\x1A');
        return *this;
    }
    FrameBytes& raw(const std::string& bytes) {
        m_body += bytes;
        return *this;
    }
    std::string str() const { return Length(static_cast<int32_t>(m_body.size() + 4)) + m_body; }
    operator std::string() const { return str(); }

    // A length field by itself.
    static std::string Length(int32_t length) {
        const uint32_t v = static_cast<uint32_t>(length);
        const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
        return std::string(b, 4);
    }

private:
    std::string m_body;
};

inline int32_t ReadInt32(const std::string& bytes, size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
                                p[3]);
}

// Printable form of bytes for failure messages.
inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One accepted connection.
class PeerConnection {
public:
    explicit PeerConnection(int fd) : m_fd(fd) {
        std::memset(&m_inflate, 0, sizeof m_inflate);
        std::memset(&m_deflate, 0, sizeof m_deflate);
    }
    ~PeerConnection() {
        if (m_inflating)
            inflateEnd(&m_inflate);
        if (m_deflating)
            deflateEnd(&m_deflate);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    int fd() const { return m_fd; }

    // Exactly n bytes of what the client sent (inflated once inflating).
    bool readExact(size_t n, std::string* out, int timeoutMs = kWaitMs) {
        const int64_t deadline = NowMs() + timeoutMs;
        while (m_plain.size() < n) {
            if (!receiveSome(deadline))
                return false;
        }
        *out = m_plain.substr(0, n);
        m_plain.erase(0, n);
        return true;
    }
    // One whole frame, its length field included.
    bool readFrame(std::string* frame, int timeoutMs = kWaitMs) {
        std::string header;
        if (!readExact(4, &header, timeoutMs))
            return false;
        const int32_t length = ReadInt32(header, 0);
        if (length < 4)
            return false;
        std::string rest;
        if (!readExact(static_cast<size_t>(length) - 4, &rest, timeoutMs))
            return false;
        *frame = header + rest;
        return true;
    }
    // Reads frames until one of the type comes; the others are dropped.
    bool readFrameOfType(int type, std::string* frame, int timeoutMs = kWaitMs) {
        const int64_t deadline = NowMs() + timeoutMs;
        while (NowMs() < deadline) {
            if (!readFrame(frame, static_cast<int>(deadline - NowMs())))
                return false;
            if (frame->size() > 4 && static_cast<unsigned char>((*frame)[4]) == type)
                return true;
        }
        return false;
    }
    // True once the client has ended the connection (end of stream or a
    // reset); what it sent before is dropped.
    bool waitClosed(int timeoutMs = kWaitMs) {
        const int64_t deadline = NowMs() + timeoutMs;
        for (;;) {
            const int64_t left = deadline - NowMs();
            if (left <= 0)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return true;
        }
    }

    // What the client sends from now on comes deflated. Bytes already
    // received after the last one consumed go through the stream too.
    void startInflating() {
        inflateInit(&m_inflate);
        m_inflating = true;
        std::string pending;
        pending.swap(m_plain);
        feedInflate(pending.data(), pending.size());
    }
    // Deflates everything written from now on (call after sending type 37).
    void startDeflating() {
        deflateInit(&m_deflate, Z_DEFAULT_COMPRESSION);
        m_deflating = true;
    }
    // The deflated form of bytes, sync-flushed, on the running stream.
    std::string deflated(const std::string& bytes) {
        std::string out;
        m_deflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        m_deflate.avail_in = static_cast<uInt>(bytes.size());
        do {
            unsigned char chunk[4096];
            m_deflate.next_out = chunk;
            m_deflate.avail_out = sizeof chunk;
            deflate(&m_deflate, Z_SYNC_FLUSH);
            out.append(reinterpret_cast<char*>(chunk), sizeof chunk - m_deflate.avail_out);
        } while (m_deflate.avail_out == 0);
        return out;
    }
    // Writes bytes, deflated when the send direction compresses.
    bool write(const std::string& bytes) { return writeRaw(m_deflating ? deflated(bytes) : bytes); }
    // Writes exactly these bytes.
    bool writeRaw(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // An orderly end of the connection.
    void close() {
        ::close(m_fd);
        m_fd = -1;
    }
    // Ends the connection with a reset.
    void reset() {
        linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }

private:
    bool receiveSome(int64_t deadline) {
        const int64_t left = deadline - NowMs();
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return true;  // loop checks the deadline
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        if (m_inflating) {
            feedInflate(buf, static_cast<size_t>(n));
        } else {
            m_plain.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void feedInflate(const char* bytes, size_t n) {
        m_inflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
        m_inflate.avail_in = static_cast<uInt>(n);
        do {
            unsigned char chunk[65536];
            m_inflate.next_out = chunk;
            m_inflate.avail_out = sizeof chunk;
            const int rc = inflate(&m_inflate, Z_SYNC_FLUSH);
            m_plain.append(reinterpret_cast<char*>(chunk), sizeof chunk - m_inflate.avail_out);
            if (rc != Z_OK)
                break;
        } while (m_inflate.avail_out == 0 || m_inflate.avail_in > 0);
    }

    int m_fd;
    std::string m_plain;
    z_stream m_inflate;
    z_stream m_deflate;
    bool m_inflating = false;
    bool m_deflating = false;
};

// The server: listens on an ephemeral port of 127.0.0.1.
class ScriptedPeer {
public:
    // receiveBuffer > 0 makes accepted connections take few bytes, so a
    // client that sends to a peer that does not read soon fills it.
    explicit ScriptedPeer(int receiveBuffer = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (receiveBuffer > 0) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = 0;
        ::inet_pton(AF_INET, kHost, &sa.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(m_fd, 256);
        socklen_t len = sizeof sa;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
    }
    ~ScriptedPeer() { ::close(m_fd); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    int port() const { return m_port; }

    // The next connection, or null when none came in time.
    std::unique_ptr<PeerConnection> accept(int timeoutMs = kWaitMs) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return nullptr;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return nullptr;
        return std::make_unique<PeerConnection>(fd);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace scripted
