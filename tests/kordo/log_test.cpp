// The file logger on real files in a temporary directory: levels, the line
// layout in both modes, splitting, the system-log copies and the level file
// that changes while the logger runs.
#include "kordo/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kordo/platform.h"
#include "kordo/threads.h"
#include "wait_for.h"
#include "temp_dir.h"

namespace {

using Kordo::CLog;

std::string ReadFile(const std::string& path) {
    // Binary mode keeps CR LF and zero bytes as they are on disk. A file that cannot be opened
    // gives an empty string, which lets callers poll for a file that is not there yet.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content has been handed
    // to the system when the function returns.
    std::ofstream(path, std::ios::binary) << content;
}

// The log files of a base path in the order they were opened: by time
// stamp, then by the number after it (page or counter).
std::vector<std::string> LogFiles(const std::string& dir, const std::string& stem) {
    std::vector<std::pair<std::pair<std::string, long>, std::string>> found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The underscore after the stem keeps similar names apart: "raw" does not pick up the
        // files of "rawplain" in the same directory.
        if (name.rfind(stem + "_", 0) != 0 || name.size() < 4 || name.substr(name.size() - 4) != ".log")
            continue;
        // Drops the stem, its underscore and ".log", which makes the 5. What is left is
        // YYYYMMDD_HHMMSSmmm, 18 characters, with or without a number behind it.
        const std::string rest = name.substr(stem.size() + 1, name.size() - stem.size() - 5);
        const std::string stamp = rest.substr(0, 18);
        // Position 18 holds the underscore, so the number starts at 19: "YYYYMMDD_HHMMSSmmm_2"
        // gives 2, and a bare stamp counts as 0 and sorts first. Comparing numbers rather than
        // text puts 10 after 2.
        const long number = rest.size() > 19 ? std::stol(rest.substr(19)) : 0;
        found.push_back({{stamp, number}, e.path().string()});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> files;
    for (const auto& f : found)
        files.push_back(f.second);
    return files;
}

// A file's entries: the pieces between the CR LF CR LF line ends.
std::vector<std::string> Entries(const std::string& content) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t end; (end = content.find("\r\n\r\n", pos)) != std::string::npos; pos = end + 4)
        out.push_back(content.substr(pos, end - pos));
    // A rest without the full line end still becomes an entry. The split line at the end of a full
    // file arrives this way, with its shorter line end still attached.
    if (pos < content.size())
        out.push_back(content.substr(pos));
    return out;
}

// One entry cut into its columns. The header keeps its padding, so it has to be compared with a
// padded string such as Pad30 returns.
struct Line {
    std::string tid, tag, header, text;
};

// Parses "HH:MM:SS.mmm tttttttt LVL header(30) text".
bool ParseLine(const std::string& e, Line* line) {
    // The fixed columns take 57 characters: time 0-11, thread 13-20, tag 22-24, header 26-55, with
    // a space after each. An entry of exactly 57 is valid and has an empty text.
    if (e.size() < 57)
        return false;
    for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u, 11u})
        if (!isdigit(static_cast<unsigned char>(e[i])))
            return false;
    if (e[2] != ':' || e[5] != ':' || e[8] != '.' || e[12] != ' ' || e[21] != ' ' || e[25] != ' ' ||
        e[56] != ' ')
        return false;
    // Uppercase hex digits are refused, because the layout prescribes lowercase ones.
    for (size_t i = 13; i < 21; ++i)
        if (!isxdigit(static_cast<unsigned char>(e[i])) || isupper(static_cast<unsigned char>(e[i])))
            return false;
    line->tid = e.substr(13, 8);
    line->tag = e.substr(22, 3);
    line->header = e.substr(26, 30);
    line->text = e.substr(57);
    return true;
}

std::vector<Line> AllLines(const std::vector<std::string>& files) {
    std::vector<Line> lines;
    for (const std::string& f : files) {
        for (const std::string& e : Entries(ReadFile(f))) {
            Line l;
            // Entries that do not parse are dropped without a failure, so a test that must notice
            // a damaged line has to check the number of lines as well.
            if (ParseLine(e, &l))
                lines.push_back(l);
        }
    }
    return lines;
}

std::string Pad30(const std::string& s) {
    // Gives exactly 30 characters, cutting longer strings and filling shorter ones with spaces.
    std::string r = s.substr(0, 30);
    r.resize(30, ' ');
    return r;
}

