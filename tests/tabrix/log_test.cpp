// The program log and the event log on real files: modes, the size limit,
// the line prefix, event ids, and texts that hold format directives or
// control bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/platform/system_info.h"
#include "tabrix_log_fixture.h"
#include "wait_for.h"

using namespace Tabrix;

namespace {

// Lines are written through the fixture's m_log or through the functions that use the program log,
// and the files are then read back from disk. A log begins with a start line and gets its stop
// line when it is closed, so tests that count the lines of a finished file close it first, while
// others read the file of an open log. Errors with an event id also go to a second file, the event
// log, which can still be read after the program log is closed. The pattern here is the prefix
// expected on log lines.
const std::regex kPrefix(R"(^\d\d:\d\d:\d\d\.\d\d\d \[0x[0-9a-f]{4,}\]\[(NLG|ERR|WRN|INF|DBG|\?\?\?)\]: )");

class LogTest : public TabrixLogTest {
protected:
    // The lines of the closed log file.
    std::vector<std::string> ClosedLogLines() {
        // Read from the log object before CloseLog, so that nothing depends on that object after
        // the closing.
        const std::string path = m_log->FileName();
        CloseLog();
        return SplitLines(ReadWholeFile(path));
    }
};

TEST_F(LogTest, NoLogWritesOnlyTheStartAndStopLines) {
    OpenLog(kLogNoLog);
    m_log->Log(kLogError, "an error", kEventIdNone);
    m_log->Log(kLogDebug, "a detail", kEventIdNone);
    const std::vector<std::string> lines = ClosedLogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[NLG]: Start session (Ver. "), std::string::npos);
    EXPECT_NE(lines[0].find("Log Level=NO_LOG. Log Mode=OVERWRITE [w])"), std::string::npos);
    EXPECT_NE(lines[1].find("[NLG]: Stop  session"), std::string::npos);
    // SplitLines gives no entry for a final line end, as the two-line counts further down show, so
    // this third entry is a blank line that follows the stop line.
    EXPECT_EQ(lines[2], "");
}

TEST_F(LogTest, EveryLineHasThePrefixAndTheTagOfItsLevel) {
    OpenLog(7);  // only a level this high admits level 7
    const struct {
        int32_t level;
        const char* tag;
    } levels[] = {{kLogNoLog, "NLG"}, {kLogError, "ERR"}, {kLogWarning, "WRN"},
                  {kLogInfo, "INF"},  {kLogDebug, "DBG"}, {7, "???"}};
    for (const auto& l : levels)
        m_log->Log(l.level, (std::string("level ") + l.tag).c_str(), kEventIdNone);
    const std::vector<std::string> lines = ClosedLogLines();
    // The start line, six levels, the stop line and the blank line make 9.
    ASSERT_EQ(lines.size(), 1 + std::size(levels) + 2);
    EXPECT_NE(lines[0].find("Log Level=ERROR."), std::string::npos);  // 7 has no name of its own
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(std::regex_search(lines[i], kPrefix)) << lines[i];
    for (size_t i = 0; i < std::size(levels); ++i) {
        const std::string& line = lines[i + 1];
        EXPECT_NE(line.find(std::string("[") + levels[i].tag + "]: level " + levels[i].tag),
                  std::string::npos)
            << line;
    }
    char own[16];
    // The prefix pads the thread id to at least four hex digits, so the expected text is built
    // with the same width.
    std::snprintf(own, sizeof own, "[0x%04x]", Platform::CurrentThreadId());
    EXPECT_NE(lines[1].find(own), std::string::npos);
}

TEST_F(LogTest, LinesAboveTheLevelAreLeftOut) {
    OpenLog(kLogWarning);
    EXPECT_TRUE(m_log->IsLevelEnabled(kLogWarning));
    EXPECT_FALSE(m_log->IsLevelEnabled(kLogInfo));
    m_log->Log(kLogWarning, "kept", kEventIdNone);
    m_log->Log(kLogInfo, "left out", kEventIdNone);
    // LogFormatted writes to the program log, while the calls above go to m_log directly; the
    // level must hold on both paths, and each contributes one kept line.
    LogFormatted(kLogDebug, kEventIdNone, "left out %d", 2);
    LogFormatted(kLogError, kEventIdNone, "kept %d", 2);
    const std::string text = LogText();
    EXPECT_EQ(CountOf(text, "kept"), 2u);
    EXPECT_EQ(CountOf(text, "left out"), 0u);
}

TEST_F(LogTest, ErrorsWithAnEventIdAlsoReachTheEventLog) {
    m_log->Log(kLogError, "error with id", kEventIdEngine);
    m_log->Log(kLogError, "error without id", kEventIdNone);
    // An event id alone is not enough: this warning has one and still stays out of the event log,
    // as does the error without an id.
    m_log->Log(kLogWarning, "warning with id", kEventIdEngine);
    const std::string log = LogText();
    EXPECT_EQ(CountOf(log, "[ERR]: error with id"), 1u);
    EXPECT_EQ(CountOf(log, "[ERR]: error without id"), 1u);
    EXPECT_EQ(CountOf(log, "[WRN]: warning with id"), 1u);
    const std::vector<std::string> events = SplitLines(EventLogText());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(" ERROR [120] error with id"), std::string::npos) << events[0];
}

TEST_F(LogTest, TextsAreNeverFormats) {
    // Taken as a format, this text would make %s and %n fetch arguments that were never passed,
    // and %n would write through one.
    m_log->Log(kLogError, "100%s%n%d done", kEventIdEngine);
    LogFormatted(kLogInfo, kEventIdNone, "%s", "also %s%n");
    EXPECT_EQ(CountOf(LogText(), "[ERR]: 100%s%n%d done\n"), 1u);
    EXPECT_EQ(CountOf(LogText(), "[INF]: also %s%n\n"), 1u);
    EXPECT_EQ(CountOf(EventLogText(), "[120] 100%s%n%d done\n"), 1u);
}

TEST_F(LogTest, ControlBytesCannotForgeOrGarbleALine) {
    const std::string text = "peer said\r\n00:00:00.000 [0x0001][ERR]: forged\x1b\x19.";
    m_log->Log(kLogError, text.c_str(), kEventIdEngine);
    // Each control byte is written as four visible characters, CR as \x0d for example, so the text
    // with the imitated prefix stays inside a single line.
    const std::string written = "peer said\\x0d\\x0a00:00:00.000 [0x0001][ERR]: forged\\x1b\\x19.";
    const std::vector<std::string> lines = ClosedLogLines();
    ASSERT_EQ(lines.size(), 4u);  // start, the line, stop, empty
    EXPECT_NE(lines[1].find("[ERR]: " + written), std::string::npos) << lines[1];
    const std::vector<std::string> events = SplitLines(EventLogText());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("[120] " + written), std::string::npos) << events[0];
}

