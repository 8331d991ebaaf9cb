/*
 * Runs the main dialog as a sequence of numbered states. The start-up timer leads to
 * OnConnectStep, which starts the spread thread and the configuration connection, posts activation
 * requests to that thread while the state is 0 to 4, and at state 5 has InitializeGM build or
 * empty the configuration model and ask for the configuration. Work for the screen is posted to
 * the main loop. The model and the service connections each have a lock, under which they are
 * swapped out to be destroyed after its release. At the end the spread thread is joined before the
 * connection it uses goes.
 */
#include "app/tabrix_dlg.h"

#include <ctime>
#include <thread>

#include "app/log.h"
#include "app/platform/ini_file.h"
#include "app/platform/system_info.h"
#include "app/platform/user_protect.h"
#include "app/post_records.h"
#include "app/tabrix_app.h"
#include "engine/global_manager.h"

namespace Tabrix {

namespace {

// Set by the constructor and cleared by the destructor; atomic because threads that log to the
// screen look the dialog up through it.
std::atomic<CTabrixDlg*> g_dialog{nullptr};

const char* LevelTag(int level) {
    switch (level) {
        case kGuiError:
            return "ERR";
        case kGuiWarning:
            return "WRN";
        default:
            return "INF";
    }
}

}  // namespace

CTabrixDlg* TheDialog() {
    return g_dialog.load();
}

int GUILogMessage(int level, const char* text) {
    CTabrixDlg* dialog = TheDialog();
    // Without a dialog the text still reaches the program log, at debug level, and 0 tells the
    // caller that it was not shown.
    if (dialog == nullptr) {
        LogFormatted(kLogDebug, kEventIdNone, "GUILogMessage(): Message discarded. Message=\"%s\"", text);
        return 0;
    }
    return dialog->GUILogMessage(level, text);
}

void CDialogConnectTimer::OnTimerEvent() {
    CTabrixDlg& dialog = m_dialog;
    dialog.OnConnectStep();
}

void CRotCleanTimer::OnTimerEvent() {
    CTabrixDlg& dialog = m_dialog;
    dialog.OnRotTick();
}

CTabrixDlg::CTabrixDlg(UiPort& ui, bool autoLogon, const std::string& configPath)
    : m_ui(ui), m_autoLogon(autoLogon), m_configPath(configPath) {
    g_dialog.store(this);
}

CTabrixDlg::~CTabrixDlg() {
    try {
        // Joins the spread thread first, because its handlers use the model and the connections
        // that ResetAllConnections then takes down. After DoModal this call finds nothing left to
        // end and returns early.
        OnDestroy();
        ResetAllConnections();
    } catch (...) {
        // Logged and dropped here: an exception that leaves a destructor ends the program.
        LogFormatted(kLogError, kEventIdEngine, "%s", "Exception handled in CTabrixDlg::~CTabrixDlg()");
    }
    CTabrixDlg* self = this;
    // Clears the pointer only if it still names this dialog, so that another one registered since
    // stays reachable.
    g_dialog.compare_exchange_strong(self, nullptr);
}

void CTabrixDlg::Attach(MainLoop* loop, IDialogWindow* window) {
    m_loop = loop;
    m_window = window;
    m_logReady = loop != nullptr ? 1 : 0;
}

int CTabrixDlg::DoModal(MainLoop& loop, IDialogWindow* window) {
    Attach(&loop, window);
    // Attach has just opened the on-screen log; it is closed again until the start-up timer is
    // set, and a message in between goes to the program log instead.
    m_logReady = 0;
    m_finishedServerMarkets = 0;
    if (m_window != nullptr) {
        m_window->EnableLoginMenu(false);
        m_window->CheckAutologon(m_autoLogon.load());
    }
    if (!loop.SetTimer(kStartupTimerId, kStartupTimerMs, [this](int id) { OnTimer(id); }))
        LogFormatted(kLogError, kEventIdEngine,
                     "CTabrixDlg::OnInitDialog(): SetTimer(GUI_STARTUP_TIMER) failed. GetLastError()=%d", 0);
    // The first activation: the on-screen log takes lines from now on.
    m_logReady = 1;
    const int status = loop.Run();
    // Runs while the loop still exists, since stopping the flashing needs it.
    OnDestroy();
    return status;
}

void CTabrixDlg::OnTimer(int id) {
    try {
        if (id == kStartupTimerId) {
            // Killed before the step runs, so the timer fires once even if the step throws.
            m_loop->KillTimer(kStartupTimerId);
            OnConnectStep();
        } else if (id == kFlashTimerId) {
            m_loop->Flash(true);
        } else if (id == kCalculateTimerId) {
            // The clock of the model's last-event time.
            CheckHostActivity(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now().time_since_epoch())
                                                        .count()));
        }
    } catch (...) {
        LogFormatted(kLogError, kEventIdEngine, "Exception handled in CTabrixDlg::OnTimer(). Event ID=%d",
                     id);
    }
}