std::string MyTid() {
    char buf[16];
    // Eight lowercase hex digits with leading zeros, the form of the thread column in ParseLine.
    snprintf(buf, sizeof(buf), "%8.8x", static_cast<unsigned>(Kordo::CurrentThreadID()));
    return buf;
}

TEST(Log, LevelsForcedFamiliesAndDisabling) {
    TempDir dir("kordo-log");
    const std::string base = dir / "levels";
    {
        CLog log;
        log.SetEventLogFile((dir / "events.txt").c_str());
        // Before Init the level is already 2, and the -1 passed to Init leaves it there: the
        // information below is written while the debug line is dropped.
        EXPECT_TRUE(log.IsEnabled(2));
        EXPECT_FALSE(log.IsEnabled(3));
        ASSERT_EQ(log.Init(base.c_str(), false, -1, 0), 0);
        log.LogInfo("Where", "info %d", 1);
        log.LogDebug("Where", "debug dropped");
        log.LogFDebug("Where", "forced debug");
        log.LogDetail("Where", "detail dropped");
        log.LogFDetail("Where", "forced detail");
        log.LogError("Where", "error");
        log.LogWarning("Where", "warning");
        log.SetLogLevel(0);
        log.LogWarning("Where", "warning dropped");
        // The forced calls pass the level, even 0, but not EnableLog(false), which silences them
        // too.
        log.LogFWarning("Where", "forced warning");
        log.EnableLog(false);
        log.LogFError("Where", "nothing at all when disabled");
        log.LogError("Where", "nor this");
        log.EnableLog(true);
        log.SetLogLevel(4);
        log.LogDetail("Where", "detail at 4");
    }
    const std::vector<Line> lines = AllLines(LogFiles(dir.path(), "levels"));
    std::vector<std::pair<std::string, std::string>> got;
    for (const Line& l : lines)
        got.push_back({l.tag, l.text});
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"INF", "info 1"},  {"DBG", "forced debug"},   {"DTL", "forced detail"}, {"ERR", "error"},
        {"WRN", "warning"}, {"WRN", "forced warning"}, {"DTL", "detail at 4"},
    };
    // Compares the order as well as the content, so a dropped line that slipped through would show
    // up at its place.
    EXPECT_EQ(got, expected);
}

// The same calls in both modes; returns the file's entries.
std::vector<std::string> WriteSampleLines(const std::string& base, bool mapped) {
    {
        CLog log;
        log.SetEventLogFile((base + ".events").c_str());
        // EXPECT instead of ASSERT, because ASSERT returns without a value and this function has
        // to return one. Level 4 lets the debug and detail lines through.
        EXPECT_EQ(log.Init(base.c_str(), mapped, 4, 0), 0);
        log.LogInfo("Short", "plain text %s", "here");
        log.LogError("A header that is much longer than thirty characters", "cut header");
        // Token and result share the 30 header columns: 26 for the token, a space and 3 for the
        // result. Both strings here are longer than their share, so both are cut.
        log.LogWarningEV(Kordo::tagMessageToken{"A_TOKEN_LONGER_THAN_26_CHARACTERS"},
                         Kordo::tagMessageResult{"RESULT"}, "token %d", 7);
        log.LogDebug(Kordo::KORDO_EXCEPTION_TOKEN, Kordo::KORDO_BLANK_RESULT, "CLog::Something");
        log.LogDetail("Empty", nullptr);
        // Longer than the 4096 characters a formatted text may have, so the line shows the cut.
        const std::string longText(5000, 'L');
        log.LogInfo("Long", "%s", longText.c_str());
        // The zero byte in the middle shows that the length passed decides how much is written,
        // not a terminator.
        char raw[] = {'r', 'a', 'w', '\0', '\x01'};
        log.LogBinaryInfo("Binary", raw, sizeof(raw), "with %d bytes", 5);
        log.LogBinaryDebug(Kordo::tagMessageToken{"TOK"}, Kordo::tagMessageResult{"R"}, nullptr, 0,
                           "no data");
    }
    const std::vector<std::string> files = LogFiles(std::filesystem::path(base).parent_path().string(),
                                                    std::filesystem::path(base).filename().string());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::vector<std::string>{} : Entries(ReadFile(files[0]));
}

