// Reading "Tabrix.cfg" and the command line: the table of keys with the
// values they give and the reports they write, the server list, and the
// command-line items.
#include <gtest/gtest.h>

#include <fstream>

#include "app/bounded_string.h"
#include "app/tabrix_app.h"
#include "tabrix_log_fixture.h"

using namespace Tabrix;

namespace {

// Names server A, so a text built on it also needs kServerA. That constant opens section [A],
// which is why cases that set further generic keys write [GENERIC_SETTINGS] out in full instead of
// appending to this.
const std::string kBase = "[GENERIC_SETTINGS]\nTCP_PORT_LSNR=7000\nSERVER_LIST=A\n";
const std::string kServerA = "[A]\nTCP_IP=127.0.0.1\nCFG_TCP_PORT=7001\n";

class AppConfigTest : public TabrixLogTest {
protected:
    // Gives back the loader's own result: the tests below expect 1 even when single keys are
    // invalid, and 0 when LOG_FILE is refused.
    int Load(const std::string& text) {
        const std::string path = m_dir / "Tabrix.cfg";
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // the file closed before LoadRegistryConfig opens it.
        std::ofstream(path, std::ios::trunc) << text;
        app.m_parentFolder = m_dir.path();
        return app.LoadRegistryConfig(path);
    }
    CTabrixApp app;
};

// One configuration file and what reading it must give. The lines go to Load() unchanged, so each
// case has to hold a complete file, with its own [GENERIC_SETTINGS] or the one from kBase.
struct KeyCase {
    const char* name;
    std::string lines;   // added to [GENERIC_SETTINGS], or sections of their own
    std::string report;  // expected in the event log ("" for none)
    std::string absent;  // not expected in the event log
    std::function<void(const CTabrixApp&)> check;
};

class KeyTableTest : public AppConfigTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTableTest, ValuesAndReports) {
    // Invalid values do not fail the load: each case, with or without a report, must return 1.
    ASSERT_EQ(Load(GetParam().lines), 1) << EventLogText();
    const std::string events = EventLogText();
    if (!GetParam().report.empty()) {
        EXPECT_NE(events.find(GetParam().report), std::string::npos) << events;
    }
    // An empty string is found at position 0 of any text, so without this guard a case with
    // nothing to exclude would fail.
    if (!GetParam().absent.empty()) {
        EXPECT_EQ(events.find(GetParam().absent), std::string::npos) << events;
    }
    GetParam().check(app);
}

