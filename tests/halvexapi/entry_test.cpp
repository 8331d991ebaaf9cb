// The library's entry functions: start, stop, version, trace settings, TCP
// interface, and the results they give for bad arguments. Every test case
// runs in a process of its own, so each starts with the library unloaded.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "halvex_support.h"
#include "process.h"
#include "trace.h"

using halvex_test::TraceRecorder;

namespace {

// Routes the library's trace into the shared recorder, so that a test can check the reason a call
// traced as well as its result. The callback and the level belong to the library, not to the
// fixture object.
class HalvexEntry : public ::testing::Test {
protected:
    void SetUp() override {
        HalvexApi_SetTraceFunction(&TraceRecorder::Callback);
        HalvexApi_SetTraceLevel(4);
        // Has to come last: setting the level traces a notice of its own, which would otherwise
        // count among the test's lines.
        TraceRecorder::Instance().Clear();
    }
    TraceRecorder& trace = TraceRecorder::Instance();
};

TEST_F(HalvexEntry, GetVersionNeedsThreeBuffersOfSixteenBytes) {
    char version[16], date[16], time[16];
    memset(version, 'x', sizeof version);
    // The single size argument speaks for all three buffers, and 15 is one byte below the smallest
    // accepted size.
    EXPECT_EQ(HalvexApi_GetVersion(version, date, time, 15), 0);
    EXPECT_EQ(version[0], 'x') << "a refused call writes nothing";
    EXPECT_EQ(HalvexApi_GetVersion(nullptr, date, time, 16), 0);
    EXPECT_EQ(HalvexApi_GetVersion(version, nullptr, time, 16), 0);
    EXPECT_EQ(HalvexApi_GetVersion(version, date, nullptr, 16), 0);

    ASSERT_EQ(HalvexApi_GetVersion(version, date, time, 16), 1);
    EXPECT_STREQ(version, "2.2.9.0");
    EXPECT_STREQ(date, "January 9, 2013");
    EXPECT_STREQ(time, "09:30 am");
}

TEST_F(HalvexEntry, TraceLevelsZeroToFourAreAcceptedAndTraced) {
    // The leading null keeps the index equal to the level. Texts are looked up only from level 2
    // upwards.
    const char* texts[] = {nullptr, "HalvexApi_TraceError: level[1]", "HalvexApi_TraceInfo: level[2]",
                           "HalvexApi_TraceDebug: level[3]", "HalvexApi_TraceAll: level[4]"};
    for (unsigned level = 0; level <= 4; ++level) {
        trace.Clear();
        EXPECT_EQ(HalvexApi_SetTraceLevel(level), 1);
        // The notice is itself a level 2 message and is filtered by the level just set. At level 2
        // the previous level was 1, so seeing the notice shows that the new level is already in
        // force when it is traced.
        if (level >= 2) {
            EXPECT_TRUE(trace.Has(texts[level], 2)) << level;
        } else {
            // Level 0 is off and level 1 keeps the level-2 notice out.
            EXPECT_TRUE(trace.Lines().empty()) << level;
        }
    }
}

TEST_F(HalvexEntry, UnknownTraceLevelLetsEveryMessagePass) {
    // 7 lies just above the known range. The other two turn negative when taken as a signed int,
    // where a plain "message level <= level" test would block everything.
    for (unsigned level : {7u, 0x80000000u, UINT_MAX}) {
        trace.Clear();
        // A result of 0 does not mean the old level stayed: the fixture set 4, yet messages of
        // level 5 to 7 pass afterwards.
        EXPECT_EQ(HalvexApi_SetTraceLevel(level), 0);
        EXPECT_TRUE(trace.Has("UNKNOWN LEVEL: level[", 1));
        for (int messageLevel = 1; messageLevel <= 7; ++messageLevel) {
            EXPECT_TRUE(HalvexApi_TraceOn(messageLevel)) << level << " " << messageLevel;
        }
    }
}

TEST_F(HalvexEntry, MessagesAboveTheLevelAndWithoutCallbackAreDropped) {
    HalvexApi_SetTraceLevel(2);
    // Removes the notice of the level change, so that the line count below covers only the three
    // calls that follow.
    trace.Clear();
    HalvexApi_Trace(3, "cat", "debug %d", 3);
    HalvexApi_Trace(2, "cat", "info %d", 2);
    HalvexApi_Trace(1, nullptr, nullptr);
    const auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "info 2");
    EXPECT_EQ(lines[0].category, "cat");
    EXPECT_EQ(lines[1].text, "") << "a null format gives the empty text";

    // A null function switches tracing off and still succeeds.
    EXPECT_EQ(HalvexApi_SetTraceFunction(nullptr), 1);
    // The recorder can still be read after it is unhooked. Level 1 would pass the current level of
    // 2, so only the missing callback can keep the next message out.
    trace.Clear();
    HalvexApi_Trace(1, "cat", "error");
    EXPECT_FALSE(HalvexApi_TraceOn(1));
    EXPECT_TRUE(trace.Lines().empty());
}

