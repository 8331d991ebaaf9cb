// The field record's writer and its three readers, and the small utilities
// the rest of the program stands on: CKeyString, CBoundedString, trimming,
// decimal conversion and the event functions.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "app/bounded_string.h"
#include "app/field_record.h"
#include "app/key_string.h"
#include "app/sync_events.h"
#include "app/text_utils.h"
#include "param_names.h"
#include "tabrix_log_fixture.h"

using namespace Tabrix;

namespace {

// Builds small field records as strings and passes each to one of three readers through a table
// and one parameterised test, then calls the writer and the utilities directly. A field is ESC, a
// name, EM and a value, and a closing ESC ends the last one. The writer test reads a field back
// from its own output, which ties both sides together. The event tests also read the two logs to
// see which calls report an error.
const std::string ESC(1, kFieldStart);
const std::string EM(1, kNameEnd);

enum class Reader { Field, FieldNoCase, GetValue };

struct ReadCase {
    const char* what;
    std::string record;
    Reader reader;
    std::string name;
    size_t capacity;  // GetRecordField and GetRecordFieldNoCase only
    bool found;
    std::string value;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase; without it a failing row is printed as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.what;
}

// Longer than the test's 64-byte destination, so a capacity limit may apply to the value but not
// to the name. It must be defined before kReadCases, which copies it during initialisation.
const std::string kLongName(600, 'n');

// The rows pin down where the readers differ. "22" needs capacity 3, two characters and the NUL,
// and is refused at 2 rather than cut. GetRecordField needs an ESC before the name, and both
// GetRecord readers need one after the value; ZelXUtil_getValue does without either at the ends of
// the record. It also reports ClassName as absent when SubscribeClassName comes first, although a
// field ClassName follows. GetRecordFieldNoCase returns the value in upper case as well:
// bonds.Euro comes back as BONDS.EURO.
const ReadCase kReadCases[] = {
    {"fits with capacity 3", ESC + "a" + EM + "1" + ESC + "b" + EM + "22" + ESC, Reader::Field, "b", 3, true,
     "22"},
    {"too long for capacity 2", ESC + "a" + EM + "1" + ESC + "b" + EM + "22" + ESC, Reader::Field, "b", 2,
     false, ""},
    {"no case, capacity 2", ESC + "b" + EM + "22" + ESC, Reader::FieldNoCase, "b", 2, false, ""},
    {"first field", ESC + "a" + EM + "1" + ESC + "b" + EM + "22" + ESC, Reader::Field, "a", 8, true, "1"},
    {"case-sensitive", ESC + "Name" + EM + "x" + ESC, Reader::Field, "name", 8, false, ""},
    {"absent", ESC + "a" + EM + "1" + ESC, Reader::Field, "c", 8, false, ""},
    {"last value without ESC", ESC + "a" + EM + "1" + ESC + "b" + EM + "22", Reader::Field, "b", 8, false,
     ""},
    {"last value without ESC, no case", ESC + "a" + EM + "1" + ESC + "b" + EM + "22", Reader::FieldNoCase,
     "B", 8, false, ""},
    {"last value without ESC, getValue", ESC + "a" + EM + "1" + ESC + "b" + EM + "22", Reader::GetValue, "b",
     0, true, "22"},
    {"SubscribeClassName first, getValue",
     ESC + "SubscribeClassName" + EM + "S" + ESC + "ClassName" + EM + "C" + ESC, Reader::GetValue,
     "ClassName", 0, false, ""},
    {"SubscribeClassName first, field",
     ESC + "SubscribeClassName" + EM + "S" + ESC + "ClassName" + EM + "C" + ESC, Reader::Field, "ClassName",
     8, true, "C"},
    {"first field without ESC, getValue", "a" + EM + "1" + ESC + "b" + EM + "2" + ESC, Reader::GetValue, "a",
     0, true, "1"},
    {"first field without ESC, field", "a" + EM + "1" + ESC + "b" + EM + "2" + ESC, Reader::Field, "a", 8,
     false, ""},
    {"xlsclass asked without case", ESC + "XLSClass" + EM + "bonds.Euro" + ESC, Reader::FieldNoCase,
     "xlsclass", 32, true, "BONDS.EURO"},
    {"value of a 600-character name", ESC + kLongName + EM + "v" + ESC, Reader::Field, kLongName, 8, true,
     "v"},
    {"600-character name, no case", ESC + kLongName + EM + "v" + ESC, Reader::FieldNoCase, kLongName, 8, true,
     "V"},
    {"600-character name, getValue", ESC + kLongName + EM + "v" + ESC, Reader::GetValue, kLongName, 0, true,
     "v"},
    {"absent 600-character name", ESC + "a" + EM + "1" + ESC, Reader::Field, kLongName, 8, false, ""},
    {"empty value", ESC + "a" + EM + ESC, Reader::Field, "a", 1, true, ""},
};

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, ReturnsWhatTheReaderPromises) {
    const ReadCase& c = GetParam();
    if (c.reader == Reader::GetValue) {
        // A non-null start value, so the null check after a failed read proves that the reader
        // itself cleared the pointer.
        char* value = reinterpret_cast<char*>(1);
        EXPECT_EQ(ZelXUtil_getValue(c.record.c_str(), c.name.c_str(), &value), c.found);
        if (c.found) {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(value, nullptr);
        }
        EXPECT_TRUE(ZelXUtil_freeValue(value));
        return;
    }
    char dest[64];
    // A marker text: a refused read must leave the destination as it was, with not even part of
    // the value copied.
    std::strcpy(dest, "untouched");
    const bool found = c.reader == Reader::Field
                           ? GetRecordField(c.record.c_str(), c.name.c_str(), dest, c.capacity)
                           : GetRecordFieldNoCase(c.record.c_str(), c.name.c_str(), dest, c.capacity);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(std::string(dest), c.found ? c.value : "untouched");
}