void CTabrixDlg::OnConnectStep() {
    try {
        // If Initialize fails, the state stays -1, none of the branches below applies, and the
        // next step tries again. On success the new state 1 makes this same step post the first
        // activation.
        if (GetState() == -1 && Initialize() == 1)
            SetState(1);
        const int32_t state = GetState();
        if (state >= 0 && state <= 4) {
            if (m_postManager.SendPostThread(SpreadThreadId(), WM_ACTIVATE_SPREAD, 0, 0) != 1)
                LogFormatted(kLogError, kEventIdEngine, "%s",
                             "CTabrixDlg::OnTimer(): PostThreadMessage(WM_ACTIVATE_SPREAD) failed");
        }
        // The state is read again instead of using the copy above, so that a move to 5 made
        // meanwhile is acted on in this step.
        if (GetState() == 5)
            InitializeGM();
        // A configuration connection that is neither up nor on its way is
        // made again, whatever the state.
        if (GetState() >= 2 && m_conn && !m_conn->IsUp() && !m_conn->IsConnecting())
            CreateConfManager();
    } catch (...) {
        LogFormatted(kLogError, kEventIdEngine, "%s", "Exception handled in CTabrixDlg::OnConnectStep()");
    }
}

int CTabrixDlg::CreateServicesManager() {
    // The thread is made once; later calls find it and return 1.
    if (m_spread)
        return 1;
    auto spread = std::make_unique<CSpreadManager>(*this);
    if (!spread->Start()) {
        ReportErrorEvent("CTabrixDlg::CreateServicesManager. AfxBeginThread failed");
        return 0;
    }
    LogFormatted(kLogInfo, kEventIdNone, "CreateServicesManager thread_id=%d",
                 static_cast<int>(spread->ThreadId()));
    const int ready = spread->WaitThread();
    // Nothing is posted to the thread before its queue is known to exist.
    if (ready == 1)
        m_spreadThreadId = spread->ThreadId();
    // Kept even when the queue did not appear in time: the thread is running, and OnDestroy must
    // still end it and wait for it.
    m_spread = std::move(spread);
    return ready;
}

int CTabrixDlg::Initialize() {
    if (CreateServicesManager() != 1) {
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "CTabrixDlg::Initialize(): Error creating Spread Thread");
        return 0;
    }
    LogFormatted(kLogInfo, kEventIdEngine, "Th ini [0x%04x] %s ",
                 static_cast<unsigned>(Platform::CurrentThreadId()), "Spread Thread created successfully");
    // Made after the thread, because the connection is given the thread's id.
    m_conn = std::make_unique<CConfigConnMng>(*this, SpreadThreadId());
    m_conn->Init();
    return 1;
}

int CTabrixDlg::CreateConfManager() {
    // Reduces Connect's result to 1 or 0; without a connection object it is 0.
    return m_conn && m_conn->Connect() != 0 ? 1 : 0;
}

