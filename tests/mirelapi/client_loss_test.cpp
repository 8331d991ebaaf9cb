// The lost-connection report of the TCP client: every way a peer can end a
// connection gives exactly one report, in its order (transactions CRASH,
// subscriptions CRASH, inquiries an empty BROKEN item, then DOWN); closing
// from inside a callback; reconnecting from the DOWN callback; destroying an
// object, from outside and from inside its own callback.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mirelapi/mirelapi.h"
#include "mirelapi_client_fixture.h"
#include "mirelapi_trace_recorder.h"

namespace {

using mireltest::ConnectService;
using mireltest::NextFrame;
using mireltest::RecordingEventManager;
using scripted::FrameBytes;
using scripted::ScriptedPeer;

// Endings and connects are traced at debug level.
class ClientLoss : public mireltest::ClientTestAt<MIRELAPI_TRACE_DEBUG> {};

// An object with two transactions, one subscription and one inquiry open.
struct OpenWork {
    int tid1 = -1;
    int tid2 = -1;
    int sid = -1;
    int iid = -1;

    void open(CMirelApi* api, scripted::PeerConnection& connection) {
        ASSERT_EQ(api->createTransaction(&tid1, 21), 1);
        ASSERT_EQ(api->createTransaction(&tid2, 22), 1);
        ASSERT_EQ(api->subscribe(&sid, "S", MIRELAPI_ASCII, nullptr, 0, 23), 1);
        ASSERT_EQ(api->inquire(&iid, "I", MIRELAPI_ASCII, nullptr, 0, 24), 1);
        ASSERT_FALSE(NextFrame(connection).empty());
        ASSERT_FALSE(NextFrame(connection).empty());
    }
    // The report, in order, with the connection's tag last.
    std::vector<std::string> report(int connectionTag) const {
        return {
            "onTransactionStatus TID=" + std::to_string(tid1) + " status=0 tag=21",
            "onTransactionStatus TID=" + std::to_string(tid2) + " status=0 tag=22",
            "onSubscriptionStatus SID=" + std::to_string(sid) + " status=0 tag=23",
            "onInquireData ID=" + std::to_string(iid) + " class= dataType=0 data= bytes=0 chain=0 tag=24",
            "onConnectionStatus status=1 tag=" + std::to_string(connectionTag),
        };
    }
};

TEST_F(ClientLoss, EveryWayAPeerEndsGivesOneReportInOrder) {
    struct Ending {
        const char* name;
        std::string before;  // written before the end
        bool reset;
    };
    const Ending endings[] = {
        {"close", "", false},
        {"reset", "", true},
        {"close mid-frame", FrameBytes::Length(200) + std::string("\x0a\x00\x00", 3), false},
        {"reset mid-frame", FrameBytes::Length(200) + std::string("\x0a\x00\x00", 3), true},
        {"close mid-length", std::string("\x00\x00", 2), false},
    };
    int tag = 40;
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        ++tag;
        auto connection = ConnectService(api, peer, events, tag);
        ASSERT_NE(connection, nullptr);
        const long connectionThread = events.events().back().thread;
        OpenWork work;
        work.open(api, *connection);
        events.clear();

        if (!ending.before.empty()) {
            ASSERT_TRUE(connection->writeRaw(ending.before));
        }
        if (ending.reset) {
            connection->reset();
        } else {
            connection->close();
        }
        ASSERT_GE(events.waitForLine("onConnectionStatus status=1"), 0);
        // The object is idle again: a request finds no connection, and a new
        // connection gets through; a second report would be among these.
        int unused = -1;
        EXPECT_EQ(api->createTransaction(&unused, 0), 0);
        EXPECT_EQ(api->submit(work.tid1, "C", 0, nullptr, 0), 0);
        auto next = ConnectService(api, peer, events, 99);
        ASSERT_NE(next, nullptr);
        std::vector<std::string> expected = work.report(tag);
        expected.push_back("onConnectionStatus status=4 tag=99");
        EXPECT_EQ(events.lines(), expected);
        for (const auto& e : events.events()) {
            EXPECT_EQ(e.thread, connectionThread) << e.line;
        }
        ASSERT_EQ(api->disconnect(), 1);
        events.clear();
    }
}