INSTANTIATE_TEST_SUITE_P(Records, ReadTest, ::testing::ValuesIn(kReadCases), CaseNameFromWhat());

TEST(FieldRecord, NullArgumentsAreRefused) {
    char dest[8] = "x";
    char* value = nullptr;
    EXPECT_FALSE(GetRecordField(nullptr, "a", dest, sizeof dest));
    EXPECT_FALSE(GetRecordFieldNoCase("a", nullptr, dest, sizeof dest));
    EXPECT_FALSE(ZelXUtil_getValue(nullptr, "a", &value));
    EXPECT_EQ(value, nullptr);
    EXPECT_FALSE(ZelXUtil_getValue("a", "a", nullptr));
    EXPECT_TRUE(ZelXUtil_freeValue(nullptr));
}

// Add appends ESC, name, EM and value, an integer being written as decimal text, and Close appends
// the final ESC. Close has to come before the read, since GetRecordField does not find a last
// value that lacks its ESC.
TEST(FieldRecord, WriterBuildsWhatTheReadersRead) {
    char buffer[64];
    CRecordWriter writer(buffer, sizeof buffer);
    ASSERT_TRUE(writer.Add("appCode", "XLS"));
    ASSERT_TRUE(writer.Add("TCPPort", -42));
    ASSERT_TRUE(writer.Close());
    EXPECT_EQ(std::string(writer.Record()),
              ESC + "appCode" + EM + "XLS" + ESC + "TCPPort" + EM + "-42" + ESC);
    EXPECT_EQ(writer.Length(), std::strlen(buffer));
    char value[16];
    ASSERT_TRUE(GetRecordField(buffer, "TCPPort", value, sizeof value));
    EXPECT_STREQ(value, "-42");
}

TEST(FieldRecord, WriterRefusesSeparatorsAndWhatDoesNotFit) {
    char buffer[12];
    CRecordWriter writer(buffer, sizeof buffer);
    // Accepted, this value would put a second field named forged into the record.
    EXPECT_FALSE(writer.Add("a", ("1" + ESC + "forged" + EM + "x").c_str()));
    EXPECT_FALSE(writer.Add(("a" + EM).c_str(), "1"));
    EXPECT_TRUE(writer.Add("a", "12345"));  // 9 bytes, with room for ESC and NUL
    // ESC, a, EM and 12345 occupy 8 of the 12 bytes; this field would take 4 more and fill the
    // buffer, leaving nothing for the closing ESC and the NUL.
    EXPECT_FALSE(writer.Add("b", "1"));     // would leave no room to close
    EXPECT_TRUE(writer.Close());
    EXPECT_EQ(std::string(buffer), ESC + "a" + EM + "12345" + ESC);
}

TEST(KeyString, CopiesShareOneBufferThatOutlivesTheFirstKey) {
    auto first = std::make_unique<CKeyString>("alpha");
    CKeyString copy(*first);
    EXPECT_EQ(copy.c_str(), first->c_str());
    CKeyString assigned("other");
    assigned = copy;
    EXPECT_EQ(assigned.c_str(), copy.c_str());
    // The buffer must live until its last holder goes, so destroying the first key may not free
    // the text the other two still point to.
    first.reset();
    EXPECT_STREQ(copy.c_str(), "alpha");
    EXPECT_STREQ(assigned.c_str(), "alpha");
}

// B is 0x42 and b is 0x62, so upper case sorts first. A key without text and one with empty text
// are neither less than the other, so an ordered container would treat them as the same key, even
// though c_str() is null for the first.
TEST(KeyString, OrdersByBytesAndTreatsNoTextAsEmpty) {
    const CKeyString none;
    const CKeyString empty("");
    const CKeyString lower("b");
    const CKeyString upper("B");
    EXPECT_EQ(none.c_str(), nullptr);
    EXPECT_TRUE(upper < lower);
    EXPECT_FALSE(lower < upper);
    EXPECT_TRUE(none < upper);
    EXPECT_FALSE(none < empty);
    EXPECT_FALSE(empty < none);
    CKeyString assigned("x");
    assigned = none;
    EXPECT_EQ(assigned.c_str(), nullptr);
    CKeyString copied(none);
    EXPECT_EQ(copied.c_str(), nullptr);
}

