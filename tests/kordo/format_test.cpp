// Bounded formatting: results, buffer contents and the bytes around them.
#include "kordo/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Under `using namespace Kordo` an unqualified call must not resolve quietly
// to the C library's ::snprintf (whose result differs): it must not resolve.
namespace unqualified {
using namespace Kordo;
// The call depends on Size, so a call that does not compile makes the concept false instead of
// stopping the build.
template <typename Size>
concept SnprintfResolves = requires(char* buf, Size size) {
    snprintf(buf, size, "%d", 1);
};
}  // namespace unqualified
// Three size types are tried because a conversion of the size argument could make one of two
// candidates the better match.
static_assert(!unqualified::SnprintfResolves<std::size_t>);
static_assert(!unqualified::SnprintfResolves<unsigned>);
static_assert(!unqualified::SnprintfResolves<int>);

// None of the texts contains this character, so an overwritten byte always shows.
constexpr char kUntouched = '#';
// Longer than the longest text with its nul (11 bytes), so even a write that ignores size stays
// inside the arena and is seen.
constexpr std::size_t kArena = 32;

struct FormatCase {
    const char* name;
    std::size_t size;
    const char* text;  // formatted as "%s"
    int expectedResult;
    const char* expectedBuffer;  // null: nothing written
};

// The arena is filled with kUntouched; the buffer is its start, so every
// byte at or beyond size must stay untouched.
const FormatCase kCases[] = {
    {"fits", 5, "abc", 3, "abc"},
    {"exact_fit_with_nul", 5, "abcd", 4, "abcd"},
    {"one_short_fills_without_nul", 5, "abcde", -1, "abcd"},
    {"truncated", 5, "abcdefghij", -1, "abcd"},
    {"empty_text", 5, "", 0, ""},
    {"size_one_empty_text", 1, "", 0, ""},
    {"size_one_any_text", 1, "a", -1, ""},
    {"size_zero", 0, "abc", -1, nullptr},
    {"negative_size", static_cast<std::size_t>(-1), "abc", -1, nullptr},
    {"negative_int_size", static_cast<std::size_t>(static_cast<unsigned>(-5)), "abc", -1, nullptr},
    {"size_above_int_max", static_cast<std::size_t>(INT_MAX) + 1, "abc", -1, nullptr},
};

class BoundedFormat : public ::testing::TestWithParam<FormatCase> {};

// Splits the arena at the end of the expected text. For "truncated" that is "abcd" plus nul, so
// bytes 5 to 31 must still be '#'. For "fits" it is 4 bytes, so byte 4 must be untouched too
// although size is 5: the rest of the buffer is not padded.
void ExpectArena(const char* arena, const FormatCase& c) {
    std::size_t written = 0;
    // With nothing written the arena holds no nul, and a string comparison would run past its end.
    if (c.expectedBuffer != nullptr) {
        written = std::strlen(c.expectedBuffer) + 1;
        EXPECT_STREQ(arena, c.expectedBuffer);
    }
    for (std::size_t i = written; i < kArena; ++i) {
        EXPECT_EQ(arena[i], kUntouched) << "byte " << i << " was written";
    }
}

TEST_P(BoundedFormat, Snprintf) {
    const FormatCase& c = GetParam();
    char arena[kArena];
    std::memset(arena, kUntouched, sizeof arena);
    EXPECT_EQ(Kordo::snprintf(arena, c.size, "%s", c.text), c.expectedResult);
    ExpectArena(arena, c);
}

// 3 and 4 are the positions of the format and of the first variadic argument.
int CallVsnprintf(char* buf, std::size_t size, const char* format, ...) KORDO_PRINTF(3, 4);
// Turns a plain argument list into the va_list that vsnprintf needs. The result is kept in a local
// so that va_end runs before the return.
int CallVsnprintf(char* buf, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = Kordo::vsnprintf(buf, size, format, args);
    va_end(args);
    return result;
}

TEST_P(BoundedFormat, Vsnprintf) {
    const FormatCase& c = GetParam();
    char arena[kArena];
    std::memset(arena, kUntouched, sizeof arena);
    EXPECT_EQ(CallVsnprintf(arena, c.size, "%s", c.text), c.expectedResult);
    ExpectArena(arena, c);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedFormat, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(BoundedFormatArgs, ConversionsCountTowardsTheLength) {
    char buf[16];
    // The whole text has 20 characters. 15 fit beside the nul: the 7 of "-42-ab-" and the first 8
    // digits.
    EXPECT_EQ(Kordo::snprintf(buf, sizeof buf, "%d-%s-%lld", -42, "ab", 1234567890123LL), -1);
    EXPECT_STREQ(buf, "-42-ab-12345678");
    // The buffer still holds the longer text from above, so the comparison also shows that a nul
    // follows the bracket.
    EXPECT_EQ(Kordo::snprintf(buf, sizeof buf, "[%5d]", 7), 7);
    EXPECT_STREQ(buf, "[    7]");
}

TEST(BoundedFormatArgs, NullFormatWritesNothingAndReturnsZero) {
    // Through a plain pointer, so the compiler's format check does not see the null.
    int (*format)(char*, std::size_t, const char*, ...) = &Kordo::snprintf;
    char buf[8];
    std::memset(buf, kUntouched, sizeof buf);
    // The null format decides before the other arguments do: size 0 or a null buffer with a real
    // format gives -1, here both give 0.
    EXPECT_EQ(format(buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(format(buf, 0, nullptr), 0);
    EXPECT_EQ(format(nullptr, sizeof buf, nullptr), 0);
    for (char ch : buf) {
        EXPECT_EQ(ch, kUntouched);
    }
}

TEST(BoundedFormatArgs, NullBufferIsRefused) {
    EXPECT_EQ(Kordo::snprintf(nullptr, 16, "%s", "abc"), -1);
    // The C library would return the needed length, 3, for this call; here a null buffer cannot be
    // used to measure a text.
    EXPECT_EQ(Kordo::snprintf(nullptr, 0, "%s", "abc"), -1);
    EXPECT_EQ(CallVsnprintf(nullptr, 16, "%s", "abc"), -1);
}

TEST(BoundedFormatArgs, LongTextIsCutAtTheBufferEnd) {
    const std::string text(5000, 'x');
    char buf[1024];
    EXPECT_EQ(Kordo::snprintf(buf, sizeof buf, "%s", text.c_str()), -1);
    EXPECT_EQ(std::strlen(buf), sizeof buf - 1);
    EXPECT_EQ(std::string(buf), text.substr(0, sizeof buf - 1));
}

}  // namespace
