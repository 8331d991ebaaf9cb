// The Tabrix tests' configuration server: a MirelApi listener on 127.0.0.1
// that records every request (class, data type, exact bytes) and answers
// logins and inquiries from a script; and the main dialog's part that the
// configuration connection uses, with a spread-manager thread that
// acknowledges and records every message posted to it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/config_conn_mng.h"
#include "app/config_dialog.h"
#include "app/mirel_api_instance.h"
#include "app/platform/message_thread.h"
#include "app/post_records.h"
#include "mirelapi/mirelapi.h"
#include "recording_event_manager.h"
#include "wait_for.h"

// A port of 127.0.0.1 that was free a moment ago.
inline int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// A configuration file for the tests: one configuration server (A)
// at 127.0.0.1:port, the log at DEBUG, a login cipher; generic adds lines
// to [GENERIC_SETTINGS]; services names more servers of the list on
// 127.0.0.1, each with its port; sections adds whole sections.
inline std::string TabrixTestConfig(int port, const std::string& generic = "",
                                    const std::vector<std::pair<std::string, int>>& services = {},
                                    const std::string& sections = "") {
    std::string list = "A", described;
    for (const auto& [name, servicePort] : services) {
        list += ";" + name;
        described += "[" + name + "]\nTCP_IP=127.0.0.1\nCFG_TCP_PORT=" + std::to_string(servicePort) + "\n";
    }
    return "[GENERIC_SETTINGS]\nTCP_PORT_LSNR=7000\nSERVER_LIST=" + list + "\n" + generic +
           "[LOG_SETTINGS]\nLOG_FILE=Tabrix.log\nLOG_LEVEL=DEBUG\n[A]\nTCP_IP=127.0.0.1\nCFG_TCP_PORT=" +
           std::to_string(port) + "\n" + described +
           "[CONNECTION_SETTINGS]\n"
           "[LOGIN_CIPHER]\nCIPHER=DES-CBC\nKEY=0123456789abcdef\nIV=fedcba9876543210\n" +
           sections;
}

// A field record of the given fields, in order, as the configuration server
// and the service servers write them.
inline std::string FieldRecord(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out(1, '\x1b');
    for (const auto& [name, value] : fields) {
        out.append(name).append(1, '\x19');
        out.append(value).append(1, '\x1b');
    }
    return out;
}

struct ServerRequest {
    std::string kind;  // "submit" or "inquire"
    int32_t id = 0;
    std::string className;
    int dataType = -1;
    std::string bytes;
};

// One inquiry answer: the response, then the data items with their chains.
struct InquiryScript {
    int reply = MIRELAPI_OK;
    std::vector<std::pair<std::string, int>> items;
};

// An answer that ends at once with no data.
inline const InquiryScript kNoDataAnswer{MIRELAPI_OK, {{"", MIRELAPI_CHAIN_NO_DATA}}};

// The callbacks it does not answer are only recorded, by its base.
class FakeConfigServer : public mireltest::RecordingEventManager {
public:
    FakeConfigServer() { Start(0); }
    ~FakeConfigServer() override { Stop(); }

