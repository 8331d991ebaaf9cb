// The real program end to end: the built Tabrix run headless as a child
// process, a real headless LibreOffice Calc (one for this test process, on a
// pipe that "Tabrix.cfg" names), a workbook of instruments that the test
// makes and opens in that office, the tests' configuration server answering
// the whole loading chain, and two service servers, each a process of its
// own, that send subscriptions, unsubscriptions, inquiries and reloads over
// the program's connections and record every answer and datum byte for byte.
// Cells are written through the test's own UNO connection to the office.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calc_office.h"
#include "engine/host/a1_address.h"
#include "tabrix_config_server.h"
#include "tabrix_installation.h"
#include "tabrix_service_process.h"

namespace {

const std::vector<std::string> kLogin = {"USER=ann;", "PASSWORD=secret;", "MEMBER=m1;"};
constexpr const char* kSheet = "Prices";
constexpr const char* kInstruments = "Inquire.XLS.Instruments";
constexpr const char* kReload = "Submit.Tabulon.ReloadDS";

std::string Key(const std::string& key) {
    return FieldRecord({{"KEY", key}});
}

// A recorded line without its tag, which names nothing of the program's.
std::string Untagged(const std::string& line) {
    return line.substr(0, line.rfind(" tag="));
}

std::string Escaped(const std::string& data) {
    return mireltest::RecordingEventManager::Data(data.c_str(), static_cast<int>(data.size()));
}

// The lines a service server receives, as its recording prints them.
std::string Answer(int sid, int reply, int code, const std::string& spec) {
    return "onSubscribeResponse SID=" + std::to_string(sid) + " reply=" + std::to_string(reply) +
           " dataType=0 data=<null> bytes=0 replyCode=" + std::to_string(code) + " market= spec=" + spec;
}
std::string Datum(int sid, const std::vector<std::pair<std::string, std::string>>& fields) {
    const std::string record = FieldRecord(fields);
    return "onSubscribeData SID=" + std::to_string(sid) + " class=A dataType=0 data=" + Escaped(record) +
           " bytes=" + std::to_string(record.size());
}
std::string Status(int sid, int status) {
    return "onSubscriptionStatus SID=" + std::to_string(sid) + " status=" + std::to_string(status);
}
std::string Down(int sid) {
    return Status(sid, MIRELAPI_STATUS_DOWN);
}
std::string Up(int sid) {
    return Status(sid, MIRELAPI_STATUS_UP);
}

// The rows of the workbook: three instruments, then a price without a key.
const std::vector<std::pair<std::string, std::string>> kEurUsd = {
    {"ASK", "1.75"}, {"BID", "1.5"}, {"KEY", "EURUSD"}};
const std::vector<std::pair<std::string, std::string>> kGbpUsd = {
    {"ASK", "2.75"}, {"BID", "2.5"}, {"KEY", "GBPUSD"}};
const std::vector<std::pair<std::string, std::string>> kUsdJpy = {
    {"ASK", "3.75"}, {"BID", "3.5"}, {"KEY", "USDJPY"}};

class TabrixEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_suite = new calc_test::SuiteOffice("tabrix-e2e-", "tabrix-e2e-books"); }
    static void TearDownTestSuite() {
        delete s_suite;
        s_suite = nullptr;
    }

    void SetUp() override {
        Prepare();
        if (!HasFatalFailure())
            Start();
        if (!HasFatalFailure())
            WaitLoaded();
    }
    // The workbook, the configuration server's answers and "Tabrix.cfg".
    // Class A serves rows 1-4 of the prices sheet; class B has no ranges;
    // class D lives in a workbook that is not open. Service 120 names both
    // service servers, service 130 none.
    void Prepare() {
        ASSERT_TRUE(s_suite->office->Started());
        ASSERT_TRUE(s_suite->driver->Connect(s_suite->pipe)) << "no office on pipe " << s_suite->pipe;
        ASSERT_GT(m_first.Port(), 0);
        ASSERT_GT(m_second.Port(), 0);
        const std::string name = "e2e" + std::to_string(++s_books);
        m_path = *s_suite->folder / (name + ".ods");
        m_file = Tabrix::Host::AsciiUpper(name) + ".ODS";
        m_book = s_suite->driver->Create(m_path, {"Intro", kSheet});
        const char* keys[] = {"EURUSD", "GBPUSD", "USDJPY"};
        for (int r = 1; r <= 3; ++r) {
            s_suite->driver->SetFormula(m_book, kSheet, r, 1, keys[r - 1]);
            s_suite->driver->SetNumber(m_book, kSheet, r, 2, r + 0.5);
            s_suite->driver->SetNumber(m_book, kSheet, r, 3, r + 0.75);
        }
        s_suite->driver->SetNumber(m_book, kSheet, 4, 2, 9);
        s_suite->driver->Store(m_book, m_path);

        m_server.SetLoginAnswer(MIRELAPI_OK, "OK");
        m_server.SetInquiryFor(
            Tabrix::kServerMarketsInquiry, "120",
            {MIRELAPI_OK,
             {{FieldRecord({{"ServerName", "S1"}, {"ServiceTCPPort", std::to_string(m_first.Port())}}),
               MIRELAPI_CHAIN_CONTINUE},
              {FieldRecord({{"ServerName", "S2"}, {"ServiceTCPPort", std::to_string(m_second.Port())}}),
               MIRELAPI_CHAIN_END}}});
        m_server.SetInquiryFor(Tabrix::kServerMarketsInquiry, "130", kNoDataAnswer);
        ScriptUserClasses(
            m_server, "m1", "ann",
            {{"D", "SUB.D", "CLOSED.ODS", kSheet, 1, 2, 1, 2, {{"KEY", 1}}, {{"BID", 2}}},
             {"B", "SUB.B", m_file, "", 0, 0, 0, 0, {}, {}},
             {"A", "SUB.A", m_file, kSheet, 1, 4, 1, 3, {{"KEY", 1}}, {{"BID", 2}, {"ASK", 3}}}});
        m_install.WriteConfig(TabrixTestConfig(
            m_server.Port(), "SERVICE_ID=120;130\n", {{"S1", m_first.Port()}, {"S2", m_second.Port()}},
            "[SPREADSHEET_SETTINGS]\nCALC_PIPE_NAME=" + s_suite->pipe + "\n"));
    }
    void Start() {
        m_pid = m_install.Start(kLogin, nullptr, SanitizerEnvironment());
        ASSERT_GT(m_pid, 0);
    }
    // Loaded, both service servers connected, the workbook bound and its
    // sheet cached.
    void WaitLoaded() {
        ASSERT_TRUE(WaitFor([&] { return Logged("Loading configuration successfully completed!") == 1; }))
            << m_install.Log();
        ASSERT_TRUE(m_first.WaitLines("onListenerConnection", 1));
        ASSERT_TRUE(m_second.WaitLines("onListenerConnection", 1));
        ASSERT_TRUE(WaitFor([&] { return Shown("Connected to workbook: " + m_file) == 1; }))
            << m_install.Log();
        // A first pass builds the sheet's cache.
        Write([&] { s_suite->driver->SetNumber(m_book, kSheet, 10, 10, 1); });
    }
    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            EXPECT_EQ(TabrixInstallation::Wait(m_pid), 0) << m_install.Log();
        }
        if (m_book.is())
            s_suite->driver->Close(m_book);
    }

    // The sanitizers' settings reach the program as they reach this test.
    static std::vector<std::string> SanitizerEnvironment() {
        std::vector<std::string> env;
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        return env;
    }
    size_t Logged(const std::string& text) { return CountOf(m_install.Log(), text); }
    // On the program's screen: its standard output, headless.
    size_t Shown(const std::string& text) { return CountOf(m_install.Screen(), text); }
    std::string Pass() { return "Processing update on sheet PRICES book " + m_file + " FINE"; }
    // Writes through the office and waits for the program's pass that follows.
    template <class Action>
    void Write(Action action) {
        const size_t passes = Logged(Pass());
        action();
        ASSERT_TRUE(WaitFor([&] { return Logged(Pass()) > passes; })) << m_install.Log();
    }
    void SetNumber(int row, int column, double value) {
        Write([&] { s_suite->driver->SetNumber(m_book, kSheet, row, column, value); });
    }
    void SetText(int row, int column, const std::string& text) {
        Write([&] { s_suite->driver->SetFormula(m_book, kSheet, row, column, text); });
    }

    // What one subscription received, in order, without tags.
    static std::vector<std::string> Of(ServiceServerProcess& consumer, int sid) {
        std::vector<std::string> out;
        const std::string tail = " SID=" + std::to_string(sid) + " ";
        for (const std::string& line : consumer.Lines())
            if (line.rfind("onSub", 0) == 0 && line.find(tail) == line.find(' '))
                out.push_back(Untagged(line));
        return out;
    }
    // Waits until the subscription has received n lines.
    static bool WaitOf(ServiceServerProcess& consumer, int sid, size_t n) {
        return WaitFor([&] { return Of(consumer, sid).size() >= n; });
    }
    // Subscribes to a key of class A and waits for the answer and the row.
    static int Subscribe(ServiceServerProcess& consumer, const std::string& key) {
        const int sid = consumer.Subscribe("SUB.A", Key(key));
        EXPECT_GT(sid, 0);
        EXPECT_TRUE(WaitOf(consumer, sid, 2)) << sid;
        return sid;
    }

    static inline calc_test::SuiteOffice* s_suite = nullptr;
    static inline int s_books = 0;

    FakeConfigServer m_server;
    ServiceServerProcess m_first;
    ServiceServerProcess m_second;
    TabrixInstallation m_install;
    std::string m_path;
    std::string m_file;
    calc_test::Reference<calc_test::css::frame::XModel> m_book;
    pid_t m_pid = -1;
};

