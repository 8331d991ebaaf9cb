// The configuration-server connection against a configuration server of the
// tests over real TCP on 127.0.0.1: login, keep-alive and logout records,
// the answers to them, the choice of the next server, inquiries and the
// records they give to the spread manager.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>

#include "app/config_conn_mng.h"
#include "app/login_cipher.h"
#include "app/tabrix_app.h"
#include "tabrix_config_server.h"
#include "tabrix_log_fixture.h"

using namespace Tabrix;

namespace {

// The password in clear, used both for the login and as the text that must not turn up in any log.
constexpr char kPassword[] = "s3cret-Pw";
// Records are built as E name M value, repeated, with a closing E. These are separate strings
// because a hexadecimal escape takes in all hex digits after it: "\x1b" written directly before
// "appCode" would swallow the "a".
const std::string E(1, '\x1b');
const std::string M(1, '\x19');

// The login field decrypted by `openssl enc -d`, as a server would.
std::string DecryptWithTool(const std::string& field) {
    // Removes the file with the encrypted field on every way out of the function.
    TempDir dir("tabrix-openssl");
    const std::string input = dir / "field.b64";
    // The stream closes at the end of the statement, before the tool reads the file. The line
    // break is there because the tool's base64 reader works by lines.
    std::ofstream(input) << field << "\n";
    // Key and IV must be the ones SetUp writes to Tabrix.cfg. Single DES lives in OpenSSL's legacy
    // provider, and naming one provider stops the default one from being loaded by itself, so both
    // are named.
    const std::string command =
        "openssl enc -d -des-cbc -K 0123456789abcdef -iv fedcba9876543210 -base64 "
        "-provider legacy -provider default -in " +
        input;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::string();
    std::string out;
    char buffer[256];
    // Appends by length, so short reads from the pipe do no harm. If the tool fails, the result
    // differs from the password and the caller's comparison fails.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Runs a real CConfigConnMng between a server and a dialog made for the tests. Settings, login and
// server list live in TheApp(), which all tests in the process share, so SetUp sets them anew each
// time.
class ConfigConnTest : public TabrixLogTest {
protected:
    void SetUp() override {
        TabrixLogTest::SetUp();
        setenv("ORVANTA_INSTALLATION_PATH", m_dir.path().c_str(), 1);
        // Sends the API's own traces, at the detailed level, to the logs that the tests search.
        // The check that no password is logged therefore covers the API's lines as well.
        MirelApi_SetTraceFunction(Tabrix::MirelApiTraceCallback);
        MirelApi_SetTraceLevel(MIRELAPI_TRACE_DETAILED);
        CTabrixApp& app = TheApp();
        app.m_configPath = m_dir / "Tabrix.cfg";
        std::ofstream(app.m_configPath)
            << "[LOGIN_CIPHER]\nCIPHER=DES-CBC\nKEY=0123456789abcdef\nIV=fedcba9876543210\n";
        app.SetLogin("ANN", kPassword, "M1");
        app.m_serviceId = "120";
        // The server is already listening as a member of the fixture, so its real port can be
        // entered here.
        UseServers({{"A", server.Port()}});
    }
    // The connection goes first, while the dialog, the server and the trace function it may still
    // need exist. The trace function is taken out before the base fixture ends.
    void TearDown() override {
        connection.reset();
        MirelApi_SetTraceFunction(nullptr);
        TabrixLogTest::TearDown();
    }

    // The position follows the order of the argument, while the map orders by name: for B, A the
    // entry B has position 0 and A has 1, yet A comes first in the map.
    void UseServers(const std::vector<std::pair<std::string, int>>& servers) {
        ServerMap& map = TheApp().m_servers;
        map.clear();
        int32_t position = 0;
        for (const auto& [name, port] : servers)
            map[CKeyString(name.c_str())] = CServerConfig{position++, name, "127.0.0.1", port};
    }
    // The server list must be complete before this call, because Init chooses the current server
    // from it. The connection is not made yet, so tests can still set answers before Connect.
    void MakeConnection() {
        connection = std::make_unique<CConfigConnMng>(dialog, dialog.spread.ThreadId());
        ASSERT_EQ(connection->Init(), 1);
    }
    // Connects and waits until the login was answered and accepted.
    void LogIn() {
        MakeConnection();
        ASSERT_EQ(connection->Connect(), 1);
        // The answer arrives on another thread, so the state is polled; 6 is what the dialog holds
        // after an accepted login.
        ASSERT_TRUE(WaitFor([&] { return dialog.state.load() == 6; }));
    }
    // Encrypts with the program's own functions and the settings in the current file. Key and IV
    // are fixed, so the result is the same on each call and can be compared with the bytes the
    // server received.
    std::string EncryptedPassword() {
        LoginCipherSettings settings;
        std::string error;
        EXPECT_TRUE(ReadLoginCipherSettings(TheApp().m_configPath.c_str(), &settings, &error));
        std::string text;
        EXPECT_EQ(PasswordEncrypt(settings, kPassword, &text), 1);
        return text;
    }

    // Members are destroyed in reverse order: a connection still present would go before the
    // dialog and the server it uses.
    FakeConfigServer server;
    TestDialog dialog;
    std::unique_ptr<CConfigConnMng> connection;
};

TEST_F(ConfigConnTest, LoginKeepAliveAndLogoutRecordsByteForByte) {
    LogIn();
    // The whole sequence is compared, so a skipped, repeated or additional state fails as well.
    EXPECT_EQ(dialog.States(), (std::vector<int32_t>{2, 5, 6}));
    EXPECT_EQ(dialog.modelInitialisations.load(), 1);
    EXPECT_TRUE(connection->KeepAliveRunning());
    EXPECT_NE(EventLogText().find("Login completed!"), std::string::npos);
    EXPECT_TRUE(connection->Transactions().empty());  // the login's TID left the map
    // Sent twice to see whether the transaction is reused; the ids are compared further down.
    ASSERT_EQ(connection->OnKeepAlive(), 1);
    ASSERT_EQ(connection->OnKeepAlive(), 1);
    ASSERT_EQ(connection->SubmitLogout(), 1);
    EXPECT_FALSE(connection->KeepAliveRunning());
    // Submitting returns without the server having read the request, so the arrivals are awaited
    // before the records are fetched.
    ASSERT_TRUE(server.WaitRequests(kLogoutClass, 1));
    ASSERT_TRUE(server.WaitRequests(kKeepAliveClass, 2));

    const auto logins = server.RequestsOf(kLoginClass);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].dataType, MIRELAPI_ASCII);
    // The order of the fields is part of the expected record, as is the closing separator. The
    // keep-alive has the same fields without the password, and the logout also lacks the spread
    // server.
    EXPECT_EQ(logins[0].bytes, E + "appCode" + M + "XLS" + E + "memberCode" + M + "M1" + E + "userName" + M +
                                   "ANN" + E + "password" + M + EncryptedPassword() + E + "spreadServer" + M +
                                   "127.0.0.1" + E);
    // The server's side: OpenSSL's own tool decrypts the field to the
    // password that was typed.
    const std::string& login = logins[0].bytes;
    // "password" has 8 characters and the separator 1, so adding 9 leads to the first character of
    // the value. It runs up to the next E, which cannot occur in base64 text.
    const size_t at = login.find("password" + M) + 9;
    EXPECT_EQ(DecryptWithTool(login.substr(at, login.find(E, at) - at)), kPassword);