    // Listens again on the same port (after Stop).
    void Start(int port) {
        ASSERT_EQ(MirelApi_CreateThreadPool(1, &m_pool), 1);
        ASSERT_EQ(MirelApi_CreateListener(m_pool, this, &m_listener), 1);
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
            const int candidate = port != 0 ? port : FreeLoopbackPort();
            if (candidate != 0 && m_listener->startTCPListening(candidate, 1) == 1)
                m_port = candidate;
        }
        ASSERT_NE(m_port, 0);
    }
    // Drops every client and stops listening; the port is kept for Start.
    int Stop() {
        const int port = m_port;
        if (m_listener != nullptr) {
            MirelApi_DestroyListener(m_listener);
            MirelApi_DestroyThreadPool(m_pool);
            m_listener = nullptr;
        }
        m_port = 0;
        return port;
    }
    int Port() const { return m_port; }

    void SetLoginAnswer(int reply, const std::string& spec) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_loginReply = reply;
        m_loginSpec = spec;
    }
    void SetInquiry(const std::string& className, const InquiryScript& script) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_inquiries[className] = script;
    }
    // The answer to the inquiries of the class whose request holds part;
    // it comes before the class's own answer, the first match wins, and the
    // same class and part set again replace the answer.
    void SetInquiryFor(const std::string& className, const std::string& part, const InquiryScript& script) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (RequestInquiry& r : m_requestInquiries)
            if (r.className == className && r.part == part) {
                r.script = script;
                return;
            }
        m_requestInquiries.push_back({className, part, script});
    }
    // Sends the service status (type 20) to every client.
    void SendServiceStatus(int status) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (int conn : m_connections)
            m_listener->serviceConnectionStatus(conn, status);
    }

    std::vector<ServerRequest> Requests() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_requests;
    }
    std::vector<ServerRequest> RequestsOf(const std::string& className) {
        std::vector<ServerRequest> out;
        for (const ServerRequest& r : Requests())
            if (r.className == className)
                out.push_back(r);
        return out;
    }
    bool WaitRequests(const std::string& className, size_t count) {
        return WaitFor([&] { return RequestsOf(className).size() >= count; });
    }
    size_t Connections() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_connectionsSeen;
    }

    void onListenerConnection(int conn, int status, int) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (status == MIRELAPI_STATUS_UP) {
            m_connections.push_back(conn);
            ++m_connectionsSeen;
        }
    }
    void onSubmitRequest(int conn, int TID, const char* className, int dataType, const char* data, int bytes,
                         int) override {
        int reply;
        std::string spec;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_requests.push_back({"submit", TID, className, dataType, std::string(data, bytes)});
            reply = m_loginReply;
            spec = m_loginSpec;
        }
        if (std::string(className) == "Submit.MIRELAPI.AutenticateApplication")
            m_listener->submitResponse(conn, TID, reply, MIRELAPI_ASCII, "", 0, 0, "", spec.c_str());
    }
    void onInquireRequest(int conn, int ID, const char* className, int dataType, const char* data, int bytes,
                          int) override {
        const std::string request(data, bytes);
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_requests.push_back({"inquire", ID, className, dataType, request});
            for (Hold& h : m_holds)
                if (h.className == className && request.find(h.part) != std::string::npos) {
                    h.held.push_back({conn, ID, request});
                    return;
                }
        }
        Answer(conn, ID, className, request);
    }

    // The inquiries of the class whose request holds part wait unanswered
    // until ReleaseHeld with the same class and part.
    void HoldInquiries(const std::string& className, const std::string& part = "") {
        std::lock_guard<std::mutex> hold(m_lock);
        m_holds.push_back({className, part, {}});
    }
    // Answers the held inquiries, and the next ones at once.
    void ReleaseHeld(const std::string& className, const std::string& part = "") {
        std::vector<HeldInquiry> held;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            for (auto it = m_holds.begin(); it != m_holds.end(); ++it)
                if (it->className == className && it->part == part) {
                    held = std::move(it->held);
                    m_holds.erase(it);
                    break;
                }
        }
        for (const HeldInquiry& h : held)
            Answer(h.conn, h.id, className, h.request);
    }