int32_t CTabrixDlg::getNewID() {
    // Reading and advancing the counter are one step under the lock, so two threads never get the
    // same tag from one value.
    std::lock_guard<std::mutex> hold(m_tagLock);
    return m_nextTag++;
}

std::shared_ptr<CGlobalManager> CTabrixDlg::Model() {
    // The lock covers only the copying of the share. The caller then works without it, and
    // DeleteModel cannot destroy the model under its hands. Null when there is none.
    std::lock_guard<std::mutex> hold(m_modelLock);
    return m_model;
}

int CTabrixDlg::InitializeGM() {
    try {
        if (std::shared_ptr<CGlobalManager> model = Model()) {
            // A reload: the configuration goes, the requests stay and wait
            // for their workbooks to be bound again.
            model->FreeGMMaps();
            model->UpdateRequestStatus();
        } else {
            // This reason stands when no host maker is set; a maker that fails is given the string
            // to put its own reason in.
            std::string why = "no spreadsheet host is configured in this program";
            std::shared_ptr<Host::RunningTable> host =
                m_hostMaker ? m_hostMaker(m_configPath, &why) : nullptr;
            if (!host) {
                // The loading still asks for the configuration, whose answers
                // find no model to fill: the program serves no workbook.
                const std::string text = "No spreadsheet host, so no configuration model: " + why;
                LogFormatted(kLogError, kEventIdEngine, "CTabrixDlg::InitializeGM(): %s", text.c_str());
                ReportErrorEventEx(kEventIdEngine, text.c_str());
                GUILogMessage(kGuiError, text.c_str());
                LoadConfigurationClasses();
                return 0;
            }
            const CTabrixApp& app = TheApp();
            EngineSettings settings{app.m_waitConnexcTime, app.m_maxNumAttempConnexc, app.m_multiProcessor};
            // The model keeps its host alive: both go with the last share.
            struct Holder {
                // The order matters: members are destroyed in reverse, so the model goes first,
                // while the host it refers to still exists.
                std::shared_ptr<Host::RunningTable> host;
                std::unique_ptr<CGlobalManager> model;
            };
            auto holder = std::make_shared<Holder>();
            holder->host = std::move(host);
            holder->model = std::make_unique<CGlobalManager>(*holder->host, m_postManager, settings);
            CGlobalManager* made = holder->model.get();
            // Taken only once the model is complete, so that Model() is not held up by its
            // construction and never hands out a half-made one.
            std::lock_guard<std::mutex> hold(m_modelLock);
            // The pointer addresses the model but shares ownership of the holder, so each share of
            // the model keeps the host alive too.
            m_model = std::shared_ptr<CGlobalManager>(std::move(holder), made);
        }
        return LoadConfigurationClasses();
    } catch (...) {
        LogFormatted(kLogError, kEventIdEngine, "%s", "Exception handled in CTabrixDlg::InitializeGM()");
        return 0;
    }
}

int CTabrixDlg::LoadConfigurationClasses() {
    auto* text = new CPostString;
    // The state chooses where the loading begins: at 5 with the user classes, at other states with
    // the server markets.
    text->Set(GetState() == 5 ? kUserClassesInquiry : kServerMarketsInquiry);
    if (m_postManager.SendPostThread(SpreadThreadId(), WM_INQUIRE_REQUEST, reinterpret_cast<uintptr_t>(text),
                                     0) != 1) {
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "CTabrixDlg::LoadConfigurationClasses(): PostThreadMessage(WM_INQUIRE_REQUEST) failed");
        // A posted text belongs to the message and is freed by its handler; only when the post
        // failed is it still ours to delete. The result is 1 in both cases.
        delete text;
    }
    return 1;
}