// An oversized log limit is cut to the maximum (500 gives 200), while a negative one is kept
// without a report (-5 stays -5). Log levels are matched by case, so "debug" is reported and the
// level is 1.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTableTest,
    ::testing::Values(
        KeyCase{"SizeTooHigh", kBase + kServerA + "[LOG_SETTINGS]\nMAX_FILE_SIZE_MB=500\n",
                "Value for key \"MAX_FILE_SIZE_MB\" in section [LOG_SETTINGS] of file", "",
                [](const CTabrixApp& a) { EXPECT_EQ(a.m_logSizeLimitMb, 200); }},
        KeyCase{"SizeNegative", kBase + kServerA + "[LOG_SETTINGS]\nMAX_FILE_SIZE_MB=-5\n", "",
                "MAX_FILE_SIZE_MB", [](const CTabrixApp& a) { EXPECT_EQ(a.m_logSizeLimitMb, -5); }},
        KeyCase{"LevelInSmallLetters", kBase + kServerA + "[LOG_SETTINGS]\nLOG_LEVEL=debug\n",
                "Invalid value \"debug\" in key \"LOG_LEVEL\" in section [LOG_SETTINGS] of file", "",
                [](const CTabrixApp& a) { EXPECT_EQ(a.m_logLevel, 1); }},
        KeyCase{"CacheSizeZero",
                "[GENERIC_SETTINGS]\nCACHE_MAX_BUF_SIZE=0\nTCP_PORT_LSNR=7000\nSERVER_LIST=A\n" + kServerA,
                "Invalid key \"CACHE_MAX_BUF_SIZE\" in section [GENERIC_SETTINGS] of file", "",
                [](const CTabrixApp& a) {
                    // Zero is refused and replaced by 256. The free function has to agree with the
                    // member, since loading sets both.
                    EXPECT_EQ(a.m_cacheMaxBufSize, 256);
                    EXPECT_EQ(CacheMaxBufSize(), 256);
                }},
        KeyCase{"CacheSizeNegative",
                "[GENERIC_SETTINGS]\nCACHE_MAX_BUF_SIZE=-3\nTCP_PORT_LSNR=7000\nSERVER_LIST=A\n" + kServerA,
                "Invalid key \"CACHE_MAX_BUF_SIZE\" in section [GENERIC_SETTINGS] of file", "",
                [](const CTabrixApp& a) { EXPECT_EQ(a.m_cacheMaxBufSize, 256); }},
        KeyCase{"CacheSizeKept",
                "[GENERIC_SETTINGS]\nCACHE_MAX_BUF_SIZE=512\nTCP_PORT_LSNR=7000\nSERVER_LIST=A\n" + kServerA,
                "", "CACHE_MAX_BUF_SIZE", [](const CTabrixApp& a) { EXPECT_EQ(a.m_cacheMaxBufSize, 512); }},
        KeyCase{"ServerListBA",
                "[GENERIC_SETTINGS]\nTCP_PORT_LSNR=7000\nSERVER_LIST=B;A\n" + kServerA +
                    "[B]\nTCP_IP=127.0.0.2\nCFG_TCP_PORT=7002\n",
                "", "Enable to load",
                [](const CTabrixApp& a) {
                    // The map is ordered by name, not by SERVER_LIST: for "B;A" the walk meets A
                    // first. The place in the list survives in m_position, so A has 1 and B has 0.
                    ASSERT_EQ(a.m_servers.size(), 2u);
                    auto it = a.m_servers.begin();
                    EXPECT_EQ(it->second.m_sectionName, "A");
                    EXPECT_EQ(it->second.m_position, 1);
                    EXPECT_EQ(it->second.m_port, 7001);
                    ++it;
                    EXPECT_EQ(it->second.m_sectionName, "B");
                    EXPECT_EQ(it->second.m_position, 0);
                    EXPECT_EQ(it->second.m_address, "127.0.0.2");
                }},
        KeyCase{"MissingAddress",
                "[GENERIC_SETTINGS]\nTCP_PORT_LSNR=7000\nSERVER_LIST=B;A\n" + kServerA +
                    "[B]\nCFG_TCP_PORT=7002\n",
                "ERROR [100] Invalid key \"TCP_IP\" in section [B] of file", "",
                [](const CTabrixApp& a) {
                    // A server without an address is left out alone; the rest of the list is still
                    // loaded. The size is asserted first because begin() of an empty map must not
                    // be dereferenced.
                    ASSERT_EQ(a.m_servers.size(), 1u);
                    EXPECT_EQ(a.m_servers.begin()->second.m_sectionName, "A");
                }},
        KeyCase{"Defaults", kBase + kServerA,
                "Unable to find key \"SERVICE_ID\" in section [GENERIC_SETTINGS]", "",
                [](const CTabrixApp& a) {
                    // The file sets none of these keys, so these are the values in force after a
                    // minimal configuration. A changed default has to be changed here too.
                    EXPECT_EQ(a.m_serviceId, "120");
                    EXPECT_EQ(a.m_threadPoolCount, 10);
                    EXPECT_EQ(a.m_multiProcessor, 1);
                    EXPECT_EQ(a.m_waitConnexcTime, 1);
                    EXPECT_EQ(a.m_maxNumAttempConnexc, 1);
                    EXPECT_EQ(a.m_mirelApiLogLevel, 1);
                    EXPECT_EQ(a.m_logFile, "./Tabrix.log");
                }}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the invalid keys in the table above, a path of 600 characters is not replaced by a
// default: the whole load returns 0.
TEST_F(AppConfigTest, ALogPathThatDoesNotFitIsRefused) {
    EXPECT_EQ(Load(kBase + kServerA + "[LOG_SETTINGS]\nLOG_FILE=" + std::string(600, 'x') + "\n"), 0);
    EXPECT_NE(EventLogText().find("Invalid key \"LOG_FILE\" in section [LOG_SETTINGS]"), std::string::npos);
}

// A command line and the three items that must come out of it; an empty string means the item was
// not taken.
struct CommandLineCase {
    const char* name;
    std::string line;
    std::string user;
    std::string password;
    std::string member;
};

class CommandLineTest : public AppConfigTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, Items) {
    app.ExtractLoginParameters(GetParam().line);
    std::string user, password, member;
    app.GetLogin(&user, &password, &member);
    EXPECT_EQ(user, GetParam().user);
    EXPECT_EQ(password, GetParam().password);
    EXPECT_EQ(member, GetParam().member);
    // Automatic login is switched on by each of these lines, even by "NoEnd", from which no item
    // is taken.
    EXPECT_TRUE(app.AutoLogon());
    // The branches also keep the search meaningful: an empty password would be "found" in any log
    // text. A missing one must be reported, a given one must appear in neither log.
    if (password.empty()) {
        EXPECT_NE(EventLogText().find("Unable to find key PASSWORD in commandline"), std::string::npos);
    } else {
        EXPECT_EQ((LogText() + EventLogText()).find(password), std::string::npos);
    }
}