private:
    void Answer(int conn, int ID, const std::string& className, const std::string& request) {
        InquiryScript script;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            bool chosen = false;
            for (const RequestInquiry& r : m_requestInquiries)
                if (!chosen && r.className == className && request.find(r.part) != std::string::npos) {
                    script = r.script;
                    chosen = true;
                }
            auto it = m_inquiries.find(className);
            if (!chosen && it == m_inquiries.end())
                return;
            if (!chosen)
                script = it->second;
        }
        m_listener->inquireResponse(conn, ID, script.reply, MIRELAPI_ASCII, "", 0, 0, "", "ERR:refused");
        for (const auto& [record, chain] : script.items)
            m_listener->inquireData(conn, ID, className.c_str(), MIRELAPI_ASCII, record.c_str(),
                                    static_cast<int>(record.size()), chain);
    }

    struct HeldInquiry {
        int conn;
        int id;
        std::string request;
    };
    struct Hold {
        std::string className;
        std::string part;
        std::vector<HeldInquiry> held;
    };

    int m_pool = -1;
    CMirelApiListener* m_listener = nullptr;
    int m_port = 0;
    std::mutex m_lock;
    std::vector<int> m_connections;
    size_t m_connectionsSeen = 0;
    std::vector<ServerRequest> m_requests;
    int m_loginReply = MIRELAPI_OK;
    std::string m_loginSpec = "OK:logged in";
    std::map<std::string, InquiryScript> m_inquiries;
    struct RequestInquiry {
        std::string className;
        std::string part;
        InquiryScript script;
    };
    std::vector<RequestInquiry> m_requestInquiries;
    std::vector<Hold> m_holds;
};

// One user class of a configuration: its single range on a sheet (none when
// sheet is empty: its ranges and mappings answers end with no data) and
// its fields with their columns, the key fields first.
struct UserClassScript {
    std::string name;
    std::string subscribeClass;
    std::string file;
    std::string sheet;
    int firstRow = 1, lastRow = 1, firstColumn = 1, lastColumn = 1;
    std::vector<std::pair<std::string, int>> keys;
    std::vector<std::pair<std::string, int>> fields;
};

// The request of a class's ranges or mappings inquiry.
inline std::string ClassInquiryRequest(const std::string& member, const std::string& user,
                                       const std::string& className) {
    return FieldRecord(
        {{"RequestedMember", member}, {"RequestedMirelOperator", user}, {"ClassName", className}});
}

// Scripts the user classes inquiry and each class's ranges and mappings.
inline void ScriptUserClasses(FakeConfigServer& server, const std::string& member, const std::string& user,
                              const std::vector<UserClassScript>& classes) {
    InquiryScript all{MIRELAPI_OK, {}};
    for (const UserClassScript& c : classes) {
        all.items.push_back(
            {FieldRecord(
                 {{"ClassName", c.name}, {"SubscribeClassName", c.subscribeClass}, {"FileName", c.file}}),
             MIRELAPI_CHAIN_CONTINUE});
        const std::string request = ClassInquiryRequest(member, user, c.name);
        if (c.sheet.empty()) {
            server.SetInquiryFor(Tabrix::kClassRangesInquiry, request, kNoDataAnswer);
            server.SetInquiryFor(Tabrix::kFieldMappingInquiry, request, kNoDataAnswer);
            continue;
        }
        server.SetInquiryFor(Tabrix::kClassRangesInquiry, request,
                             {MIRELAPI_OK,
                              {{FieldRecord({{"ClassName", c.name},
                                             {"RangeSeqNo", "1"},
                                             {"SheetName", c.sheet},
                                             {"FirstRow", std::to_string(c.firstRow)},
                                             {"LastRow", std::to_string(c.lastRow)},
                                             {"FirstColumn", std::to_string(c.firstColumn)},
                                             {"LastColumn", std::to_string(c.lastColumn)}}),
                                MIRELAPI_CHAIN_END}}});
        InquiryScript mappings{MIRELAPI_OK, {}};
        for (const auto* group : {&c.keys, &c.fields})
            for (const auto& [field, column] : *group)
                mappings.items.push_back({FieldRecord({{"ClassName", c.name},
                                                       {"RangeSeqNo", "1"},
                                                       {"ClassFieldName", field},
                                                       {"XlsColumn", std::to_string(column)},
                                                       {"ClassFieldKey", group == &c.keys ? "2" : "0"}}),
                                          MIRELAPI_CHAIN_CONTINUE});
        mappings.items.back().second = MIRELAPI_CHAIN_END;
        server.SetInquiryFor(Tabrix::kFieldMappingInquiry, request, mappings);
    }
    if (!all.items.empty())
        all.items.back().second = MIRELAPI_CHAIN_END;
    server.SetInquiry(Tabrix::kUserClassesInquiry, all);
}