// The text is formatted through "%s" and its first 30000 characters are kept; the remaining 10000
// are lost without a second trace line.
TEST_F(HalvexEntry, LongTextsAreCutAtThirtyThousandCharacters) {
    const std::string longText(40000, 'a');
    HalvexApi_Trace(1, "cat", "%s", longText.c_str());
    const auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string(30000, 'a'));
}

TEST_F(HalvexEntry, InitTwiceAndTerminate) {
    EXPECT_EQ(HalvexApi_Terminate(), 0);
    EXPECT_TRUE(trace.Has("API has not been initialized yet. [HalvexApi_Terminate()]", 1));
    ASSERT_EQ(HalvexApi_Init(), 1);
    // A repeated Init succeeds but is not counted: after two calls, one Terminate unloads the
    // library and the next one returns 0.
    EXPECT_EQ(HalvexApi_Init(), 1);
    EXPECT_TRUE(trace.Has("API has already been initialized. [HalvexApi_Init()]", 1));
    EXPECT_EQ(HalvexApi_Terminate(), 1);
    EXPECT_EQ(HalvexApi_Terminate(), 0);
    // A terminated library starts again.
    EXPECT_EQ(HalvexApi_Init(), 1);
    EXPECT_EQ(HalvexApi_Terminate(), 1);
}

TEST_F(HalvexEntry, TimeBeginPeriodOnlyBeforeInit) {
    EXPECT_EQ(HalvexApi_SetTimeBeginPeriod(1), 1);
    EXPECT_TRUE(trace.Has("period[1] [HalvexApi_SetTimeBeginPeriod]", 2));
    ASSERT_EQ(HalvexApi_Init(), 1);
    EXPECT_TRUE(trace.Has("timeBeginPeriod() called. period[1] [HalvexApi_Init()]", 2));
    trace.Clear();
    // Refused because the library is running. The 5 must not replace the stored 1, since Terminate
    // has to release the same period that Init requested.
    EXPECT_EQ(HalvexApi_SetTimeBeginPeriod(5), 0);
    EXPECT_TRUE(trace.Has("This function must be called before calling HalvexApi_Init()!", 1));
    EXPECT_EQ(HalvexApi_Terminate(), 1);
    EXPECT_TRUE(trace.Has("timeEndPeriod() called. period[1] [HalvexApi_Terminate()]", 2))
        << "the period set before Init is the one released";
}

TEST_F(HalvexEntry, TcpInterfaceTakesOnlyAnIPv4AddressOfThisHost) {
    ASSERT_EQ(HalvexApi_Init(), 1);
    const std::string tooLong(300, '1');
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce. The cases cover an octet above 255, a missing octet, a trailing dot, a leading
    // space, a leading zero, a host name, and a well-formed address that is not expected on this
    // host.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "1.2.3", "127.0.0.256", "127.0.0.1.",
                            " 127.0.0.1", "127.0.0.01", "localhost", "203.0.113.77", tooLong.c_str()}) {
        trace.Clear();
        EXPECT_EQ(HalvexApi_SetTcpInterface(bad), 0) << (bad != nullptr ? bad : "null");
        // Each refusal traces exactly one level 1 line from this function, which is why the
        // recorder is cleared for every case.
        EXPECT_EQ(trace.Count("[HalvexApi_SetTcpInterface]", 1), 1);
    }
    EXPECT_EQ(HalvexApi_SetTcpInterface("127.0.0.1"), 1);
    char address[256];
    // Reads the chosen address back, so success means the setting was stored and not merely
    // accepted.
    HalvexApi_CopyLocalAddress(address, sizeof address);
    EXPECT_STREQ(address, "127.0.0.1");
}

TEST_F(HalvexEntry, ResendBudgetTakesWholePositiveMegabytes) {
    // Taken before any budget is set, so these are the built-in values: 256 megabytes per second
    // with a burst of 32.
    const HalvexApi_ResendBudget defaults = HalvexApi_CurrentResendBudget();
    EXPECT_EQ(defaults.bytesPerSecond, 256.0 * 1024 * 1024);
    EXPECT_EQ(defaults.burstBytes, 32.0 * 1024 * 1024);
    struct Case {
        unsigned rate, burst;
    };
    // Each case pairs one bad value with a good 1: zero for either argument, a rate of 1048577,
    // and the largest unsigned burst.
    for (const Case c : {Case{0, 1}, Case{1, 0}, Case{(1u << 20) + 1, 1}, Case{1, ~0u}}) {
        trace.Clear();
        EXPECT_EQ(HalvexApi_SetResendBudget(c.rate, c.burst), 0) << c.rate << " " << c.burst;
        EXPECT_EQ(trace.Count("[HalvexApi_SetResendBudget]", 1), 1);
    }
    EXPECT_EQ(HalvexApi_CurrentResendBudget().bytesPerSecond, defaults.bytesPerSecond)
        << "refusals change nothing";
    ASSERT_EQ(HalvexApi_SetResendBudget(8, 2), 1);
    // Arguments are in megabytes and the stored budget in bytes: 8 becomes 8388608 bytes per
    // second. Comparing doubles exactly is fine here, as these whole numbers are represented
    // without rounding.
    EXPECT_EQ(HalvexApi_CurrentResendBudget().bytesPerSecond, 8.0 * 1024 * 1024);
    EXPECT_EQ(HalvexApi_CurrentResendBudget().burstBytes, 2.0 * 1024 * 1024);
}

