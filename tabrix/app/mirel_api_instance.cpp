/*
 * Keeps one MirelApi client connection to a service server going and carries requests and replies
 * between that server and the spread manager thread. Connect removes the previous API object and
 * thread pool, builds new ones and asks for a connection; the two status callbacks then move the
 * m_connected and m_available flags, and the step to available submits the listener record.
 * Incoming requests are refused on the spot or handed by Post to the spread manager, whose answers
 * come back through the reply methods. Calls on the API object go through a CApiGuard::Use, which
 * yields null while there is no object. A lost connection or a failed connect request starts the
 * timer, whose tick runs Connect again.
 */
#include "app/mirel_api_instance.h"

#include <unistd.h>

#include <vector>

#include "app/field_record.h"
#include "app/log.h"
#include "app/post_records.h"
#include "app/tabrix_app.h"

namespace Tabrix {

namespace {

// The constructor takes its number with fetch_add, which returns the old value: the first object
// gets 1, the next 2. Being atomic, it gives different numbers even to objects constructed at the
// same time on different threads.
std::atomic<int32_t> g_nextId{1};
// Room for the XLSClass value of an inquiry, without its terminator; the buffer that uses it has
// 511 + 1 = 512 bytes.
constexpr size_t kXlsClassMax = 511;

// Whole body of the callbacks that this client does not act on: one warning with the callback's
// name. No reply goes to the server and no state changes.
void NotImplemented(const char* name) {
    LogFormatted(kLogWarning, kEventIdNone, "CMirelApiInstance: Function %s not implemented", name);
}

// The same for the bus callbacks. The two texts differ in the space after the colon, so a log
// search for one form does not find the other.
void BusNotImplemented(const char* name) {
    LogFormatted(kLogWarning, kEventIdNone, "CMirelApiInstance:Function %s not implemented", name);
}

}  // namespace

// Connect's result can be dropped here, because a refused connectService has already started the
// timer again from inside Connect. The catch keeps an exception from leaving the timer's callback.
void CConnectionTimer::OnTimerEvent() {
    try {
        // The owner is null until the constructor of CMirelApiInstance has called SetOwner; a tick
        // without an owner does nothing.
        if (m_owner != nullptr)
            m_owner->Connect();
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CConnectionTimer::OnTimerEvent. Exception handled.");
    }
}

// Writes the four fields in a fixed order into a scratch buffer and returns a copy of the finished
// record. The chain stops at the first field that does not fit, and the result is then empty,
// never a partial record.
std::string BuildListenerParams(const std::string& member, const std::string& user,
                                const std::string& hostName, int32_t tcpPort) {
    // The 64 spare bytes cover what is not in the three strings: the field names take 6 + 13 + 10
    // + 7 = 36 characters and a 32-bit port in decimal at most 11, which leaves 17 for what the
    // writer puts around them. A new field needs this number raised.
    std::vector<char> buffer(member.size() + user.size() + hostName.size() + 64);
    CRecordWriter writer(buffer.data(), buffer.size());
    const bool ok = writer.Add("Member", member.c_str()) && writer.Add("MirelOperator", user.c_str()) &&
                    writer.Add("ServerName", hostName.c_str()) && writer.Add("TCPPort", tcpPort) &&
                    writer.Close();
    // The length is passed explicitly, so the copy does not depend on finding a terminator in the
    // buffer.
    return ok ? std::string(writer.Record(), writer.Length()) : std::string();
}

// Any failure gives an empty string, so the caller cannot tell an unknown name from one that is
// too long.
std::string ShortComputerName() {
    char name[256] = {};
    // One byte of the zeroed buffer is held back, because gethostname need not terminate a name
    // that it had to cut; the last byte stays 0 in that case.
    if (::gethostname(name, sizeof name - 1) != 0)
        return "";
    std::string shortName(name);
    // "desk7.lan" becomes "desk7". Without a dot find returns npos, and substr then keeps the
    // whole name.
    shortName = shortName.substr(0, shortName.find('.'));
    // The limit applies to the part before the dot and includes 15: a 16-character name gives an
    // empty string, not its first 15 characters.
    return shortName.size() <= 15 ? shortName : std::string();
}

// Only stores the settings and takes an identity; no pool, API object or timer runs until Connect
// is called. The dialog is held by reference and must outlive this object.
CMirelApiInstance::CMirelApiInstance(IServiceDialog& dialog, const std::string& server,
                                     const std::string& market, int32_t port)
    : m_dialog(dialog), m_server(server), m_market(market), m_port(port), m_id(g_nextId.fetch_add(1)) {
    m_timer.SetOwner(this);
    LogFormatted(kLogInfo, kEventIdNone,
                 "CMirelApiInstance::CMirelApiInstance: Instance created: Market[%s]. Server[%s]",
                 m_market.c_str(), m_server.c_str());
}

// The order matters: transactions can be destroyed only while the API object still exists, so they
// go first and DeleteMarket goes last. The catch is needed because an exception that leaves a
// destructor ends the program.
CMirelApiInstance::~CMirelApiInstance() {
    try {
        ClearTransactionList();
        StopConnTimer();
        Disconnect();
        {
            // Waits for a Connect that is still running on another thread, and meets
            // DeleteMarket's condition that the connect lock is held.
            std::lock_guard<std::mutex> hold(m_connectLock);
            DeleteMarket();
        }
        LogFormatted(kLogInfo, kEventIdNone,
                     "CMirelApiInstance::~CMirelApiInstance:Market instance deleted. Market[%s] Server[%s]",
                     m_market.c_str(), m_server.c_str());
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CMirelApiInstance::~CMirelApiInstance. Exception handled");
    }
}

// Returns a copy made under the lock, so the caller can walk it while the callbacks go on adding
// entries.
std::map<int32_t, std::string> CMirelApiInstance::Transactions() {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_transactions;
}

// Called before each connection attempt and at destruction. An exception is logged and kept here,
// so that the caller's remaining steps still run.
void CMirelApiInstance::StopConnTimer() {
    try {
        m_timer.stop();
        LogFormatted(kLogDebug, kEventIdNone, "%s",
                     "CMirelApiInstance::StopConnTimer. STOP Connection Timer");
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CMirelApiInstance::StopConnTimer. Handled exception");
    }
}

void CMirelApiInstance::StartConnTimer() {
    try {
        m_timer.start(kQuotConnectPeriodMs);
        LogFormatted(kLogDebug, kEventIdNone,
                     "CMirelApiInstance::StartConnTimer. START Connection Timer [%d]", kQuotConnectPeriodMs);
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CMirelApiInstance::StartConnTimer. Handled exception");
    }
}

// Schedules an attempt instead of making one. The status callbacks run on the pool's thread, and
// Connect destroys that pool, so they must not call Connect themselves; the timer runs it later on
// its own thread. The 1 says only that the start was asked for, since StartConnTimer keeps its
// exceptions to itself.
int CMirelApiInstance::Riconnessione() {
    try {
        StartConnTimer();
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CMirelApiInstance::Riconnessione. Handled exception");
        return 0;
    }
}

// Sends one message to the spread manager's thread and throws runtime_error with the caller's text
// when that thread does not run yet or the message is not accepted. A caller whose payload is a
// pointer still owns the record after the throw and has to delete it; after a normal return it
// must not touch the record again.
void CMirelApiInstance::Post(uint32_t message, uintptr_t payload, const char* failure, uintptr_t lParam) {
    const uint32_t target = m_dialog.SpreadThreadId();
    if (target == 0 || m_dialog.PostManager().SendPostThread(target, message, payload, lParam) != 1)
        throw std::runtime_error(failure);
}

// Undoes CreateService: first the API object, then the pool it was built on. The caller must hold
// m_connectLock, which also guards m_pool. With neither present it only logs, so the first Connect
// can call it too.
void CMirelApiInstance::DeleteMarket() {
    try {
        // Taken out of the guard before it is destroyed, so that a reply method that comes later
        // gets null from its Use and returns 0 instead of reaching a dead object.
        CMirelApi* api = m_apiGuard.Take();
        if (api != nullptr) {
            // A failed destroy is logged and the work goes on: the object has already left the
            // guard, and the pool below still has to go.
            if (MirelApi_DestroyAPI(api) != 1)
                LogFormatted(kLogError, kEventIdNone, "MirelApi_DestroyAPI failed. Market[%s]. Server[%s]",
                             m_market.c_str(), m_server.c_str());
            // The destroyed object reports no loss of its own: the requests
            // of the connection it had are dropped here.
            if (m_connected.exchange(false)) {
                // Reached only if m_connected was still set. A loss that onConnectionStatus has
                // handled cleared the flag and posted the message already, so the spread manager
                // does not get it a second time from here.
                m_available = false;
                // The post has its own try because Post throws when the spread manager is not
                // reachable; without it the outer catch would skip the destruction of the pool.
                try {
                    Post(WM_SERVICE_DISCONNECT, static_cast<uintptr_t>(m_id),
                         "CMirelApiInstance::DeleteMarket Error posting WM_SERVICE_DISCONNECT");
                } catch (const std::exception& e) {
                    LogFormatted(kLogError, kEventIdNone, "%s", e.what());
                }
            }
        }
        // -1 means that there is no pool. This test stands outside the API block because a pool
        // can exist without an API object, after CreateAPI failed.
        if (m_pool != -1) {
            if (MirelApi_DestroyThreadPool(m_pool) != 1)
                LogFormatted(kLogError, kEventIdNone,
                             "MirelApi_DestroyThreadPool failed. Market[%s]. Server[%s]", m_market.c_str(),
                             m_server.c_str());
            // Reset even when the destroy failed, so that the same pool is never destroyed twice.
            m_pool = -1;
        }
        LogFormatted(kLogInfo, kEventIdNone, "Market instance deleted. Market[%s]. Server[%s]",
                     m_market.c_str(), m_server.c_str());
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CMirelApiInstance::DeleteMarket. Exception handled");
    }
}

// Builds the pool, then the API object on it, and publishes the object last. Returns 1 when an
// object is present, also one that was there before. Like DeleteMarket it changes m_pool and
// relies on the caller's m_connectLock.
int CMirelApiInstance::CreateService() {
    try {
        if (m_apiGuard.Has())
            return 1;
        LogFormatted(kLogInfo, kEventIdNone, "Creating service... Market[%s]. Server[%s]", m_market.c_str(),
                     m_server.c_str());
        // With one thread in the pool the callbacks of this object come one after another, which
        // the status callbacks count on when they test and change the flags in separate steps.
        if (MirelApi_CreateThreadPool(1, &m_pool) != 1) {
            // The failed call was given the address of m_pool; setting -1 keeps DeleteMarket from
            // destroying a pool that was not created.
            m_pool = -1;
            LogFormatted(kLogError, kEventIdNone,
                         "CreateService: MirelApi_CreateThreadPool failed. Market[%s]. Server[%s]",
                         m_market.c_str(), m_server.c_str());
            return 0;
        }
        CMirelApi* api = nullptr;
        // This object is registered as the event manager, so it has to outlive the API object; the
        // destructor sees to that by calling DeleteMarket. Both the result code and the pointer
        // must be good before the object is used.
        if (MirelApi_CreateAPI(m_pool, this, &api) != 1 || api == nullptr) {
            LogFormatted(kLogError, kEventIdNone,
                         "CreateService: MirelApi_CreateAPI failed. Market[%s]. Server[%s]", m_market.c_str(),
                         m_server.c_str());
            // The pool stays in m_pool here; the next DeleteMarket, from Connect or the
            // destructor, destroys it.
            return 0;
        }
        // From here on the reply methods and callbacks get a non-null object from their Use.
        m_apiGuard.Set(api);
        LogFormatted(kLogInfo, kEventIdNone, "Service created: Market[%s]. Server[%s]", m_market.c_str(),
                     m_server.c_str());
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CMirelApiInstance::CreateService. Exception handled");
        return 0;
    }
}

// Starts from nothing each time: the old object and pool are never reused. A result of 1 means
// that the request was accepted, not that the connection stands; that comes later through
// onConnectionStatus, which sets m_connected.
int CMirelApiInstance::Connect() {
    try {
        std::lock_guard<std::mutex> hold(m_connectLock);
        // Stopped first so that no further tick is due while this attempt runs. After an accepted
        // request the timer stays off until a DOWN status starts it again; after a refused one
        // Riconnessione starts a full new period.
        StopConnTimer();
        DeleteMarket();
        if (CreateService() != 1)
            return 0;
        LogFormatted(kLogInfo, kEventIdNone, "Calling connect on service: Market[%s]. Server[%s]",
                     m_market.c_str(), m_server.c_str());
        int rc = 0;
        {
            // The inner block ends the counted use as soon as connectService returns, before the
            // result is handled. A missing object counts as result code 0, the same as a refusal.
            CApiGuard::Use use(m_apiGuard);
            rc = use.get() != nullptr ? use.get()->connectService(m_server.c_str(), m_port, m_id) : 0;
        }
        if (rc == 1)
            return 1;
        LogFormatted(kLogError, kEventIdNone,
                     "connectService failed on service: Market[%s]. Server[%s]. Port[%d]. ResultCode[%d]",
                     m_market.c_str(), m_server.c_str(), m_port, rc);
        // No connection can come from a refused request, so the flag is cleared before the next
        // attempt is scheduled.
        m_connected = false;
        Riconnessione();
        return 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Function CMirelApiInstance::Connect. Exception handled");
        return 0;
    }
}

// Returns 1 when there is nothing to disconnect and also when the API call fails; 0 comes only
// from an exception. It leaves m_connected as it is: the DOWN status or DeleteMarket clears it,
// and whichever does so also tells the spread manager.
int CMirelApiInstance::Disconnect() {
    try {
        if (!m_connected.load())
            return 1;
        LogFormatted(kLogInfo, kEventIdNone, "Calling disconnect on service: Market[%s]. Server[%s]",
                     m_market.c_str(), m_server.c_str());
        CApiGuard::Use use(m_apiGuard);
        if (use.get() != nullptr && use.get()->disconnect() == 1)
            LogFormatted(kLogInfo, kEventIdNone, "Disconnect called on service: Market[%s]. Server[%s]",
                         m_market.c_str(), m_server.c_str());
        else
            LogFormatted(kLogError, kEventIdNone, "Disconnect failed on service: Market[%s]. Server[%s]",
                         m_market.c_str(), m_server.c_str());
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CMirelApiInstance::Disconnect. Exception handled");
        return 0;
    }
}

// Destroys the transaction at MirelApi only; the entry in m_transactions stays until
// ClearTransactionList empties the map. Without an API object the result is 0.
int CMirelApiInstance::DestroyTransaction(int32_t tid) {
    try {
        CApiGuard::Use use(m_apiGuard);
        const int rc = use.get() != nullptr ? use.get()->destroyTransaction(tid) : 0;
        if (rc == 1) {
            LogFormatted(kLogInfo, kEventIdNone,
                         "DestroyTransaction called on service:  TransactionID[%d]. Market[%s]. Server[%s]",
                         tid, m_market.c_str(), m_server.c_str());
            return 1;
        }
        LogFormatted(kLogError, kEventIdNone,
                     "DestroyTransaction failed: TransactionID[%d]. Market[%s]. Server[%s] ResultCode[%d]",
                     tid, m_market.c_str(), m_server.c_str(), rc);
        return 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "CMirelApiInstance::DestroyTransaction. Exception handled");
        return 0;
    }
}

