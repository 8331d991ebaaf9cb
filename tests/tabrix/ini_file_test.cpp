// The INI reader and writer on real files: what the reader returns for a
// table of files, and what the writer keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ini_file.h"
#include "param_names.h"
#include "tabrix_log_fixture.h"
#include "temp_dir.h"

using namespace Tabrix;

namespace {

// The tests work on real files in temporary directories of their own and compare what CIniFile
// returns or leaves on disk. Reader rows check both the text and the returned count; writer rows
// compare the whole file, check its mode and read the value back with the reader. Further tests
// cover a file that does not exist yet and texts the writer must refuse. Files are written in
// binary mode so that CR LF arrives unchanged.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Returns 0 when stat fails, which matches none of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct ReadCase {
    const char* what;
    std::string file;
    const char* section;
    const char* key;
    std::string value;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.what;
}

const std::string kLong(6000, 'v');

// Section and key names match without regard to case, and the first of duplicate keys or sections
// wins. Outer blanks go before a matching pair of quotes does, so the blanks inside " quoted "
// survive, while "x' keeps both marks. A missing key, a missing section and an empty value all
// give an empty text with count 0, so a caller cannot tell them apart. A value of 6000 characters
// comes back as its first 5119.
const ReadCase kReadCases[] = {
    {"plain", "[LOG_SETTINGS]\nLOG_LEVEL=DEBUG\n", "LOG_SETTINGS", "LOG_LEVEL", "DEBUG"},
    {"section case", "[log_settings]\nLOG_LEVEL=INFO\n", "LOG_SETTINGS", "LOG_LEVEL", "INFO"},
    {"key case", "[LOG_SETTINGS]\nlog_level=INFO\n", "Log_Settings", "LOG_LEVEL", "INFO"},
    {"blanks stripped", "  [ S ]  \n  key  =   a value \t \n", "S", "key", "a value"},
    {"double quotes", "[S]\nkey=\" quoted \"\n", "S", "key", " quoted "},
    {"single quotes", "[S]\nkey='x'\n", "S", "key", "x"},
    {"unmatched quotes stay", "[S]\nkey=\"x'\n", "S", "key", "\"x'"},
    {"first duplicate wins", "[S]\nkey=first\nkey=second\n", "S", "key", "first"},
    {"first duplicate section wins", "[S]\nkey=first\n[S]\nkey=second\n", "S", "key", "first"},
    {"CR LF", "[S]\r\nkey=value\r\nother=2\r\n", "S", "key", "value"},
    {"comment", "[S]\n;key=commented\nkey=real\n", "S", "key", "real"},
    {"indented comment", "[S]\n  ; key=commented\n", "S", "key", ""},
    {"other section", "[A]\nkey=a\n[B]\nkey=b\n", "B", "key", "b"},
    {"missing key", "[S]\nother=1\n", "S", "key", ""},
    {"missing section", "[T]\nkey=1\n", "S", "key", ""},
    {"key before any section", "key=loose\n[S]\n", "S", "key", ""},
    {"equals in value", "[S]\nkey=a=b\n", "S", "key", "a=b"},
    {"empty value", "[S]\nkey=\n", "S", "key", ""},
    {"no final line end", "[S]\nkey=last", "S", "key", "last"},
    {"long value cut", "[S]\nkey=" + kLong + "\n", "S", "key", kLong.substr(0, 5119)},
};

class IniReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReadTest, ReturnsTheValueAndItsCount) {
    const ReadCase& c = GetParam();
    TempDir dir("tabrix-ini");
    const std::string path = dir / "Tabrix.cfg";
    WriteFile(path, c.file);
    CIniFile ini;
    std::string dest(kIniValueSize, '\0');
    const size_t count = ini.GetKeyValue(path.c_str(), c.section, c.key, dest.data(), dest.size());
    EXPECT_EQ(count, c.value.size());
    EXPECT_EQ(std::string(dest.c_str()), c.value);
}

INSTANTIATE_TEST_SUITE_P(Files, IniReadTest, ::testing::ValuesIn(kReadCases), CaseNameFromWhat());

TEST(IniFile, DestinationIsCutButTheCountIsTheReaders) {
    TempDir dir("tabrix-ini");
    const std::string path = dir / "Tabrix.cfg";
    WriteFile(path, "[S]\nkey=abcdefgh\n");
    CIniFile ini;
    char dest[4];
    // The count is the length of the value, 8, not of the copy: dest holds three characters and
    // the NUL. A count that is not below the buffer size therefore tells the caller that the text
    // was cut.
    EXPECT_EQ(ini.GetKeyValue(path.c_str(), "S", "key", dest, sizeof dest), 8u);
    EXPECT_STREQ(dest, "abc");
    // dest still holds abc from the call before, so the next check shows that a missing file
    // empties it.
    EXPECT_EQ(ini.GetKeyValue((dir / "missing.cfg").c_str(), "S", "key", dest, sizeof dest), 0u);
    EXPECT_STREQ(dest, "");
}

