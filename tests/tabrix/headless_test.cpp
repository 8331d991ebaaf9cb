// The program run headless as a process against the tests' configuration
// server: the road from start to the first configuration inquiry, the
// keep-alive, and the end on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include "tabrix_config_server.h"
#include "tabrix_installation.h"

namespace {

// Positions of the texts in the log, in order: true when each follows the one before.
bool InOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& text : texts) {
        at = log.find(text, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "missing in order: " << text;
            return false;
        }
    }
    return true;
}

const std::vector<std::string> kLogin = {"USER=ann;", "PASSWORD=secret;", "MEMBER=m1;"};

TEST(HeadlessTest, TheRoadToTheFirstInquiryAndTheEndOnSigterm) {
    FakeConfigServer server;
    server.SetLoginAnswer(MIRELAPI_OK, "OK");
    TabrixInstallation install;
    install.WriteConfig(TabrixTestConfig(server.Port()));
    const pid_t pid = install.Start(kLogin, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(server.WaitRequests("Inquire.System.ServiceServerMarkets", 1));
    const auto inquiries = server.RequestsOf("Inquire.System.ServiceServerMarkets");
    EXPECT_EQ(inquiries[0].bytes,
              "\x1bServiceID\x19"
              "120\x1b");
    EXPECT_EQ(server.RequestsOf("Submit.MIRELAPI.AutenticateApplication").size(), 1u);
    ASSERT_TRUE(
        WaitFor([&] { return install.Log().find("Inquire called: InquireID[") != std::string::npos; }));
    EXPECT_TRUE(InOrder(
        install.Log(),
        {"CreateServicesManager thread_id=", "Spread Thread created successfully",
         "Calling connect on service: Market[Configuration]", "CConfigConnMng::SubmitLogin. Before Submit",
         "Submit Login OK!", "Inquire called: InquireID["}));
    // The on-screen log, on standard output.
    EXPECT_TRUE(WaitFor([&] { return install.Screen().find("[INF] Login completed!") != std::string::npos; }))
        << install.Screen();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(TabrixInstallation::Wait(pid), 0);
    const std::string log = install.Log();
    ASSERT_FALSE(log.empty());
    const size_t last = log.rfind("Stop  session");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(log.find_first_not_of("\r\n", log.find('\n', last)), std::string::npos) << log.substr(last);
    EXPECT_NE(log.find("CTabrixDlg::OnDestroy(): Closing application"), std::string::npos);
}

TEST(HeadlessTest, TwoServiceIdsSendTwoInquiries) {
    FakeConfigServer server;
    server.SetLoginAnswer(MIRELAPI_OK, "OK");
    TabrixInstallation install;
    install.WriteConfig(TabrixTestConfig(server.Port(), "SERVICE_ID=120;130\n"));
    const pid_t pid = install.Start(kLogin, nullptr);
    ASSERT_TRUE(server.WaitRequests("Inquire.System.ServiceServerMarkets", 2));
    const auto inquiries = server.RequestsOf("Inquire.System.ServiceServerMarkets");
    EXPECT_EQ(inquiries[0].bytes,
              "\x1bServiceID\x19"
              "120\x1b");
    EXPECT_EQ(inquiries[1].bytes,
              "\x1bServiceID\x19"
              "130\x1b");
    ::kill(pid, SIGTERM);
    EXPECT_EQ(TabrixInstallation::Wait(pid), 0);
}

// A refused login brings the prompt back; with no terminal it is cancelled,
// which closes the program through the close sequence.
TEST(HeadlessTest, ARefusedLoginWhosePromptIsCancelledCloses) {
    FakeConfigServer server;
    server.SetLoginAnswer(MIRELAPI_FAILED, "ERRwrong password");
    TabrixInstallation install;
    install.WriteConfig(TabrixTestConfig(server.Port()));
    const pid_t pid = install.Start(kLogin, nullptr);
    EXPECT_EQ(TabrixInstallation::Wait(pid), 0);
    EXPECT_TRUE(
        InOrder(install.Log(), {"Invalid Login Parameters: wrong password", "CTabrixDlg::OnClose(): Enter",
                                "CTabrixDlg::OnDestroy(): Closing application", "Stop  session"}))
        << install.Log();
}

// The configuration server killed and started again: connected and logged
// in again. Both service servers' answers have ended (no servers), so no
// inquiry is open when the connection goes.
TEST(HeadlessTest, AConfigurationServerBackIsLoggedInAgain) {
    FakeConfigServer server;
    server.SetLoginAnswer(MIRELAPI_OK, "OK");
    server.SetInquiry("Inquire.System.ServiceServerMarkets",
                      InquiryScript{MIRELAPI_OK, {{"", MIRELAPI_CHAIN_NO_DATA}}});
    TabrixInstallation install;
    install.WriteConfig(TabrixTestConfig(server.Port(), "SERVICE_ID=120;130\n"));
    const pid_t pid = install.Start(kLogin, nullptr);
    ASSERT_TRUE(server.WaitRequests("Inquire.System.ServiceServerMarkets", 2));
    ASSERT_TRUE(WaitFor(
        [&] { return CountOf(install.Log(), "No servers configured for one of specified services!") >= 2; }));
    const int port = server.Stop();
    server.Start(port);
    // The requests of both runs of the server are kept: the second login.
    ASSERT_TRUE(server.WaitRequests("Submit.MIRELAPI.AutenticateApplication", 2)) << install.Log();
    EXPECT_EQ(server.Connections(), 2u);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(TabrixInstallation::Wait(pid), 0);
}

// The password given on the command line is gone from the process's
// command line while it runs.
TEST(HeadlessTest, ThePasswordLeavesTheCommandLine) {
    FakeConfigServer server;
    server.SetLoginAnswer(MIRELAPI_OK, "OK");
    TabrixInstallation install;
    install.WriteConfig(TabrixTestConfig(server.Port()));
    const pid_t pid = install.Start(kLogin, nullptr);
    ASSERT_TRUE(server.WaitRequests("Submit.MIRELAPI.AutenticateApplication", 1));
    const std::string cmdline = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(cmdline.find("secret"), std::string::npos);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(TabrixInstallation::Wait(pid), 0);
}

// The keep-alive follows the login by 20 s.
TEST(HeadlessTest, TheFirstKeepAliveComesAfterTheLogin) {
    FakeConfigServer server;
    server.SetLoginAnswer(MIRELAPI_OK, "OK");
    TabrixInstallation install;
    install.WriteConfig(TabrixTestConfig(server.Port()));
    const pid_t pid = install.Start(kLogin, nullptr);
    ASSERT_TRUE(server.WaitRequests("Submit.MIRELAPI.AutenticateApplication", 1));
    EXPECT_TRUE(
        WaitFor([&] { return !server.RequestsOf("Submit.MIRELAPI.ApplicationKeepAlive").empty(); }, 60000));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(TabrixInstallation::Wait(pid), 0);
}

// The program started on a terminal with no login given, up to its first
// prompt; it is ended on SIGTERM with the test.
class TerminalLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.SetLoginAnswer(MIRELAPI_OK, "OK");
        install.WriteConfig(TabrixTestConfig(server.Port()));
        pid = install.Start({}, &pty);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(ReadUntil(pty, "User Name", &seen)) << seen;
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            EXPECT_EQ(TabrixInstallation::Wait(pid), 0);
        }
        if (pty >= 0)
            ::close(pty);
    }

    // The login record the server got carries this user and member.
    void ExpectLogin(const std::string& user, const std::string& member) {
        ASSERT_TRUE(server.WaitRequests("Submit.MIRELAPI.AutenticateApplication", 1)) << seen;
        const std::string record = server.RequestsOf("Submit.MIRELAPI.AutenticateApplication")[0].bytes;
        EXPECT_NE(record.find("\x1buserName\x19" + user + "\x1b"), std::string::npos);
        EXPECT_NE(record.find("\x1bmemberCode\x19" + member + "\x1b"), std::string::npos);
    }

    FakeConfigServer server;
    TabrixInstallation install;
    int pty = -1;
    pid_t pid = -1;
    std::string seen;
};

// With automatic login off, what is typed at the terminal prompt is what
// the login record carries; the password is not echoed.
TEST_F(TerminalLoginTest, TheTypedLoginReachesTheServer) {
    Type(pty, "bob");
    ASSERT_TRUE(ReadUntil(pty, "Password: ", &seen)) << seen;
    Type(pty, "Typed-Pw2");
    ASSERT_TRUE(ReadUntil(pty, "Member: ", &seen)) << seen;
    Type(pty, "m7");
    ASSERT_TRUE(ReadUntil(pty, "Save Connection data (Y/n): ", &seen)) << seen;
    Type(pty, "n");
    ExpectLogin("BOB", "M7");
    EXPECT_EQ(seen.find("Typed-Pw2"), std::string::npos);
}

// Answers typed ahead, all at once at the first prompt, are all read: the
// password prompt's change of echo discards none of them.
TEST_F(TerminalLoginTest, AnswersTypedAheadAreNotLost) {
    Type(pty, "carl\nAhead-Pw3\nm9\nn");
    ExpectLogin("CARL", "M9");
}

}  // namespace