TEST(Log, LineLayoutInBothModes) {
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "plain");
        TempDir dir("kordo-log");
        const std::string content = [&] {
            // The returned entries are not used here: the checks below need the untouched content
            // with its line ends. WriteSampleLines has destroyed its logger by the time the file
            // is read.
            WriteSampleLines(dir / "layout", mapped);
            return ReadFile(LogFiles(dir.path(), "layout").at(0));
        }();
        // Every line ends with an empty line, CR LF CR LF, and nothing else follows.
        ASSERT_GE(content.size(), 4u);
        EXPECT_EQ(content.substr(content.size() - 4), "\r\n\r\n");
        // The explicit length 4 keeps the zero byte in the search string. The first zero of the
        // file must be the one right behind "raw"; one left anywhere earlier would be found first.
        EXPECT_EQ(content.find('\0'), content.find(std::string("raw\0", 4)) + 3);  // only inside the raw data

        std::vector<Line> lines;
        for (const std::string& e : Entries(content)) {
            Line l;
            ASSERT_TRUE(ParseLine(e, &l)) << e;
            EXPECT_EQ(l.tid, MyTid());
            lines.push_back(l);
        }
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[0].header, Pad30("Short"));
        EXPECT_EQ(lines[0].text, "plain text here");
        EXPECT_EQ(lines[1].tag, "ERR");
        EXPECT_EQ(lines[1].header, "A header that is much longer t");
        EXPECT_EQ(lines[2].tag, "WRN");
        EXPECT_EQ(lines[2].header, "A_TOKEN_LONGER_THAN_26_CHA RES");
        EXPECT_EQ(lines[2].text, "token 7");
        // The token has 15 characters and gets 11 spaces to fill its 26; the last four are the
        // separator and the blank result.
        EXPECT_EQ(lines[3].header, std::string("Kordo_EXCEPTION") + std::string(11, ' ') + "    ");
        EXPECT_EQ(lines[3].text, "CLog::Something");
        EXPECT_EQ(lines[4].tag, "DTL");
        EXPECT_EQ(lines[4].text, "");
        EXPECT_EQ(lines[5].text, std::string(4096, 'L'));
        // The explicit length is needed for the zero byte: 13 for "with 5 bytes ", 12 for
        // "BINARY_DATA[", 5 raw bytes and the bracket make 31.
        EXPECT_EQ(lines[6].text, std::string("with 5 bytes BINARY_DATA[raw\0\x01]", 31));
        EXPECT_EQ(lines[7].header, std::string("TOK") + std::string(23, ' ') + " R  ");
        EXPECT_EQ(lines[7].text, "no data BINARY_DATA[]");
    }
}

TEST(Log, MappedAndPlainModesWriteTheSameLines) {
    TempDir dir("kordo-log");
    std::vector<std::string> plain = WriteSampleLines(dir / "plain", false);
    std::vector<std::string> mapped = WriteSampleLines(dir / "mapped", true);
    ASSERT_EQ(plain.size(), mapped.size());
    ASSERT_FALSE(plain.empty());
    for (size_t i = 0; i < plain.size(); ++i) {
        // Everything but the time stamp.
        EXPECT_EQ(plain[i].substr(12), mapped[i].substr(12)) << "line " << i;
    }
}

std::string Numbered(int i, size_t width) {
    std::string s = "line " + std::to_string(i) + " ";
    // The fill letter changes with i, so pieces of neighbouring lines that got mixed would be
    // noticed. A width below the length of the prefix would cut the number.
    s.resize(width, static_cast<char>('a' + i % 26));
    return s;
}

