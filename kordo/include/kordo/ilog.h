// CILog: the optional logger that Kordo's locks, lists and string buffers
// report through. A null CILog* means nothing is reported; callers test for
// null before every call. CLog is the library's own implementation.
#pragma once

#include <atomic>

#include "kordo/export.h"

namespace Kordo {

// A short tag such as "Kordo_EXCEPTION".
struct tagMessageToken {
    const char* text;
};
// A result of up to three characters, such as three blanks.
struct tagMessageResult {
    const char* text;
};

// Named by the interface, never defined: overloads that take one log exactly
// as those without it.
class CErrMsgCollector;

// Levels: 0 error, 1 warning, 2 information, 3 debug, 4 detail.
class KORDO_API CILog {
public:
    virtual ~CILog() = default;

#define KORDO_ILOG_FAMILY(Name)                                                                \
    virtual void Name(CErrMsgCollector& errs, const char* where, const char* format, ...)      \
        KORDO_PRINTF(4, 5) = 0;                                                                \
    virtual void Name(CErrMsgCollector& errs, tagMessageToken token, tagMessageResult result,  \
                      const char* format, ...) KORDO_PRINTF(5, 6) = 0;                         \
    virtual void Name(const char* where, const char* format, ...) KORDO_PRINTF(3, 4) = 0;      \
    virtual void Name(tagMessageToken token, tagMessageResult result, const char* format, ...) \
        KORDO_PRINTF(4, 5) = 0;

    // Written when the level allows; the "F" families always; the "EV"
    // families are also copied to the system log by CLog.
    KORDO_ILOG_FAMILY(LogError)
    KORDO_ILOG_FAMILY(LogFError)
    KORDO_ILOG_FAMILY(LogWarningEV)
    KORDO_ILOG_FAMILY(LogFWarningEV)
    KORDO_ILOG_FAMILY(LogWarning)
    KORDO_ILOG_FAMILY(LogFWarning)
    KORDO_ILOG_FAMILY(LogInfoEV)
    KORDO_ILOG_FAMILY(LogFInfoEV)
    KORDO_ILOG_FAMILY(LogInfo)
    KORDO_ILOG_FAMILY(LogFInfo)
    KORDO_ILOG_FAMILY(LogDebug)
    KORDO_ILOG_FAMILY(LogFDebug)
    KORDO_ILOG_FAMILY(LogDetail)
    KORDO_ILOG_FAMILY(LogFDetail)
#undef KORDO_ILOG_FAMILY

    // The level may be changed by another thread (CLog's level-file watcher).
    bool CheckError() const {
        return Level() >= 0;
    }
    bool CheckWarning() const {
        return Level() >= 1;
    }
    bool CheckWarningEV() const {
        return Level() >= 1;
    }
    bool CheckInfo() const {
        return Level() >= 2;
    }
    bool CheckInfoEV() const {
        return Level() >= 2;
    }
    bool CheckDebug() const {
        return Level() >= 3;
    }
    bool CheckDetail() const {
        return Level() >= 4;
    }
    int LogLevel() const {
        return Level();
    }

protected:
    int Level() const {
        return std::atomic_ref<int>(const_cast<int&>(m_level)).load(std::memory_order_relaxed);
    }

    alignas(std::atomic_ref<int>::required_alignment) int m_level = 2;
};

// The token and result of the library's exception reports.
inline constexpr tagMessageToken KORDO_EXCEPTION_TOKEN{"Kordo_EXCEPTION"};
inline constexpr tagMessageResult KORDO_BLANK_RESULT{"   "};

}  // namespace Kordo