TEST_F(ClientLoss, ConnectToAClosedPortReportsDownOnce) {
    int closedPort = 0;
    {
        ScriptedPeer gone;
        closedPort = gone.port();
    }
    ASSERT_EQ(api->connectService(scripted::kHost, closedPort, 5), 1);
    ASSERT_GE(events.waitForLine("onConnectionStatus status=1 tag=5"), 0);
    EXPECT_NE(events.events()[0].thread, mireltest::ThreadId());
    EXPECT_TRUE(traces.Has("TCPConnect() failed, Port[" + std::to_string(closedPort) + "] IP[127.0.0.1]"));
    // Idle again, and nothing else was reported.
    auto connection = ConnectService(api, peer, events, 6);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"onConnectionStatus status=1 tag=5",
                                                        "onConnectionStatus status=4 tag=6"}));
}

TEST_F(ClientLoss, DisconnectFromInsideACallbackClosesAtOnce) {
    auto connection = ConnectService(api, peer, events, 7);
    ASSERT_NE(connection, nullptr);
    int tid = -1;
    ASSERT_EQ(api->createTransaction(&tid, 70), 1);
    events.setHook([&](const mireltest::CallbackEvent& e) {
        if (e.line.rfind("onSubmitResponse", 0) == 0) {
            events.note("disconnect=" + std::to_string(api->disconnect()));
        }
    });
    events.clear();
    ASSERT_TRUE(connection->write(FrameBytes(5).i(tid).i(1).i(0).s("").s("").d().i(0)));
    ASSERT_GE(events.waitForLine("disconnect="), 0);
    // The close was made on the connection thread before disconnect
    // returned, not queued behind the callback that asked for it.
    const auto lines = events.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "onTransactionStatus TID=" + std::to_string(tid) + " status=0 tag=70");
    EXPECT_EQ(lines[2], "onConnectionStatus status=1 tag=7");
    EXPECT_EQ(lines[3], "disconnect=1");
    EXPECT_TRUE(connection->waitClosed());
}

TEST_F(ClientLoss, ReconnectFromInsideTheDownCallback) {
    auto first = ConnectService(api, peer, events, 8);
    ASSERT_NE(first, nullptr);
    int tid = -1;
    ASSERT_EQ(api->createTransaction(&tid, 80), 1);
    events.clear();
    std::atomic<bool> once{false};
    events.setHook([&](const mireltest::CallbackEvent& e) {
        if (e.line == "onConnectionStatus status=1 tag=8" && !once.exchange(true)) {
            events.note("reconnect=" + std::to_string(api->connectService(scripted::kHost, peer.port(), 9)));
        }
    });
    first->reset();
    auto second = peer.accept();
    ASSERT_NE(second, nullptr);
    ASSERT_GE(events.waitForLine("onConnectionStatus status=4 tag=9"), 0);
    events.setHook(nullptr);
    // The new connection is whole: its own transactions and sends work.
    int tid2 = -1;
    ASSERT_EQ(api->createTransaction(&tid2, 90), 1);
    ASSERT_EQ(api->submit(tid2, "New", MIRELAPI_ASCII, nullptr, 0), 1);
    EXPECT_EQ(NextFrame(*second), FrameBytes(4).i(tid2).s("New").d().i(0).str());
    // The old loss was reported once.
    EXPECT_EQ(events.lines(),
              (std::vector<std::string>{"onTransactionStatus TID=" + std::to_string(tid) + " status=0 tag=80",
                                        "onConnectionStatus status=1 tag=8", "reconnect=1",
                                        "onConnectionStatus status=4 tag=9"}));
}

