// The program's start-up, run for real in a temporary installation: the
// single instance, invalid configurations, the login prompt on a
// pseudo-terminal and what it saves, and the end after the last step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "app/platform/user_protect.h"
#include "tabrix_installation.h"

namespace {

const std::string kServers =
    "[A]\nTCP_IP=127.0.0.1\nCFG_TCP_PORT=7001\n[B]\nTCP_IP=127.0.0.1\nCFG_TCP_PORT=7002\n";

std::string Config(const std::string& generic, const std::string& connection = "") {
    return "[GENERIC_SETTINGS]\n" + generic + "[LOG_SETTINGS]\nLOG_FILE=Tabrix.log\nLOG_LEVEL=DEBUG\n" +
           kServers + "[CONNECTION_SETTINGS]\n" + connection;
}

const std::string kValid = "TCP_PORT_LSNR=7000\nSERVER_LIST=B;A\n";

struct InvalidCase {
    const char* name;
    std::string generic;
    std::string error;
};

class InvalidConfigTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidConfigTest, EndsWithTheErrorEntryAndNoLog) {
    TabrixInstallation install;
    install.WriteConfig(Config(GetParam().generic));
    EXPECT_EQ(install.Run(), 1);
    EXPECT_NE(install.EventLog().find("ERROR [100] " + GetParam().error), std::string::npos)
        << install.EventLog();
    EXPECT_FALSE(std::filesystem::exists(install.LogPath()));
    EXPECT_FALSE(std::filesystem::exists(install.Root() + "/Tabrix.log"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, InvalidConfigTest,
    ::testing::Values(InvalidCase{"NoListenerPort", "SERVER_LIST=A\n",
                                  "Invalid key \"TCP_PORT_LSNR\" in section [GENERIC_SETTINGS] of file"},
                      InvalidCase{"ListenerPortZero", "TCP_PORT_LSNR=0\nSERVER_LIST=A\n",
                                  "Invalid key \"TCP_PORT_LSNR\" in section [GENERIC_SETTINGS]"},
                      InvalidCase{"EmptyServerList", "TCP_PORT_LSNR=7000\nSERVER_LIST=\n",
                                  "Invalid key \"SERVER_LIST\" in section [GENERIC_SETTINGS]"},
                      InvalidCase{
                          "NoUsableServer", "TCP_PORT_LSNR=7000\nSERVER_LIST=X\n",
                          "CTabrixApp::ExtractServerParameters(): Configuration Server List is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupTest, ACancelledPromptEndsAtTheLoginStep) {
    TabrixInstallation install;
    install.WriteConfig(Config(kValid));
    EXPECT_EQ(install.Run(), 2);  // no terminal: the prompt answers Cancel
    EXPECT_NE(install.Log().find("CTabrixApp::InitInstance(): login cancelled"), std::string::npos);
    EXPECT_EQ(install.Log().find("the main dialog is not part of this build"), std::string::npos);
}

// Past the login the main dialog runs, headless, until it is asked to end.
TEST(StartupTest, AStartPastTheLoginRunsTheDialogUntilSigterm) {
    TabrixInstallation install;
    install.WriteConfig(Config(kValid));
    const pid_t pid = install.Start({"USER=ann;", "MEMBER=m1;"}, nullptr);
    ASSERT_TRUE(
        WaitFor([&] { return install.Log().find("CreateServicesManager thread_id=") != std::string::npos; }));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(TabrixInstallation::Wait(pid), 0);
    const std::string log = install.Log();
    EXPECT_NE(log.find("[INF]:  MIRELAPI version["), std::string::npos);
    EXPECT_NE(install.EventLog().find("Unable to find key PASSWORD in commandline"), std::string::npos);
}

// The prompt comes with automatic login and no member; what is typed on the
// terminal is kept, the user and member in capitals, the password protected.
TEST(StartupTest, ThePromptOnATerminalSavesWhatWasTyped) {
    TabrixInstallation install;
    install.WriteConfig(Config(kValid, "ZELXLS_AUTOLOGON=1\nZELXLS_USERNAME=ann\n"));
    int pty = -1;
    const pid_t pid = install.Start({}, &pty);
    std::string seen;
    ASSERT_TRUE(ReadUntil(pty, "User Name [ann]: ", &seen)) << seen;
    Type(pty, "ann");
    ASSERT_TRUE(ReadUntil(pty, "Password: ", &seen)) << seen;
    Type(pty, "Typed-Pw1");
    ASSERT_TRUE(ReadUntil(pty, "Member: ", &seen)) << seen;
    Type(pty, "m1");
    ASSERT_TRUE(ReadUntil(pty, "Save Connection data (Y/n): ", &seen)) << seen;
    Type(pty, "y");
    ASSERT_TRUE(
        WaitFor([&] { return install.Log().find("CreateServicesManager thread_id=") != std::string::npos; }));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(TabrixInstallation::Wait(pid), 0);
    ::close(pty);
    EXPECT_EQ(seen.find("Typed-Pw1"), std::string::npos);  // no echo

    const std::string config = install.Config();
    EXPECT_NE(config.find("ZELXLS_USERNAME=ANN"), std::string::npos);
    EXPECT_NE(config.find("ZELXLS_MEMBER=M1"), std::string::npos);
    EXPECT_NE(config.find("ZELXLS_PASSWORD={tabrix-keyfile}"), std::string::npos);
    EXPECT_EQ(config.find("Typed-Pw1"), std::string::npos);
    EXPECT_EQ((install.Log() + install.EventLog()).find("Typed-Pw1"), std::string::npos);

    // The same user's key gives the password back.
    const size_t at = config.find("{tabrix-keyfile}");
    const std::string stored = config.substr(at, config.find('\n', at) - at);
    setenv("XDG_CONFIG_HOME", install.ConfigHome().c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string plain;
    std::string why;
    ASSERT_TRUE(Tabrix::Platform::UnprotectSecret("ZELXLS_PASSWORD", stored, &plain, &why)) << why;
    EXPECT_EQ(plain, "Typed-Pw1");
}

// A second start while the first waits at its prompt hands over and ends,
// touching neither the configuration nor the log. The first one's process
// arguments no longer show the password.
TEST(StartupTest, ASecondStartEndsAndTouchesNothing) {
    TabrixInstallation install;
    install.WriteConfig(Config(kValid));
    int pty = -1;
    const pid_t first = install.Start({"USER=ann;", "PASSWORD=Arg-Pw9;"}, &pty);
    std::string seen;
    ASSERT_TRUE(ReadUntil(pty, "User Name [ann]: ", &seen)) << seen;
    const std::string cmdline = ReadWholeFile("/proc/" + std::to_string(first) + "/cmdline");
    EXPECT_EQ(cmdline.find("Arg-Pw9"), std::string::npos);
    EXPECT_NE(cmdline.find("USER=ann;"), std::string::npos);

    // Any other command on the socket is not taken.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = install.Root() + "/run/Tabrix.sock";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(fd, "reload", 6, MSG_NOSIGNAL), 6);
        ::shutdown(fd, SHUT_WR);
        char byte;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed without an answer
        ::close(fd);
    }
    const std::string config = install.Config();
    const std::string log = install.Log();
    EXPECT_EQ(install.Run(), 0);
    EXPECT_NE(install.EventLog().find("INFORMATION [0] An application instance is already running"),
              std::string::npos);
    EXPECT_EQ(install.EventLog().find("Running instance not found"), std::string::npos);
    EXPECT_EQ(install.Config(), config);
    // The first instance took the one command; nothing else reached its log.
    const std::string after = install.Log();
    ASSERT_EQ(after.substr(0, log.size()), log);
    EXPECT_EQ(SplitLines(after.substr(log.size())).size(), 1u);
    EXPECT_NE(after.find("Activation asked for by another start of the program", log.size()),
              std::string::npos);
    EXPECT_EQ(CountOf(install.EventLog(), "Start session"), 1u);
    ::kill(first, SIGTERM);
    TabrixInstallation::Wait(first);
    ::close(pty);
}

}  // namespace
