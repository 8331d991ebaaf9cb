// CLog: the library's file logger, an implementation of CILog.
//
// Lines go to a series of files named after a base path and split at a
// maximum size, either through a C stream (plain mode: every write under the
// lock, flushed per line) or through memory-mapped files (mapped mode: the
// lock is held only to reserve room, and writers format their lines
// concurrently into their own ranges). Each line reads
//
//   HH:MM:SS.mmm tttttttt LVL header-in-30-characters text CR LF CR LF
//
// with the thread id in 8 lower-case hexadecimal digits and a level tag of
// "ERR", "WRN", "INF", "DBG" or "DTL". Texts are cut at 4096 characters.
//
// Error lines, the "EV" families and LogBinaryError are also copied to the
// system log (syslog, under the program's name, with its process id) as
// "header: text", or to a file instead (SetEventLogFile).
//
// A level file, edited by an operator while the program runs, can set the
// level (StartRunTimeLevelUpd).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "kordo/export.h"
#include "kordo/ilog.h"
#include "kordo/locks.h"

namespace Kordo {

class KORDO_API CLog : public CILog {
public:
    // Receives the values that follow the level on the level file's line,
    // counting from 1.
    using LevelCallback = void (*)(int index, int value);

    // Level 2, maximum file size 20 MB, enabled, no file yet.
    CLog();
    // Stops the level-file watcher, then closes the current file (a mapped
    // file is cut to the bytes used).
    ~CLog() override;
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    // Opens the first file. Plain mode names files "<base>_YYYYmmdd_HHMMSSmmm.log"
    // (a counter "_<n>" is added before ".log" when that name is taken, so no
    // file is ever replaced); mapped mode "<base>_YYYYmmdd_HHMMSSmmm_<page>.log".
    // maxSizeMB above 0 sets the maximum size (at most 4095 MB); a level other
    // than -1 sets the level. 0, -1 for a null basePath, or the error of the
    // first file: errno in plain mode, the system error in mapped mode.
    long Init(const char* basePath, bool mapped, int level, int maxSizeMB);

    void SetLogLevel(int level);
    // MB from 1 to 4095; other values leave the maximum as it is.
    void SetMaxFileSize(unsigned MB);
    // A disabled logger writes nothing, the forced families included.
    void EnableLog(bool enable);
    // True when the level setting is at least level.
    bool IsEnabled(int level);

    // Copies for the system log go to this file, one line each, instead of
    // syslog; null goes back to syslog.
    void SetEventLogFile(const char* path);

    // Follows a level file: its first line "<key> = <level>[,<value>...]"
    // (the separators may also be ';') sets the level, and each further value
    // goes to callback with its index. The file is read now and again every
    // periodMs (at least 100) whenever its modification time has changed, by a
    // watcher thread that runs until destruction. False for a null levelFile
    // or key, when a watcher runs already, or when the watcher cannot start.
    bool StartRunTimeLevelUpd(const char* levelFile, const char* key, unsigned long periodMs,
                              LevelCallback callback);

#define KORDO_CLOG_FAMILY(Name)                                                                           \
    void Name(CErrMsgCollector& errs, const char* where, const char* format, ...)                         \
        override KORDO_PRINTF(4, 5);                                                                      \
    void Name(CErrMsgCollector& errs, tagMessageToken token, tagMessageResult result, const char* format, \
              ...) override KORDO_PRINTF(5, 6);                                                           \
    void Name(const char* where, const char* format, ...) override KORDO_PRINTF(3, 4);                    \
    void Name(tagMessageToken token, tagMessageResult result, const char* format, ...)                    \
        override KORDO_PRINTF(4, 5);