    const auto keepAlives = server.RequestsOf(kKeepAliveClass);
    const std::string keepAlive = E + "appCode" + M + "XLS" + E + "memberCode" + M + "M1" + E + "userName" +
                                  M + "ANN" + E + "spreadServer" + M + "127.0.0.1" + E;
    EXPECT_EQ(keepAlives[0].bytes, keepAlive);
    EXPECT_EQ(keepAlives[1].bytes, keepAlive);
    // Both keep-alives travel under one transaction, while login and logout each have their own.
    EXPECT_EQ(keepAlives[0].id, keepAlives[1].id);
    const auto logouts = server.RequestsOf(kLogoutClass);
    EXPECT_EQ(logouts[0].bytes,
              E + "appCode" + M + "XLS" + E + "memberCode" + M + "M1" + E + "userName" + M + "ANN" + E);
    EXPECT_NE(logouts[0].id, keepAlives[0].id);
    EXPECT_NE(logouts[0].id, logins[0].id);

    // Neither the password nor its encrypted form reaches a log.
    connection.reset();
    // Read only after the connection is gone, so what its destructor logs is searched too.
    const std::string everything = LogText() + EventLogText();
    EXPECT_EQ(everything.find(kPassword), std::string::npos);
    EXPECT_EQ(everything.find(EncryptedPassword()), std::string::npos);
    // Shows that the searched log really covers the login; an empty log would pass the two checks
    // above.
    EXPECT_NE(LogText().find("Submit Login completed on service"), std::string::npos);
}

