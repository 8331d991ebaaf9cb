// Text-field utilities: searches, extraction, replacement, the field walk,
// trimming, delimiter marks and the 0xA7 escapes, as tables of cases.
#include "kordo/text_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the record functions against tables of literal cases. Each row holds the arguments and
// the expected result, and the loop puts the row's input into the failure trace, so a new case
// usually needs just one more row. Searches are checked by pointer and length, extraction and
// replacement through a caller's buffer. The field walk, the trims and the mark removal work on
// std::string copies, because they take writable text and literals must not be written.
struct SearchCase {
    const char* record;
    const char* name;
    char assign;
    char separator;
    long length;        // -1: not found
    // Null in the rows with length -1, so it may be read only after the length has been found
    // non-negative.
    const char* value;  // expected value when found
};

// Blanks after the assignment are dropped but those before the separator count: "value with blanks
// " is 5+1+4+1+6+1 = 18 characters. Only the first assignment splits a field, so a=b=c yields the
// 3 characters b=c.
const SearchCase kSearchCases[] = {
    {"a=1;ab=2", "ab", '=', ';', 1, "2"},
    {"a=1;ab=2", "b", '=', ';', -1, nullptr},  // only after a letter
    {"a=1;ab=2", "a", '=', ';', 1, "1"},
    {"  key = value with blanks ;next=x", "key", '=', ';', 18, "value with blanks "},
    {"x=;x=second", "x", '=', ';', 6, "second"},  // an empty value is skipped
    {"x=   ;x=2", "x", '=', ';', 1, "2"},         // blanks only: empty too
    {"x=", "x", '=', ';', -1, nullptr},
    {"name:v1|other:v2", "other", ':', '|', 2, "v2"},
    {"pre x=1", "x", '=', ';', 1, "1"},       // after a blank counts
    {"xx=1;x 2;x=3", "x", '=', ';', 1, "3"},  // no assignment after the name
    {";x=edge;", "x", '=', ';', 4, "edge"},   // separators at both edges
    {"x=last", "x", '=', ';', 4, "last"},
    {"", "x", '=', ';', -1, nullptr},
    {"x=1", "", '=', ';', -1, nullptr},
    {"y=1;z=2", "x", '=', ';', -1, nullptr},
    {"a=b=c;d", "a", '=', ';', 3, "b=c"},
};

TEST(TextFields, SearchFieldValueTable) {
    for (const SearchCase& c : kSearchCases) {
        SCOPED_TRACE(std::string("record [") + c.record + "] name [" + c.name + "]");
        const char* value = nullptr;
        const long len = Kordo::TUSearchFieldValue(c.record, c.name, &value, c.assign, c.separator);
        // Ends the test at the first wrong length, since building the string below from a bad
        // length could read outside the value.
        ASSERT_EQ(len, c.length);
        if (len >= 0) {
            // Built from pointer and length, so the check does not depend on a terminator right
            // after the value.
            EXPECT_EQ(std::string(value, static_cast<size_t>(len)), c.value);
        }

        // Starts non-empty, so finding an empty string after a failed extraction proves that the
        // call cleared it.
        char out[128] = "garbage";
        EXPECT_EQ(Kordo::TUExtractFieldValue(c.record, c.name, out, c.assign, c.separator), len >= 0);
        EXPECT_STREQ(out, len >= 0 ? c.value : "");
    }
}

TEST(TextFields, NullArgumentsFailCleanly) {
    const char* value = nullptr;
    // Left uninitialised because only the return values are checked here, never the contents after
    // a refusal.
    char out[16];
    Kordo::tagTUScanFieldsData* none = nullptr;
    EXPECT_EQ(Kordo::TUSearchFieldValue(nullptr, "x", &value, '=', ';'), -1);
    EXPECT_EQ(Kordo::TUSearchFieldValue("x=1", nullptr, &value, '=', ';'), -1);
    EXPECT_EQ(Kordo::TUSearchFieldValue("x=1", "x", nullptr, '=', ';'), -1);
    EXPECT_FALSE(Kordo::TUExtractFieldValue("x=1", "x", nullptr, '=', ';'));
    EXPECT_EQ(Kordo::TUExtractFieldValueEx("x=1", "x", nullptr, 4, '=', ';'), -1);
    EXPECT_FALSE(Kordo::TUReplaceFieldValue(out, "x=1", "x", nullptr, '=', ';'));
    EXPECT_FALSE(Kordo::TUReplaceFieldValue(nullptr, "x=1", "x", "2", '=', ';'));
    EXPECT_EQ(Kordo::TUReplace(nullptr, "abc", "b", "x"), nullptr);
    // A null record counts as having no fields, so the result is 0 and not the -1 of the searches.
    EXPECT_EQ(Kordo::TUScanFields(nullptr, none, '=', ';'), 0);
    EXPECT_EQ(Kordo::TUCopyTranslatingEsc(out, nullptr), -1);
    EXPECT_EQ(Kordo::TUTrim(nullptr), nullptr);
    EXPECT_EQ(Kordo::TURemoveDelimMarks(nullptr, '"', '"'), nullptr);
}

