// The Tabrix tests' service server: a MirelApi listener on 127.0.0.1 that
// records every callback (through RecordingEventManager), keeps its client
// connections, and forwards requests to them as a service server does.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "mirelapi/mirelapi.h"
#include "recording_event_manager.h"
#include "tabrix_config_server.h"

// Listens from construction on, and can be taken down and brought back with Stop and Start.
// Listener callbacks add connections under m_connLock, and Connection reads the newest under the
// same lock. Stop must come before another Start, which tries ports only while m_port is 0.
class FakeServiceServer : public mireltest::RecordingEventManager {
public:
    FakeServiceServer() { Start(0); }
    ~FakeServiceServer() override { Stop(); }

    void Start(int port) {
        ASSERT_EQ(MirelApi_CreateThreadPool(1, &m_pool), 1);
        ASSERT_EQ(MirelApi_CreateListener(m_pool, this, &m_listener), 1);
        // Port 0 picks a new port on each attempt, as another process may take one between the
        // pick and the listen; a given port is retried unchanged.
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
            const int candidate = port != 0 ? port : FreeLoopbackPort();
            if (candidate != 0 && m_listener->startTCPListening(candidate, 1) == 1)
                m_port = candidate;
        }
        ASSERT_NE(m_port, 0);
    }
    int Stop() {
        // Saved before the reset, so Start(Stop()) reuses the port; a second Stop returns 0.
        const int port = m_port;
        if (m_listener != nullptr) {
            MirelApi_DestroyListener(m_listener);
            MirelApi_DestroyThreadPool(m_pool);
            m_listener = nullptr;
        }
        {
            std::lock_guard<std::mutex> hold(m_connLock);
            m_connections.clear();
        }
        m_port = 0;
        return port;
    }
    int Port() const { return m_port; }
    CMirelApiListener* Listener() { return m_listener; }
    // The newest client connection, 0 before one came.
    int Connection() {
        std::lock_guard<std::mutex> hold(m_connLock);
        return m_connections.empty() ? 0 : m_connections.back();
    }
    void onListenerConnection(int conn, int status, int tag) override {
        {
            // Stored before the base class records the callback, so a test that sees the record
            // finds the connection.
            std::lock_guard<std::mutex> hold(m_connLock);
            if (status == MIRELAPI_STATUS_UP)
                m_connections.push_back(conn);
        }
        RecordingEventManager::onListenerConnection(conn, status, tag);
    }

private:
    int m_pool = -1;
    CMirelApiListener* m_listener = nullptr;
    int m_port = 0;
    std::mutex m_connLock;
    std::vector<int> m_connections;
};
