/*
 * Runs the connection to a configuration server: it connects, logs in, keeps the session alive,
 * reads the user's configuration and moves to the next server when the connection is lost. Connect
 * builds a new API object, and its callbacks drive the rest: an up status sends the login, the
 * login's answer starts the keep-alive, and inquiry data becomes records posted to the owner
 * thread. m_connectLock keeps building and destroying the API object apart; m_stateLock covers the
 * server, the open transactions and the keep-alive timer, and is not held during API calls, which
 * go through m_apiGuard.
 */
#include "app/config_conn_mng.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "app/field_record.h"
#include "app/log.h"
#include "app/login_cipher.h"
#include "app/platform/user_protect.h"
#include "app/post_records.h"
#include "app/text_utils.h"

namespace Tabrix {

namespace {

constexpr const char* kMarket = "CONFIGURATION";
constexpr size_t kRecordSize = kLogTextSize;

// Gives each connection object its own tag: the first gets 1, the next 2. It is atomic, so two
// objects made at once on different threads still get different tags.
std::atomic<int32_t> g_nextTag{1};

// A field of a configuration record; absent counts as the empty text.
std::string Field(const char* record, const char* name) {
    char* value = nullptr;
    std::string text;
    // The value belongs to the library and is freed below, so it is copied into a string first.
    // The pointer starts as null and is tested as well as the result, so an absent field gives the
    // empty text.
    if (ZelXUtil_getValue(record, name, &value) && value != nullptr)
        text = value;
    ZelXUtil_freeValue(value);
    return text;
}

// The login, keep-alive and logout records: appCode, memberCode, userName,
// then the password and the server address where the class has them.
struct RecordFields {
    const char* password = nullptr;  // null: no password field
    const char* server = nullptr;    // null: no spreadServer field
};

// Returns the record's length, or 0 when a field or the closing did not succeed, for instance
// because the buffer is full. Callers must test for 0 and send nothing then, as the buffer may
// hold an incomplete record. With no extra fields set, as for the logout, the record has just the
// three common ones.
size_t BuildRecord(std::vector<char>& buffer, const std::string& member, const std::string& user,
                   const RecordFields& extra) {
    CRecordWriter writer(buffer.data(), buffer.size());
    bool ok = writer.Add("appCode", "XLS") && writer.Add("memberCode", member.c_str()) &&
              writer.Add("userName", user.c_str());
    if (ok && extra.password != nullptr)
        ok = writer.Add("password", extra.password);
    if (ok && extra.server != nullptr)
        ok = writer.Add("spreadServer", extra.server);
    return ok && writer.Close() ? writer.Length() : 0;
}

// OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be removed
// by the optimiser. The whole buffer is cleared, not just the record's length.
void Wipe(std::vector<char>& buffer) {
    OPENSSL_cleanse(buffer.data(), buffer.size());
}

}  // namespace

void KeepAliveTimer::OnTimerEvent() {
    // The owner may delete this timer inside the call: nothing of it is
    // touched afterwards.
    CConfigConnMng* owner = m_owner;
    owner->OnKeepAlive();
}

// Makes no connection yet: Init chooses the server and Connect starts the attempt. The owner
// thread's id is kept because callbacks arrive on other threads and hand their results over by
// posting messages to it.
CConfigConnMng::CConfigConnMng(IConfigDialog& dialog, uint32_t ownerThreadId)
    : m_dialog(dialog), m_ownerThreadId(ownerThreadId), m_tag(g_nextTag.fetch_add(1)) {
    LogFormatted(kLogInfo, kEventIdNone, "%s",
                 "CConfigConnMng::CConfigConnMng: Configuration instance created.");
}

// The order matters. The keep-alive stops first, so that no tick opens a transaction while the
// list is emptied. The transactions are destroyed while the API object still exists to do it, and
// the object itself goes last. Exceptions are caught here, since one leaving a destructor would
// end the program.
CConfigConnMng::~CConfigConnMng() {
    try {
        StopKeepAlive();
        ClearTransactionList();
        StopConnTimer();
        Disconnect();
        {
            // Waits for a Connect in progress on another thread, which would otherwise build a new
            // API object while this one is being taken down.
            std::lock_guard<std::mutex> hold(m_connectLock);
            DeleteMarket();
        }
        LogFormatted(kLogInfo, kEventIdNone,
                     "CConfigConnMng::~CConfigConnMng: Configuration instance deleted. "
                     "Server[%s]",
                     CurrentServer().m_sectionName.c_str());
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CConfigConnMng::~CConfigConnMng. Exception handled");
    }
}

// Returns a copy made under the lock, because Riconnessione may replace m_server at any moment. A
// caller that needs several fields should take one copy, so that the address and port belong to
// the same server.
CServerConfig CConfigConnMng::CurrentServer() {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_server;
}

std::string CConfigConnMng::ServerAddress() {
    return CurrentServer().m_address;
}

bool CConfigConnMng::KeepAliveRunning() {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_keepAlive && m_keepAlive->IsActive();
}

std::map<int32_t, std::string> CConfigConnMng::Transactions() {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_transactions;
}

// Takes the first server in the map's order, not the one with the lowest position in the list. It
// must run before Connect, which uses the server stored here.
int CConfigConnMng::Init() {
    try {
        LogFormatted(kLogInfo, kEventIdNone, "%s",
                     "CConfigConnMng::Init. Preparing configuration Server List.");
        const ServerMap& servers = TheApp().m_servers;
        if (servers.empty()) {
            LogFormatted(kLogError, kEventIdNone, "%s",
                         "CConfigConnMng::Init(): Configuration Server List is empty");
            return 0;
        }
        std::lock_guard<std::mutex> hold(m_stateLock);
        m_server = servers.begin()->second;
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "CConfigConnMng::Init(): Handled EXCEPTION ");
        return 0;
    }
}

