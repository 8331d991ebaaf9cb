// The program log's file handling and line writer, and the event-log writers.
#include "app/log.h"

#include <cstdarg>
#include <ctime>
#include <filesystem>

#include "app/platform/event_log.h"
#include "app/platform/system_info.h"
#include "app/platform/visible_text.h"
#include "kordo/format.h"
#include "kordo/use_gate.h"

namespace Tabrix {

namespace {

struct LevelInfo {
    const char* name;
    const char* tag;
};

// Indexed directly by level, so the rows must stay in the order of the level constants.
constexpr LevelInfo kLevels[] = {
    {"NO_LOG", "NLG"}, {"ERROR", "ERR"}, {"WARNING", "WRN"}, {"INFO", "INF"}, {"DEBUG", "DBG"},
};

// Indexed directly by mode, in the order of the mode constants.
constexpr const char* kModeNames[] = {"OVERWRITE", "APPEND", "SESSION"};

std::atomic<CLog*> g_programLog{nullptr};

// Every write through the program log pointer is a use of this gate, and a
// change of the pointer waits for the uses before it, so that the log set
// before a change is no longer in use once the change returns. Never
// destroyed: timers and library threads may log during static destruction.
Kordo::CUseGate& ProgramLogUse() {
    static auto* gate = new Kordo::CUseGate;
    return *gate;
}

// Writes made on this thread inside a use (a line written from inside a
// line's own event-log write) do not count again.
thread_local int t_usingProgramLog = 0;

// Runs use(log) with the program log (null when there is none) kept alive
// for the call.
template <class Use>
bool WithProgramLog(Use use) {
    if (t_usingProgramLog > 0)
        return use(g_programLog.load());
    // The gate is entered before the pointer is read. In the other order, SetProgramLog could
    // store a new pointer and finish waiting while this thread still held the old one uncounted.
    const Kordo::CUseGate::Use hold(ProgramLogUse());
    ++t_usingProgramLog;
    // Lowers the count even when use throws, and runs before hold is released because locals are
    // destroyed in reverse order.
    struct Release {
        ~Release() { --t_usingProgramLog; }
    } release;
    return use(g_programLog.load());
}

// The name of a SESSION file: "<stem>_<start time><extension>" in the
// folder of the base name.
std::string SessionFileName(const std::string& base) {
    const std::filesystem::path path(base);
    const Platform::LocalTime now = Platform::LocalTimeNow();
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &now.fields);
    // The stamp goes between stem and extension: "logs/run.log" opened at 14:07:09 gives a name in
    // "logs" that starts with "run_" and ends with "_14-07-09.log".
    const std::string name = path.stem().string() + "_" + stamp + path.extension().string();
    return (path.parent_path() / name).string();
}

}  // namespace

const char* LogLevelName(int32_t level) {
    return level >= kLogNoLog && level <= kLogDebug ? kLevels[level].name : "ERROR";
}

const char* LogLevelTag(int32_t level) {
    return level >= kLogNoLog && level <= kLogDebug ? kLevels[level].tag : "???";
}

// An unknown mode is named OVERWRITE, which agrees with Initialize: it opens the file with "w" for
// such a mode.
const char* LogModeName(int32_t mode) {
    return mode >= kLogModeOverwrite && mode <= kLogModeSession ? kModeNames[mode] : kModeNames[0];
}

std::string FormatText(const char* format, ...) {
    char text[kLogTextSize];
    va_list args;
    va_start(args, format);
    Kordo::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

CLog::CLog() = default;

CLog::~CLog() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_file != nullptr) {
            // Calls WriteLine directly, so the closing line skips both the level filter and the
            // size check, which could otherwise reopen the file during destruction.
            WriteLine(kLogNoLog, "Stop  session");
            std::fputs("\n", m_file);
            std::fclose(m_file);
            m_file = nullptr;
        }
    } catch (...) {
        ReportErrorEventEx(kEventIdLog, "Exception handled in CLog::~CLog()");
    }
}

