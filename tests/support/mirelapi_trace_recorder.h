// A test scope that routes the library's traces into mireltest::TraceLog at
// the level wanted, starting empty, and finds lines by text and level. The
// routing ends with the scope; tests join their threads before that.
#pragma once

#include <string>
#include <vector>

#include "mirelapi_traces.h"
#include "trace.h"

using MirelApiTraceLine = mireltest::Trace;

class MirelApiTraceRecorder {
public:
    explicit MirelApiTraceRecorder(int level = MIRELAPI_TRACE_DETAILED) {
        mireltest::TraceLog::Instance().Clear();
        MirelApiStoreTraceLevel(level);
        MirelApiStoreTraceCallback(&mireltest::TraceLog::Callback);
    }
    ~MirelApiTraceRecorder() {
        MirelApiStoreTraceCallback(nullptr);
        MirelApiStoreTraceLevel(MIRELAPI_TRACE_OFF);
    }
    MirelApiTraceRecorder(const MirelApiTraceRecorder&) = delete;
    MirelApiTraceRecorder& operator=(const MirelApiTraceRecorder&) = delete;

    std::vector<MirelApiTraceLine> Lines() const { return mireltest::TraceLog::Instance().All(); }
    void Clear() { mireltest::TraceLog::Instance().Clear(); }
    // How many lines contain text (and have this level, when level >= 0).
    int Count(const std::string& text, int level = -1) const {
        int n = 0;
        for (const MirelApiTraceLine& l : Lines())
            if ((level < 0 || l.level == level) && l.text.find(text) != std::string::npos)
                ++n;
        return n;
    }
    bool Has(const std::string& text, int level = -1) const { return Count(text, level) > 0; }
};
