// A MirelApi listener that serves the data class "Demo.Quotes". Like every
// listener it listens on every address of this computer; the demo client
// connects to it on 127.0.0.1.
//
// It answers each subscription with the first row and then sends an update
// every 200 ms, answers each inquiry with a chain of three items, and answers
// each submit. It prints every request it receives and every answer it sends,
// and ends once its first client has gone (or after 20 s), tearing everything
// down in reverse order.
//
//     mirel_demo_listener [port-file]
//     mirel_demo_listener --bus [port-file]
//
// The port is one the system gave a moment before; it is printed, and
// written to port-file when one is named. MIREL_DEMO_TRACE_LEVEL (0 to 4) prints
// the library's traces to standard error.
//
// With --bus it serves the same class over the bus of the installation named
// by "ORVANTA_INSTALLATION_PATH" (application 7) instead: its clients ask
// for a group, which it then publishes on, and its first client has gone
// once the group's last subscriber has left; the port file then holds 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "consumer/event_manager_base.h"
#include "demo_listen.h"
#include "demo_print.h"
#include "mirelapi/mirelapi.h"

namespace {

using demo::ChainName;
using demo::Print;
using demo::StatusName;

struct Subscription {
    int conn;
    int SID;
};

// The callbacks run on the library's selector thread; the listener answers
// straight from them, which the library allows. The callbacks a listener
// does not use keep the empty bodies of EventManagerBase.
class DemoServer : public EventManagerBase {
public:
    CMirelApiListener* listener = nullptr;
    bool bus = false;
    std::atomic<int> clientsSeen{0};
    std::atomic<int> clientsGone{0};

    std::vector<Subscription> subscriptions() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_subscriptions;
    }

    void onListenerConnection(int conn, int status, int tag) override {
        Print("connection %d %s (tag %d)%s", conn, StatusName(status).c_str(), tag,
              status == MIRELAPI_STATUS_DOWN ? " (expected at the end: the client has gone)" : "");
        if (bus) {
            return;  // the bus itself; its clients show in their requests
        }
        if (status == MIRELAPI_STATUS_UP) {
            ++clientsSeen;
        } else {
            std::lock_guard<std::mutex> lock(m_lock);
            std::erase_if(m_subscriptions, [conn](const Subscription& s) { return s.conn == conn; });
            ++clientsGone;
        }
    }
    void onSubscribeRequest(int conn, int SID, const char* className, int, const char* data, int bytes,
                            int) override {
        const std::string key = data != nullptr ? std::string(data, static_cast<size_t>(bytes)) : "";
        Print("subscribe   conn %d SID %d class %s key %s", conn, SID, className, key.c_str());
        if (std::string(className) != "Demo.Quotes") {
            listener->subscribeResponse(conn, SID, 0, MIRELAPI_ASCII, nullptr, 0, -10, "", "Unknown class");
            Print("  -> refused: unknown class");
            return;
        }
        listener->subscribeResponse(conn, SID, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "Request solved");
        if (bus) {
            // The group now carries the updates, to every client that joins it.
            Print("  -> accepted: publishing on the group");
            ++clientsSeen;
            std::lock_guard<std::mutex> lock(m_lock);
            m_subscriptions.push_back({conn, SID});
            return;
        }
        const std::string row = key + " bid=100.00 ask=100.10";
        listener->notifyData(conn, SID, className, MIRELAPI_ASCII, row.c_str(), static_cast<int>(row.size()));
        Print("  -> accepted, first row: %s", row.c_str());
        std::lock_guard<std::mutex> lock(m_lock);
        m_subscriptions.push_back({conn, SID});
    }
    void onUnsubscribeRequest(int conn, int SID, int) override {
        Print("unsubscribe conn %d SID %d", conn, SID);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            std::erase_if(m_subscriptions,
                          [&](const Subscription& s) { return s.conn == conn && s.SID == SID; });
        }
        listener->unsubscribeResponse(conn, SID, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "Unsubscribed");
        Print("  -> unsubscribed");
        if (bus) {
            ++clientsGone;  // the group's last subscriber has left
        }
    }
    void onInquireRequest(int conn, int ID, const char* className, int, const char*, int, int) override {
        Print("inquire     conn %d ID %d class %s", conn, ID, className);
        listener->inquireResponse(conn, ID, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "Request solved");
        const char* items[] = {"09:00 100.00", "10:00 100.05", "11:00 100.10"};
        for (int i = 0; i < 3; ++i) {
            const int chain = i < 2 ? MIRELAPI_CHAIN_CONTINUE : MIRELAPI_CHAIN_END;
            listener->inquireData(conn, ID, className, MIRELAPI_ASCII, items[i],
                                  static_cast<int>(std::char_traits<char>::length(items[i])), chain);
            Print("  -> item %d: %s (chain %s)", i + 1, items[i], ChainName(chain).c_str());
        }
    }
    void onSubmitRequest(int conn, int TID, const char* className, int, const char* data, int bytes,
                         int) override {
        const std::string order = data != nullptr ? std::string(data, static_cast<size_t>(bytes)) : "";
        Print("submit      conn %d TID %d class %s: %s", conn, TID, className, order.c_str());
        const char answer[] = "order accepted";
        listener->submitResponse(conn, TID, 1, MIRELAPI_ASCII, answer, sizeof answer - 1, 0, "",
                                 "Request solved");
        Print("  -> %s", answer);
    }
    void onContextActivationRequest(int conn, const char* context, const char* user, const char*,
                                    int) override {
        Print("context activation conn %d context %s user %s", conn, context, user);
    }
    void onDestroyTransactionRequest(int conn, int TID, int) override {
        Print("destroy transaction conn %d TID %d", conn, TID);
    }