// Serves both the first opening and the restart at the size limit, where Raw_Log calls it with the
// stored settings. The settings are stored before the file is opened, so after a failed open they
// are already the new ones while m_file stays null.
int CLog::Initialize(int32_t level, int32_t mode, const char* fileName, int32_t sizeLimitMb) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_file != nullptr) {
            std::fclose(m_file);
            m_file = nullptr;
        }
        m_level = level;
        m_mode = mode;
        m_sizeLimitMb = sizeLimitMb;
        m_baseFileName = fileName != nullptr ? fileName : "";
        // Counts from this opening only; what an appended file already held is not included.
        m_bytesWritten = 0;
        // A SESSION file is also opened for appending, so a second opening within the same second
        // continues the file instead of emptying it.
        const char* openMode = mode == kLogModeAppend || mode == kLogModeSession ? "a" : "w";
        m_fileName = mode == kLogModeSession ? SessionFileName(m_baseFileName) : m_baseFileName;
        m_file = std::fopen(m_fileName.c_str(), openMode);
        if (m_file == nullptr) {
            ReportErrorEventEx(
                kEventIdLog,
                FormatText("CLog::Initialize(): Error opening file \"%s\"", m_fileName.c_str()).c_str());
            return 0;
        }
        std::string directory;
        int error = 0;
        // A failed lookup only puts "?" in the start line; logging begins all the same.
        if (!Platform::WorkingDirectory(&directory, &error))
            directory.assign(1, '?');
        const Platform::LocalTime now = Platform::LocalTimeNow();
        char date[16];
        std::strftime(date, sizeof date, "%Y/%m/%d", &now.fields);
        const std::string start = FormatText(
            "Start session (Ver. %s. Build date=\"%s\". Comments=\"%s\". Current directory=\"%s\". Date=%s. "
            "Log Level=%s. Log Mode=%s [%s])",
            Platform::FileVersion(), Platform::PrivateBuild(), Platform::Comments(), directory.c_str(), date,
            LogLevelName(level), LogModeName(mode), openMode);
        // Calls back into Raw_Log, which needs the recursive lock. It cannot restart the file
        // again from here, because m_bytesWritten is still 0.
        Raw_Log(kLogNoLog, start.c_str());
        return 1;
    } catch (...) {
        ReportErrorEventEx(kEventIdLog,
                           FormatText("Exception handled in CLog::Initialize(). Log level to use=%d "
                                      "[%s]. Log file name=\"%s\"",
                                      level, LogLevelName(level), fileName != nullptr ? fileName : "")
                               .c_str());
        return 0;
    }
}

void CLog::Log(int32_t level, const char* text, int32_t eventId) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Decided before Raw_Log applies the level filter, so an error with an event id of 1 or
        // more reaches the event log even when the file's level leaves it out.
        if (level == kLogError && eventId >= 1)
            ReportErrorEventEx(eventId, text);
        Raw_Log(level, text);
    } catch (...) {
        ReportErrorEventEx(kEventIdLog,
                           FormatText("Exception handled in CLog::Log(). LogLevel=%d [%s]. Message=\"%s\"",
                                      level, LogLevelName(level), text != nullptr ? text : "")
                               .c_str());
    }
}

void CLog::Raw_Log(int32_t level, const char* text) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!IsLevelEnabled(level))
            return;
        // After a failed Initialize, each enabled line ends up here and goes to the event log
        // instead of the file.
        if (m_file == nullptr) {
            ReportErrorEventEx(kEventIdLog,
                               FormatText("CLog::Raw_Log(). NULL file handle. LogLevel=%d [%s]. "
                                          "Message=\"%s\"",
                                          level, LogLevelName(level), text != nullptr ? text : "")
                                   .c_str());
            return;
        }
        // A limit of 0 or less means none. The test precedes the write, so a file can pass the
        // limit by one line: with a limit of 1, a count of 1000000 still writes here and 1000001
        // restarts the file first. The cast matters because the product would overflow 32 bits
        // from a limit of 2148.
        if (m_sizeLimitMb > 0 && m_bytesWritten > static_cast<int64_t>(m_sizeLimitMb) * 1000000) {
            // Initialize assigns m_baseFileName from its argument, so it is given a separate copy
            // and not the member's own text.
            const std::string base = m_baseFileName;
            // The line is dropped when the restart fails; Initialize has already reported the
            // reason to the event log.
            if (Initialize(m_level, m_mode, base.c_str(), m_sizeLimitMb) == 0)
                return;
        }
        WriteLine(level, text);
    } catch (...) {
        ReportErrorEventEx(kEventIdLog, FormatText("Exception handled in CLog::Raw_Log(). LogLevel=%d [%s]. "
                                                   "Message=\"%s\"",
                                                   level, LogLevelName(level), text != nullptr ? text : "")
                                            .c_str());
    }
}