TEST_F(ConfigConnTest, ARefusedLoginBringsThePromptBack) {
    // Has to be set before Connect, because the login follows the connection without a further
    // call. The "ERR:" in front does not appear in the logged message.
    server.SetLoginAnswer(MIRELAPI_FAILED, "ERR:Bad password");
    MakeConnection();
    ASSERT_EQ(connection->Connect(), 1);
    ASSERT_TRUE(WaitFor([&] { return dialog.spread.CountOf(WM_DO_LOGON) == 1; }));
    EXPECT_EQ(dialog.state.load(), 3);
    EXPECT_EQ(dialog.flashes.load(), 1);
    // The transaction is removed on another thread, possibly after the prompt message was posted,
    // so this is polled too.
    EXPECT_TRUE(WaitFor([&] { return connection->Transactions().empty(); }));
    // The message carries the address of the connection it comes from, and it is the first one the
    // spread manager gets.
    EXPECT_EQ(dialog.spread.Messages()[0].wParam, reinterpret_cast<uintptr_t>(connection.get()));
    EXPECT_NE(LogText().find("Invalid Login Parameters: Bad password"), std::string::npos);
}

TEST_F(ConfigConnTest, TheServiceStatusAfterTheConnectionsUpGivesNoSecondLogin) {
    LogIn();
    server.SendServiceStatus(MIRELAPI_STATUS_UP);
    ASSERT_EQ(connection->OnKeepAlive(), 1);  // a request after the status, on the same connection
    ASSERT_TRUE(server.WaitRequests(kKeepAliveClass, 1));
    // Counted only when the later keep-alive has arrived; the one login is that of LogIn().
    EXPECT_EQ(server.RequestsOf(kLoginClass).size(), 1u);
}

TEST_F(ConfigConnTest, AfterTheConnectionIsMadeAgainTheKeepAliveGetsANewTransaction) {
    LogIn();
    ASSERT_EQ(connection->OnKeepAlive(), 1);
    ASSERT_TRUE(server.WaitRequests(kKeepAliveClass, 1));

    // The port is kept because the server list still names it: the restarted server must listen
    // exactly there.
    const int port = server.Stop();
    // The ConnectTimer's tick connects again.
    ASSERT_TRUE(WaitFor([&] { return dialog.connectTimerStarts.load() >= 1; }));
    EXPECT_FALSE(connection->IsUp());
    EXPECT_NE(LogText().find("CConfigConnMng::Riconnessione(): Connect to Server [A] again"),
              std::string::npos);
    server.Start(port);
    // The test connects itself in place of the timer, whose starts the dialog counts. The server
    // has to be listening again before this.
    ASSERT_EQ(connection->Connect(), 1);
    ASSERT_TRUE(server.WaitRequests(kLoginClass, 1));
    // An empty map means the new login has been answered, so the keep-alive that follows starts
    // from a settled connection.
    ASSERT_TRUE(WaitFor([&] { return connection->IsUp() && connection->Transactions().empty(); }));
    ASSERT_EQ(connection->OnKeepAlive(), 1);
    ASSERT_TRUE(server.WaitRequests(kKeepAliveClass, 1));
    // The old TID died with the old API object: a new one was made, and the
    // server got the keep-alive (the old TID would be refused by submit).
    ASSERT_TRUE(server.WaitRequests(kKeepAliveClass, 2));
    // One creation for the first connection and one for the second. A count of 1 would mean that
    // the old transaction was used again.
    EXPECT_EQ(CountOf(LogText(), "CConfigConnMng::OnKeepAlive. Before Create transaction"), 2u);
    EXPECT_EQ(LogText().find("Submit failed on service"), std::string::npos);
}

