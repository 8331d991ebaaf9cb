// Reading "Tabrix.cfg": the table of keys with their defaults, corrections
// and reports, and the server list.
#include <cstring>
#include <string>

#include "app/bounded_string.h"
#include "app/ini_file.h"
#include "app/log.h"
#include "app/tabrix_app.h"
#include "app/text_utils.h"

namespace Tabrix {

namespace {

// A name's position is the number ReadName returns and m_logLevel takes: "WARNING" gives 2.
// Reordering the list changes what a stored level means, and the count of 5 passed in
// LoadLogFileConfig must follow its length.
constexpr const char* kLevelNames[] = {"NO_LOG", "ERROR", "WARNING", "INFO", "DEBUG"};
constexpr const char* kModeNames[] = {"OVERWRITE", "APPEND", "SESSION"};
// Unlike the two lists above, the stored level is the position plus one: "ERROR" gives 1 and
// "DETAILED" 4, which leaves 0 free to mean that no name matched.
constexpr const char* kTraceNames[] = {"ERROR", "INFO", "DEBUG", "DETAILED"};

// A trimmed value; true when the key is present and not empty.
bool ReadValue(const std::string& path, const char* section, const char* key, std::string* value) {
    CIniFile ini;
    char buffer[kIniValueSize];
    ini.GetKeyValue(path.c_str(), section, key, buffer, sizeof buffer);
    *value = TrimSpaces(buffer);
    // A blank key counts as absent. On false the output is the empty text, so a caller that reuses
    // one string for several keys does not keep the text of the key before.
    return !value->empty();
}

void Warn(const std::string& text) {
    ReportWarningEventEx(kEventIdPostManager, text.c_str());
}

void Error(const std::string& text) {
    ReportErrorEventEx(kEventIdPostManager, text.c_str());
}

std::string Missing(const char* key, const char* section, const std::string& path) {
    return FormatText("Unable to find key \"%s\" in section [%s] of file \"%s\"", key, section, path.c_str());
}

std::string Invalid(const char* key, const char* section, const std::string& path) {
    return FormatText("Invalid key \"%s\" in section [%s] of file \"%s\"", key, section, path.c_str());
}

// A number whose absence or 0 (or a value outside [min, max]) is reported
// and replaced with the default.
int32_t ReadCount(const std::string& path, const char* key, int32_t fallback, int32_t min, int32_t max) {
    std::string text;
    const bool present = ReadValue(path, kGenericSection, key, &text);
    const int32_t value = DecimalToInt32(text.c_str());
    // Both limits are included. The presence test is needed only for the report's sake of one
    // path: an absent key, a 0 and a value out of range all end in the same warning and default.
    if (present && value != 0 && value >= min && value <= max)
        return value;
    Warn(Invalid(key, kGenericSection, path) + FormatText(". Value %d will be used", fallback));
    return fallback;
}

// A name of the list: its index, or the previous one (reported).
int32_t ReadName(const std::string& path, const char* key, const char* const* names, int32_t count,
                 int32_t previous) {
    std::string text;
    if (!ReadValue(path, kLogSection, key, &text)) {
        // The previous index is used to read the list for the report, here and below, so it must
        // already be a valid position in the list.
        Warn(Missing(key, kLogSection, path) + FormatText(". Value \"%s\" will be used", names[previous]));
        return previous;
    }
    for (int32_t i = 0; i < count; ++i)
        if (text == names[i])
            return i;
    // The comparison is exact, so "info" does not match "INFO" and ends here.
    Warn(FormatText(
        "Invalid value \"%s\" in key \"%s\" in section [%s] of file \"%s\". Value \"%s\" will be used",
        text.c_str(), key, kLogSection, path.c_str(), names[previous]));
    return previous;
}

}  // namespace

// The path is stored before anything is read, because LoadLogFileConfig and
// ExtractServerParameters take it from m_configPath and not from an argument.
int CTabrixApp::LoadRegistryConfig(const std::string& configPath) {
    m_configPath = configPath;
    ReportInfoEvent(FormatText("CTabrixApp::LoadRegistryConfig(): path:[%s]", configPath.c_str()).c_str());
    return LoadLogFileConfig();
}

// Returns 1 only when at least one server could be read. A missing or invalid TCP_PORT_LSNR, a
// missing SERVER_LIST and a log path that is too long end the load with 0; other keys fall back to
// a value with a warning. Settings stored before a failure keep their new values.
int CTabrixApp::LoadLogFileConfig() {
    try {
        const std::string& path = m_configPath;
        std::string text;

        if (ReadValue(path, kGenericSection, "MIRELAPI_CONFIG_FILE", &text))
            ReportInfoEvent(FormatText("CTabrixApp::INI_KEY_MIRELAPI_CONFIG_FILE: path:[%s/config/%s]",
                                       m_parentFolder.c_str(), text.c_str())
                                .c_str());
        else
            Warn(Missing("MIRELAPI_CONFIG_FILE", kGenericSection, path));

        // A cell size outside the sane range would make buffers of no or
        // of huge size.
        m_cacheMaxBufSize = ReadCount(path, "CACHE_MAX_BUF_SIZE", kDefaultCacheMaxBufSize,
                                      kCacheMaxBufSizeMin, kCacheMaxBufSizeMax);
        // The size goes to new CBoundedStrings from here on. One made earlier keeps its capacity,
        // which is fixed in its constructor.
        SetCacheMaxBufSize(m_cacheMaxBufSize);

        if (ReadValue(path, kGenericSection, "MULTI_PROCESSOR", &text)) {
            // A nonzero number is stored as 1, so 2 and 1 mean the same.
            m_multiProcessor = DecimalToInt32(text.c_str()) != 0 ? 1 : 0;
        } else {
            m_multiProcessor = 1;
            Warn(Invalid("MULTI_PROCESSOR", kGenericSection, path) + ". Value TRUE will be used");
        }

        // The whole int32 range is passed as limits, so only an absent or zero value is replaced
        // with 10.
        m_threadPoolCount = ReadCount(path, "THREAD_POOL_COUNT", 10, INT32_MIN, INT32_MAX);

        if (!ReadValue(path, kGenericSection, "TCP_PORT_LSNR", &text)) {
            Error(Invalid("TCP_PORT_LSNR", kGenericSection, path) + ". . Invalid configuration file");
            return 0;
        }
        m_tcpPortLsnr = DecimalToInt32(text.c_str());
        if (m_tcpPortLsnr <= 0 || m_tcpPortLsnr > 65535) {
            Error(Invalid("TCP_PORT_LSNR", kGenericSection, path) + ". Invalid configuration file");
            return 0;
        }

        if (!ReadValue(path, kGenericSection, "SERVER_LIST", &m_serverList)) {
            Error(Invalid("SERVER_LIST", kGenericSection, path) + ". Invalid configuration file");
            return 0;
        }

        if (!ReadValue(path, kGenericSection, "SERVICE_ID", &m_serviceId)) {
            m_serviceId = "120";
            Warn(Missing("SERVICE_ID", kGenericSection, path) + ". Value \"120\" will be used");
        }

        // Each key is paired with the address of its field, so both go through the same steps. A
        // value below 1 is raised to 1 without a report; only an absent key is reported.
        for (auto [key, field] : {std::pair{"WAIT_CONNEXC_TIME", &m_waitConnexcTime},
                                  std::pair{"MAX_NUM_ATTEMP_CONNEXC", &m_maxNumAttempConnexc}}) {
            if (ReadValue(path, kGenericSection, key, &text)) {
                *field = DecimalToInt32(text.c_str());
                if (*field < 1)
                    *field = 1;
            } else {
                *field = 1;
                Warn(Invalid(key, kGenericSection, path) + ". Value 1 will be used");
            }
        }

        if (ReadValue(path, kLogSection, "LOG_FILE", &text)) {
            const std::string file = m_parentFolder + "/log/" + text;
            // A path that does not fit would open another file.
            if (file.size() > kLogFileNameMax) {
                Error(Invalid("LOG_FILE", kLogSection, path) + ". Invalid configuration file");
                return 0;
            }
            // The name is stored only after the length check, so a refused path leaves the earlier
            // one in place.
            m_logFile = file;
            ReportInfoEvent(FormatText("CTabrixApp::INI_KEY_LOG_FILE: path:[%s]", file.c_str()).c_str());
        } else {
            Warn(Missing("LOG_FILE", kLogSection, path) +
                 FormatText(". Value \"%s\" will be used", m_logFile.c_str()));
        }

        // The current level and mode serve as fallback, so an absent or unknown name leaves them
        // as they were.
        m_logLevel = ReadName(path, "LOG_LEVEL", kLevelNames, 5, m_logLevel);
        m_logMode = ReadName(path, "LOG_MODE", kModeNames, 3, m_logMode);

        // When the key is absent the text is empty, so the presence flag, not the number, decides.
        // A value of 0 is treated as absent, and 250 is lowered to 200.
        const bool sizePresent = ReadValue(path, kLogSection, "MAX_FILE_SIZE_MB", &text);
        m_logSizeLimitMb = DecimalToInt32(text.c_str());
        if (!sizePresent || m_logSizeLimitMb == 0) {
            m_logSizeLimitMb = 0;
            Warn(Missing("MAX_FILE_SIZE_MB", kLogSection, path) + ". Parameter will be ignored");
        } else if (m_logSizeLimitMb > 200) {
            m_logSizeLimitMb = 200;
            Warn(FormatText(
                "Value for key \"%s\" in section [%s] of file \"%s\" is too high. Value 200MB will be used",
                "MAX_FILE_SIZE_MB", kLogSection, path.c_str()));
        }

        m_mirelApiLogLevel = 1;
        if (ReadValue(path, kLogSection, "MIRELAPI_LOG_LEVEL", &text)) {
            int32_t level = 0;
            // The loop ends at the first match, since level is then no longer 0: "INFO" is found
            // at position 1 and gives 2.
            for (int32_t i = 0; i < 4 && level == 0; ++i)
                if (text == kTraceNames[i])
                    level = i + 1;
            if (level == 0)
                Warn(FormatText(
                    "Value for key \"%s\" in section [%s] of file \"%s\" is not valid. Level trace Error "
                    "will be used",
                    "MIRELAPI_LOG_LEVEL", kLogSection, path.c_str()));
            else
                m_mirelApiLogLevel = level;
        } else {
            Warn(Missing("MIRELAPI_LOG_LEVEL", kLogSection, path) + ". Level trace Error will be used");
        }

        // The server list comes last and its result is that of the whole load.
        return ExtractServerParameters(false);
    } catch (...) {
        Error("Exception handled in CTabrixApp::LoadLogFileConfig()");
        return 0;
    }
}

// Cuts m_serverList at each ';' and reads the address and port of each named section. With "A;
// B;;C" the names are A, B and C at positions 0, 1 and 2. A server with a bad address or port is
// reported and left out, and the others are still loaded.
int CTabrixApp::ExtractServerParameters(bool fromReload) {
    ReportInfoEvent("CTabrixApp::ExtractServerParameters. Preparing configuration Server List.");
    // The old servers go first, so a result of 0 leaves the list empty.
    m_servers.clear();
    int32_t position = 0;
    size_t start = 0;
    // The bound is inclusive so that a list ending in ';' yields one last empty piece, which is
    // skipped. After the last piece start is size + 1, which ends the loop.
    while (start <= m_serverList.size()) {
        size_t end = m_serverList.find(';', start);
        if (end == std::string::npos)
            end = m_serverList.size();
        std::string name = m_serverList.substr(start, end - start);
        start = end + 1;
        name = TrimSpaces(name.data());
        if (name.empty())
            continue;
        CServerConfig server;
        // The position is taken before the checks, so a rejected server still uses one: if B of
        // "A;B;C" is rejected, A has 0 and C has 2.
        server.m_position = position++;
        server.m_sectionName = name;
        std::string port;
        const bool hasAddress = ReadValue(m_configPath, name.c_str(), "TCP_IP", &server.m_address);
        // The port is not read when the address is missing. It then stays empty, and the report
        // names TCP_IP, the first key at fault.
        const bool hasPort = hasAddress && ReadValue(m_configPath, name.c_str(), "CFG_TCP_PORT", &port);
        server.m_port = DecimalToInt32(port.c_str());
        if (!hasAddress || !hasPort || server.m_port <= 0 || server.m_port > 65535) {
            Error(Invalid(hasAddress ? "CFG_TCP_PORT" : "TCP_IP", name.c_str(), m_configPath) +
                  ". Enable to load server configuration");
            continue;
        }
        // A name listed twice ends as one entry, holding the later position.
        m_servers[CKeyString(name.c_str())] = server;
    }
    if (!m_servers.empty())
        return 1;
    static const char kEmpty[] = "CTabrixApp::ExtractServerParameters(): Configuration Server List is empty";
    if (fromReload)
        LogFormatted(kLogError, kEventIdPostManager, "%s", kEmpty);
    else
        ReportErrorEventEx(kEventIdPostManager, kEmpty);
    return 0;
}

}  // namespace Tabrix
