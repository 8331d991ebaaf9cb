// The program log: one text file written through one process-wide CLog (the
// program log pointer below), and the event-log writers for the program's
// start notice, its own failures and every error that a caller gives an
// event id.
//
// Lines: "HH:MM:SS.mmm [0x<thread id>][<tag>]: <text>". A line of level L is
// written when L is at most the configured level, so the level-0 lines that
// open and close a session are written whenever a file is open. Every line
// is flushed at once. Control bytes of a text are written as visible
// escapes (platform/visible_text.h), and no text is ever used as a format.
//
// Threads: every thread logs. One re-entrant lock serialises every operation
// of a CLog, including the event-log write of Log and a reopen at the size
// limit; it is the innermost lock of the program. The program log pointer is
// set once at start-up and cleared before the log is deleted. Other threads
// (timers, the library's trace) write only through LogFormatted, LogText and
// ProgramLogEnabled, which keep the log alive for the call: SetProgramLog
// returns once no such call uses the log it replaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "kordo/export.h"

namespace Tabrix {

// Levels of the program log.
enum LogLevel : int32_t {
    kLogNoLog = 0,
    kLogError = 1,
    kLogWarning = 2,
    kLogInfo = 3,
    kLogDebug = 4,
};

// Modes: OVERWRITE empties the file when it is opened, APPEND keeps it,
// SESSION opens a new file named after the time of opening. Any other value
// is OVERWRITE.
enum LogMode : int32_t {
    kLogModeOverwrite = 0,
    kLogModeAppend = 1,
    kLogModeSession = 2,
};

// Event ids: an ERROR line with an id of 1 or more also goes to the event
// log. 0 means no event-log entry.
enum EventId : int32_t {
    kEventIdNone = 0,
    kEventIdPostManager = 100,  // post manager, login data, configuration file
    kEventIdLog = 110,          // the log itself
    kEventIdEngine = 120,       // main dialog and spreadsheet engine
    kEventIdScreen = 200,       // on-screen log, working directory
    kEventIdTimer = 220,        // timers
};

// Log texts are formatted into this many characters and cut there.
inline constexpr size_t kLogTextSize = 5120;

// "NO_LOG", "ERROR", "WARNING", "INFO", "DEBUG"; "ERROR" for any other level.
const char* LogLevelName(int32_t level);
// "NLG", "ERR", "WRN", "INF", "DBG"; "???" for any other level.
const char* LogLevelTag(int32_t level);
// "OVERWRITE", "APPEND", "SESSION"; "OVERWRITE" for any other mode.
const char* LogModeName(int32_t mode);

class CLog {
public:
    CLog();
    virtual ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Closes an open file, stores the settings and opens the file for the
    // mode, writing the start-of-session line. The size limit is in units
    // of 1,000,000 bytes; 0 or less means none. 1 when the file is open,
    // 0 when it could not be opened (reported to the event log).
    int Initialize(int32_t level, int32_t mode, const char* fileName, int32_t sizeLimitMb);
    // Writes the text at that level; an ERROR with an event id of 1 or more
    // goes to the event log first.
    void Log(int32_t level, const char* text, int32_t eventId);
    // The line writer of Log, without the event log.
    void Raw_Log(int32_t level, const char* text);
    bool IsLevelEnabled(int32_t level) const { return level <= m_level.load(std::memory_order_relaxed); }

    // The name of the file that is open (or was last tried).
    std::string FileName();
    // Bytes written to the open file since it was opened.
    int64_t BytesWritten();

private:
    void WriteLine(int32_t level, const char* text);
    void Flush();

    std::recursive_mutex m_lock;
    FILE* m_file = nullptr;
    std::atomic<int32_t> m_level{kLogNoLog};
    int32_t m_mode = kLogModeOverwrite;
    int32_t m_sizeLimitMb = 0;
    std::string m_fileName = "./Tabrix.log";
    std::string m_baseFileName;
    int64_t m_bytesWritten = 0;  // 64 bits: an APPEND log without a limit passes 2 GB
};

// The program log, or null before it is set and after it is cleared. The
// pointer itself is for the thread that sets and deletes the log.
CLog* ProgramLog();
void SetProgramLog(CLog* log);

// Writes text to the program log; false when there is none.
bool LogText(int32_t level, int32_t eventId, const char* text);
// Whether the program log exists and writes lines of this level.
bool ProgramLogEnabled(int32_t level);

// Formats into kLogTextSize characters (cut there) and writes the text to
// the program log when there is one; nothing otherwise. The level test is
// made first, so texts that would not be written are not formatted.
void LogFormatted(int32_t level, int32_t eventId, const char* format, ...) KORDO_PRINTF(3, 4);

// Event-log writers (source "Tabrix"); failures are ignored.
void ReportErrorEvent(const char* text);
void ReportWarningEvent(const char* text);
void ReportInfoEvent(const char* text);
void ReportErrorEventEx(int32_t eventId, const char* text);
void ReportWarningEventEx(int32_t eventId, const char* text);

// Formats into kLogTextSize characters (cut there).
std::string FormatText(const char* format, ...) KORDO_PRINTF(1, 2);

}  // namespace Tabrix