// Asks MirelApi to destroy each recorded transaction and then empties the map, whether or not the
// single calls succeeded.
int CMirelApiInstance::ClearTransactionList() {
    try {
        // Walks a copy, so m_stateLock is not held during the API calls. Taking the lock before
        // this loop would deadlock, because Transactions takes the same non-recursive mutex.
        for (const auto& entry : Transactions())
            DestroyTransaction(entry.first);
        std::lock_guard<std::mutex> hold(m_stateLock);
        m_transactions.clear();
        return 1;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in ClearTransactionList");
        return 0;
    }
}

// Announces this program: creates a transaction, builds the listener record and submits it under
// that transaction. It has no catch of its own and relies on the one in onServiceConnectionStatus,
// its caller.
int CMirelApiInstance::SubmitLsnrAlive() {
    LogFormatted(kLogDebug, kEventIdNone, "%s",
                 "CMirelApiInstance::SubmitLsnrAlive. Before Create transaction");
    // Held to the end of the function, so that the create and the submit go to the same API
    // object.
    CApiGuard::Use use(m_apiGuard);
    int tid = 0;
    // A null object gives rc 0 and leaves at the test below; that is why the later submit can use
    // the pointer without testing it again.
    int rc = use.get() != nullptr ? use.get()->createTransaction(&tid, 0) : 0;
    if (rc != 1) {
        LogFormatted(kLogError, kEventIdNone,
                     "createTransaction failed: Market[%s]. Server[%s] ResultCode[%d]", m_market.c_str(),
                     m_server.c_str(), rc);
        return 0;
    }
    std::string user, password, member;
    TheApp().GetLogin(&user, &password, &member);
    // GetLogin fills in the password along with the two names. The record does not need it, so it
    // is wiped before anything else is done.
    Platform::WipeSecret(password);
    const std::string record = BuildListenerParams(member, user, ShortComputerName(), TheApp().m_tcpPortLsnr);
    LogFormatted(kLogDebug, kEventIdNone, "%s", "CMirelApiInstance::SubmitLsnrAlive. Before Submit");
    rc = use.get()->submit(tid, kListenerParamsClass, MIRELAPI_ASCII, record.c_str(),
                           static_cast<int>(record.size()));
    if (rc == 1) {
        {
            // Recorded only after an accepted submit, so that ClearTransactionList can destroy it
            // later. The inner block releases the lock before the logging.
            std::lock_guard<std::mutex> hold(m_stateLock);
            m_transactions[tid] = kListenerParamsClass;
        }
        LogFormatted(kLogDebug, kEventIdNone,
                     "CMirelApiInstance: Submit SubmitLsnrAlive completed on service: TransactionID[%d]. "
                     "ClassName[%s]. Data[%s]. Server[%s] ResultCode[%d]",
                     tid, kListenerParamsClass, record.c_str(), m_server.c_str(), rc);
        return 1;
    }
    LogFormatted(
        kLogError, kEventIdNone,
        "Submit SubmitLsnrAlive failed on service: TransactionID[%d]. ClassName[%s]. Data[%s]. Server[%s] "
        "ResultCode[%d]",
        tid, kListenerParamsClass, record.c_str(), m_server.c_str(), rc);
    return 0;
}