// Creates the thread pool and then the API object that runs on it. When an object is already there
// it returns 1 and creates nothing, so a caller that wants a new one must run DeleteMarket first,
// as Connect does.
int CConfigConnMng::CreateService() {
    try {
        const std::string address = ServerAddress();
        if (m_apiGuard.Has())
            return 1;
        LogFormatted(kLogInfo, kEventIdNone, "Creating service... Market[Configuration]. Server[%s]",
                     address.c_str());
        if (MirelApi_CreateThreadPool(1, &m_pool) != 1) {
            // -1 stands for no pool. DeleteMarket tests for it, so it must not find anything else
            // here after a failed creation.
            m_pool = -1;
            LogFormatted(kLogError, kEventIdNone,
                         "CreateService: MirelApi_CreateThreadPool failed. Market[Configuration]. Server[%s]",
                         address.c_str());
            return 0;
        }
        CMirelApi* api = nullptr;
        // On failure the pool stays in m_pool. It is not lost: Connect runs DeleteMarket before
        // each CreateService, and that destroys a pool even when there is no API object.
        if (MirelApi_CreateAPI(m_pool, this, &api) != 1 || api == nullptr) {
            LogFormatted(kLogError, kEventIdNone,
                         "CreateService: MirelApi_CreateAPI failed. Market[Configuration]. Server[%s]",
                         address.c_str());
            return 0;
        }
        // The object is put in the guard only once it is complete, since from this moment other
        // threads can find it and call it.
        m_apiGuard.Set(api);
        LogFormatted(kLogInfo, kEventIdNone, "Service created: Market[Configuration]. Server[%s]",
                     address.c_str());
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CConfigConnMng::CreateService. Exception handled");
        return 0;
    }
}

// Both callers hold m_connectLock. The API object is destroyed before the pool, because it was
// created on that pool.
void CConfigConnMng::DeleteMarket() {
    try {
        const std::string address = ServerAddress();
        // Waits until the calls in progress on other threads are done. It must not be reached by a
        // thread that still has a Use of its own, as it would then wait for itself without end.
        CMirelApi* api = m_apiGuard.Take();
        if (api == nullptr && m_pool == -1)
            return;
        if (api != nullptr && MirelApi_DestroyAPI(api) != 1)
            LogFormatted(kLogError, kEventIdNone,
                         "MirelApi_DestroyAPI failed. Market[Configuration]. Server[%s]", address.c_str());
        if (m_pool != -1 && MirelApi_DestroyThreadPool(m_pool) != 1)
            LogFormatted(kLogError, kEventIdNone,
                         "MirelApi_DestroyThreadPool failed. Market[Configuration]. Server[%s]",
                         address.c_str());
        // Reset even when the destruction failed, so that the same pool is not destroyed a second
        // time.
        m_pool = -1;
        // The transactions died with the API object.
        {
            std::lock_guard<std::mutex> hold(m_stateLock);
            // An id left here would be found by FindTransaction, and the next keep-alive would be
            // submitted on the new API object with a transaction it does not know.
            m_transactions.clear();
        }
        LogFormatted(kLogInfo, kEventIdNone, "Market instance deleted. Market[Configuration]. Server[%s]",
                     address.c_str());
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CConfigConnMng::DeleteMarket. Exception handled");
    }
}

// A result of 1 means only that the attempt has started; whether the server is reached is told
// later by onConnectionStatus. When the service cannot be created or the attempt cannot be
// started, the connect timer is started again, in the second case after moving to the next server.
int CConfigConnMng::Connect() {
    try {
        std::lock_guard<std::mutex> hold(m_connectLock);
        // Stopped first, so that further ticks do not ask for another connect while this attempt
        // is under way.
        StopConnTimer();
        DeleteMarket();
        // Both flags are cleared between the end of the old API object and the new connectService
        // call. Earlier, a last callback of the old object could set them again; later, the up
        // report of the new connection could be wiped out.
        m_up = false;
        m_upHandled = false;
        if (CreateService() != 1) {
            // Try again at the next tick rather than never.
            StartConnTimer();
            return 0;
        }
        const CServerConfig server = CurrentServer();
        LogFormatted(kLogInfo, kEventIdNone, "Calling connect on service: Market[Configuration]. Server[%s]",
                     server.m_sectionName.c_str());
        CApiGuard::Use use(m_apiGuard);
        // The address and port come from the one copy taken above, so a change of server in
        // between cannot mix them. m_tag marks this object's connection.
        const int rc = use.get() != nullptr
                           ? use.get()->connectService(server.m_address.c_str(), server.m_port, m_tag)
                           : 0;
        if (rc == 1) {
            m_connecting = true;
            return 1;
        }
        LogFormatted(
            kLogError, kEventIdNone,
            "connectService failed on service: Market[Configuration]. Server[%s]. Port[%d]. ResultCode[%d]",
            server.m_address.c_str(), server.m_port, rc);
        m_up = false;
        // Only chooses a server and starts the timer, without calling Connect or taking
        // m_connectLock, which this thread already holds.
        Riconnessione();
        return 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Function CConfigConnMng::Connect. Exception handled");
        return 0;
    }
}

// Does nothing when the connection is not up, and returns 1 whatever the API answers. m_up is left
// as it is: the connection's down report or the next Connect clears it.
int CConfigConnMng::Disconnect() {
    if (!m_up)
        return 1;
    const std::string address = ServerAddress();
    LogFormatted(kLogInfo, kEventIdNone, "Calling disconnect on service: Market[CONFIGURATION]. Server[%s]",
                 address.c_str());
    CApiGuard::Use use(m_apiGuard);
    if (use.get() != nullptr && use.get()->disconnect() == 1)
        LogFormatted(kLogError, kEventIdNone,
                     "Disconnect called on service: Market[CONFIGURATION]. Server[%s]", address.c_str());
    else
        LogFormatted(kLogError, kEventIdNone,
                     "Disconnect failed on service: Market[CONFIGURATION]. Server[%s]", address.c_str());
    return 1;
}

