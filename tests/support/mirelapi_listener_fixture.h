// A listener object listening on an ephemeral port of its own pool, with
// every callback recorded: the common start of the tests of the listener's
// connections. Each test starts it with the pool size it needs.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "../listener/listener_instance.h"
#include "../listener/listener_thread_pool.h"
#include "library.h"
#include "mirelapi_listener_support.h"
#include "mirelapi_trace_recorder.h"

namespace listenertest {

class ListenerFixture : public ::testing::Test {
protected:
    // A pool of threads selectors, listening with the tag.
    void Start(int threads, int tag) {
        MirelApiInit();
        pool = std::make_unique<CMirelApiListenerThreadPool>(threads);
        listener = std::make_unique<CMirelApiListenerInstance>(pool.get(), &events);
        ASSERT_EQ(1, listener->startTCPListening(0, tag));
        ASSERT_TRUE(WaitUntil([&] { return (port = pool->listeningPort(0)) != 0; }));
    }
    void TearDown() override { Stop(); }
    void Stop() {
        if (listener != nullptr) {
            listener->stop();
        }
        listener.reset();
        pool.reset();
    }

    // Connects the peer and waits for the listener's report of it: the
    // connection's ID.
    int Connect(RawPeer& peer) {
        const size_t before = events.UpConnections().size();
        EXPECT_TRUE(peer.Connect(port));
        EXPECT_TRUE(WaitUntil([&] { return events.UpConnections().size() > before; }));
        const std::vector<int> up = events.UpConnections();
        return up.empty() ? -1 : up.back();
    }

    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DETAILED};
    Recorder events;
    std::unique_ptr<CMirelApiListenerThreadPool> pool;
    std::unique_ptr<CMirelApiListenerInstance> listener;
    int port = 0;
};

}  // namespace listenertest