// The result is 1 for the whole value, 0 for a cut one and -1 for failure. The size includes the
// terminator: the ten digits need 11 bytes, so size 10 gives nine digits and 0.
TEST(TextFields, ExtractFieldValueExCutsToTheBuffer) {
    struct Case {
        unsigned outSize;
        int result;
        const char* out;
    };
    const Case cases[] = {
        {5, 0, "0123"}, {10, 0, "012345678"}, {11, 1, "0123456789"}, {64, 1, "0123456789"}, {1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outSize);
        char out[64];
        // Leaves no zero byte in the buffer, so the terminator that the comparison relies on can
        // only come from the call.
        memset(out, 'Z', sizeof(out));
        EXPECT_EQ(Kordo::TUExtractFieldValueEx("k=0123456789;z=1", "k", out, c.outSize, '=', ';'), c.result);
        EXPECT_STREQ(out, c.out);
    }
    char out[8] = "junk";
    EXPECT_EQ(Kordo::TUExtractFieldValueEx("k=1", "missing", out, sizeof(out), '=', ';'), -1);
    EXPECT_STREQ(out, "");
    // Size 0 has no room even for a terminator and fails although the field exists, while size 1
    // gives an empty string and 0.
    EXPECT_EQ(Kordo::TUExtractFieldValueEx("k=1", "k", out, 0, '=', ';'), -1);
}