// The tag comes back in onInquireResponse, which uses it to look up the inquiry's class. The
// caller must therefore have entered the tag in the inquiry maps before this call, as the answer
// may arrive before it returns. The data must not be null, and the id is written only on success.
int CConfigConnMng::Inquire(int32_t tag, const char* className, const char* data, int32_t* inquireId) {
    try {
        const std::string address = ServerAddress();
        CApiGuard::Use use(m_apiGuard);
        int id = 0;
        const int rc = use.get() != nullptr ? use.get()->inquire(&id, className, MIRELAPI_ASCII, data,
                                                                 static_cast<int>(std::strlen(data)), tag)
                                            : 0;
        if (rc == 1) {
            *inquireId = id;
            LogFormatted(kLogInfo, kEventIdNone,
                         "Inquire called: InquireID[%d] ClassName[%s]. Data[%s]. Server[%s]", id, className,
                         data, address.c_str());
            return 1;
        }
        LogFormatted(kLogError, kEventIdNone,
                     "Inquire failed: ClassName[%s]. Data[%s]. Server[%s] ResultCode[%d]", className, data,
                     address.c_str(), rc);
        return 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in CConfigConnMng::Inquire");
        return 0;
    }
}

// Looks for an open transaction by class name and returns the lowest id that has it. 0 means none,
// which works because NewTransaction does not accept 0 as an id.
int32_t CConfigConnMng::FindTransaction(const char* className) {
    std::lock_guard<std::mutex> hold(m_stateLock);
    for (const auto& [tid, name] : m_transactions)
        if (name == className)
            return tid;
    return 0;
}

// The text in shown is what goes to the log, in place of the record itself. A record with a
// password must therefore come with a second text without it, as SubmitLogin does; the others pass
// the same buffer twice.
int CConfigConnMng::SubmitRecord(int32_t tid, const char* className, const char* record, size_t length,
                                 const char* shown, const char* doneText) {
    const std::string address = ServerAddress();
    // The answer may arrive on the connection thread before submit returns,
    // so the transaction is known before its request leaves.
    {
        std::lock_guard<std::mutex> hold(m_stateLock);
        m_transactions[tid] = className;
    }
    CApiGuard::Use use(m_apiGuard);
    const int rc = use.get() != nullptr
                       ? use.get()->submit(tid, className, MIRELAPI_ASCII, record, static_cast<int>(length))
                       : 0;
    if (rc == 1) {
        LogFormatted(kLogDebug, kEventIdNone,
                     "%s: TransactionID[%d]. ClassName[%s]. Data[%s]. Server[%s] ResultCode[%d]", doneText,
                     tid, className, shown, address.c_str(), rc);
        return 1;
    }
    LogFormatted(
        kLogError, kEventIdNone,
        "Submit failed on service: TransactionID[%d]. ClassName[%s]. Data[%s]. Server[%s] ResultCode[%d]",
        tid, className, shown, address.c_str(), rc);
    // Nothing was sent, so no answer will come to remove the entry. Left in place, a keep-alive
    // transaction would be picked up again by the next tick although its submit failed.
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_transactions.erase(tid);
    return 0;
}

// A new transaction on the current API object: its id, or 0 (logged).
static int32_t NewTransaction(CMirelApi* api, const std::string& address) {
    int tid = 0;
    const int rc = api != nullptr ? api->createTransaction(&tid, 0) : 0;
    // The id is not entered in m_transactions here; SubmitRecord does that just before sending. An
    // id of 0 counts as a failure, since 0 means no transaction to the callers.
    if (rc == 1 && tid != 0)
        return tid;
    LogFormatted(kLogError, kEventIdNone,
                 "createTransaction failed: Market[Configuration]. Server[%s] ResultCode[%d]",
                 address.c_str(), rc);
    return 0;
}

// Returns 1 when the login has been sent, not when it is accepted: the answer comes to
// onSubmitResponse. An empty password or unusable cipher settings are refused before a transaction
// is created, and HandleStatus then goes back to the login prompt.
int CConfigConnMng::SubmitLogin() {
    std::string user;
    // The password, its encrypted form and the record are declared outside the try block, so that
    // the clearing at the end reaches them after an exception too.
    std::string password;
    std::string member;
    std::vector<char> record(kRecordSize);
    std::string encrypted;
    int result = 0;
    try {
        TheApp().GetLogin(&user, &password, &member);
        const std::string address = ServerAddress();
        LoginCipherSettings settings;
        std::string error;
        if (password.empty()) {
            LogFormatted(kLogError, kEventIdNone, "%s", "Invalid password");
            m_dialog.GUILogMessage(kGuiInformation, "Invalid password");
        } else if (!ReadLoginCipherSettings(TheApp().m_configPath.c_str(), &settings, &error)) {
            LogFormatted(kLogError, kEventIdNone,
                         "CConfigConnMng::SubmitLogin: login refused, the login cipher "
                         "settings are missing or invalid: %s",
                         error.c_str());
            m_dialog.GUILogMessage(kGuiError,
                                   "Login refused: the login cipher settings are missing or invalid");
        } else {
            LogFormatted(kLogDebug, kEventIdNone, "%s", "CConfigConnMng::SubmitLogin. Before Login");
            int32_t tid = 0;
            {
                // The use ends with this block, so that a thread waiting in DeleteMarket is not
                // held up by the encryption. SubmitRecord takes a use of its own.
                CApiGuard::Use use(m_apiGuard);
                tid = NewTransaction(use.get(), address);
            }
            if (tid != 0 && PasswordEncrypt(settings, password, &encrypted) == 1) {
                const size_t length = BuildRecord(record, member, user, {encrypted.c_str(), address.c_str()});
                std::vector<char> shown(kRecordSize);
                // The same record with an empty password, made only for the log.
                BuildRecord(shown, member, user, {"", address.c_str()});
                LogFormatted(kLogDebug, kEventIdNone, "%s", "CConfigConnMng::SubmitLogin. Before Submit");
                result = length > 0 ? SubmitRecord(tid, kLoginClass, record.data(), length, shown.data(),
                                                   "Submit Login completed on service")
                                    : 0;
            }
        }
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in SubmitLogin");
        result = 0;
    }
    // Reached on each path, sent or not, since the branches above set result and do not return.
    Wipe(record);
    Platform::WipeSecret(encrypted);
    Platform::WipeSecret(password);
    return result;
}

