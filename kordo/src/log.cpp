// The file logger. Every line has a fixed-width prefix, so its length is
// known before it is formatted: mapped mode reserves exactly that many bytes
// under the lock and fills them outside it.
//
// A mapped file lives as long as anyone references it: the logger while it
// is the current file, and each writer while it fills its reserved range.
// The last one to let go unmaps it and cuts the file to the bytes used.
#include "kordo/log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "kordo/events.h"
#include "kordo/platform.h"
#include "kordo/threads.h"

namespace Kordo {

namespace {

// Longer message text is cut to this many bytes. Buffers add one for the NUL.
constexpr size_t kMaxText = 4096;
// "HH:MM:SS.mmm tttttttt LVL " and the header in 30 characters and a blank.
constexpr size_t kPrefixLen = 57;
// The lengths below must match their strings without the NUL, because they are used both to
// reserve space and to copy. The line end is 4 bytes, the opening 13 with its leading blank, and
// the cut mark 5.
constexpr char kLineEnd[] = "\r\n\r\n";
constexpr size_t kLineEndLen = 4;
constexpr char kBinaryOpen[] = " BINARY_DATA[";
constexpr size_t kBinaryOpenLen = 13;
constexpr char kBinaryCut[] = "(cut)";
constexpr size_t kBinaryCutLen = 5;
// A file is split before a line would bring it this close to its maximum.
constexpr size_t kSplitMargin = 200;
// Room kept at the start of a file for its "New log file" line.
constexpr size_t kFileHeaderRoom = 256;
// 20 MiB, that is 20 * 1048576 bytes.
constexpr unsigned kDefaultMaxSize = 0x1400000;
// The largest value whose byte count fits a 32-bit unsigned: 4095 << 20 is 4293918720, whereas
// 4096 << 20 would wrap to 0.
constexpr unsigned kMaxSizeMB = 4095;
// A floor for the watcher's period, so that a period of 0 does not make it loop without rest.
constexpr unsigned long kMinCheckPeriodMs = 100;
constexpr unsigned kMaxNameCounter = 1000;

// All parts come from one clock reading, so time, date and milliseconds belong to the same
// instant.
struct TimeStamp {
    char hms[16];   // "%H:%M:%S"
    char date[32];  // "%Y%m%d_%H%M%S"
    unsigned ms;
};

TimeStamp Now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    TimeStamp t;
    // When strftime returns 0 the buffer's content is undefined, so a fixed text of the same width
    // takes its place. The prefix relies on that width.
    if (strftime(t.hms, sizeof(t.hms), "%H:%M:%S", &local) == 0)
        strcpy(t.hms, "00:00:00");
    if (strftime(t.date, sizeof(t.date), "%Y%m%d_%H%M%S", &local) == 0)
        strcpy(t.date, "00000000_000000");
    // Whole milliseconds, rounded down: 123456789 ns gives 123, so three digits are enough.
    t.ms = static_cast<unsigned>(ts.tv_nsec / 1000000);
    return t;
}

unsigned ThreadId() {
    // The cast keeps the id within the eight hex digits the prefix has for it.
    return static_cast<unsigned>(CurrentThreadID());
}

// The line prefix, always exactly kPrefixLen characters (plus a NUL).
void FormatPrefix(char (&out)[kPrefixLen + 1], const char* tag, const char* header) {
    const TimeStamp t = Now();
    char buf[128];
    // Each string column is both padded and cut to its width. That gives 12 for the time, 8 for
    // the thread, 3 for the tag and 30 for the header, plus four blanks: 57 in all.
    int n =
        ::snprintf(buf, sizeof(buf), "%s.%03u %8.8x %-3.3s %-30.30s ", t.hms, t.ms, ThreadId(), tag, header);
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), kPrefixLen);
    memcpy(out, buf, len);
    // If formatting failed or fell short, blanks fill the rest. Callers copy kPrefixLen bytes
    // without looking for the NUL.
    memset(out + len, ' ', kPrefixLen - len);
    out[kPrefixLen] = '\0';
}