TEST_F(LogTest, AppendKeepsTheFile) {
    // The fixture's log is closed before its file is rewritten. The stream below truncates the
    // file, so the earlier line becomes the first one and the append must leave it there.
    CloseLog();
    {
        std::ofstream out(LogPath());
        out << "earlier line\n";
    }
    OpenLog(kLogInfo, kLogModeAppend);
    m_log->Log(kLogInfo, "later line", kEventIdNone);
    const std::vector<std::string> lines = ClosedLogLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_NE(lines[1].find("Log Mode=APPEND [a])"), std::string::npos);
    EXPECT_NE(lines[2].find("later line"), std::string::npos);
}

// Writes lines of 1000 characters until more than 1,000,000 bytes went to
// the current file; the next line then reopens it.
void FillPastOneMegabyte(CLog& log) {
    const std::string filler(1000, 'f');
    // The prefix and the line end count as well, so fewer than 1000 lines are enough.
    while (log.BytesWritten() <= 1000000)
        log.Log(kLogInfo, filler.c_str(), kEventIdNone);
}

TEST_F(LogTest, OverwriteStartsAgainPastTheSizeLimit) {
    OpenLog(kLogInfo, kLogModeOverwrite, 1);
    FillPastOneMegabyte(*m_log);
    // Has to come before the next line, which starts the file again. The size on disk matches
    // BytesWritten while the log is still open, so no written line is waiting in a buffer.
    EXPECT_EQ(static_cast<int64_t>(ReadWholeFile(LogPath()).size()), m_log->BytesWritten());
    m_log->Log(kLogInfo, "after the limit", kEventIdNone);
    const std::vector<std::string> lines = SplitLines(LogText());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[NLG]: Start session"), std::string::npos);
    EXPECT_NE(lines[1].find("after the limit"), std::string::npos);
}