int CTabrixDlg::AddServerToList(const char* serverName, int32_t port) {
    // Ports 0 and 65536 are both skipped. A skipped record returns 1 like an added one, so the
    // caller cannot tell them apart by the result.
    if (port < 1 || port > 65535) {
        LogFormatted(kLogWarning, kEventIdNone, "ServerName [%s] skipped: ServiceTCPPort [%d] is not a port",
                     serverName, port);
        return 1;
    }
    const ServerMap& servers = TheApp().m_servers;
    auto it = servers.find(CKeyString(serverName));
    if (it == servers.end()) {
        LogFormatted(kLogWarning, kEventIdNone, "ServerName [%s] not find in configuration file", serverName);
        return 1;
    }
    const std::string address = it->second.m_address;
    std::lock_guard<std::mutex> hold(m_servicesLock);
    // The key joins address and port, as in "host_5000": a second record with the same pair
    // replaces the first and leads to one connection, while another port on the same address gets
    // its own.
    m_serviceMap[address + "_" + std::to_string(port)] = ServiceServer{address, port};
    return 1;
}

void CTabrixDlg::ClearServerList() {
    // Only the list for the next ConnectToQuotServer is emptied; connections already made stay
    // until ClearConnectToQuotServer.
    std::lock_guard<std::mutex> hold(m_servicesLock);
    m_serviceMap.clear();
}

int CTabrixDlg::ConnectToQuotServer() {
    try {
        std::vector<std::shared_ptr<CMirelApiInstance>> made;
        {
            std::lock_guard<std::mutex> hold(m_servicesLock);
            // Existing connections are kept as they are: a changed server list takes effect only
            // after ClearConnectToQuotServer.
            if (!m_services.empty())
                return 1;
            for (const auto& [key, server] : m_serviceMap) {
                if (m_services.size() >= m_serviceCap.load()) {
                    LogFormatted(
                        kLogWarning, kEventIdNone,
                        "CTabrixDlg::ConnectToQuotServer(): at most %zu service connections: [%s] skipped",
                        m_serviceCap.load(), key.c_str());
                    // Goes on instead of leaving the loop, so that each server over the limit is
                    // logged: with a limit of 2 and four servers, the last two in map order are
                    // named.
                    continue;
                }
                auto connection =
                    std::make_shared<CMirelApiInstance>(*this, server.address, "Quotation", server.port);
                m_replies.push_back(std::make_unique<CServiceReplies>(connection));
                LogFormatted(
                    kLogDebug, kEventIdNone,
                    "CTabrixDlg::ConnectToQuotServer(): Before connecting to service Server[%s], port[%d]",
                    server.address.c_str(), server.port);
                m_services.push_back(connection);
                made.push_back(connection);
            }
        }
        // Connecting happens after the lock is released, because FindConnection and Connections
        // take the same non-recursive lock and would have to wait. The shares in made keep the
        // connections alive if the lists are cleared meanwhile.
        for (auto& connection : made)
            connection->Connect();
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in CTabrixDlg::ConnectToQuotServer");
        return 0;
    }
}

std::shared_ptr<CMirelApiInstance> CTabrixDlg::FindConnection(int32_t id) {
    // The result is a share, so the connection outlives a clearing of the list while the caller
    // uses it; null means that no connection has this id.
    std::lock_guard<std::mutex> hold(m_servicesLock);
    for (auto& connection : m_services)
        if (connection->Id() == id)
            return connection;
    return nullptr;
}

std::vector<std::shared_ptr<CMirelApiInstance>> CTabrixDlg::Connections() {
    std::lock_guard<std::mutex> hold(m_servicesLock);
    // A copy of the list, which the caller can walk without holding the lock.
    return m_services;
}

void CTabrixDlg::ClearConnectToQuotServer() {
    std::vector<std::shared_ptr<CMirelApiInstance>> gone;
    std::vector<std::unique_ptr<CServiceReplies>> replies;
    {
        std::lock_guard<std::mutex> hold(m_servicesLock);
        // After the swap a lookup finds nothing. Destroying under the lock could hang: a callback
        // thread waiting in FindConnection would need the lock while the destructor waits for that
        // thread.
        gone.swap(m_services);
        replies.swap(m_replies);
    }
    // Destroyed outside the lock: the replies first, which wait for the
    // replies in progress; then the connections, whose destruction waits for
    // their callback threads.
    replies.clear();
    gone.clear();
}

