// The TCP client's keep-alive with short configured periods: the numbered
// type 17 frames, the loss of a silent server on the keep-alive timer's
// thread, and a server that stops reading while a frame is being sent. Each
// case has a configuration of its own and so runs in a process of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirelapi/mirelapi.h"
#include "mirelapi_client_fixture.h"
#include "mirelapi_trace_recorder.h"

namespace {

using mireltest::ClientPool;
using mireltest::ConnectService;
using mireltest::Installation;
using mireltest::NextFrame;
using mireltest::RecordingEventManager;
using scripted::FrameBytes;
using scripted::ScriptedPeer;

TEST(ClientKeepAlive, FramesAreNumberedOneTwoThree) {
    Installation installation("mirelapi_keep_alive_period_ms = 100\n");
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_DETAILED);
    ScriptedPeer peer;
    RecordingEventManager events;
    RecordingEventManager otherEvents;
    ClientPool pool(1);
    CMirelApi* api = pool.makeApi(events);
    auto connection = ConnectService(api, peer, events, 1);
    ASSERT_NE(connection, nullptr);
    // A second connection on the same thread counts for itself.
    CMirelApi* other = pool.makeApi(otherEvents);
    auto otherConnection = ConnectService(other, peer, otherEvents, 2);
    ASSERT_NE(otherConnection, nullptr);
    for (int number = 1; number <= 3; ++number) {
        std::string frame;
        ASSERT_TRUE(connection->readFrame(&frame));
        EXPECT_EQ(frame, FrameBytes(17).i(number).str()) << scripted::Hex(frame);
        ASSERT_TRUE(otherConnection->readFrame(&frame));
        EXPECT_EQ(frame, FrameBytes(17).i(number).str()) << scripted::Hex(frame);
    }
    EXPECT_TRUE(traces.Has("ID[3]", MIRELAPI_TRACE_DETAILED));
    bool category = false;
    for (const auto& l : traces.Lines())
        category = category || l.category == "MIRELAPI_TX_KEEP_ALIVE_Q";
    EXPECT_TRUE(category);
}

TEST(ClientKeepAlive, SilentServerIsReportedLostOnTheTimerThread) {
    Installation installation(
        "mirelapi_keep_alive_period_ms = 200\n"
        "mirelapi_keep_alive_timeout_ms = 1000\n");
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_INFO);
    ScriptedPeer peer;
    RecordingEventManager events;
    ClientPool pool(1);
    CMirelApi* api = pool.makeApi(events);
    auto connection = ConnectService(api, peer, events, 3);
    ASSERT_NE(connection, nullptr);
    const long connectionThread = events.events().back().thread;
    int tid = -1;
    int sid = -1;
    ASSERT_EQ(api->createTransaction(&tid, 30), 1);
    ASSERT_EQ(api->subscribe(&sid, "S", MIRELAPI_ASCII, nullptr, 0, 31), 1);
    events.clear();
    // The peer reads (the client's keep-alives) but never sends.
    ASSERT_TRUE(connection->waitClosed(20000));
    ASSERT_GE(events.waitForLine("onConnectionStatus status=1 tag=3"), 0);
    EXPECT_EQ(events.lines(), (std::vector<std::string>{
                                  "onTransactionStatus TID=" + std::to_string(tid) + " status=0 tag=30",
                                  "onSubscriptionStatus SID=" + std::to_string(sid) + " status=0 tag=31",
                                  "onConnectionStatus status=1 tag=3"}));
    for (const auto& e : events.events()) {
        EXPECT_NE(e.thread, connectionThread) << e.line;
    }
    EXPECT_TRUE(traces.Has("TCP connection keep-alive timed out. elasped time[", MIRELAPI_TRACE_ERROR));
}

TEST(ClientKeepAlive, ServerThatStopsReadingMidFrame) {
    Installation installation(
        "mirelapi_keep_alive_period_ms = 60000\n"
        "mirelapi_keep_alive_timeout_ms = 2000\n");
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_INFO);
    ScriptedPeer peer(4096);
    RecordingEventManager events;
    ClientPool pool(1);
    CMirelApi* api = pool.makeApi(events);
    auto connection = ConnectService(api, peer, events, 4);
    ASSERT_NE(connection, nullptr);
    int tid = -1;
    ASSERT_EQ(api->createTransaction(&tid, 40), 1);
    events.clear();
    // Far more than the socket buffers hold: the peer takes a little of it
    // and then nothing more. The send gives up after the keep-alive
    // time-out, and the loss is reported on this thread before the call
    // returns.
    const std::string big(16 * 1024 * 1024, 'x');
    EXPECT_EQ(api->submit(tid, "Big", MIRELAPI_BINARY, big.data(), static_cast<int>(big.size())), 0);
    EXPECT_EQ(events.lines(),
              (std::vector<std::string>{"onTransactionStatus TID=" + std::to_string(tid) + " status=0 tag=40",
                                        "onConnectionStatus status=1 tag=4"}));
    for (const auto& e : events.events()) {
        EXPECT_EQ(e.thread, mireltest::ThreadId()) << e.line;
    }
    EXPECT_TRUE(traces.Has("send_TCP() timed-out", MIRELAPI_TRACE_ERROR));
    EXPECT_TRUE(traces.Has("m_peer.send() failed. connID[", MIRELAPI_TRACE_ERROR));
    // Once: a request afterwards finds no connection.
    EXPECT_EQ(api->submit(tid, "C", MIRELAPI_ASCII, nullptr, 0), 0);
    EXPECT_EQ(events.count(), 2u);
}

}  // namespace