// Called by the timer's tick and directly by HandleStatus. It keeps using one transaction: if the
// first call creates id 7, later calls submit on 7 until the list is cleared by a crash report or
// by DeleteMarket, and the next call then creates a new one.
int CConfigConnMng::OnKeepAlive() {
    try {
        std::string user;
        std::string member;
        // Null is passed for the password, which this record does not carry. That is also why the
        // record itself can be given as the text for the log.
        TheApp().GetLogin(&user, nullptr, &member);
        const std::string address = ServerAddress();
        int32_t tid = FindTransaction(kKeepAliveClass);
        if (tid == 0) {
            LogFormatted(kLogDebug, kEventIdNone, "%s",
                         "CConfigConnMng::OnKeepAlive. Before Create transaction");
            CApiGuard::Use use(m_apiGuard);
            tid = NewTransaction(use.get(), address);
            if (tid == 0)
                return 0;
        }
        std::vector<char> record(kRecordSize);
        const size_t length = BuildRecord(record, member, user, {nullptr, address.c_str()});
        LogFormatted(kLogDebug, kEventIdNone, "%s", "CConfigConnMng::OnKeepAlive. Before Submit");
        return length > 0 ? SubmitRecord(tid, kKeepAliveClass, record.data(), length, record.data(),
                                         "Submit OnKeepAlive completed on service")
                          : 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in OnKeepAlive");
        return 0;
    }
}

int CConfigConnMng::SubmitLogout() {
    try {
        // Stopped before the logout is sent, so that no keep-alive follows it on a session that is
        // being closed.
        StopKeepAlive();
        std::string user;
        std::string member;
        TheApp().GetLogin(&user, nullptr, &member);
        const std::string address = ServerAddress();
        LogFormatted(kLogDebug, kEventIdNone, "%s", "CConfigConnMng::SubmitLogout. Before Logout");
        int32_t tid = 0;
        {
            CApiGuard::Use use(m_apiGuard);
            tid = NewTransaction(use.get(), address);
        }
        if (tid == 0)
            return 0;
        std::vector<char> record(kRecordSize);
        // Without extra fields the record has the application code, the member and the user, and
        // neither password nor server address.
        const size_t length = BuildRecord(record, member, user, {});
        LogFormatted(kLogDebug, kEventIdNone, "%s", "CConfigConnMng::SubmitLogout. Before Submit");
        return length > 0 ? SubmitRecord(tid, kLogoutClass, record.data(), length, record.data(),
                                         "Submit Logout completed on service")
                          : 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in SubmitLogout");
        return 0;
    }
}

void CConfigConnMng::StartKeepAlive() {
    try {
        std::lock_guard<std::mutex> hold(m_stateLock);
        // A second call while a timer exists changes nothing, so the login answer and HandleStatus
        // can both call this without ending up with two timers.
        if (!m_keepAlive) {
            m_keepAlive = std::make_unique<KeepAliveTimer>(this);
            m_keepAlive->start(kKeepAlivePeriodMs);
        }
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CConfigConnMng::StartKeepAlive: Exception handled");
    }
}

void CConfigConnMng::StopKeepAlive() {
    try {
        std::unique_ptr<KeepAliveTimer> timer;
        {
            std::lock_guard<std::mutex> hold(m_stateLock);
            // The move leaves m_keepAlive null under the lock, so of two threads stopping at once
            // only one gets the timer, and StartKeepAlive can make a new one at once.
            timer = std::move(m_keepAlive);
        }
        timer.reset();  // stops it, outside the lock: its tick may be waiting for it
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CConfigConnMng::StopKeepAlive: Exception handled");
    }
}

void CConfigConnMng::StartConnTimer() {
    try {
        m_dialog.StartConnectTimer(kConnectTimerPeriodMs);
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CConfigConnMng::StartConnTimer. Exception handled");
    }
}

void CConfigConnMng::StopConnTimer() {
    try {
        m_dialog.StopConnectTimer();
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CConfigConnMng::StopConnTimer. Exception handled");
    }
}

// Sends the user back to the login. It runs on callback threads, so it only posts a message to the
// owner thread, with the address of this object in it: the object must still exist when the
// message is handled. State 3 lies in the range 1 to 6, so the next up report sends a login again.
int CConfigConnMng::DoLogon() {
    try {
        m_dialog.SetState(3);
        if (m_dialog.PostManager().SendPostThread(m_ownerThreadId, WM_DO_LOGON,
                                                  reinterpret_cast<uintptr_t>(this), 0) != 0)
            return 1;
        static const char kText[] = "OnSpreadConnectionResponse Error posting WM_DO_LOGON in m_configConnMng";
        LogFormatted(kLogError, kEventIdNone, "%s", kText);
        m_dialog.GUILogMessage(kGuiError, kText);
        return 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in DoLogon");
        return 0;
    }
}

