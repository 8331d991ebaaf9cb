// CTabrixDlg: the main dialog's core, free of any toolkit. It owns the post
// manager, the spread manager thread, the configuration connection and the
// service connections, and it keeps the start-up state that every part of
// the program reads: -1 created, 1 connecting, 2 login submitted, 3 login
// prompt asked for, 5 login accepted or reload started, 6 service servers
// inquired, 7 to 11 configuration loading, 13 loaded and serving. Its window
// is a MainLoop (the toolkit's or the headless one), which runs its timers,
// shows its on-screen log and asks its questions.
//
// Threads: the handlers (timers, menus, lines, close) run on the main
// thread; GetState/SetState, GUILogMessage, getNewID, the maps and the
// connection registry are used from every thread. The state and the counters
// are atomic; the tag counter and the service list have their own locks;
// lines reach the list only through MainLoop::Post.
// Lifetime: one dialog at a time, reachable through TheDialog() while it
// exists. Destruction order: the ConnectTimer stops first, the spread
// manager is joined, then the configuration connection; then the scan
// stops, the dialog lets go of the model, and the service connections go.
// The model (with its host) is shared: it is deleted by whoever lets go of
// it last, the dialog, a spread manager handler or a scan tick.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/config_conn_mng.h"
#include "app/service_replies.h"
#include "app/main_loop.h"
#include "app/mirel_api_instance.h"
#include "app/spread_manager.h"
#include "app/timer.h"
#include "app/ui_port.h"

namespace Tabrix {

// Window timer ids.
inline constexpr int kStartupTimerId = 1;
inline constexpr int kFlashTimerId = 2;
inline constexpr int kCalculateTimerId = 4;
inline constexpr int32_t kStartupTimerMs = 500;
inline constexpr int32_t kFlashTimerMs = 750;
// The spreadsheet watchdog's period, and the silence after which it warns.
inline constexpr int32_t kCalculateTimerMs = 300000;
inline constexpr uint64_t kHostSilenceMs = 300000;
inline constexpr int32_t kRotCleanTimerMs = 1000;
inline constexpr int32_t kGuiLogMaxIndex = 1998;  // above it the list starts afresh
inline constexpr size_t kGuiLineMax = 511;
inline constexpr int32_t kSpreadQuitWaitMs = 3000;
inline constexpr int32_t kLogoutPauseMs = 5000;
// A reload within this time after the previous one is answered but not run.
inline constexpr int32_t kReloadHoldOffMs = 10000;
inline constexpr size_t kDefaultServiceConnectionCap = 64;
inline constexpr const char* kCloseQuestion = "Do you really want to close the application?";

// Menu command ids.
enum MenuCommand : int {
    kMenuLogin = 32771,
    kMenuReload = 32772,
    kMenuExit = 32773,
    kMenuAutologon = 32774,
    kMenuAbout = 32775,
};

class CGlobalManager;
class CTabrixDlg;

// The ticker of the connect step, every 2000 ms while started.
class CDialogConnectTimer : public Timer {
public:
    explicit CDialogConnectTimer(CTabrixDlg& dialog) : Timer("ConnectTimer"), m_dialog(dialog) {}
    ~CDialogConnectTimer() override { stop(); }

protected:
    void OnTimerEvent() override;

private:
    CTabrixDlg& m_dialog;
};

// The ticker of the workbook scan, every 1000 ms once the configuration is
// loaded.
class CRotCleanTimer : public Timer {
public:
    explicit CRotCleanTimer(CTabrixDlg& dialog) : Timer("ROTCleanTimer"), m_dialog(dialog) {}
    ~CRotCleanTimer() override { stop(); }

protected:
    void OnTimerEvent() override;

private:
    CTabrixDlg& m_dialog;
};

// The window's part that the core drives besides the MainLoop: the menu's
// greyed and checked states. The headless window has none.
class IDialogWindow {
public:
    virtual ~IDialogWindow() = default;
    virtual void EnableLoginMenu(bool enable) = 0;
    virtual void CheckAutologon(bool checked) = 0;
};

class CTabrixDlg : public IServiceDialog {
public:
    CTabrixDlg(UiPort& ui, bool autoLogon, const std::string& configPath);
    ~CTabrixDlg() override;
    CTabrixDlg(const CTabrixDlg&) = delete;
    CTabrixDlg& operator=(const CTabrixDlg&) = delete;

    // Opens the dialog on the loop and runs it to its end: the exit status.
    // window may be null. The loop and the window must outlive the dialog:
    // the connections' threads still log until the dialog is destroyed, and
    // a loop that has ended refuses their posts.
    int DoModal(MainLoop& loop, IDialogWindow* window);
    // The loop and window the handlers use; DoModal attaches its own.
    void Attach(MainLoop* loop, IDialogWindow* window);