TEST(Log, PlainFileIsSplitAtTheSizeLimit) {
    TempDir dir("kordo-log");
    constexpr int kLines = 300;
    {
        CLog log;
        ASSERT_EQ(log.Init((dir / "split").c_str(), false, 2, 1), 0);
        for (int i = 0; i < kLines; ++i)
            log.LogInfo("Splitter", "%s", Numbered(i, 4000).c_str());
    }
    const std::vector<std::string> files = LogFiles(dir.path(), "split");
    // The first file takes 259 of the 300 lines and the other 41 are far below the limit, so there
    // is just one split.
    ASSERT_EQ(files.size(), 2u);
    // 259 lines of 4061 bytes are the first to exceed 1 MB.
    const std::vector<std::string> first = Entries(ReadFile(files[0]));
    // A line has 57 + 4000 + 4 = 4061 bytes. 258 of them make 1047738, still below 1048576, and
    // the 259th brings the file to 1051799. The split line is entry 260, so the plain mode checks
    // the size after writing.
    ASSERT_EQ(first.size(), 260u);
    const std::string& splitLine = first.back();
    // The split line ends with a single CR LF, which Entries does not take for a line end, so it
    // is still part of the entry.
    EXPECT_NE(
        splitLine.find("INF " + Pad30("Splitting file") + " Current size[1051799] Max Size[1048576]\r\n"),
        std::string::npos)
        << splitLine;
    const std::vector<std::string> second = Entries(ReadFile(files[1]));
    ASSERT_FALSE(second.empty());
    const std::string newFile =
        Pad30("New log file") + " ProcessID[" + std::to_string(getpid()) + "] Page[2]";
    EXPECT_NE(second[0].find("INF " + newFile), std::string::npos) << second[0];
    // The entry must end with this text, so nothing may follow the page number.
    EXPECT_EQ(second[0].substr(second[0].size() - newFile.size()), newFile);

    std::vector<Line> lines = AllLines(files);
    // Removes the logger's own split and new-file lines; the rest must be the 300 lines in order,
    // with none lost or doubled at the change of files.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const Line& l) { return l.header != Pad30("Splitter"); }),
                lines.end());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i)
        EXPECT_EQ(lines[static_cast<size_t>(i)].text, Numbered(i, 4000));
}

TEST(Log, MappedFileIsSplitBeforeTheMarginAndCutToItsUse) {
    TempDir dir("kordo-log");
    constexpr int kLines = 300;
    {
        CLog log;
        ASSERT_EQ(log.Init((dir / "msplit").c_str(), true, 2, 1), 0);
        for (int i = 0; i < kLines; ++i)
            log.LogInfo("Splitter", "%s", Numbered(i, 4000).c_str());
    }
    const std::vector<std::string> files = LogFiles(dir.path(), "msplit");
    ASSERT_EQ(files.size(), 2u);
    // In mapped mode the number behind the stamp is the page, and the first file has one too.
    EXPECT_NE(files[0].find("_1.log"), std::string::npos);
    EXPECT_NE(files[1].find("_2.log"), std::string::npos);
    const std::string first = ReadFile(files[0]);
    // The 259th line would have come within 200 bytes of 1 MB: 258 lines, then
    // the split line at the position the 259th had reserved.
    const std::string splitText =
        "INF " + Pad30("Splitting file") + " Current size[1047738] Max Size[1048576]\n";
    ASSERT_GT(first.size(), splitText.size());
    EXPECT_EQ(first.substr(first.size() - splitText.size()), splitText);
    // The 13 are the time and its space, the 9 the thread and its space. With the 75 characters of
    // splitText the file ends at 1047835 bytes, well short of the 1 MB mapped.
    EXPECT_EQ(first.size(), 1047738u + 13 + 9 + splitText.size());
    EXPECT_EQ(std::filesystem::file_size(files[0]), first.size());
    EXPECT_EQ(first.find('\0'), std::string::npos);

    const std::string second = ReadFile(files[1]);
    // The last file is never split, so the logger's end has to cut it to its use; a tail that was
    // mapped but not used would read as zero bytes.
    EXPECT_EQ(second.find('\0'), std::string::npos);
    const std::vector<std::string> entries = Entries(second);
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries[0].find("INF " + Pad30("New log file") + " ProcessID[" + std::to_string(getpid()) +
                              "] Page[2]"),
              std::string::npos);

    std::vector<Line> lines = AllLines(files);
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const Line& l) { return l.header != Pad30("Splitter"); }),
                lines.end());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    for (int i = 0; i < kLines; ++i)
        EXPECT_EQ(lines[static_cast<size_t>(i)].text, Numbered(i, 4000));
}

