// A fixture for the Tabrix tests: a temporary folder holding the program log
// (set as the process's program log, at DEBUG unless told otherwise) and the
// event-log file, which TABRIX_EVENT_LOG_FILE points to while the fixture
// lives. Helpers read either file back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/platform/event_log.h"
#include "temp_dir.h"

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class TabrixLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv(Tabrix::Platform::kEventLogFileVariable, EventLogPath().c_str(), 1);
        OpenLog(Tabrix::kLogDebug);
    }
    void TearDown() override {
        CloseLog();
        unsetenv(Tabrix::Platform::kEventLogFileVariable);
    }

    void OpenLog(int32_t level, int32_t mode = Tabrix::kLogModeOverwrite, int32_t limitMb = 0) {
        CloseLog();
        m_log = std::make_unique<Tabrix::CLog>();
        ASSERT_EQ(m_log->Initialize(level, mode, LogPath().c_str(), limitMb), 1);
        Tabrix::SetProgramLog(m_log.get());
    }
    void CloseLog() {
        Tabrix::SetProgramLog(nullptr);
        m_log.reset();
    }

    std::string LogPath() const { return m_dir / "Tabrix.log"; }
    std::string EventLogPath() const { return m_dir / "events.log"; }
    std::string LogText() const { return ReadWholeFile(m_log ? m_log->FileName() : LogPath()); }
    std::string EventLogText() const { return ReadWholeFile(EventLogPath()); }

    TempDir m_dir{"tabrix-test"};
    std::unique_ptr<Tabrix::CLog> m_log;
};
