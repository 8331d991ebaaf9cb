// A CILog that keeps every line it is given, for tests that check what a
// Kordo class reports. Thread-safe; honours the level test of each family.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kordo/ilog.h"

// Formats each log call into text and keeps it with its family and origin, so that a test can
// search for it afterwards. A macro generates the overloads of every logging family, and all of
// them pass their arguments to Add(), which applies the level test, formats and stores. Lines()
// and Has() work on a copy taken under the same mutex, so they can be called while other threads
// log.
struct RecordedLine {
    std::string family;  // "LogError", "LogWarning", ...
    std::string where;   // method name, or the token of the token overloads
    std::string text;
};

class RecordingLog : public Kordo::CILog {
public:
    // The level is a member inherited from CILog, so it is assigned in the body, as an initialiser
    // list cannot name it. The default 4 equals the highest minimum in the family list below, so
    // nothing is dropped.
    explicit RecordingLog(int level = 4) { m_level = level; }

    std::vector<RecordedLine> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The family must match exactly, so "LogWarning" does not find a "LogWarningEV" line, while
    // text may stand anywhere in the message. An empty text matches any line of the family.
    bool Has(const std::string& family, const std::string& text) const {
        for (const RecordedLine& l : Lines())
            if (l.family == family && l.text.find(text) != std::string::npos)
                return true;
        return false;
    }

// Defines the four overloads of one family: with or without an error collector, and with a method
// name or a token as origin. The collector and the message result are ignored. The numbers in
// KORDO_PRINTF count the implicit this as 1, so they must move when a parameter is added or
// removed. #Name turns the method name into the family text that Has() compares.
#define RECORDING_LOG_FAMILY(Name, MinLevel)                                                             \
    KORDO_PRINTF(4, 5)                                                                                   \
    void Name(Kordo::CErrMsgCollector&, const char* where, const char* format, ...) override {           \
        va_list ap;                                                                                      \
        va_start(ap, format);                                                                            \
        Add(#Name, MinLevel, where, format, ap);                                                         \
        va_end(ap);                                                                                      \
    }                                                                                                    \
    KORDO_PRINTF(5, 6)                                                                                   \
    void Name(Kordo::CErrMsgCollector&, Kordo::tagMessageToken token, Kordo::tagMessageResult,           \
              const char* format, ...) override {                                                        \
        va_list ap;                                                                                      \
        va_start(ap, format);                                                                            \
        Add(#Name, MinLevel, token.text, format, ap);                                                    \
        va_end(ap);                                                                                      \
    }                                                                                                    \
    KORDO_PRINTF(3, 4) void Name(const char* where, const char* format, ...) override {                  \
        va_list ap;                                                                                      \
        va_start(ap, format);                                                                            \
        Add(#Name, MinLevel, where, format, ap);                                                         \
        va_end(ap);                                                                                      \
    }                                                                                                    \
    KORDO_PRINTF(4, 5)                                                                                   \
    void Name(Kordo::tagMessageToken token, Kordo::tagMessageResult, const char* format, ...) override { \
        va_list ap;                                                                                      \
        va_start(ap, format);                                                                            \
        Add(#Name, MinLevel, token.text, format, ap);                                                    \
        va_end(ap);                                                                                      \
    }

    // -1: forced, written whatever the level.
    RECORDING_LOG_FAMILY(LogError, 0)
    RECORDING_LOG_FAMILY(LogFError, -1)
    RECORDING_LOG_FAMILY(LogWarningEV, 1)
    RECORDING_LOG_FAMILY(LogFWarningEV, -1)
    RECORDING_LOG_FAMILY(LogWarning, 1)
    RECORDING_LOG_FAMILY(LogFWarning, -1)
    RECORDING_LOG_FAMILY(LogInfoEV, 2)
    RECORDING_LOG_FAMILY(LogFInfoEV, -1)
    RECORDING_LOG_FAMILY(LogInfo, 2)
    RECORDING_LOG_FAMILY(LogFInfo, -1)
    RECORDING_LOG_FAMILY(LogDebug, 3)
    RECORDING_LOG_FAMILY(LogFDebug, -1)
    RECORDING_LOG_FAMILY(LogDetail, 4)
    RECORDING_LOG_FAMILY(LogFDetail, -1)
#undef RECORDING_LOG_FAMILY

private:
    // The 0 says the arguments come as a va_list, so only the format string can be checked.
    KORDO_PRINTF(5, 0)
    void Add(const char* family, int min_level, const char* where, const char* format, va_list ap)
        __attribute__((format(printf, 5, 0))) {
        // At level 1, LogWarning (1) is kept and LogInfo (2) is dropped, while LogFInfo (-1) skips
        // the test and is kept.
        if (min_level >= 0 && m_level < min_level)
            return;
        char text[4096];
        // Longer messages are cut to 4095 characters plus the NUL. This uses up ap, so formatting
        // a second time would need a va_copy taken beforehand. It runs before the lock, on a
        // buffer of the calling thread.
        vsnprintf(text, sizeof(text), format, ap);
        std::lock_guard<std::mutex> lock(m_mutex);
        // A null origin is stored as an empty string, because std::string cannot be built from
        // null.
        m_lines.push_back({family, where ? where : "", text});
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<RecordedLine> m_lines;
};
