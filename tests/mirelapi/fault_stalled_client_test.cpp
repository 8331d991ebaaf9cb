// A client process that stops reading: it subscribes to a listener of this
// process and is then stopped with SIGSTOP while the listener streams rows to
// every subscription from one application thread. Once the stopped client's
// socket takes no more, its send times out and the listener lets it go; the
// other client's stream goes on, every row once and in order. Continued, the
// stopped client hears that its connection was lost.
//
// This process reads its own "MirelApi.cfg" (keep-alive period 500 ms,
// time-out 6000 ms, so a send gives up after 3 s).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../pool/thread_pool_factory.h"
#include "../pool/thread_pool.h"
#include "fault_fixture.h"
#include "fault_process.h"
#include "library.h"
#include "mirelapi/mirelapi.h"
#include "mirelapi_listener_support.h"

using namespace listenertest;

namespace {

constexpr const char* kClass = "Fault.Stream";
constexpr size_t kRowBytes = 16 * 1024;

// The client that will be stopped: connects, subscribes, reports, and
// reports the loss of its connection once it is continued.
TEST(FaultChild, DISABLED_Client) {
    if (!faulttest::IsChild("Client")) {
        GTEST_SKIP();
    }
    faulttest::ChildClient client;
    ASSERT_NO_FATAL_FAILURE(client.Connect());
    Recorder& events = client.events;
    int SID = -1;
    ASSERT_EQ(1, client.api->subscribe(&SID, kClass, MIRELAPI_ASCII, "stalled", 7, 2));
    ASSERT_TRUE(events.WaitFor("onSubscribeResponse"));
    faulttest::Report("subscribed");
    bool reported = false;
    while (!faulttest::ParentClosed(20)) {
        if (!reported && events.Count("onConnectionStatus") == 2) {
            faulttest::Report("lost " + std::to_string(events.Last("onConnectionStatus").status));
            reported = true;
        }
    }
    client.Finish();
}

// The client that keeps reading: counts the rows and checks their order
// without keeping them.
class StreamReader : public Recorder {
public:
    std::atomic<long> rows{0};
    std::atomic<long> outOfOrder{0};

    void onSubscribeData(int, const char*, int, const char* data, int bytes, int) override {
        const long expected = rows.load();
        if (bytes != static_cast<int>(kRowBytes) || std::atol(data) != expected) {
            ++outOfOrder;
        }
        rows = expected + 1;
    }
};

class FaultStalledClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string root = InstallConfiguration(
            "mirelapi_keep_alive_period_ms = 500\n"
            "mirelapi_keep_alive_timeout_ms = 6000\n");
        int pool = -1;
        ASSERT_EQ(1, MirelApi_CreateThreadPool(1, &pool));
        ASSERT_EQ(1, MirelApi_DestroyThreadPool(pool));
        std::filesystem::remove_all(root);
    }
};

TEST_F(FaultStalledClientTest, OtherClientsKeepTheirTrafficWhileOneStopsReading) {
    ASSERT_EQ(6000, MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs());
    faulttest::ServingListener serving;
    ASSERT_NO_FATAL_FAILURE(serving.Start());
    Recorder& served = serving.served;
    CMirelApiListener* listener = serving.listener;
    const int port = serving.port;
    int clientPool = -1;
    ASSERT_EQ(1, MirelApi_CreateThreadPool(1, &clientPool));

    StreamReader reader;
    CMirelApi* api = nullptr;
    ASSERT_EQ(1, MirelApi_CreateAPI(clientPool, &reader, &api));
    ASSERT_EQ(1, api->connectService("127.0.0.1", port, 3));
    ASSERT_TRUE(served.WaitFor("onListenerConnection"));
    const int readerConn = served.Last("onListenerConnection").conn;
    int SID = -1;
    ASSERT_EQ(1, api->subscribe(&SID, kClass, MIRELAPI_ASCII, "reader", 6, 4));
    ASSERT_TRUE(reader.WaitFor("onSubscribeResponse"));

    faulttest::ChildProcess stalled;
    ASSERT_TRUE(stalled.Start("Client", {{"MIREL_FAULT_PORT", std::to_string(port)}}));
    ASSERT_TRUE(stalled.ReadLine("subscribed"));
    ASSERT_TRUE(served.WaitFor("onSubscribeRequest", 2));
    const int stalledConn = served.Last("onSubscribeRequest").conn;
    ASSERT_NE(readerConn, stalledConn);
    ASSERT_TRUE(stalled.Stop());

    // One application thread streams to every subscription in turn; each
    // subscription's rows are numbered from 0.
    std::atomic<bool> streaming{true};
    std::atomic<long> readerRefused{0};
    std::thread streamer([&] {
        long next[2] = {0, 0};  // the reader's, the stopped client's
        std::string row(kRowBytes, ' ');
        while (streaming.load()) {
            for (const auto& [conn, sub] : serving.Subscriptions()) {
                long& number = next[conn == readerConn ? 0 : 1];
                const std::string text = std::to_string(number) + ' ';
                row.replace(0, text.size(), text);
                if (listener->notifyData(conn, sub, kClass, MIRELAPI_ASCII, row.data(),
                                         static_cast<int>(row.size())) == 1) {
                    ++number;
                } else if (conn == readerConn) {
                    ++readerRefused;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // The stopped client is let go; the reader's stream goes on after that.
    EXPECT_TRUE(WaitUntil([&] { return served.DownCount() == 1; }));
    const long atLoss = reader.rows.load();
    EXPECT_TRUE(WaitUntil([&] { return reader.rows.load() >= atLoss + 200; }));
    streaming = false;
    streamer.join();

    const std::vector<Event> connections = served.All("onListenerConnection");
    ASSERT_EQ(3u, connections.size());
    EXPECT_EQ(stalledConn, connections.back().conn);
    EXPECT_EQ(MIRELAPI_STATUS_DOWN, connections.back().status);
    EXPECT_EQ(0, reader.outOfOrder.load());
    EXPECT_EQ(0, readerRefused.load());
    EXPECT_EQ(1u, reader.Count("onConnectionStatus"));

    ASSERT_TRUE(stalled.Signal(SIGCONT));
    EXPECT_EQ(std::to_string(MIRELAPI_STATUS_DOWN), stalled.ReadLine("lost ").value_or("nothing"));
    EXPECT_EQ(0, stalled.Finish());

    EXPECT_EQ(1, api->disconnect());
    EXPECT_EQ(1, MirelApi_DestroyAPI(api));
    serving.Finish();
    EXPECT_EQ(1, MirelApi_DestroyThreadPool(clientPool));
}

}  // namespace