TEST_F(TabrixEndToEndTest, TheLoadingChainAsksInOrderAndByteForByte) {
    std::vector<std::pair<std::string, std::string>> inquiries;
    for (const ServerRequest& r : m_server.Requests())
        if (r.kind == "inquire")
            inquiries.emplace_back(r.className, r.bytes);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {Tabrix::kServerMarketsInquiry, FieldRecord({{"ServiceID", "120"}})},
        {Tabrix::kServerMarketsInquiry, FieldRecord({{"ServiceID", "130"}})},
        {Tabrix::kUserClassesInquiry,
         FieldRecord({{"RequestedMirelOperator", "ann"}, {"RequestedMember", "m1"}})},
        {Tabrix::kClassRangesInquiry, ClassInquiryRequest("m1", "ann", "A")},
        {Tabrix::kClassRangesInquiry, ClassInquiryRequest("m1", "ann", "B")},
        {Tabrix::kClassRangesInquiry, ClassInquiryRequest("m1", "ann", "D")},
        {Tabrix::kFieldMappingInquiry, ClassInquiryRequest("m1", "ann", "A")},
        {Tabrix::kFieldMappingInquiry, ClassInquiryRequest("m1", "ann", "B")},
        {Tabrix::kFieldMappingInquiry, ClassInquiryRequest("m1", "ann", "D")},
    };
    EXPECT_EQ(inquiries, expected);
    EXPECT_EQ(Logged("Inquiring data: No data for current user!"), 0u);
}

