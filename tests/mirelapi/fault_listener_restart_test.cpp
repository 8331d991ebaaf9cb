// A listener process killed with SIGKILL and started again on the same port.
// Each client of this process hears the loss once (its open transaction and
// subscription CRASH, its open inquiry a BROKEN item, then DOWN), connects
// and subscribes again by itself, since a connection thread never reconnects
// on its own, and receives the new listener's data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../pool/thread_pool_factory.h"
#include "../pool/thread_pool.h"
#include "fault_fixture.h"
#include "fault_process.h"
#include "mirelapi/mirelapi.h"
#include "mirelapi_listener_support.h"

using namespace listenertest;

namespace {

constexpr const char* kClass = "Fault.Quotes";

// The listener process: answers every subscription and sends a row tagged
// with its generation to each one every 20 ms, until its parent lets go.
// Submits and inquiries stay unanswered.
// MIREL_FAULT_PORT is the port to listen on (0: the system's choice).
TEST(FaultChild, DISABLED_Listener) {
    if (!faulttest::IsChild("Listener")) {
        GTEST_SKIP();
    }
    const int wantedPort = faulttest::EnvInt("MIREL_FAULT_PORT");
    const std::string generation = std::to_string(faulttest::EnvInt("MIREL_FAULT_GENERATION"));

    faulttest::ServingListener serving;
    ASSERT_NO_FATAL_FAILURE(serving.Start(wantedPort));
    faulttest::Report("port " + std::to_string(serving.port));

    for (int row = 0; !faulttest::ParentClosed(20); ++row) {
        const std::string text = "generation " + generation + " row " + std::to_string(row);
        for (const auto& [conn, SID] : serving.Subscriptions()) {
            serving.listener->notifyData(conn, SID, kClass, MIRELAPI_ASCII, text.data(),
                                         static_cast<int>(text.size()));
        }
    }
    serving.Finish();
}

int StartListener(faulttest::ChildProcess& child, int port, int generation) {
    if (!child.Start("Listener", {{"MIREL_FAULT_PORT", std::to_string(port)},
                                  {"MIREL_FAULT_GENERATION", std::to_string(generation)}})) {
        return 0;
    }
    const std::optional<std::string> opened = child.ReadLine("port ");
    return opened ? std::atoi(opened->c_str()) : 0;
}

// One client API object of this process and what it heard.
struct Client {
    Recorder events;
    CMirelApi* api = nullptr;
    int tag = 0;

    size_t Count(const std::string& kind, int status) {
        size_t n = 0;
        for (const Event& e : events.All(kind)) {
            n += e.status == status ? 1 : 0;
        }
        return n;
    }
    // Connects, subscribes, and waits for a row of the generation; the SID,
    // or -1.
    int ConnectAndSubscribe(int port, int generation) {
        const size_t ups = Count("onConnectionStatus", MIRELAPI_STATUS_UP);
        if (api->connectService("127.0.0.1", port, tag) != 1 ||
            !WaitUntil([&] { return Count("onConnectionStatus", MIRELAPI_STATUS_UP) == ups + 1; })) {
            return -1;
        }
        int SID = -1;
        if (api->subscribe(&SID, kClass, MIRELAPI_ASCII, "ACME", 4, tag + 1) != 1) {
            return -1;
        }
        const std::string wanted = "generation " + std::to_string(generation) + " ";
        const bool heard = WaitUntil([&] {
            for (const Event& e : events.All("onSubscribeData")) {
                if (e.id == SID && e.data.rfind(wanted, 0) == 0) {
                    return true;
                }
            }
            return false;
        });
        return heard ? SID : -1;
    }
};

TEST(FaultListenerRestart, EachClientHearsTheLossOnceThenConnectsAndSubscribesAgain) {
    faulttest::ChildProcess first;
    const int port = StartListener(first, 0, 1);
    ASSERT_NE(0, port);

    int pool = -1;
    ASSERT_EQ(1, MirelApi_CreateThreadPool(2, &pool));
    Client clients[3];
    for (int i = 0; i < 3; ++i) {
        clients[i].tag = 10 * (i + 1);
        ASSERT_EQ(1, MirelApi_CreateAPI(pool, &clients[i].events, &clients[i].api));
    }
    int before[3];
    int TIDs[3];
    int IDs[3];
    for (int i = 0; i < 3; ++i) {
        Client& c = clients[i];
        before[i] = c.ConnectAndSubscribe(port, 1);
        ASSERT_GE(before[i], 0) << "client " << i;
        ASSERT_EQ(1, c.api->createTransaction(&TIDs[i], c.tag + 2));
        ASSERT_EQ(1, c.api->submit(TIDs[i], "Fault.Order", MIRELAPI_ASCII, "BUY", 3));
        ASSERT_EQ(1, c.api->inquire(&IDs[i], "Fault.History", MIRELAPI_ASCII, "ACME", 4, c.tag + 3));
    }

    ASSERT_TRUE(first.Kill());
    for (Client& c : clients) {
        EXPECT_TRUE(WaitUntil([&] { return c.Count("onConnectionStatus", MIRELAPI_STATUS_DOWN) == 1; }));
    }

    faulttest::ChildProcess second;
    ASSERT_EQ(port, StartListener(second, port, 2));
    int after[3];
    for (int i = 0; i < 3; ++i) {
        after[i] = clients[i].ConnectAndSubscribe(port, 2);
        ASSERT_GE(after[i], 0) << "client " << i;
    }

    for (int i = 0; i < 3; ++i) {
        Client& c = clients[i];
        EXPECT_EQ(1u, c.Count("onConnectionStatus", MIRELAPI_STATUS_DOWN)) << "client " << i;
        EXPECT_EQ(2u, c.Count("onConnectionStatus", MIRELAPI_STATUS_UP)) << "client " << i;
        const std::vector<Event> statuses = c.events.All("onSubscriptionStatus");
        ASSERT_EQ(1u, statuses.size()) << "client " << i;
        EXPECT_EQ(before[i], statuses[0].id);
        EXPECT_EQ(MIRELAPI_STATUS_CRASH, statuses[0].status);
        EXPECT_EQ(c.tag + 1, statuses[0].tag);
        const std::vector<Event> transactions = c.events.All("onTransactionStatus");
        ASSERT_EQ(1u, transactions.size()) << "client " << i;
        EXPECT_EQ(TIDs[i], transactions[0].id);
        EXPECT_EQ(MIRELAPI_STATUS_CRASH, transactions[0].status);
        EXPECT_EQ(c.tag + 2, transactions[0].tag);
        const std::vector<Event> items = c.events.All("onInquireData");
        ASSERT_EQ(1u, items.size()) << "client " << i;
        EXPECT_EQ(IDs[i], items[0].id);
        EXPECT_EQ(MIRELAPI_CHAIN_BROKEN, items[0].chain);
        EXPECT_EQ(c.tag + 3, items[0].tag);
        // Nothing of the first generation arrives on the new subscription.
        for (const Event& e : c.events.All("onSubscribeData")) {
            if (e.id == after[i]) {
                EXPECT_EQ(0u, e.data.rfind("generation 2 ", 0)) << e.data;
            }
        }
    }

    for (Client& c : clients) {
        EXPECT_EQ(1, c.api->disconnect());
        EXPECT_EQ(1, MirelApi_DestroyAPI(c.api));
    }
    EXPECT_EQ(1, MirelApi_DestroyThreadPool(pool));
    EXPECT_EQ(0, second.Finish());
}

}  // namespace