// An item counts only when a semicolon ends it, so "USER=ann" gives nothing. A semicolon directly
// after "MEMBER=" is taken into the value and the next one ends it, hence ";USER=u", while USER is
// still found by itself. Values are cut to 255 characters.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"UserFirst", "USER=ann; MEMBER=m1; PASSWORD=Cmd-Pw7;", "ann", "Cmd-Pw7", "m1"},
        CommandLineCase{"EmptyMember", "MEMBER=;USER=u;", "u", "", ";USER=u"},
        CommandLineCase{"NoEnd", "USER=ann", "", "", ""},
        CommandLineCase{"Cut", "USER=" + std::string(300, 'a') + ";", std::string(255, 'a'), "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// DoLogon: with automatic login and user and member known no prompt; else
// the prompt, user and member in capitals, the data saved or cleared.
TEST_F(AppConfigTest, DoLogonAsksAndSaves) {
    ASSERT_EQ(Load(kBase + kServerA), 1);
    ScriptedUi ui;
    app.m_autoLogon = true;
    // The password is empty on purpose: only user and member decide whether the prompt can be
    // skipped.
    app.SetLogin("ann", "", "m1");
    EXPECT_EQ(app.DoLogon(ui), kDialogOk);
    EXPECT_TRUE(ui.Shown().empty());

    // Automatic login is still on, but the missing member is enough to bring the prompt.
    app.SetLogin("ann", "", "");
    ScriptedUi::Answer answer;
    answer.fields.user = "bob";
    answer.fields.member = "m2";
    answer.fields.password = "";
    answer.fields.save = false;
    ui.Push(answer);
    EXPECT_EQ(app.DoLogon(ui), kDialogOk);
    ASSERT_EQ(ui.Shown().size(), 1u);
    EXPECT_EQ(ui.Shown()[0].user, "ann");
    std::string user, member;
    app.GetLogin(&user, nullptr, &member);
    EXPECT_EQ(user, "BOB");
    EXPECT_EQ(member, "M2");
    const std::string file = ReadWholeFile(m_dir / "Tabrix.cfg");
    // The line break right after the equals sign proves that the value is empty. With save off the
    // keys are written without values, not left as they were.
    EXPECT_NE(file.find("ZELXLS_USERNAME=\n"), std::string::npos);
    EXPECT_NE(file.find("ZELXLS_MEMBER=\n"), std::string::npos);

    // User and member are known by now (BOB, M2), so only the switch makes the prompt appear here.
    app.m_autoLogon = false;
    EXPECT_EQ(app.DoLogon(ui), kDialogCancel);  // nothing scripted: Cancel
}

TEST_F(AppConfigTest, AFailedSaveIsReportedPerValueWithoutThePassword) {
    // A file in a folder that does not exist can be neither read nor written.
    const std::string folder = m_dir / "missing/Tabrix.cfg";
    ScriptedUi ui;
    // Keeps whatever follows the XDG convention inside the test's directory; without a session bus
    // address, no desktop service is reached through that variable either.
    setenv("XDG_CONFIG_HOME", (m_dir / "config-home").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The result is 1 although all three values fail: failures show up as messages and log
    // entries, not in the return value.
    EXPECT_EQ(app.SaveConnectionData(folder, "ANN", "Save-Pw3", "M1", ui), 1);
    EXPECT_EQ(ui.Messages(), (std::vector<std::string>{"Error saving User Name!", "Error saving Password!",
                                                       "Error saving Member!"}));
    const std::string log = LogText();
    // The failed password is logged with an empty value, the user name with its real one.
    EXPECT_NE(log.find("Key=\"ZELXLS_PASSWORD\". Value=\"\""), std::string::npos);
    EXPECT_NE(log.find("Key=\"ZELXLS_USERNAME\". Value=\"ANN\""), std::string::npos);
    EXPECT_NE(EventLogText().find("ERROR [120] CTabrixApp::SaveConnectionData(): SetKeyValue() failed"),
              std::string::npos);
    EXPECT_EQ((log + EventLogText()).find("Save-Pw3"), std::string::npos);
}

// Calls the callback directly, without the API. Levels 3 and 4 share the debug tag, and 7 is a
// warning although its number is the highest.
TEST_F(AppConfigTest, MirelApiTracesReachTheLogAtTheirLevels) {
    const struct {
        int traceLevel;
        const char* tag;
    } cases[] = {{1, "[ERR]"}, {2, "[INF]"}, {3, "[DBG]"}, {4, "[DBG]"}, {7, "[WRN]"}};
    for (const auto& c : cases) {
        // The level in the text makes each line unique, so a line from an earlier round cannot
        // satisfy the search.
        const std::string text = "trace of level " + std::to_string(c.traceLevel);
        MirelApiTraceCallback(c.traceLevel, "CAT", text.c_str());
        EXPECT_NE(LogText().find(std::string(c.tag) + ": [MIRELAPI-LOG]: CAT: " + text), std::string::npos)
            << text;
    }
}

}  // namespace