void CTabrixDlg::DeleteModel() {
    std::shared_ptr<CGlobalManager> model;
    {
        std::lock_guard<std::mutex> hold(m_modelLock);
        // From here on Model() returns null, while the destruction itself runs outside the lock
        // and does not hold up its callers.
        model.swap(m_model);
    }
    // Deleted here unless a handler or a scan tick still holds a share.
    model.reset();
}

int CTabrixDlg::StartRotTimer() {
    m_rotTimer.start(kRotCleanTimerMs);
    // The check timer is set by a closure posted to the loop, not by the calling thread. Without a
    // loop, or when the post fails, that is logged and the result is still 1.
    if (m_loop == nullptr || !m_loop->Post([this] {
            if (!m_loop->SetTimer(kCalculateTimerId, kCalculateTimerMs, [this](int id) { OnTimer(id); }))
                LogFormatted(
                    kLogError, kEventIdEngine,
                    "CTabrixDlg::OnInitDialog(): SetTimer(GUI_CALCULATE_TIMER) failed. GetLastError()=%d", 0);
        }))
        LogFormatted(kLogError, kEventIdEngine,
                     "CTabrixDlg::OnInitDialog(): SetTimer(GUI_CALCULATE_TIMER) failed. GetLastError()=%d",
                     0);
    return 1;
}

void CTabrixDlg::StopRotTimer() {
    m_rotTimer.stop();
    LogFormatted(kLogDebug, kEventIdNone, "%s", "Killed Timer for reading ROT");
    if (m_loop != nullptr)
        m_loop->KillTimer(kCalculateTimerId);
    LogFormatted(kLogDebug, kEventIdNone, "%s", "Killed timer for checking calculate period");
}

void CTabrixDlg::OnRotTick() {
    try {
        // This share keeps the model alive for the whole tick, even if DeleteModel runs meanwhile.
        std::shared_ptr<CGlobalManager> model = Model();
        if (!model)
            return;
        model->LeggiListaFileDallaROT();
        // Only one pass connects files at a time; the reading of the ROT before it is not covered
        // by this lock.
        std::lock_guard<std::mutex> hold(m_scanLock);
        for (const std::string& file : model->FilesToConnect())
            if (model->ConnectFile(file) == 0)
                model->SetConnectionFlag(file, 1);
    } catch (...) {
        ReportErrorEvent("Exception handled in ROTCleanTimer::OnTimerEvent");
    }
}

bool CTabrixDlg::CheckHostActivity(uint64_t nowMs) {
    std::shared_ptr<CGlobalManager> model = Model();
    const uint64_t last = model ? model->GetStartTickCount() : 0;
    // 0 means no model or no event so far. The second test protects the unsigned subtraction: now
    // 1000 and last 1200 would wrap to a huge silence. A gap of exactly kHostSilenceMs does not
    // count yet. While the silence lasts, each call reports it again.
    if (last == 0 || nowMs <= last || nowMs - last <= kHostSilenceMs)
        return false;
    static const char kText[] = "Excel is not updating data";
    ReportWarningEvent(kText);
    LogFormatted(kLogWarning, kEventIdEngine, "%s", kText);
    return true;
}

void CTabrixDlg::ResetAllConnections() {
    LogFormatted(kLogInfo, kEventIdNone, "%s", "CTabrixDlg::ResetAllConnections. Before reset.");
    // The scan ends before the model goes; a tick still running keeps its
    // share of the model until it returns.
    m_rotTimer.stop();
    // A check timer that is still set does no harm afterwards: without a model CheckHostActivity
    // returns false.
    DeleteModel();
    LogFormatted(kLogInfo, kEventIdNone, "%s",
                 "CTabrixDlg::ResetAllConnections. After reset Listener connection.");
    ClearConnectToQuotServer();
    LogFormatted(kLogInfo, kEventIdNone, "%s",
                 "CTabrixDlg::ResetAllConnections. After reset connections to quotation services.");
}

