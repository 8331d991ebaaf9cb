// CTabrixApp: the program's application object. It runs the start-up steps
// (InitInstance), holds the configuration values read from "Tabrix.cfg" and
// the login data, and is read by the rest of the program through TheApp().
//
// The configuration file is "<parent>/config/Tabrix.cfg", where <parent> is
// the folder above the program's folder. While it is read the program log is
// not open yet, so its reports go to the event log (event id 100).
//
// Threads: start-up runs on the main thread before any other thread exists;
// the configuration values are written only then (and by ReLoadLogFileConfig
// on the main thread). The login data are written by the main thread and the
// spread manager and read by the connection's callback threads: they are
// guarded by a lock of their own, and the password is wiped when replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/dialog_host.h"
#include "app/key_string.h"
#include "app/ui_port.h"

namespace Tabrix {

namespace Host {
class RunningTable;
}

// Makes the spreadsheet host from the configuration file at configPath:
// null, with *why saying why, when none can be made.
using SpreadsheetHostMaker =
    std::function<std::shared_ptr<Host::RunningTable>(const std::string& configPath, std::string* why)>;

// One configuration server: its place in SERVER_LIST, its section, TCP_IP
// and CFG_TCP_PORT.
struct CServerConfig {
    int32_t m_position = 0;
    std::string m_sectionName;
    std::string m_address;
    int32_t m_port = 0;
};

using ServerMap = std::map<CKeyString, CServerConfig>;

inline constexpr size_t kLoginValueMax = 255;   // user, password, member
inline constexpr size_t kConfigPathMax = 263;   // the configuration file's path
inline constexpr size_t kLogFileNameMax = 511;  // the log file's path
inline constexpr int32_t kCacheMaxBufSizeMin = 16;
inline constexpr int32_t kCacheMaxBufSizeMax = 1048576;

inline constexpr const char* kGenericSection = "GENERIC_SETTINGS";
inline constexpr const char* kLogSection = "LOG_SETTINGS";
inline constexpr const char* kConnectionSection = "CONNECTION_SETTINGS";
inline constexpr const char* kPasswordKey = "ZELXLS_PASSWORD";

// The exit statuses of the program.
enum ExitStatus : int {
    kExitDone = 0,
    kExitAlreadyRunning = 0,
    kExitFailed = 1,     // any step that failed, the missing main dialog included
    kExitCancelled = 2,  // the login prompt was cancelled
};

class CTabrixApp {
public:
    CTabrixApp() = default;
    CTabrixApp(const CTabrixApp&) = delete;
    CTabrixApp& operator=(const CTabrixApp&) = delete;

    // The start-up steps; the process's exit status. host runs the main
    // dialog; null runs it on the headless loop.
    int InitInstance(int argc, char** argv, UiPort& ui, DialogHost* host = nullptr);

    // Step 7: the path reported and kept, then the table of keys and the
    // server list. 1 when the file is valid, 0 when not (reported).
    int LoadRegistryConfig(const std::string& configPath);
    int LoadLogFileConfig();
    // fromReload: the empty-list error goes to the program log.
    int ExtractServerParameters(bool fromReload);
    // Step 10: the login data from the file, or from the command line.
    int LoadGlobalConfig();
    void ExtractLoginParameters(const std::string& commandLine);
    // Step 11: kDialogOk or kDialogCancel.
    int DoLogon(UiPort& ui);
    // The prompt filled with *fields; on OK the values are kept (user and
    // member in capitals) and saved, or three empty values saved when
    // "Save Connection data" was not ticked. kDialogOk or kDialogCancel.
    int PromptLogon(UiPort& ui, LoginFields* fields);
    int SaveConnectionData(const std::string& file, const std::string& user, const std::string& password,
                           const std::string& member, UiPort& ui);
    int ReLoadLogFileConfig();

    // The login data, copied under their lock.
    void GetLogin(std::string* user, std::string* password, std::string* member);
    void SetLogin(const std::string& user, const std::string& password, const std::string& member);
    bool AutoLogon() const { return m_autoLogon; }

    // Configuration values (written at start-up only).
    int32_t m_cacheMaxBufSize = 256;
    int32_t m_multiProcessor = 1;
    int32_t m_threadPoolCount = 10;
    int32_t m_tcpPortLsnr = 0;
    std::string m_serviceId = "120";
    std::string m_serverList;
    int32_t m_waitConnexcTime = 1;
    int32_t m_maxNumAttempConnexc = 1;
    // Makes the spreadsheet host of the configuration model (the program
    // sets it; without one no model is made).
    SpreadsheetHostMaker m_hostMaker;
    int32_t m_logLevel = 1;
    int32_t m_logMode = 0;
    std::string m_logFile = "./Tabrix.log";
    int32_t m_logSizeLimitMb = 0;
    int32_t m_mirelApiLogLevel = 1;
    ServerMap m_servers;
    std::string m_configPath;
    std::string m_parentFolder;
    bool m_autoLogon = false;

private:
    std::mutex m_loginLock;
    std::string m_user;
    std::string m_password;
    std::string m_member;
};

CTabrixApp& TheApp();

// The parent folder of the program's folder; empty when the program's path
// is unknown.
std::string ParentFolderOf(const std::string& programPath);

// The value of a command-line item: the first occurrence of key (with its
// "="), from after "=" to the first ";" from the value's second character
// on; [*begin, *end) is its place in the line. Empty when no ";" follows.
std::string CommandLineValue(const std::string& line, const char* key, size_t* begin, size_t* end);

// The trace function given to MirelApi: its texts into the program log.
void MirelApiTraceCallback(int level, const char* category, const char* text);

}  // namespace Tabrix