// The program's file name without folder and extension, once per process.
const std::string& SourceName() {
    static const std::string* name = [] {
        std::string path;
        char buf[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
        // readlink adds no terminator, so the returned length sets the end of the path. If the
        // link cannot be read, the name the program was started with is used.
        if (n > 0)
            path.assign(buf, static_cast<size_t>(n));
        else
            path = program_invocation_name;
        std::string base =
            path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
        const size_t dot = base.find_last_of('.');
        // Only the last extension goes: "a.b.c" becomes "a.b". A leading dot is no extension, so
        // ".tool" stays whole.
        if (dot != std::string::npos && dot > 0)
            base.erase(dot);
        return new std::string(base);  // openlog keeps the pointer: never freed
    }();
    return *name;
}

void OpenSystemLog() {
    // The static's initialiser runs once even if several threads arrive together, so openlog is
    // called a single time.
    static const bool opened = [] {
        openlog(SourceName().c_str(), LOG_PID, LOG_USER);
        return true;
    }();
    (void)opened;
}

// Holds a CCS for a scope, and can let it go early where slow work follows. m_held then keeps the
// destructor from unlocking a second time.
class CSGuard {
public:
    explicit CSGuard(CCS& cs) : m_cs(cs) { m_cs.Lock(); }
    ~CSGuard() {
        if (m_held)
            m_cs.Unlock();
    }
    // May be called at most once, since it does not test m_held itself.
    void Unlock() {
        m_cs.Unlock();
        m_held = false;
    }
    CSGuard(const CSGuard&) = delete;
    CSGuard& operator=(const CSGuard&) = delete;

private:
    CCS& m_cs;
    bool m_held = true;
};

bool IsLevelFileBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A whole level-file value: an integer with optional blanks around it.
bool ParseLevelValue(const char* begin, const char* end, int* value) {
    // The value ends at a separator inside the line, so it is copied into a string of its own,
    // where strtol and the blank loops stop at the NUL.
    std::string token(begin, end);
    const char* p = token.c_str();
    while (IsLevelFileBlank(*p))
        ++p;
    if (*p == '\0')
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
    // spoil a good value.
    errno = 0;
    char* stop = nullptr;
    const long v = strtol(p, &stop, 10);
    if (stop == p || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    while (IsLevelFileBlank(*stop))
        ++stop;
    // Text after the number makes the whole value invalid: " 3 " gives 3, but "3x" is refused.
    if (*stop != '\0')
        return false;
    *value = static_cast<int>(v);
    return true;
}

bool IsAllBlank(const char* begin, const char* end) {
    // An empty range counts as blank, which lets UpdateLogLevel skip the gap in ",,".
    return std::all_of(begin, end, IsLevelFileBlank);
}

// The value without its blanks, for messages.
std::string Trimmed(const char* begin, const char* end) {
    while (begin < end && IsLevelFileBlank(*begin))
        ++begin;
    while (end > begin && IsLevelFileBlank(end[-1]))
        --end;
    return std::string(begin, end);
}

// One line of at most size - 1 characters; the rest of a longer line is
// skipped, never read as a line of its own.
bool ReadLine(FILE* f, char* line, int size) {
    if (!fgets(line, size, f))
        return false;
    // Without a newline the line was either too long or the last one in the file. Only in the
    // first case is there a rest to skip.
    if (!strchr(line, '\n') && !feof(f)) {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

}  // namespace

// One mapped log file. size is fixed when the file is created, and used is the end of the reserved
// ranges, where the next line goes and where the file is finally cut. fd stays open because that
// cut needs it.
struct CLog::MappedFile {
    int fd;
    char* view;
    size_t size;
    size_t used;  // changed only under the logger's lock while attached
    std::atomic<int> refs;
};

// Each family gives the tag for the prefix, the lowest log level at which it is written, and the
// event it raises besides the file line. The two warning families differ only in that event, and
// so do the two information families.
const CLog::Family CLog::kError{"ERR", 0, EventType::Error};
const CLog::Family CLog::kWarningEV{"WRN", 1, EventType::Warning};
const CLog::Family CLog::kWarning{"WRN", 1, EventType::None};
const CLog::Family CLog::kInfoEV{"INF", 2, EventType::Information};
const CLog::Family CLog::kInfo{"INF", 2, EventType::None};
const CLog::Family CLog::kDebug{"DBG", 3, EventType::None};
const CLog::Family CLog::kDetail{"DTL", 4, EventType::None};

CLog::CLog() : m_maxSize(kDefaultMaxSize) {
    // By default errors, warnings and information are written, while debug (3) and detail (4) are
    // not.
    m_level = 2;
}

// The order matters: stop the watcher, wait for it, close the files, then drop the event. The
// watcher waits on the event and logs through this object until it ends.
CLog::~CLog() {
    bool watching;
    {
        // The flag is copied so that the lock is free during the wait below. The watcher takes the
        // same lock to log its last lines, and holding it here would block both threads.
        CSGuard lock(m_cs);
        watching = m_watching;
    }
    if (watching) {
        SignalEvent(&m_stopEvent);
        if (WaitForThreadTerm(m_watcher, 20000) != 0) {
            // The watcher still reads this object: it must end before the
            // object goes.
            LogFError("CLog::~CLog", "level file watcher still running after 20000 ms; waiting for it");
            WaitForThreadTerm(m_watcher, INFINITE);
        }
    }
    {
        CSGuard lock(m_cs);
        CloseFiles();
    }
    // The event can exist without a watcher, when creating the thread failed, so it is tested
    // separately.
    if (!IsEventNull(&m_stopEvent))
        EventTerminate(&m_stopEvent);
}

int CLog::Level() {
    // m_level is a plain int that the watcher may change while other threads log, so each access
    // goes through atomic_ref.
    return std::atomic_ref<int>(m_level).load(std::memory_order_relaxed);
}

void CLog::SetLogLevel(int level) {
    std::atomic_ref<int>(m_level).store(level, std::memory_order_relaxed);
}

void CLog::SetMaxFileSize(unsigned MB) {
    // Values outside the range are ignored and the old limit stays, whereas Init lowers a value
    // that is too large. 16 becomes 16777216 bytes.
    if (MB >= 1 && MB <= kMaxSizeMB)
        m_maxSize.store(MB << 20, std::memory_order_relaxed);
}

void CLog::EnableLog(bool enable) {
    // This switch also stops the forced families, because Write tests it first.
    m_enabled.store(enable, std::memory_order_relaxed);
}

bool CLog::IsEnabled(int level) {
    return Level() >= level;
}

void CLog::SetEventLogFile(const char* path) {
    // The path has a mutex of its own, so reading it for an event does not wait for a file write.
    std::lock_guard<std::mutex> lock(m_eventMutex);
    m_eventLogFile = path ? path : "";
}

long CLog::Init(const char* basePath, bool mapped, int level, int maxSizeMB) {
    try {
        if (SourceName().empty())
            return KORDO_ERROR_INVALID_DATA;
        if (!basePath)
            return -1;
        // The settings are stored before OpenFile, which reads them, and under the lock, so no
        // writer opens a file with half of them. A level of -1 and a size of 0 or less keep the
        // present values.
        CSGuard lock(m_cs);
        m_mapped.store(mapped, std::memory_order_relaxed);
        m_basePath = basePath;
        if (maxSizeMB > 0)
            m_maxSize.store(std::min(static_cast<unsigned>(maxSizeMB), kMaxSizeMB) << 20,
                            std::memory_order_relaxed);
        if (level != -1)
            SetLogLevel(level);
        return OpenFile();
    } catch (...) {
        return -1;
    }
}

// Under the lock.
long CLog::OpenFile() {
    const TimeStamp t = Now();
    char stamp[64];
    ::snprintf(stamp, sizeof(stamp), "%s%03u", t.date, t.ms);
    // The number counts attempts, failed ones too. It appears as the page in a new file's first
    // line and as part of a mapped file's name.
    ++m_fileCount;
    // The old file is let go before the new one is opened. If opening fails, no file is current
    // and the next line written tries again.
    CloseFiles();
    return m_mapped.load(std::memory_order_relaxed) ? OpenMappedFile(stamp) : OpenPlainFile(stamp);
}

long CLog::OpenPlainFile(const std::string& stamp) {
    m_written = 0;
    const std::string stem = m_basePath + "_" + stamp;
    // Two files may start within one millisecond (a split, another logger on
    // the same base path): never replace one, add a counter instead.
    int fd = open((stem + ".log").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    // Only a name that is already taken leads to another try, from "_1" up to "_1000". Any other
    // error ends the loop and is returned.
    for (unsigned n = 1; fd < 0 && errno == EEXIST && n <= kMaxNameCounter; ++n)
        fd = open((stem + "_" + std::to_string(n) + ".log").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  0640);
    if (fd < 0)
        return errno;
    // From here the stream owns the descriptor and fclose closes it. If fdopen fails it is still
    // ours to close.
    m_stream = fdopen(fd, "wb");
    if (!m_stream) {
        const int err = errno;
        close(fd);
        return err;
    }
    return 0;
}

long CLog::OpenMappedFile(const std::string& stamp) {
    const std::string name = m_basePath + "_" + stamp + "_" + std::to_string(m_fileCount) + ".log";
    // Read once, so that the reserved blocks, the mapping and the recorded size agree even if
    // SetMaxFileSize runs meanwhile.
    const size_t size = m_maxSize.load(std::memory_order_relaxed);
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0)
        return TranslateSystemErrno(errno);
    // Blocks are reserved now: a sparse file would turn a full disk into a
    // fault at some later write through the mapping.
    int err = posix_fallocate(fd, 0, static_cast<off_t>(size));
    void* view = MAP_FAILED;
    // posix_fallocate returns its error instead of setting errno, unlike mmap below.
    if (err == 0) {
        view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED)
            err = errno;
    }
    if (err != 0) {
        close(fd);
        // Without this a failed start could leave a file of the full reserved size behind.
        unlink(name.c_str());
        return TranslateSystemErrno(err);
    }
    m_map = new MappedFile{fd, static_cast<char*>(view), size, 0, {1}};
    return 0;
}

// Under the lock.
void CLog::CloseFiles() {
    // Both kinds are tested, because Init may have changed the mode since the current file was
    // opened.
    if (m_stream) {
        fclose(m_stream);
        m_stream = nullptr;
    }
    if (m_map) {
        // This gives up only the logger's reference. Writers still filling their ranges keep the
        // mapping alive.
        ReleaseMapped(m_map);
        m_map = nullptr;
    }
}

void CLog::ReleaseMapped(MappedFile* file) {
    // Whoever brings the count to zero cleans up. Acquire-release ordering lets that thread see
    // the final used and the bytes written by the others.
    if (file->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    munmap(file->view, file->size);
    // With 20971520 bytes reserved and 5000 used, the file shrinks to 5000.
    if (ftruncate(file->fd, static_cast<off_t>(file->used)) != 0) {
        // Nothing to report to: the file keeps its reserved zero tail.
    }
    close(file->fd);
    delete file;
}

void CLog::Write(const Family& family, bool forced, const Header& header, const void* raw, unsigned rawSize,
                 bool binary, const char* format, va_list args) {
    if (!m_enabled.load(std::memory_order_relaxed))
        return;
    // At level 2 an information line (2) passes and a debug line (3) stops here. Being forced
    // skips this test alone.
    if (!forced && Level() < family.level)
        return;
    try {
        char tokenHeader[64];
        const char* head = header.where ? header.where : "";
        // A token takes the place of where. It is cut to 26 characters and the result to 3, which
        // with the blank between them fills the 30 of the header column.
        if (header.token) {
            const char* token = header.token->text ? header.token->text : "";
            const char* result = header.result && header.result->text ? header.result->text : "";
            ::snprintf(tokenHeader, sizeof(tokenHeader), "%-26.26s %-3.3s", token, result);
            head = tokenHeader;
        }
        char text[kMaxText + 1];
        size_t textLen = 0;
        text[0] = '\0';
        if (format) {
            // The return value is the length the full text would have had, so it is limited: 5000
            // wanted characters leave 4096 in the buffer.
            const int n = ::vsnprintf(text, sizeof(text), format, args);
            if (n < 0)
                text[0] = '\0';
            else
                textLen = std::min(static_cast<size_t>(n), kMaxText);
        }
        // Without data the size must not count, or the writers would copy from a null pointer.
        if (!raw)
            rawSize = 0;
        char prefix[kPrefixLen + 1];
        FormatPrefix(prefix, family.tag, head);
        if (m_mapped.load(std::memory_order_relaxed))
            WriteMapped(prefix, text, textLen, raw, rawSize, binary);
        else
            WritePlain(prefix, text, textLen, raw, rawSize, binary);
        // The event goes out after the file line and outside the file lock. It carries the text
        // but no raw data, and is raised even if the file could not be written.
        if (family.event != EventType::None)
            ReportEvent(family.event, head, text);
    } catch (...) {
        // A logger never throws at its callers.
    }
}

void CLog::WritePlain(const char* prefix, const char* text, size_t textLen, const void* raw, unsigned rawSize,
                      bool binary) {
    // Held to the end, so that a line and a possible split are not mixed with another writer's
    // output.
    CSGuard lock(m_cs);
    // A file is opened on demand, for instance after an earlier failure. With an empty base path
    // the line is dropped.
    if (!m_stream && (m_basePath.empty() || OpenFile() != 0))
        return;
    fwrite(prefix, 1, kPrefixLen, m_stream);
    fwrite(text, 1, textLen, m_stream);
    // The line end is counted here although it is written further down. A text of 10 bytes adds 57
    // + 10 + 4 = 71.
    m_written += kPrefixLen + textLen + kLineEndLen;
    if (binary) {
        fwrite(kBinaryOpen, 1, kBinaryOpenLen, m_stream);
        if (rawSize > 0)
            fwrite(raw, 1, rawSize, m_stream);
        fputc(']', m_stream);
        m_written += kBinaryOpenLen + rawSize + 1;
    }
    fwrite(kLineEnd, 1, kLineEndLen, m_stream);
    // Each line is handed to the kernel before the call returns, so it survives a crash of the
    // process.
    fflush(m_stream);
    const unsigned long maxSize = m_maxSize.load(std::memory_order_relaxed);
    // The test follows the write, so a plain file may pass its limit by the last line. Reaching
    // the limit exactly does not split.
    if (m_written <= maxSize)
        return;
    TimeStamp t = Now();
    fprintf(m_stream, "%s.%03u %8.8x INF %-30.30s Current size[%lu] Max Size[%lu]\r\n", t.hms, t.ms,
            ThreadId(), "Splitting file", m_written, maxSize);
    // OpenFile has set m_written back to 0 and replaced m_stream, so what follows goes to the new
    // file and counts for it.
    if (OpenFile() != 0)
        return;
    t = Now();
    const int n =
        fprintf(m_stream, "%s.%03u %8.8x INF %-30.30s ProcessID[%u] Page[%ld]%s", t.hms, t.ms, ThreadId(),
                "New log file", static_cast<unsigned>(ProcessID()), m_fileCount, kLineEnd);
    if (n > 0)
        m_written += static_cast<unsigned long>(n);
    fflush(m_stream);
}

void CLog::WriteMapped(const char* prefix, const char* text, size_t textLen, const void* raw,
                       unsigned rawSize, bool binary) {
    // The bytes of the line in a file of the given size; raw data is cut so
    // that the line fits in a fresh file, never past the mapping.
    bool cut = false;
    // rawLen and cut are results of lineLength, not just inputs. They belong to the file size it
    // was last called with.
    size_t rawLen = rawSize;
    auto lineLength = [&](size_t fileSize) {
        size_t len = kPrefixLen + textLen + kLineEndLen;
        if (!binary)
            return len;
        len += kBinaryOpenLen + 1;
        // With 20971520 bytes of file and 100 of text, len is 57 + 100 + 4 + 14 = 175 and room is
        // 20970884. The subtraction cannot wrap: a file has at least 1 MiB, and len without raw
        // data is at most 4171.
        const size_t room = fileSize - kSplitMargin - kFileHeaderRoom - kBinaryCutLen - len;
        cut = rawSize > room;
        rawLen = cut ? room : rawSize;
        return len + rawLen + (cut ? kBinaryCutLen : 0);
    };

    MappedFile* file = nullptr;
    MappedFile* oldFile = nullptr;
    size_t pos = 0;
    size_t need = 0;
    {
        CSGuard lock(m_cs);
        // m_map is tested again after a successful open, because the mode may have changed since
        // Write read it and OpenFile may then have opened a plain file.
        if (!m_map && (m_basePath.empty() || OpenFile() != 0 || !m_map))
            return;
        file = m_map;
        need = lineLength(file->size);
        pos = file->used;
        // Moving used is the whole reservation. It is taken back below if the line turns out to
        // need a new file.
        file->used += need;
        // A lowered limit takes effect in the current file, but a raised one must wait for the
        // next, since the mapping does not grow.
        const size_t limit = std::min<size_t>(m_maxSize.load(std::memory_order_relaxed), file->size);
        // A line that stays leaves more than 200 bytes free behind it. This is what later gives
        // the splitting line its room at pos.
        if (file->used + kSplitMargin >= limit) {
            const TimeStamp t = Now();
            // The margin leaves room for this line at the old reserved position.
            const int n = ::snprintf(file->view + pos, kSplitMargin,
                                     "%s.%03u %8.8x INF %-30.30s Current size[%u] Max Size[%u]\n", t.hms,
                                     t.ms, ThreadId(), "Splitting file", static_cast<unsigned>(pos),
                                     static_cast<unsigned>(limit));
            // Takes back the reservation and counts the splitting line instead. snprintf returns
            // the length it wanted, perhaps negative, while at most 199 characters were stored,
            // hence the clamp.
            file->used = pos + static_cast<size_t>(std::clamp(n, 0, static_cast<int>(kSplitMargin) - 1));
            // Detached; this writer now holds the logger's reference and lets
            // it go once its line is written.
            oldFile = file;
            // Cleared before OpenFile, whose CloseFiles would otherwise release the same reference
            // that oldFile now stands for.
            m_map = nullptr;
            if (OpenFile() != 0 || !m_map) {
                // The release may unmap and cut the file, which needs no lock, so other writers
                // are let in first.
                lock.Unlock();
                ReleaseMapped(oldFile);
                return;
            }
            file = m_map;
            const TimeStamp t2 = Now();
            const int h = ::snprintf(
                file->view, kFileHeaderRoom, "%s.%03u %8.8x INF %-30.30s ProcessID[%u] Page[%ld]%s", t2.hms,
                t2.ms, ThreadId(), "New log file", static_cast<unsigned>(ProcessID()), m_fileCount, kLineEnd);
            file->used = static_cast<size_t>(std::clamp(h, 0, static_cast<int>(kFileHeaderRoom) - 1));
            // The new file may differ in size, so the length and the cut are worked out again.
            need = lineLength(file->size);
            pos = file->used;
            // No second limit test is needed. A cut line takes the file size less 456 bytes and
            // the first line at most 255, so at least 201 bytes stay free.
            file->used += need;
        }
        // The writer's own reference on the file it fills, so that a split by
        // another writer cannot unmap it under this one.
        file->refs.fetch_add(1, std::memory_order_relaxed);
    }

    // Filled without the lock: the reserved ranges do not overlap, and the reference keeps the
    // mapping in place. The pieces copied below must add up to need exactly, or the line would run
    // into its neighbour or leave zero bytes.
    char* w = file->view + pos;
    memcpy(w, prefix, kPrefixLen);
    w += kPrefixLen;
    memcpy(w, text, textLen);
    w += textLen;
    if (binary) {
        memcpy(w, kBinaryOpen, kBinaryOpenLen);
        w += kBinaryOpenLen;
        if (rawLen > 0)
            memcpy(w, raw, rawLen);
        w += rawLen;
        *w++ = ']';
        if (cut) {
            memcpy(w, kBinaryCut, kBinaryCutLen);
            w += kBinaryCutLen;
        }
    }
    memcpy(w, kLineEnd, kLineEndLen);
    // After this call the view may be gone, so no write through w can follow.
    ReleaseMapped(file);
    if (oldFile)
        ReleaseMapped(oldFile);
}

// Sends an entry to the system log, or to the event file if SetEventLogFile has named one. Its
// result is not used by Write, so a failed entry does not disturb the file log.
long CLog::ReportEvent(EventType type, const char* header, const char* text) {
    const char* typeName = nullptr;
    int priority = 0;
    switch (type) {
        case EventType::Error:
            typeName = "error";
            priority = LOG_ERR;
            break;
        case EventType::Warning:
            typeName = "warning";
            priority = LOG_WARNING;
            break;
        case EventType::Information:
            typeName = "information";
            priority = LOG_INFO;
            break;
        case EventType::None:
            return 0;
    }
    // Header and text share this buffer, so the end of a very long text is cut to make room for
    // the header.
    char message[kMaxText + 1];
    ::snprintf(message, sizeof(message), "%s: %s", header, text);
    std::string file;
    {
        // The path is copied so that the mutex is not held during the file work.
        std::lock_guard<std::mutex> lock(m_eventMutex);
        file = m_eventLogFile;
    }
    if (file.empty()) {
        OpenSystemLog();
        // The message is passed as an argument and not as the format, so percent signs in it are
        // printed as they are.
        syslog(priority, "%s", message);
        return 0;
    }
    // Opened anew for each entry, so a file that was moved or deleted in between is simply created
    // again. A symbolic link at the path makes the open fail.
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0)
        return TranslateSystemErrno(errno);
    const TimeStamp t = Now();
    const std::string line = std::string(t.date) + " " + SourceName() + "[" + std::to_string(ProcessID()) +
                             "] " + typeName + ": " + message + "\n";
    // One write per entry: entries of concurrent writers never interleave.
    const ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    // A short write is reported and not continued, since the rest could land behind another
    // writer's entry.
    return n == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

bool CLog::StartRunTimeLevelUpd(const char* levelFile, const char* key, unsigned long periodMs,
                                LevelCallback callback) {
    static const char* const where = "CLog::StartRunTimeLevelUpd";
    if (!levelFile || !key)
        return false;
    {
        // The watcher reads these settings without the lock. They are therefore stored before it
        // starts, and a second start is refused while it is running.
        CSGuard lock(m_cs);
        if (m_watching)
            return false;
        m_levelCallback = callback;
        m_levelFile = levelFile;
        m_levelKey = key;
        m_checkPeriodMs = std::max(periodMs, kMinCheckPeriodMs);
    }
    // An event left from an attempt whose thread did not start is used again.
    if (IsEventNull(&m_stopEvent)) {
        const long err = EventInitialize(&m_stopEvent);
        if (err != 0) {
            LogError(where, "error[%d] on initializing event for thread termination", static_cast<int>(err));
            return false;
        }
    }
    // The first check runs in the caller's thread, so a valid file takes effect before this call
    // returns. A failure is only logged, and the watcher tries again each period.
    if (!CheckLevelFile())
        LogError(where, "Failed to update log levels");
    unsigned handle = 0;
    const long err = ThreadCreate(&CLog::CheckLevelFileLoop, this, &handle);
    if (err != 0) {
        LogError(where, "error[%d] on starting thread for checking logging level file",
                 static_cast<int>(err));
        // m_watching is still false, so the caller may try to start again.
        return false;
    }
    CSGuard lock(m_cs);
    m_watcher = handle;
    m_watching = true;
    return true;
}

unsigned CLog::CheckLevelFileLoop(void* arg) {
    static const char* const where = "CLog::CheckLevelFileLoop";
    CLog* self = static_cast<CLog*>(arg);
    try {
        self->LogFInfo(where, "started thread with ID[%08x] for checking logging level file", ThreadId());
        for (;;) {
            // The wait serves as both timer and stop signal: a timeout means that a period has
            // passed, and 0 that the destructor has signalled.
            const long result = WaitForEvent(&self->m_stopEvent, self->m_checkPeriodMs);
            if (result == KORDO_WAIT_TIMEOUT) {
                self->CheckLevelFile();
                continue;
            }
            if (result == 0) {
                // One last check picks up a change made since the last period. A result other than
                // 0 or timeout ends the loop without it.
                self->CheckLevelFile();
                self->LogFInfo(where, "thread with ID[%08x] is terminating", ThreadId());
            }
            break;
        }
    } catch (...) {
        // The exception must not leave the thread's function, as that would end the process.
        self->LogError("Kordo_EXCEPTION", "CLog::CheckLevelFileLoop");
    }
    return 0;
}

bool CLog::CheckLevelFile() {
    try {
        struct stat st;
        if (stat(m_levelFile.c_str(), &st) != 0) {
            LogError("CLog::CheckLevelFile", "error[%d] in getting stat info about level file[%s]",
                     static_cast<int>(TranslateSystemErrno(errno)), m_levelFile.c_str());
            return false;
        }
        // Nanoseconds: two edits within one second are still told apart.
        const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        // Any difference counts, not just a later time, so putting back an older copy of the file
        // is noticed too.
        if (mtime == m_levelFileTimeNs)
            return true;
        if (!UpdateLogLevel())
            return false;
        // Stored only after success, so a faulty file is read and reported again each period until
        // it is corrected. The time was taken before reading, so an edit made during the read
        // shows up at the next check.
        m_levelFileTimeNs = mtime;
        return true;
    } catch (...) {
        LogError("Kordo_EXCEPTION", "CLog::CheckLevelFile");
        return false;
    }
}

bool CLog::UpdateLogLevel() {
    static const char* const where = "CLog::UpdateLogLevel";
    try {
        if (m_levelFile.empty()) {
            LogError(where, "no level file path has been specified");
            return false;
        }
        const char* path = m_levelFile.c_str();
        // The file is closed on every way out, early returns and exceptions included.
        std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path, "re"), fclose);
        if (!f) {
            LogError(where, "error[%d] on opening level file[%s]",
                     static_cast<int>(TranslateSystemErrno(errno)), path);
            return false;
        }
        const size_t keyLen = m_levelKey.size();
        char line[258];  // 256 characters, the LF and the NUL
        while (ReadLine(f.get(), line, sizeof(line))) {
            const char* p = line;
            while (IsLevelFileBlank(*p))
                ++p;
            // The comparison is case-sensitive and by prefix. An empty key would match each line,
            // so it is made to match none.
            if (keyLen == 0 || strncmp(p, m_levelKey.c_str(), keyLen) != 0)
                continue;
            p += keyLen;
            // The key must end here: "Log" does not match a line that starts with "LogLevel=3".
            if (*p != '=' && !IsLevelFileBlank(*p))
                continue;
            while (*p == '=' || IsLevelFileBlank(*p))
                ++p;
            // The first matching line ends the search, whatever it holds.
            const char* end = p + strcspn(p, ",;");
            int level = 0;
            // An unreadable level returns before anything is changed, so the old level stays and
            // no callback runs.
            if (!ParseLevelValue(p, end, &level)) {
                LogError(where, "invalid level value[%s] for key[%s] in file[%s]", Trimmed(p, end).c_str(),
                         m_levelKey.c_str(), path);
                return false;
            }
            SetLogLevel(level);
            // For "Level=3, 5;;7" the level is 3, then the callback gets (1, 5) and (3, 7). The
            // gap still uses up index 2, so later values keep their positions.
            for (int index = 1; *end != '\0'; ++index) {
                // end stands on a separator here, so the next value begins one further. At the end
                // of the line it stands on the NUL and the loop stops.
                const char* begin = end + 1;
                end = begin + strcspn(begin, ",;");
                int value = 0;
                if (IsAllBlank(begin, end))
                    continue;
                if (!ParseLevelValue(begin, end, &value)) {
                    LogError(where, "invalid value[%s] at index[%d] in file[%s]", Trimmed(begin, end).c_str(),
                             index, path);
                    // A bad extra value is logged and passed over, and the result is still true.
                    // The file is therefore not read again until it changes.
                    continue;
                }
                // Runs in the starting caller's thread at the first check and in the watcher's
                // thread afterwards. If it throws, the handler below makes the update count as
                // failed, though the new level is already set.
                if (m_levelCallback)
                    m_levelCallback(index, value);
            }
            // Forced, so the change is recorded even when the new level switches information lines
            // off.
            LogFInfoEV(where, "Log level[%d]", level);
            return true;
        }
        LogError(where, "unable to find level key[%s] in file[%s]", m_levelKey.c_str(), path);
        return false;
    } catch (...) {
        LogError("Kordo_EXCEPTION", "CLog::UpdateLogLevel");
        return false;
    }
}

// The logging families: each overload only gathers its header and hands
// the rest to Write.
#define KORDO_CLOG_FAMILY_IMPL(Name, Fam, Forced)                                                          \
    void CLog::Name(CErrMsgCollector&, const char* where, const char* format, ...) {                       \
        va_list args;                                                                                      \
        va_start(args, format);                                                                            \
        Write(Fam, Forced, Header{where, nullptr, nullptr}, nullptr, 0, false, format, args);              \
        va_end(args);                                                                                      \
    }                                                                                                      \
    void CLog::Name(CErrMsgCollector&, tagMessageToken token, tagMessageResult result, const char* format, \
                    ...) {                                                                                 \
        va_list args;                                                                                      \
        va_start(args, format);                                                                            \
        Write(Fam, Forced, Header{nullptr, &token, &result}, nullptr, 0, false, format, args);             \
        va_end(args);                                                                                      \
    }                                                                                                      \
    void CLog::Name(const char* where, const char* format, ...) {                                          \
        va_list args;                                                                                      \
        va_start(args, format);                                                                            \
        Write(Fam, Forced, Header{where, nullptr, nullptr}, nullptr, 0, false, format, args);              \
        va_end(args);                                                                                      \
    }                                                                                                      \
    void CLog::Name(tagMessageToken token, tagMessageResult result, const char* format, ...) {             \
        va_list args;                                                                                      \
        va_start(args, format);                                                                            \
        Write(Fam, Forced, Header{nullptr, &token, &result}, nullptr, 0, false, format, args);             \
        va_end(args);                                                                                      \
    }

// The F variants skip the level test, and the EV variants also raise an event. Both error variants
// raise one, because kError itself carries it. The overloads taking a CErrMsgCollector ignore it.
// Token and result are passed by address, which works because Write is done with them before it
// returns, and va_end is reached because Write does not throw.
KORDO_CLOG_FAMILY_IMPL(LogError, kError, false)
KORDO_CLOG_FAMILY_IMPL(LogFError, kError, true)
KORDO_CLOG_FAMILY_IMPL(LogWarningEV, kWarningEV, false)
KORDO_CLOG_FAMILY_IMPL(LogFWarningEV, kWarningEV, true)
KORDO_CLOG_FAMILY_IMPL(LogWarning, kWarning, false)
KORDO_CLOG_FAMILY_IMPL(LogFWarning, kWarning, true)
KORDO_CLOG_FAMILY_IMPL(LogInfoEV, kInfoEV, false)
KORDO_CLOG_FAMILY_IMPL(LogFInfoEV, kInfoEV, true)
KORDO_CLOG_FAMILY_IMPL(LogInfo, kInfo, false)
KORDO_CLOG_FAMILY_IMPL(LogFInfo, kInfo, true)
KORDO_CLOG_FAMILY_IMPL(LogDebug, kDebug, false)
KORDO_CLOG_FAMILY_IMPL(LogFDebug, kDebug, true)
KORDO_CLOG_FAMILY_IMPL(LogDetail, kDetail, false)
KORDO_CLOG_FAMILY_IMPL(LogFDetail, kDetail, true)
#undef KORDO_CLOG_FAMILY_IMPL

#define KORDO_CLOG_BINARY_IMPL(Name, Fam)                                                      \
    void CLog::Name(tagMessageToken token, tagMessageResult result, void* data, unsigned size, \
                    const char* format, ...) {                                                 \
        va_list args;                                                                          \
        va_start(args, format);                                                                \
        Write(Fam, false, Header{nullptr, &token, &result}, data, size, true, format, args);   \
        va_end(args);                                                                          \
    }                                                                                          \
    void CLog::Name(const char* where, void* data, unsigned size, const char* format, ...) {   \
        va_list args;                                                                          \
        va_start(args, format);                                                                \
        Write(Fam, false, Header{where, nullptr, nullptr}, data, size, true, format, args);    \
        va_end(args);                                                                          \
    }

KORDO_CLOG_BINARY_IMPL(LogBinaryError, kError)
KORDO_CLOG_BINARY_IMPL(LogBinaryWarning, kWarning)
KORDO_CLOG_BINARY_IMPL(LogBinaryInfo, kInfo)
KORDO_CLOG_BINARY_IMPL(LogBinaryDebug, kDebug)
KORDO_CLOG_BINARY_IMPL(LogBinaryDetail, kDetail)
#undef KORDO_CLOG_BINARY_IMPL

}  // namespace Kordo