// Connect from two threads while a third inquires: every attempt is made
// whole, and no inquiry uses an API object being replaced.
TEST_F(ConfigConnTest, ConnectIsSerialisedAndInquireNeverUsesAReplacedObject) {
    LogIn();
    std::atomic<bool> done{false};
    // The results are ignored, since an inquiry may fail while the connection is being replaced.
    // What counts is that it finishes without touching an object that is going away.
    std::thread inquirer([&] {
        int32_t id = 0;
        while (!done)
            connection->Inquire(1, kUserClassesInquiry, "x", &id);
    });
    std::vector<std::thread> connectors;
    for (int t = 0; t < 2; ++t)
        connectors.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                connection->Connect();
        });
    // The connecting threads are joined first and only then is the inquirer stopped, so inquiries
    // run alongside all the Connect calls.
    for (std::thread& c : connectors)
        c.join();
    done = true;
    inquirer.join();
    // One attempt from LogIn() plus 2 threads with 5 each make 11. Attempts that were merged or
    // dropped would give fewer.
    EXPECT_EQ(CountOf(LogText(), "Calling connect on service: Market[Configuration]. Server[A]"), 11u);
    EXPECT_EQ(LogText().find("MirelApi_DestroyAPI failed"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return connection->IsUp(); }));
}

struct FailoverCase {
    const char* name;
    std::vector<std::string> servers;
    std::vector<std::string> visits;  // current server after Init, then after each Riconnessione
};

class FailoverTest : public ConfigConnTest, public ::testing::WithParamInterface<FailoverCase> {};

// Moves from server to server by calling Riconnessione directly. The test never calls Connect, so
// the port 1 given to all of them is just a filler.
TEST_P(FailoverTest, TheNextServerAfterTheCurrentOneInNameOrder) {
    std::vector<std::pair<std::string, int>> servers;
    for (const std::string& name : GetParam().servers)
        servers.push_back({name, 1});
    UseServers(servers);
    MakeConnection();
    EXPECT_EQ(connection->CurrentServer().m_sectionName, GetParam().visits[0]);
    for (size_t i = 1; i < GetParam().visits.size(); ++i) {
        ASSERT_EQ(connection->Riconnessione(), 1);
        EXPECT_EQ(connection->CurrentServer().m_sectionName, GetParam().visits[i]);
    }
    // Each change of server starts the timer once: three visits, the first of them from Init, mean
    // two starts.
    EXPECT_EQ(dialog.connectTimerStarts.load(), static_cast<int>(GetParam().visits.size() - 1));
}

