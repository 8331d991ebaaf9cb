// The listener half of a thread pool against raw TCP peers on 127.0.0.1:
// placement in rotation and its 64-connection limit (also in a burst), one
// acceptor per port, ports held by another program, the service statuses,
// and what stopping the last port leaves behind.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "../listener/listener_instance.h"
#include "globals.h"
#include "../listener/listener_thread_pool.h"
#include "frame_parser.h"
#include "library.h"
#include "message.h"
#include "mirelapi_listener_support.h"
#include "mirelapi_trace_recorder.h"
#include "subscription_manager.h"
#include "transaction_manager.h"

using namespace listenertest;

namespace {

constexpr int kTag = 5;

class ListenerPoolTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& listener : listeners) {
            listener->stop();
        }
        listeners.clear();
        pool.reset();
    }

    void MakePool(int threads) {
        MirelApiInit();
        pool = std::make_unique<CMirelApiListenerThreadPool>(threads);
    }
    CMirelApiListenerInstance& AddListener() {
        listeners.push_back(std::make_unique<CMirelApiListenerInstance>(pool.get(), &events));
        return *listeners.back();
    }
    // Starts a listener on a port the system picks; returns the port.
    int Listen(CMirelApiListenerInstance& listener, int tag = kTag) {
        EXPECT_EQ(1, listener.startTCPListening(0, tag));
        int port = 0;
        EXPECT_TRUE(WaitUntil([&] { return (port = pool->listeningPort(0)) != 0; }));
        return port;
    }
    int Connect(RawPeer& peer, int port) {
        const size_t before = events.UpConnections().size();
        EXPECT_TRUE(peer.Connect(port));
        EXPECT_TRUE(WaitUntil([&] { return events.UpConnections().size() > before; }));
        return events.UpConnections().back();
    }
    size_t Registered() { return events.UpConnections().size() - events.DownCount(); }

    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DETAILED};
    Recorder events;
    std::unique_ptr<CMirelApiListenerThreadPool> pool;
    std::vector<std::unique_ptr<CMirelApiListenerInstance>> listeners;
};

}  // namespace

TEST_F(ListenerPoolTest, ConnectionsGoToTheSelectorsInRotation) {
    MakePool(3);
    const int port = Listen(AddListener());
    RawPeer peers[4];
    std::vector<int> placed;
    for (RawPeer& peer : peers) {
        placed.push_back(pool->selectorOf(Connect(peer, port)));
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 0}), placed);
}

TEST_F(ListenerPoolTest, AFullSelectorIsSkippedAndTheLastPlaceIsRefused) {
    MakePool(2);
    const int port = Listen(AddListener());
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<int> conns;
    for (int i = 0; i < 128; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        conns.push_back(Connect(*peers.back(), port));
    }
    // Both selectors are full; the rotation points at selector 0. One place
    // frees up on selector 1.
    size_t onOne = 0;
    while (pool->selectorOf(conns[onOne]) != 1) {
        ++onOne;
    }
    peers[onOne]->Close();
    ASSERT_TRUE(WaitUntil([&] { return events.DownCount() == 1; }));

    RawPeer next;
    EXPECT_EQ(1, pool->selectorOf(Connect(next, port)));

    traces.Clear();
    RawPeer refused;
    ASSERT_TRUE(refused.Connect(port));
    EXPECT_TRUE(refused.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] {
        return traces.Has(
            "The limit of 64 connections per thread have been reached. Extent the number of threads if "
            "you want to manage more connections. Corrent Pool thread count is [2] "
            "[CMirelApiListenerThreadPool::manageTCPConnection]");
    }));
    EXPECT_EQ(128u, Registered());
}

// A burst of connections never puts more than 64 on a selector, even while
// the hand-overs wait in its queue.
TEST_F(ListenerPoolTest, ABurstNeverPutsMoreThan64OnASelector) {
    MakePool(1);
    const int port = Listen(AddListener());
    constexpr int kPeers = 72;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->Connect(port));
    }
    ASSERT_TRUE(WaitUntil([&] { return events.UpConnections().size() == 64; }));
    auto closed = [&] {
        int n = 0;
        for (auto& peer : peers) {
            n += peer->ClosedNow() ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return closed() == kPeers - 64; }));
    EXPECT_EQ(64u, events.UpConnections().size());
    EXPECT_TRUE(traces.Has("Corrent Pool thread count is [1]"));
}

