// CIniFile: the configuration loaders' access to the program's INI file,
// over the platform's profile reader and writer (platform/ini_file.h, which
// tells the file's form).
//
// Threads: any thread; no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tabrix {

// The reader's buffer: a longer value arrives cut to kIniValueSize - 1.
inline constexpr size_t kIniValueSize = 5120;

class CIniFile {
public:
    virtual ~CIniFile() = default;

    // Reads the key (default "") and copies it into dest, cut to
    // capacity - 1 characters; returns the count the reader reported: 0 for
    // a missing or empty key, at most kIniValueSize - 1.
    size_t GetKeyValue(const char* path, const char* section, const char* key, char* dest, size_t capacity);
    // Non-zero when the key was written.
    int SetKeyValue(const char* path, const char* section, const char* key, const char* value);
};

}  // namespace Tabrix
