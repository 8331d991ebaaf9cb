#include "trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "kordo/use_gate.h"

namespace {

// Read on every thread that traces and written by the trace entry functions;
// both are plain values that need no destruction at exit.
std::atomic<MirelApiTraceCallback> g_traceCallback{nullptr};
std::atomic<int> g_traceLevel{MIRELAPI_TRACE_OFF};

// Every call into the application's trace function is a use of this gate,
// and a change of function waits for the uses before it, so that once the
// change returns the old function is neither running nor about to run: an
// application may free what its function writes to. Deliberately never
// destroyed (traces can come from threads that outlive static destruction).
Kordo::CUseGate& CallbackUse() {
    static auto* gate = new Kordo::CUseGate;
    return *gate;
}

// Calls made on this thread from inside the trace function: a trace function
// that traces, or that changes the function, neither counts as a use again
// nor waits for itself.
thread_local int t_insideCallback = 0;

struct InsideCallback {
    InsideCallback() { ++t_insideCallback; }
    ~InsideCallback() { --t_insideCallback; }
    InsideCallback(const InsideCallback&) = delete;
    InsideCallback& operator=(const InsideCallback&) = delete;
};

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
    if (t_insideCallback > 0) {
        callback(level, category, text);
        return;
    }
    const Kordo::CUseGate::Use use(CallbackUse());
    // Changed since the first look: a replaced function must not run now.
    const MirelApiTraceCallback now = g_traceCallback.load();
    if (now == nullptr) {
        return;
    }
    const InsideCallback inside;
    now(level, category, text);
}

void MirelApiStoreTraceCallback(MirelApiTraceCallback callback) {
    g_traceCallback.store(callback);
}

void MirelApiWaitForTraceCalls() {
    if (t_insideCallback == 0) {
        CallbackUse().WaitForEarlierUses();
    }
}

void MirelApiStoreTraceLevel(int level) {
    g_traceLevel.store(level, std::memory_order_relaxed);
}

int busTraceCallback(int level, const char* category, const char* text) {
    MirelApiTrace(level, category, "%s", text != nullptr ? text : "");
    return 1;
}
