// What the two demo programs share: one printed line per event, the
// library's codes by name, and traces on request.
//
// MIREL_DEMO_TRACE_LEVEL=0..4 in the environment hands the library's traces
// (MIRELAPI_TRACE_ERROR 1 to MIRELAPI_TRACE_DETAILED 4) to a function that
// prints them to standard error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "mirelapi/mirelapi.h"

namespace demo {

// Printed before every line: "[client]   " or "[listener] ".
inline const char* g_prefix = "";

inline std::mutex& PrintLock() {
    static std::mutex lock;
    return lock;
}

// Called from the main thread and from library threads at once.
__attribute__((format(printf, 1, 2))) inline void Print(const char* format, ...) {
    std::lock_guard<std::mutex> lock(PrintLock());
    std::va_list args;
    va_start(args, format);
    std::printf("%s", g_prefix);
    std::vprintf(format, args);
    std::printf("\n");
    std::fflush(stdout);
    va_end(args);
}

// The library's codes by name.
struct CodeName {
    int code;
    const char* name;
};

inline constexpr CodeName kStatuses[] = {
    {MIRELAPI_STATUS_CRASH, "CRASH"},     {MIRELAPI_STATUS_DOWN, "DOWN"}, {MIRELAPI_STATUS_READY, "READY"},
    {MIRELAPI_STATUS_WARNING, "WARNING"}, {MIRELAPI_STATUS_UP, "UP"},
};
inline constexpr CodeName kChains[] = {
    {MIRELAPI_CHAIN_BROKEN, "BROKEN"},
    {MIRELAPI_CHAIN_NO_DATA, "NO_DATA"},
    {MIRELAPI_CHAIN_END, "END"},
    {MIRELAPI_CHAIN_CONTINUE, "CONTINUE"},
};
inline constexpr CodeName kReplies[] = {{MIRELAPI_OK, "OK"}, {MIRELAPI_FAILED, "FAILED"}};

template <size_t N>
std::string NameOf(const CodeName (&names)[N], int code) {
    for (const CodeName& entry : names) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return "unknown (" + std::to_string(code) + ")";
}

inline std::string StatusName(int status) {
    return NameOf(kStatuses, status);
}
inline std::string ChainName(int chain) {
    return NameOf(kChains, chain);
}
inline std::string ReplyName(int reply) {
    return NameOf(kReplies, reply);
}

inline std::string Text(const char* data, int bytes) {
    return data != nullptr && bytes > 0 ? std::string(data, static_cast<size_t>(bytes)) : std::string();
}

inline void PrintTrace(int level, const char* category, const char* text) {
    std::lock_guard<std::mutex> lock(PrintLock());
    std::fprintf(stderr, "%strace %d %s: %s\n", g_prefix, level, category, text);
}

inline void TraceFromEnvironment() {
    const char* level = std::getenv("MIREL_DEMO_TRACE_LEVEL");
    if (level != nullptr && *level != '\0') {
        MirelApi_SetTraceFunction(PrintTrace);
        if (MirelApi_SetTraceLevel(std::atoi(level)) != MIRELAPI_OK) {
            Print("MIREL_DEMO_TRACE_LEVEL must be 0 to 4");
        }
    }
}

}  // namespace demo
