// The facts about the process that the program reports: its own path, the
// working directory, the local time with milliseconds, the calling thread's
// id and the version texts, which are constants of the build.
//
// Threads: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace Tabrix::Platform {

// The full path of the running program; empty when it cannot be read.
std::string ProgramPath();
// The working directory into *dir: true, or false with *error set to the
// system's error number.
bool WorkingDirectory(std::string* dir, int* error);

struct LocalTime {
    std::tm fields;              // local calendar time
    unsigned short millisecond;  // 0..999
};
LocalTime LocalTimeNow();
// "YYYY-MM-DD HH:MM:SS.mmm" into buf (size 24 or more).
void FormatLocalTime(const LocalTime& t, char* buf, size_t size);

// The kernel id of the calling thread, as the program's texts print it.
uint32_t CurrentThreadId();

// The texts of the program's version resource: "FileVersion",
// "PrivateBuild" (the build date) and "Comments".
const char* FileVersion();
const char* PrivateBuild();
const char* Comments();

}  // namespace Tabrix::Platform