// Follows the link to the server. DOWN clears both flags, tells the spread manager and schedules a
// new attempt. WARNING counts as connected just like UP, but sets m_connected alone: m_available
// waits for the service's own status.
void CMirelApiInstance::onConnectionStatus(int status, int tag) {
    try {
        LogFormatted(kLogDebug, kEventIdNone,
                     "onConnectionStatus: status[%d]. Market[%s]. Server[%s]. tag[%d]", status,
                     m_market.c_str(), m_server.c_str(), tag);
        if (status == MIRELAPI_STATUS_DOWN) {
            // Both flags are cleared before the message is posted, so that the spread manager
            // finds the service unavailable when it handles it.
            m_connected = false;
            m_available = false;
            LogFormatted(kLogWarning, kEventIdNone,
                         "onConnectionStatus: status[%d]. Market[%s]. Server[%s] not available.", status,
                         m_market.c_str(), m_server.c_str());
            // A failed post is logged here, because it must not keep Riconnessione below from
            // running.
            try {
                Post(WM_SERVICE_DISCONNECT, static_cast<uintptr_t>(m_id),
                     "CMirelApiInstance::onConnectionStatus Error posting WM_SERVICE_DISCONNECT");
            } catch (const std::exception& e) {
                LogFormatted(kLogError, kEventIdNone, "%s", e.what());
            }
            Riconnessione();
        } else if (status == MIRELAPI_STATUS_WARNING || status == MIRELAPI_STATUS_UP) {
            LogFormatted(kLogInfo, kEventIdNone,
                         "onConnectionStatus: status[%d]. Market[%s]. Server[%s] available. ", status,
                         m_market.c_str(), m_server.c_str());
            // Has to be set before onServiceConnectionStatus reports the service up, since that
            // method ignores an up status while this flag is false.
            m_connected = true;
        } else {
            LogFormatted(kLogError, kEventIdNone,
                         "Unknown status[%d]. (CMirelApiInstance::onConnectionStatus)", status);
        }
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CMirelApiInstance::onConnectionStatus. Exception handled");
    }
}