TEST_F(HalvexEntry, BusObjectsNeedInit) {
    halvex_test::RecordingSenderHandler handler;
    CHalvexApi_SenderInterface* sender = nullptr;
    EXPECT_EQ(HalvexApi_CreateSender("app", "239.255.1.1", 5000, 0, &handler, &sender), 0);
    EXPECT_EQ(sender, nullptr);
    EXPECT_TRUE(trace.Has("API not initialized [HalvexApi_CreateSender]", 1));
    // The pointer is null as well, but the traced reason is the missing Init.
    EXPECT_EQ(HalvexApi_DestroySender(nullptr), 0);
    EXPECT_TRUE(trace.Has("API not initialized [HalvexApi_DestroySender]", 1));
}

TEST_F(HalvexEntry, CreateSenderRefusesBadArguments) {
    ASSERT_TRUE(halvex_test::StartLibrary());
    halvex_test::RecordingSenderHandler handler;
    CHalvexApi_SenderInterface* sender = nullptr;
    // Each row spoils one argument of an otherwise valid call. The port rows sit on the edges: UDP
    // refuses 0 and 65536, while TCP refuses -1 and 65536 but takes 0, as the other rows and tests
    // use it.
    struct Case {
        const char* name;
        const char* address;
        int udpPort;
        int tcpPort;
        CHalvexApi_SenderEventHandler* handler;
        CHalvexApi_SenderInterface** out;
    } cases[] = {
        {nullptr, "239.255.1.1", 5000, 0, &handler, &sender},
        {"app", nullptr, 5000, 0, &handler, &sender},
        {"app", "239.255.1.1", 5000, 0, nullptr, &sender},
        {"app", "239.255.1.1", 5000, 0, &handler, nullptr},
        {"app", "239.255.1.1", 0, 0, &handler, &sender},
        {"app", "239.255.1.1", 65536, 0, &handler, &sender},
        {"app", "239.255.1.1", 5000, -1, &handler, &sender},
        {"app", "239.255.1.1", 5000, 65536, &handler, &sender},
    };
    for (const Case& c : cases) {
        trace.Clear();
        EXPECT_EQ(HalvexApi_CreateSender(c.name, c.address, c.udpPort, c.tcpPort, c.handler, c.out), 0);
        EXPECT_TRUE(trace.Has("reply[HalvexApi_Failed]", 1));
    }
    // No refused call may have stored a pointer through the out argument.
    EXPECT_EQ(sender, nullptr);
}

TEST_F(HalvexEntry, DestroySenderRefusesWhatItDidNotCreate) {
    ASSERT_TRUE(halvex_test::StartLibrary());
    halvex_test::RecordingSenderHandler handler;
    CHalvexApi_SenderInterface* sender = nullptr;
    // A real sender exists during the refusals below; destroying it successfully afterwards shows
    // that they left it alone.
    ASSERT_EQ(HalvexApi_CreateSender("app", "239.255.1.1", 5000, 0, &handler, &sender), 1);

    EXPECT_EQ(HalvexApi_DestroySender(nullptr), 0);
    // Never read through: the address is only compared.
    EXPECT_EQ(HalvexApi_DestroySender(reinterpret_cast<CHalvexApi_SenderInterface*>(&handler)), 0);
    EXPECT_TRUE(trace.Has("Unknown sender[0x", 1));
    EXPECT_TRUE(trace.Has("reply[HalvexApi_Failed] sender[0x", 1));

    EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
    EXPECT_TRUE(trace.Has("reply[HalvexApi_Ok] sender[0x", 2));
    // The pointer is dangling by now, so this call relies on the address being looked up and not
    // followed.
    EXPECT_EQ(HalvexApi_DestroySender(sender), 0) << "a second destroy finds no sender";
}

TEST_F(HalvexEntry, SenderAddressesAreTracedInHexadecimal) {
    ASSERT_TRUE(halvex_test::StartLibrary());
    halvex_test::RecordingSenderHandler handler;
    CHalvexApi_SenderInterface* sender = nullptr;
    ASSERT_EQ(HalvexApi_CreateSender("app", "239.255.1.1", 5000, 0, &handler, &sender), 1);
    char expected[64];
    // Builds the text the library should trace: lower-case hexadecimal with 0x and no zero
    // padding. The handler is passed as a pointer to its base class, so the match also needs that
    // base to share the object's address.
    snprintf(expected, sizeof expected, "eventManager[0x%" PRIxPTR "]",
             reinterpret_cast<uintptr_t>(&handler));
    EXPECT_TRUE(trace.Has(
        std::string("udp_ip[239.255.1.1] udp_port[5000] ") + expected + " [HalvexApi_CreateSender]", 2));
    // The same address must appear again in the line that reports the result, so both lines can be
    // tied to one handler.
    EXPECT_TRUE(
        trace.Has(std::string("reply[HalvexApi_Ok] udp_ip[239.255.1.1] udp_port[5000] ") + expected, 2));
    EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
}

}  // namespace
