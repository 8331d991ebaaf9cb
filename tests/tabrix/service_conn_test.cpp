// The service-server connections and the main dialog's core, in-process,
// against a service server of the tests over real TCP on 127.0.0.1: one
// connection per server, the announcement once per connection, the
// immediate answers to forwarded requests, the reconnection, replies racing
// a reconnection, the on-screen log's bookkeeping, the close question and
// the Autologon menu.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/mirel_api_instance.h"
#include "app/tabrix_app.h"
#include "app/post_records.h"
#include "app/tabrix_dlg.h"
#include "tabrix_config_server.h"
#include "tabrix_log_fixture.h"
#include "tabrix_service_server.h"
#include "thread_count.h"
#include "wait_for.h"

using namespace Tabrix;

namespace {

// A main loop that only records what the dialog asks of it.
class RecordingLoop : public MainLoop {
public:
    bool Post(std::function<void()>) override { return true; }
    bool SetTimer(int, int32_t, std::function<void(int)>) override { return true; }
    void KillTimer(int) override {}
    void AddLine(const std::string& line) override { lines.push_back(line); }
    void ClearLines() override {
        lines.clear();
        ++clears;
    }
    void Flash(bool) override {}
    bool Confirm(const char*) override {
        ++questions;
        return answer;
    }
    int Run() override { return 0; }
    void Quit(int) override { ++quits; }

    std::vector<std::string> lines;
    int clears = 0;
    int questions = 0;
    int quits = 0;
    bool answer = true;
};

class ServiceConnTest : public TabrixLogTest {
protected:
    void SetUp() override {
        TabrixLogTest::SetUp();
        MirelApi_SetTraceFunction(Tabrix::MirelApiTraceCallback);
        CTabrixApp& app = TheApp();
        app.SetLogin("ANN", "pw", "M1");
        app.m_tcpPortLsnr = 7000;
        app.m_servers.clear();
        app.m_servers[CKeyString("S")] = CServerConfig{0, "S", "127.0.0.1", server.Port()};
    }
    void TearDown() override {
        dialog.reset();
        MirelApi_SetTraceFunction(nullptr);
        TabrixLogTest::TearDown();
    }
    // The dialog's one service connection, connected and seen by the server.
    std::shared_ptr<CMirelApiInstance> Connect() {
        dialog->AddServerToList("S", server.Port());
        dialog->ConnectToQuotServer();
        auto connections = dialog->Connections();
        EXPECT_EQ(connections.size(), 1u);
        EXPECT_TRUE(WaitFor([&] { return connections[0]->IsConnected() && server.Connection() != 0; }));
        return connections[0];
    }

