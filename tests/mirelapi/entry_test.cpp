// The version query, the trace settings and the library's one-time
// initialisation, driven through the entry functions. Every case runs in a
// process of its own and sets "ORVANTA_INSTALLATION_PATH" before its first
// entry call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "configuration.h"
#include "halvexapi/halvexapi.h"
#include "library.h"
#include "mirelapi/mirelapi.h"
#include "mirelapi_traces.h"
#include "trace.h"
#include "wait_for.h"

namespace {

using mireltest::TraceLog;

// Traced by the initialisation when it treats the variable as missing. The cases count it to tell
// that path from one where a file was tried.
constexpr const char* kNoVariable =
    "No environment variable[ORVANTA_INSTALLATION_PATH] value has been found! [init()]";

// An installation folder in a temp dir, with or without "MirelApi.cfg".
class Installation {
public:
    // Builds the folders the library expects below the installation path. No file is written yet,
    // so a case can test the missing file by leaving out write().
    Installation() {
        char pattern[] = "/tmp/mirelinst-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        mkdir((m_root + "/commonfiles").c_str(), 0700);
        mkdir((m_root + "/commonfiles/config").c_str(), 0700);
    }
    // Goes from the inside out, because rmdir removes only empty folders. If no file was written,
    // the first step simply fails.
    ~Installation() {
        std::remove(path().c_str());
        rmdir((m_root + "/commonfiles/config").c_str());
        rmdir((m_root + "/commonfiles").c_str());
        rmdir(m_root.c_str());
    }
    std::string path() const { return m_root + "/commonfiles/config/MirelApi.cfg"; }
    // Mode "w" replaces the earlier content, which lets a case swap the file after it was loaded.
    void write(const std::string& text) const {
        FILE* f = std::fopen(path().c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    // Must run before the first call that initialises the library: the variable is read once, and
    // later changes have no effect.
    void use() const { setenv("ORVANTA_INSTALLATION_PATH", m_root.c_str(), 1); }

private:
    std::string m_root;
};

// The period of 2500 ms differs from the default of 10000, so a single getter shows whether the
// file was used.
const char* const kFile =
    "begin_common_configuration\n"
    "udp_IP = 239.1.1.1\n"
    "udp_port = 5000\n"
    "tcp_rerequest_port = 5001\n"
    "tcp_interface = 127.0.0.1\n"
    "mirelapi_keep_alive_period_ms = 2500\n"
    "end_common_configuration\n";

class EntryTest : public ::testing::Test {
protected:
    // Neither call may start the one-time initialisation, because the test bodies set or clear the
    // variable only after this.
    void SetUp() override {
        ASSERT_EQ(MirelApi_SetTraceFunction(&TraceLog::Callback), 1);
        ASSERT_EQ(MirelApi_SetTraceLevel(MIRELAPI_TRACE_DETAILED), 1);
    }
    void TearDown() override { MirelApi_SetTraceFunction(nullptr); }

    // Uses the version query as a way to run the one-time initialisation. The texts are dropped;
    // the result is 1 on success.
    static int Initialise() {
        char version[64];
        char date[64];
        char time[64];
        return MirelApi_GetVersion(version, date, time, sizeof version);
    }
};

TEST_F(EntryTest, VersionTextsAreCutToTheBuffer) {
    unsetenv("ORVANTA_INSTALLATION_PATH");
    char version[64] = "untouched";
    char date[64] = "untouched";
    char time[64] = "untouched";
    // Size 10 is refused and nothing is written, while 11 below is accepted. The size includes the
    // terminator, so 11 leaves 10 characters: "MirelApi[4".
    EXPECT_EQ(MirelApi_GetVersion(version, date, time, 10), 0);
    EXPECT_STREQ(version, "untouched");
    EXPECT_STREQ(date, "untouched");
    EXPECT_STREQ(time, "untouched");
    EXPECT_EQ(MirelApi_GetVersion(nullptr, date, time, 64), 0);
    EXPECT_EQ(MirelApi_GetVersion(version, nullptr, time, 64), 0);
    EXPECT_EQ(MirelApi_GetVersion(version, date, nullptr, 64), 0);

    EXPECT_EQ(MirelApi_GetVersion(version, date, time, 11), 1);
    EXPECT_STREQ(version, "MirelApi[4");
    EXPECT_STREQ(date, "MirelApi[0");
    EXPECT_STREQ(time, "MirelApi[1");

    ASSERT_EQ(MirelApi_GetVersion(version, date, time, sizeof version), 1);
    EXPECT_STREQ(version, "MirelApi[4.3.3.2] Bus[2.2.9.0]");
    EXPECT_STREQ(date, "MirelApi[08/03/2013] Bus[January 9, 2013]");
    EXPECT_STREQ(time, "MirelApi[13:15] Bus[09:30 am]");
}

TEST_F(EntryTest, TraceLevelsAreStoredAndTraced) {
    TraceLog::Instance().Clear();
    // The order matters, since each row runs under the level left by the rows before it. A valid
    // change is traced at level 2 under the new level, so setting 2 is still seen but setting 1 is
    // not. An unknown level is traced at level 1 under the old one: 5 shows up while 2 is in
    // force, but 7 does not after 0.
    struct {
        int level;
        int result;
        const char* text;  // null: nothing traced at the level in force
    } const cases[] = {
        {4, 1, "MIRELAPI_TRACE_DETAILED: level[4] [MirelApi_SetTraceLevel]"},
        {3, 1, "MIRELAPI_TRACE_DEBUG: level[3] [MirelApi_SetTraceLevel]"},
        {2, 1, "MIRELAPI_TRACE_INFO: level[2] [MirelApi_SetTraceLevel]"},
        {5, 0, "UNKNOWN LEVEL: level[5] [MirelApi_SetTraceLevel]"},
        {-1, 0, "UNKNOWN LEVEL: level[-1] [MirelApi_SetTraceLevel]"},
        {1, 1, nullptr},
        {0, 1, nullptr},
        {7, 0, nullptr},  // tracing is off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        TraceLog::Instance().Clear();
        EXPECT_EQ(MirelApi_SetTraceLevel(c.level), c.result);
        const auto traces = TraceLog::Instance().All();
        if (c.text == nullptr) {
            EXPECT_TRUE(traces.empty()) << TraceLog::Instance().Dump();
            continue;
        }
        ASSERT_EQ(traces.size(), 1u) << TraceLog::Instance().Dump();
        EXPECT_EQ(traces[0].text, c.text);
        EXPECT_EQ(traces[0].category, "MIRELAPI_SET_TRACE_LEVEL");
        EXPECT_EQ(traces[0].level, c.result == 1 ? 2 : 1);
    }
}

TEST_F(EntryTest, AnUnknownLevelKeepsThePreviousOne) {
    ASSERT_EQ(MirelApi_SetTraceLevel(2), 1);
    ASSERT_EQ(MirelApi_SetTraceLevel(5), 0);
    TraceLog::Instance().Clear();
    // Had the refused 5 been stored, both texts would pass. With 2 still in force only the first
    // does.
    MirelApiTrace(2, "MIRELAPI", "passes");
    MirelApiTrace(3, "MIRELAPI", "stays out");
    EXPECT_EQ(TraceLog::Instance().Count("passes"), 1);
    EXPECT_EQ(TraceLog::Instance().Count("stays out"), 0);
}

TEST_F(EntryTest, TraceTextsAreCutAt30000Characters) {
    TraceLog::Instance().Clear();
    const std::string longText(40000, 'L');
    MirelApiTrace(1, "MIRELAPI", "%s", longText.c_str());
    // Exactly 30000 characters must come through whole, which pins the limit from the other side:
    // 30000 is the longest text kept, not the first one cut.
    MirelApiTrace(1, "MIRELAPI", "%s", std::string(30000, 'e').c_str());
    const auto traces = TraceLog::Instance().All();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].text, std::string(30000, 'L'));
    EXPECT_EQ(traces[1].text, std::string(30000, 'e'));
}

TEST_F(EntryTest, NoCallbackMeansNoTrace) {
    ASSERT_EQ(MirelApi_SetTraceFunction(nullptr), 1);
    MirelApiTrace(1, "MIRELAPI", "lost");
    ASSERT_EQ(MirelApi_SetTraceFunction(&TraceLog::Callback), 1);
    // The text is dropped, not kept for later: setting a function again does not deliver it.
    EXPECT_FALSE(TraceLog::Instance().Has("lost"));
}

// A trace function held inside a call on another thread: changing the
// function returns only after that call has ended, so the application may
// free what the old function writes to; a function that traces or changes
// the function from inside itself does not wait for itself.
std::atomic<bool> g_heldEntered{false};
std::atomic<bool> g_heldRelease{false};
std::vector<std::string> g_heldOrder;  // written by one thread at a time
std::mutex g_heldOrderLock;

void HeldOrder(const char* what) {
    std::lock_guard lock(g_heldOrderLock);
    g_heldOrder.emplace_back(what);
}

// Reacts to one text only, so other traces pass without blocking. It reports that it is inside,
// stays there until released, and records its end as its last step before returning.
void HeldTrace(int, const char*, const char* text) {
    if (std::string(text) != "hold")
        return;
    g_heldEntered = true;
    while (!g_heldRelease)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    HeldOrder("trace call ended");
}

// The check on the text stops the recursion: "inner" comes back to this function and is ignored.
// Once the function has been changed, the last trace goes to the log instead.
void ReentrantTrace(int, const char*, const char* text) {
    if (std::string(text) != "outer")
        return;
    MirelApiTrace(1, "MIRELAPI", "inner");
    MirelApi_SetTraceFunction(&TraceLog::Callback);
    MirelApiTrace(1, "MIRELAPI", "after the change");
}

TEST_F(EntryTest, ChangingTheTraceFunctionWaitsForCallsInProgress) {
    ASSERT_EQ(MirelApi_SetTraceFunction(&HeldTrace), 1);
    std::thread tracer([] { MirelApiTrace(1, "MIRELAPI", "hold"); });
    // Without this wait the change could come before the trace call had reached the old function,
    // and there would be nothing in progress to wait for.
    ASSERT_TRUE(WaitFor([] { return g_heldEntered.load(); }));
    std::thread changer([] {
        MirelApi_SetTraceFunction(nullptr);
        HeldOrder("change returned");
    });
    // Gives the changer time to get into its call while the trace is still held. If the change did
    // not wait, its entry would normally be recorded first. A slow changer cannot make the case
    // fail, only make it less telling.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_heldRelease = true;
    tracer.join();
    changer.join();
    EXPECT_EQ(g_heldOrder, (std::vector<std::string>{"trace call ended", "change returned"}));

    TraceLog::Instance().Clear();
    ASSERT_EQ(MirelApi_SetTraceFunction(&ReentrantTrace), 1);
    MirelApiTrace(1, "MIRELAPI", "outer");
    EXPECT_FALSE(TraceLog::Instance().Has("inner"));
    EXPECT_TRUE(TraceLog::Instance().Has("after the change"));
}

TEST_F(EntryTest, BusTracesPassUnformattedUnderTheBusLevelAndOurs) {
    unsetenv("ORVANTA_INSTALLATION_PATH");
    ASSERT_EQ(Initialise(), 1);
    TraceLog::Instance().Clear();
    // The bus's own level setting traces through the route set up by init.
    ASSERT_EQ(MirelApi_SetBusApiTraceLevel(2), 1);
    bool routed = false;
    for (const auto& t : TraceLog::Instance().All()) {
        if (t.text == "HalvexApi_TraceInfo: level[2] [HalvexApi_SetTraceLevel]") {
            routed = true;
            EXPECT_EQ(t.level, 2);
            EXPECT_EQ(t.category, "HalvexApi TraceLevel");
        }
    }
    EXPECT_TRUE(routed) << TraceLog::Instance().Dump();

    // The percent signs are part of the text. Used as a format, it would read arguments that do
    // not exist, so it has to arrive exactly as given.
    busTraceCallback(1, "HalvexApi", "100% done %s %d %n");
    EXPECT_TRUE(TraceLog::Instance().Has("100% done %s %d %n"));

    // Our level applies on top of the bus's.
    ASSERT_EQ(MirelApi_SetTraceLevel(1), 1);
    TraceLog::Instance().Clear();
    // The bus announces its new level through the same route as before, but our level 1 now holds
    // that announcement back.
    ASSERT_EQ(MirelApi_SetBusApiTraceLevel(3), 1);
    EXPECT_FALSE(TraceLog::Instance().Has("HalvexApi_TraceDebug")) << TraceLog::Instance().Dump();
    MirelApi_SetBusApiTraceLevel(0);
}

TEST_F(EntryTest, WithoutTheVariableTheLibraryRunsOnDefaults) {
    unsetenv("ORVANTA_INSTALLATION_PATH");
    ASSERT_EQ(Initialise(), 1);
    // The second call succeeds without repeating the search, so the message is counted once.
    ASSERT_EQ(Initialise(), 1);
    EXPECT_EQ(TraceLog::Instance().Count(kNoVariable), 1) << TraceLog::Instance().Dump();
    EXPECT_FALSE(MirelApiConfigurationLoaded());
    EXPECT_EQ(MirelApiConfiguration().getMirelApiKeepAlivePeriodMs(), 10000);
    EXPECT_FALSE(TraceLog::Instance().Has("has been found [init()]"));
}

TEST_F(EntryTest, AnEmptyVariableCountsAsMissing) {
    // getenv returns a pointer to an empty text here, not null, so a null check alone would miss
    // this case. That "not found" is absent shows no file was tried.
    setenv("ORVANTA_INSTALLATION_PATH", "", 1);
    ASSERT_EQ(Initialise(), 1);
    EXPECT_EQ(TraceLog::Instance().Count(kNoVariable), 1) << TraceLog::Instance().Dump();
    EXPECT_FALSE(TraceLog::Instance().Has("not found"));
    EXPECT_FALSE(MirelApiConfigurationLoaded());
}

TEST_F(EntryTest, AVariableWhosePathWouldBeCutCountsAsMissing) {
    // 10,207 characters and the 32 of the file's place just fit; one more does not.
    const std::string tooLong = "/tmp/" + std::string(10203, 'a');
    setenv("ORVANTA_INSTALLATION_PATH", tooLong.c_str(), 1);
    ASSERT_EQ(Initialise(), 1);
    EXPECT_EQ(TraceLog::Instance().Count(kNoVariable), 1) << TraceLog::Instance().Dump();
    EXPECT_FALSE(TraceLog::Instance().Has("not found"));
}

TEST_F(EntryTest, ALongestPathThatFitsIsTried) {
    // 5 + 10202 = 10207 characters, 10239 with the file's place. The path is accepted and the load
    // fails only because no such file exists, so the trace comes from load().
    const std::string longest = "/tmp/" + std::string(10202, 'a');
    setenv("ORVANTA_INSTALLATION_PATH", longest.c_str(), 1);
    ASSERT_EQ(Initialise(), 1);
    EXPECT_FALSE(TraceLog::Instance().Has(kNoVariable));
    EXPECT_EQ(TraceLog::Instance().Count("] not found! [CMirelApiConfiguration::load()]"), 1);
    HalvexApi_SetTcpInterface("127.0.0.1");
}

TEST_F(EntryTest, TheFileIsLoadedOnceAndTheBusStarted) {
    Installation installation;
    installation.write(kFile);
    installation.use();
    ASSERT_EQ(Initialise(), 1);
    EXPECT_TRUE(MirelApiConfigurationLoaded());
    EXPECT_EQ(MirelApiConfiguration().getMirelApiKeepAlivePeriodMs(), 2500);
    EXPECT_EQ(TraceLog::Instance().Count("Environment variable[ORVANTA_INSTALLATION_PATH] value [" +
                                         installation.path() + "] has been found [init()]"),
              1)
        << TraceLog::Instance().Dump();
    EXPECT_FALSE(TraceLog::Instance().Has("Failed to set the TCP interface"));

    // Later calls neither read the variable nor the file again.
    installation.write("begin_common_configuration\nmirelapi_keep_alive_period_ms = 7\n");
    unsetenv("ORVANTA_INSTALLATION_PATH");
    ASSERT_EQ(Initialise(), 1);
    EXPECT_EQ(MirelApiConfiguration().getMirelApiKeepAlivePeriodMs(), 2500);
    EXPECT_FALSE(TraceLog::Instance().Has(kNoVariable));
    EXPECT_EQ(TraceLog::Instance().Count("has been found [init()]"), 1);
}

TEST_F(EntryTest, AMissingFileIsTracedAndNeverLookedForAgain) {
    Installation installation;
    installation.use();
    ASSERT_EQ(Initialise(), 1);
    EXPECT_FALSE(MirelApiConfigurationLoaded());
    EXPECT_EQ(TraceLog::Instance().Count("Configuration file [" + installation.path() + "] not found!"), 1);
    EXPECT_EQ(TraceLog::Instance().Count("has been found [init()]"), 1);
    HalvexApi_SetTcpInterface("127.0.0.1");

    // The file exists now, but the failed attempt counts as the one attempt: the configuration
    // stays unloaded and the trace count stays at 1.
    installation.write(kFile);
    ASSERT_EQ(Initialise(), 1);
    EXPECT_FALSE(MirelApiConfigurationLoaded());
    EXPECT_EQ(TraceLog::Instance().Count("not found!"), 1);
}

TEST_F(EntryTest, ATcpInterfaceTheBusRefusesIsTraced) {
    Installation installation;
    // 127.0.0.2 lies on the loopback interface, but no interface has it as
    // its address.
    installation.write(
        "begin_common_configuration\n"
        "udp_IP = 239.1.1.1\nudp_port = 5000\ntcp_rerequest_port = 5001\n"
        "tcp_interface = 127.0.0.2\n"
        "end_common_configuration\n");
    installation.use();
    // The refusal is only traced; the initialisation still reports success.
    ASSERT_EQ(Initialise(), 1);
    EXPECT_TRUE(TraceLog::Instance().Has("Failed to set the TCP interface [127.0.0.2]! [init()]"))
        << TraceLog::Instance().Dump();
    HalvexApi_SetTcpInterface("127.0.0.1");
}

TEST_F(EntryTest, InitialisationRunsOnceWhenThreadsCallAtOnce) {
    Installation installation;
    installation.write(kFile);
    installation.use();
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // Holds each thread until all 8 have started, so that their first entry calls collide
            // as closely as possible.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            if (i % 2 == 0) {
                succeeded.fetch_add(Initialise());
            } else {
                // The single & evaluates both calls, where && could skip the second. Both return 1
                // on success, so each thread adds 1 and the sum must be 8.
                succeeded.fetch_add(MirelApi_SetTraceLevel(MIRELAPI_TRACE_DETAILED) & Initialise());
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(succeeded.load(), kThreads);
    EXPECT_EQ(TraceLog::Instance().Count("has been found [init()]"), 1) << TraceLog::Instance().Dump();
    EXPECT_TRUE(MirelApiConfigurationLoaded());
}

TEST(LocalServerTest, OnlyExactNamesOfThisComputerAreLocal) {
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    // The comparison is exact: another case, a trailing space or another loopback address is not
    // local. Names under .invalid are reserved and never resolve, so that row does not depend on
    // the network.
    struct {
        const char* name;
        bool local;
    } const cases[] = {
        {"localhost", true},   {"127.0.0.1", true},  {host, true}, {"LOCALHOST", false},
        {"localhost ", false}, {"127.0.0.2", false}, {"", false},  {"no-such-host.invalid", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLocalServer(c.name), c.local) << c.name;
    }
    EXPECT_FALSE(IsLocalServer(nullptr));
}

}  // namespace