TEST_F(TabrixEndToEndTest, EachSubscriptionIsAnsweredAsItsKeyAndClassAllow) {
    const struct {
        const char* className;
        std::string request;
        int reply;
        int code;
        const char* spec;
        std::vector<std::pair<std::string, std::string>> row;
    } cases[] = {
        {"SUB.A", Key("EURUSD"), 1, 1, "Request solved", kEurUsd},
        {"SUB.A", Key("gbpUSD"), 1, 1, "Request solved", kGbpUsd},
        {"SUB.A", "\x1bkey\x19usdjpy\x1b", 1, 1, "Request solved", kUsdJpy},
        {"SUB.A", Key("AUDUSD"), 0, -10, "Key not found on source", {}},
        {"SUB.D", Key("EURUSD"), 0, -12, "Source not available", {}},
        {"SUB.A", FieldRecord({{"OTHER", "x"}}), 0, -11, "Missing key Field", {}},
        {"SUB.X", Key("EURUSD"), 0, -99, "Class not managed by current user", {}},
    };
    std::vector<int> sids;
    for (const auto& c : cases) {
        const int sid = m_first.Subscribe(c.className, c.request);
        ASSERT_GT(sid, 0);
        sids.push_back(sid);
        std::vector<std::string> expected = {Answer(sid, c.reply, c.code, c.spec)};
        if (!c.row.empty())
            expected.push_back(Datum(sid, c.row));
        ASSERT_TRUE(WaitOf(m_first, sid, expected.size())) << c.spec;
        EXPECT_EQ(Of(m_first, sid), expected) << c.spec;
    }
    // Nothing more comes to any of them with a pass that changes nothing.
    SetNumber(10, 10, 2);
    for (size_t i = 0; i < sids.size(); ++i)
        EXPECT_EQ(Of(m_first, sids[i]).size(), cases[i].row.empty() ? 1u : 2u) << sids[i];
}

