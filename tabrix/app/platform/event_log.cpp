/*
 * Turns an entry into one escaped line and sends it to a file, opened and closed again for each
 * entry, or to syslog, whose connection is set up once at the first entry that needs it.
 */
#include "app/platform/event_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app/platform/system_info.h"
#include "app/platform/visible_text.h"

namespace Tabrix::Platform {

namespace {

struct TypeInfo {
    int priority;
    const char* name;
};

TypeInfo InfoOf(EventType type) {
    switch (type) {
        case EventType::Error:
            return {LOG_ERR, "ERROR"};
        case EventType::Warning:
            return {LOG_WARNING, "WARNING"};
        case EventType::Information:
            break;
    }
    return {LOG_INFO, "INFORMATION"};
}

void WriteToFile(const char* path, const TypeInfo& info, int32_t eventId, const std::string& text) {
    char stamp[64];
    FormatLocalTime(LocalTimeNow(), stamp, sizeof stamp);
    std::string line = std::string(stamp) + " " + info.name + " [" + std::to_string(eventId) + "] ";
    line += text;
    line += '\n';
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. Mode 0600
    // counts only when the file is created here; an existing file keeps its own.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // O_APPEND writes one line in one piece, even from several processes.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

void WriteEventLog(EventType type, int32_t eventId, const char* text) {
    const TypeInfo info = InfoOf(type);
    const std::string visible = VisibleText(text);
    const char* path = std::getenv(kEventLogFileVariable);
    if (path != nullptr && *path != '\0') {
        WriteToFile(path, info, eventId, visible);
        return;
    }
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("Tabrix", LOG_PID, LOG_USER); });
    // The text is an argument of a fixed format, so a percent sign in it is printed, not
    // interpreted.
    syslog(info.priority, "[%d] %s", eventId, visible.c_str());
}

}  // namespace Tabrix::Platform