    FakeServiceServer server;
    ScriptedUi ui;
    std::unique_ptr<CTabrixDlg> dialog = std::make_unique<CTabrixDlg>(ui, false, (m_dir / "Tabrix.cfg"));
};

TEST_F(ServiceConnTest, TwoRecordsOfOneServerMakeOneConnectionThatAnnouncesOncePerConnection) {
    dialog->AddServerToList("S", server.Port());
    auto connection = Connect();
    ASSERT_TRUE(connection);
    server.Listener()->serviceConnectionStatus(server.Connection(), MIRELAPI_STATUS_UP);
    server.Listener()->serviceConnectionStatus(server.Connection(), MIRELAPI_STATUS_UP);
    ASSERT_GE(server.waitForLine("onSubmitRequest"), 0);
    ASSERT_TRUE(WaitFor([&] { return CountOf(LogText(), "onServiceConnectionStatus: status[4]") >= 2; }));
    EXPECT_EQ(server.countLines("onSubmitRequest"), 1);
    const std::string record = BuildListenerParams("M1", "ANN", ShortComputerName(), 7000);
    EXPECT_NE(server.lines()[server.waitForLine("onSubmitRequest")].find("class=Submit.Tavo.ListenerParams"),
              std::string::npos);
    EXPECT_EQ(record.substr(0, 13), "\x1bMember\x19M1\x1bMi");
    // The server may see the announcement before the submit call returns.
    ASSERT_TRUE(WaitFor([&] { return connection->Transactions().size() == 1; }));

    // Lost and made again 5000 ms later: a new announcement, a new TID.
    const int port = server.Stop();
    server.clear();
    server.Start(port);
    ASSERT_TRUE(WaitFor([&] { return server.Connection() != 0 && connection->IsConnected(); }));
    server.Listener()->serviceConnectionStatus(server.Connection(), MIRELAPI_STATUS_UP);
    ASSERT_GE(server.waitForLine("onSubmitRequest"), 0);
    EXPECT_TRUE(WaitFor([&] { return connection->Transactions().size() == 2; }));
    EXPECT_NE(LogText().find("Creating service... Market[Quotation]. Server[127.0.0.1]"), std::string::npos);
    EXPECT_NE(LogText().find("Market instance deleted. Market[Quotation]. Server[127.0.0.1]"),
              std::string::npos);
}

// The configuration server names the service servers: a port outside
// 1..65535 or a name that is no configured section is skipped, and no more
// than the cap of connections are made.
TEST_F(ServiceConnTest, ServiceServerRecordsAreCheckedAndCapped) {
    for (int32_t port : {0, -1, 65536})
        dialog->AddServerToList("S", port);
    dialog->AddServerToList("NotConfigured", 7001);
    EXPECT_EQ(CountOf(LogText(), "is not a port"), 3u);
    EXPECT_NE(LogText().find("ServerName [NotConfigured] not find in configuration file"), std::string::npos);
    dialog->SetServiceConnectionCap(1);
    dialog->AddServerToList("S", server.Port());
    dialog->AddServerToList("S", 65535);
    dialog->ConnectToQuotServer();
    EXPECT_EQ(dialog->Connections().size(), 1u);
    EXPECT_NE(LogText().find("at most 1 service connections"), std::string::npos);
}

TEST_F(ServiceConnTest, StatusReportsOfAConnectionThatIsNotUp) {
    CMirelApiInstance connection(*dialog, "127.0.0.1", "Quotation", server.Port());
    connection.onServiceConnectionStatus(MIRELAPI_STATUS_UP, connection.Id());
    EXPECT_TRUE(connection.Transactions().empty());
    EXPECT_EQ(connection.IsAvailable(), 0);
    for (int status : {0, 2}) {
        connection.onConnectionStatus(status, connection.Id());
        EXPECT_NE(LogText().find("Unknown status[" + std::to_string(status) +
                                 "]. (CMirelApiInstance::onConnectionStatus)"),
                  std::string::npos);
    }
    EXPECT_FALSE(connection.IsConnected());
    // Identities are never reused.
    CMirelApiInstance other(*dialog, "127.0.0.1", "Quotation", server.Port());
    EXPECT_GT(other.Id(), connection.Id());
}

struct ForwardCase {
    const char* name;
    const char* kind;  // "subscribe", "inquire" or "submit"
    int32_t state;
    const char* className;
    std::string data;
    std::string answer;  // the start of the server's answer line after its id
};

void PrintTo(const ForwardCase& c, std::ostream* os) {
    *os << c.name;
}

class ForwardedRequestTest : public ServiceConnTest, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardedRequestTest, IsAnsweredAtOnce) {
    const ForwardCase& c = GetParam();
    auto connection = Connect();
    ASSERT_TRUE(connection);
    dialog->SetState(c.state);
    CMirelApiListener* listener = server.Listener();
    const int conn = server.Connection();
    int id = 0;
    std::string prefix;
    const int size = static_cast<int>(c.data.size());
    if (std::string(c.kind) == "subscribe") {
        ASSERT_EQ(listener->subscribe(conn, &id, c.className, MIRELAPI_ASCII, c.data.c_str(), size, 0), 1);
        prefix = "onSubscribeResponse SID=";
    } else if (std::string(c.kind) == "inquire") {
        ASSERT_EQ(listener->inquire(conn, &id, c.className, MIRELAPI_ASCII, c.data.c_str(), size, 0), 1);
        prefix = "onInquireResponse ID=";
    } else {
        ASSERT_EQ(listener->createTransaction(&id, 0), 1);
        ASSERT_EQ(listener->submit(conn, id, c.className, MIRELAPI_ASCII, c.data.c_str(), size), 1);
        prefix = "onSubmitResponse TID=";
    }
    prefix += std::to_string(id);
    const int at = server.waitForLine(prefix);
    ASSERT_GE(at, 0);
    const std::string line = server.lines()[at];
    EXPECT_NE(line.find(c.answer), std::string::npos) << line;
}

const std::string kXls =
    "\x1bXLSClass\x19"
    "BOND\x1b";