void CTabrixDlg::EnableLoginMenu(bool enable) {
    if (m_loop != nullptr && m_window != nullptr) {
        // The closure gets the window pointer itself and does not touch the dialog; the window
        // must therefore outlive what is posted to the loop.
        IDialogWindow* window = m_window;
        m_loop->Post([window, enable] { window->EnableLoginMenu(enable); });
    }
}

void CTabrixDlg::StartFlashing() {
    // The exchange lets only the first of several errors set the timer; the others find the flag
    // already true. The loop is tested first, so the flag is not raised when nothing could flash.
    if (m_loop == nullptr || m_flashing.exchange(true))
        return;
    MainLoop* loop = m_loop;
    loop->Post([this, loop] {
        if (!loop->SetTimer(kFlashTimerId, kFlashTimerMs, [this](int id) { OnTimer(id); }))
            LogFormatted(kLogError, kEventIdEngine,
                         "CTabrixDlg::StartFlashing(): SetTimer() failed. GetLastError()=%d", 0);
    });
}

void CTabrixDlg::OnActivate() {
    if (m_flashing.load())
        StopFlashing();
}

void CTabrixDlg::StopFlashing() {
    if (m_loop != nullptr) {
        m_loop->KillTimer(kFlashTimerId);
        m_loop->Flash(false);
    }
    // Cleared even without a loop; the next error can then start the flashing again.
    m_flashing = false;
    LogFormatted(kLogDebug, kEventIdNone, "%s", "CTabrixDlg::StopFlashing(): Stopping alarm timer");
}

int CTabrixDlg::GUILogMessage(int level, const char* text) {
    try {
        char clock[16] = {};
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
        // Gives lines such as "14:05:09 [ERR] text"; a null text becomes an empty one.
        std::string line = std::string(clock) + " [" + LevelTag(level) + "] " + (text != nullptr ? text : "");
        // Comes before the test below, so an error flashes the window even when its line is then
        // discarded.
        if (level == kGuiError)
            StartFlashing();
        // m_logReady is 0 before the first activation, 1 while lines are taken and 2 once the
        // dialog closes; only 1 lets a line through.
        if (m_logReady.load() != 1 || m_loop == nullptr) {
            LogFormatted(kLogDebug, kEventIdNone, "GUILogMessage(): Message discarded. Message=\"%s\"",
                         line.c_str());
            return 0;
        }
        // The line is captured by value because the closure runs later, when this function has
        // returned.
        if (!m_loop->Post([this, line] { LogGUIMessage(line); })) {
            LogFormatted(kLogError, kEventIdScreen,
                         "GUILogMessage(): PostMessage(AWM_GUI_LOG_MSG) failed. Message=\"%s\"",
                         line.c_str());
            return 0;
        }
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdScreen,
                     "Exception handled in GUILogMessage(). Log level=%d. Message=\"%s\". Step=%d", level,
                     text != nullptr ? text : "", 0);
        return 0;
    }
}

void CTabrixDlg::LogGUIMessage(const std::string& text) {
    try {
        if (m_lineIndex > kGuiLogMaxIndex) {
            m_loop->ClearLines();
            m_lineIndex = -1;
            m_widestLine = 0;
            m_characterTotal = 0;
        }
        char line[kGuiLineMax + 1];
        // Cuts the line at kGuiLineMax characters. The id in front is that of the thread running
        // this function, not of the one that sent the message.
        std::snprintf(line, sizeof line, "[0x%04x] %s", static_cast<unsigned>(Platform::CurrentThreadId()),
                      text.c_str());
        m_loop->AddLine(line);
        ++m_lineIndex;
        const size_t length = std::char_traits<char>::length(line);
        // Counts two characters more than the line has: a line of 30 adds 32.
        m_characterTotal += static_cast<int64_t>(length) + 2;
        m_widestLine = std::max(m_widestLine, length);
    } catch (...) {
        LogFormatted(kLogError, kEventIdEngine,
                     "Exception handled in CTabrixDlg::LogGUIMessage(). Index=%d. Message=\"%s\"",
                     m_lineIndex, text.c_str());
    }
}

