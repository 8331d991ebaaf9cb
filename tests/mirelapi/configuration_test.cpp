// "MirelApi.cfg": a table of files with the settings and the traces each one
// gives. Every case runs in a test process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "configuration.h"
#include "mirelapi_traces.h"
#include "trace.h"

namespace {

using mireltest::TraceLog;

// One row of the table: the bytes of a configuration file and what loading them must give. The
// parameterized test writes file to disk, compares the result of load() with loaded, runs check on
// the same object and then compares the traces collected. A new case needs only a new row, as long
// as its expectations are complete: an empty traces list is itself a claim, that loading reports
// no error.
struct ConfigCase {
    // Becomes the last part of the test's name, so GoogleTest needs it to be unique in the table
    // and made of letters, digits and underscores only.
    const char* name;
    std::string file;
    // The expected return value of load(). False does not mean that nothing was stored: several
    // rows expect false and still find settings from the same file.
    bool loaded;
    // Runs whatever load() returned, so it can also pin down what a failed load leaves behind.
    std::function<void(CMirelApiConfiguration&)> check;
    // Level-1 texts expected, with %PATH% for the file's path; no others.
    std::vector<std::string> traces;
};

const std::string kCommon =
    "begin_common_configuration\n"
    "udp_IP = 239.1.1.1\n"
    "udp_port = 5000\n"
    "tcp_rerequest_port = 5001\n"
    "end_common_configuration\n";

// A failed ASSERT in a helper returns from the helper alone; the calling check goes on with its
// next line.
void ExpectCommon(CMirelApiConfiguration& c, const char* ip, int port, int rerequest) {
    const char* gotIP = nullptr;
    int gotPort = 0;
    int gotRerequest = 0;
    ASSERT_TRUE(c.getCommonUDPChannel(&gotIP, &gotPort, &gotRerequest));
    EXPECT_STREQ(gotIP, ip);
    EXPECT_EQ(gotPort, port);
    EXPECT_EQ(gotRerequest, rerequest);
}

// The values in force when no file has set anything. The check period of 8 goes with the timeout
// of 16: rows that change the timeout see the period follow it.
void ExpectDefaults(CMirelApiConfiguration& c) {
    EXPECT_EQ(c.getSubscriptionTimeoutSec(), 16);
    EXPECT_EQ(c.getSubscriptionCheckPeriodSec(), 8);
    EXPECT_EQ(c.getMirelApiKeepAlivePeriodMs(), 10000);
    EXPECT_EQ(c.getMirelApiKeepAliveTimeoutMs(), 30000);
    EXPECT_EQ(c.getBusKeepAliveTimeoutMs(), 30000);
    EXPECT_EQ(c.getSubscriptionRecoveryRate(), 2000);
    EXPECT_EQ(c.getSubscriptionRecoveryPeriodSec(), 30);
    EXPECT_EQ(c.getTimeBeginPeriod(), 1);
    EXPECT_EQ(c.getMaxFrameBytes(), 64 * 1024 * 1024);
    // An interface that was not configured reads as a null pointer, not as an empty string, so
    // callers have to test for null before using it.
    EXPECT_EQ(c.getTCPInterface(), nullptr);
    EXPECT_EQ(c.getUDPIncomingInterface(), nullptr);
}

// Also checks compression, which is off unless the block turns it on; rows without an
// is_compression_enabled line therefore pass false.
void ExpectApplication(CMirelApiConfiguration& c, int appID, const char* ip, int port, int rerequest,
                       bool compression) {
    const char* gotIP = nullptr;
    int gotPort = 0;
    int gotRerequest = 0;
    ASSERT_TRUE(c.getApplicationUDPChannel(appID, &gotIP, &gotPort, &gotRerequest)) << appID;
    EXPECT_STREQ(gotIP, ip);
    EXPECT_EQ(gotPort, port);
    EXPECT_EQ(gotRerequest, rerequest);
    EXPECT_EQ(c.isCompressionEnabled(appID), compression);
}

// An application that was dropped or never named must be invisible to both lookups: no channel,
// and compression reported as off rather than as an error.
void ExpectNoApplication(CMirelApiConfiguration& c, int appID) {
    const char* ip = nullptr;
    int port = 0;
    int rerequest = 0;
    EXPECT_FALSE(c.getApplicationUDPChannel(appID, &ip, &port, &rerequest)) << appID;
    EXPECT_FALSE(c.isCompressionEnabled(appID));
}

// Line numbers in the expected traces count from 1 and include comments and blank lines, so
// inserting a line in a file means renumbering the traces after it. The traces are listed in the
// order load() gives them: those for single lines and application blocks come as the file is read,
// those for a missing common setting after the last line.
const ConfigCase kCases[] = {
    {"CompleteFile",
     "// bus settings\n" + kCommon.substr(0, kCommon.size() - 25) +
         "mirelapi_keep_alive_period_ms = 2500\n"
         "udp_outgoing_interface = 127.0.0.1\n"
         "udp_outgoing_interface = 127.0.0.2\n"
         "udp_incoming_interface = 127.0.0.1\n"
         "tcp_interface = 127.0.0.1\n"
         "subscription_timeout_sec = 20\n"
         "mirelapi_keep_alive_timeout_ms = 9000\n"
         "bus_keep_alive_timeout_ms = 8000\n"
         "subscription_recovery_rate_sec = 100\n"
         "subscription_recovery_period_sec = 7\n"
         "time_begin_period = 2\n"
         "mirelapi_max_frame_bytes = 1000000\n"
         "end_common_configuration\n"
         "begin_application_configuration 7\n"
         "udp_IP = 239.1.1.7\n"
         "udp_port = 5007\n"
         "tcp_rerequest_port = 5008\n"
         "is_compression_enabled = 1\n"
         "end_application_configuration\n"
         "begin_application_configuration 8\n"
         "udp_IP=239.1.1.8\n"
         "udp_port=5009\n"
         "tcp_rerequest_port=5010\n"
         "is_compression_enabled = 0\n"
         "end_application_configuration\n",
     true,
     [](CMirelApiConfiguration& c) {
         ExpectCommon(c, "239.1.1.1", 5000, 5001);
         EXPECT_EQ(c.getMirelApiKeepAlivePeriodMs(), 2500);
         EXPECT_EQ(c.getSubscriptionTimeoutSec(), 20);
         // Nothing in the file sets the check period. It comes from subscription_timeout_sec, here
         // 20 giving 10, as the default 16 gives 8.
         EXPECT_EQ(c.getSubscriptionCheckPeriodSec(), 10);
         EXPECT_EQ(c.getMirelApiKeepAliveTimeoutMs(), 9000);
         EXPECT_EQ(c.getBusKeepAliveTimeoutMs(), 8000);
         EXPECT_EQ(c.getSubscriptionRecoveryRate(), 100);
         EXPECT_EQ(c.getSubscriptionRecoveryPeriodSec(), 7);
         EXPECT_EQ(c.getTimeBeginPeriod(), 2);
         EXPECT_EQ(c.getMaxFrameBytes(), 1000000);
         EXPECT_STREQ(c.getTCPInterface(), "127.0.0.1");
         EXPECT_STREQ(c.getUDPIncomingInterface(), "127.0.0.1");
         std::set<std::string> out;
         EXPECT_TRUE(c.getUDPOutgoingInterfaces(out));
         // Repeated udp_outgoing_interface lines add up instead of replacing one another, and the
         // set makes their order irrelevant.
         EXPECT_EQ(out, (std::set<std::string>{"127.0.0.1", "127.0.0.2"}));
         ExpectApplication(c, 7, "239.1.1.7", 5007, 5008, true);
         // Application 8 is written without spaces around "=", and its explicit 0 gives the same
         // result as leaving compression out.
         ExpectApplication(c, 8, "239.1.1.8", 5009, 5010, false);
         ExpectNoApplication(c, 9);
     },
     {}},
    {"WindowsLineEndsCommentsAndBlankLines",
     "\r\n  // heading\r\n\tbegin_common_configuration   // the bus\r\n"
     "udp_IP = 239.1.1.1\r\n"
     "   \t  \r\n"
     "udp_port = 5000 // port\r\n"
     "tcp_rerequest_port\t=\t5001\r\n"
     "tcp_interface = 127.0.0.1   // local only\r\n"
     "end_common_configuration\r\n"
     "begin_application_configuration 3\r\n"
     "udp_IP = 239.1.1.3\r\n"
     "udp_port = 5003\r\n"
     "tcp_rerequest_port = 5004\r\n"
     "is_compression_enabled = 1\r\n"
     "end_application_configuration",  // no line feed at the end
     true,
     [](CMirelApiConfiguration& c) {
         ExpectCommon(c, "239.1.1.1", 5000, 5001);
         EXPECT_STREQ(c.getTCPInterface(), "127.0.0.1");
         // The closing line of this block ends the file without a line feed. If that last line
         // were lost, the block would still be open and application 3 would be dropped, as
         // application 9 is in the incomplete case.
         ExpectApplication(c, 3, "239.1.1.3", 5003, 5004, true);
     },
     {}},
    {"OnlyAnApplicationBlock",
     "begin_application_configuration 7\n"
     "udp_IP = 239.1.1.7\n"
     "udp_port = 5007\n"
     "tcp_rerequest_port = 5008\n"
     "end_application_configuration\n",
     false,
     [](CMirelApiConfiguration& c) {
         const char* ip = nullptr;
         int port = 0;
         int rerequest = 0;
         // Without a common block there is no common channel and load() fails, but application 7
         // was complete and stays usable. Only the missing IP is traced; the port and the
         // rerequest port, missing as well, are not reported after it.
         EXPECT_FALSE(c.getCommonUDPChannel(&ip, &port, &rerequest));
         ExpectApplication(c, 7, "239.1.1.7", 5007, 5008, false);
     },
     {"configuration file[%PATH%]. Missing common configuration UDP IP"}},
    {"BadPortsInEitherBlock",
     "begin_common_configuration\n"
     "udp_IP = 239.1.1.1\n"
     "udp_port = 0\n"
     "udp_port = abc\n"
     "udp_port = -5\n"
     "udp_port = 65536\n"
     "udp_port = 99999999999\n"
     "tcp_rerequest_port = 5001\n"
     "end_common_configuration\n"
     "begin_application_configuration 4\n"
     "udp_IP = 239.1.1.4\n"
     "udp_port = 0\n"
     "tcp_rerequest_port = 5002\n"
     "end_application_configuration\n",
     false,
     [](CMirelApiConfiguration& c) {
         const char* ip = nullptr;
         // Starts at -1 so that the 0 expected below must have been written by the call.
         int port = -1;
         int rerequest = 0;
         EXPECT_TRUE(c.getCommonUDPChannel(&ip, &port, &rerequest));
         EXPECT_EQ(port, 0);
         ExpectNoApplication(c, 4);
     },
     {"configuration file[%PATH%]. Invalid value at line[3]",
      "configuration file[%PATH%]. Invalid value at line[4]",
      "configuration file[%PATH%]. Invalid value at line[5]",
      "configuration file[%PATH%]. Invalid value at line[6]",
      "configuration file[%PATH%]. Invalid value at line[7]",
      "configuration file[%PATH%]. Invalid value at line[12]",
      "configuration file[%PATH%]. Missing port for application[4]",
      "configuration file[%PATH%]. Missing common configuration UDP port"}},
    {"BadAndOutOfRangeTimings",
     kCommon.substr(0, kCommon.size() - 25) +
         "mirelapi_keep_alive_period_ms = 0\n"        // line 5
         "mirelapi_keep_alive_timeout_ms = -5\n"      // 6
         "bus_keep_alive_timeout_ms = 2147483648\n"   // 7
         "subscription_recovery_period_sec = none\n"  // 8
         "subscription_timeout_sec = 1\n"             // 9: valid, check period 1
         "subscription_recovery_rate_sec = 12abc\n"   // 10: leading digits
         "mirelapi_max_frame_bytes = 4\n"             // 11
         "time_begin_period = 2147483647\n"           // 12
         "end_common_configuration\n",
     true,
     [](CMirelApiConfiguration& c) {
         // A rejected value leaves the default in place. The first four bad lines cover zero, a
         // negative number, one more than the largest int, and text without digits.
         EXPECT_EQ(c.getMirelApiKeepAlivePeriodMs(), 10000);
         EXPECT_EQ(c.getMirelApiKeepAliveTimeoutMs(), 30000);
         EXPECT_EQ(c.getBusKeepAliveTimeoutMs(), 30000);
         EXPECT_EQ(c.getSubscriptionRecoveryPeriodSec(), 30);
         EXPECT_EQ(c.getSubscriptionTimeoutSec(), 1);
         // Half of 1 would round down to 0; the period is kept at 1 instead.
         EXPECT_EQ(c.getSubscriptionCheckPeriodSec(), 1);
         EXPECT_EQ(c.getSubscriptionRecoveryRate(), 12);
         EXPECT_EQ(c.getMaxFrameBytes(), 64 * 1024 * 1024);
         EXPECT_EQ(c.getTimeBeginPeriod(), 2147483647);
     },
     {"configuration file[%PATH%]. Invalid value at line[5]",
      "configuration file[%PATH%]. Invalid value at line[6]",
      "configuration file[%PATH%]. Invalid value at line[7]",
      "configuration file[%PATH%]. Invalid value at line[8]",
      "configuration file[%PATH%]. Invalid value at line[11]"}},
    {"AssignmentsNeedTheKeyThenASeparator",
     kCommon.substr(0, kCommon.size() - 25) + "udp_IPX = 127.0.0.2\n"      // 5
                                              "udp_IP\n"                   // 6: the key without "="
                                              "tcp_interface 127.0.0.2\n"  // 7: no "=" either
                                              "Udp_IP = 127.0.0.2\n"       // 8: keys are case-sensitive
                                              "tcp_interface =\n"          // 9: empty, not stored
                                              "udp_IP =\n"                 // 10: empty counts as missing
                                              "end_common_configuration\n",
     true,
     [](CMirelApiConfiguration& c) {
         ExpectCommon(c, "239.1.1.1", 5000, 5001);
         EXPECT_EQ(c.getTCPInterface(), nullptr);
     },
     {"configuration file[%PATH%]. Unexpected command at line[5]",
      "configuration file[%PATH%]. Unexpected command at line[6]",
      "configuration file[%PATH%]. Unexpected command at line[7]",
      "configuration file[%PATH%]. Unexpected command at line[8]",
      "configuration file[%PATH%]. Invalid value at line[10]"}},
    {"UnknownKeysAndLinesOutsideBlocks",
     "udp_IP = 239.1.1.1\n"  // 1: outside any block
         + kCommon.substr(0, kCommon.size() - 25) +
         "colour = blue\n"  // 6
         "end_common_configuration\n"
         "end_application_configuration\n"  // 8
         "begin_application_configuration 5\n"
         "udp_IP = 239.1.1.5\n"
         "udp_port = 5005\n"
         "tcp_rerequest_port = 5006\n"
         "mirelapi_keep_alive_period_ms = 5\n"  // 13: not an application key
         "end_application_configuration\n",
     true,
     [](CMirelApiConfiguration& c) {
         // The key is valid in a common block only. Inside application 5 its value of 5 must not
         // reach the common setting, and the unknown line does not spoil the application around
         // it.
         EXPECT_EQ(c.getMirelApiKeepAlivePeriodMs(), 10000);
         ExpectApplication(c, 5, "239.1.1.5", 5005, 5006, false);
     },
     {"configuration file[%PATH%]. Unexpected command at line[1]",
      "configuration file[%PATH%]. Unexpected command at line[6]",
      "configuration file[%PATH%]. Unexpected command at line[8]",
      "configuration file[%PATH%]. Unexpected command at line[13]"}},
    {"IncompleteApplicationsAreDroppedAndReadingGoesOn",
     kCommon + "begin_application_configuration 1\n"  // 6
               "udp_port = 5011\n"
               "tcp_rerequest_port = 5012\n"
               "end_application_configuration\n"
               "begin_application_configuration 2\n"  // 10
               "udp_IP = 239.1.1.2\n"
               "udp_port = 5021\n"
               "end_application_configuration\n"
               "begin_application_configuration 3\n"
               "udp_IP = 239.1.1.3\n"
               "udp_port = 5031\n"
               "tcp_rerequest_port = 5032\n"
               "end_application_configuration\n"
               "begin_application_configuration 9\n"  // still open at the end
               "udp_IP = 239.1.1.9\n"
               "udp_port = 5091\n"
               "tcp_rerequest_port = 5092\n",
     true,
     [](CMirelApiConfiguration& c) {
         ExpectNoApplication(c, 1);
         ExpectNoApplication(c, 2);
         ExpectApplication(c, 3, "239.1.1.3", 5031, 5032, false);
         // All three settings of application 9 are there, but a block is stored only at its end
         // line. The file stops first, so the application is dropped, and without a trace.
         ExpectNoApplication(c, 9);
     },
     {"configuration file[%PATH%]. Missing UDP IP for application[1]",
      "configuration file[%PATH%]. Missing common configuration TCP rerequest port for application[2]"}},
    {"DuplicatedBlocks",
     kCommon + "begin_common_configuration\n"  // 6
               "udp_port = 6000\n"             // 7
               "end_common_configuration\n"    // 8
               "begin_application_configuration 7\n"
               "udp_IP = 239.1.1.7\n"
               "udp_port = 5007\n"
               "tcp_rerequest_port = 5008\n"
               "end_application_configuration\n"
               "begin_application_configuration 7 // again\n"    // 14
               "udp_IP = 239.9.9.9\n"                            // 15
               "end_application_configuration\n"                 // 16
               "begin_application_configuration\n"               // 17: no name
               "begin_application_configuration 99999999999\n",  // 18
     true,
     [](CMirelApiConfiguration& c) {
         ExpectCommon(c, "239.1.1.1", 5000, 5001);
         // The first definition wins: the repeated block cannot change the IP to 239.9.9.9. None
         // of these errors makes load() fail, since the common block is complete.
         ExpectApplication(c, 7, "239.1.1.7", 5007, 5008, false);
     },
     {"configuration file[%PATH%]. Duplicated common configuration at line[6]",
      "configuration file[%PATH%]. Unexpected command at line[7]",
      "configuration file[%PATH%]. Unexpected command at line[8]",
      "configuration file[%PATH%] line [14]. Duplicated application[7]",
      "configuration file[%PATH%]. Unexpected command at line[15]",
      "configuration file[%PATH%]. Unexpected command at line[16]",
      "configuration file[%PATH%]. Missing name at line [17] after token[begin_application_configuration].",
      "configuration file[%PATH%]. Invalid value at line[18]"}},
    {"CommandsNoMoreManagedAndBadCompressionValue",
     kCommon.substr(0, kCommon.size() - 25) + "add_interface_for_udp_outgoing_channel = 127.0.0.1\n"  // 5
                                              "end_common_configuration\n"
                                              "begin_application_configuration 7\n"
                                              "udp_IP = 239.1.1.7\n"
                                              "udp_port = 5007\n"
                                              "tcp_rerequest_port = 5008\n"
                                              "bus_sender_receiver_both_active = 1\n"  // 11
                                              "is_compression_enabled = yes\n"         // 12
                                              "end_application_configuration\n",
     true,
     [](CMirelApiConfiguration& c) {
         std::set<std::string> out;
         EXPECT_TRUE(c.getUDPOutgoingInterfaces(out));
         EXPECT_TRUE(out.empty());
         ExpectApplication(c, 7, "239.1.1.7", 5007, 5008, false);
     },
     {"configuration file[%PATH%]. line[5]. Command[add_interface_for_udp_outgoing_channel] is no more "
      "managed; "
      "use[udp_outgoing_interface] instead",
      "configuration file[%PATH%] line[11]. This command is no more managed!",
      "configuration file[%PATH%], line[12], command[is_compression_enabled]. Invalid value[yes]; valid "
      "values "
      "are(1,0)"}},
    {"LongLinesAreCutAndTheNextLineIsRead",
     "// " + std::string(20000, 'x') + "\n" + kCommon.substr(0, kCommon.size() - 25) +
         "tcp_interface = 127.0.0.1" + std::string(10239 - 25, ' ') +
         "JUNK\n"  // the cut drops JUNK
         "udp_incoming_interface =" +
         std::string(3000, 'i') +
         "\n"  // values keep 1023
         "end_common_configuration\n",
     true,
     [](CMirelApiConfiguration& c) {
         ExpectCommon(c, "239.1.1.1", 5000, 5001);
         // The setting takes 25 characters and is padded with spaces to 10239, the part of a line
         // that is kept. JUNK starts just past it. Were the rest of a cut line read as a line of
         // its own, it would give an "Unexpected command" trace, and this row expects none.
         EXPECT_STREQ(c.getTCPInterface(), "127.0.0.1");
         ASSERT_NE(c.getUDPIncomingInterface(), nullptr);
         // The value of 3000 characters is shortened to 1023 without a trace.
         EXPECT_EQ(std::string(c.getUDPIncomingInterface()), std::string(1023, 'i'));
     },
     {}},
    {"ANulByteEndsItsLine",
     kCommon.substr(0, kCommon.size() - 25) + std::string("tcp_interface = 127.0.0.1\0 JUNK\n", 32) +
         "end_common_configuration\n",
     true,
     [](CMirelApiConfiguration& c) { EXPECT_STREQ(c.getTCPInterface(), "127.0.0.1"); },
     {}},
    {"ACommonBlockWithoutItsRerequestPortStillSetsItsTimings",
     "begin_common_configuration\n"
     "udp_IP = 239.1.1.1\n"
     "udp_port = 5000\n"
     "mirelapi_keep_alive_timeout_ms = 4000\n"
     "end_common_configuration\n",
     false,
     [](CMirelApiConfiguration& c) { EXPECT_EQ(c.getMirelApiKeepAliveTimeoutMs(), 4000); },
     {"configuration file[%PATH%]. Missing common configuration TCP rerequest port"}},
    {"EmptyFile",
     "",
     false,
     [](CMirelApiConfiguration& c) { ExpectDefaults(c); },
     {"configuration file[%PATH%]. Missing common configuration UDP IP"}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ConfigCase& c, std::ostream* out) {
    *out << c.name;
}

// Gives each test a private directory, so tests running side by side do not share a MirelApi.cfg,
// and routes error traces to TraceLog. SetUp does not empty the log; comparing its whole content
// relies on each case having a process of its own.
class ConfigurationTest : public ::testing::TestWithParam<ConfigCase> {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/mirelcfg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/MirelApi.cfg";
        MirelApiStoreTraceCallback(&TraceLog::Callback);
        MirelApiStoreTraceLevel(MIRELAPI_TRACE_ERROR);
    }
    void TearDown() override {
        MirelApiStoreTraceCallback(nullptr);
        // The result is ignored because some tests never create the file. It has to go before the
        // directory, as rmdir removes only empty ones.
        std::remove(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    // Replaces the whole file, so a test can call it again to change what a later load would find.
    // Writing by length keeps NUL bytes, and the binary mode leaves the "\r\n" ends as given.
    void Write(const std::string& text) {
        FILE* f = std::fopen(m_path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        // Flushes the text to disk; load() opens the path separately and could otherwise miss what
        // is still buffered here.
        std::fclose(f);
    }
    // The path is known only once SetUp has made the directory, so the table carries a
    // placeholder. Only the first one in a text is replaced; 6 is the length of "%PATH%".
    std::string Expand(std::string text) const {
        const size_t at = text.find("%PATH%");
        if (at != std::string::npos) {
            text.replace(at, 6, m_path);
        }
        return text;
    }

    std::string m_dir;
    std::string m_path;
};

TEST_P(ConfigurationTest, FileGivesItsSettingsAndTraces) {
    const ConfigCase& c = GetParam();
    Write(c.file);
    CMirelApiConfiguration configuration;
    EXPECT_EQ(configuration.load(m_path.c_str()), c.loaded);
    c.check(configuration);

    std::vector<std::string> expected;
    for (const std::string& t : c.traces) {
        expected.push_back(Expand(t));
    }
    std::vector<std::string> got;
    // Read after the check has run, so an error traced by one of the getters would count as well.
    for (const auto& t : TraceLog::Instance().All()) {
        EXPECT_EQ(t.level, MIRELAPI_TRACE_ERROR);
        EXPECT_EQ(t.category, "MIRELAPI");
        got.push_back(t.text);
    }
    // Compares whole lists: a missing, extra, repeated or reordered trace fails the test.
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigurationTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) { return info.param.name; });

// GoogleTest does not allow TEST_P and TEST_F in one suite, so the plain tests get a class of
// their own that reuses the setup and helpers. They have no parameter and must not call
// GetParam().
class ConfigurationFileTest : public ConfigurationTest {};

TEST_F(ConfigurationFileTest, AMissingFileKeepsEveryDefault) {
    CMirelApiConfiguration configuration;
    EXPECT_FALSE(configuration.load(m_path.c_str()));
    ExpectDefaults(configuration);
    // The exact count also shows that the failure is traced once, not once for each default kept.
    EXPECT_EQ(TraceLog::Instance().Count("Configuration file [" + m_path +
                                         "] not found! [CMirelApiConfiguration::load()]"),
              1);
}

// Opening is not enough to tell the two apart: on Linux, fopen for reading succeeds on a directory
// and only the reads fail. The trace must be the one for a file not found, not the one an empty
// file gives.
TEST_F(ConfigurationFileTest, ADirectoryIsNoFile) {
    CMirelApiConfiguration configuration;
    EXPECT_FALSE(configuration.load(m_dir.c_str()));
    EXPECT_TRUE(TraceLog::Instance().Has("Configuration file [" + m_dir + "] not found!"));
}

TEST_F(ConfigurationFileTest, AFileIsReadOnceItLoadedWhole) {
    Write(kCommon);
    CMirelApiConfiguration configuration;
    ASSERT_TRUE(configuration.load(m_path.c_str()));
    // If this were read, it would show: the IP differs, and the block has neither ports nor an end
    // line. The second load() returns true and the old values stand, so a changed file needs a new
    // object.
    Write("begin_common_configuration\nudp_IP = 239.9.9.9\n");
    EXPECT_TRUE(configuration.load(m_path.c_str()));
    ExpectCommon(configuration, "239.1.1.1", 5000, 5001);
}

// The same object is used for both loads, so a failure must not be remembered the way a success
// is.
TEST_F(ConfigurationFileTest, AFailedLoadMayBeTriedAgain) {
    CMirelApiConfiguration configuration;
    EXPECT_FALSE(configuration.load(m_path.c_str()));
    Write(kCommon);
    EXPECT_TRUE(configuration.load(m_path.c_str()));
}

// Text without leading digits is not an error here: "abc", "-5" and "" all succeed with 0. Only a
// number too large for an int returns false. Callers for which 0 makes no sense must refuse it
// themselves, which is how "abc" and "-5" end up as invalid ports in the table.
TEST(ConfigNumberTest, LeadingDigitsOnly) {
    struct {
        const char* text;
        bool ok;
        int value;
    } const cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"42abc", true, 42},
        {"abc", true, 0},
        {"-5", true, 0},
        {"+5", true, 0},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"99999999999999999999", false, 0},
        {"", true, 0},
    };
    for (const auto& c : cases) {
        // Set to -1, which no case expects, so a success that left the output untouched would be
        // noticed.
        int value = -1;
        EXPECT_EQ(ParseConfigNumber(c.text, &value), c.ok) << c.text;
        // After a failure the output is not checked, so callers should not rely on what it holds.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