// Follows the service behind the link. The first up status on a standing connection announces the
// program; a DOWN clears both flags and, if one of them was set, schedules a new attempt.
void CMirelApiInstance::onServiceConnectionStatus(int status, int tag) {
    try {
        LogFormatted(kLogDebug, kEventIdNone,
                     "onServiceConnectionStatus: status[%d]. Market[%s]. Server[%s]. tag[%d]", status,
                     m_market.c_str(), m_server.c_str(), tag);
        if (status == MIRELAPI_STATUS_DOWN) {
            LogFormatted(kLogWarning, kEventIdNone,
                         "onServiceConnectionStatus: status[%d]. Market[%s]. Server[%s] not available.",
                         status, m_market.c_str(), m_server.c_str());
            // Must come before the flags are cleared, or it would always be false. Of two DOWN
            // reports in a row the first starts the timer; the second finds both flags false and
            // does not start it over.
            if (m_connected.load() || m_available.load())
                Riconnessione();
            m_connected = false;
            m_available = false;
        } else if (status == MIRELAPI_STATUS_WARNING || status == MIRELAPI_STATUS_UP) {
            LogFormatted(kLogInfo, kEventIdNone,
                         "onServiceConnectionStatus: status[%d]. Market[%s]. Server[%s] available. ", status,
                         m_market.c_str(), m_server.c_str());
            // exchange returns the previous value, so UP, WARNING, UP in a row submit the record
            // once. While m_connected is false the exchange is not reached and m_available stays
            // false, which leaves the announcement to a later report.
            if (m_connected.load() && !m_available.exchange(true))
                SubmitLsnrAlive();
        } else {
            LogFormatted(kLogError, kEventIdNone,
                         "Unknown status[%d]. (CMirelApiInstance::onServiceConnectionStatus)", status);
        }
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Function CMirelApiInstance::onServiceConnectionStatus. Exception handled");
    }
}