TEST(BoundedString, KeepsTheCapacityWholeAndCutsLongerTexts) {
    ASSERT_EQ(CacheMaxBufSize(), 256);
    CBoundedString s;
    EXPECT_STREQ(s.Get(), "");
    const std::string exact(256, 'e');
    EXPECT_TRUE(s.Set(exact.c_str()));
    EXPECT_EQ(std::string(s.Get()), exact);
    // One character over the capacity does not leave 256: the text is cut to 255. Exactly 256
    // characters are kept whole, and Set returns true in both cases.
    EXPECT_TRUE(s.Set(std::string(257, 'l').c_str()));
    EXPECT_EQ(std::string(s.Get()), std::string(255, 'l'));
    EXPECT_TRUE(s.Set(nullptr));
    EXPECT_STREQ(s.Get(), "");
}

// Only the space character counts as a blank: "\ta \t " loses its last space but keeps both tabs
// and the space between them.
TEST(TextUtils, TrimsBlanksOnly) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"  a b  ", "a b"}, {"    ", ""}, {"", ""}, {"\ta \t ", "\ta \t"}, {"x", "x"}};
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_STREQ(TrimSpaces(text.data()), c.out) << '"' << c.in << '"';
    }
    EXPECT_EQ(TrimSpaces(nullptr), nullptr);
    std::string left = "  a  ";
    EXPECT_STREQ(TrimLeftSpaces(left.data()), "a  ");
    std::string right = "  a  ";
    EXPECT_STREQ(TrimRightSpaces(right.data()), "  a");
}

// Reading stops at the first character after the number that is no digit, so +12abc gives 12.
// 2147483648 is one past INT32_MAX and clamps; the longest rows exceed 64 bits too, so clamping
// cannot rest on a plain 64-bit intermediate.
TEST(TextUtils, DecimalConversionClampsAndGivesZeroForNonNumbers) {
    const struct {
        const char* in;
        int32_t out;
    } cases[] = {
        {"42", 42},
        {" -7", -7},
        {"+12abc", 12},
        {"abc", 0},
        {"", 0},
        {nullptr, 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecimalToInt32(c.in), c.out) << (c.in ? c.in : "null");
}

class SyncEventsTest : public TabrixLogTest {};

// Closing a null handle counts as success and logs nothing, whereas setting or resetting one
// returns 0 and logs an error.
TEST_F(SyncEventsTest, NullHandlesAndTheirTexts) {
    SyncHandle none;
    EXPECT_NE(CloseSyncHandle(none, "Owner::Close", "stop", kEventIdNone), 0);
    EXPECT_EQ(SetSyncEvent(none, "Owner::Set", "stop", kEventIdNone), 0);
    EXPECT_EQ(ResetSyncEvent(none, "Owner::Reset", "stop", kEventIdTimer), 0);
    const std::string log = LogText();
    EXPECT_EQ(CountOf(log, "Owner::Close"), 0u);
    EXPECT_EQ(CountOf(log, "][ERR]: Owner::Set(): Error setting stop event. NULL handle"), 1u);
    EXPECT_EQ(CountOf(log, "][ERR]: Owner::Reset(): Error resetting stop event. NULL handle"), 1u);
    // Only the line with an event id reaches the event log.
    EXPECT_EQ(CountOf(EventLogText(), "[220] Owner::Reset(): Error resetting stop event. NULL handle"), 1u);
    EXPECT_EQ(CountOf(EventLogText(), "Owner::Set"), 0u);
}

TEST_F(SyncEventsTest, CreatedEventsSetResetAndClose) {
    // The first argument selects manual reset and the second the initial state. A manual event
    // stays signalled over two waits, while the automatic one further down is used up by its first
    // wait.
    SyncHandle manual = CreateSyncEvent(true, true, "Owner::Make", "manual", kEventIdNone);
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(manual->Wait(0), Platform::WAIT_OBJECT_0);
    EXPECT_EQ(manual->Wait(0), Platform::WAIT_OBJECT_0);
    EXPECT_NE(ResetSyncEvent(manual, "Owner::Reset", "manual", kEventIdNone), 0);
    EXPECT_EQ(manual->Wait(0), Platform::WAIT_TIMEOUT);
    EXPECT_NE(SetSyncEvent(manual, "Owner::Set", "manual", kEventIdNone), 0);
    EXPECT_EQ(manual->Wait(0), Platform::WAIT_OBJECT_0);
    EXPECT_NE(CloseSyncHandle(manual, "Owner::Close", "manual", kEventIdNone), 0);
    EXPECT_EQ(manual, nullptr);

    SyncHandle automatic = CreateSyncEvent(false, true, "Owner::Make", "auto", kEventIdNone);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(automatic->Wait(0), Platform::WAIT_OBJECT_0);
    EXPECT_EQ(automatic->Wait(0), Platform::WAIT_TIMEOUT);
}

}  // namespace
