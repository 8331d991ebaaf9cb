// A MirelApi client for mirel_demo_listener: it connects to 127.0.0.1:port,
// subscribes to "Demo.Quotes", inquires "Demo.History", submits an order,
// prints everything that arrives (statuses, replies and chains by name), and
// once it has seen three updates, the whole inquiry chain and the order's
// answer, unsubscribes, disconnects and tears down.
//
//     mirel_demo_client port
//     mirel_demo_client --bus
//
// With --bus it connects to the bus of the installation named by
// "ORVANTA_INSTALLATION_PATH" instead (application 7, the listener's), and
// subscribes and inquires on the group "Demo.Group"; the bus carries no
// orders, so none is submitted.
//
// Exit status 0 when all the expected traffic arrived within 10 s.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "consumer/event_manager_base.h"
#include "demo_print.h"
#include "mirelapi/mirelapi.h"

namespace {

using demo::ChainName;
using demo::Print;
using demo::ReplyName;
using demo::StatusName;
using demo::Text;

// What has arrived so far; the callbacks run on the library's connection
// thread, the main thread waits on it. Once the client tears down, the
// reports of its own disconnection are the expected ones and say so. The
// callbacks a client does not use keep the empty bodies of EventManagerBase.
class DemoClient : public EventManagerBase {
public:
    struct Progress {
        bool up = false;
        bool down = false;
        bool subscribed = false;
        bool live = false;  // the subscription's status is UP
        int updates = 0;
        bool chainEnded = false;
        bool orderAnswered = false;
        bool unsubscribed = false;
        bool tearingDown = false;
    };

    template <class Condition>
    bool waitFor(Condition condition, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_until(lock, deadline, [&] { return condition(m_progress); });
    }

    void beginTeardown() {
        update([](Progress& p) { p.tearingDown = true; });
    }

    void onConnectionStatus(int status, int tag) override {
        Print("connection %s (tag %d)%s", StatusName(status).c_str(), tag,
              expectedAtTeardown(status == MIRELAPI_STATUS_DOWN, "the client disconnected").c_str());
        update([&](Progress& p) { (status == MIRELAPI_STATUS_UP ? p.up : p.down) = true; });
    }
    void onServiceOperationalStatus(int status, int appID, const char* market, const char* member,
                                    int) override {
        Print("service %d market %s member %s status %s", appID, market, member, StatusName(status).c_str());
    }
    void onSubscribeResponse(int SID, int reply, int, const char*, int, int replyCode, const char*,
                             const char* spec, int) override {
        Print("subscribe answer SID %d reply %s code %d: %s", SID, ReplyName(reply).c_str(), replyCode, spec);
        update([&](Progress& p) { p.subscribed = reply == MIRELAPI_OK; });
    }
    void onSubscribeData(int SID, const char* className, int, const char* data, int bytes, int) override {
        Print("data SID %d %s: %s", SID, className, Text(data, bytes).c_str());
        update([](Progress& p) { ++p.updates; });
    }
    void onUnsubscribeResponse(int SID, int reply, int, const char*, int, int, const char*, const char* spec,
                               int) override {
        Print("unsubscribe answer SID %d reply %s: %s", SID, ReplyName(reply).c_str(), spec);
        update([](Progress& p) { p.unsubscribed = true; });
    }
    void onInquireResponse(int ID, int reply, int, const char*, int, int, const char*, const char* spec,
                           int) override {
        Print("inquiry answer ID %d reply %s: %s", ID, ReplyName(reply).c_str(), spec);
    }
    void onInquireData(int ID, const char* className, int, const char* data, int bytes, int chain,
                       int) override {
        Print("inquiry item ID %d %s: %s (chain %s)", ID, className, Text(data, bytes).c_str(),
              ChainName(chain).c_str());
        update([&](Progress& p) { p.chainEnded = p.chainEnded || chain != MIRELAPI_CHAIN_CONTINUE; });
    }
    void onSubmitResponse(int TID, int reply, int, const char* data, int bytes, int, const char*, const char*,
                          int) override {
        Print("order answer TID %d reply %s: %s", TID, ReplyName(reply).c_str(), Text(data, bytes).c_str());
        update([](Progress& p) { p.orderAnswered = true; });
    }
    void onTransactionStatus(int TID, int status, int) override {
        Print("transaction TID %d status %s%s", TID, StatusName(status).c_str(),
              expectedAtTeardown(status == MIRELAPI_STATUS_CRASH,
                                 "a transaction still open at the disconnection ends so")
                  .c_str());
    }
    void onSubscriptionStatus(int SID, int status, int) override {
        Print("subscription SID %d status %s%s", SID, StatusName(status).c_str(),
              expectedAtTeardown(status == MIRELAPI_STATUS_CRASH,
                                 "a subscription still open at the disconnection ends so")
                  .c_str());
        update([&](Progress& p) { p.live = p.live || status == MIRELAPI_STATUS_UP; });
    }
    void onServiceConnectionStatus(int status, int) override {
        Print("service connection status %s", StatusName(status).c_str());
    }

private:
    // The note for a report that the client's own teardown brings about.
    std::string expectedAtTeardown(bool teardownReport, const char* why) {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_progress.tearingDown && teardownReport ? std::string(" (expected: ") + why + ")" : "";
    }