// Only logs the server's answer to a submit; neither the flags nor m_transactions change, even
// when it is a refusal.
void CMirelApiInstance::onSubmitResponse(int TID, int reply, int, const char*, int, int replyCode,
                                         const char* marketReplyCode, const char* spec, int) {
    try {
        // Level and format are chosen by the same test, and both formats take the same arguments
        // in the same order, so a change to one needs the same change in the other. Null texts
        // become "" because %s must not be given a null pointer.
        LogFormatted(reply == 1 ? kLogDebug : kLogWarning, kEventIdNone,
                     reply == 1 ? "onSubmitResponse OK: TID[%d] reply[%d] Sp[%s] Market[%s] Server[%s]. "
                                  "replyCode[%d]. marketReply[%s]"
                                : "onSubmitResponse FAILED: TID[%d] reply[%d] Sp[%s] Market[%s] Server[%s]. "
                                  "replyCode[%d]. marketReply[%s]",
                     TID, reply, spec ? spec : "", m_market.c_str(), m_server.c_str(), replyCode,
                     marketReplyCode ? marketReplyCode : "");
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "CMirelApiInstance::OnSubmitResponse. Exception handled");
    }
}

// Accepts one class, kReloadClass. It is acknowledged first and then passed on by message, so the
// reply 1 confirms that the request arrived, not that the reload is done.
void CMirelApiInstance::onSubmitRequest(int conn, int TID, const char* className, int, const char*, int,
                                        int) {
    try {
        // A null class name becomes an empty one and is refused below as unknown.
        const std::string name = className != nullptr ? className : "";
        CApiGuard::Use use(m_apiGuard);
        if (name != kReloadClass) {
            LogFormatted(kLogInfo, kEventIdNone,
                         "onSubmitRequest className[%s] transaction[%d]: Unknown Class", name.c_str(), TID);
            if (use.get() != nullptr)
                use.get()->submitResponse(TID, 0, MIRELAPI_ASCII, nullptr, 0, -11, "", "Unknown Class");
            return;
        }
        if (use.get() != nullptr)
            use.get()->submitResponse(TID, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "Reloading configuration");
        m_dialog.GUILogMessage(kGuiInformation, "A request to reload configuration arrived!");
        LogFormatted(
            kLogInfo, kEventIdNone,
            "onSubmitRequest: Posting Submit request with transactionID= %d (connection[%d] conn[%d])", TID,
            m_id, conn);
        // The transaction and the connection name who asked; the reload
        // itself takes no data.
        Post(WM_SUBMIT_REQUEST, static_cast<uint32_t>(TID), "onSubmitRequest Error posting WM_SUBMIT_REQUEST",
             static_cast<uint32_t>(m_id));
    } catch (const std::runtime_error& e) {
        // This is how Post reports a failure. The message carries two numbers and no heap record,
        // so there is nothing to free.
        LogFormatted(kLogError, kEventIdNone, "%s", e.what());
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Exception handled in CMirelApiInstance::onSubmitRequest");
    }
}

