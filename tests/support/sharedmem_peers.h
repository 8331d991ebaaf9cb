// Both ends of the shared-memory transport for tests, as the owners of its
// connections: a listener that echoes every record back into the client's
// server ring, and a client that records what comes back. Records carry a
// sequence number and a checksum (SmTestRecord), so a torn record shows.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../sharedmem/connection_manager.h"
#include "../sharedmem/keep_alive_sender.h"
#include "../sharedmem/receiver_thread.h"
#include "../sharedmem/ring.h"
#include "mirelapi/mirelapi.h"
#include "wait_for.h"

namespace smtest {

// A port of this test process's own: the transport's names are built from
// it, and every test case runs in a process of its own.
inline int TestPort() {
    return 20000 + static_cast<int>(::getpid() % 40000);
}

// The full name of one of our objects.
inline std::string FullName(const std::string& name) {
    char full[SM_NAME_BYTES];
    SmObjectName(full, name.c_str());
    return full;
}

// The file of an object in /dev/shm.
inline std::string ShmPath(const std::string& name) {
    return "/dev/shm" + FullName(name);
}

inline uint32_t Checksum(const char* data, int size) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < size; ++i) {
        h = (h ^ static_cast<unsigned char>(data[i])) * 16777619u;
    }
    return h;
}

// A record of size bytes (at least 8): its sequence number, a pattern, and
// the checksum of everything before it in the last 4 bytes.
inline std::vector<char> MakeRecord(uint32_t sequence, int size) {
    std::vector<char> record(static_cast<size_t>(size));
    std::memcpy(record.data(), &sequence, 4);
    for (int i = 4; i < size - 4; ++i) {
        record[static_cast<size_t>(i)] = static_cast<char>((sequence + static_cast<uint32_t>(i)) * 31u);
    }
    const uint32_t sum = Checksum(record.data(), size - 4);
    std::memcpy(record.data() + size - 4, &sum, 4);
    return record;
}

inline bool RecordIntact(const void* data, int size) {
    if (size < 8) {
        return false;
    }
    uint32_t sum;
    std::memcpy(&sum, static_cast<const char*>(data) + size - 4, 4);
    return sum == Checksum(static_cast<const char*>(data), size - 4);
}

inline uint32_t RecordSequence(const void* data) {
    uint32_t sequence;
    std::memcpy(&sequence, data, 4);
    return sequence;
}

struct Received {
    int n;
    int type;
    int size;
    bool intact;
    uint32_t sequence;
};

// The listener side: rendezvous, receiver threads, server ring ends.
class EchoListener : public CIPC_SM_ListenerOwner {
public:
    // Keeps every record it receives unless told not to (benchmarks).
    explicit EchoListener(bool keepRecords = true) : m_keepRecords(keepRecords) {}
    ~EchoListener() override { Finish(); }

    bool Start(int port, int threads = 1, unsigned slots = SM_RING_SLOTS, int tag = 7) {
        for (int i = 0; i < threads; ++i) {
            m_threads.push_back(std::make_unique<CIPC_SM_ServerReceiverThread>());
            if (!m_threads.back()->Start()) {
                return false;
            }
        }
        m_rendezvous = std::make_unique<CIPC_SM_ConnectionManager>(port, this, slots);
        if (!m_rendezvous->StartListening(tag)) {
            return false;
        }
        MirelApiKeepAliveSender().AddMirelApiListenerInstanceSM(this);
        return true;
    }
    void Finish() {
        MirelApiKeepAliveSender().RemoveMirelApiListenerInstanceSM(this);
        ReleaseAddSender();
        m_rendezvous.reset();
        m_threads.clear();
        std::lock_guard<std::mutex> guard(m_lock);
        m_senders.clear();
    }
    CIPC_SM_ConnectionManager& Rendezvous() { return *m_rendezvous; }

    // While held, the rendezvous waits inside addSender, the connection's
    // objects made and the client not yet told.
    void HoldAddSender() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_hold = true;
    }
    void ReleaseAddSender() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_hold = false;
        }
        m_released.notify_all();
    }
    bool InAddSender() const { return m_inAddSender.load(); }

    bool addReceiver(int n, CIPC_SM_ServerReceiver* receiver) override {
        std::lock_guard<std::mutex> guard(m_lock);
        const size_t index = m_next++ % m_threads.size();
        m_threadOf[n] = index;
        return m_threads[index]->AddReceiver(n, receiver);
    }
    void addSender(int n, CIPC_SM_ServerSender* sender) override {
        std::unique_lock<std::mutex> guard(m_lock);
        m_inAddSender = true;
        m_released.wait(guard, [this] { return !m_hold; });
        m_inAddSender = false;
        m_senders[n].reset(sender);
    }
    void onListenerConnection(int n, int status, int tag) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_connections.push_back({n, status, tag});
    }
    void ProcessServerData(int n, int type, const void* data, int size) override {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_recordCount;
        if (m_keepRecords) {
            m_received.push_back(
                {n, type, size, RecordIntact(data, size), size >= 4 ? RecordSequence(data) : 0});
        }
        if (auto it = m_senders.find(n); it != m_senders.end()) {
            while (it->second->Send(type, data, size) == -2) {
                // The client reads while this waits: only a test's full ring
                // ends here, and briefly.
                std::this_thread::yield();
            }
        }
    }
    void KeepAliveTimeout(CIPC_SM_ServerReceiver* receiver, int n) override {
        onListenerConnection(n, MIRELAPI_STATUS_DOWN, 7);
        receiver->Disconnect();
        std::unique_ptr<CIPC_SM_ServerSender> sender;
        size_t index = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_timeouts.push_back(n);
            index = m_threadOf[n];
            if (auto it = m_senders.find(n); it != m_senders.end()) {
                sender = std::move(it->second);
                m_senders.erase(it);
            }
        }
        m_threads[index]->RemoveReceiver(n);
        sender.reset();
    }
    // Writes into connection n's server ring: Send's result, -1 without it.
    int Send(int n, int type, const void* data, int size) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_senders.find(n);
        return it != m_senders.end() ? it->second->Send(type, data, size) : -1;
    }
    void UpdateKeepAlive() override {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& [n, sender] : m_senders) {
            sender->UpdateKeepAlive();
        }
    }

    struct Connection {
        int n;
        int status;
        int tag;
    };
    std::vector<Connection> Connections() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_connections;
    }
    std::vector<int> Timeouts() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_timeouts;
    }
    std::vector<Received> Records() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }
    long RecordCount() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_recordCount;
    }
    CIPC_SM_ServerReceiverThread& Thread(size_t i) { return *m_threads[i]; }

