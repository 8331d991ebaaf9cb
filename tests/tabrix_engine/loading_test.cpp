// The configuration loading end to end in-process: the main dialog on the
// headless loop logs in to a configuration server of the tests on
// 127.0.0.1, builds its model on the stand-in host, loads the user's classes,
// ranges and field mappings by the chain of inquiries, and then binds the
// configured workbook with its scan. The server records every inquiry byte
// for byte.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/headless_loop.h"
#include "app/tabrix_app.h"
#include "app/tabrix_dlg.h"
#include "engine/global_manager.h"
#include "engine/host/sim_host.h"
#include "engine/xl_book_interface.h"
#include "engine/xl_sheet_interface.h"
#include "tabrix_config_server.h"
#include "tabrix_log_fixture.h"
#include "tabrix_service_server.h"
#include "wait_for.h"

using namespace Tabrix;

namespace {

constexpr char kPassword[] = "pw-Load1";

std::string ClassRequest(const std::string& className) {
    return ClassInquiryRequest("M1", "ANN", className);
}

// A login prompt that answers OK with the stored login once it is let go.
class GatedUi : public UiPort {
public:
    // Runs on the dialog's thread and blocks it until the test calls Open or Close, so a test can
    // change the server's answers while the program stands at its prompt.
    int LoginDialog(LoginFields* fields) override {
        std::unique_lock<std::mutex> hold(m_lock);
        // Counted before the wait, so Shown() rises while the prompt is still held.
        ++m_shown;
        m_changed.notify_all();
        // Open is counted, not just signalled, so one that comes before the prompt is not lost.
        // Closing wins over an Open still pending.
        m_changed.wait(hold, [&] { return m_open > 0 || m_closing; });
        if (m_closing)
            return kDialogCancel;
        // Each Open lets a single prompt through; the next one waits again.
        --m_open;
        fields->user = "ANN";
        fields->password = kPassword;
        fields->member = "M1";
        return kDialogOk;
    }
    void MessageBox(const char*, MessageIcon) override {}
    int Shown() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_shown;
    }
    void Open() {
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_open;
        m_changed.notify_all();
    }
    // The flag stays set, so a prompt that comes up later is cancelled at once too.
    void Close() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_closing = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_shown = 0;
    int m_open = 0;
    bool m_closing = false;
};

// The dialog runs on its own thread while the test thread watches it through the log, the model
// and the servers' records, so results that arrive later are polled with WaitFor. A test changes
// the answers scripted in SetUp before it calls Start.
class LoadingTest : public TabrixLogTest {
protected:
    void SetUp() override {
        TabrixLogTest::SetUp();
        setenv("ORVANTA_INSTALLATION_PATH", m_dir.path().c_str(), 1);
        MirelApi_SetTraceFunction(Tabrix::MirelApiTraceCallback);
        CTabrixApp& app = TheApp();
        app.m_configPath = m_dir / "Tabrix.cfg";
        std::ofstream(app.m_configPath)
            << "[LOGIN_CIPHER]\nCIPHER=DES-CBC\nKEY=0123456789abcdef\nIV=fedcba9876543210\n";
        // With the login already given, the first loading runs without the prompt; only a new
        // login after a failure brings it up.
        app.SetLogin("ANN", kPassword, "M1");
        app.m_serviceId = "120;130";
        app.m_tcpPortLsnr = 7000;
        app.m_servers.clear();
        app.m_servers[CKeyString("A")] = CServerConfig{0, "A", "127.0.0.1", server.Port()};
        // A server-market answer must name an entry of this map for a connection to be made. "S"
        // is there for the test that needs one.
        app.m_servers[CKeyString("S")] = CServerConfig{1, "S", "127.0.0.1", service.Port()};
        m_doc = m_host->OpenWorkbook("/data/BOOK.ODS", {"Sheet1"});
        m_host->SetCell(m_doc, "Sheet1", 1, 1, Host::Variant::Text("EURUSD"));
        m_host->SetCell(m_doc, "Sheet1", 1, 2, Host::Variant::Number(1.5));

        // Server 120 names a server that the file does not describe; 130
        // has none. Class B has no ranges and no mappings.
        server.SetInquiryFor(
            kServerMarketsInquiry, "120",
            {MIRELAPI_OK,
             {{FieldRecord({{"ServerName", "ELSEWHERE"}, {"ServiceTCPPort", "7001"}}), MIRELAPI_CHAIN_END}}});
        server.SetInquiryFor(kServerMarketsInquiry, "130", kNoDataAnswer);
        // B is scripted before A on purpose: the program asks for A first, which shows that the
        // order of its inquiries does not come from the order of the answer.
        ScriptUserClasses(server, "M1", "ANN",
                          {{"B", "SUB.B", "BOOK.ODS", "", 0, 0, 0, 0, {}, {}},
                           {"A", "SUB.A", "BOOK.ODS", "Sheet1", 1, 2, 1, 2, {{"KEY", 1}}, {{"BID", 2}}}});
    }
    void TearDown() override {
        // The dialog and its thread must be gone before the hooks they may use are cleared.
        Stop();
        TheApp().m_hostMaker = nullptr;
        MirelApi_SetTraceFunction(nullptr);
        TabrixLogTest::TearDown();
    }