// Refuses with reply 0 while the dialog is not in its ready state; otherwise copies the request
// into a heap record and posts it. No positive reply is sent here: the answer comes later through
// the public subscribeResponse.
void CMirelApiInstance::onSubscribeRequest(int conn, int SID, const char* className, int, const char* data,
                                           int bytes, int) {
    try {
        LogFormatted(kLogDebug, kEventIdNone, "onSubscribeRequest connectionid[%d] subscription[%d]", conn,
                     SID);
        if (m_dialog.GetState() != kReadyState) {
            subscribeResponse(SID, 0, -99, "Listener Excel not ready");
            LogFormatted(kLogInfo, kEventIdNone,
                         "Request rejected for subscriptionID=%d. Listener Excel not ready.", SID);
            return;
        }
        // The record travels as an integer inside a message, so no smart pointer can follow it. It
        // belongs to this method until Post returns normally.
        auto* record = new CSubscribeRequestRecord;
        record->m_className = className != nullptr ? className : "";
        // The text is copied by its byte count, as the pointer is not kept beyond the callback.
        // With null data or a count of 0 or less the field keeps its initial value.
        if (data != nullptr && bytes > 0)
            record->m_requestData.assign(data, static_cast<size_t>(bytes));
        record->m_subscriptionId = SID;
        // The record carries this object's own identity; the conn argument goes to the log only.
        record->m_connectionId = m_id;
        LogFormatted(kLogInfo, kEventIdNone,
                     "onSubscribeRequest: Posting request connectionid[%d] subscription[%d]", conn, SID);
        try {
            Post(WM_SUBSCRIBE_REQUEST, reinterpret_cast<uintptr_t>(record),
                 "onSubscribeRequest Error posting WM_SUBSCRIBE_REQUEST in m_configConnMng");
        } catch (const std::runtime_error& e) {
            LogFormatted(kLogError, kEventIdNone, "%s", e.what());
            // Post threw, so no receiver has the record and it has to be freed here.
            delete record;
        }
        LogFormatted(kLogDebug, kEventIdNone,
                     "onSubscribeRequest: After Posting request connectionid[%d] subscription[%d]", conn,
                     SID);
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Exception handled in CMirelApiInstance::onSubscribeRequest");
    }
}

// Uses the same record type as a subscription but fills in only the two identities. There is no
// test of the ready state, so the request is passed on in any state of the dialog.
void CMirelApiInstance::onUnsubscribeRequest(int conn, int SID, int) {
    try {
        LogFormatted(
            kLogDebug, kEventIdNone,
            "OnSpreadUnSubscribeRequest: Posting Unsubscribe request with subscriptionId [%d] on conn[%d]",
            SID, conn);
        auto* record = new CSubscribeRequestRecord;
        record->m_subscriptionId = SID;
        record->m_connectionId = m_id;
        // The same handover as in onSubscribeRequest: the record is deleted here only if Post
        // throws.
        try {
            Post(WM_UNSUBSCRIBE_REQUEST, reinterpret_cast<uintptr_t>(record),
                 "CMirelApiInstance::onUnsubscribeRequest Error posting WM_UNSUBSCRIBE_REQUEST");
        } catch (const std::runtime_error& e) {
            LogFormatted(kLogError, kEventIdNone, "%s", e.what());
            delete record;
        }
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Exception handled in CMirelApiInstance::onUnsubscribeRequest");
    }
}

// Answers directly when the class is not kInstrumentsInquiry or the XLSClass field cannot be read,
// both with reply 0 and code -99 but with different texts. A valid inquiry is posted, to be
// answered later through inquireData and inquireResponse.
void CMirelApiInstance::onInquireRequest(int conn, int ID, const char* className, int, const char* data,
                                         int bytes, int) {
    try {
        CApiGuard::Use use(m_apiGuard);
        // The null test must come first, because constructing a std::string from a null pointer is
        // undefined.
        if (className == nullptr || std::string(className) != kInstrumentsInquiry) {
            if (use.get() != nullptr)
                use.get()->inquireResponse(ID, 0, MIRELAPI_ASCII, nullptr, 0, -99, "",
                                           "Unknown Class inquired");
            return;
        }
        // The request's text, cut at its length: MirelApi adds one NUL.
        const std::string text =
            data != nullptr && bytes > 0 ? std::string(data, static_cast<size_t>(bytes)) : "";
        char xlsClass[kXlsClassMax + 1] = {};
        // Whatever makes the lookup fail, the requester gets the same "Missing key Field". The
        // size passed is the full 512 bytes, terminator included.
        if (!GetRecordField(text.c_str(), "XLSClass", xlsClass, sizeof xlsClass)) {
            if (use.get() != nullptr)
                use.get()->inquireResponse(ID, 0, MIRELAPI_ASCII, nullptr, 0, -99, "", "Missing key Field");
            return;
        }
        auto* record = new CInquireRequestRecord;
        // Two class names travel together: the class of the inquiry itself and, in the next field,
        // the class that the requester named in XLSClass.
        record->m_inquiryClass = kInstrumentsInquiry;
        record->m_subscribeClassName = xlsClass;
        record->m_inquiryId = ID;
        record->m_connectionId = m_id;
        LogFormatted(kLogInfo, kEventIdNone,
                     "OnSpreadInquireRequest: Posting request inquireID= %d on connection [%d]", ID, conn);
        try {
            Post(WM_INQUIRE_EXTREQUEST, reinterpret_cast<uintptr_t>(record),
                 "OnSpreadInquireRequest Error posting WM_INQUIRE_EXTREQUEST");
        } catch (const std::runtime_error& e) {
            LogFormatted(kLogError, kEventIdNone, "%s", e.what());
            // Not posted, so still owned here.
            delete record;
        }
        LogFormatted(kLogDebug, kEventIdNone,
                     "OnSpreadInquireRequest: After Posting request inquireID= %d on connection [%d]", ID,
                     conn);
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Exception handled in CMirelApiInstance::onInquireRequest");
    }
}