// "BA" starts at A because names decide, not the list. After the last name the choice wraps around
// to the first, and a single server follows itself.
INSTANTIATE_TEST_SUITE_P(Servers, FailoverTest,
                         ::testing::Values(FailoverCase{"BA", {"B", "A"}, {"A", "B", "A"}},
                                           FailoverCase{"ABC", {"A", "B", "C"}, {"A", "B", "C", "A"}},
                                           FailoverCase{"One", {"A"}, {"A", "A"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigConnTest, InquiriesAndTheirAnswers) {
    LogIn();
    const std::string userClasses = E + "User" + M + "ANN" + E;
    // The tag must be known before the inquiry is sent, because the answer is matched to its class
    // through it.
    dialog.maps.AddTag(7, kUserClassesInquiry);
    server.SetInquiry(
        kUserClassesInquiry,
        {MIRELAPI_OK,
         {{E + "ClassName" + M + "Q" + E + "SubscribeClassName" + M + "SQ" + E + "FileName" + M + "b.xls" + E,
           MIRELAPI_CHAIN_CONTINUE},
          {E + "ClassName" + M + "R" + E, MIRELAPI_CHAIN_END}}});
    int32_t id = 0;
    ASSERT_EQ(connection->Inquire(7, kUserClassesInquiry, userClasses.c_str(), &id), 1);
    // Each record of the answer gives one such message, the continuing one as well as the last.
    // The answer as a whole gives a single WM_INQUIRE_RESPONSE.
    ASSERT_TRUE(WaitFor([&] { return dialog.spread.CountOf(WM_INQUIRE_MANAGE) == 2; }));
    const auto requests = server.RequestsOf(kUserClassesInquiry);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, userClasses);
    EXPECT_EQ(requests[0].dataType, MIRELAPI_ASCII);
    EXPECT_EQ(dialog.spread.CountOf(WM_INQUIRE_RESPONSE), 1u);
    // The answer uses up its tag, so the same number can be entered again for a later inquiry.
    EXPECT_EQ(dialog.maps.TagCount(), 0u);
    std::vector<std::shared_ptr<CInquireRequestRecord>> records;
    // The list also holds messages without a record, such as the response, so only those with one
    // are collected, in order of arrival.
    for (const SpreadMessage& m : dialog.spread.Messages())
        if (m.record)
            records.push_back(m.record);
    EXPECT_EQ(records[0]->m_className, "Q");
    EXPECT_EQ(records[0]->m_subscribeClassName, "SQ");
    EXPECT_EQ(records[0]->m_fileName, "b.xls");
    EXPECT_EQ(records[0]->m_lastRecord, 0);
    EXPECT_EQ(records[1]->m_className, "R");
    EXPECT_EQ(records[1]->m_lastRecord, 1);
    // The id that Inquire() handed out comes back in the record, which ties the data to its
    // inquiry.
    EXPECT_EQ(records[1]->m_inquiryId, id);

    // An answer whose tag is unknown is dropped, and its data finds no class.
    server.SetInquiry(kClassRangesInquiry,
                      {MIRELAPI_OK, {{E + "ClassName" + M + "Q" + E, MIRELAPI_CHAIN_END}}});
    ASSERT_EQ(connection->Inquire(99, kClassRangesInquiry, userClasses.c_str(), &id), 1);
    // A dropped answer posts no message, so the log line is the only sign to wait for. The count
    // below is still the 1 of the first inquiry.
    ASSERT_TRUE(
        WaitFor([&] { return CountOf(LogText(), "ManageInquireData: Error InquireData not managed") == 1; }));
    EXPECT_EQ(dialog.spread.CountOf(WM_INQUIRE_RESPONSE), 1u);

    // A refused inquiry brings the prompt back.
    dialog.maps.AddTag(8, kClassRangesInquiry);
    server.SetInquiry(kClassRangesInquiry, {MIRELAPI_FAILED, {}});
    ASSERT_EQ(connection->Inquire(8, kClassRangesInquiry, userClasses.c_str(), &id), 1);
    ASSERT_TRUE(WaitFor([&] { return dialog.spread.CountOf(WM_DO_LOGON) == 1; }));
    EXPECT_EQ(dialog.state.load(), 3);
}

struct ChainCase {
    const char* name;
    const char* inquiryClass;
    std::string record;
    std::function<void(const CInquireRequestRecord&)> check;
};

class RecordTest : public ConfigConnTest, public ::testing::WithParamInterface<ChainCase> {};

// Feeds the callback directly, without a server. The inquiry is therefore entered by hand under id
// 5, which Inquire and its answer would otherwise do.
TEST_P(RecordTest, EndAndContinueRecordsReachTheSpreadManager) {
    MakeConnection();
    dialog.maps.AddInquiry(5, GetParam().inquiryClass);
    // Without a model the first record is dropped, not kept for later. Three calls thus give two
    // messages.
    dialog.hasModel = false;
    connection->onInquireData(5, "c", MIRELAPI_ASCII, GetParam().record.c_str(),
                              static_cast<int>(GetParam().record.size()), MIRELAPI_CHAIN_CONTINUE, 0);
    dialog.hasModel = true;
    connection->onInquireData(5, "c", MIRELAPI_ASCII, GetParam().record.c_str(),
                              static_cast<int>(GetParam().record.size()), MIRELAPI_CHAIN_CONTINUE, 0);
    connection->onInquireData(5, "c", MIRELAPI_ASCII, GetParam().record.c_str(),
                              static_cast<int>(GetParam().record.size()), MIRELAPI_CHAIN_END, 0);
    ASSERT_TRUE(WaitFor([&] { return dialog.spread.CountOf(WM_INQUIRE_MANAGE) == 2; }));
    const auto messages = dialog.spread.Messages();
    ASSERT_EQ(messages.size(), 2u);  // nothing while no model existed
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(messages[i].record->m_inquiryClass, GetParam().inquiryClass);
        // The index doubles as the expected flag: message 0 comes from the continuing record,
        // message 1 from the one that ends the chain.
        EXPECT_EQ(messages[i].record->m_lastRecord, static_cast<int32_t>(i));
        EXPECT_EQ(messages[i].record->m_inquiryId, 5);
        GetParam().check(*messages[i].record);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, RecordTest,
    ::testing::Values(ChainCase{"UserClasses", kUserClassesInquiry,
                                E + "ClassName" + M + "Q" + E + "SubscribeClassName" + M + "S" + E +
                                    "FileName" + M + "f.xls" + E,
                                [](const CInquireRequestRecord& r) {
                                    EXPECT_EQ(r.m_className, "Q");
                                    EXPECT_EQ(r.m_subscribeClassName, "S");
                                    EXPECT_EQ(r.m_fileName, "f.xls");
                                }},
                      ChainCase{"ClassRanges", kClassRangesInquiry,
                                E + "ClassName" + M + "Q" + E + "RangeSeqNo" + M + "3" + E + "SheetName" + M +
                                    "S1" + E + "FirstRow" + M + "2" + E + "LastRow" + M + "9" + E +
                                    "FirstColumn" + M + "1" + E + "LastColumn" + M + "4" + E,
                                [](const CInquireRequestRecord& r) {
                                    EXPECT_EQ(r.m_rangeSeqNo, 3);
                                    EXPECT_EQ(r.m_sheetName, "S1");
                                    EXPECT_EQ(r.m_firstRow, 2);
                                    EXPECT_EQ(r.m_lastRow, 9);
                                    EXPECT_EQ(r.m_firstColumn, 1);
                                    EXPECT_EQ(r.m_lastColumn, 4);
                                }},
                      ChainCase{"FieldMappingWithoutRange", kFieldMappingInquiry,
                                E + "ClassName" + M + "Q" + E + "ClassFieldName" + M + "Bid" + E +
                                    "XlsColumn" + M + "5" + E + "ClassFieldKey" + M + "2" + E,
                                [](const CInquireRequestRecord& r) {
                                    // The record has no RangeSeqNo, and the number then reads as 0
                                    // instead of making the record invalid.
                                    EXPECT_EQ(r.m_rangeSeqNo, 0);
                                    EXPECT_EQ(r.m_classFieldName, "Bid");
                                    EXPECT_EQ(r.m_xlsColumn, 5);
                                    EXPECT_EQ(r.m_classFieldKey, 2);
                                }},
                      ChainCase{"ServerMarkets", kServerMarketsInquiry,
                                E + "ServerName" + M + "A" + E + "ServiceTCPPort" + M + "7001" + E,
                                [](const CInquireRequestRecord& r) {
                                    EXPECT_EQ(r.m_serverName, "A");
                                    EXPECT_EQ(r.m_serviceTcpPort, 7001);
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigConnTest, NoDataAndBrokenChains) {
    MakeConnection();
    // Starts from a state other than the expected 13, so the change is seen to come from the
    // callback.
    dialog.state = 7;
    // NO_DATA for the user classes: nothing to load, the login menu comes.
    dialog.maps.AddInquiry(1, kUserClassesInquiry);
    connection->onInquireData(1, "c", MIRELAPI_BINARY, "", 0, MIRELAPI_CHAIN_NO_DATA, 0);
    EXPECT_EQ(dialog.state.load(), 13);
    EXPECT_EQ(dialog.loginMenu.load(), 1);
    // The connection removes this inquiry itself. The ones below go through the spread manager and
    // stay in the map.
    EXPECT_EQ(dialog.maps.InquiryCount(), 0u);
    EXPECT_NE(LogText().find("Inquiring data: No data for current user!"), std::string::npos);

    // NO_DATA for one of two server-market inquiries is counted, and its
    // end reaches the spread manager as the end of that answer; so does
    // NO_DATA for the ranges or mappings of one class.
    TheApp().m_serviceId = "120;121";
    dialog.state = 6;
    dialog.maps.AddInquiry(2, kServerMarketsInquiry);
    dialog.maps.AddInquiry(3, kServerMarketsInquiry);
    dialog.maps.AddInquiry(4, kClassRangesInquiry);
    dialog.maps.AddInquiry(5, kFieldMappingInquiry);
    // Leaves out 3, which is still open when the broken chain is tried at the end.
    for (int id : {2, 4, 5})
        connection->onInquireData(id, "c", MIRELAPI_ASCII, "", 0, MIRELAPI_CHAIN_NO_DATA, 0);
    // Only id 2 is a server-market inquiry, so it alone counts. With one of the two finished, the
    // state must stay at 6.
    EXPECT_EQ(dialog.finishedServerMarkets.load(), 1);
    EXPECT_EQ(dialog.state.load(), 6);
    ASSERT_TRUE(WaitFor([&] { return dialog.spread.CountOf(WM_INQUIRE_MANAGE) == 3; }));
    std::vector<int32_t> ended;
    for (const SpreadMessage& m : dialog.spread.Messages())
        if (m.message == WM_INQUIRE_MANAGE) {
            // Marks a record that carries no data and only closes the answer, so it is flagged as
            // the last one too.
            EXPECT_TRUE(m.record->m_endOnly);
            EXPECT_EQ(m.record->m_lastRecord, 1);
            ended.push_back(m.record->m_inquiryId);
        }
    EXPECT_EQ(ended, (std::vector<int32_t>{2, 4, 5}));
    // The spread manager removes them from the inquiry map as it ends them.
    EXPECT_EQ(dialog.maps.InquiryCount(), 4u);

    // A broken chain brings the prompt back.
    connection->onInquireData(3, "c", MIRELAPI_ASCII, "", 0, MIRELAPI_CHAIN_BROKEN, 0);
    ASSERT_TRUE(WaitFor([&] { return dialog.spread.CountOf(WM_DO_LOGON) == 1; }));
    EXPECT_EQ(dialog.state.load(), 3);
}

TEST_F(ConfigConnTest, MissingCipherSettingsRefuseTheLogin) {
    // Replaces the file from SetUp, so the settings must be read at login time. The key has 4
    // digits instead of 16, and there is no IV.
    std::ofstream(TheApp().m_configPath, std::ios::trunc) << "[LOGIN_CIPHER]\nCIPHER=DES-CBC\nKEY=0123\n";
    MakeConnection();
    // Connecting itself still succeeds: the settings are needed only for the login that follows,
    // and that is where it stops.
    ASSERT_EQ(connection->Connect(), 1);
    ASSERT_TRUE(WaitFor([&] { return dialog.spread.CountOf(WM_DO_LOGON) == 1; }));
    EXPECT_EQ(dialog.state.load(), 3);
    EXPECT_TRUE(server.RequestsOf(kLoginClass).empty());
    EXPECT_NE(LogText().find("key \"KEY\" is missing or not 16 hexadecimal digits"), std::string::npos);
}

// With automatic login and no password the login cannot be sent: the
// prompt comes back instead of nothing happening.
TEST_F(ConfigConnTest, ALoginThatCannotBeSentBringsThePromptBack) {
    // Replaces the login from SetUp before the connection exists. The cipher settings stay valid,
    // so the empty password is the only reason to refuse.
    TheApp().SetLogin("ANN", "", "M1");
    MakeConnection();
    ASSERT_EQ(connection->Connect(), 1);
    ASSERT_TRUE(WaitFor([&] { return dialog.spread.CountOf(WM_DO_LOGON) == 1; }));
    EXPECT_EQ(dialog.state.load(), 3);
    EXPECT_NE(LogText().find("[ERR]: Invalid password"), std::string::npos);
    // The refusal happens on this side, so nothing reaches the server.
    EXPECT_TRUE(server.RequestsOf(kLoginClass).empty());
}

// The connection keeps its own copy of the current server: the
// application's records may be replaced (a reload) or deleted (the close).
TEST_F(ConfigConnTest, TheCurrentServerIsACopy) {
    MakeConnection();
    // Empties the list while the connection exists; a pointer or reference into the map would now
    // dangle.
    TheApp().m_servers.clear();
    EXPECT_EQ(connection->CurrentServer().m_sectionName, "A");
    EXPECT_EQ(connection->CurrentServer().m_port, server.Port());
    connection.reset();
    // The destructor names the server as well, so the copy has to last until the very end of the
    // connection.
    EXPECT_NE(LogText().find("Configuration instance deleted. Server[A]"), std::string::npos);
}

}  // namespace
