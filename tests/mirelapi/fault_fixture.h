// Both sides of the MirelApi fault tests: a listener of this process that
// answers every subscription and keeps the subscriptions of its live
// connections, for a test to stream rows to; and the client a child process
// connects to the port its parent gave it.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "../pool/thread_pool_factory.h"
#include "../pool/thread_pool.h"
#include "mirelapi/mirelapi.h"
#include "fault_process.h"
#include "mirelapi_listener_support.h"

namespace faulttest {

class ServingListener {
public:
    ServingListener() {
        served.hook = [this](const listenertest::Event& e) {
            if (e.kind == "onSubscribeRequest") {
                listener->subscribeResponse(e.conn, e.id, 1, MIRELAPI_ASCII, nullptr, 0, 1, "",
                                            "Request solved");
                std::lock_guard<std::mutex> guard(m_lock);
                m_subscriptions.emplace_back(e.conn, e.id);
            } else if (e.kind == "onListenerConnection" && e.status == MIRELAPI_STATUS_DOWN) {
                std::lock_guard<std::mutex> guard(m_lock);
                std::erase_if(m_subscriptions, [&](const auto& s) { return s.first == e.conn; });
            }
        };
    }
    ServingListener(const ServingListener&) = delete;
    ServingListener& operator=(const ServingListener&) = delete;

    // Listens on wantedPort (0: the system's choice) and waits until the
    // port is open. Its failures are fatal: call it in
    // ASSERT_NO_FATAL_FAILURE.
    void Start(int wantedPort = 0) {
        ASSERT_EQ(1, MirelApi_CreateThreadPool(1, &m_pool));
        ASSERT_EQ(1, MirelApi_CreateListener(m_pool, &served, &listener));
        ASSERT_EQ(1, listener->startTCPListening(wantedPort, 1));
        ASSERT_TRUE(MirelApiThreadPools().getThreadPool(m_pool, &threads));
        ASSERT_TRUE(
            listenertest::WaitUntil([&] { return (port = threads->listeningPort(wantedPort)) != 0; }));
    }
    // Stops listening; the listener and its pool go.
    void Finish() {
        EXPECT_EQ(1, listener->stopListening());
        EXPECT_EQ(1, MirelApi_DestroyListener(listener));
        EXPECT_EQ(1, MirelApi_DestroyThreadPool(m_pool));
    }

    // (conn, SID) of every subscription of a live connection, in arrival order.
    std::vector<std::pair<int, int>> Subscriptions() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_subscriptions;
    }

    listenertest::Recorder served;
    CMirelApiListener* listener = nullptr;
    CMirelApiThreadPool* threads = nullptr;
    int port = 0;

private:
    int m_pool = -1;
    std::mutex m_lock;
    std::vector<std::pair<int, int>> m_subscriptions;
};

// A child's client, on a thread pool of its own, connected (tag 1) to the
// port in MIREL_FAULT_PORT.
class ChildClient {
public:
    ChildClient() = default;
    ChildClient(const ChildClient&) = delete;
    ChildClient& operator=(const ChildClient&) = delete;

    // Connects and waits until the connection is up. Its failures are fatal:
    // call it in ASSERT_NO_FATAL_FAILURE.
    void Connect() {
        ASSERT_EQ(1, MirelApi_CreateThreadPool(1, &m_pool));
        ASSERT_EQ(1, MirelApi_CreateAPI(m_pool, &events, &api));
        ASSERT_EQ(1, api->connectService("127.0.0.1", EnvInt("MIREL_FAULT_PORT"), 1));
        ASSERT_TRUE(events.WaitFor("onConnectionStatus"));
        ASSERT_EQ(MIRELAPI_STATUS_UP, events.Last("onConnectionStatus").status);
    }
    // The API object and its pool go.
    void Finish() {
        EXPECT_EQ(1, MirelApi_DestroyAPI(api));
        EXPECT_EQ(1, MirelApi_DestroyThreadPool(m_pool));
    }

    listenertest::Recorder events;
    CMirelApi* api = nullptr;

private:
    int m_pool = -1;
};

}  // namespace faulttest