// Names a plain file of this base path could take in the next seconds.
std::vector<std::string> UpcomingPlainNames(const std::string& base, int seconds) {
    std::vector<std::string> names;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // One name for each millisecond, starting a second before now: 21000 names for 20 seconds. The
    // early start leaves room for a clock that is read slightly differently.
    for (long ms = -1000; ms < seconds * 1000L; ++ms) {
        const long long t = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + ms;
        const time_t sec = static_cast<time_t>(t / 1000);
        // The names have to be built from local time, as the logger's are, or they would not
        // collide with any file it opens.
        tm local;
        localtime_r(&sec, &local);
        char stamp[32];
        strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
        char name[64];
        snprintf(name, sizeof(name), "_%s%03u.log", stamp, static_cast<unsigned>(t % 1000));
        names.push_back(base + name);
    }
    return names;
}

TEST(Log, PlainFileNeverReplacesAnExistingOne) {
    TempDir dir("kordo-log");
    const std::string base = dir / "taken";
    // Every name the next 20 s could give is taken already, as when two
    // files start within one millisecond.
    const std::vector<std::string> taken = UpcomingPlainNames(base, 20);
    for (const std::string& name : taken)
        WriteFile(name, "sentinel");
    {
        CLog log;
        ASSERT_EQ(log.Init(base.c_str(), false, 2, 1), 0);
        for (int i = 0; i < 300; ++i)
            log.LogInfo("Taken", "%s", Numbered(i, 4000).c_str());
    }
    for (const std::string& name : taken)
        ASSERT_EQ(ReadFile(name), "sentinel") << name;
    std::vector<std::string> made;
    // The names no longer tell the prepared files from the logger's, so the content does.
    for (const std::string& f : LogFiles(dir.path(), "taken"))
        if (ReadFile(f) != "sentinel")
            made.push_back(f);
    ASSERT_EQ(made.size(), 2u) << "the logging took longer than the 20 s of names prepared";
    // Each took a counter behind its time stamp ("_1", or "_2" when both
    // started within one millisecond).
    for (const std::string& f : made) {
        const std::string suffix = f.substr(base.size());
        // A suffix such as "_YYYYMMDD_HHMMSSmmm_1.log" has three underscores; without the counter
        // it would have two.
        EXPECT_EQ(std::count(suffix.begin(), suffix.end(), '_'), 3) << f;
    }
    size_t lines = 0;
    for (const Line& l : AllLines(made))
        lines += l.header == Pad30("Taken");
    EXPECT_EQ(lines, 300u);
}

TEST(Log, OversizeRawDataNeverWritesPastTheMapping) {
    TempDir dir("kordo-log");
    // Three times the size of the mapping, so no new file could take it whole and the logger has
    // to cut the data.
    std::vector<char> raw(3 * 1024 * 1024, 'b');
    {
        CLog log;
        ASSERT_EQ(log.Init((dir / "raw").c_str(), true, 2, 1), 0);
        log.LogInfo("Before", "first");
        log.LogBinaryInfo("Huge", raw.data(), static_cast<unsigned>(raw.size()), "three megabytes");
        log.LogInfo("After", "last");
    }
    const std::vector<std::string> files = LogFiles(dir.path(), "raw");
    ASSERT_GE(files.size(), 1u);
    for (const std::string& f : files)
        EXPECT_LE(std::filesystem::file_size(f), 1048576u);
    std::vector<Line> lines = AllLines(files);
    // The number of splits is of no interest here, so the logger's own lines are taken out and the
    // three calls remain.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const Line& l) {
                                   return l.header == Pad30("Splitting file") ||
                                          l.header == Pad30("New log file");
                               }),
                lines.end());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "first");
    EXPECT_EQ(lines[1].header, Pad30("Huge"));
    const std::string& huge = lines[1].text;
    EXPECT_EQ(huge.substr(0, 29), "three megabytes BINARY_DATA[b");
    EXPECT_EQ(huge.substr(huge.size() - 7), "b](cut)");
    // The data may be cut only as far as needed: the line has to fill the 1 MB mapping up to less
    // than 1024 bytes.
    EXPECT_GT(huge.size(), 1048576u - 1024);
    EXPECT_EQ(lines[2].text, "last");

    // Plain mode has no mapping to respect: the raw data goes out whole.
    {
        CLog log;
        ASSERT_EQ(log.Init((dir / "rawplain").c_str(), false, 2, 1), 0);
        log.LogBinaryInfo("Huge", raw.data(), static_cast<unsigned>(raw.size()), "whole");
    }
    const std::vector<Line> plain = AllLines(LogFiles(dir.path(), "rawplain"));
    ASSERT_GE(plain.size(), 1u);
    // "whole BINARY_DATA[]" has 19 characters, which with the 3145728 raw bytes makes 3145747,
    // three times the size limit in a single line.
    EXPECT_EQ(plain[0].text.size(), std::string("whole BINARY_DATA[]").size() + raw.size());
}