INSTANTIATE_TEST_SUITE_P(
    Answers, ForwardedRequestTest,
    ::testing::Values(
        ForwardCase{
            "SubscriptionBelow13", "subscribe", 6, "Quote", "",
            "reply=0 dataType=0 data=<null> bytes=0 replyCode=-99 market= spec=Listener Excel not ready"},
        ForwardCase{
            "InquiryOfAnotherClass", "inquire", 13, "Inquire.XLS.Other", kXls,
            "reply=0 dataType=0 data=<null> bytes=0 replyCode=-99 market= spec=Unknown Class inquired"},
        ForwardCase{"InquiryInOtherCase", "inquire", 13, "inquire.xls.instruments", kXls,
                    "replyCode=-99 market= spec=Unknown Class inquired"},
        ForwardCase{"InquiryWithoutXlsClass", "inquire", 13, "Inquire.XLS.Instruments", "\x1bOther\x19x\x1b",
                    "replyCode=-99 market= spec=Missing key Field"},
        ForwardCase{
            "Reload", "submit", 13, "Submit.Tabulon.ReloadDS", "",
            "reply=1 dataType=0 data=<null> bytes=0 replyCode=1 market= spec=Reloading configuration"},
        ForwardCase{"OtherSubmit", "submit", 13, "Submit.Other", "",
                    "reply=0 dataType=0 data=<null> bytes=0 replyCode=-11 market= spec=Unknown Class"}),
    [](const auto& info) { return std::string(info.param.name); });

// A connected API object destroyed by a new attempt reports nothing of its
// own: the connection drops its requests through WM_SERVICE_DISCONNECT,
// which carries its identity.
TEST_F(ServiceConnTest, ReplacingAConnectedObjectDropsItsRequests) {
    TestDialog spreadDialog;
    CMirelApiInstance connection(spreadDialog, "127.0.0.1", "Quotation", server.Port());
    ASSERT_EQ(connection.Connect(), 1);
    ASSERT_TRUE(WaitFor([&] { return connection.IsConnected(); }));
    EXPECT_EQ(spreadDialog.spread.CountOf(WM_SERVICE_DISCONNECT), 0u);
    ASSERT_EQ(connection.Connect(), 1);
    ASSERT_TRUE(WaitFor([&] { return spreadDialog.spread.CountOf(WM_SERVICE_DISCONNECT) == 1; }));
    for (const SpreadMessage& m : spreadDialog.spread.Messages()) {
        if (m.message == WM_SERVICE_DISCONNECT) {
            EXPECT_EQ(m.wParam, static_cast<uintptr_t>(connection.Id()));
        }
    }
}

// How many descriptors this process has open.
size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Each attempt deletes the API object of the one before and makes a new one,
// so six attempts leave as many threads and descriptors as one.
TEST_F(ServiceConnTest, ARefusingServerIsTriedAgainEvery5000Ms) {
    const int port = server.Stop();
    CMirelApiInstance connection(*dialog, "127.0.0.1", "Quotation", port);
    connection.Connect();
    const char* kWaiting = "CMirelApiInstance::StartConnTimer. START Connection Timer";
    ASSERT_TRUE(WaitFor([&] { return CountOf(LogText(), kWaiting) >= 1; }));
    const int threads = ThreadCount();
    const size_t descriptors = OpenDescriptors();
    ASSERT_TRUE(WaitFor([&] { return CountOf(LogText(), kWaiting) >= 6; }, 60000));
    const std::string log = LogText();
    EXPECT_GE(CountOf(log, "Creating service... Market[Quotation]"), 6u);
    EXPECT_GE(CountOf(log, "Market instance deleted. Market[Quotation]. Server[127.0.0.1]"), 5u);
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threads; })) << ThreadCount() << " != " << threads;
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; }))
        << OpenDescriptors() << " != " << descriptors;
}

// Replies made while the connection is replaced use either the old object
// before it goes or the new one, never one being destroyed.
TEST_F(ServiceConnTest, RepliesRacingAReconnection) {
    auto connection = Connect();
    ASSERT_TRUE(connection);
    std::atomic<bool> stop{false};
    std::atomic<int> replies{0};
    std::vector<std::thread> repliers;
    for (int t = 0; t < 3; ++t)
        repliers.emplace_back([&] {
            while (!stop.load()) {
                const int rc = connection->subscriptionStatus(1, 1) + connection->notifyData(1, "C",
                                                                                             "\x1b"
                                                                                             "a\x19"
                                                                                             "b\x1b");
                EXPECT_LE(rc, 2);
                replies.fetch_add(1);
            }
        });
    for (int round = 0; round < 5; ++round)
        connection->Connect();
    ASSERT_TRUE(WaitFor([&] { return replies.load() > 10; }));
    stop = true;
    for (auto& t : repliers)
        t.join();
    EXPECT_EQ(CountOf(LogText(), "Creating service... Market[Quotation]"), 6u);
}

