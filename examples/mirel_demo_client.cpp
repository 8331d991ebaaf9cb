// A MirelApi client for mirel_demo_listener: it connects to 127.0.0.1:port,
// subscribes to "Demo.Quotes", inquires "Demo.History", submits an order,
// prints everything that arrives, and once it has seen three updates, the
// whole inquiry chain and the order's answer, unsubscribes, disconnects and
// tears down.
//
//     mirel_demo_client port
//
// Exit status 0 when all the expected traffic arrived within 10 s.
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "mirelapi/mirelapi.h"

namespace {

std::mutex g_print;

__attribute__((format(printf, 1, 2))) void Print(const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_print);
    std::va_list args;
    va_start(args, format);
    std::printf("[client]   ");
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
}

std::string Text(const char* data, int bytes) {
    return data != nullptr && bytes > 0 ? std::string(data, static_cast<size_t>(bytes)) : std::string();
}

// What has arrived so far; the callbacks run on the library's connection
// thread, the main thread waits on it.
class DemoClient : public CMirelApiEventManager {
public:
    struct Progress {
        bool up = false;
        bool down = false;
        bool subscribed = false;
        int updates = 0;
        bool chainEnded = false;
        bool orderAnswered = false;
        bool unsubscribed = false;
    };

    template <class Condition>
    bool waitFor(Condition condition, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_until(lock, deadline, [&] { return condition(m_progress); });
    }

    void onConnectionStatus(int status, int tag) override {
        Print("connection %s (tag %d)", status == MIRELAPI_STATUS_UP ? "up" : "down", tag);
        update([&](Progress& p) { (status == MIRELAPI_STATUS_UP ? p.up : p.down) = true; });
    }
    void onServiceOperationalStatus(int status, int appID, const char* market, const char* member,
                                    int) override {
        Print("service %d market %s member %s status %d", appID, market, member, status);
    }
    void onSubscribeResponse(int SID, int reply, int, const char*, int, int replyCode, const char*,
                             const char* spec, int) override {
        Print("subscribe answer SID %d reply %d code %d: %s", SID, reply, replyCode, spec);
        update([&](Progress& p) { p.subscribed = reply == 1; });
    }
    void onSubscribeData(int SID, const char* className, int, const char* data, int bytes, int) override {
        Print("data SID %d %s: %s", SID, className, Text(data, bytes).c_str());
        update([](Progress& p) { ++p.updates; });
    }
    void onUnsubscribeResponse(int SID, int reply, int, const char*, int, int, const char*, const char* spec,
                               int) override {
        Print("unsubscribe answer SID %d reply %d: %s", SID, reply, spec);
        update([](Progress& p) { p.unsubscribed = true; });
    }
    void onInquireResponse(int ID, int reply, int, const char*, int, int, const char*, const char* spec,
                           int) override {
        Print("inquiry answer ID %d reply %d: %s", ID, reply, spec);
    }
    void onInquireData(int ID, const char* className, int, const char* data, int bytes, int chain,
                       int) override {
        Print("inquiry item ID %d %s: %s%s", ID, className, Text(data, bytes).c_str(),
              chain == MIRELAPI_CHAIN_CONTINUE ? "" : " (end)");
        update([&](Progress& p) { p.chainEnded = p.chainEnded || chain != MIRELAPI_CHAIN_CONTINUE; });
    }
    void onSubmitResponse(int TID, int reply, int, const char* data, int bytes, int, const char*, const char*,
                          int) override {
        Print("order answer TID %d reply %d: %s", TID, reply, Text(data, bytes).c_str());
        update([](Progress& p) { p.orderAnswered = true; });
    }
    void onTransactionStatus(int TID, int status, int) override {
        Print("transaction %d status %d", TID, status);
    }
    void onSubscriptionStatus(int SID, int status, int) override {
        Print("subscription %d status %d", SID, status);
    }
    void onServiceConnectionStatus(int status, int) override {
        Print("service connection status %d", status);
    }

    // Requests a server forwards to its clients, and bus callbacks: not used.
    void onGatewayContextStatus(int, int) override {}
    void onListenerConnection(int, int, int) override {}
    void onContextActivationRequest(int, const char*, const char*, const char*, int) override {}
    void onSubmitRequest(int, int, const char*, int, const char*, int, int) override {}
    void onDestroyTransactionRequest(int, int, int) override {}
    void onSubscribeRequest(int, int, const char*, int, const char*, int, int) override {}
    void onUnsubscribeRequest(int, int, int) override {}
    void onInquireRequest(int, int, const char*, int, const char*, int, int) override {}
    void onBusGroupMembership(int32_t, int32_t, int32_t, int32_t) override {}
    void onBusGroupData(const char*, int, const char*, int, int) override {}
    void onBusPrivateData(const char*, const char*, int, const char*, int, int) override {}
    void onInquireRequestEx(int, int, const char*, int, const char*, int, int) override {}

private:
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
        std::fprintf(stderr, "usage: %s port\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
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

    bool ok = api->connectService("127.0.0.1", port, 7) == 1 &&
              client.waitFor([](const Progress& p) { return p.up || p.down; }, deadline) &&
              client.waitFor([](const Progress& p) { return p.up; }, deadline);
    int SID = -1;
    if (ok) {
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
                   [](const Progress& p) {
                       return p.subscribed && p.updates >= 3 && p.chainEnded && p.orderAnswered;
                   },
                   deadline);
    ok = ok && api->unsubscribe(SID) == 1 &&
         client.waitFor([](const Progress& p) { return p.unsubscribed; }, deadline);

    api->disconnect();
    MirelApi_DestroyAPI(api);
    MirelApi_DestroyThreadPool(pool);
    Print(ok ? "all expected traffic arrived" : "expected traffic did not arrive in time");
    return ok ? 0 : 1;
}