    void Start() {
        m_dialog = std::make_unique<CTabrixDlg>(m_ui, false, TheApp().m_configPath);
        std::shared_ptr<Host::SimHost> host = m_host;
        // Each call gives back the same host, so the workbook that the test opened is the one the
        // dialog finds.
        m_dialog->SetHostMaker([host](const std::string&, std::string*) { return host; });
        m_thread = std::thread([this] { m_dialog->DoModal(m_loop, nullptr); });
    }
    // The order matters: a thread blocked in the prompt would never run the posted Quit, so the
    // prompt is closed first, and the dialog is destroyed only after the thread that uses it has
    // been joined. Without a Start there is no thread and only the prompt is closed.
    void Stop() {
        m_ui.Close();
        if (m_thread.joinable()) {
            // Posted so that Quit runs on the loop's own thread.
            m_loop.Post([this] { m_loop.Quit(0); });
            m_thread.join();
        }
        m_dialog.reset();
    }
    // The inquiries the server received, as (class, request) in order.
    std::vector<std::pair<std::string, std::string>> Inquiries() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const ServerRequest& r : server.Requests())
            if (r.kind == "inquire")
                out.emplace_back(r.className, r.bytes);
        return out;
    }
    // A reload keeps the model, so the state is what tells a loading under way from a finished
    // one.
    bool Loaded() { return m_dialog->GetState() == 13 && m_dialog->Model() != nullptr; }

    FakeConfigServer server;
    FakeServiceServer service;
    GatedUi m_ui;
    std::shared_ptr<Host::SimHost> m_host = std::make_shared<Host::SimHost>();
    int m_doc = 0;
    HeadlessLoop m_loop{[] {}};
    // Declared after the prompt and the loop, both of which it uses, so that it is destroyed
    // before them.
    std::unique_ptr<CTabrixDlg> m_dialog;
    std::thread m_thread;
};

TEST_F(LoadingTest, TheChainOfInquiriesLoadsTheModelAndTheScanBindsTheWorkbook) {
    Start();
    ASSERT_TRUE(
        WaitFor([&] { return CountOf(LogText(), "Loading configuration successfully completed!") == 1; }));
    ASSERT_TRUE(Loaded());
    // One inquiry for each id in "120;130", the user classes once, then the ranges of both classes
    // before the mappings of either.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {kServerMarketsInquiry, FieldRecord({{"ServiceID", "120"}})},
        {kServerMarketsInquiry, FieldRecord({{"ServiceID", "130"}})},
        {kUserClassesInquiry, FieldRecord({{"RequestedMirelOperator", "ANN"}, {"RequestedMember", "M1"}})},
        {kClassRangesInquiry, ClassRequest("A")},
        {kClassRangesInquiry, ClassRequest("B")},
        {kFieldMappingInquiry, ClassRequest("A")},
        {kFieldMappingInquiry, ClassRequest("B")},
    };
    EXPECT_EQ(Inquiries(), expected);

    // Both range answers ended, and only the last one sent the mappings
    // (once each, above), whether or not the other was still running.
    const std::string log = LogText();
    // A has one range and B none, and the two answers may end in either order, so the lines of
    // both kinds are added up.
    EXPECT_EQ(CountOf(log, "inquire[Inquire.Listener.ClassRanges]. found[1]") +
                  CountOf(log, "inquire[Inquire.Listener.ClassRanges]. found[0]"),
              2u);
    EXPECT_EQ(CountOf(log, "ServerName [ELSEWHERE] not find in configuration file"), 1u);
    EXPECT_EQ(CountOf(log, "Inquiring data: No data for current user!"), 0u);
    EXPECT_TRUE(m_dialog->Connections().empty());

    // The scan binds the configured workbook that the host has open.
    ASSERT_TRUE(WaitFor([&] { return m_dialog->Model()->ConnectionFlag("BOOK.ODS") == 1; }));
    EXPECT_EQ(m_dialog->Model()->BookInterfaceCount(), 1u);
    std::vector<std::string> keys;
    ASSERT_TRUE(m_dialog->Model()->KeyFieldsOf("A", &keys));
    EXPECT_EQ(keys, std::vector<std::string>{"KEY"});
}