// Chooses the server for the next attempt and starts the connect timer; it does not connect
// itself. With servers A, B and C and B current, the first call chooses C and the next one A. With
// a single server that one is chosen again.
int CConfigConnMng::Riconnessione() {
    try {
        // The session of the lost connection is over. HandleStatus or the login's answer starts
        // the keep-alive again once a server is reached.
        StopKeepAlive();
        const ServerMap& servers = TheApp().m_servers;
        if (servers.empty()) {
            LogFormatted(kLogError, kEventIdNone, "%s",
                         "CConfigConnMng::Riconnessione(): Configuration Server List is empty");
            return 0;
        }
        std::string name;
        {
            std::lock_guard<std::mutex> hold(m_stateLock);
            if (servers.size() == 1) {
                m_server = servers.begin()->second;
            } else {
                // The next server after the current one in name order,
                // wrapping, so that every server is reached in turn.
                auto next = servers.upper_bound(CKeyString(m_server.m_sectionName.c_str()));
                m_server = (next != servers.end() ? next : servers.begin())->second;
            }
            // The name is copied under the lock for the log lines below, which are written after
            // it is released.
            name = m_server.m_sectionName;
        }
        if (servers.size() == 1)
            LogFormatted(kLogInfo, kEventIdNone,
                         "CConfigConnMng::Riconnessione(): Connect to Server [%s] again", name.c_str());
        else
            LogFormatted(kLogInfo, kEventIdNone, "CConfigConnMng::Riconnessione(): Connect to Server [%s]",
                         name.c_str());
        // The next connect attempt comes from the ConnectTimer's tick.
        StartConnTimer();
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CConfigConnMng::Riconnessione. Handled exception");
        return 0;
    }
}

void CConfigConnMng::ClearTransactionList() {
    try {
        std::map<int32_t, std::string> open;
        {
            std::lock_guard<std::mutex> hold(m_stateLock);
            // The list is taken over in one step and the API is called after the lock is released,
            // so that a callback waiting for m_stateLock is not blocked by these calls. When there
            // is no API object, each transaction is logged as failed.
            open.swap(m_transactions);
        }
        const std::string address = ServerAddress();
        CApiGuard::Use use(m_apiGuard);
        for (const auto& [tid, name] : open) {
            if (use.get() != nullptr && use.get()->destroyTransaction(tid) == 1)
                LogFormatted(
                    kLogInfo, kEventIdNone,
                    "DestroyTransaction called on service:  TransactionID[%d]. Market[%s]. Server[%s]", tid,
                    kMarket, address.c_str());
            else
                LogFormatted(
                    kLogError, kEventIdNone,
                    "DestroyTransaction failed: TransactionID[%d]. Market[%s]. Server[%s] ResultCode[%d]",
                    tid, kMarket, address.c_str(), 0);
        }
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in ClearTransactionList");
    }
}

// Handles the two kinds of status report in one place; service is true for the report of the
// service behind the connection. Only the connection's own report changes m_up and m_connecting.
void CConfigConnMng::HandleStatus(int status, bool service) {
    const char* name = service ? "onServiceConnectionStatus" : "onConnectionStatus";
    const std::string address = ServerAddress();
    LogFormatted(kLogDebug, kEventIdNone, "%s: status[%d]. Market[Configuration]. Server[%s]. tag[%d]", name,
                 status, address.c_str(), m_tag);
    if (!service)
        m_connecting = false;
    if (status == MIRELAPI_STATUS_DOWN) {
        LogFormatted(
            kLogWarning, kEventIdNone,
            "%s: status[%d]. Market[Configuration]. Server[%s] not available. Connect to another server.",
            name, status, address.c_str());
        // The connection's own down report always moves to the next server, also when the attempt
        // never came up. A service's report does so only while the connection is up: if the
        // connection's report came first, m_up is already false and no second server is skipped.
        const bool wasUp = service ? m_up.load() : m_up.exchange(false);
        if (!service || wasUp)
            Riconnessione();
        return;
    }
    // A WARNING status is handled like UP from here on; a status that is none of the three is
    // logged and changes nothing.
    if (status != MIRELAPI_STATUS_WARNING && status != MIRELAPI_STATUS_UP) {
        LogFormatted(kLogError, kEventIdNone, "Unknown status[%d]. (CConfigConnMng::%s)", status, name);
        return;
    }
    if (!service)
        m_up = true;
    // The connection's own up report and its service's both arrive: the
    // first one logs in, the second finds it done.
    if (m_upHandled.exchange(true)) {
        LogFormatted(kLogDebug, kEventIdNone,
                     "%s: status[%d]. Market[Configuration]. Server[%s]: already handled "
                     "for this connection",
                     name, status, address.c_str());
        return;
    }
    const int32_t state = m_dialog.GetState();
    // The dialog's state decides how a new connection goes on. From 1 to 6 a login is sent. From 7
    // to 12 there is no login: a keep-alive goes out and the loading starts again from state 6. At
    // 13 only the keep-alive is taken up again, and other states do nothing.
    if (state >= 1 && state <= 6) {
        m_dialog.SetState(2);
        // A login that cannot even be sent goes back to the prompt, as a
        // refused one does.
        if (SubmitLogin() != 1)
            DoLogon();
    } else if (state >= 7 && state <= 12) {
        // Sent at once instead of waiting for the timer's period. The old transactions went with
        // the old API object, so this also opens the one that later ticks reuse.
        OnKeepAlive();
        StartKeepAlive();
        m_dialog.SetState(6);
        m_dialog.InitializeGM();
    } else if (state == 13) {
        OnKeepAlive();
        StartKeepAlive();
    }
}

// Called by the API library on its own thread. Exceptions are stopped here, as in the other
// callbacks that do real work, so that none runs into the library's code.
void CConfigConnMng::onConnectionStatus(int status, int /*tag*/) {
    try {
        HandleStatus(status, false);
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CConfigConnMng::onConnectionStatus. Exception handled");
    }
}

