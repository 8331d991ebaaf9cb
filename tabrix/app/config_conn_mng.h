// CConfigConnMng: the program's connection to its configuration server, a
// MirelApi client with a pool of one thread and one API object, and their
// event manager. Through it the program logs in, keeps the login alive every
// 20 s, inquires its configuration for the spread manager, whose answers it
// takes apart into CInquireRequestRecords posted to the spread manager, and
// logs out. When the connection fails it chooses the next configuration
// server (Riconnessione) and starts the dialog's ConnectTimer, whose tick
// connects again.
//
// Threads: the callbacks run on the pool's thread (or, for a lost
// connection, on the thread whose send failed); Connect on the dialog's or a
// timer's thread; Inquire on the spread manager; OnKeepAlive on the
// keep-alive ticker; SubmitLogin on a callback thread or the spread manager.
// Locks, none of them held while MirelApi is called except m_connectLock:
//   m_connectLock  serialises Connect, DeleteMarket and destruction; never
//                  taken by a callback;
//   m_apiGuard     the API object and its counted uses (api_guard.h);
//   m_stateLock    the transaction map, the current server, the keep-alive
//                  timer pointer.
// Lifetime: created by the main dialog with the spread manager's thread id as
// owner; it must outlive the messages it posted (WM_DO_LOGON carries it).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/api_guard.h"
#include "app/config_dialog.h"
#include "app/tabrix_app.h"
#include "app/timer.h"
#include "mirelapi/mirelapi.h"

namespace Tabrix {

class CInquireRequestRecord;

inline constexpr int32_t kKeepAlivePeriodMs = 20000;
inline constexpr int32_t kConnectTimerPeriodMs = 2000;

inline constexpr const char* kLoginClass = "Submit.MIRELAPI.AutenticateApplication";
inline constexpr const char* kKeepAliveClass = "Submit.MIRELAPI.ApplicationKeepAlive";
inline constexpr const char* kLogoutClass = "Submit.MIRELAPI.LogoutApplication";
inline constexpr const char* kUserClassesInquiry = "Inquire.Listener.UserClasses";
inline constexpr const char* kClassRangesInquiry = "Inquire.Listener.ClassRanges";
inline constexpr const char* kFieldMappingInquiry = "Inquire.Listener.ClassFieldColumnMapping";
inline constexpr const char* kServerMarketsInquiry = "Inquire.System.ServiceServerMarkets";

class CConfigConnMng;

// The keep-alive ticker: every period, CConfigConnMng::OnKeepAlive.
class KeepAliveTimer : public Timer {
public:
    explicit KeepAliveTimer(CConfigConnMng* owner) : Timer("KeepAliveTimer"), m_owner(owner) {}
    ~KeepAliveTimer() override { stop(); }

protected:
    void OnTimerEvent() override;

private:
    CConfigConnMng* const m_owner;
};

class CConfigConnMng : public CMirelApiEventManager {
public:
    CConfigConnMng(IConfigDialog& dialog, uint32_t ownerThreadId);
    ~CConfigConnMng() override;
    CConfigConnMng(const CConfigConnMng&) = delete;
    CConfigConnMng& operator=(const CConfigConnMng&) = delete;

