// Helpers for the tests of the HalvexApi bus: a trace recorder, a plain
// multicast capture socket on the loopback interface, random groups and
// ports, a fixture that starts the library, and a sender handler that
// records its callbacks.
//
// Every datagram stays on the loopback interface: senders are connected with
// ConnectOnLoopback, which adds the outgoing interface 127.0.0.1 before any
// timer of the library can send, and captures join on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvexapi/halvexapi.h"
#include "kordo/locks.h"
#include "sender.h"
#include "wire.h"

namespace halvex_test {

inline constexpr int WAIT_MS = 15000;

// Polls cond until it holds or timeoutMs passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = WAIT_MS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct TraceLine {
    int level;
    std::string category;
    std::string text;
};

// Keeps every trace line the library hands to its callback.
class TraceRecorder {
public:
    static TraceRecorder& Instance() {
        static TraceRecorder* recorder = new TraceRecorder;
        return *recorder;
    }
    static int Callback(int level, const char* category, const char* text) {
        Instance().Add(level, category, text);
        return 0;
    }

    void Add(int level, const char* category, const char* text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({level, category != nullptr ? category : "", text != nullptr ? text : ""});
    }
    std::vector<TraceLine> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    // Lines whose text contains part (and, when level > 0, of that level).
    int Count(const std::string& part, int level = 0) {
        int n = 0;
        for (const TraceLine& line : Lines()) {
            if (line.text.find(part) != std::string::npos && (level == 0 || line.level == level)) {
                ++n;
            }
        }
        return n;
    }
    bool Has(const std::string& part, int level = 0) { return Count(part, level) > 0; }
    bool WaitFor(const std::string& part, int timeoutMs = WAIT_MS) {
        return WaitUntil([&] { return Has(part); }, timeoutMs);
    }

private:
    std::mutex m_mutex;
    std::vector<TraceLine> m_lines;
};

// Traces everything into the recorder, starts the library and keeps the
// local address on the loopback interface.
inline bool StartLibrary(unsigned traceLevel = 4) {
    HalvexApi_SetTraceFunction(&TraceRecorder::Callback);
    HalvexApi_SetTraceLevel(traceLevel);
    return HalvexApi_Init() == 1 && HalvexApi_SetTcpInterface("127.0.0.1") == 1;
}

// A group in 239.255.0.0/16 that no other test is likely to use.
inline std::string RandomGroup() {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> part(1, 254);
    return "239.255." + std::to_string(part(random)) + "." + std::to_string(part(random));
}

// A port of the given kind that is free on 127.0.0.1 at this moment.
inline int FreePort(int type = SOCK_DGRAM) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A test with the library started, tracing into the recorder (cleared
// first), and a group and a port of its own.
class HalvexTest : public ::testing::Test {
protected:
    void SetUp() override {
        TraceRecorder::Instance().Clear();
        ASSERT_TRUE(StartLibrary(TraceLevel()));
        group = RandomGroup();
        port = FreePort();
    }
    virtual unsigned TraceLevel() { return 4; }

    std::string group;
    int port = 0;
    TraceRecorder& trace = TraceRecorder::Instance();
};

// Connects the sender and makes 127.0.0.1 its outgoing interface, holding the
// sender's lock so that no join request can leave by another interface in
// between.
inline bool ConnectOnLoopback(CHalvexApi_Sender* sender) {
    Kordo::CMutexGuard guard(sender->lock());
    return sender->connect() == 1 && sender->addOutgoingInterface("127.0.0.1") == 1;
}

// True when a TCP connection to 127.0.0.1:port is accepted.
inline bool TcpConnects(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return connected;
}

using Datagram = std::vector<unsigned char>;

// A plain socket that joins group:port on 127.0.0.1 and collects every
// datagram on a thread of its own.
class McastCapture {
public:
    McastCapture(const std::string& group, int port) {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const int off = 0;
        setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
        const int buffer = 4 * 1024 * 1024;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, group.c_str(), &addr.sin_addr);
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ip_mreq mreq{};
        inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
        m_ok = m_ok && setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
        m_thread = std::thread([this] { Run(); });
    }
    ~McastCapture() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    McastCapture(const McastCapture&) = delete;
    McastCapture& operator=(const McastCapture&) = delete;

    bool Ok() const { return m_ok; }

    // The next datagram, waiting up to timeoutMs; false when none came.
    bool Next(Datagram& out, int timeoutMs = WAIT_MS) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return !m_queue.empty(); })) {
            return false;
        }
        out = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }
    // The next datagram whose first message has the type, dropping others.
    bool NextOfType(uint32_t type, Datagram& out, int timeoutMs = WAIT_MS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Next(out, static_cast<int>(left.count()))) {
                return false;
            }
            if (HalvexWire::ReadHeader(out.data()).type == type) {
                return true;
            }
        }
    }
    // The next datagram that is not a join request.
    bool NextData(Datagram& out, int timeoutMs = WAIT_MS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Next(out, static_cast<int>(left.count()))) {
                return false;
            }
            if (HalvexWire::ReadHeader(out.data()).type != HalvexWire::TYPE_JOIN_REQUEST) {
                return true;
            }
        }
    }
    // Datagrams whose length exceeded the receive buffer (never expected).
    int Truncated() const { return m_truncated.load(); }
    // The source address of every datagram so far, dotted.
    std::set<std::string> Sources() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sources;
    }

private:
    void Run() {
        std::vector<unsigned char> buffer(HalvexWire::MAX_RECEIVED_DATAGRAM);
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(m_fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                continue;
            }
            if (static_cast<size_t>(n) > buffer.size()) {
                ++m_truncated;
                continue;
            }
            char source[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sources.insert(source);
            m_queue.emplace_back(buffer.begin(), buffer.begin() + n);
            m_arrived.notify_all();
        }
    }

    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_truncated{0};
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Datagram> m_queue;
    std::set<std::string> m_sources;
    std::thread m_thread;
};

// The messages one after the other in bytes (an 'A' datagram, or the
// inflated contents of 'C' datagrams); false when the last one is cut.
inline bool SplitMessages(const unsigned char* data, size_t size, std::vector<Datagram>& out) {
    size_t at = 0;
    while (at < size) {
        if (size - at < HalvexWire::HEADER_SIZE) {
            return false;
        }
        const size_t whole = HalvexWire::MessageSize(data + at);
        if (whole > size - at) {
            return false;
        }
        out.emplace_back(data + at, data + at + whole);
        at += whole;
    }
    return true;
}

struct MembershipCall {
    std::string group;
    std::string member;
    HalvexApi_Role_t role;
    int membership;
    std::thread::id thread;
};

class RecordingSenderHandler : public CHalvexApi_SenderEventHandler {
public:
    int onGroupMembership(const char* group, const char* member, HalvexApi_Role_t role,
                          int membership) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_memberships.push_back({group, member, role, membership, std::this_thread::get_id()});
        return 0;
    }
    int onChannelMembership(const char*, HalvexApi_Role_t, int) override { return 0; }
    int onPrivateData(const char*, int, const void*, int) override { return 0; }

    std::vector<MembershipCall> Memberships() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_memberships;
    }

private:
    std::mutex m_mutex;
    std::vector<MembershipCall> m_memberships;
};

}  // namespace halvex_test