TEST_F(LoadingTest, AReloadStartsWithTheUserClassesAndLoadsAgain) {
    Start();
    ASSERT_TRUE(WaitFor([&] { return Loaded(); }));
    const std::shared_ptr<CGlobalManager> model = m_dialog->Model();
    ASSERT_TRUE(WaitFor([&] { return model->ConnectionFlag("BOOK.ODS") == 1; }));
    const size_t before = Inquiries().size();
    // Without the hold-off set to zero, a reload this soon after the loading could be put off.
    m_dialog->SetReloadHoldOff(std::chrono::milliseconds(0));
    m_loop.Post([this] { m_dialog->ReloadConfig(); });
    // (The reload also reopens the program log, so the inquiries tell.)
    ASSERT_TRUE(WaitFor([&] { return Inquiries().size() == before + 5 && Loaded(); }));
    const auto after = Inquiries();
    EXPECT_EQ(after[before].first, kUserClassesInquiry);
    // The same model, emptied and filled again, binds the workbook again.
    EXPECT_EQ(m_dialog->Model(), model);
    ASSERT_TRUE(WaitFor([&] { return model->ConnectionFlag("BOOK.ODS") == 1; }));
}

TEST_F(LoadingTest, ARefusedInquiryLeadsToANewLoginWhoseLoadingCompletes) {
    // The first loading: server 130 refuses, after server 120 has answered.
    server.SetInquiryFor(kServerMarketsInquiry, "130", {MIRELAPI_FAILED, {}});
    Start();
    ASSERT_TRUE(WaitFor([&] { return m_ui.Shown() == 1; }));
    // The prompt is held, so the state stands still while it is read.
    EXPECT_EQ(m_dialog->GetState(), 3);
    // Changed before the prompt is let go, since the new login asks for both services again.
    server.SetInquiryFor(kServerMarketsInquiry, "130", kNoDataAnswer);
    m_ui.Open();
    ASSERT_TRUE(WaitFor([&] { return Loaded(); }));
    EXPECT_EQ(CountOf(LogText(), "Loading configuration successfully completed!"), 1u);
    size_t serverMarkets = 0;
    for (const auto& inquiry : Inquiries())
        serverMarkets += inquiry.first == kServerMarketsInquiry ? 1 : 0;
    // Two services in each of two loadings, the refused one included.
    EXPECT_EQ(serverMarkets, 4u);
}

TEST_F(LoadingTest, TwoLoadingsInARowCompleteOnceWithTheAnswersOfTheSecond) {
    Start();
    ASSERT_TRUE(WaitFor([&] { return Loaded(); }));
    // As two logins in a row do: the second loading starts before the
    // first one's server-market answers (one of them with no data) arrive.
    m_dialog->SetState(6);
    m_dialog->InitializeGM();
    m_dialog->LoadConfigurationClasses();
    ASSERT_TRUE(
        WaitFor([&] { return CountOf(LogText(), "Loading configuration successfully completed!") == 2; }));
    EXPECT_TRUE(Loaded());
    const std::string log = LogText();
    EXPECT_EQ(CountOf(log, "Inquiring data: No data for current user!"), 0u);
    EXPECT_EQ(CountOf(log, "Error in loading configuration classes!"), 0u);
    size_t serverMarkets = 0;
    for (const auto& inquiry : Inquiries())
        serverMarkets += inquiry.first == kServerMarketsInquiry ? 1 : 0;
    // Three starts of two inquiries each, yet just two completions in the log: the overtaken start
    // must neither complete nor report an error.
    EXPECT_EQ(serverMarkets, 6u);
}

