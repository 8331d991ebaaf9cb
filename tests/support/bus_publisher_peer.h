// A scripted bus publisher for the tests of MirelApi's bus client: a second
// process (the test binary started again in the role "BusPublisher", see
// fault_process.h) that runs a real HalvexApi sender on the loopback
// interface, by default under the name "LISTENER[1]APP[7]", the form the
// bus-mode listeners give their senders.
//
// The child records every private datum it receives (type and exact bytes)
// and every channel opening and closing, and on command joins and leaves
// groups, publishes on a group and sends private data to the last receiver
// whose channel opened, each exactly as scripted (or many frames at once,
// their length fields set by the child). Commands travel as lines on
// the child's standard input, reports as "FAULT " lines on its output; bytes
// are written in hex both ways. The child ends when its input closes, which
// closes its channels (the publisher leaves the bus).
//
// A test binary that uses BusPublisher defines the child's role once:
//
//     TEST(FaultChild, DISABLED_BusPublisher) { bustest::RunBusPublisherChild(); }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fault_process.h"
#include "halvexapi/halvexapi.h"

namespace bustest {

inline constexpr const char* kPublisherName = "LISTENER[1]APP[7]";
inline constexpr int kWaitMs = 20000;

inline std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

inline std::string FromHex(const std::string& hex) {
    std::string out;
    if (hex == "-")
        return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A bus application frame written independently of the library's builder:
// length, type byte, then fields in the order they are appended.
class Frame {
public:
    explicit Frame(int typeByte) { m_bytes.assign(4, '\0'), m_bytes += static_cast<char>(typeByte); }
    Frame& l(int32_t value) {
        const uint32_t v = static_cast<uint32_t>(value);
        for (int shift = 24; shift >= 0; shift -= 8)
            m_bytes += static_cast<char>((v >> shift) & 0xFF);
        return *this;
    }
    Frame& s(const std::string& text) {
        m_bytes += '\x1A';
        m_bytes += text;
        return *this;
    }
    Frame& d() {
        m_bytes += '\x1A';
        return *this;
    }
    Frame& data(const std::string& bytes) {
        m_bytes += bytes;
        return *this;
    }
    // The frame with its length written; lengthOverride for a lying length.
    std::string bytes(std::optional<int32_t> lengthOverride = std::nullopt) const {
        std::string out = m_bytes;
        const uint32_t n = static_cast<uint32_t>(lengthOverride.value_or(static_cast<int32_t>(out.size())));
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
        return out;
    }

private:
    std::string m_bytes;
};

// ---- the child ----

namespace detail {
inline std::mutex& ReportLock() {
    static std::mutex lock;
    return lock;
}
inline void Report(const std::string& line) {
    std::lock_guard<std::mutex> guard(ReportLock());
    faulttest::Report(line);
}

class RecordingHandler : public CHalvexApi_SenderEventHandler {
public:
    int onGroupMembership(const char* group, const char* member, HalvexApi_Role_t role,
                          int membership) override {
        Report("GROUP " + std::to_string(membership) + " " + std::to_string(role) + " " + group + " " +
               member);
        return 1;
    }
    int onChannelMembership(const char* peer, HalvexApi_Role_t, int membership) override {
        if (membership == 1) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lastReceiver = peer;
        }
        Report("CHANNEL " + std::to_string(membership) + " " + peer);
        return 1;
    }
    int onPrivateData(const char* peer, int msgType, const void* data, int length) override {
        Report(
            "PRIVATE " + std::to_string(msgType) + " " +
            ToHex(std::string(static_cast<const char*>(data), static_cast<size_t>(length > 0 ? length : 0))) +
            " " + peer);
        return 1;
    }
    std::string lastReceiver() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lastReceiver;
    }

private:
    std::mutex m_lock;
    std::string m_lastReceiver;
};
}  // namespace detail