TEST_F(TabrixEndToEndTest, OneChangedCellGoesAloneToTheRequestsOfItsRow) {
    const int eur = Subscribe(m_first, "EURUSD");
    const int gbp = Subscribe(m_first, "GBPUSD");
    const int linked = Subscribe(m_second, "eurusd");
    EXPECT_EQ(Of(m_second, linked),
              (std::vector<std::string>{Answer(linked, 1, 1, "Request solved"), Datum(linked, kEurUsd)}));
    SetNumber(1, 2, 1.25);
    ASSERT_TRUE(WaitOf(m_first, eur, 3));
    ASSERT_TRUE(WaitOf(m_second, linked, 3));
    EXPECT_EQ(Of(m_first, eur).back(), Datum(eur, {{"BID", "1.25"}}));
    EXPECT_EQ(Of(m_second, linked).back(), Datum(linked, {{"BID", "1.25"}}));

    // A change of letter case alone is no change: the next change of the
    // other row is all that comes.
    SetText(1, 1, "eurUSD");
    SetNumber(2, 3, 2.5);
    ASSERT_TRUE(WaitOf(m_first, gbp, 3));
    EXPECT_EQ(Of(m_first, gbp).back(), Datum(gbp, {{"ASK", "2.5"}}));
    EXPECT_EQ(Of(m_first, eur).size(), 3u);
    EXPECT_EQ(Of(m_second, linked).size(), 3u);
    EXPECT_EQ(Of(m_first, gbp).size(), 3u);
}

TEST_F(TabrixEndToEndTest, AKeyThatMovesToAnotherRowGoesDownAndComesUpThere) {
    const int gbp = Subscribe(m_first, "GBPUSD");
    SetText(2, 1, "CHFJPY");
    ASSERT_TRUE(WaitOf(m_first, gbp, 3));
    EXPECT_EQ(Of(m_first, gbp).back(), Down(gbp));
    SetText(4, 1, "GBPUSD");
    ASSERT_TRUE(WaitOf(m_first, gbp, 5));
    const std::vector<std::string> lines = Of(m_first, gbp);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + 3, lines.end()),
        (std::vector<std::string>{Up(gbp), Datum(gbp, {{"ASK", ""}, {"BID", "9"}, {"KEY", "GBPUSD"}})}));
}

TEST_F(TabrixEndToEndTest, AnUnreadableCellGivesDownOnceAndItsValueUpAndTheWholeRow) {
    const int eur = Subscribe(m_first, "EURUSD");
    const int linked = Subscribe(m_second, "EURUSD");
    SetText(1, 3, "=NA()");
    SetNumber(1, 2, 1);
    ASSERT_TRUE(WaitOf(m_first, eur, 3));
    ASSERT_TRUE(WaitOf(m_second, linked, 3));
    // Linked while the row cannot be read: solved, then its own DOWN.
    const int late = m_second.Subscribe("SUB.A", Key("EURUSD"));
    ASSERT_TRUE(WaitOf(m_second, late, 2));
    EXPECT_EQ(Of(m_second, late),
              (std::vector<std::string>{Answer(late, 1, 1, "Request solved"), Down(late)}));
    SetNumber(1, 3, 2);
    ASSERT_TRUE(WaitOf(m_first, eur, 5));
    ASSERT_TRUE(WaitOf(m_second, linked, 5));
    ASSERT_TRUE(WaitOf(m_second, late, 4));
    const std::vector<std::pair<std::string, std::string>> row = {
        {"ASK", "2"}, {"BID", "1"}, {"KEY", "EURUSD"}};
    for (auto [consumer, sid] :
         {std::pair{&m_first, eur}, std::pair{&m_second, linked}, std::pair{&m_second, late}}) {
        // DOWN once, whatever changed meanwhile.
        const std::vector<std::string> lines = Of(*consumer, sid);
        ASSERT_EQ(lines.size(), sid == late && consumer == &m_second ? 4u : 5u) << sid;
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
                  (std::vector<std::string>{Down(sid), Up(sid), Datum(sid, row)}))
            << sid;
    }
}