private:
    const bool m_keepRecords;
    std::mutex m_lock;
    std::condition_variable m_released;
    bool m_hold = false;
    std::atomic<bool> m_inAddSender{false};
    std::vector<std::unique_ptr<CIPC_SM_ServerReceiverThread>> m_threads;
    std::unique_ptr<CIPC_SM_ConnectionManager> m_rendezvous;
    std::map<int, std::unique_ptr<CIPC_SM_ServerSender>> m_senders;
    std::map<int, size_t> m_threadOf;
    size_t m_next = 0;
    std::vector<Connection> m_connections;
    std::vector<int> m_timeouts;
    std::vector<Received> m_received;
    long m_recordCount = 0;
};

// The client side: a rendezvous request and the two client ring ends. A
// class derived from it disconnects in its own destructor, so that neither
// the reader thread nor the keep-alive thread calls it while it goes.
class RecordingClient : public CIPC_SM_ClientOwner {
public:
    explicit RecordingClient(bool keepRecords = true) : m_keepRecords(keepRecords) {}
    ~RecordingClient() override { Disconnect(); }

    // Draws a connection number and opens both rings; the number, or 0.
    int Connect(int port, unsigned slots = SM_RING_SLOTS) {
        m_rendezvous = std::make_unique<CIPC_SM_ConnectionManager>(port, nullptr, slots);
        int n = 0;
        if (!m_rendezvous->ConnectRequest(&n)) {
            return 0;
        }
        const std::string name = std::to_string(port) + "_" + std::to_string(n);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_sender = std::make_unique<CIPC_SM_ClientSender>();
            m_receiver = std::make_unique<CIPC_SM_ClientReceiver>(this);
            if (m_sender->Connect(name.c_str(), slots) != 0 ||
                m_receiver->Connect(name.c_str(), slots) != 0) {
                return 0;
            }
        }
        // Outside the lock that UpdateKeepAlive takes (the registry's lock
        // comes first).
        MirelApiKeepAliveSender().AddMirelApiInstanceSM(this);
        m_registered = true;
        return n;
    }
    int Send(int type, const void* data, int size) {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sender != nullptr ? m_sender->Send(type, data, size) : -1;
    }
    void Disconnect() {
        if (m_registered) {
            MirelApiKeepAliveSender().RemoveMirelApiInstanceSM(this);
            m_registered = false;
        }
        std::unique_ptr<CIPC_SM_ClientSender> sender;
        std::unique_ptr<CIPC_SM_ClientReceiver> receiver;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            sender = std::move(m_sender);
            receiver = std::move(m_receiver);
        }
        sender.reset();
        receiver.reset();  // waits for the reader thread, which may want the lock
    }

    void ProcessServerData(int type, const void* data, int size) override {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_recordCount;
        if (m_keepRecords) {
            m_received.push_back(
                {0, type, size, RecordIntact(data, size), size >= 4 ? RecordSequence(data) : 0});
        }
    }
    void KeepAliveTimeout() override {
        ++m_timeouts;
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_receiver != nullptr) {
            m_receiver->Stop();
        }
    }
    void UpdateKeepAlive() override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_sender != nullptr) {
            m_sender->UpdateKeepAlive();
        }
    }

    std::vector<Received> Records() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }
    long RecordCount() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_recordCount;
    }
    int Timeouts() const { return m_timeouts.load(); }
    CIPC_SM_ClientSender& Sender() { return *m_sender; }
    CIPC_SM_ClientReceiver& Receiver() { return *m_receiver; }

private:
    const bool m_keepRecords;
    std::mutex m_lock;
    std::unique_ptr<CIPC_SM_ConnectionManager> m_rendezvous;
    std::unique_ptr<CIPC_SM_ClientSender> m_sender;
    std::unique_ptr<CIPC_SM_ClientReceiver> m_receiver;
    bool m_registered = false;
    std::vector<Received> m_received;
    long m_recordCount = 0;
    std::atomic<int> m_timeouts{0};
};

}  // namespace smtest