TEST(Log, SystemLogCopiesGoToTheChosenFile) {
    TempDir dir("kordo-log");
    const std::string events = dir / "events.txt";
    {
        CLog log;
        log.SetEventLogFile(events.c_str());
        ASSERT_EQ(log.Init((dir / "ev").c_str(), false, 4, 0), 0);
        // Errors are copied in their plain, forced and binary forms; the other levels are copied
        // only by the calls with EV in their names. The raw data itself does not go into the copy.
        log.LogError("Where", "an error %d", 1);
        log.LogFError("Where", "a forced error");
        log.LogWarningEV("Where", "a warning");
        log.LogWarning("Where", "not copied");
        log.LogInfoEV(Kordo::tagMessageToken{"TOKEN"}, Kordo::tagMessageResult{"RES"}, "an information");
        log.LogInfo("Where", "not copied either");
        log.LogDebug("Where", "nor debug");
        char raw[] = "xyz";
        log.LogBinaryError("Bin", raw, 3, "binary error");
        log.LogBinaryWarning("Bin", raw, 3, "binary warning not copied");
        // The 4096 limit on a copy counts the header too: "Where: " takes 7 characters, which
        // leaves 4089 of the 5000.
        log.LogFInfoEV("Where", "%s", std::string(5000, 'E').c_str());
        log.SetLogLevel(0);
        log.LogInfoEV("Where", "below the level: neither written nor copied");
    }
    std::vector<std::string> copies;
    std::istringstream in(ReadFile(events));
    for (std::string l; std::getline(in, l);)
        copies.push_back(l);
    ASSERT_EQ(copies.size(), 6u);
    const std::string source = " kordo_log_test[" + std::to_string(getpid()) + "] ";
    const std::vector<std::string> expected = {
        "error: Where: an error 1",  "error: Where: a forced error",
        "warning: Where: a warning", "information: TOKEN" + std::string(21, ' ') + " RES: an information",
        "error: Bin: binary error",  "information: Where: " + std::string(4096 - 7, 'E'),
    };
    for (size_t i = 0; i < copies.size(); ++i) {
        // Whatever stands before the program name and process id is skipped, so the test does not
        // depend on how a copy begins.
        const size_t at = copies[i].find(source);
        ASSERT_NE(at, std::string::npos) << copies[i];
        EXPECT_EQ(copies[i].substr(at + source.size()), expected[i]);
    }
}

struct Callbacks {
    // The callbacks come from the watcher's thread while the test thread takes them out, so each
    // access to calls goes through this mutex.
    std::mutex mutex;
    std::vector<std::pair<int, int>> calls;
};
// Global because the callback is given just an index and a value, with no pointer through which a
// test could pass its own object.
Callbacks g_callbacks;

void RecordCallback(int index, int value) {
    std::lock_guard<std::mutex> lock(g_callbacks.mutex);
    g_callbacks.calls.push_back({index, value});
}

std::vector<std::pair<int, int>> TakeCallbacks() {
    std::lock_guard<std::mutex> lock(g_callbacks.mutex);
    // Hands over the calls and leaves the list empty under one lock, so a call that arrives in
    // between is neither lost nor seen twice.
    return std::exchange(g_callbacks.calls, {});
}