int CTabrixDlg::ShowLoginDialog() {
    LoginFields fields;
    std::string password;
    TheApp().GetLogin(&fields.user, &password, &fields.member);
    // The stored password is not offered in the prompt: its copy is wiped here and the stored one
    // replaced by an empty value before the user is asked. Only user and member are filled in.
    Platform::WipeSecret(password);
    TheApp().SetLogin(fields.user, "", fields.member);
    return TheApp().PromptLogon(m_ui, &fields);
}

void CTabrixDlg::PostClose() {
    // OnClose asks a question and waits, so it is left to the loop instead of running inside the
    // caller.
    if (m_loop == nullptr || !m_loop->Post([this] { OnClose(); }))
        LogFormatted(kLogError, kEventIdEngine, "%s",
                     "CTabrixDlg::OnMnuExit(): PostMessage(WM_CLOSE) failed");
}

int CTabrixDlg::OnMnuLogin() {
    try {
        // From state 5 on there is a session to end first; below it the logon is simply posted.
        if (GetState() >= 5) {
            if (m_conn)
                m_conn->SubmitLogout();
            if (GetState() == 13)
                StopRotTimer();
            // The state leaves 5 before the model goes, or a connect step could meanwhile build a
            // new one.
            SetState(3);
            ResetAllConnections();
        }
        // The message carries a plain pointer and does not own it: m_conn remains the owner, and
        // OnDestroy joins the thread before releasing it.
        if (!m_conn || m_postManager.SendPostThread(SpreadThreadId(), WM_DO_LOGON,
                                                    reinterpret_cast<uintptr_t>(m_conn.get()), 0) != 1)
            LogFormatted(kLogError, kEventIdNone, "%s",
                         "OnMnuLogin Error posting WM_DO_LOGON in m_configConnMng");
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdEngine, "%s", "Exception handled in CTabrixDlg::OnMnuLogin()");
        return 0;
    }
}

int CTabrixDlg::ReloadConfig(const std::string& requester) {
    try {
        {
            // One reload at a time, and not again right after one.
            std::lock_guard<std::mutex> hold(m_reloadLock);
            const int32_t state = GetState();
            const auto now = std::chrono::steady_clock::now();
            // States 5 to 12 are a loading in progress. m_reloadedOnce keeps the first reload from
            // being measured against a time that was never set. A refused request returns 1, like
            // one that was carried out.
            if ((state >= 5 && state <= 12) || (m_reloadedOnce && now - m_lastReload < m_reloadHoldOff)) {
                LogFormatted(kLogInfo, kEventIdNone,
                             "CTabrixDlg::ReloadConfig(): a reload runs or has just run "
                             "(state %d): the reload of %s not run again",
                             state, requester.c_str());
                return 1;
            }
            m_reloadedOnce = true;
            // The lock is released before the work begins. Until SetState(5) below shows a
            // loading, the hold-off measured from this time is what turns a second request away.
            m_lastReload = now;
        }
        GUILogMessage(kGuiInformation, "Reloading Configuration");
        LogFormatted(kLogInfo, kEventIdEngine, "%s", "Reloading Configuration");
        TheApp().ReLoadLogFileConfig();
        // Below state 5 there is no configuration to load again, so only the log settings are
        // renewed.
        if (GetState() < 5)
            return 1;
        if (GetState() == 13)
            StopRotTimer();
        // Must come before InitializeGM: the loading begins with the user classes only at state 5,
        // and from 13 it would ask for the server markets.
        SetState(5);
        return InitializeGM();
    } catch (...) {
        LogFormatted(kLogError, kEventIdEngine, "%s", "Exception handled in CTabrixDlg::ReloadConfig()");
        return 0;
    }
}

