// The start-up steps of the program, numbered as the exception report
// counts them, and the routing of MirelApi's trace into the program log.
#include "app/tabrix_app.h"

#include "app/headless_loop.h"
#include "app/tabrix_dlg.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/log.h"
#include "app/platform/single_instance.h"
#include "app/platform/system_info.h"
#include "app/platform/user_protect.h"
#include "mirelapi/mirelapi.h"

namespace Tabrix {

namespace {

// The command line as one text: the arguments joined with blanks. A
// password item's value is overwritten in the arguments at once, so that
// other users no longer see it in the process list.
std::string KeepCommandLine(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += ' ';
        line += argv[i];
    }
    size_t begin;
    size_t end;
    CommandLineValue(line, "PASSWORD=", &begin, &end);
    // No password item was located, so there is nothing to overwrite.
    if (begin == std::string::npos)
        return line;
    // offset is where argument i starts in the joined line. With the arguments "USER=ann;" and
    // "PASSWORD=abc;" the value is at [19, 22) of the line and the second argument starts at 10,
    // so its characters 9 to 11 become 'x'. A value with blanks that spans several arguments is
    // overwritten in each of them.
    size_t offset = 0;
    for (int i = 1; i < argc; ++i) {
        const size_t length = std::strlen(argv[i]);
        for (size_t at = std::max(begin, offset); at < std::min(end, offset + length); ++at)
            argv[i][at - offset] = 'x';
        // The extra 1 is the blank that joined the arguments.
        offset += length + 1;
    }
    return line;
}

}  // namespace

CTabrixApp& TheApp() {
    static CTabrixApp app;
    return app;
}

std::string ParentFolderOf(const std::string& programPath) {
    if (programPath.empty())
        return std::string();
    // The first parent_path drops the program's name, the second its folder:
    // "/opt/tabrix/bin/Tabrix" gives "/opt/tabrix".
    return std::filesystem::path(programPath).parent_path().parent_path().string();
}

void MirelApiTraceCallback(int level, const char* category, const char* text) {
    // Detailed traces share the debug level, and a level that matches none of the four constants
    // is logged as a warning so that it is not lost among debug lines.
    const int32_t logLevel = level == MIRELAPI_TRACE_ERROR  ? kLogError
                             : level == MIRELAPI_TRACE_INFO ? kLogInfo
                             : level == MIRELAPI_TRACE_DEBUG || level == MIRELAPI_TRACE_DETAILED
                                 ? kLogDebug
                                 : kLogWarning;
    LogFormatted(logLevel, kEventIdNone, "[MIRELAPI-LOG]: %s: %s", category != nullptr ? category : "",
                 text != nullptr ? text : "");
}

int CTabrixApp::ReLoadLogFileConfig() {
    const int valid = LoadLogFileConfig();
    CLog* log = ProgramLog();
    if (log == nullptr) {
        log = new CLog();
        SetProgramLog(log);
    }
    // The log is initialised again with the current values whether or not the file was valid;
    // valid is only passed back to the caller.
    log->Initialize(m_logLevel, m_logMode, m_logFile.c_str(), m_logSizeLimitMb);
    MirelApi_SetTraceLevel(m_mirelApiLogLevel);
    return valid;
}