TEST_F(LoadingTest, TheHostWatchdogWarnsOnlyAfterAnEventAndMoreThanItsPeriodOfSilence) {
    // With no workbook open, no event from one can set the tick before the test does.
    m_host->CloseWorkbook(m_doc);
    Start();
    ASSERT_TRUE(WaitFor([&] { return Loaded(); }));
    const std::shared_ptr<CGlobalManager> model = m_dialog->Model();
    EXPECT_EQ(model->GetStartTickCount(), 0u);
    // A tick of zero means no event so far, so even the longest silence gives no warning.
    EXPECT_FALSE(m_dialog->CheckHostActivity(UINT64_MAX));
    model->SetStartTickCount();
    const uint64_t last = model->GetStartTickCount();
    // The time is passed in, so nothing has to wait: silence of exactly the period is still
    // accepted, and one millisecond more warns.
    EXPECT_FALSE(m_dialog->CheckHostActivity(last + kHostSilenceMs));
    EXPECT_TRUE(m_dialog->CheckHostActivity(last + kHostSilenceMs + 1));
    EXPECT_EQ(CountOf(LogText(), "Excel is not updating data"), 1u);
}

TEST_F(LoadingTest, ASubscriptionThroughTheServiceConnectionIsSolvedOnTheBoundWorkbook) {
    // Service 120 now names "S", which the configuration describes, so the loading ends with one
    // service connection.
    server.SetInquiryFor(
        kServerMarketsInquiry, "120",
        {MIRELAPI_OK,
         {{FieldRecord({{"ServerName", "S"}, {"ServiceTCPPort", std::to_string(service.Port())}}),
           MIRELAPI_CHAIN_END}}});
    Start();
    ASSERT_TRUE(WaitFor([&] { return Loaded() && service.Connection() != 0; }));
    ASSERT_EQ(m_dialog->Connections().size(), 1u);
    // Bound, and its sheet's cells read: until then a subscription is
    // answered "Source not available".
    ASSERT_TRUE(WaitFor([&] {
        // Stays false while the book or the sheet is not there yet, so the wait covers the binding
        // as well as the reading of the cells.
        bool read = false;
        m_dialog->Model()->WithBookInterface("BOOK.ODS", [&](CXlBookInterface& book) {
            book.WithSheet("SHEET1", [&](CXlSheetInterface& sheet) { read = sheet.IsCacheBuilt(); });
        });
        return read;
    }));
    // The key is sent in small letters, but the row comes back with the sheet's own "EURUSD".
    const std::string request = FieldRecord({{"KEY", "eurusd"}});
    int sid = 0;
    ASSERT_EQ(service.Listener()->subscribe(service.Connection(), &sid, "SUB.A", MIRELAPI_ASCII,
                                            request.c_str(), static_cast<int>(request.size()), 0),
              1);
    const std::string prefix = "onSubscribeResponse SID=" + std::to_string(sid);
    const int at = service.waitForLine(prefix);
    // Checked before the index is used, as a line that never came has no valid one.
    ASSERT_GE(at, 0);
    EXPECT_NE(service.lines()[at].find("reply=1 dataType=0 data=<null> bytes=0 replyCode=1 market= "
                                       "spec=Request solved"),
              std::string::npos);
    // The fields come in the order of their names, BID before KEY, and the number 1.5 as text.
    const std::string row = FieldRecord({{"BID", "1.5"}, {"KEY", "EURUSD"}});
    const int data = service.waitForLine("onSubscribeData SID=" + std::to_string(sid));
    ASSERT_GE(data, 0);
    EXPECT_NE(service.lines()[data].find(" class=A dataType=0 data=" +
                                         FakeServiceServer::Data(row.c_str(), static_cast<int>(row.size()))),
              std::string::npos);

    // Unsubscribed: accepted, and the request leaves the model.
    EXPECT_EQ(m_dialog->Model()->RequestCount(), 1u);
    ASSERT_EQ(service.Listener()->unsubscribe(sid), 1);
    const int gone = service.waitForLine("onUnsubscribeResponse SID=" + std::to_string(sid));
    ASSERT_GE(gone, 0);
    EXPECT_NE(service.lines()[gone].find("spec=Request accepted"), std::string::npos);
    // The answer and the removal from the model need not be seen at the same moment, so the count
    // is polled.
    EXPECT_TRUE(WaitFor([&] { return m_dialog->Model()->RequestCount() == 0; }));
}

}  // namespace