TEST_F(LogTest, AppendReopensTheSameFilePastTheSizeLimit) {
    OpenLog(kLogInfo, kLogModeAppend, 1);
    FillPastOneMegabyte(*m_log);
    m_log->Log(kLogInfo, "after the limit", kEventIdNone);
    const std::string text = LogText();
    EXPECT_GT(text.size(), 1000000u);
    EXPECT_EQ(CountOf(text, "Log Mode=APPEND [a])"), 2u);
    // BytesWritten counts from the reopening, so it is small although the file itself holds more
    // than 1,000,000 bytes.
    EXPECT_LT(m_log->BytesWritten(), 1000u);
}

TEST_F(LogTest, SessionOpensANewTimeStampedFile) {
    OpenLog(kLogInfo, kLogModeSession, 1);
    const std::string first = m_log->FileName();
    const std::regex name(R"(.*/Tabrix_(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)\.log$)");
    // The match refers into the string it was made from, so first has to outlive it.
    std::smatch stamp;
    ASSERT_TRUE(std::regex_match(first, stamp, name)) << first;
    EXPECT_NE(ReadWholeFile(first).find("Log Mode=SESSION [a])"), std::string::npos);
    // The next file's name needs a later second.
    const std::string firstStamp = stamp[1];
    // The stamp resolves only to a second. Reopened within the same second, the log would get the
    // same name again, and the check for a different file would fail.
    ASSERT_TRUE(WaitFor([&] {
        const Platform::LocalTime now = Platform::LocalTimeNow();
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &now.fields);
        return firstStamp != text;
    }));
    FillPastOneMegabyte(*m_log);
    m_log->Log(kLogInfo, "in the next session", kEventIdNone);
    const std::string second = m_log->FileName();
    EXPECT_NE(second, first);
    EXPECT_TRUE(std::regex_match(second, name)) << second;
    EXPECT_EQ(CountOf(ReadWholeFile(first), "in the next session"), 0u);
    const std::vector<std::string> lines = SplitLines(ReadWholeFile(second));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Start session"), std::string::npos);
}

TEST_F(LogTest, AFileThatCannotBeOpenedIsReportedToTheEventLog) {
    CloseLog();
    CLog log;
    const std::string path = m_dir / "no-such-folder/Tabrix.log";
    // The folder does not exist and Initialize does not create it, so it returns 0. The log object
    // still takes lines and passes them to the event log, even an info line without an event id.
    EXPECT_EQ(log.Initialize(kLogDebug, kLogModeOverwrite, path.c_str(), 0), 0);
    log.Log(kLogInfo, "lost line", kEventIdNone);
    const std::string events = EventLogText();
    EXPECT_EQ(CountOf(events, "ERROR [110] CLog::Initialize(): Error opening file \"" + path + "\""), 1u);
    EXPECT_EQ(CountOf(events,
                      "ERROR [110] CLog::Raw_Log(). NULL file handle. LogLevel=3 [INFO]. "
                      "Message=\"lost line\""),
              1u);
}

