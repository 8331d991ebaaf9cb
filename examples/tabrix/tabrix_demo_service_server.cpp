// The Tabrix demo's service server: a MirelApi listener that Tabrix connects
// to once it has loaded its configuration. It subscribes over that
// connection to the instrument ACME of the class "Demo.Prices" and prints
// the answer, the row and each update field by field; then unsubscribes.
//
//     tabrix_demo_service_server <port-file> [updates]
//
// It listens on a port the system gave a moment before and writes it to
// port-file once it listens. While the workbook is not yet bound, Tabrix
// refuses the subscription ("Source not available"); it is asked again
// every second. Ends with 0 once the row and the number of updates asked
// for (3 by default) have come, 1 when they have not come within 150 s or
// the connection was lost first. MIREL_DEMO_TRACE_LEVEL (0 to 4) prints
// the library's traces.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "consumer/event_manager_base.h"
#include "demo_listen.h"
#include "demo_print.h"
#include "demo_records.h"
#include "mirelapi/mirelapi.h"

namespace {

using demo::Print;
using demo::ReplyName;
using demo::Shown;
using demo::StatusName;
using Clock = std::chrono::steady_clock;

struct Reply {
    int reply = 0;
    int code = 0;
    std::string spec;
};

// What the callbacks saw, for the main thread to wait on. The callbacks run
// on the library's selector thread.
class ServiceServer : public EventManagerBase {
public:
    void onListenerConnection(int conn, int status, int) override {
        Print("connection %d %s", conn, StatusName(status).c_str());
        std::lock_guard<std::mutex> hold(m_lock);
        if (status == MIRELAPI_STATUS_UP && m_conn < 0) {
            m_conn = conn;
        } else if (status != MIRELAPI_STATUS_UP && conn == m_conn) {
            m_lost = true;
        }
        m_changed.notify_all();
    }
    void onSubscribeResponse(int SID, int reply, int, const char*, int, int replyCode, const char*,
                             const char* spec, int) override {
        Print("answer      SID %d: %s, code %d, \"%s\"", SID, ReplyName(reply).c_str(), replyCode,
              spec != nullptr ? spec : "");
        std::lock_guard<std::mutex> hold(m_lock);
        m_answers[SID] = Reply{reply, replyCode, spec != nullptr ? spec : ""};
        m_changed.notify_all();
    }
    // The first record is the whole row; each later one holds the fields
    // that changed.
    void onSubscribeData(int SID, const char* className, int, const char* data, int bytes, int) override {
        std::lock_guard<std::mutex> hold(m_lock);
        const int seen = m_data[SID]++;
        if (seen == 0) {
            Print("row         SID %d class %s: %s", SID, className, Shown(data, bytes).c_str());
        } else {
            Print("update %-4d SID %d class %s: %s", seen, SID, className, Shown(data, bytes).c_str());
        }
        m_changed.notify_all();
    }
    void onSubscriptionStatus(int SID, int status, int) override {
        Print("status      SID %d: %s", SID, StatusName(status).c_str());
    }
    void onUnsubscribeResponse(int SID, int reply, int, const char*, int, int replyCode, const char*,
                               const char* spec, int) override {
        Print("unsubscribed SID %d: %s, code %d, \"%s\"", SID, ReplyName(reply).c_str(), replyCode,
              spec != nullptr ? spec : "");
        std::lock_guard<std::mutex> hold(m_lock);
        m_unsubscribed[SID] = true;
        m_changed.notify_all();
    }

    // Waits until the condition holds (true), the connection is lost or the
    // deadline passes (false). The condition is checked under the lock.
    template <typename Condition>
    bool WaitUntil(Clock::time_point deadline, Condition condition) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait_until(hold, deadline, [&] { return m_lost || condition(); });
        return !m_lost && condition();
    }
    // Waits up to a while for the connection to be lost: true when it was.
    bool Lost(Clock::duration wait) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, wait, [&] { return m_lost; });
    }

    // Read under the lock, from WaitUntil's condition only.
    int conn() const { return m_conn; }
    const Reply* answer(int SID) const {
        auto it = m_answers.find(SID);
        return it == m_answers.end() ? nullptr : &it->second;
    }
    int data(int SID) const {
        auto it = m_data.find(SID);
        return it == m_data.end() ? 0 : it->second;
    }
    bool unsubscribed(int SID) const { return m_unsubscribed.count(SID) != 0; }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_conn = -1;  // the first connection; ids start at 0
    bool m_lost = false;
    std::map<int, Reply> m_answers;
    std::map<int, int> m_data;
    std::map<int, bool> m_unsubscribed;
};

// Subscribes until Tabrix accepts, then waits for the row and the updates:
// true when they came.
bool Serve(ServiceServer& server, CMirelApiListener* listener, int updates, Clock::time_point deadline) {
    int conn = -1;
    if (!server.WaitUntil(deadline, [&] { return (conn = server.conn()) >= 0; })) {
        Print("Tabrix did not connect");
        return false;
    }
    const std::string key = demo::Record({{"INSTRUMENT", demo::kInstrument}});
    int SID = 0;
    for (;;) {
        // Printed first: the answer may come before subscribe returns.
        Print("subscribe   class %s: %s", demo::kSubscribeClassName,
              Shown(key.data(), static_cast<int>(key.size())).c_str());
        if (listener->subscribe(conn, &SID, demo::kSubscribeClassName, MIRELAPI_ASCII, key.data(),
                                static_cast<int>(key.size()), 0) != 1) {
            Print("subscribe failed");
            return false;
        }
        int reply = 0;
        if (!server.WaitUntil(deadline, [&] {
                const Reply* answer = server.answer(SID);
                if (answer != nullptr) {
                    reply = answer->reply;
                }
                return answer != nullptr;
            })) {
            Print("no answer to SID %d", SID);
            return false;
        }
        if (reply == 1) {
            break;
        }
        if (Clock::now() + std::chrono::seconds(1) > deadline || server.Lost(std::chrono::seconds(1))) {
            Print("the subscription was not accepted");
            return false;
        }
        Print("asking again");
    }
    if (!server.WaitUntil(deadline, [&] { return server.data(SID) >= 1 + updates; })) {
        Print("the row and %d updates did not come", updates);
        return false;
    }
    Print("served: the row and %d updates", updates);
    if (listener->unsubscribe(SID) == 1) {
        server.WaitUntil(std::min(deadline, Clock::now() + std::chrono::seconds(10)),
                         [&] { return server.unsubscribed(SID); });
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    demo::g_prefix = "[service]  ";
    const int updates = argc > 2 ? std::atoi(argv[2]) : 3;
    if (argc < 2 || argc > 3 || updates < 1) {
        Print("usage: tabrix_demo_service_server <port-file> [updates]");
        return 2;
    }
    demo::TraceFromEnvironment();

    ServiceServer server;
    demo::PortFileListener listening(server);
    if (listening.Listen(argv[1]) == 0) {
        return 1;
    }
    return Serve(server, listening.Listener(), updates, Clock::now() + std::chrono::seconds(150)) ? 0 : 1;
}