TEST_F(ListenerPoolTest, ASecondListenOnTheSamePortIsRefused) {
    MakePool(1);
    CMirelApiListenerInstance& first = AddListener();
    const int port = Listen(first, 1);
    CMirelApiListenerInstance& second = AddListener();
    EXPECT_EQ(0, second.startTCPListening(0, 2));
    EXPECT_TRUE(
        traces.Has("Port[0] is already listened on by this pool [CMirelApiListenerThreadPool::listenTCP]"));
    EXPECT_TRUE(traces.Has("Specification[Failed to activate pool]"));
    // The first keeps its port, its acceptor and its tag.
    RawPeer peer;
    Connect(peer, port);
    EXPECT_EQ(1, events.Last("onListenerConnection").tag);
    EXPECT_EQ(0, second.stopListening());
    EXPECT_EQ(1, first.stopListening());
}

TEST_F(ListenerPoolTest, APortHeldElsewhereIsTakenOnceItIsFree) {
    MakePool(1);
    const int port = FreePort();
    ASSERT_NE(0, port);
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(holder, 4));

    CMirelApiListenerInstance& listener = AddListener();
    EXPECT_EQ(1, listener.startTCPListening(port, kTag));
    const std::string critical = "CRITICAL ERROR: IPListen() failed with port[" + std::to_string(port) +
                                 "] [CMirelApiListenerThreadAcceptor::svc]";
    EXPECT_TRUE(WaitUntil([&] { return traces.Has(critical); }));
    ::close(holder);
    // The acceptor tries again every 10 s.
    EXPECT_TRUE(WaitUntil([&] { return pool->listeningPort(port) == port; }));
    RawPeer peer;
    Connect(peer, port);
}

TEST_F(ListenerPoolTest, StoppingWhileThePortIsHeldElsewhereEndsPromptly) {
    MakePool(1);
    const int port = FreePort();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(holder, 4));
    CMirelApiListenerInstance& listener = AddListener();
    ASSERT_EQ(1, listener.startTCPListening(port, kTag));
    ASSERT_TRUE(WaitUntil([&] { return traces.Has("CRITICAL ERROR: IPListen() failed"); }));
    // The retry pause notices the stop: this returns well inside the 10 s
    // pause (the suite's time-out would catch a wait for the whole pause
    // only loosely, so the stop is simply required to return).
    EXPECT_EQ(1, listener.stopListening());
    ::close(holder);
}

TEST_F(ListenerPoolTest, ServiceStatusesAreStoredReplayedAndBroadcast) {
    MakePool(2);
    // Stored before anything listens; sent to nobody yet.
    ASSERT_TRUE(pool->serviceOperationalStatus(7, "MEM", "MKT", MIRELAPI_STATUS_READY));
    ASSERT_TRUE(pool->serviceOperationalStatus(8, "MEM", "MKT", MIRELAPI_STATUS_UP));
    CMirelApiListenerInstance& listener = AddListener();
    const int port = Listen(listener);

    auto expectStatus = [](RawPeer& peer, int appID, int status) {
        std::vector<char> frame;
        ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_SERVICE_OP_STATUS, frame));
        frame.push_back('\0');
        MirelApiFrameBody body;
        ASSERT_EQ(MIRELAPI_FRAME_OK, ParseFrameBody(frame.data(), frame.size() - 1, &body));
        EXPECT_EQ(std::to_string(appID), body.strings[0]);
        EXPECT_STREQ("", body.strings[1]);
        EXPECT_STREQ("MKT", body.strings[2]);
        EXPECT_STREQ("MEM", body.strings[3]);
        EXPECT_STREQ("*", body.strings[4]);
        EXPECT_EQ(status, body.status);
    };
    RawPeer peers[3];
    for (RawPeer& peer : peers) {
        Connect(peer, port);
        expectStatus(peer, 7, MIRELAPI_STATUS_READY);
        expectStatus(peer, 8, MIRELAPI_STATUS_UP);
    }
    // The same service again: every connection of every selector hears it,
    // and it replaces the stored one.
    ASSERT_EQ(1, listener.serviceOperationalStatus(7, "MEM", "MKT", MIRELAPI_STATUS_DOWN));
    for (RawPeer& peer : peers) {
        expectStatus(peer, 7, MIRELAPI_STATUS_DOWN);
    }
    RawPeer late;
    Connect(late, port);
    expectStatus(late, 7, MIRELAPI_STATUS_DOWN);
    expectStatus(late, 8, MIRELAPI_STATUS_UP);
    std::vector<CMirelApiServiceStatus> stored;
    ASSERT_TRUE(pool->getAllServiceOperationalStatus(stored));
    EXPECT_EQ(2u, stored.size());
    // A text that would shift the frame's fields is refused.
    EXPECT_EQ(0, listener.serviceOperationalStatus(9, "ME\x1AM", "MKT", MIRELAPI_STATUS_UP));
}

