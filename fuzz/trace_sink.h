// A trace callback for the fuzz targets: every text the library formats is
// read to its NUL (so a sanitizer sees any text left unterminated), and the
// last ones are kept for the report of a target that gives up waiting;
// with MIREL_FUZZ_TRACE set every text is printed to stderr as well, for a
// look at what one input does. Installing it at the highest level makes
// every trace, with the peer's or the file's bytes in its arguments, part of
// what is fuzzed.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace fuzzinput {

class RecentTraces {
public:
    static RecentTraces& Instance() {
        static RecentTraces* const traces = new RecentTraces();  // library threads may trace at exit
        return *traces;
    }
    void add(int level, const char* category, const char* text) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::snprintf(m_lines[m_next], kChars, "%d %s: %s", level, category, text);
        m_next = (m_next + 1) % kLines;
        m_count += m_count < kLines ? 1 : 0;
    }
    void print() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::fprintf(stderr, "last %zu traces:\n", m_count);
        for (size_t i = 0; i < m_count; ++i) {
            std::fprintf(stderr, "  %s\n", m_lines[(m_next + kLines - m_count + i) % kLines]);
        }
    }

private:
    static constexpr size_t kLines = 64;
    static constexpr size_t kChars = 240;
    std::mutex m_lock;
    char m_lines[kLines][kChars] = {};
    size_t m_next = 0;
    size_t m_count = 0;
};

inline void SinkTrace(int level, const char* category, const char* text) {
    static const bool print = std::getenv("MIREL_FUZZ_TRACE") != nullptr;
    category = category != nullptr ? category : "";
    text = text != nullptr ? text : "";
    RecentTraces::Instance().add(level, category, text);
    if (print) {
        std::fprintf(stderr, "trace %d %s: %s\n", level, category, text);
    }
}

// For a target that gives up: what it waited for, and the last traces.
[[noreturn]] inline void GiveUp(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    RecentTraces::Instance().print();
    std::abort();
}

}  // namespace fuzzinput