    // IConfigDialog and IServiceDialog.
    int32_t GetState() override { return m_state.load(); }
    void SetState(int32_t state) override { m_state.store(state); }
    CInquiryMaps& InquiryMaps() override { return m_maps; }
    void AddFinishedServerMarkets() override { m_finishedServerMarkets.fetch_add(1); }
    bool HasModel() override { return Model() != nullptr; }
    int InitializeGM() override;
    void StartFlashing() override;
    void EnableLoginMenu(bool enable) override;
    void StartConnectTimer(int32_t periodMs) override { m_connectTimer.start(periodMs); }
    void StopConnectTimer() override { m_connectTimer.stop(); }
    int GUILogMessage(int level, const char* text) override;
    CPostManager& PostManager() override { return m_postManager; }
    uint32_t SpreadThreadId() override { return m_spreadThreadId.load(); }

    int32_t FinishedServerMarkets() const { return m_finishedServerMarkets.load(); }
    void ResetFinishedServerMarkets() { m_finishedServerMarkets = 0; }
    void SetHostMaker(SpreadsheetHostMaker maker) { m_hostMaker = std::move(maker); }
    // The configuration model, or null. A caller keeps its share for as long
    // as it uses the model, which therefore outlives a re-login or close
    // that happens meanwhile.
    std::shared_ptr<CGlobalManager> Model();
    // Starts the workbook scan and the spreadsheet watchdog.
    int StartRotTimer();
    // One tick of the workbook scan.
    void OnRotTick();
    // The watchdog's check at nowMs (monotonic): true when it warned.
    bool CheckHostActivity(uint64_t nowMs);
    int32_t getNewID();
    int CreateConfManager();
    int LoadConfigurationClasses();
    int AddServerToList(const char* serverName, int32_t port);
    int ConnectToQuotServer();
    int ShowLoginDialog();
    int Relogin() { return OnMnuLogin(); }
    void PostClose();
    // requester names who asked in the log line of a reload not run again.
    int ReloadConfig(const std::string& requester = "File > Reload Configuration");
    void ClearServerList();
    CConfigConnMng* ConfigConnection() { return m_conn.get(); }
    // The service connection of that identity, or null when it is gone.
    std::shared_ptr<CMirelApiInstance> FindConnection(int32_t id);
    std::vector<std::shared_ptr<CMirelApiInstance>> Connections();
    void SetServiceConnectionCap(size_t cap) { m_serviceCap = cap; }
    void SetReloadHoldOff(std::chrono::milliseconds holdOff) {
        std::lock_guard<std::mutex> hold(m_reloadLock);
        m_reloadHoldOff = holdOff;
    }

    // The handlers, on the main thread.
    void OnConnectStep();
    void OnMenuCommand(int command);
    int OnMnuLogin();
    void OnClose();
    // The window was activated: the flashing stops.
    void OnActivate();
    void OnTimer(int id);
    void LogGUIMessage(const std::string& text);
    int32_t LineIndex() const { return m_lineIndex; }
    bool IsAutoLogon() const { return m_autoLogon.load(); }

private:
    int Initialize();
    int CreateServicesManager();
    void ResetAllConnections();
    void ClearConnectToQuotServer();
    void StopRotTimer();
    void DeleteModel();
    void StopFlashing();
    void OnDestroy();

    UiPort& m_ui;
    std::atomic<bool> m_autoLogon;
    const std::string m_configPath;
    MainLoop* m_loop = nullptr;
    IDialogWindow* m_window = nullptr;

    std::atomic<int32_t> m_state{-1};
    std::atomic<int32_t> m_finishedServerMarkets{0};
    std::atomic<int> m_logReady{0};  // 0 not yet, 1 ready, 2 closing
    std::atomic<bool> m_flashing{false};
    CInquiryMaps m_maps;
    CPostManager m_postManager;

    std::mutex m_tagLock;
    int32_t m_nextTag = 0;

    std::unique_ptr<CSpreadManager> m_spread;
    std::atomic<uint32_t> m_spreadThreadId{0};
    std::unique_ptr<CConfigConnMng> m_conn;

    // The service servers: key "%s_%d" of address and port, and the two
    // kept apart, since an address may itself hold "_".
    struct ServiceServer {
        std::string address;
        int32_t port = 0;
    };
    std::mutex m_servicesLock;
    std::map<std::string, ServiceServer> m_serviceMap;
    std::vector<std::shared_ptr<CMirelApiInstance>> m_services;
    // One per service connection: the engine's replies reach it through them.
    std::vector<std::unique_ptr<CServiceReplies>> m_replies;
    std::atomic<size_t> m_serviceCap{kDefaultServiceConnectionCap};

    std::mutex m_reloadLock;
    std::chrono::steady_clock::time_point m_lastReload{};
    std::chrono::milliseconds m_reloadHoldOff{kReloadHoldOffMs};
    bool m_reloadedOnce = false;

    int32_t m_lineIndex = -1;
    size_t m_widestLine = 0;
    int64_t m_characterTotal = 0;

    SpreadsheetHostMaker m_hostMaker;
    std::mutex m_modelLock;
    std::shared_ptr<CGlobalManager> m_model;
    // Held for the binding step of a scan.
    std::mutex m_scanLock;

    CDialogConnectTimer m_connectTimer{*this};
    CRotCleanTimer m_rotTimer{*this};
};

// The dialog while it exists, else null.
CTabrixDlg* TheDialog();
// Puts a line on the on-screen log from any thread: 1 when posted.
int GUILogMessage(int level, const char* text);

}  // namespace Tabrix
