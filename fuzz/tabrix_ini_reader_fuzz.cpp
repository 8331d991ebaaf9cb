// Fuzz target of the INI reader and writer on a real file. Input: section,
// NUL, key, NUL, value, NUL, then the file's content. The reader's count is
// what it copied, within its buffer; after a write that succeeds, the
// reader returns the value written (when the reader would not strip it).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/ini_file.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

std::string g_path;

std::string_view NextPart(std::string_view* rest) {
    const size_t end = rest->find('\0');
    const std::string_view part = rest->substr(0, end);
    *rest = end == std::string_view::npos ? std::string_view() : rest->substr(end + 1);
    return part;
}

// Whether the reader gives the value back exactly as written.
bool ReadsBackAsIs(std::string_view value) {
    if (value.size() > Tabrix::kIniValueSize - 1)
        return false;
    if (!value.empty() &&
        (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
        return false;
    return !(value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
             value.back() == value.front());
}

void CleanUp() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(g_path).parent_path(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string dir = (std::filesystem::temp_directory_path() / "tabrix-ini-fuzz-XXXXXX").string();
    Check(::mkdtemp(dir.data()) != nullptr);
    g_path = dir + "/Tabrix.cfg";
    std::atexit(CleanUp);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string section(NextPart(&rest));
    const std::string key(NextPart(&rest));
    const std::string value(NextPart(&rest));
    {
        std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
        out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
    }
    Tabrix::CIniFile ini;
    std::string dest(Tabrix::kIniValueSize, '\0');
    const size_t count =
        ini.GetKeyValue(g_path.c_str(), section.c_str(), key.c_str(), dest.data(), dest.size());
    Check(count < Tabrix::kIniValueSize && std::strlen(dest.c_str()) == count);

    if (ini.SetKeyValue(g_path.c_str(), section.c_str(), key.c_str(), value.c_str()) != 0 &&
        ReadsBackAsIs(value)) {
        const size_t again =
            ini.GetKeyValue(g_path.c_str(), section.c_str(), key.c_str(), dest.data(), dest.size());
        Check(again == value.size() && value == dest.c_str());
    }
    return 0;
}
