#include "trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Read on every thread that traces and written by the trace entry functions;
// both are plain values that need no destruction at exit.
std::atomic<MirelApiTraceCallback> g_traceCallback{nullptr};
std::atomic<int> g_traceLevel{MIRELAPI_TRACE_OFF};

}  // namespace

bool MirelApiTraceEnabled(int level) {
    const int current = g_traceLevel.load(std::memory_order_relaxed);
    return current != MIRELAPI_TRACE_OFF && level <= current &&
           g_traceCallback.load(std::memory_order_relaxed) != nullptr;
}

void MirelApiTrace(int level, const char* category, const char* format, ...) {
    const int current = g_traceLevel.load(std::memory_order_relaxed);
    const MirelApiTraceCallback callback = g_traceCallback.load(std::memory_order_acquire);
    if (callback == nullptr || current == MIRELAPI_TRACE_OFF || level > current) {
        return;
    }
    char text[MIRELAPI_TRACE_MAX_CHARS + 1];
    text[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // Cuts at MIRELAPI_TRACE_MAX_CHARS and always terminates.
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    callback(level, category, text);
}

void MirelApiStoreTraceCallback(MirelApiTraceCallback callback) {
    g_traceCallback.store(callback, std::memory_order_release);
}

void MirelApiStoreTraceLevel(int level) {
    g_traceLevel.store(level, std::memory_order_relaxed);
}

int busTraceCallback(int level, const char* category, const char* text) {
    MirelApiTrace(level, category, "%s", text != nullptr ? text : "");
    return 1;
}