    // The client-role callbacks the connection handles.
    void onConnectionStatus(int status, int tag) override;
    void onSubmitResponse(int TID, int reply, int dataType, const char* data, int replyBytes, int replyCode,
                          const char* marketReplyCode, const char* spec, int tag) override;
    void onInquireResponse(int ID, int reply, int dataType, const char* data, int replyBytes, int replyCode,
                           const char* marketReplyCode, const char* spec, int tag) override;
    void onInquireData(int ID, const char* className, int dataType, const char* data, int bytes, int chain,
                       int tag) override;
    void onTransactionStatus(int TID, int status, int tag) override;
    void onServiceConnectionStatus(int status, int tag) override;
    // The others are logged as not implemented.
    void onServiceOperationalStatus(int, int, const char*, const char*, int) override;
    void onGatewayContextStatus(int, int) override;
    void onSubscribeResponse(int, int, int, const char*, int, int, const char*, const char*, int) override;
    void onSubscribeData(int, const char*, int, const char*, int, int) override;
    void onUnsubscribeResponse(int, int, int, const char*, int, int, const char*, const char*, int) override;
    void onSubscriptionStatus(int, int, int) override;
    void onListenerConnection(int, int, int) override;
    void onContextActivationRequest(int, const char*, const char*, const char*, int) override;
    void onSubmitRequest(int, int, const char*, int, const char*, int, int) override;
    void onDestroyTransactionRequest(int, int, int) override;
    void onSubscribeRequest(int, int, const char*, int, const char*, int, int) override;
    void onUnsubscribeRequest(int, int, int) override;
    void onInquireRequest(int, int, const char*, int, const char*, int, int) override;
    void onBusGroupMembership(int32_t, int32_t, int32_t, int32_t) override;
    void onBusGroupData(const char*, int, const char*, int, int) override;
    void onBusPrivateData(const char*, const char*, int, const char*, int, int) override;
    void onInquireRequestEx(int, int, const char*, int, const char*, int, int) override;

    // The first server of the map (by section name) becomes current: 1, or
    // 0 for an empty map.
    int Init();
    // A new pool and API object and a connect request to the current
    // server: 1 when requested (the outcome comes as onConnectionStatus).
    int Connect();
    int Disconnect();
    // 1 with *inquireId set, or 0.
    int Inquire(int32_t tag, const char* className, const char* data, int32_t* inquireId);
    int SubmitLogin();
    int OnKeepAlive();
    int SubmitLogout();
    void StartKeepAlive();
    void StopKeepAlive();
    void StartConnTimer();
    void StopConnTimer();
    // State 3 and WM_DO_LOGON to the spread manager: 1, or 0.
    int DoLogon();
    // Chooses the next server and starts the ConnectTimer: 1, or 0 for an
    // empty server map.
    int Riconnessione();
    // Takes a configuration record apart and posts it to the spread manager.
    void ManageInquireData(const char* record, int32_t inquireId, int32_t last);
    // Posts the end of an answer that carried no data, so that the loading
    // moves on from it as from a last record.
    void PostEndOfAnswer(int32_t inquireId, const std::string& inquiryClass);
    void PostRecord(std::unique_ptr<CInquireRequestRecord> record);

    // The identity given to MirelApi as tag: unique in the process.
    int32_t Tag() const { return m_tag; }
    bool IsUp() const { return m_up.load(); }
    // A connect request is out and its outcome has not come yet.
    bool IsConnecting() const { return m_connecting.load(); }
    bool KeepAliveRunning();
    CServerConfig CurrentServer();
    // The open transactions (id -> class), for the tests' eyes.
    std::map<int32_t, std::string> Transactions();

private:
    void HandleStatus(int status, bool service);
    int CreateService();
    void DeleteMarket();
    void ClearTransactionList();
    // The class's open transaction, or 0.
    int32_t FindTransaction(const char* className);
    // Submits a record on the transaction; the texts show data, not the record.
    int SubmitRecord(int32_t tid, const char* className, const char* record, size_t length, const char* shown,
                     const char* doneText);
    void LoginRefused(const char* text);
    std::string ServerAddress();

    IConfigDialog& m_dialog;
    const uint32_t m_ownerThreadId;
    const int32_t m_tag;

    std::mutex m_connectLock;

    CApiGuard m_apiGuard;
    int m_pool = -1;

    std::mutex m_stateLock;
    CServerConfig m_server;  // a copy: the application's records may be replaced
    std::map<int32_t, std::string> m_transactions;
    std::unique_ptr<KeepAliveTimer> m_keepAlive;

    std::atomic<bool> m_up{false};
    std::atomic<bool> m_connecting{false};
    // One login per connection: set by the first up report of a connection.
    std::atomic<bool> m_upHandled{false};
};

}  // namespace Tabrix
