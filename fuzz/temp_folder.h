// A fuzz target's own temporary folder, made once and removed at exit, and
// the check that aborts (so that libFuzzer reports the input).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline void Check(bool condition) {
    if (!condition)
        std::abort();
}

// A new folder "<tmp>/<prefix>-XXXXXX", removed with its content at exit.
inline std::filesystem::path MakeTempFolder(const char* prefix) {
    static std::filesystem::path folder;
    std::string dir = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    Check(::mkdtemp(dir.data()) != nullptr);
    folder = dir;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return folder;
}
