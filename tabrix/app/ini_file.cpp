/*
 * Passes reads and writes of INI keys to the platform layer, with a fixed local buffer between the
 * reader and the caller's.
 */
#include "app/ini_file.h"

#include <algorithm>
#include <cstring>

#include "app/platform/ini_file.h"

namespace Tabrix {

size_t CIniFile::GetKeyValue(const char* path, const char* section, const char* key, char* dest,
                             size_t capacity) {
    char value[kIniValueSize];
    const size_t count = Platform::ReadProfileString(path, section, key, "", value, sizeof value);
    if (dest != nullptr && capacity > 0) {
        const size_t n = std::min(count, capacity - 1);
        std::memcpy(dest, value, n);
        dest[n] = '\0';
    }
    // Not reduced to what was copied: with capacity 10 and a count of 25, dest gets 9 characters
    // and the caller sees 25.
    return count;
}

int CIniFile::SetKeyValue(const char* path, const char* section, const char* key, const char* value) {
    return Platform::WriteProfileString(path, section, key, value) ? 1 : 0;
}

}  // namespace Tabrix