    KORDO_CLOG_FAMILY(LogError)
    KORDO_CLOG_FAMILY(LogFError)
    KORDO_CLOG_FAMILY(LogWarningEV)
    KORDO_CLOG_FAMILY(LogFWarningEV)
    KORDO_CLOG_FAMILY(LogWarning)
    KORDO_CLOG_FAMILY(LogFWarning)
    KORDO_CLOG_FAMILY(LogInfoEV)
    KORDO_CLOG_FAMILY(LogFInfoEV)
    KORDO_CLOG_FAMILY(LogInfo)
    KORDO_CLOG_FAMILY(LogFInfo)
    KORDO_CLOG_FAMILY(LogDebug)
    KORDO_CLOG_FAMILY(LogFDebug)
    KORDO_CLOG_FAMILY(LogDetail)
    KORDO_CLOG_FAMILY(LogFDetail)
#undef KORDO_CLOG_FAMILY

    // A text followed by raw bytes: " BINARY_DATA[<size bytes>]". In mapped
    // mode raw data that would not fit in one file is cut, and the line then
    // ends "](cut)".
#define KORDO_CLOG_BINARY_FAMILY(Name)                                                                       \
    void Name(tagMessageToken token, tagMessageResult result, void* data, unsigned size, const char* format, \
              ...) KORDO_PRINTF(6, 7);                                                                       \
    void Name(const char* where, void* data, unsigned size, const char* format, ...) KORDO_PRINTF(5, 6);

    KORDO_CLOG_BINARY_FAMILY(LogBinaryError)
    KORDO_CLOG_BINARY_FAMILY(LogBinaryWarning)
    KORDO_CLOG_BINARY_FAMILY(LogBinaryInfo)
    KORDO_CLOG_BINARY_FAMILY(LogBinaryDebug)
    KORDO_CLOG_BINARY_FAMILY(LogBinaryDetail)
#undef KORDO_CLOG_BINARY_FAMILY

private:
    enum class EventType { None, Error, Warning, Information };
    struct Family {
        const char* tag;  // "ERR", "WRN", ...
        int level;        // the level the family needs unless forced
        EventType event;
    };
    // The header of a line: the where text, or a token with its result.
    struct Header {
        const char* where;
        const tagMessageToken* token;
        const tagMessageResult* result;
    };
    struct MappedFile;
    // Gives up one reference; the last one unmaps the file and cuts it to the bytes used.
    static void ReleaseMapped(MappedFile* file);

    static const Family kError, kWarningEV, kWarning, kInfoEV, kInfo, kDebug, kDetail;

    void Write(const Family& family, bool forced, const Header& header, const void* raw, unsigned rawSize,
               bool binary, const char* format, va_list args) KORDO_PRINTF(8, 0);
    void WritePlain(const char* prefix, const char* text, size_t textLen, const void* raw, unsigned rawSize,
                    bool binary);
    void WriteMapped(const char* prefix, const char* text, size_t textLen, const void* raw, unsigned rawSize,
                     bool binary);
    long OpenFile();
    long OpenPlainFile(const std::string& stamp);
    long OpenMappedFile(const std::string& stamp);
    void CloseFiles();
    long ReportEvent(EventType type, const char* header, const char* text);
    int Level();

    static unsigned CheckLevelFileLoop(void* self);
    bool CheckLevelFile();
    bool UpdateLogLevel();

    // Guards file switching and, in plain mode, every write; also the
    // level-file settings.
    CCS m_cs;
    std::atomic<bool> m_mapped{false};
    std::string m_basePath;
    FILE* m_stream = nullptr;
    std::atomic<unsigned> m_maxSize;
    unsigned long m_written = 0;
    long m_fileCount = 0;
    std::atomic<bool> m_enabled{true};
    MappedFile* m_map = nullptr;

    std::string m_levelFile;
    std::string m_levelKey;
    unsigned long m_checkPeriodMs = 0;
    LevelCallback m_levelCallback = nullptr;
    void* m_stopEvent = nullptr;
    unsigned m_watcher = 0;
    bool m_watching = false;
    long long m_levelFileTimeNs = 0;

    std::mutex m_eventMutex;
    std::string m_eventLogFile;
};

}  // namespace Kordo
