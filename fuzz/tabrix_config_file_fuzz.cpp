// Fuzz target of "Tabrix.cfg" and the command line as the program reads
// them at start-up. Input: the command line, NUL, then the file's content.
// The loaders must end with a valid or invalid result, never worse; what
// they keep stays within the program's bounds.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/tabrix_app.h"
#include "temp_folder.h"

namespace {

std::filesystem::path g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = MakeTempFolder("tabrix-config-fuzz");
    // No syslog, no keyring: reports to nowhere, keys of a folder of our own.
    ::setenv("TABRIX_EVENT_LOG_FILE", "/dev/null", 1);
    ::setenv("XDG_CONFIG_HOME", (g_dir / "config-home").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string commandLine(input.substr(0, split));
    const std::string_view file =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    const std::string path = (g_dir / "Tabrix.cfg").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    Tabrix::CTabrixApp app;
    app.m_parentFolder = g_dir.string();
    if (app.LoadRegistryConfig(path) == 1) {
        Check(!app.m_servers.empty());
        Check(app.m_tcpPortLsnr > 0 && app.m_tcpPortLsnr <= 65535);
        Check(app.m_cacheMaxBufSize >= Tabrix::kCacheMaxBufSizeMin &&
              app.m_cacheMaxBufSize <= Tabrix::kCacheMaxBufSizeMax);
        Check(app.m_logSizeLimitMb <= 200 && app.m_logFile.size() <= Tabrix::kLogFileNameMax);
        Check(app.m_mirelApiLogLevel >= 1 && app.m_mirelApiLogLevel <= 4);
    }
    Check(app.LoadGlobalConfig() == 1);
    app.ExtractLoginParameters(commandLine);
    std::string user, password, member;
    app.GetLogin(&user, &password, &member);
    Check(user.size() <= Tabrix::kLoginValueMax && password.size() <= Tabrix::kLoginValueMax &&
          member.size() <= Tabrix::kLoginValueMax);
    return 0;
}
