// Collects the traces of MirelApi for tests: install once per process with
// the level wanted, then look for texts. Safe from every library thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace mireltest {

struct Trace {
    int level;
    std::string category;
    std::string text;
};

class TraceLog {
public:
    static TraceLog& Instance() {
        static TraceLog* const log = new TraceLog();  // outlives library threads at exit
        return *log;
    }
    static void Callback(int level, const char* category, const char* text) {
        Instance().Add(level, category != nullptr ? category : "", text != nullptr ? text : "");
    }

    void Add(int level, std::string category, std::string text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_traces.push_back({level, std::move(category), std::move(text)});
    }
    std::vector<Trace> All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_traces;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_traces.clear();
    }
    // Traces whose text contains part.
    int Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const Trace& t : m_traces) {
            n += t.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool Has(const std::string& part) { return Count(part) > 0; }
    // Every text, one per line, for failure messages.
    std::string Dump() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string all;
        for (const Trace& t : m_traces) {
            all += std::to_string(t.level) + " " + t.category + ": " + t.text + "\n";
        }
        return all;
    }

private:
    std::mutex m_mutex;
    std::vector<Trace> m_traces;
};

}  // namespace mireltest