    template <class Change>
    void update(Change change) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            change(m_progress);
        }
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    Progress m_progress;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s port | --bus\n", argv[0]);
        return 2;
    }
    demo::g_prefix = "[client]   ";
    demo::TraceFromEnvironment();
    const bool bus = std::string(argv[1]) == "--bus";
    const int port = bus ? 0 : std::atoi(argv[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    using Progress = DemoClient::Progress;

    int pool = -1;
    if (MirelApi_CreateThreadPool(1, &pool) != 1) {
        Print("cannot create the thread pool");
        return 1;
    }
    DemoClient client;
    CMirelApi* api = nullptr;
    if (MirelApi_CreateAPI(pool, &client, &api) != 1) {
        Print("cannot create the API object");
        MirelApi_DestroyThreadPool(pool);
        return 1;
    }

    const bool connected =
        bus ? api->connectBus(nullptr, 0, 3, 7, 7) == 1 : api->connectService("127.0.0.1", port, 7) == 1;
    bool ok = connected && client.waitFor([](const Progress& p) { return p.up || p.down; }, deadline) &&
              client.waitFor([](const Progress& p) { return p.up; }, deadline);
    int SID = -1;
    if (ok && bus) {
        // The inquiry goes to the listener serving the group, once it does.
        int ID = -1;
        ok = api->subscribeBus(&SID, "Demo.Group", "Demo.Quotes", MIRELAPI_ASCII, "ACME", 4, 11) == 1 &&
             client.waitFor([](const Progress& p) { return p.live; }, deadline) &&
             api->inquireBus(&ID, "Demo.Group", "Demo.History", MIRELAPI_ASCII, "ACME", 4, 12) == 1;
        Print("sent subscribe SID %d, inquire ID %d over the bus", SID, ID);
    } else if (ok) {
        int ID = -1;
        int TID = -1;
        const char order[] = "BUY 100 ACME";
        ok = api->subscribe(&SID, "Demo.Quotes", MIRELAPI_ASCII, "ACME", 4, 11) == 1 &&
             api->inquire(&ID, "Demo.History", MIRELAPI_ASCII, "ACME", 4, 12) == 1 &&
             api->createTransaction(&TID, 13) == 1 &&
             api->submit(TID, "Demo.Order", MIRELAPI_ASCII, order, sizeof order - 1) == 1;
        Print("sent subscribe SID %d, inquire ID %d, submit TID %d", SID, ID, TID);
    }
    ok = ok && client.waitFor(
                   [bus](const Progress& p) {
                       return p.subscribed && p.updates >= 3 && p.chainEnded && (bus || p.orderAnswered);
                   },
                   deadline);
    ok = ok && api->unsubscribe(SID) == 1 &&
         client.waitFor([](const Progress& p) { return p.unsubscribed; }, deadline);

    client.beginTeardown();
    if (ok && bus) {
        Print("disconnecting: the expected report follows: DOWN for the bus connection");
    } else if (ok) {
        Print(
            "disconnecting: the expected reports follow: CRASH for the order's transaction, still open, "
            "and DOWN for the connection");
    }
    api->disconnect();
    MirelApi_DestroyAPI(api);
    MirelApi_DestroyThreadPool(pool);
    Print(ok ? "all expected traffic arrived" : "expected traffic did not arrive in time");
    return ok ? 0 : 1;
}
