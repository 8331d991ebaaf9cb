// Shared string buffers: sharing, copy-on-New, self-assignment, bad sizes and
// the failure report.
#include "kordo/string_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kordo/ilog.h"

namespace {

using Kordo::CAutoPcsz;
using Kordo::CAutoPmsz;

// One logged call. The result stays empty for the forms that take a place instead of a token and a
// result; the place is then stored as the token.
struct LogEntry {
    std::string family;
    std::string token;
    std::string result;
    std::string text;
};

// Records every call, whatever the level.
class RecordingLog : public Kordo::CILog {
public:
    std::vector<LogEntry> entries;

// Each logging name has four forms, with or without a collector and with a place or a token pair.
// The macro writes all four and stores the name itself as the family, so a test can tell which one
// was called. The KORDO_PRINTF positions count the hidden this as 1: with a collector and a place,
// the format is number 4. The collector is ignored.
#define RECORDING_FAMILY(Name)                                                                        \
    KORDO_PRINTF(4, 5)                                                                                \
    void Name(Kordo::CErrMsgCollector&, const char* where, const char* format, ...) override {        \
        va_list args;                                                                                 \
        va_start(args, format);                                                                       \
        Record(#Name, where, "", format, args);                                                       \
        va_end(args);                                                                                 \
    }                                                                                                 \
    KORDO_PRINTF(5, 6)                                                                                \
    void Name(Kordo::CErrMsgCollector&, Kordo::tagMessageToken token, Kordo::tagMessageResult result, \
              const char* format, ...) override {                                                     \
        va_list args;                                                                                 \
        va_start(args, format);                                                                       \
        Record(#Name, token.text, result.text, format, args);                                         \
        va_end(args);                                                                                 \
    }                                                                                                 \
    KORDO_PRINTF(3, 4) void Name(const char* where, const char* format, ...) override {               \
        va_list args;                                                                                 \
        va_start(args, format);                                                                       \
        Record(#Name, where, "", format, args);                                                       \
        va_end(args);                                                                                 \
    }                                                                                                 \
    KORDO_PRINTF(4, 5)                                                                                \
    void Name(Kordo::tagMessageToken token, Kordo::tagMessageResult result, const char* format, ...)  \
        override {                                                                                    \
        va_list args;                                                                                 \
        va_start(args, format);                                                                       \
        Record(#Name, token.text, result.text, format, args);                                         \
        va_end(args);                                                                                 \
    }

    RECORDING_FAMILY(LogError)
    RECORDING_FAMILY(LogFError)
    RECORDING_FAMILY(LogWarningEV)
    RECORDING_FAMILY(LogFWarningEV)
    RECORDING_FAMILY(LogWarning)
    RECORDING_FAMILY(LogFWarning)
    RECORDING_FAMILY(LogInfoEV)
    RECORDING_FAMILY(LogFInfoEV)
    RECORDING_FAMILY(LogInfo)
    RECORDING_FAMILY(LogFInfo)
    RECORDING_FAMILY(LogDebug)
    RECORDING_FAMILY(LogFDebug)
    RECORDING_FAMILY(LogDetail)
    RECORDING_FAMILY(LogFDetail)
#undef RECORDING_FAMILY

private:
    KORDO_PRINTF(5, 0)
    void Record(const char* family, const char* token, const char* result, const char* format, va_list args)
        KORDO_PRINTF(5, 0) {
        char text[512];
        // Longer messages are cut to 511 characters and a NUL, so a test should not compare texts
        // beyond that.
        std::vsnprintf(text, sizeof text, format, args);
        entries.push_back({family, token, result, text});
    }
};

// The share count lives in the 4 bytes in front of the text.
int32_t SharesOf(const char* text) {
    // The pointer must be the start of a live buffer. One into the middle of the text would read
    // characters as the count, and null cannot be used at all.
    int32_t count;
    std::memcpy(&count, text - 4, sizeof count);
    return count;
}

TEST(StringBuffer, StartsEmpty) {
    CAutoPmsz m;
    CAutoPcsz c;
    EXPECT_TRUE(m.IsNull());
    EXPECT_TRUE(c.IsNull());
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(static_cast<char*>(m), nullptr);
    EXPECT_EQ(static_cast<const char*>(c), nullptr);
}

TEST(StringBuffer, NewTextCopiesWithItsNul) {
    CAutoPmsz m;
    const char source[] = "hello";
    m.New(source);
    ASSERT_FALSE(m.IsNull());
    EXPECT_NE(static_cast<char*>(m), source);
    EXPECT_STREQ(m, "hello");
    // The size counts the NUL: five letters and one more byte make 6.
    EXPECT_EQ(m.Size(), 6);
    EXPECT_EQ(SharesOf(m), 1);

    // Null text is not an error. It gives up the buffer and leaves the object empty.
    m.New(static_cast<const char*>(nullptr));
    EXPECT_TRUE(m.IsNull());
    EXPECT_EQ(m.Size(), 0);
}

TEST(StringBuffer, CopiesShareOneBuffer) {
    CAutoPmsz a;
    a.New("shared");
    CAutoPmsz b(a);
    CAutoPcsz c(a);
    CAutoPcsz d;
    // Assignment adds a share just as the copy constructor does, so a, b, c and d make the 4
    // checked below.
    d = c;
    EXPECT_EQ(static_cast<char*>(b), static_cast<char*>(a));
    EXPECT_EQ(static_cast<const char*>(c), static_cast<char*>(a));
    EXPECT_EQ(static_cast<const char*>(d), static_cast<char*>(a));
    EXPECT_EQ(d.Size(), 7);
    EXPECT_EQ(SharesOf(a), 4);

    // Release() drops this owner's share alone. The text lives until the last share goes, which is
    // d's here.
    a.Release();
    EXPECT_TRUE(a.IsNull());
    EXPECT_EQ(a.Size(), 0);
    b.Release();
    c.Release();
    EXPECT_STREQ(d, "shared");  // the last owner still reads it
    EXPECT_EQ(SharesOf(d), 1);
}

TEST(StringBuffer, NewOnASharedBufferLeavesTheOtherOwnersAlone) {
    CAutoPmsz a;
    a.New("old contents");
    CAutoPmsz b(a);
    CAutoPcsz reader(a);
    // The raw pointer holds no share. It can be used below because a and reader keep the old
    // buffer alive.
    const char* old = a;

    // Size 10 would fit into the old buffer of 13 bytes, but that one is shared, so b must get its
    // own. The old count goes from 3 to 2 and the new one starts at 1.
    char* fresh = b.New(10);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(b.Size(), 10);
    std::strcpy(fresh, "new");
    EXPECT_STREQ(a, "old contents");
    EXPECT_STREQ(reader, "old contents");
    EXPECT_EQ(SharesOf(old), 2);
    EXPECT_EQ(SharesOf(fresh), 1);

    // A writer's text copy also goes to a fresh buffer while the old one is shared.
    a.New("x");
    EXPECT_STREQ(reader, "old contents");
    EXPECT_STREQ(a, "x");
}

TEST(StringBuffer, NewKeepsAnUnsharedBufferThatIsLargeEnough) {
    CAutoPmsz m;
    char* first = m.New(64);
    ASSERT_NE(first, nullptr);
    // With a single owner and enough room the same memory is used again, so a pointer from an
    // earlier New() now shows the new contents.
    EXPECT_EQ(m.New(10), first);
    EXPECT_EQ(m.Size(), 64);  // the allocation keeps its size
    EXPECT_EQ(m.New(64), first);
    m.New("fits");
    EXPECT_EQ(static_cast<char*>(m), first);
    EXPECT_STREQ(m, "fits");

    char* larger = m.New(200);
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(m.Size(), 200);
    std::memset(larger, 'z', 200);  // all of it is writable

    // The L matters: a plain 0 could also be read as a null text pointer.
    EXPECT_NE(m.New(0L), nullptr);  // a zero-size request is a valid one
}

TEST(StringBuffer, NewFromItsOwnText) {
    CAutoPmsz m;
    m.New("abcdef");
    // The source lies inside the buffer that is being refilled. The 5 bytes of "cdef" fit into the
    // 7 already there, so source and target overlap, and the copy must allow for that.
    m.New(static_cast<char*>(m) + 2);
    EXPECT_STREQ(m, "cdef");

    CAutoPcsz keep(m);
    // Now the buffer is shared, so the text goes to a new one. The source must stay readable until
    // it is copied, and the other owner keeps "cdef".
    m.New(static_cast<char*>(m) + 1);
    EXPECT_STREQ(m, "def");
    EXPECT_STREQ(keep, "cdef");
}

TEST(StringBuffer, SelfAssignmentKeepsTheBuffer) {
    CAutoPmsz m;
    m.New("self");
    CAutoPmsz& sameM = m;
    // The object holds the one share. Giving it up before taking the new one would free the text
    // that is about to be kept.
    m = sameM;
    ASSERT_FALSE(m.IsNull());
    EXPECT_STREQ(m, "self");
    EXPECT_EQ(SharesOf(m), 1);

    CAutoPcsz c(m);
    m.Release();  // c now holds the last share
    CAutoPcsz& sameC = c;
    c = sameC;
    ASSERT_FALSE(c.IsNull());
    EXPECT_STREQ(c, "self");
    EXPECT_EQ(SharesOf(c), 1);
}

TEST(StringBuffer, AssignmentBetweenOwnersOfOneBuffer) {
    CAutoPmsz a;
    a.New("one");
    CAutoPmsz b(a);
    // Both sides already share the buffer, so each assignment must take as many shares as it
    // drops, and the count stays at 2.
    b = a;
    a = b;
    EXPECT_EQ(SharesOf(a), 2);
    EXPECT_STREQ(b, "one");

    CAutoPcsz c(a);
    a.Release();
    b.Release();
    // The temporary raises the count from 1 to 2, the assignment leaves it there, and the end of
    // the temporary brings it back to 1.
    c = CAutoPcsz(c);  // from a temporary sharing the last reference
    EXPECT_STREQ(c, "one");
    EXPECT_EQ(SharesOf(c), 1);
}

TEST(StringBuffer, AssignmentReleasesTheOldBufferAndTakesTheLog) {
    RecordingLog log;
    CAutoPmsz withLog(&log);
    CAutoPmsz plain;
    plain.New("first");
    // The source has no buffer, so the old text is released. The failing New() below then shows
    // that the log came along, as plain was made without one.
    plain = withLog;  // empty, with a log
    EXPECT_TRUE(plain.IsNull());
    EXPECT_EQ(plain.New(-1), nullptr);
    ASSERT_EQ(log.entries.size(), 1u);
}

TEST(StringBuffer, BadSizesAreRefusedAndLogged) {
    // The sizes near LONG_MAX leave no room for the 4 bytes of the share count: LONG_MAX - 3 plus
    // 4 would overflow, while LONG_MAX - 4 plus 4 just fits.
    const long badSizes[] = {-1, -100, LONG_MIN, LONG_MAX, LONG_MAX - 1, LONG_MAX - 3};
    for (long n : badSizes) {
        SCOPED_TRACE(n);
        RecordingLog log;
        CAutoPmsz m(&log);
        m.New("previous");
        CAutoPcsz other(m);
        EXPECT_EQ(m.New(n), nullptr);
        // A refused size still costs the object its old buffer. It does not fall back to
        // "previous", but the other owner keeps that text, now with a single share.
        EXPECT_TRUE(m.IsNull());
        EXPECT_EQ(m.Size(), 0);
        EXPECT_STREQ(other, "previous");
        EXPECT_EQ(SharesOf(other), 1);
        // Exactly one entry shows that the successful New() before it logged nothing.
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].family, "LogError");
        EXPECT_EQ(log.entries[0].token, "Kordo_EXCEPTION");
        EXPECT_EQ(log.entries[0].result, "   ");
        EXPECT_EQ(log.entries[0].text, "Kordo::CAutoPsz::New()");
    }
    CAutoPmsz noLog;
    // Without a log the null result is the only sign of the failure, so callers must check it.
    EXPECT_EQ(noLog.New(-1), nullptr);
    EXPECT_TRUE(noLog.IsNull());
}

TEST(StringBuffer, AllocationFailureIsCaughtAndLogged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "the sanitizer's allocator ends the process on an impossible allocation instead of throwing";
#else
    RecordingLog log;
    // The log is what shows that the exception was caught inside New() and reported.
    CAutoPmsz m(&log);
    m.New("previous");
    EXPECT_EQ(m.New(LONG_MAX - 4), nullptr);  // the largest size not refused up front
    EXPECT_TRUE(m.IsNull());
    EXPECT_EQ(m.Size(), 0);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].text, "Kordo::CAutoPsz::New()");
#endif
}

TEST(StringBuffer, CopiesOnManyThreadsCountEveryShare) {
    CAutoPmsz origin;
    origin.New("threads");
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&origin] {
            // The threads copy from origin at the same time, but none changes the object itself.
            // What they contend for is the share count in front of the text.
            CAutoPcsz mine(origin);
            // Each round takes two shares and gives both back, which makes 320000 of each over all
            // threads. A count that is not atomic would very likely lose some.
            for (int i = 0; i < kRounds; ++i) {
                CAutoPcsz copy(mine);
                CAutoPcsz assigned;
                assigned = copy;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // A lost decrease would leave more than 1 here, and a lost increase could free the text while
    // it is in use.
    EXPECT_EQ(SharesOf(origin), 1);
    EXPECT_STREQ(origin, "threads");
}

}  // namespace