TEST_F(LogTest, LinesOfManyThreadsStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                LogFormatted(kLogDebug, kEventIdNone, "thread %d line %d end", t, i);
        });
    for (std::thread& t : threads)
        t.join();
    const std::vector<std::string> lines = ClosedLogLines();
    // 8 * 200 lines plus the start, stop and blank lines make 1603. The loop below skips those
    // three; a line broken up by another thread would change the count or fail its prefix or
    // ending check.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 3));
    for (size_t i = 1; i + 2 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], kPrefix)) << lines[i];
        EXPECT_EQ(lines[i].substr(lines[i].size() - 4), " end");
    }
}

// Threads that log (timers, the library's trace) while the program log is
// replaced and deleted: a replaced log is never written after the change
// returns, so deleting it at once is safe (ASan sees any late write).
TEST_F(LogTest, AReplacedLogIsNoLongerInUseOnceTheChangeReturns) {
    constexpr int kThreads = 6;
    constexpr int kReplacements = 40;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &stop] {
            for (int i = 0; !stop; ++i) {
                LogFormatted(kLogDebug, kEventIdNone, "thread %d line %d end", t, i);
                // The call below needs its Tabrix:: because the fixture's own LogText hides the
                // function of that name.
                if (ProgramLogEnabled(kLogWarning))
                    Tabrix::LogText(kLogWarning, kEventIdNone, "plain end");
            }
        });
    std::vector<std::string> files;
    for (int r = 0; r < kReplacements; ++r) {
        files.push_back(LogPath() + "." + std::to_string(r));
        auto replacement = std::make_unique<CLog>();
        ASSERT_EQ(replacement->Initialize(kLogDebug, kLogModeOverwrite, files.back().c_str(), 0), 1);
        // The order matters: the new log is initialised, then made the program log, and only then
        // does the assignment to m_log delete the old one. Deleting first would leave the threads
        // writing to a destroyed object.
        SetProgramLog(replacement.get());
        m_log = std::move(replacement);  // deletes the log it replaced
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    CloseLog();
    for (const std::string& file : files) {
        const std::vector<std::string> lines = SplitLines(ReadWholeFile(file));
        ASSERT_GE(lines.size(), 3u) << file;
        // A line written after the closing would push the stop line out of its place just before
        // the blank line.
        EXPECT_NE(lines[lines.size() - 2].find("[NLG]: Stop  session"), std::string::npos) << file;
        for (const std::string& line : lines)
            EXPECT_TRUE(line.empty() || std::regex_search(line, kPrefix)) << line;
    }
}

// LogFormatted reaches the event log only by way of the program log, so without one even an error
// with an event id is dropped.
TEST_F(LogTest, WithoutAProgramLogFormattedLinesGoNowhere) {
    CloseLog();
    LogFormatted(kLogError, kEventIdEngine, "%s", "nobody listens");
    EXPECT_EQ(EventLogText(), "");
}

// The forms without an id write 0, and line ends in a text are escaped here just as in the program
// log.
TEST_F(LogTest, EventLogWritersCarryTypeAndId) {
    ReportErrorEvent("e0");
    ReportWarningEvent("w0");
    ReportInfoEvent("Start session\r\n\r\nVersion: 1");
    ReportErrorEventEx(110, "e110");
    ReportWarningEventEx(100, "w100");
    const std::vector<std::string> events = SplitLines(EventLogText());
    const std::vector<std::string> expected = {" ERROR [0] e0", " WARNING [0] w0",
                                               " INFORMATION [0] Start session\\x0d\\x0a\\x0d\\x0aVersion: 1",
                                               " ERROR [110] e110", " WARNING [100] w100"};
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(events[i].find(expected[i]), std::string::npos) << events[i];
}

TEST_F(LogTest, WithoutTheVariableEntriesGoToSyslog) {
    // With the variable gone, the event file must not even be created, while the program log still
    // gets its line. The test does not read syslog itself.
    unsetenv(Platform::kEventLogFileVariable);
    m_log->Log(kLogError, "to syslog %s%n", kEventIdEngine);
    ReportWarningEvent("to syslog\r\n");
    EXPECT_FALSE(std::filesystem::exists(EventLogPath()));
    EXPECT_EQ(CountOf(LogText(), "[ERR]: to syslog %s%n"), 1u);
}

}  // namespace