private:
    std::mutex m_lock;
    std::vector<Subscription> m_subscriptions;
};

}  // namespace

int main(int argc, char** argv) {
    constexpr int kListenTag = 1;
    constexpr auto kLifetime = std::chrono::seconds(20);
    demo::g_prefix = "[listener] ";
    demo::TraceFromEnvironment();

    int pool = -1;
    if (MirelApi_CreateThreadPool(2, &pool) != 1) {
        Print("cannot create the thread pool");
        return 1;
    }
    DemoServer server;
    CMirelApiListener* listener = nullptr;
    if (MirelApi_CreateListener(pool, &server, &listener) != 1) {
        Print("cannot create the listener");
        MirelApi_DestroyThreadPool(pool);
        return 1;
    }
    server.listener = listener;
    server.bus = argc > 1 && std::string(argv[1]) == "--bus";

    const int port = server.bus ? 0 : demo::FreePort();
    const bool listening = server.bus ? listener->startBusListening(0, 0, 7, kListenTag) == 1
                                      : port != 0 && listener->startTCPListening(port, kListenTag) == 1;
    if (!listening) {
        Print("cannot listen");
        MirelApi_DestroyListener(listener);
        MirelApi_DestroyThreadPool(pool);
        return 1;
    }
    if (server.bus) {
        Print("serving application 7 on the bus of the installation");
    } else {
        // Every connection hears the status now, and each new one on arrival.
        listener->serviceOperationalStatus(42, "DEMO", "XDEM", MIRELAPI_STATUS_UP);
        Print("listening on port %d of every address; the demo client connects to 127.0.0.1:%d", port, port);
    }
    // The port file tells a script that the listener is ready (0 on the bus).
    const int portFileArgument = server.bus ? 2 : 1;
    if (argc > portFileArgument) {
        demo::WritePortFile(argv[portFileArgument], port);
    }

    // Updates for every live subscription until the first client has gone.
    const auto end = std::chrono::steady_clock::now() + kLifetime;
    int tick = 0;
    while (std::chrono::steady_clock::now() < end && !(server.clientsSeen > 0 && server.clientsGone > 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++tick;
        for (const Subscription& s : server.subscriptions()) {
            char row[64];
            const int bytes = std::snprintf(row, sizeof row, "ACME bid=%d.%02d ask=%d.%02d", 100 + tick / 100,
                                            tick % 100, 100 + tick / 100, (tick + 10) % 100);
            const int sent =
                server.bus
                    ? listener->notifyBusData(s.conn, s.SID, tick, "Demo.Quotes", MIRELAPI_ASCII, row, bytes)
                    : listener->notifyData(s.conn, s.SID, "Demo.Quotes", MIRELAPI_ASCII, row, bytes);
            if (sent == 1) {
                Print("update      conn %d SID %d: %s", s.conn, s.SID, row);
            }
        }
    }
    const bool served = server.clientsSeen > 0 && server.clientsGone > 0;

    listener->stopListening();
    MirelApi_DestroyListener(listener);
    MirelApi_DestroyThreadPool(pool);
    Print(served ? "client served; stopped" : "no client came and went; stopped");
    return served ? 0 : 1;
}