void CConfigConnMng::onServiceConnectionStatus(int status, int /*tag*/) {
    try {
        HandleStatus(status, true);
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CConfigConnMng::onServiceConnectionStatus. Exception handled");
    }
}

// Serves failed inquiries as well: when the configuration cannot be read, the user is asked to log
// in again. The text goes both to the log and to the user.
void CConfigConnMng::LoginRefused(const char* text) {
    LogFormatted(kLogError, kEventIdNone, "%s", text);
    m_dialog.GUILogMessage(kGuiError, text);
    m_dialog.GUILogMessage(kGuiError, "Insert login parameters");
    DoLogon();
}

// Acts only on the answer to a login. Answers to keep-alives and logouts return early and leave
// their entry in the list, which is what lets OnKeepAlive find its transaction again.
void CConfigConnMng::onSubmitResponse(int TID, int reply, int, const char*, int, int, const char*,
                                      const char* spec, int) {
    try {
        {
            // The lock must be released before the steps below: StartKeepAlive takes m_stateLock
            // too, and a std::mutex locked twice by one thread blocks it.
            std::lock_guard<std::mutex> hold(m_stateLock);
            auto it = m_transactions.find(TID);
            if (it == m_transactions.end() || it->second != kLoginClass)
                return;
            // Removed at the first answer, so a second one for the same id is ignored and the
            // steps after a login run once.
            m_transactions.erase(it);
        }
        if (reply == MIRELAPI_OK) {
            m_dialog.SetState(5);
            LogFormatted(kLogInfo, kEventIdNone, "%s", "CConfigConnMng::onSubmitResponse: Submit Login OK!");
            m_dialog.GUILogMessage(kGuiInformation, "Login completed!");
            ReportInfoEvent("Login completed!");
            StartKeepAlive();
            m_dialog.SetState(6);
            m_dialog.InitializeGM();
            return;
        }
        // The answer's spec text starts with a three-character code and its
        // separator; the reason follows.
        const char* reason = "";
        // "E01:Wrong user" gives "Wrong user", and "E01Wrong user" gives the same, as the colon is
        // optional. A text of three characters or fewer, or null, leaves the reason empty.
        if (spec != nullptr && std::strlen(spec) > 3) {
            reason = spec + 3;
            if (*reason == ':')
                ++reason;
        }
        const std::string text = FormatText("Invalid Login Parameters: %s", reason);
        LogFormatted(kLogError, kEventIdNone, "%s", text.c_str());
        m_dialog.StartFlashing();
        m_dialog.GUILogMessage(kGuiError, text.c_str());
        DoLogon();
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "CConfigConnMng::OnSubmitResponse. Exception handled");
    }
}

// Ties the server's inquiry id to the class the caller had registered under its tag. The data
// callbacks carry only the id, so without this step their records could not be told apart.
void CConfigConnMng::onInquireResponse(int ID, int reply, int, const char*, int, int replyCode,
                                       const char* marketReplyCode, const char* spec, int tag) {
    try {
        const char* market = marketReplyCode != nullptr ? marketReplyCode : "";
        const char* specText = spec != nullptr ? spec : "";
        LogFormatted(
            kLogDebug, kEventIdNone,
            "(CConfigConnMng) InquireID[%d]. reply[%d], replyCode[%d]. marketReply[%s]. Specification[%s]. "
            "Market[Configuration]. Server[%s]",
            ID, reply, replyCode, market, specText, ServerAddress().c_str());
        CInquiryMaps& maps = m_dialog.InquiryMaps();
        if (reply == MIRELAPI_OK) {
            std::string inquiryClass;
            // The tag is taken out of the map, so it serves for one answer. An answer with an
            // unknown tag is dropped without a message to the user.
            if (!maps.TakeTag(tag, &inquiryClass))
                return;
            // Entered before the message is posted, so that the owner thread finds the inquiry
            // when it handles the id.
            maps.AddInquiry(ID, inquiryClass);
            if (m_dialog.PostManager().SendPostThread(m_ownerThreadId, WM_INQUIRE_RESPONSE,
                                                      static_cast<uintptr_t>(ID), 0) == 0)
                LogFormatted(kLogError, kEventIdNone, "%s",
                             "onInquireResponse Error posting WM_INQUIRE_RESPONSE in CConfigConnMng");
            return;
        }
        // The class is not needed here; the tag is only removed, so that no entry is left for a
        // refused inquiry.
        maps.TakeTag(tag, nullptr);
        LogFormatted(kLogError, kEventIdNone,
                     "CConfigConnMng::onInquireResponse. Server rejected request. ReplyCode [%d] spec [%s] ",
                     replyCode, specText);
        LoginRefused("Inquire data failed: Unable to read configuration for current user");
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception in Function CConfigConnMng::OnInquireResp");
    }
}