// Replaces the level file at once, with a modification time of its own.
void RewriteLevelFile(const std::string& path, const std::string& content, int stampSeconds) {
    // Content and time are completed under another name before rename puts the file in place, so
    // the watcher cannot read it half written.
    WriteFile(path + ".new", content);
    // The callers count stampSeconds up with each rewrite, so the modification time differs even
    // when two rewrites follow each other within one clock tick.
    timespec times[2] = {{1700000000 + stampSeconds, 0}, {1700000000 + stampSeconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

bool LogHas(const std::string& dir, const std::string& stem, const std::string& tag,
            const std::string& text) {
    // Reads all files again on each call, which lets WaitFor poll it while the logger is still
    // writing.
    for (const Line& l : AllLines(LogFiles(dir, stem)))
        if (l.tag == tag && l.text.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(Log, LevelFileChangedWhileRunningTakesEffect) {
    TempDir dir("kordo-log");
    const std::string levels = dir / "levels.ini";
    const std::string events = dir / "events.txt";
    // The first real key line counts: the comment and the other key are passed over, spaces and
    // the CR are ignored, and the later LOGLEVEL=0 has no effect. The value 3,1,4 sets level 3 and
    // passes on 1 and 4.
    RewriteLevelFile(
        levels, "# LOGLEVEL=4 in a comment does not count\nOTHER=1\n  LOGLEVEL = 3,1,4\r\nLOGLEVEL=0\n", 1);
    // Clears what an earlier run in the same process may have left.
    TakeCallbacks();
    {
        CLog log;
        log.SetEventLogFile(events.c_str());
        ASSERT_EQ(log.Init((dir / "run").c_str(), false, 1, 0), 0);
        ASSERT_TRUE(log.StartRunTimeLevelUpd(levels.c_str(), "LOGLEVEL", 100, RecordCallback));
        // No waiting is needed here: the file is read once before StartRunTimeLevelUpd returns,
        // and the callbacks have been made by then too.
        EXPECT_TRUE(log.IsEnabled(3));
        EXPECT_FALSE(log.IsEnabled(4));
        EXPECT_EQ(TakeCallbacks(), (std::vector<std::pair<int, int>>{{1, 1}, {2, 4}}));
        // A second start is refused while the first watcher runs.
        EXPECT_FALSE(log.StartRunTimeLevelUpd(levels.c_str(), "LOGLEVEL", 100, RecordCallback));
        EXPECT_TRUE(LogHas(dir.path(), "run", "INF", "Log level[3]"));
        EXPECT_NE(ReadFile(events).find("information: CLog::UpdateLogLevel: Log level[3]"),
                  std::string::npos);

        log.LogDetail("Run", "detail before");
        // A semicolon separates values just as a comma does, so this sets level 4 and makes one
        // callback with index 1 and value 7.
        RewriteLevelFile(levels, "LOGLEVEL=4;7\n", 2);
        ASSERT_TRUE(WaitFor([&] { return log.IsEnabled(4); }));
        log.LogDetail("Run", "detail after");
        // The watcher reports the new level once the callbacks are made.
        ASSERT_TRUE(WaitFor([&] { return LogHas(dir.path(), "run", "INF", "Log level[4]"); }));
        EXPECT_EQ(TakeCallbacks(), (std::vector<std::pair<int, int>>{{1, 7}}));

        // A key that is missing, or a value that is no number, leaves the level.
        RewriteLevelFile(levels, "LOGLEVELS=1\nOTHER=0\n", 3);
        // Each rewrite is followed by a wait for its effect; without it the next one could replace
        // the file before the watcher had read it.
        ASSERT_TRUE(
            WaitFor([&] { return LogHas(dir.path(), "run", "ERR", "unable to find level key[LOGLEVEL]"); }));
        RewriteLevelFile(levels, "LOGLEVEL=high\n", 4);
        ASSERT_TRUE(WaitFor([&] { return LogHas(dir.path(), "run", "ERR", "invalid level value[high]"); }));
        EXPECT_TRUE(log.IsEnabled(4));

        // A tab without an equals sign also separates key and value. The level falls to 2, which
        // shows that the watcher survived the two bad files.
        RewriteLevelFile(levels, "LOGLEVEL\t2\n", 5);
        ASSERT_TRUE(WaitFor([&] { return !log.IsEnabled(3); }));
        EXPECT_TRUE(log.IsEnabled(2));
        log.LogDetail("Run", "detail dropped again");
    }
    EXPECT_FALSE(LogHas(dir.path(), "run", "DTL", "detail before"));
    EXPECT_TRUE(LogHas(dir.path(), "run", "DTL", "detail after"));
    EXPECT_FALSE(LogHas(dir.path(), "run", "DTL", "detail dropped again"));
    EXPECT_TRUE(LogHas(dir.path(), "run", "INF", "for checking logging level file"));
    EXPECT_TRUE(LogHas(dir.path(), "run", "INF", "] is terminating"));
}

TEST(Log, LevelFileThatCannotBeRead) {
    TempDir dir("kordo-log");
    CLog log;
    log.SetEventLogFile((dir / "events.txt").c_str());
    ASSERT_EQ(log.Init((dir / "missing").c_str(), false, 2, 0), 0);
    EXPECT_FALSE(log.StartRunTimeLevelUpd(nullptr, "KEY", 100, nullptr));
    EXPECT_FALSE(log.StartRunTimeLevelUpd((dir / "x").c_str(), nullptr, 100, nullptr));
    // The watcher starts anyway and keeps looking for the file.
    EXPECT_TRUE(log.StartRunTimeLevelUpd((dir / "absent.ini").c_str(), "KEY", 0, nullptr));
    // Both errors are in the log as soon as the call returns, since the first read happens inside
    // it. The 2 is ENOENT on Linux.
    EXPECT_TRUE(LogHas(dir.path(), "missing", "ERR", "error[2] in getting stat info about level file["));
    EXPECT_TRUE(LogHas(dir.path(), "missing", "ERR", "Failed to update log levels"));
    WriteFile(dir / "absent.ini", "KEY=3\n");
    EXPECT_TRUE(WaitFor([&] { return log.IsEnabled(3); }));
}

TEST(Log, InitFailures) {
    TempDir dir("kordo-log");
    CLog log;
    log.SetEventLogFile((dir / "events.txt").c_str());
    EXPECT_EQ(log.Init(nullptr, false, 2, 0), -1);
    // The two modes report the same missing directory differently: plain mode returns the errno
    // value, mapped mode the library's own code.
    EXPECT_EQ(log.Init((dir / "no/such/dir/x").c_str(), false, 2, 0), ENOENT);
    EXPECT_EQ(log.Init((dir / "no/such/dir/x").c_str(), true, 2, 0), Kordo::KORDO_ERROR_FILE_NOT_FOUND);
    // Nothing is checked afterwards; the call just has to return although no file is open.
    log.LogError("Where", "goes nowhere, harmlessly");
}

// Many writers at once, with splits under them: every line arrives whole,
// once, in the file of its turn.
void ConcurrentWriters(bool mapped) {
    TempDir dir("kordo-log");
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    {
        CLog log;
        ASSERT_EQ(log.Init((dir / "mt").c_str(), mapped, 2, 1), 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the threads run; log
            // outlives them thanks to the joins below.
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) {
                    // The widths run unevenly between 300 and 1799, so the splits fall at changing
                    // places within a line.
                    const std::string text =
                        "t" + std::to_string(t) + " " + Numbered(i, 300 + (i * 37) % 1500);
                    // Eight of each thread's 400 lines take the binary path, so both ways of
                    // writing compete for the same file.
                    if (i % 50 == 0) {
                        log.LogBinaryInfo("Writer", const_cast<char*>(text.data()),
                                          static_cast<unsigned>(text.size()), "bin");
                    } else {
                        log.LogInfo("Writer", "%s", text.c_str());
                    }
                }
            });
        }
        // The threads must be finished before the block ends and destroys the logger they write
        // to.
        for (std::thread& th : threads)
            th.join();
    }
    const std::vector<std::string> files = LogFiles(dir.path(), "mt");
    // The 3200 lines come to roughly 3.5 MB, so files of 1 MB have to be split at least twice.
    EXPECT_GE(files.size(), 3u);
    // In mapped mode a zero byte would be space that was reserved and never filled.
    for (const std::string& f : files)
        EXPECT_EQ(ReadFile(f).find('\0'), std::string::npos) << f;
    std::map<std::string, int> seen;
    for (const Line& l : AllLines(files))
        if (l.header == Pad30("Writer"))
            ++seen[l.text];
    // Must come before the loop below, because seen[key] adds a missing key with a count of 0 and
    // would change the size.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            // Has to repeat the writers' formula exactly; a change to the width there must be made
            // here too.
            const std::string text = "t" + std::to_string(t) + " " + Numbered(i, 300 + (i * 37) % 1500);
            const std::string key = i % 50 == 0 ? "bin BINARY_DATA[" + text + "]" : text;
            // 0 means a lost or damaged line, 2 a line written twice. The output is cut to 40
            // characters, enough to show the thread and line number.
            EXPECT_EQ(seen[key], 1) << key.substr(0, 40);
        }
    }
}

TEST(Log, ConcurrentWritersMapped) {
    ConcurrentWriters(true);
}

TEST(Log, ConcurrentWritersPlain) {
    ConcurrentWriters(false);
}

}  // namespace