TEST_F(TabrixEndToEndTest, AClosedWorkbookGivesDownAndItsReturnUpAndTheWholeRow) {
    const int eur = Subscribe(m_first, "EURUSD");
    s_suite->driver->Close(m_book);
    m_book.clear();
    ASSERT_TRUE(WaitOf(m_first, eur, 3));
    EXPECT_EQ(Of(m_first, eur).back(), Down(eur));
    EXPECT_TRUE(WaitFor(
        [&] { return Logged("Workbook " + Tabrix::Host::AsciiUpper(m_path) + " not available") >= 1; }));

    m_book = s_suite->driver->Open(m_path);
    ASSERT_TRUE(WaitFor([&] { return Shown("Connected to workbook: " + m_file) == 2; })) << m_install.Log();
    SetNumber(3, 2, 3.25);
    ASSERT_TRUE(WaitOf(m_first, eur, 5));
    const std::vector<std::string> lines = Of(m_first, eur);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{Up(eur), Datum(eur, kEurUsd)}));
}

// The linked consumer is served on when the first one goes: by its
// unsubscription, or by its service server killed.
TEST_F(TabrixEndToEndTest, TheLinkedConsumerIsServedWhenTheFirstGoes) {
    const int first = Subscribe(m_first, "EURUSD");
    const int second = Subscribe(m_second, "EURUSD");
    EXPECT_EQ(Of(m_second, second),
              (std::vector<std::string>{Answer(second, 1, 1, "Request solved"), Datum(second, kEurUsd)}));
    SetNumber(1, 2, 1.25);
    ASSERT_TRUE(WaitOf(m_first, first, 3));
    ASSERT_TRUE(WaitOf(m_second, second, 3));
    EXPECT_EQ(Of(m_first, first).back(), Datum(first, {{"BID", "1.25"}}));
    EXPECT_EQ(Of(m_second, second).back(), Datum(second, {{"BID", "1.25"}}));

    ASSERT_EQ(m_first.Unsubscribe(first), 1);
    ASSERT_TRUE(m_first.WaitLines("onUnsubscribeResponse SID=" + std::to_string(first), 1));
    EXPECT_NE(m_first.LinesOf("onUnsubscribeResponse SID=" + std::to_string(first))[0].find(
                  " replyCode=1 market= spec=Request accepted"),
              std::string::npos);
    SetNumber(1, 2, 1.5);
    ASSERT_TRUE(WaitOf(m_second, second, 4));
    EXPECT_EQ(Of(m_second, second).back(), Datum(second, {{"BID", "1.5"}}));
    EXPECT_EQ(Of(m_first, first).size(), 3u);

    Subscribe(m_first, "USDJPY");
    const int survivor = Subscribe(m_second, "usdjpy");
    const size_t deleted = Logged("before delete request [");
    m_first.Kill();
    ASSERT_TRUE(WaitFor([&] { return Logged("before delete request [") > deleted; })) << m_install.Log();
    EXPECT_EQ(Logged("Connection down for connectId ["), 1u);
    SetNumber(3, 2, 30);
    ASSERT_TRUE(WaitOf(m_second, survivor, 3));
    EXPECT_EQ(Of(m_second, survivor).back(), Datum(survivor, {{"BID", "30"}}));
}

TEST_F(TabrixEndToEndTest, TheInstrumentsInquirySendsTheKeysOfTheFilledRowsEveryTime) {
    for (int round = 0; round < 2; ++round) {
        const int id = m_first.Inquire(kInstruments, FieldRecord({{"XLSClass", "SUB.A"}}));
        ASSERT_GT(id, 0);
        const std::string prefix = " ID=" + std::to_string(id) + " ";
        std::vector<std::string> lines;
        ASSERT_TRUE(WaitFor([&] {
            lines.clear();
            for (const std::string& line : m_first.Lines())
                if (line.rfind("onInquire", 0) == 0 && line.find(prefix) == line.find(' '))
                    lines.push_back(Untagged(line));
            return !lines.empty() && lines.back().find(" chain=2") != std::string::npos;
        }));
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0],
                  "onInquireResponse" + prefix +
                      "reply=1 dataType=0 data=<null> bytes=0 replyCode=1 market= spec=Ready to send data");
        const char* keys[] = {"EURUSD", "GBPUSD", "USDJPY"};
        for (int i = 0; i < 3; ++i) {
            const std::string record = Key(keys[i]);
            EXPECT_EQ(lines[1 + i], "onInquireData" + prefix +
                                        "class=Notify.XLS.Instruments dataType=0 data=" + Escaped(record) +
                                        " bytes=" + std::to_string(record.size()) + " chain=3");
        }
        EXPECT_NE(lines[4].find(" chain=2"), std::string::npos) << lines[4];
    }
}

