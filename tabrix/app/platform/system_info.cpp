/*
 * Wraps Linux and libc calls for process facts; LocalTimeNow fills the struct that FormatLocalTime
 * prints, and the version texts are build-time macros.
 */
#include "app/platform/system_info.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "kordo/threads.h"

namespace Tabrix::Platform {

std::string ProgramPath() {
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // readlink adds no terminating zero, so the string is built from n; an error or an empty
    // result gives an empty path.
    if (n <= 0)
        return std::string();
    return std::string(buf.data(), static_cast<size_t>(n));
}

bool WorkingDirectory(std::string* dir, int* error) {
    std::vector<char> buf(PATH_MAX + 1);
    if (::getcwd(buf.data(), buf.size()) == nullptr) {
        *error = errno;
        return false;
    }
    *dir = buf.data();
    return true;
}

LocalTime LocalTimeNow() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    LocalTime t{};
    localtime_r(&now.tv_sec, &t.fields);
    // Whole milliseconds, cut off and not rounded: 999999999 ns gives 999, so the value stays
    // within three digits.
    t.millisecond = static_cast<unsigned short>(now.tv_nsec / 1000000);
    return t;
}

void FormatLocalTime(const LocalTime& t, char* buf, size_t size) {
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &t.fields);
    // 19 characters of date, the point, three digits and the end zero make 24 bytes.
    std::snprintf(buf, size, "%s.%03hu", date, t.millisecond);
}

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(Kordo::CurrentThreadID());
}

const char* FileVersion() {
    return TABRIX_FILE_VERSION;
}

const char* PrivateBuild() {
    return TABRIX_PRIVATE_BUILD;
}

const char* Comments() {
    return TABRIX_COMMENTS;
}

}  // namespace Tabrix::Platform
