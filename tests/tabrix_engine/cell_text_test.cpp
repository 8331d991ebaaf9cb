// The texts of numbers and dates whatever the process's locale, and the cut
// and masking of sheet texts.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "engine/cell_text.h"

using namespace Tabrix::Engine;

namespace {

// The loop stops at the first locale the machine has. The first three write a decimal comma;
// "C.UTF-8" is the fallback, and with it the cases check the format alone.
TEST(CellText, NumbersIgnoreACommaLocale) {
    const char* comma = nullptr;
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "it_IT.UTF-8", "C.UTF-8"})
        if ((comma = std::setlocale(LC_ALL, name)) != nullptr)
            break;
    // The texts are those of fifteen significant digits: 123456789012345 just fits and stays
    // plain, while 1e15 needs a sixteenth and turns to an exponent. Negative zero keeps its sign.
    const struct {
        double value;
        const char* text;
    } cases[] = {{0.1, "0.1"}, {1234.5, "1234.5"}, {1e15, "1e+15"}, {123456789012345.0, "123456789012345"},
                 {-0.0, "-0"}, {2.5e-7, "2.5e-07"}};
    for (const auto& c : cases) {
        std::string text;
        ASSERT_TRUE(FormatNumber(c.value, &text));
        EXPECT_EQ(text, c.text);
    }
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

// Days count from 1899/12/30 and the fraction is the time of day, so 2.5 is noon on 1900/01/01. At
// the upper end .99999 of a day is 86399.136 seconds and rounds to 23:59:59, but .999999999 rounds
// up to midnight of the year 10000 and is refused.
TEST(CellText, DatesRoundToTheSecondWithinTheYears100To9999) {
    const struct {
        double days;
        bool ok;
        const char* text;
    } cases[] = {{0.0, true, "1899/12/30 00:00:00.000"},
                 {2.5, true, "1900/01/01 12:00:00.000"},
                 {-657434.0, true, "0100/01/01 00:00:00.000"},
                 {-657434.5, false, ""},
                 {2958465.99999, true, "9999/12/31 23:59:59.000"},
                 {2958465.999999999, false, ""},
                 {1e300, false, ""}};
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(FormatDate(c.days, &text), c.ok) << c.days;
        if (c.ok) {
            EXPECT_EQ(text, c.text) << c.days;
        }
    }
}

// The limit counts bytes, not characters: the euro sign takes three, so a limit of 3 after "a"
// would leave two of them and the whole sign goes. Stray continuation bytes have no start to go
// back to and are cut at the limit itself.
TEST(CellText, CutsNeverSplitACharacter) {
    const struct {
        std::string text;
        size_t max;
        std::string kept;
    } cases[] = {{"abc", 5, "abc"},
                 {"abc", 2, "ab"},
                 {"a\xC3\xA9", 2, "a"},
                 {"a\xE2\x82\xAC", 3, "a"},
                 {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
                 {"\x80\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"}};
    for (const auto& c : cases) {
        std::string text = c.text;
        CutAtCharacter(text, c.max);
        EXPECT_EQ(text, c.kept);
    }
}

TEST(CellText, MaskingReplacesTheRecordSeparators) {
    // The literal is split so that the digit 1 is not read as part of the hexadecimal escape
    // before it. The result tells whether anything was replaced.
    std::string text =
        "k=v;\x1B"
        "X\x19"
        "1";
    EXPECT_TRUE(MaskCellText(text));
    EXPECT_EQ(text, "k\x0Ev\x0F?X?1");
    std::string plain = "plain";
    EXPECT_FALSE(MaskCellText(plain));
}

}  // namespace