TEST(TextFields, ReplaceFieldValueTable) {
    struct Case {
        const char* record;
        const char* name;
        const char* newValue;
        bool replaced;
        // Null where nothing is replaced; the output is compared only after a reported
        // replacement.
        const char* out;
    };
    const Case cases[] = {
        {"a=1;ab=2;c=3", "ab", "twenty", true, "a=1;ab=twenty;c=3"},
        {"a=1;ab=2", "a", "", true, "a=;ab=2"},
        {"a = 1 ;b=2", "a", "9", true, "a = 9;b=2"},  // the value's trailing blank belongs to it
        {"a=1", "b", "x", false, nullptr},
        {"", "a", "x", false, nullptr},
        {"a=1", "", "x", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        char out[64] = "untouched";
        EXPECT_EQ(Kordo::TUReplaceFieldValue(out, c.record, c.name, c.newValue, '=', ';'), c.replaced);
        if (c.replaced) {
            EXPECT_STREQ(out, c.out);
        }
    }
}

// The search resumes after the matched text: in "aaa" the match at 0 uses two characters and the
// last one is copied, giving "xyza".
TEST(TextFields, ReplaceTable) {
    struct Case {
        const char* source;
        const char* find;
        const char* replacement;
        const char* out;
    };
    const Case cases[] = {
        {"aaaa", "aa", "b", "bb"},  // left to right, not overlapping
        {"aaa", "aa", "xyz", "xyza"}, {"hello world", "o", "0", "hell0 w0rld"},
        {"abc", "", "x", "abc"},  // empty find copies
        {"abc", "d", "x", "abc"},     {"abcabc", "abc", "", ""},
        {"", "a", "b", ""},           {"a.b.c", ".", "::", "a::b::c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        char out[64];
        EXPECT_EQ(Kordo::TUReplace(out, c.source, c.find, c.replacement), out);
        EXPECT_STREQ(out, c.out);
    }
}

TEST(TextFields, ScanFieldsCountsAndWalks) {
    struct Field {
        std::string name;
        // Tells a field without an assignment, whose cursor value is null, from one that has a
        // value.
        bool hasValue;
        std::string value;
    };
    struct Case {
        const char* record;
        char assign;
        char separator;
        std::vector<Field> fields;
    };
    // Fields of blanks alone are skipped, but blanks around a name or value are kept. A null
    // assignment character turns splitting off, so "a=1" is then a name as a whole.
    const Case cases[] = {
        {"a=1;b=2;  ;c=3;", '=', ';', {{"a", true, "1"}, {"b", true, "2"}, {"c", true, "3"}}},
        {";;x", '=', ';', {{"x", false, ""}}},
        {" k = v ; flag ", '=', ';', {{" k ", true, " v "}, {" flag ", false, ""}}},
        {"a=1=2|b", '=', '|', {{"a", true, "1=2"}, {"b", false, ""}}},
        {"a=1;b", '\0', ';', {{"a=1", false, ""}, {"b", false, ""}}},
        {"", '=', ';', {}},
        {" ; \t ;", '=', ';', {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        std::string record = c.record;
        // A null cursor asks for the count alone. It runs before the walk, so that both see the
        // same text.
        EXPECT_EQ(Kordo::TUScanFields(record.data(), nullptr, c.assign, c.separator),
                  static_cast<int>(c.fields.size()));
        EXPECT_EQ(record, c.record);  // counting changes nothing

        // All members null means the start of the record; the same cursor must then go into each
        // call, as it carries the position.
        Kordo::tagTUScanFieldsData cursor{nullptr, nullptr, nullptr};
        for (const Field& f : c.fields) {
            ASSERT_EQ(Kordo::TUScanFields(record.data(), &cursor, c.assign, c.separator), 1);
            EXPECT_EQ(std::string(cursor.name), f.name);
            ASSERT_EQ(cursor.value != nullptr, f.hasValue);
            if (f.hasValue) {
                EXPECT_EQ(std::string(cursor.value), f.value);
            }
        }
        // The end is reported by a further call, so a row of n fields takes n + 1 calls.
        EXPECT_EQ(Kordo::TUScanFields(record.data(), &cursor, c.assign, c.separator), 0);
        EXPECT_EQ(cursor.next, nullptr);
    }
}

TEST(TextFields, TrimTable) {
    struct Case {
        const char* in;
        const char* left;
        const char* right;
        const char* both;
    };
    const Case cases[] = {
        {"  a b \t\r\n", "a b \t\r\n", "  a b", "a b"},
        {" \t\r\n ", "", "", ""},
        {"", "", "", ""},
        {"x", "x", "x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // One copy for each function, so that no trim sees text another has already changed.
        std::string l = c.in, r = c.in, b = c.in;
        EXPECT_STREQ(Kordo::TUTrimLeft(l.data()), c.left);
        EXPECT_STREQ(Kordo::TUTrimRight(r.data()), c.right);
        EXPECT_STREQ(Kordo::TUTrim(b.data()), c.both);
    }
}

TEST(TextFields, RemoveDelimMarksTable) {
    struct Case {
        const char* in;
        char open;
        char close;
        const char* out;  // null: form does not match
    };
    const Case cases[] = {
        {"  \"quoted text\"  ", '"', '"', "quoted text"},
        {"\"a\"b\"", '"', '"', "a\"b"},
        {"\"\"", '"', '"', ""},
        {"[x]", '[', ']', "x"},
        {"\"text\" tail", '"', '"', nullptr},  // characters after the closing mark
        {"\"", '"', '"', nullptr},             // one mark cannot be both
        {"  \"  ", '"', '"', nullptr},
        {"x\"y\"", '"', '"', nullptr},
        {"[open", '[', ']', nullptr},
        {"", '"', '"', nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        char* r = Kordo::TURemoveDelimMarks(s.data(), c.open, c.close);
        if (!c.out) {
            EXPECT_EQ(r, nullptr);
            // A refused text must be left exactly as it was, outer blanks included.
            EXPECT_EQ(s, c.in);
        } else {
            // The result starts at the buffer's beginning, even where blanks and a mark stood in
            // front of the text.
            EXPECT_EQ(r, s.data());
            EXPECT_STREQ(r, c.out);
        }
    }
}

// The escape byte, an X and two digits make one character: 41 is 4 * 16 + 1 = 65, an A. In the
// other rows the escape byte is dropped and the text after it copied.
TEST(TextFields, CopyTranslatingEscTable) {
    struct Case {
        std::string in;
        // A std::string because the output can hold a null character, as in the X00z row.
        std::string out;
    };
    // A hexadecimal escape in a literal takes in every hex digit that follows, so the byte has its
    // own string and any text can be joined to it.
    const std::string e = "\xA7";
    const Case cases[] = {
        {"a" + e + "X41b", "aAb"},
        {e + "x7E", "~"},
        {e + e, e},
        {e + "n", "n"},
        {"end" + e, "end"},
        {e + "X4", "X4"},    // one digit only
        {e + "X", "X"},      // nothing after the X
        {e + "X4g", "X4g"},  // not a digit
        {e + "X4a", "X4a"},  // lower-case digits are not hexadecimal here
        {e + "XFF", "\xFF"},
        {e + "X00z", std::string("\0z", 2)},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string source = c.in;
        // Exactly the room the contract promises, so ASan sees any overrun.
        std::vector<char> out(source.size() + 1, 'Z');
        const long n = Kordo::TUCopyTranslatingEsc(out.data(), source.data());
        ASSERT_EQ(n, static_cast<long>(c.out.size()));
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(n)), c.out);
        // The terminator belongs at the returned length, index 2 for X00z, past the null that is
        // data.
        EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    }
}

}  // namespace