TEST_F(ServiceConnTest, The2001stLineEmptiesTheListFirst) {
    RecordingLoop loop;
    dialog->Attach(&loop, nullptr);
    for (int i = 0; i < 2000; ++i)
        dialog->LogGUIMessage("line " + std::to_string(i));
    EXPECT_EQ(loop.lines.size(), 2000u);
    EXPECT_EQ(loop.clears, 0);
    dialog->LogGUIMessage(std::string(600, 'x'));
    EXPECT_EQ(loop.clears, 1);
    ASSERT_EQ(loop.lines.size(), 1u);
    EXPECT_EQ(loop.lines[0].size(), 511u);
    EXPECT_EQ(loop.lines[0].rfind("[0x", 0), 0u);
    dialog->Attach(nullptr, nullptr);
}

TEST_F(ServiceConnTest, ACloseAnsweredNoLeavesEverythingRunning) {
    RecordingLoop loop;
    loop.answer = false;
    dialog->Attach(&loop, nullptr);
    dialog->OnClose();
    dialog->OnClose();
    EXPECT_EQ(loop.questions, 2);
    EXPECT_EQ(loop.quits, 0);
    EXPECT_EQ(dialog->GUILogMessage(kGuiInformation, "still here"), 1);
    dialog->Attach(nullptr, nullptr);
}

TEST_F(ServiceConnTest, AutologonIsWrittenOrItsFailureShown) {
    std::ofstream(m_dir / "Tabrix.cfg") << "[CONNECTION_SETTINGS]\nZELXLS_AUTOLOGON=0\n";
    dialog->OnMenuCommand(kMenuAutologon);
    EXPECT_TRUE(dialog->IsAutoLogon());
    EXPECT_NE(ReadWholeFile(m_dir / "Tabrix.cfg").find("ZELXLS_AUTOLOGON=1"), std::string::npos);
    dialog->OnMenuCommand(kMenuAutologon);
    EXPECT_NE(ReadWholeFile(m_dir / "Tabrix.cfg").find("ZELXLS_AUTOLOGON=0"), std::string::npos);

    // A file that cannot be written (its folder is gone).
    CTabrixDlg unwritable(ui, false, m_dir / "missing/Tabrix.cfg");
    unwritable.OnMenuCommand(kMenuAutologon);
    EXPECT_FALSE(unwritable.IsAutoLogon());
    ASSERT_EQ(ui.Messages().size(), 1u);
    EXPECT_EQ(ui.Messages()[0], "Error saving Autologon Flag value!");
}

// The dialog on its road with a configuration server of the tests: the
// connect step starts the spread manager and the configuration connection,
// the login is accepted and the service-server markets are inquired (state
// 6; the inquiry stays unanswered).
class DialogRoadTest : public ServiceConnTest {
protected:
    void SetUp() override {
        ServiceConnTest::SetUp();
        config.SetLoginAnswer(MIRELAPI_OK, "OK");
        CTabrixApp& app = TheApp();
        // The first record is the configuration server's; "S" stays for the
        // service server.
        app.m_servers[CKeyString("A")] = CServerConfig{0, "A", "127.0.0.1", config.Port()};
        // The login cipher is read from the configuration file, and a
        // reload reopens the program log from it: the same file, kept.
        std::string text = TabrixTestConfig(config.Port());
        const std::string logSettings = "LOG_FILE=Tabrix.log\n";
        text.replace(text.find(logSettings), logSettings.size(), "LOG_FILE=../Tabrix.log\nLOG_MODE=APPEND\n");
        std::ofstream(m_dir / "Tabrix.cfg") << text;
        std::filesystem::create_directories(m_dir / "log");
        app.m_configPath = m_dir / "Tabrix.cfg";
        app.m_parentFolder = m_dir.path();
        dialog->Attach(&loop, nullptr);
    }
    void TearDown() override {
        dialog.reset();
        TheApp().m_configPath.clear();
        TheApp().m_parentFolder.clear();
        ServiceConnTest::TearDown();
    }
    void RunToTheMarketsInquiry() {
        dialog->OnConnectStep();
        ASSERT_TRUE(config.WaitRequests("Inquire.System.ServiceServerMarkets", 1)) << LogText();
        ASSERT_TRUE(WaitFor([&] { return dialog->GetState() == 6; }));
    }
    // A reload asked for by the service server: its TID, once answered.
    int ForwardReload() {
        int tid = 0;
        EXPECT_EQ(server.Listener()->createTransaction(&tid, 0), 1);
        EXPECT_EQ(server.Listener()->submit(server.Connection(), tid, "Submit.Tabulon.ReloadDS",
                                            MIRELAPI_ASCII, "", 0),
                  1);
        const int at = server.waitForLine("onSubmitResponse TID=" + std::to_string(tid));
        EXPECT_GE(at, 0);
        if (at >= 0) {
            EXPECT_NE(server.lines()[at].find("reply=1 dataType=0 data=<null> bytes=0 replyCode=1 market= "
                                              "spec=Reloading configuration"),
                      std::string::npos)
                << server.lines()[at];
        }
        return tid;
    }
    std::string NotRunAgain(int32_t connection, int tid) {
        return "the reload of connection[" + std::to_string(connection) + "] TID[" + std::to_string(tid) +
               "] not run again";
    }

