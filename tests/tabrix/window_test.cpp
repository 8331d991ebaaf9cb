// The program in its window, on an X server of the test's own: the window
// titled "Tabrix", the login prompt typed into, the on-screen log seen on a
// screenshot, Help > About, File > Exit with its question; and headless mode
// asked for although a display is there.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "tabrix_config_server.h"
#include "tabrix_installation.h"
#include "x_display.h"

namespace {

const std::vector<std::string> kLogin = {"USER=ann;", "PASSWORD=secret;", "MEMBER=m1;"};
constexpr const char* kMarketsInquiry = "Inquire.System.ServiceServerMarkets";
constexpr const char* kLoginRecord = "Submit.MIRELAPI.AutenticateApplication";

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "import", "convert"})
            if (!HaveProgram(tool))
                GTEST_SKIP() << tool << " is not installed: the window is not tested";
        x = std::make_unique<XvfbDisplay>();
        ASSERT_FALSE(x->Display().empty()) << "Xvfb did not start";
        server.SetLoginAnswer(MIRELAPI_OK, "OK");
        install.WriteConfig(TabrixTestConfig(server.Port()));
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            TabrixInstallation::Wait(pid);
        }
    }
    // The program on the test's display, with the sanitizers' options of the
    // test; the toolkit's own leaks and unsynchronised-looking calls are not
    // the program's.
    void Start(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        env.push_back("DISPLAY=" + x->Display());
        env.push_back("LSAN_OPTIONS=suppressions=" TABRIX_TOOLKIT_LEAKS);
        std::string races = "TSAN_OPTIONS=suppressions=" TABRIX_TOOLKIT_RACES;
        if (const char* value = std::getenv("TSAN_OPTIONS"))
            races += std::string(":") + value;
        env.push_back(races);
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        pid = install.Start(args, nullptr, env);
        ASSERT_GT(pid, 0);
    }
    // Ends the program through File > Exit, answering its question Yes: the
    // exit status.
    int ExitThroughTheMenu(const std::string& window) {
        x->Keys(window, "alt+f x");
        const std::string question = x->WaitWindow("Tabrix", window);
        EXPECT_FALSE(question.empty()) << install.Log();
        x->Keys(question, "Return");
        const int status = TabrixInstallation::Wait(pid);
        pid = -1;
        return status;
    }

    std::unique_ptr<XvfbDisplay> x;
    FakeConfigServer server;
    TabrixInstallation install;
    pid_t pid = -1;
};

