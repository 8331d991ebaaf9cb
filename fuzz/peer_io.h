// The peer's end of a connection for the fuzz targets that drive a whole
// connection thread: a listening socket on an ephemeral port of 127.0.0.1,
// and the exchange that writes the wire bytes while it drains what the
// library sends back (so neither side can block the other), shuts its
// sending direction, and keeps draining until the library has reported the
// connection's end or the time is up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace fuzzinput {

// Generous: the machine may be loaded, and a report that never comes is a
// finding.
inline constexpr int kReportWaitMs = 20000;
// Connects refused for want of an ephemeral port are tried this often, 50 ms
// apart: up to 40 s, within the fuzzer's time-out for one input, while the
// oldest TIME_WAITs (60 s each) keep coming free.
inline constexpr int kConnectAttempts = 800;

class LoopbackServer {
public:
    LoopbackServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("listening on 127.0.0.1");
            std::abort();
        }
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackServer() { ::close(m_fd); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return m_port; }
    // The next connection, or -1 when none came in time.
    int accept() { return acceptWithin(kReportWaitMs); }
    int acceptWithin(int ms) {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, ms) <= 0) {
            return -1;
        }
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // A blocking connection of this process to the server, or -1. Every
    // connection this end closes first stays in TIME_WAIT for a minute, so a
    // long run at hundreds of inputs a second can use up the ephemeral
    // ports: a connect refused for want of one waits for ports to come free.
    int connect() const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                return -1;
            }
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                return fd;
            }
            const int error = errno;
            ::close(fd);
            if (error != EADDRNOTAVAIL && error != EAGAIN) {
                return -1;
            }
            ::usleep(50 * 1000);
        }
        return -1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// True once the library has reported the connection's end after the bytes
// went out; waitEnded(ms) waits at most ms for that report and tells
// whether it came. A connection that the library closed early takes no more
// bytes, which is no failure.
inline bool Exchange(int fd, const std::string& bytes, const std::function<bool(int)>& waitEnded,
                     int waitMs = kReportWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    size_t sent = 0;
    bool writing = true;
    bool open = true;  // the library has not closed its end
    for (;;) {
        if (writing && sent == bytes.size()) {
            ::shutdown(fd, SHUT_WR);
            writing = false;
        }
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (!writing) {
            // Only draining is left: the report ends the wait at once.
            if (waitEnded(static_cast<int>(std::clamp<long long>(left, 0, 5)))) {
                return true;
            }
        }
        if (left <= 0) {
            return false;
        }
        if (!open) {
            continue;
        }
        pollfd entry{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&entry, 1, writing ? 5 : 0) <= 0) {
            continue;
        }
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char drained[65536];
            const ssize_t n = ::recv(fd, drained, sizeof drained, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                open = false;
                writing = false;
                continue;
            }
        }
        if (writing && (entry.revents & POLLOUT) != 0) {
            const ssize_t n =
                ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                writing = false;
            }
        }
    }
}

}  // namespace fuzzinput