struct WriteCase {
    const char* what;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.what;
}

// The written line takes the caller's spelling of the key, so KEY=old becomes key=new, while the
// header [S] stays when asked for as s. A new key goes after the last entry of its section, ahead
// of the blank line, and a last line without a line end gets one before a new section is added.
const WriteCase kWriteCases[] = {
    {"replaces the key and keeps the rest", "; top\n[A]\nx=1\n\n[S]\n; note\nKEY=old\nz=3\n", "s", "key",
     "new", "; top\n[A]\nx=1\n\n[S]\n; note\nkey=new\nz=3\n"},
    {"keeps CR LF", "[S]\r\nkey=old\r\nz=3\r\n", "S", "key", "new", "[S]\r\nkey=new\r\nz=3\r\n"},
    {"adds a key at the end of its section", "[S]\na=1\n\n[T]\nb=2\n", "S", "key", "v",
     "[S]\na=1\nkey=v\n\n[T]\nb=2\n"},
    {"adds a missing section", "[T]\nb=2", "S", "key", "v", "[T]\nb=2\n[S]\nkey=v\n"},
    {"replaces only the first duplicate", "[S]\nkey=1\nkey=2\n", "S", "key", "v", "[S]\nkey=v\nkey=2\n"},
    {"names with blanks", "[S]\nkey=1\n", " S ", " key ", "v", "[S]\nkey=v\n"},
};

class IniWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWriteTest, ChangesOnlyTheKeysLine) {
    const WriteCase& c = GetParam();
    TempDir dir("tabrix-ini");
    const std::string path = dir / "Tabrix.cfg";
    WriteFile(path, c.before);
    // 0640 differs from the 0600 that a newly created file gets, so the later check shows that an
    // update keeps the existing mode.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    CIniFile ini;
    EXPECT_NE(ini.SetKeyValue(path.c_str(), c.section, c.key, c.value), 0);
    EXPECT_EQ(ReadWholeFile(path), c.after);
    EXPECT_EQ(ModeOf(path), 0640u);
    char dest[64];
    // Asks with the same names as the write, so the reader too must ignore the blanks in " S " and
    // " key ".
    EXPECT_EQ(ini.GetKeyValue(path.c_str(), c.section, c.key, dest, sizeof dest), std::strlen(c.value));
    EXPECT_STREQ(dest, c.value);
}

INSTANTIATE_TEST_SUITE_P(Files, IniWriteTest, ::testing::ValuesIn(kWriteCases), CaseNameFromWhat());

TEST(IniFile, WriterCreatesAMissingFilePrivately) {
    TempDir dir("tabrix-ini");
    const std::string path = dir / "new.cfg";
    CIniFile ini;
    EXPECT_NE(ini.SetKeyValue(path.c_str(), "CONNECTION_SETTINGS", "ZELXLS_USERNAME", "ann"), 0);
    EXPECT_EQ(ReadWholeFile(path), "[CONNECTION_SETTINGS]\nZELXLS_USERNAME=ann\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    // No temporary file is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(IniFile, WriterRefusesTextsThatWouldAddLines) {
    TempDir dir("tabrix-ini");
    const std::string path = dir / "Tabrix.cfg";
    WriteFile(path, "[S]\nkey=1\n");
    CIniFile ini;
    EXPECT_EQ(ini.SetKeyValue(path.c_str(), "S", "key", "x\n[S]\nkey=forged"), 0);
    EXPECT_EQ(ini.SetKeyValue(path.c_str(), "S", "key\r", "x"), 0);
    EXPECT_EQ(ini.SetKeyValue(path.c_str(), "S\n", "key", "x"), 0);
    // Written out, this line would read as key k with the value ey=x.
    EXPECT_EQ(ini.SetKeyValue(path.c_str(), "S", "k=ey", "x"), 0);
    EXPECT_EQ(ini.SetKeyValue(path.c_str(), "S]", "key", "x"), 0);
    // Once its leading blank is stripped, this line would be a comment.
    EXPECT_EQ(ini.SetKeyValue(path.c_str(), "S", " ;key", "x"), 0);
    EXPECT_EQ(ini.SetKeyValue(path.c_str(), "S", "[key", "x"), 0);
    EXPECT_EQ(ReadWholeFile(path), "[S]\nkey=1\n");
}

}  // namespace