// Under the lock, with a file open.
void CLog::WriteLine(int32_t level, const char* text) {
    const Platform::LocalTime now = Platform::LocalTimeNow();
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &now.fields);
    char prefix[64];
    // Gives for example "14:07:09.042 [0x1a2b][ERR]: " for millisecond 42 on thread 0x1a2b.
    const int prefixLength =
        Kordo::snprintf(prefix, sizeof prefix, "%s.%03hu [0x%04x][%s]: ", clock, now.millisecond,
                        Platform::CurrentThreadId(), LogLevelTag(level));
    std::string line(prefix, prefixLength > 0 ? static_cast<size_t>(prefixLength) : 0);
    Platform::AppendVisible(line, text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), m_file);
    m_bytesWritten += static_cast<int64_t>(line.size());
    // Flushing after each line hands it to the operating system at once, so a later crash of the
    // process does not lose it in the C library's buffer.
    Flush();
}

// Needs an open file, as WriteLine does: fflush on null would flush all the process's output
// streams instead.
void CLog::Flush() {
    try {
        if (std::fflush(m_file) != 0) {
            ReportErrorEventEx(
                kEventIdLog, FormatText("Error while flushing log file \"%s\"", m_fileName.c_str()).c_str());
        }
    } catch (...) {
        ReportErrorEventEx(kEventIdLog, "Exception handled in CLog::Raw_Flush");
    }
}

std::string CLog::FileName() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_fileName;
}

int64_t CLog::BytesWritten() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_bytesWritten;
}

// Reads the pointer without entering the gate, so the result does not keep the log alive. The
// writing functions below go through WithProgramLog for that.
CLog* ProgramLog() {
    return g_programLog.load(std::memory_order_acquire);
}

void SetProgramLog(CLog* log) {
    // The new pointer must be stored before the wait: uses that start afterwards see the new log,
    // and only the earlier ones have to finish.
    g_programLog.store(log);
    // Inside a use on this same thread the wait would be for itself and never end, so it is
    // skipped. The old log may then still be in use when this returns, and must outlive that use.
    if (t_usingProgramLog == 0)
        ProgramLogUse().WaitForEarlierUses();
}

// True means that a program log was there to take the text, not that a line was written: the level
// filter may still drop it.
bool LogText(int32_t level, int32_t eventId, const char* text) {
    return WithProgramLog([&](CLog* log) {
        if (log == nullptr)
            return false;
        log->Log(level, text, eventId);
        return true;
    });
}

bool ProgramLogEnabled(int32_t level) {
    return WithProgramLog([&](CLog* log) { return log != nullptr && log->IsLevelEnabled(level); });
}

void LogFormatted(int32_t level, int32_t eventId, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WithProgramLog([&](CLog* log) {
        // The same condition as in CLog::Log. Formatting is skipped only when the text would reach
        // neither the event log nor the file.
        const bool toEventLog = level == kLogError && eventId >= 1;
        if (log == nullptr || (!toEventLog && !log->IsLevelEnabled(level)))
            return false;
        char text[kLogTextSize];
        // args can be consumed just once, which holds because WithProgramLog calls this function a
        // single time.
        Kordo::vsnprintf(text, sizeof text, format, args);
        log->Log(level, text, eventId);
        return true;
    });
    va_end(args);
}

// The variants without "Ex" write event id 0.
void ReportErrorEvent(const char* text) {
    Platform::WriteEventLog(Platform::EventType::Error, 0, text);
}

void ReportWarningEvent(const char* text) {
    Platform::WriteEventLog(Platform::EventType::Warning, 0, text);
}

void ReportInfoEvent(const char* text) {
    Platform::WriteEventLog(Platform::EventType::Information, 0, text);
}

// Goes straight to the platform's event log and not through CLog, which lets CLog report failures
// of its own file with it.
void ReportErrorEventEx(int32_t eventId, const char* text) {
    Platform::WriteEventLog(Platform::EventType::Error, eventId, text);
}

void ReportWarningEventEx(int32_t eventId, const char* text) {
    Platform::WriteEventLog(Platform::EventType::Warning, eventId, text);
}

}  // namespace Tabrix