void CTabrixDlg::OnMenuCommand(int command) {
    switch (command) {
        case kMenuLogin:
            OnMnuLogin();
            break;
        case kMenuReload:
            ReloadConfig();
            break;
        case kMenuExit:
            PostClose();
            break;
        case kMenuAutologon: {
            const bool checked = !m_autoLogon.load();
            // The file is written first; the flag and the check mark change only if that
            // succeeded, so the menu does not show a setting that was not saved.
            if (!Platform::WriteProfileString(m_configPath.c_str(), kConnectionSection, "ZELXLS_AUTOLOGON",
                                              checked ? "1" : "0")) {
                LogFormatted(kLogError, kEventIdEngine, "%s", "Error saving Autologon Flag value!");
                GUILogMessage(kGuiError, "Error saving Autologon Flag value!");
                m_ui.MessageBox("Error saving Autologon Flag value!", MessageIcon::Error);
                break;
            }
            m_autoLogon = checked;
            if (m_window != nullptr)
                m_window->CheckAutologon(checked);
            break;
        }
        default:
            break;
    }
}

void CTabrixDlg::OnClose() {
    try {
        LogFormatted(kLogDebug, kEventIdNone, "%s", "CTabrixDlg::OnClose(): Enter");
        const bool yes = m_loop->Confirm(kCloseQuestion);
        // 6 and 7 are the Win32 values of IDYES and IDNO, used here only for the log text.
        LogFormatted(kLogDebug, kEventIdNone, "CTabrixDlg::OnClose(): MessageBox result=%d [IDYES=%d]",
                     yes ? 6 : 7, 6);
        if (yes) {
            // Closes the on-screen log before the teardown; messages from now on go to the program
            // log.
            m_logReady = 2;
            // The connect step must not make the connection again.
            m_connectTimer.stop();
            if (GetState() == 13)
                StopRotTimer();
            DeleteModel();
            if (GetState() >= 5 && m_conn)
                m_conn->SubmitLogout();
            // Gives the logout just submitted time to go out before the loop ends and OnDestroy
            // releases the connection.
            std::this_thread::sleep_for(std::chrono::milliseconds(kLogoutPauseMs));
            m_loop->Quit(kExitDone);
        }
        LogFormatted(kLogDebug, kEventIdNone, "%s", "CTabrixDlg::OnClose(): Exit");
    } catch (...) {
        LogFormatted(kLogError, kEventIdEngine, "%s", "Exception handled in CTabrixDlg::OnClose()");
    }
}

void CTabrixDlg::OnDestroy() {
    m_logReady = 2;
    m_connectTimer.stop();
    // Both DoModal and the destructor call this; the second call, or one after a start that made
    // neither object, ends here.
    if (!m_spread && !m_conn)
        return;
    MirelApi_SetTraceFunction(nullptr);
    LogFormatted(kLogInfo, kEventIdNone, "%s", "CTabrixDlg::OnDestroy(): Closing application");
    if (m_loop != nullptr)
        StopFlashing();
    if (m_spread) {
        if (Platform::PostThreadMessage(m_spread->ThreadId(), Platform::WM_QUIT, 0, 0) != 0)
            LogFormatted(kLogError, kEventIdEngine, "%s",
                         "CTabrixDlg::OnDestroy(): PostThreadMessage(WM_QUIT) failed on Spread manager");
        // A non-zero result means the thread did not end in time. That is logged, and the wait
        // then goes on without a limit.
        if (m_spread->WaitForEnd(kSpreadQuitWaitMs) != 0) {
            LogFormatted(kLogError, kEventIdEngine,
                         "CTabrixDlg::OnDestroy(): WaitForSingleObject(%d) timeout on Spread manager",
                         kSpreadQuitWaitMs);
            // What the thread uses stays until it has ended.
            m_spread->WaitForEnd(UINT32_MAX);
        }
        m_spread.reset();
        m_spreadThreadId = 0;
    }
    // Released last, because the spread thread may have been using it through a WM_DO_LOGON
    // message until it was joined.
    m_conn.reset();
}

}  // namespace Tabrix