// A reload starts with the user classes; while it loads, an inquiry is
// refused and the subscription is down; once loaded and bound again, it
// comes up with its whole row.
TEST_F(TabrixEndToEndTest, AReloadKeepsTheSubscriptionsAndRefusesInquiriesMeanwhile) {
    const int eur = Subscribe(m_first, "EURUSD");
    const size_t before = m_server.Requests().size();
    m_server.HoldInquiries(Tabrix::kUserClassesInquiry);
    ASSERT_GT(m_first.Submit(kReload, ""), 0);
    ASSERT_TRUE(m_server.WaitRequests(Tabrix::kUserClassesInquiry, 2)) << m_install.Log();
    const std::vector<ServerRequest> after = m_server.Requests();
    ASSERT_GT(after.size(), before);
    EXPECT_EQ(after[before].className, Tabrix::kUserClassesInquiry);

    const int id = m_first.Inquire(kInstruments, FieldRecord({{"XLSClass", "SUB.A"}}));
    const std::string refused = "onInquireResponse ID=" + std::to_string(id) + " ";
    ASSERT_TRUE(m_first.WaitLines(refused, 1));
    EXPECT_EQ(
        Untagged(m_first.LinesOf(refused)[0]),
        refused +
            "reply=0 dataType=0 data=<null> bytes=0 replyCode=-1 market= spec=Listener Excel not ready");

    m_server.ReleaseHeld(Tabrix::kUserClassesInquiry);
    ASSERT_TRUE(WaitFor([&] { return Shown("Loading configuration successfully completed!") == 2; }))
        << m_install.Log();
    ASSERT_TRUE(WaitFor([&] { return Shown("Connected to workbook: " + m_file) == 2; })) << m_install.Log();
    SetNumber(10, 10, 3);
    ASSERT_TRUE(WaitOf(m_first, eur, 5));
    const std::vector<std::string> lines = Of(m_first, eur);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
              (std::vector<std::string>{Down(eur), Up(eur), Datum(eur, kEurUsd)}));
}

// The loading with answers held back by the configuration server: each
// step waits for the last answer of the one before, whatever the others did.
class TabrixLoadingEndToEndTest : public TabrixEndToEndTest {
protected:
    void SetUp() override { Prepare(); }
    // The answers of the class whose end the program took.
    size_t Ended(const char* inquiryClass) {
        return Logged(std::string("inquire[") + inquiryClass + "]. found[");
    }
};

TEST_F(TabrixLoadingEndToEndTest, EachStepWaitsForTheLastAnswerOfTheStepBefore) {
    const std::string classA = ClassInquiryRequest("m1", "ann", "A");
    m_server.HoldInquiries(Tabrix::kServerMarketsInquiry, "130");
    m_server.HoldInquiries(Tabrix::kClassRangesInquiry, classA);
    Start();
    ASSERT_TRUE(WaitFor([&] { return Ended(Tabrix::kServerMarketsInquiry) == 1; })) << m_install.Log();
    EXPECT_TRUE(m_server.RequestsOf(Tabrix::kUserClassesInquiry).empty());

    // Both ended: the user classes, then one ranges inquiry per class. The
    // ranges of B (none) and D end; those of A are held: no mappings yet.
    m_server.ReleaseHeld(Tabrix::kServerMarketsInquiry, "130");
    ASSERT_TRUE(WaitFor([&] { return Ended(Tabrix::kClassRangesInquiry) == 2; })) << m_install.Log();
    EXPECT_EQ(m_server.RequestsOf(Tabrix::kUserClassesInquiry).size(), 1u);
    EXPECT_EQ(m_server.RequestsOf(Tabrix::kClassRangesInquiry).size(), 3u);
    EXPECT_TRUE(m_server.RequestsOf(Tabrix::kFieldMappingInquiry).empty());
    EXPECT_TRUE(m_first.LinesOf("onListenerConnection").empty());

    // The last range answer ends: the mappings, then state 13 and the
    // service connections.
    m_server.ReleaseHeld(Tabrix::kClassRangesInquiry, classA);
    WaitLoaded();
    EXPECT_EQ(m_server.RequestsOf(Tabrix::kFieldMappingInquiry).size(), 3u);
    EXPECT_EQ(m_server.RequestsOf(Tabrix::kUserClassesInquiry).size(), 1u);
    EXPECT_EQ(Logged("Inquiring data: No data for current user!"), 0u);
}

}  // namespace