TEST_F(WindowTest, TheWindowShowsTheLogAndFileExitAsksFirst) {
    Start(kLogin);
    const std::string window = x->WaitWindow("Tabrix");
    ASSERT_FALSE(window.empty()) << install.Log();
    // No window manager places it: the test does.
    x->Run("xdotool windowmove " + window + " 0 0 windowsize " + window + " 800 600");
    ASSERT_TRUE(server.WaitRequests(kMarketsInquiry, 1)) << install.Log();
    // "Login completed!" comes before the inquiry; the list below the menu
    // bar is white until it has lines.
    const std::string shot = install.Root() + "/screen.png";
    int marked = 0;
    EXPECT_TRUE(WaitFor([&] {
        marked = x->Screenshot(shot) ? x->MarkedPixels(shot, 4, 30, 790, 560) : -1;
        return marked > 500;
    })) << marked;
    EXPECT_EQ(ExitThroughTheMenu(window), 0) << install.Log();
    const std::string log = install.Log();
    EXPECT_NE(log.find("Window: \"Do you really want to close the application?\" answered Yes"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("CTabrixDlg::OnDestroy(): Closing application"), std::string::npos);
}

// With automatic login off the prompt opens; what is typed reaches the
// server, the user and the member in capitals.
TEST_F(WindowTest, TheTypedLoginReachesTheServerAndHelpAboutShowsItsText) {
    Start({});
    const std::string login = x->WaitWindow("Login");
    ASSERT_FALSE(login.empty()) << install.Log();
    x->Type(login, "bob");
    x->Keys(login, "Tab");
    x->Type(login, "Typed-Pw2");
    x->Keys(login, "Tab");
    x->Type(login, "m7");
    x->Keys(login, "Return");
    ASSERT_TRUE(server.WaitRequests(kLoginRecord, 1)) << install.Log();
    const std::string record = server.RequestsOf(kLoginRecord)[0].bytes;
    EXPECT_NE(record.find("\x1bmemberCode\x19M7\x1b"), std::string::npos) << record;
    EXPECT_NE(record.find("\x1buserName\x19"
                          "BOB\x1b"),
              std::string::npos)
        << record;

    const std::string window = x->WaitWindow("Tabrix");
    ASSERT_FALSE(window.empty());
    x->Keys(window, "alt+h a");
    const std::string about = x->WaitWindow("Informazioni su Tabrix");
    ASSERT_FALSE(about.empty()) << install.Log();
    const std::string shot = install.Root() + "/about.png";
    x->Run("xdotool windowmove " + about + " 0 0");
    int marked = 0;
    EXPECT_TRUE(WaitFor([&] {
        marked = x->Screenshot(shot) ? x->MarkedPixels(shot, 0, 0, 300, 60) : -1;
        return marked > 100;
    })) << marked;
    x->Keys(about, "Return");
    ASSERT_TRUE(x->WaitWindowGone("Informazioni su Tabrix"));
    EXPECT_EQ(ExitThroughTheMenu(window), 0) << install.Log();
}

// A refused login asks for the prompt on the spread manager thread: it is
// shown on the main thread while that thread waits, and what is typed goes
// out as the next login.
TEST_F(WindowTest, ThePromptOfARefusedLoginIsShownInTheWindow) {
    server.SetLoginAnswer(MIRELAPI_FAILED, "ERRwrong password");
    Start(kLogin);
    const std::string window = x->WaitWindow("Tabrix");
    ASSERT_FALSE(window.empty()) << install.Log();
    std::string login = x->WaitWindow("Login");
    ASSERT_FALSE(login.empty()) << install.Log();
    EXPECT_NE(install.Log().find("Invalid Login Parameters: wrong password"), std::string::npos);
    server.SetLoginAnswer(MIRELAPI_OK, "OK");
    // The user and the member are filled in; the password is not.
    x->Keys(login, "Tab");
    x->Type(login, "Again-Pw3");
    x->Keys(login, "Return");
    ASSERT_TRUE(server.WaitRequests(kLoginRecord, 2)) << install.Log();
    const std::string record = server.RequestsOf(kLoginRecord)[1].bytes;
    EXPECT_NE(record.find("\x1buserName\x19"
                          "ANN\x1b"),
              std::string::npos)
        << record;
    ASSERT_TRUE(server.WaitRequests(kMarketsInquiry, 1)) << install.Log();

    EXPECT_EQ(ExitThroughTheMenu(window), 0) << install.Log();
}

// A close asked for (SIGTERM) while the prompt of a refused login is open
// on the spread manager's behalf: after the question, the prompt is
// cancelled, so the spread manager ends and the program with it.
TEST_F(WindowTest, AClosePastThePromptOfARefusedLoginCancelsIt) {
    server.SetLoginAnswer(MIRELAPI_FAILED, "ERRwrong password");
    Start(kLogin);
    const std::string window = x->WaitWindow("Tabrix");
    ASSERT_FALSE(window.empty()) << install.Log();
    ASSERT_FALSE(x->WaitWindow("Login").empty()) << install.Log();
    ::kill(pid, SIGTERM);
    const std::string question = x->WaitWindow("Tabrix", window);
    ASSERT_FALSE(question.empty()) << install.Log();
    x->Keys(question, "Return");
    EXPECT_EQ(TabrixInstallation::Wait(pid), 0) << install.Log();
    pid = -1;
    const std::string log = install.Log();
    EXPECT_EQ(log.find("timeout on Spread manager"), std::string::npos) << log;
    const size_t last = log.rfind("Stop  session");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_NE(log.find("CTabrixDlg::OnDestroy(): Closing application"), std::string::npos);
}

// TABRIX_HEADLESS asks for headless mode although a display is there.
TEST_F(WindowTest, HeadlessModeAskedForShowsNoWindow) {
    Start(kLogin, {"TABRIX_HEADLESS=1"});
    ASSERT_TRUE(WaitFor([&] { return install.Screen().find("[INF] Login completed!") != std::string::npos; }))
        << install.Log();
    EXPECT_TRUE(x->FindWindow("Tabrix").empty());
    ::kill(pid, SIGTERM);
    EXPECT_EQ(TabrixInstallation::Wait(pid), 0);
    pid = -1;
}

}  // namespace