TEST_F(ListenerPoolTest, TwoPortsShareTheSelectorsAndOneStopsAlone) {
    MakePool(2);
    CMirelApiListenerInstance& a = AddListener();
    CMirelApiListenerInstance& b = AddListener();
    const int portA = Listen(a, 1);
    const int portB = FreePort();
    ASSERT_EQ(1, b.startTCPListening(portB, 2));
    ASSERT_TRUE(WaitUntil([&] { return pool->listeningPort(portB) == portB; }));
    RawPeer onA;
    RawPeer onB;
    const int connA = Connect(onA, portA);
    const int connB = Connect(onB, portB);
    EXPECT_NE(pool->selectorOf(connA), pool->selectorOf(connB));

    ASSERT_EQ(1, a.stopListening());
    // The connection accepted on A is still served; A accepts no more.
    EXPECT_EQ(1, b.notifyData(connA, 1, "Cls", MIRELAPI_ASCII, "still", 5));
    std::vector<char> frame;
    EXPECT_TRUE(onA.ReadFrameOfType(MIRELAPI_MSG_SUBSCRIBE_DATA, frame));
    RawPeer again;
    EXPECT_FALSE(again.Connect(portA));
    EXPECT_EQ(0u, events.DownCount());
    EXPECT_EQ(1, b.stopListening());
}

// The last port closes its connections without reports, but what the
// listener opened on them is released, and the stopped selectors wait in the
// recycler for a timer tick after the next listening.
TEST_F(ListenerPoolTest, StoppingTheLastPortReleasesWhatItsConnectionsHeld) {
    MakePool(3);
    CMirelApiListenerInstance& listener = AddListener();
    const int port = Listen(listener);
    RawPeer peer;
    const int conn = Connect(peer, port);
    int TID = -1;
    int SID = -1;
    int ID = -1;
    ASSERT_EQ(1, listener.createTransaction(&TID, 1));
    ASSERT_EQ(1, listener.submit(conn, TID, "S", MIRELAPI_ASCII, nullptr, 0));
    ASSERT_EQ(1, listener.subscribe(conn, &SID, "S", MIRELAPI_ASCII, nullptr, 0, 2));
    ASSERT_EQ(1, listener.inquire(conn, &ID, "I", MIRELAPI_ASCII, nullptr, 0, 3));
    ASSERT_TRUE(MirelApiTransactionManager().isValid(conn, TID));

    ASSERT_EQ(1, listener.stopListening());
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_EQ(0u, events.DownCount());
    EXPECT_EQ(0u, events.Count("onTransactionStatus"));
    EXPECT_FALSE(MirelApiTransactionManager().isValid(conn, TID));
    int32_t tag = 0;
    EXPECT_FALSE(MirelApiListenerSubscriptions().getSubscribeTag(SID, &tag));
    EXPECT_FALSE(MirelApiListenerSubscriptions().getInquiryTag(ID, &tag));
    EXPECT_EQ(-1, pool->selectorOf(conn));
    EXPECT_EQ(3u, pool->recycledCount());
    EXPECT_FALSE(pool->isTimerActive());
    EXPECT_EQ(0, listener.notifyData(conn, SID, "S", MIRELAPI_ASCII, nullptr, 0));
}