void CConfigConnMng::onInquireData(int ID, const char*, int dataType, const char* data, int, int chain, int) {
    try {
        // An answer without data has no data type to check, so it is let through to the switch
        // whatever the type says.
        if (dataType != MIRELAPI_ASCII && chain != MIRELAPI_CHAIN_NO_DATA) {
            LogFormatted(kLogError, kEventIdNone, "OnInquireData: data type is not ascii; SubscriptionID[%d]",
                         ID);
            return;
        }
        CInquiryMaps& maps = m_dialog.InquiryMaps();
        switch (chain) {
            case MIRELAPI_CHAIN_BROKEN:
                LoginRefused("Inquire data failed: Unable to read configuration for current user");
                return;
            case MIRELAPI_CHAIN_NO_DATA: {
                std::string inquiryClass;
                if (!maps.FindInquiry(ID, &inquiryClass)) {
                    // The answer of a forgotten inquiry ends nothing.
                    LogFormatted(kLogError, kEventIdNone, "%s",
                                 "OnInquireData: Error InquireData not managed");
                    return;
                }
                if (inquiryClass == kServerMarketsInquiry) {
                    static const char kText[] =
                        "Inquiring data: No servers configured for one of specified services!";
                    // An answer without servers counts as finished too. Otherwise the count of
                    // finished answers would stay behind by one for each service that has none.
                    m_dialog.AddFinishedServerMarkets();
                    LogFormatted(kLogWarning, kEventIdNone, "%s", kText);
                    m_dialog.GUILogMessage(kGuiWarning, kText);
                    // With several services, as in "120;130", the others may still have servers,
                    // so only this answer is ended. With a single service there is nothing left to
                    // wait for, and the steps for a user without data follow below.
                    if (TheApp().m_serviceId.find(';') != std::string::npos) {
                        PostEndOfAnswer(ID, inquiryClass);
                        return;
                    }
                }
                // A class without ranges or mappings ends its answer and
                // the loading goes on with the other classes.
                if (inquiryClass == kClassRangesInquiry || inquiryClass == kFieldMappingInquiry) {
                    PostEndOfAnswer(ID, inquiryClass);
                    return;
                }
                static const char kNoData[] = "Inquiring data: No data for current user!";
                LogFormatted(kLogInfo, kEventIdNone, "%s", kNoData);
                m_dialog.GUILogMessage(kGuiInformation, kNoData);
                // State 13 is the one in which HandleStatus only takes up the keep-alive after a
                // reconnect, so a user without data is not sent through the loading again.
                m_dialog.SetState(13);
                m_dialog.EnableLoginMenu(true);
                maps.RemoveInquiry(ID);
                return;
            }
            case MIRELAPI_CHAIN_END:
            case MIRELAPI_CHAIN_CONTINUE:
                // The last record of an answer carries data like the others and is marked with 1.
                // Null data is passed on as the empty text, whose fields then all read as empty.
                ManageInquireData(data != nullptr ? data : "", ID, chain == MIRELAPI_CHAIN_END ? 1 : 0);
                return;
            default:
                return;
        }
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception in Function CConfigConnMng::OnInquireData");
    }
}

// Turns one record of an answer into a CInquireRequestRecord, filling only the fields of its
// inquiry class, and posts it to the owner thread. Without a model in the dialog, or with an
// unknown inquiry id or class, the record is dropped.
void CConfigConnMng::ManageInquireData(const char* record, int32_t inquireId, int32_t last) {
    try {
        if (!m_dialog.HasModel())
            return;
        std::string inquiryClass;
        if (!m_dialog.InquiryMaps().FindInquiry(inquireId, &inquiryClass)) {
            LogFormatted(kLogError, kEventIdNone, "%s", "ManageInquireData: Error InquireData not managed");
            return;
        }
        auto out = std::make_unique<CInquireRequestRecord>();
        out->m_inquiryClass = inquiryClass;
        out->m_lastRecord = last;
        out->m_inquiryId = inquireId;
        // Returns the number and also hands back the field's text, so that the log lines show what
        // the server sent and not the converted value: an absent field appears as [] and not as 0.
        auto number = [&](const char* name, std::string* text) {
            *text = Field(record, name);
            return DecimalToInt32(text->c_str());
        };
        std::string range, first, lastRow, firstCol, lastCol, column, key, port;
        if (inquiryClass == kUserClassesInquiry) {
            out->m_className = Field(record, "ClassName");
            out->m_subscribeClassName = Field(record, "SubscribeClassName");
            out->m_fileName = Field(record, "FileName");
            LogFormatted(kLogDebug, kEventIdNone,
                         "ManageInquireData: INQUIRE_XLSCLASSES notify class [%s] subscription class [%s] "
                         "filename [%s]",
                         out->m_className.c_str(), out->m_subscribeClassName.c_str(),
                         out->m_fileName.c_str());
        } else if (inquiryClass == kClassRangesInquiry) {
            out->m_className = Field(record, "ClassName");
            out->m_rangeSeqNo = number("RangeSeqNo", &range);
            out->m_sheetName = Field(record, "SheetName");
            out->m_firstRow = number("FirstRow", &first);
            out->m_lastRow = number("LastRow", &lastRow);
            out->m_firstColumn = number("FirstColumn", &firstCol);
            out->m_lastColumn = number("LastColumn", &lastCol);
            LogFormatted(kLogDebug, kEventIdNone,
                         "ManageInquireData: INQUIRE_XLSCLASS_RANGES notify class [%s] progr range  [%s] "
                         "sheetname [%s] "
                         "Range[%s][%s][%s][%s]",
                         out->m_className.c_str(), range.c_str(), out->m_sheetName.c_str(), first.c_str(),
                         lastRow.c_str(), firstCol.c_str(), lastCol.c_str());
        } else if (inquiryClass == kFieldMappingInquiry) {
            out->m_className = Field(record, "ClassName");
            out->m_rangeSeqNo = number("RangeSeqNo", &range);
            out->m_classFieldName = Field(record, "ClassFieldName");
            out->m_xlsColumn = number("XlsColumn", &column);
            out->m_classFieldKey = number("ClassFieldKey", &key);
            LogFormatted(
                kLogDebug, kEventIdNone,
                "ManageInquireData: INQUIRE_XLSCLASS_FLDCOLMAP notify class [%s] progr range  [%s] fieldname "
                "[%s] Col[%s] tipofield[%s]",
                out->m_className.c_str(), range.c_str(), out->m_classFieldName.c_str(), column.c_str(),
                key.c_str());
        } else if (inquiryClass == kServerMarketsInquiry) {
            out->m_serverName = Field(record, "ServerName");
            out->m_serviceTcpPort = number("ServiceTCPPort", &port);
            // Counted once per answer, at its last record: an answer of three servers adds one,
            // not three.
            if (last == 1)
                m_dialog.AddFinishedServerMarkets();
            LogFormatted(kLogDebug, kEventIdNone,
                         "ManageInquireData: INQUIRE_SERVERMKTS serverName [%s] tcpPort  [%s]",
                         out->m_serverName.c_str(), port.c_str());
        } else {
            return;
        }
        PostRecord(std::move(out));
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in ManageInquireData");
    }
}

