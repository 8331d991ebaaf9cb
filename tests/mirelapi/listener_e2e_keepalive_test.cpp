// Keep-alive between real client API objects and real listeners with short
// settings (this process reads its own "MirelApi.cfg": period 200 ms,
// time-out 2000 ms): each side's keep-alive keeps the other's connection up,
// a client gives up on a server that never sends, and a listener closes a
// client that never sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "../pool/thread_pool_factory.h"
#include "../pool/thread_pool.h"
#include "library.h"
#include "mirelapi/mirelapi.h"
#include "mirelapi_listener_support.h"
#include "mirelapi_trace_recorder.h"

using namespace listenertest;

namespace {

// Puts one client API object and, when a test calls Listen(), one listener on separate one-thread
// pools. The recorders are members, so they outlive both objects, which TearDown destroys through
// the entry functions before the members go.
class ListenerEndToEndKeepAliveTest : public ::testing::Test {
protected:
    // The file must exist before the first entry call, so a throwaway pool is made and destroyed
    // to have it read; the folder can then be deleted.
    static void SetUpTestSuite() {
        const std::string root = InstallConfiguration(
            "mirelapi_keep_alive_period_ms = 200\n"
            "mirelapi_keep_alive_timeout_ms = 2000\n");
        int pool = -1;
        // The first entry call reads the file.
        ASSERT_EQ(1, MirelApi_CreateThreadPool(1, &pool));
        ASSERT_EQ(1, MirelApi_DestroyThreadPool(pool));
        std::filesystem::remove_all(root);
    }
    void SetUp() override {
        // Stops the test early if the short settings were not read, since the waits below are
        // sized for 2000 ms.
        ASSERT_EQ(2000, MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs());
        ASSERT_EQ(1, MirelApi_CreateThreadPool(1, &listenerPool));
        ASSERT_EQ(1, MirelApi_CreateThreadPool(1, &clientPool));
        ASSERT_EQ(1, MirelApi_CreateAPI(clientPool, &client, &api));
    }
    void TearDown() override {
        // The API object and the listener go before their pools, because a pool refuses
        // destruction while a listener uses it. The listener stays null in the test that never
        // calls Listen().
        EXPECT_EQ(1, MirelApi_DestroyAPI(api));
        if (listener != nullptr) {
            EXPECT_EQ(1, MirelApi_DestroyListener(listener));
        }
        EXPECT_EQ(1, MirelApi_DestroyThreadPool(clientPool));
        EXPECT_EQ(1, MirelApi_DestroyThreadPool(listenerPool));
    }
    int Listen() {
        EXPECT_EQ(1, MirelApi_CreateListener(listenerPool, &served, &listener));
        EXPECT_EQ(1, listener->startTCPListening(0, 1));
        CMirelApiThreadPool* pool = nullptr;
        EXPECT_TRUE(MirelApiThreadPools().getThreadPool(listenerPool, &pool));
        int port = 0;
        // The port is looked up under the requested number 0 and reads 0 until the listener is
        // bound, so the lambda polls and keeps the last value read.
        EXPECT_TRUE(WaitUntil([&] { return (port = pool->listeningPort(0)) != 0; }));
        return port;
    }
    size_t ClientDowns() {
        size_t n = 0;
        for (const Event& e : client.All("onConnectionStatus")) {
            // UP events share this kind, so just the DOWN ones are counted.
            n += e.status == MIRELAPI_STATUS_DOWN ? 1 : 0;
        }
        return n;
    }

    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DETAILED};
    Recorder served;
    Recorder client;
    int listenerPool = -1;
    int clientPool = -1;
    CMirelApi* api = nullptr;
    CMirelApiListener* listener = nullptr;
};

}  // namespace

TEST_F(ListenerEndToEndKeepAliveTest, BothKeepAlivesKeepAnIdleConnectionUp) {
    const int port = Listen();
    ASSERT_EQ(1, api->connectService("127.0.0.1", port, 5));
    ASSERT_TRUE(client.WaitFor("onConnectionStatus"));
    ASSERT_EQ(MIRELAPI_STATUS_UP, client.Last("onConnectionStatus").status);
    ASSERT_TRUE(served.WaitFor("onListenerConnection"));
    // Idle for more than twice the time-out, each side only hearing the
    // other's keep-alives.
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    EXPECT_EQ(0u, ClientDowns());
    EXPECT_EQ(0u, served.DownCount());
    EXPECT_TRUE(traces.Has("keepAliveID["));
    const int conn = served.Last("onListenerConnection").conn;
    // A send that still returns 1 shows the listener holds the connection as usable, beyond the
    // missing DOWN events.
    ASSERT_EQ(1, listener->notifyData(conn, 1, "Still", MIRELAPI_ASCII, "here", 4));
}

TEST_F(ListenerEndToEndKeepAliveTest, ClientGivesUpOnAServerThatNeverSends) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind pick a free one, which getsockname reads back for connectService.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(server, 1));
    ASSERT_EQ(0, ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length));
    ASSERT_EQ(1, api->connectService("127.0.0.1", ntohs(address.sin_port), 6));
    // The accepted socket stays open and silent until the end, so the DOWN can't come from the
    // server closing; it has to be the client's own time-out.
    const int accepted = ::accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(client.WaitFor("onConnectionStatus"));
    EXPECT_EQ(MIRELAPI_STATUS_UP, client.Last("onConnectionStatus").status);
    EXPECT_TRUE(WaitUntil([&] { return ClientDowns() == 1; }));
    ::close(accepted);
    ::close(server);
}

TEST_F(ListenerEndToEndKeepAliveTest, ListenerClosesAClientThatNeverSends) {
    const int port = Listen();
    RawPeer silent;
    ASSERT_TRUE(silent.Connect(port));
    EXPECT_TRUE(silent.WaitClosed());
    // Polls because the peer may see the close before the DOWN event is recorded.
    ASSERT_TRUE(WaitUntil([&] { return served.DownCount() == 1; }));
    EXPECT_TRUE(traces.Has("TCP connection keep-alive timed out."));
}
