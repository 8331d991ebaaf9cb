// Keep-alive and dead-connection handling of the listener with short
// settings (this process reads its own "MirelApi.cfg": a period of 200 ms and
// a time-out of 2000 ms, so sends give up after 1000 ms): silent clients are
// closed although the listener keeps sending type 18, clients that send type
// 17 stay, stopping one port leaves the checks of the other ports running,
// and a client that stops reading is closed once a send to it times out.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "../listener/listener_instance.h"
#include "../listener/listener_thread_pool.h"
#include "../listener/selector.h"
#include "library.h"
#include "message.h"
#include "mirelapi_listener_support.h"
#include "mirelapi_trace_recorder.h"

using namespace listenertest;

namespace {

constexpr int kTag = 9;

class ListenerKeepAliveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string root = InstallConfiguration(
            "mirelapi_keep_alive_period_ms = 200\n"
            "mirelapi_keep_alive_timeout_ms = 2000\n");
        MirelApiInit();
        std::filesystem::remove_all(root);
    }

    void SetUp() override {
        ASSERT_EQ(2000, MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs());
        pool = std::make_unique<CMirelApiListenerThreadPool>(2);
        a = std::make_unique<CMirelApiListenerInstance>(pool.get(), &events);
        b = std::make_unique<CMirelApiListenerInstance>(pool.get(), &events);
        ASSERT_EQ(1, a->startTCPListening(0, kTag));
        ASSERT_TRUE(WaitUntil([&] { return (portA = pool->listeningPort(0)) != 0; }));
    }
    void TearDown() override {
        a->stop();
        b->stop();
        a.reset();
        b.reset();
        pool.reset();
    }

    int Connect(RawPeer& peer, int port) {
        const size_t before = events.UpConnections().size();
        EXPECT_TRUE(peer.Connect(port));
        EXPECT_TRUE(WaitUntil([&] { return events.UpConnections().size() > before; }));
        return events.UpConnections().back();
    }

    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DETAILED};
    Recorder events;
    std::unique_ptr<CMirelApiListenerThreadPool> pool;
    std::unique_ptr<CMirelApiListenerInstance> a;
    std::unique_ptr<CMirelApiListenerInstance> b;
    int portA = 0;
};

// Sends type 17 every 200 ms until stopped.
class KeepAliveSender {
public:
    explicit KeepAliveSender(RawPeer& peer)
        : m_thread([this, &peer] {
              int number = 0;
              while (!m_stop.load()) {
                  CMirelApiMessage m;
                  BuildLongFrame(m, MIRELAPI_MSG_KEEP_ALIVE_Q, ++number);
                  peer.SendFrame(m);
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }
          }) {}
    ~KeepAliveSender() { Stop(); }
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

TEST_F(ListenerKeepAliveTest, SilentClientIsClosedThoughTheListenerKeepsSendingKeepAlives) {
    RawPeer peer;
    const int conn = Connect(peer, portA);
    std::vector<char> frame;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peer.ReadFrame(frame));
        EXPECT_EQ(MIRELAPI_MSG_KEEP_ALIVE_A, frame[4]);
        EXPECT_EQ(1, GetInt32BE(frame.data() + 5));
    }
    EXPECT_TRUE(peer.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return events.DownCount() == 1; }));
    const Event down = events.Last("onListenerConnection");
    EXPECT_EQ(conn, down.conn);
    EXPECT_EQ(kTag, down.tag);
    EXPECT_TRUE(traces.Has("TCP connection keep-alive timed out. elasped time["));
    EXPECT_TRUE(traces.Has("Lost TCP connection[" + std::to_string(conn) + "]"));
}

TEST_F(ListenerKeepAliveTest, ClientSendingKeepAlivesStaysConnected) {
    RawPeer peer;
    Connect(peer, portA);
    KeepAliveSender sender(peer);
    // Twice the time-out, and more.
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    EXPECT_EQ(0u, events.DownCount());
    EXPECT_TRUE(traces.Has("keepAliveID["));
    sender.Stop();
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return events.DownCount() == 1; }));
}

// Stopping one port leaves the dead-connection checks of the pool's other
// ports running: a silent client of the other port is still found and
// closed, alone.
TEST_F(ListenerKeepAliveTest, StoppingOnePortLeavesTheChecksOfTheOtherPortsRunning) {
    const int portB = FreePort();
    ASSERT_EQ(1, b->startTCPListening(portB, kTag + 1));
    ASSERT_TRUE(WaitUntil([&] { return pool->listeningPort(portB) == portB; }));
    RawPeer silent;
    const int conn = Connect(silent, portB);
    ASSERT_EQ(1, a->stopListening());
    EXPECT_TRUE(pool->isTimerActive());

    EXPECT_TRUE(silent.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return events.DownCount() == 1; }));
    EXPECT_EQ(conn, events.Last("onListenerConnection").conn);
    EXPECT_EQ(kTag + 1, events.Last("onListenerConnection").tag);
    EXPECT_TRUE(traces.Has("TCP connection keep-alive timed out. elasped time["));

    // The checks stop with the last port.
    ASSERT_EQ(1, b->stopListening());
    EXPECT_FALSE(pool->isTimerActive());
}

TEST_F(ListenerKeepAliveTest, ClientThatStopsReadingIsClosedWhenASendTimesOut) {
    ASSERT_EQ(1000ul, CMirelApiListenerThreadSelector::sendTimeoutMs());
    RawPeer stuck;
    ASSERT_TRUE(stuck.Connect(portA, 4096));
    ASSERT_TRUE(WaitUntil([&] { return events.UpConnections().size() == 1; }));
    const int stuckConn = events.UpConnections()[0];
    KeepAliveSender alive(stuck);  // it is silent only as a reader
    RawPeer reader;
    const int readerConn = Connect(reader, portA);
    KeepAliveSender readerAlive(reader);

    const std::string big(64 * 1024, 'z');
    int sent = 0;
    while (a->notifyData(stuckConn, 1, "Big", MIRELAPI_ASCII, big.data(), static_cast<int>(big.size())) ==
           1) {
        ++sent;
    }
    EXPECT_GT(sent, 0);
    EXPECT_TRUE(traces.Has("send_TCP() timed-out"));
    EXPECT_TRUE(traces.Has("m_peer.send() failed. connID[" + std::to_string(stuckConn) + "]"));
    ASSERT_TRUE(WaitUntil([&] { return events.DownCount() == 1; }));
    EXPECT_EQ(stuckConn, events.Last("onListenerConnection").conn);
    // Every later send to it fails at once.
    EXPECT_EQ(0, a->notifyData(stuckConn, 1, "Big", MIRELAPI_ASCII, "x", 1));

    ASSERT_EQ(1, a->notifyData(readerConn, 2, "Small", MIRELAPI_ASCII, "ok", 2));
    std::vector<char> frame;
    EXPECT_TRUE(reader.ReadFrameOfType(MIRELAPI_MSG_SUBSCRIBE_DATA, frame));
    EXPECT_EQ(1u, events.DownCount());
}