TEST_F(ClientLoss, DestroyingAConnectedObjectReportsItsTransactionsButNoStatus) {
    auto connection = ConnectService(api, peer, events, 10);
    ASSERT_NE(connection, nullptr);
    int tid = -1;
    ASSERT_EQ(api->createTransaction(&tid, 100), 1);
    events.clear();
    pool.forget(api);
    ASSERT_EQ(MirelApi_DestroyAPI(api), 1);
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"onTransactionStatus TID=" + std::to_string(tid) +
                                                        " status=0 tag=100"}));
    EXPECT_TRUE(connection->waitClosed());
    // Gone for good: a second destroy is refused without touching it.
    EXPECT_EQ(MirelApi_DestroyAPI(api), 0);
    EXPECT_TRUE(traces.Has("Unknown api! [CMirelApiFactory::destroyApi]", MIRELAPI_TRACE_ERROR));
    EXPECT_EQ(events.count(), 1u);
}

TEST_F(ClientLoss, DestroyingAnObjectFromInsideItsOwnCallback) {
    pool.forget(api);
    auto connection = ConnectService(api, peer, events, 11);
    ASSERT_NE(connection, nullptr);
    int tid = -1;
    ASSERT_EQ(api->createTransaction(&tid, 110), 1);
    events.setHook([&](const mireltest::CallbackEvent& e) {
        if (e.line.rfind("onSubmitResponse", 0) == 0) {
            events.note("destroy=" + std::to_string(MirelApi_DestroyAPI(api)));
        }
    });
    events.clear();
    // The submit answer, then a frame that must reach nobody.
    ASSERT_TRUE(connection->write(FrameBytes(5).i(tid).i(1).i(0).s("").s("").d().i(0).str() +
                                  FrameBytes(7).i(tid).i(4).str()));
    ASSERT_GE(events.waitForLine("destroy=1"), 0);
    EXPECT_TRUE(connection->waitClosed());
    // The destruction reported the transaction, and then nothing came.
    const auto lines = events.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("onSubmitResponse", 0), 0u);
    EXPECT_EQ(lines[1], "onTransactionStatus TID=" + std::to_string(tid) + " status=0 tag=110");
    EXPECT_EQ(lines[2], "destroy=1");
}

TEST_F(ClientLoss, DestroyedWhileItsLossIsReportedTheReportEnds) {
    RecordingEventManager otherEvents;
    pool.forget(api);
    auto connection = ConnectService(api, peer, events, 12);
    ASSERT_NE(connection, nullptr);
    OpenWork work;
    work.open(api, *connection);
    events.setHook([&](const mireltest::CallbackEvent& e) {
        if (e.line.rfind("onTransactionStatus", 0) == 0) {
            events.note("destroy=" + std::to_string(MirelApi_DestroyAPI(api)));
        }
    });
    events.clear();
    connection->reset();
    ASSERT_GE(events.waitForLine("destroy=1"), 0);
    // Whatever the report still had (the other transaction, the
    // subscription, the inquiry, DOWN) is not delivered to a destroyed
    // object; a second object on the same thread still works.
    CMirelApi* other = pool.makeApi(otherEvents);
    // otherEvents ends before the pool does: its object goes first.
    pool.forget(other);
    std::unique_ptr<CMirelApi, int (*)(CMirelApi*)> otherOwner(other, &MirelApi_DestroyAPI);
    auto otherConnection = ConnectService(other, peer, otherEvents, 13);
    ASSERT_NE(otherConnection, nullptr);
    EXPECT_EQ(events.lines(), (std::vector<std::string>{work.report(12)[0], "destroy=1"}));
}

TEST_F(ClientLoss, SendOnAConnectionTheServerClosedReportsOnTheSendingThread) {
    auto connection = ConnectService(api, peer, events, 14);
    ASSERT_NE(connection, nullptr);
    int tid = -1;
    ASSERT_EQ(api->createTransaction(&tid, 120), 1);
    connection->reset();
    // Sends go on until one of them fails; its report comes either on this
    // thread, before the failing send returns, or on the connection thread
    // that saw the reset first; once, in both cases.
    for (int i = 0; i < 1000 && api->submit(tid, "C", MIRELAPI_ASCII, nullptr, 0) == 1; ++i) {
        std::this_thread::yield();
    }
    ASSERT_GE(events.waitForLine("onConnectionStatus status=1 tag=14"), 0);
    EXPECT_EQ(events.countLines("onTransactionStatus"), 1);
    EXPECT_EQ(events.countLines("onConnectionStatus status=1"), 1);
}

}  // namespace