// The reply operations: one MirelApi call each, under a counted use.
int CMirelApiInstance::subscribeResponse(int32_t sid, int32_t reply, int32_t replyCode, const char* spec) {
    try {
        CApiGuard::Use use(m_apiGuard);
        // The null test comes first and stops the chain, so a missing object and a refusal by
        // MirelApi both end as 0. The reply carries no data, only the code and spec; spec is also
        // logged with %s and must not be null.
        const bool ok =
            use.get() != nullptr &&
            use.get()->subscribeResponse(sid, reply, MIRELAPI_ASCII, nullptr, 0, replyCode, "", spec) == 1;
        LogFormatted(
            ok ? kLogDebug : kLogError, kEventIdNone,
            ok ? "CMirelApiInstance::subscribeResponse: SubscribeResponse OK for subscriptionID[%d] "
                 "reply[%d] "
                 "replyCode[%d] spec[%s]"
               : "CMirelApiInstance::subscribeResponse: SubscribeResponse Failed for subscriptionID[%d] "
                 "reply[%d] replyCode[%d] spec[%s]",
            sid, reply, replyCode, spec);
        return ok ? 1 : 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Exception handled in CMirelApiInstance:subscribeResponse");
        return 0;
    }
}

// Works like subscribeResponse, but the log line leaves out the reply, its code and spec.
int CMirelApiInstance::unsubscribeResponse(int32_t sid, int32_t reply, int32_t replyCode, const char* spec) {
    try {
        CApiGuard::Use use(m_apiGuard);
        const bool ok =
            use.get() != nullptr &&
            use.get()->unsubscribeResponse(sid, reply, MIRELAPI_ASCII, nullptr, 0, replyCode, "", spec) == 1;
        if (ok)
            LogFormatted(kLogDebug, kEventIdNone,
                         "CMirelApiInstance::unsubscribeResponse sent  subscriptionID[%d]", sid);
        else
            LogFormatted(kLogError, kEventIdNone,
                         "CMirelApiInstance::unsubscribeResponse Failed for  subscription[%d] ", sid);
        return ok ? 1 : 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Exception handled in CMirelApiInstance:unsubscribeResponse");
        return 0;
    }
}

// Sends the verdict on an inquiry without data; the data itself goes through inquireData. As in
// subscribeResponse, spec must not be null.
int CMirelApiInstance::inquireResponse(int32_t id, int32_t reply, int32_t replyCode, const char* spec) {
    try {
        CApiGuard::Use use(m_apiGuard);
        const bool ok = use.get() != nullptr && use.get()->inquireResponse(id, reply, MIRELAPI_ASCII, nullptr,
                                                                           0, replyCode, "", spec) == 1;
        LogFormatted(
            ok ? kLogDebug : kLogError, kEventIdNone,
            ok ? "CMirelApiInstance::inquireResponse: InquireResponse OK for  inquire[%d] reply[%d] "
                 "replyCode[%d] spec[%s]"
               : "CMirelApiInstance::inquireResponse InquireResponse Failed for  inquire[%d] reply[%d] "
                 "replyCode[%d] spec[%s]",
            id, reply, replyCode, spec);
        return ok ? 1 : 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in CMirelApiInstance:inquireResponse");
        return 0;
    }
}

// Passes the status number through unchanged and unchecked; the meaning is agreed between the
// caller and MirelApi.
int CMirelApiInstance::subscriptionStatus(int32_t sid, int32_t status) {
    try {
        CApiGuard::Use use(m_apiGuard);
        const bool ok = use.get() != nullptr && use.get()->subscriptionStatus(sid, status) == 1;
        LogFormatted(
            ok ? kLogDebug : kLogError, kEventIdNone,
            ok ? "CMirelApiInstance::subscriptionStatus: subscriptionStatus OK for  subscriptionID[%d] "
                 "status[%d] "
               : "CMirelApiInstance::subscriptionStatus: subscriptionStatus Failed for  subscriptionID[%d] "
                 "status[%d] ",
            sid, status);
        return ok ? 1 : 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s",
                     "Exception handled in CMirelApiInstance:subscriptionStatus");
        return 0;
    }
}