// A message posted to the spread manager, as it arrived.
struct SpreadMessage {
    uint32_t message;
    uintptr_t wParam;
    std::shared_ptr<Tabrix::CInquireRequestRecord> record;  // WM_INQUIRE_MANAGE only
};

class SpreadThread : public Tabrix::Platform::MessageThread {
public:
    explicit SpreadThread(Tabrix::CPostManager& posts) : m_posts(posts) {}
    ~SpreadThread() override {
        Tabrix::Platform::PostThreadMessage(ThreadId(), Tabrix::Platform::WM_QUIT, 0, 0);
        WaitForEnd(0xFFFFFFFF);
    }
    std::vector<SpreadMessage> Messages() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_messages;
    }
    size_t CountOf(uint32_t message) {
        size_t n = 0;
        for (const SpreadMessage& m : Messages())
            n += m.message == message;
        return n;
    }

protected:
    void OnMessage(uint32_t message, uintptr_t wParam, uintptr_t) override {
        m_posts.ReceivedPostThread(ThreadId());
        SpreadMessage entry{message, wParam, nullptr};
        if (message == Tabrix::WM_INQUIRE_MANAGE)
            entry.record.reset(reinterpret_cast<Tabrix::CInquireRequestRecord*>(wParam));
        std::lock_guard<std::mutex> hold(m_lock);
        m_messages.push_back(entry);
    }
    void ExitInstance() override { m_posts.EmptyMail(ThreadId()); }

private:
    Tabrix::CPostManager& m_posts;
    std::mutex m_lock;
    std::vector<SpreadMessage> m_messages;
};

class TestDialog : public Tabrix::IServiceDialog {
public:
    TestDialog() { EXPECT_TRUE(spread.Start()); }

    int32_t GetState() override { return state.load(); }
    void SetState(int32_t value) override {
        state = value;
        std::lock_guard<std::mutex> hold(m_lock);
        states.push_back(value);
    }
    Tabrix::CInquiryMaps& InquiryMaps() override { return maps; }
    void AddFinishedServerMarkets() override { ++finishedServerMarkets; }
    std::vector<int32_t> States() {
        std::lock_guard<std::mutex> hold(m_lock);
        return states;
    }
    bool HasModel() override { return hasModel.load(); }
    int InitializeGM() override {
        ++modelInitialisations;
        return 1;
    }
    void StartFlashing() override { ++flashes; }
    void EnableLoginMenu(bool enable) override { loginMenu = enable ? 1 : 0; }
    void StartConnectTimer(int32_t) override { ++connectTimerStarts; }
    void StopConnectTimer() override { ++connectTimerStops; }
    int GUILogMessage(int level, const char* text) override {
        std::lock_guard<std::mutex> hold(m_lock);
        screen.push_back(std::to_string(level) + " " + text);
        return 1;
    }
    Tabrix::CPostManager& PostManager() override { return posts; }
    uint32_t SpreadThreadId() override { return spread.ThreadId(); }
    std::vector<std::string> Screen() {
        std::lock_guard<std::mutex> hold(m_lock);
        return screen;
    }

    std::atomic<int32_t> state{1};
    std::atomic<bool> hasModel{true};
    std::atomic<int> finishedServerMarkets{0};
    std::atomic<int> modelInitialisations{0};
    std::atomic<int> flashes{0};
    std::atomic<int> loginMenu{-1};
    std::atomic<int> connectTimerStarts{0};
    std::atomic<int> connectTimerStops{0};
    Tabrix::CInquiryMaps maps;
    Tabrix::CPostManager posts;
    SpreadThread spread{posts};

private:
    std::mutex m_lock;
    std::vector<std::string> screen;
    std::vector<int32_t> states;
};