int CTabrixApp::InitInstance(int argc, char** argv, UiPort& ui, DialogHost* host) {
    // Set before each step's work, so that the handler at the end can name the step that threw: an
    // exception while the log is made is reported as Step=8.
    int step = 0;
    // Declared outside the try block, as is the log, so that it lives until this function returns
    // and not only until a step fails.
    Platform::SingleInstance instance;
    std::unique_ptr<CLog> log;
    // Does nothing while no log exists, so the exception handler can call it after any step.
    // MirelApi's callback and the program's log pointer are withdrawn before the object they write
    // to is destroyed.
    auto endLog = [&] {
        if (log) {
            MirelApi_SetTraceFunction(nullptr);
            SetProgramLog(nullptr);
            log.reset();  // writes "Stop  session"
        }
    };
    try {
        step = 1;  // COM: nothing to initialise on this platform

        step = 2;
        std::string error;
        switch (instance.Acquire(
            [] {
                LogFormatted(kLogInfo, kEventIdNone, "%s",
                             "Activation asked for by another start of the program");
            },
            &error)) {
            case Platform::SingleInstance::Result::First:
                break;
            case Platform::SingleInstance::Result::Activated:
                ReportInfoEvent("An application instance is already running");
                return kExitAlreadyRunning;
            case Platform::SingleInstance::Result::NotFound:
                ReportInfoEvent("An application instance is already running");
                ReportErrorEvent("Running instance not found");
                return kExitFailed;
            case Platform::SingleInstance::Result::Failed:
                ReportErrorEvent(
                    FormatText("CTabrixApp::InitInstance(): single-instance lock failed: %s", error.c_str())
                        .c_str());
                return kExitFailed;
        }

        step = 3;
        std::string commandLine = KeepCommandLine(argc, argv);

        step = 4;
        const char* version = Platform::FileVersion();
        const char* build = Platform::PrivateBuild();
        const char* comments = Platform::Comments();

        step = 5;
        std::string workDir;
        int cwdError = 0;
        if (!Platform::WorkingDirectory(&workDir, &cwdError)) {
            // An unknown working directory does not stop the start; the session report shows "?"
            // in its place.
            workDir = "?";
            ReportErrorEventEx(
                kEventIdScreen,
                FormatText("MyGetCurrentDirectory(): GetCurrentDirectory() failed. GetLastError()=%d",
                           cwdError)
                    .c_str());
        }
        m_parentFolder = ParentFolderOf(Platform::ProgramPath());
        const std::string configPath = m_parentFolder + "/config/Tabrix.cfg";
        ReportInfoEvent(
            FormatText("Start session\r\n\r\nVersion: %s\r\nBuild date: %s\r\nComments: %s\r\nWorking "
                       "directory: \"%s\"\r\nConfig file: \"%s\"",
                       version, build, comments, workDir.c_str(), configPath.c_str())
                .c_str());
        // Tested after the session report, so the event log already shows the path that is refused
        // here.
        if (m_parentFolder.empty() || configPath.size() > kConfigPathMax) {
            ReportErrorEventEx(
                kEventIdPostManager,
                FormatText("CTabrixApp::InitInstance(): the configuration file's path \"%s\" is empty "
                           "or longer than %zu characters",
                           configPath.c_str(), kConfigPathMax)
                    .c_str());
            return kExitFailed;
        }

        step = 6;
        // Set before step 7 reads the file: step 8 opens the log with these values unless the
        // reading has replaced them.
        m_logLevel = kLogError;
        m_logMode = kLogModeOverwrite;
        m_logFile = "./Tabrix.log";

        step = 7;
        // No endLog is needed on this way out, since the log is only made in step 8.
        if (LoadRegistryConfig(configPath) == 0)
            return kExitFailed;

        step = 8;
        log = std::make_unique<CLog>();
        log->Initialize(m_logLevel, m_logMode, m_logFile.c_str(), m_logSizeLimitMb);
        // Registered only once Initialize has run, so that no line is written through a log
        // without its settings.
        SetProgramLog(log.get());

        step = 9;
        if (MirelApi_SetTraceFunction(MirelApiTraceCallback) != 1)
            LogFormatted(kLogError, kEventIdNone, "%s",
                         "CGlobalManager::Init: MirelApi_SetTraceFunction failed");
        MirelApi_SetTraceLevel(m_mirelApiLogLevel);
        {
            // The strings serve as plain character buffers of kLogTextSize; c_str() below prints
            // them up to the first null character.
            std::string apiVersion(kLogTextSize, '\0');
            std::string apiDate(kLogTextSize, '\0');
            std::string apiBuild(kLogTextSize, '\0');
            if (MirelApi_GetVersion(apiVersion.data(), apiDate.data(), apiBuild.data(), kLogTextSize) == 1)
                LogFormatted(kLogInfo, kEventIdNone, " MIRELAPI version[%s]. date[%s] build[%s]",
                             apiVersion.c_str(), apiDate.c_str(), apiBuild.c_str());
        }

        step = 10;
        // One argument of whatever kind is enough to take the login data from the command line;
        // LoadGlobalConfig is then not called here.
        if (!commandLine.empty())
            ExtractLoginParameters(commandLine);
        else
            LoadGlobalConfig();
        // This copy still held the password in clear after step 3 had masked the arguments.
        Platform::WipeSecret(commandLine);

        step = 11;
        if (DoLogon(ui) != kDialogOk) {
            LogFormatted(kLogInfo, kEventIdNone, "%s", "CTabrixApp::InitInstance(): login cancelled");
            endLog();
            return kExitCancelled;
        }

        step = 12;
        int status = kExitFailed;
        {
            // The loop outlives the dialog (see DoModal).
            CTabrixDlg* running = nullptr;
            // The callback reads running when it is called, not now. It is null until the dialog
            // exists, so the loop must not run before it is set below.
            HeadlessLoop loop([&running] { running->PostClose(); });
            CTabrixDlg dialog(ui, m_autoLogon, configPath);
            dialog.SetHostMaker(m_hostMaker);
            running = &dialog;
            status = host != nullptr ? host->RunDialog(dialog) : dialog.DoModal(loop, nullptr);
        }

        // The dialog and the loop are already destroyed here, so the lines they log while shutting
        // down still reach the program log.
        step = 13;
        endLog();
        return status;
    } catch (...) {
        // Reported to the event log, because the program log may not exist yet at the step that
        // threw.
        ReportErrorEventEx(
            kEventIdPostManager,
            FormatText("Exception handled in CTabrixApp::InitInstance(). Step=%d", step).c_str());
        endLog();
        return kExitFailed;
    }
}

}  // namespace Tabrix