// Sends one piece of inquiry data; chain is handed on as given. className and data must be
// non-null and NUL-terminated, since both are logged with %s.
int CMirelApiInstance::inquireData(int32_t id, const char* className, const char* data, int32_t chain) {
    try {
        CApiGuard::Use use(m_apiGuard);
        // Measured before the API object is tested, so data must be valid even when there is no
        // connection. The terminator is not counted: "abc" is sent as 3 bytes, and data with an
        // inner NUL would end there.
        const int length = static_cast<int>(std::char_traits<char>::length(data));
        const bool ok = use.get() != nullptr &&
                        use.get()->inquireData(id, className, MIRELAPI_ASCII, data, length, chain) == 1;
        LogFormatted(ok ? kLogDebug : kLogError, kEventIdNone,
                     ok ? "CMirelApiInstance::inquireData sent  inquire[%d] classname[%s] data[%s]"
                        : "CMirelApiInstance::inquireData Failed for inquire[%d] classname[%s] data[%s]",
                     id, className, data);
        return ok ? 1 : 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in CMirelApiInstance:inquireData");
        return 0;
    }
}

// The counterpart of inquireData for a subscription, with the same conditions on className and
// data but no chain argument.
int CMirelApiInstance::notifyData(int32_t sid, const char* className, const char* data) {
    try {
        CApiGuard::Use use(m_apiGuard);
        const int length = static_cast<int>(std::char_traits<char>::length(data));
        const bool ok =
            use.get() != nullptr && use.get()->notifyData(sid, className, MIRELAPI_ASCII, data, length) == 1;
        LogFormatted(ok ? kLogDebug : kLogError, kEventIdNone,
                     ok ? "CMirelApiInstance::notifyData sent  subscriptionID[%d] classname[%s] data[%s]"
                        : "CMirelApiInstance::notifyData Failed for subscription[%d] classname[%s] data[%s]",
                     sid, className, data);
        return ok ? 1 : 0;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "Exception handled in CMirelApiInstance:notifyData");
        return 0;
    }
}

// This callback and the others down to onBusPrivateData ignore their arguments and only log a
// warning. To give one of them work, replace its body and catch exceptions in it, as the working
// callbacks above do.
void CMirelApiInstance::onServiceOperationalStatus(int, int, const char*, const char*, int) {
    NotImplemented("onServiceOperationalStatus");
}
void CMirelApiInstance::onGatewayContextStatus(int, int) {
    NotImplemented("onGatewayContextStatus");
}
void CMirelApiInstance::onSubscribeResponse(int, int, int, const char*, int, int, const char*, const char*,
                                            int) {
    NotImplemented("onSubscribeResponse");
}
void CMirelApiInstance::onSubscribeData(int, const char*, int, const char*, int, int) {
    NotImplemented("onSubscribeData");
}
void CMirelApiInstance::onUnsubscribeResponse(int, int, int, const char*, int, int, const char*, const char*,
                                              int) {
    NotImplemented("onUnsubscribeResponse");
}
void CMirelApiInstance::onInquireResponse(int, int, int, const char*, int, int, const char*, const char*,
                                          int) {
    NotImplemented("onInquireResponse");
}
void CMirelApiInstance::onInquireData(int, const char*, int, const char*, int, int, int) {
    NotImplemented("onInquireData");
}
void CMirelApiInstance::onSubscriptionStatus(int, int, int) {
    NotImplemented("onSubscriptionStatus");
}
// Transaction states do not touch m_transactions: an entry leaves the map only through
// ClearTransactionList.
void CMirelApiInstance::onTransactionStatus(int, int, int) {
    NotImplemented("onTransactionStatus");
}
void CMirelApiInstance::onListenerConnection(int, int, int) {
    NotImplemented("onListenerConnection");
}
void CMirelApiInstance::onContextActivationRequest(int, const char*, const char*, const char*, int) {
    NotImplemented("onContextActivationRequest");
}
// The server's request is logged but not answered, and the recorded transaction stays.
void CMirelApiInstance::onDestroyTransactionRequest(int, int, int) {
    NotImplemented("onDestroyTransactionRequest");
}
void CMirelApiInstance::onBusGroupMembership(int32_t, int32_t, int32_t, int32_t) {
    BusNotImplemented("onBusGroupMembership");
}
void CMirelApiInstance::onBusGroupData(const char*, int, const char*, int, int) {
    BusNotImplemented("onBusGroupData");
}
void CMirelApiInstance::onBusPrivateData(const char*, const char*, int, const char*, int, int) {
    BusNotImplemented("onBusPrivateData");
}
// Logged as an error, where the other unused callbacks give a warning. Unlike the refusals in
// onInquireRequest, no reply goes back to the requester.
void CMirelApiInstance::onInquireRequestEx(int, int, const char*, int, const char*, int, int) {
    LogFormatted(kLogError, kEventIdNone, "%s",
                 "CMirelApiInstance: Function onInquireRequestEx not implemented");
}

}  // namespace Tabrix