// The child's role: runs until its standard input closes.
inline void RunBusPublisherChild() {
    if (!faulttest::IsChild("BusPublisher"))
        GTEST_SKIP();
    const char* name = std::getenv("BUS_PEER_NAME");
    const char* udpIP = std::getenv("BUS_PEER_UDP_IP");
    const int udpPort = faulttest::EnvInt("BUS_PEER_UDP_PORT");
    ASSERT_TRUE(name != nullptr && udpIP != nullptr);
    ASSERT_EQ(HalvexApi_Init(), 1);
    // The announced address, and so every datagram's interface, is 127.0.0.1.
    ASSERT_EQ(HalvexApi_SetTcpInterface("127.0.0.1"), 1);
    detail::RecordingHandler handler;
    CHalvexApi_SenderInterface* sender = nullptr;
    ASSERT_EQ(HalvexApi_CreateSender(name, udpIP, udpPort, 0, &handler, &sender), 1);
    ASSERT_EQ(sender->connect(), 1);
    ASSERT_EQ(sender->addOutgoingInterface("127.0.0.1"), 1);
    detail::Report("READY");
    char line[70000];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "JOIN" || command == "LEAVE") {
            std::string group;
            in >> group;
            const int rc =
                command == "JOIN" ? sender->joinGroup(group.c_str()) : sender->leaveGroup(group.c_str());
            detail::Report((command == "JOIN" ? "JOINED " : "LEFT ") + std::to_string(rc));
        } else if (command == "PUBLISH") {
            unsigned type = 0;
            std::string group, hex;
            in >> type >> group >> hex;
            const std::string bytes = FromHex(hex);
            const int rc = sender->publishOnGroup(group.c_str(), type, bytes.data(),
                                                  static_cast<unsigned>(bytes.size()));
            detail::Report("PUBLISHED " + std::to_string(rc));
        } else if (command == "SENDFILL") {
            // count frames of the prefix followed by fill bytes, each with
            // its length field written for the whole.
            unsigned type = 0;
            int count = 0;
            size_t fill = 0;
            std::string hex;
            in >> type >> count >> fill >> hex;
            std::string bytes = FromHex(hex) + std::string(fill, 'f');
            const uint32_t n = static_cast<uint32_t>(bytes.size());
            for (int i = 0; i < 4; ++i)
                bytes[static_cast<size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
            int sent = 0;
            for (int i = 0; i < count; ++i)
                sent += sender->sendPrivateDataToReceiver(handler.lastReceiver().c_str(), type, bytes.data(),
                                                          static_cast<int>(bytes.size()));
            detail::Report("FILLED " + std::to_string(sent));
        } else if (command == "SEND") {
            unsigned type = 0;
            std::string hex;
            in >> type >> hex;
            const std::string bytes = FromHex(hex);
            const int rc = sender->sendPrivateDataToReceiver(handler.lastReceiver().c_str(), type,
                                                             bytes.data(), static_cast<int>(bytes.size()));
            detail::Report("SENT " + std::to_string(rc));
        }
    }
    HalvexApi_DestroySender(sender);
    HalvexApi_Terminate();
}

// ---- the parent's handle ----

class BusPublisher {
public:
    // Starts the child on the multicast channel udpIP:udpPort under name and
    // waits until its sender is connected.
    bool start(const std::string& udpIP, int udpPort, const std::string& name = kPublisherName) {
        if (!m_child.Start("BusPublisher", {{"BUS_PEER_NAME", name},
                                            {"BUS_PEER_UDP_IP", udpIP},
                                            {"BUS_PEER_UDP_PORT", std::to_string(udpPort)}}))
            return false;
        return waitFor([](const std::string& l) { return l == "READY"; }) >= 0;
    }
    // Ends the child: its sender leaves the bus.
    int finish() { return m_child.Finish(); }

    // Index of the first report (from index from on) that pred accepts, or -1
    // after ms.
    int waitFor(const std::function<bool(const std::string&)>& pred, size_t from = 0, int ms = kWaitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (size_t i = from; i < m_lines.size(); ++i)
                if (pred(m_lines[i]))
                    return static_cast<int>(i);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return -1;
            std::optional<std::string> line = m_child.ReadLine("", static_cast<int>(left));
            if (!line)
                return -1;
            m_lines.push_back(*line);
        }
    }
    int waitForPrefix(const std::string& prefix, size_t from = 0, int ms = kWaitMs) {
        return waitFor([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, from, ms);
    }
    // Reads whatever reports arrive within ms.
    void drain(int ms) {
        waitFor([](const std::string&) { return false; }, m_lines.size(), ms);
    }
    const std::vector<std::string>& lines() const { return m_lines; }
    size_t size() const { return m_lines.size(); }

    // The bytes of the next private datum of msgType from index from on;
    // nothing after the time-out.
    std::optional<std::string> privateData(int msgType, size_t from = 0, int ms = kWaitMs) {
        const std::string prefix = "PRIVATE " + std::to_string(msgType) + " ";
        const int at = waitForPrefix(prefix, from, ms);
        if (at < 0)
            return std::nullopt;
        std::istringstream in(m_lines[static_cast<size_t>(at)].substr(prefix.size()));
        std::string hex;
        in >> hex;
        return FromHex(hex);
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& l : m_lines)
            n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    bool command(const std::string& line, const std::string& done) {
        const size_t from = m_lines.size();
        return m_child.WriteLine(line) && waitForPrefix(done, from) >= 0;
    }
    bool join(const std::string& group) { return command("JOIN " + group, "JOINED 1"); }
    bool leave(const std::string& group) { return command("LEAVE " + group, "LEFT 1"); }
    bool publish(int type, const std::string& group, const std::string& bytes) {
        return command("PUBLISH " + std::to_string(type) + " " + group + " " + ToHex(bytes), "PUBLISHED 1");
    }
    // To the last receiver whose channel opened.
    bool send(int type, const std::string& bytes) {
        return command("SEND " + std::to_string(type) + " " + ToHex(bytes), "SENT 1");
    }
    // count frames of prefix followed by fill bytes, with their lengths set.
    bool sendFilled(int type, int count, size_t fill, const std::string& prefix) {
        return command("SENDFILL " + std::to_string(type) + " " + std::to_string(count) + " " +
                           std::to_string(fill) + " " + ToHex(prefix),
                       "FILLED " + std::to_string(count));
    }

private:
    faulttest::ChildProcess m_child;
    std::vector<std::string> m_lines;
};

}  // namespace bustest