    FakeConfigServer config;
    RecordingLoop loop;
};

// A reload asked for while the loading runs, or within the hold-off after
// one, is answered and logged with who asked, but runs once only.
TEST_F(DialogRoadTest, AReloadIsAnsweredFirstAndNotRunAgainWhileOneRunsOrRightAfter) {
    dialog->SetReloadHoldOff(std::chrono::hours(1));
    RunToTheMarketsInquiry();
    auto connection = Connect();
    ASSERT_TRUE(connection);
    const int32_t id = connection->Id();

    // State 6: the loading after the login runs.
    const int during = ForwardReload();
    ASSERT_TRUE(WaitFor([&] { return LogText().find(NotRunAgain(id, during)) != std::string::npos; }))
        << LogText();

    // Loaded: the reload runs, starting again with the user classes.
    dialog->SetState(13);
    const int first = ForwardReload();
    ASSERT_TRUE(config.WaitRequests("Inquire.Listener.UserClasses", 1)) << LogText();
    const std::string log = LogText();
    const size_t posted =
        log.find("onSubmitRequest: Posting Submit request with transactionID= " + std::to_string(first));
    ASSERT_NE(posted, std::string::npos);
    EXPECT_NE(log.find("Reloading Configuration", posted), std::string::npos);

    // Right after it, loaded again: answered, not run.
    ASSERT_TRUE(WaitFor([&] { return dialog->GetState() == 5; }));
    dialog->SetState(13);
    const int after = ForwardReload();
    ASSERT_TRUE(WaitFor([&] { return LogText().find(NotRunAgain(id, after)) != std::string::npos; }))
        << LogText();
    EXPECT_EQ(config.RequestsOf("Inquire.Listener.UserClasses").size(), 1u);
    EXPECT_EQ(CountOf(LogText(), "Reloading Configuration"), 1u);
}

// The spread manager's id is published only once its handshake returned:
// a post to the id seen from another thread never fails, and the connect
// step's own post is not refused.
TEST_F(DialogRoadTest, NothingIsPostedToTheSpreadManagerBeforeItsHandshakeReturns) {
    std::atomic<bool> stop{false};
    std::atomic<int> failedPosts{0};
    std::atomic<uint32_t> seen{0};
    std::thread watcher([&] {
        while (!stop.load()) {
            const uint32_t id = dialog->SpreadThreadId();
            if (id == 0) {
                std::this_thread::yield();
                continue;
            }
            seen = id;
            // A message no handler takes: the thread only drops it.
            if (Platform::PostThreadMessage(id, Platform::WM_APP + 1, 0, 0) != 0)
                failedPosts.fetch_add(1);
            break;
        }
    });
    RunToTheMarketsInquiry();
    stop = true;
    watcher.join();
    EXPECT_NE(seen.load(), 0u);
    EXPECT_EQ(failedPosts.load(), 0);
    const std::string log = LogText();
    EXPECT_EQ(log.find("PostThreadMessage(WM_ACTIVATE_SPREAD) failed"), std::string::npos);
    const size_t created = log.find("CreateServicesManager thread_id=");
    ASSERT_NE(created, std::string::npos);
    EXPECT_NE(log.find("Spread Thread created successfully", created), std::string::npos);
}

}  // namespace
