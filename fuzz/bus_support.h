// Common parts of the bus fuzz targets: the library started on 127.0.0.1, a
// connected receiver of a group on the loopback interface, and handlers
// that read everything they are given and count the closed channels.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "halvexapi/halvexapi.h"
#include "loopback_port.h"
#include "trace_sink.h"

namespace fuzzinput {

// A group in 239.255.0.0/16, picked at random so that parallel runs differ.
inline std::string RandomGroup() {
    std::random_device seed;
    std::uniform_int_distribution<int> part(1, 254);
    return "239.255." + std::to_string(part(seed)) + "." + std::to_string(part(seed));
}

// The callbacks every bus object has: each reads what it is given, and the
// opened and closed channels are counted.
template <class Base>
class CheckingHandler : public Base {
public:
    int onGroupMembership(const char* group, const char* member, HalvexApi_Role_t, int) override {
        text(group);
        text(member);
        return 1;
    }
    int onChannelMembership(const char* peer, HalvexApi_Role_t, int membership) override {
        text(peer);
        std::lock_guard<std::mutex> lock(m_lock);
        if (membership != 0) {
            ++m_opened;
        } else {
            ++m_closed;
        }
        m_changed.notify_all();
        return 1;
    }
    int onPrivateData(const char* peer, int, const void* data, int length) override {
        text(peer);
        payload(data, length);
        return 1;
    }

    int opened() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_opened;
    }
    int closed() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_closed;
    }
    // Wait up to ms for at least `count` reports of the kind.
    bool waitForOpened(int count, int ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_opened >= count; });
    }
    bool waitForClosed(int count, int ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_closed >= count; });
    }

protected:
    void text(const char* s) {
        if (s != nullptr) {
            m_read += std::strlen(s);
        }
    }
    void payload(const void* data, int length) {
        if (length < 0 || (data == nullptr && length > 0)) {
            std::abort();
        }
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (int i = 0; i < length; ++i) {
            m_read += bytes[i];
        }
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_opened = 0;
    int m_closed = 0;
    std::atomic<size_t> m_read{0};
};

class CheckingReceiverHandler : public CheckingHandler<CHalvexApi_ReceiverEventHandler> {
public:
    int onChannelPublishedData(const char* sender, int, const void* data, int length) override {
        text(sender);
        payload(data, length);
        return 1;
    }
    int onGroupPublishedData(const char* sender, const char* group, int, const void* data,
                             int length) override {
        text(sender);
        text(group);
        payload(data, length);
        return 1;
    }
};

using CheckingSenderHandler = CheckingHandler<CHalvexApi_SenderEventHandler>;

// Starts the library once per process, tracing into the target's function,
// with the local address on the loopback interface.
inline void StartBusLibrary(const char* target, HalvexApi_TraceFunction_t trace) {
    HalvexApi_SetTraceFunction(trace);
    HalvexApi_SetTraceLevel(4);
    if (HalvexApi_Init() != 1 || HalvexApi_SetTcpInterface("127.0.0.1") != 1) {
        GiveUp(target, "cannot start the bus library on 127.0.0.1");
    }
}

// A connected receiver of a random group on 127.0.0.1, made once per process.
struct LoopbackReceiver {
    LoopbackReceiver(const char* target, HalvexApi_TraceFunction_t trace) {
        StartBusLibrary(target, trace);
        group = RandomGroup();
        port = FreeLoopbackPort(SOCK_DGRAM);
        if (port == 0 || HalvexApi_CreateReceiver(target, group.c_str(), port, &handler, &receiver) != 1 ||
            receiver->addIncomingInterface("127.0.0.1") != 1 || receiver->connect() != 1) {
            GiveUp(target, "cannot connect a receiver on 127.0.0.1");
        }
    }
    ~LoopbackReceiver() {
        HalvexApi_DestroyReceiver(receiver);
        HalvexApi_Terminate();
    }
    CheckingReceiverHandler handler;
    std::string group;
    int port = 0;
    CHalvexApi_ReceiverInterface* receiver = nullptr;
};

}  // namespace fuzzinput