// Posts a record without data, marked as last, so that the owner thread learns of the end through
// the same message as for real records. m_endOnly tells it that there are no fields to use.
// Without a model no message is sent, and the inquiry is removed here instead.
void CConfigConnMng::PostEndOfAnswer(int32_t inquireId, const std::string& inquiryClass) {
    if (!m_dialog.HasModel()) {
        m_dialog.InquiryMaps().RemoveInquiry(inquireId);
        return;
    }
    auto out = std::make_unique<CInquireRequestRecord>();
    out->m_inquiryClass = inquiryClass;
    out->m_lastRecord = 1;
    out->m_endOnly = true;
    out->m_inquiryId = inquireId;
    PostRecord(std::move(out));
}

void CConfigConnMng::PostRecord(std::unique_ptr<CInquireRequestRecord> record) {
    // The message can carry only a plain pointer, so the record leaves its unique_ptr here. After
    // a successful post it belongs to the owner thread, which may already have deleted it: nothing
    // of it may be touched from then on.
    CInquireRequestRecord* posted = record.release();
    if (m_dialog.PostManager().SendPostThread(m_ownerThreadId, WM_INQUIRE_MANAGE,
                                              reinterpret_cast<uintptr_t>(posted), 0) == 0) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "ManageInquireData Error posting WM_INQUIRE_MANAGE in CConfigConnMng");
        // The message was not posted, so no one else will receive the record and it is deleted
        // here.
        delete posted;
    }
}

// Only a crash has an effect; other statuses are just logged. One report clears the whole list and
// not only the id it names, so an answer to a login still open at that moment is no longer
// recognised by onSubmitResponse.
void CConfigConnMng::onTransactionStatus(int TID, int status, int) {
    if (status != MIRELAPI_STATUS_CRASH) {
        LogFormatted(kLogWarning, kEventIdNone, "%s",
                     "CConfigConnMng: Function onTransactionStatus not implemented");
        return;
    }
    // Every open transaction of a lost connection crashes: the next
    // keep-alive makes a new one.
    LogFormatted(
        kLogInfo, kEventIdNone,
        "CConfigConnMng::onTransactionStatus: TransactionID[%d] crashed; open transactions forgotten", TID);
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_transactions.clear();
}

// The callbacks this connection does not use: a client's at WARNING, a
// listener's or the bus's (which never come to a client) at ERROR.
#define TABRIX_NOT_IMPLEMENTED(level, name) \
    LogFormatted(level, kEventIdNone, "%s", "CConfigConnMng: Function " name " not implemented")

// The macro joins the name to the message at compile time, so it must be given as a string literal
// and not as a variable.
void CConfigConnMng::onServiceOperationalStatus(int, int, const char*, const char*, int) {
    TABRIX_NOT_IMPLEMENTED(kLogWarning, "onServiceOperationalStatus");
}
void CConfigConnMng::onGatewayContextStatus(int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogWarning, "onGatewayContextStatus");
}
void CConfigConnMng::onSubscribeResponse(int, int, int, const char*, int, int, const char*, const char*,
                                         int) {
    TABRIX_NOT_IMPLEMENTED(kLogWarning, "onSubscribeResponse");
}
void CConfigConnMng::onSubscribeData(int, const char*, int, const char*, int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogWarning, "onSubscribeData");
}
void CConfigConnMng::onUnsubscribeResponse(int, int, int, const char*, int, int, const char*, const char*,
                                           int) {
    TABRIX_NOT_IMPLEMENTED(kLogWarning, "onUnsubscribeResponse");
}
void CConfigConnMng::onSubscriptionStatus(int, int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogWarning, "onSubscriptionStatus");
}
void CConfigConnMng::onListenerConnection(int, int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogError, "onListenerConnection");
}
void CConfigConnMng::onContextActivationRequest(int, const char*, const char*, const char*, int) {
    TABRIX_NOT_IMPLEMENTED(kLogError, "onContextActivationRequest");
}
void CConfigConnMng::onSubmitRequest(int, int, const char*, int, const char*, int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogError, "onSubmitRequest");
}
void CConfigConnMng::onDestroyTransactionRequest(int, int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogError, "onDestroyTransactionRequest");
}
void CConfigConnMng::onSubscribeRequest(int, int, const char*, int, const char*, int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogError, "onSubscribeRequest");
}
void CConfigConnMng::onUnsubscribeRequest(int, int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogError, "onUnsubscribeRequest");
}
void CConfigConnMng::onInquireRequest(int, int, const char*, int, const char*, int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogError, "onInquireRequest");
}
void CConfigConnMng::onBusGroupMembership(int32_t, int32_t, int32_t, int32_t) {
    TABRIX_NOT_IMPLEMENTED(kLogError, "onBusGroupMembership");
}
void CConfigConnMng::onBusGroupData(const char*, int, const char*, int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogError, "onBusGroupData");
}
void CConfigConnMng::onBusPrivateData(const char*, const char*, int, const char*, int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogError, "onBusPrivateData");
}
void CConfigConnMng::onInquireRequestEx(int, int, const char*, int, const char*, int, int) {
    TABRIX_NOT_IMPLEMENTED(kLogError, "onInquireRequestEx");
}

}  // namespace Tabrix
