// CMirelApiInstance: one connection of the program to a service server, a
// MirelApi client with a pool of one thread and one API object, and their
// event manager. It announces the program to the server as a source once per
// connection, answers at once the forwarded requests it can refuse, posts
// the others to the spread manager, and offers the reply operations with
// which the engine answers later. A failed or lost connection is tried again
// every 5000 ms by its QuotConnectTimer, for as long as the object lives.
//
// Identity: each object has a process-unique 32-bit identity from a counter,
// never reused. It is the MirelApi tag, and posted records carry it instead
// of a pointer, so that a record that outlives its connection finds nothing.
//
// Threads: the callbacks run on the pool's thread; Connect on the main
// dialog's thread or the timer's; the reply operations on the spread manager
// and worksheet threads. Locks:
//   m_connectLock  serialises Connect and destruction; never taken by a
//                  callback;
//   m_apiGuard     the API object and its counted uses (api_guard.h);
//   m_stateLock    the transaction map.
// Lifetime: only the main dialog deletes these objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "app/api_guard.h"
#include "app/config_dialog.h"
#include "app/timer.h"
#include "mirelapi/mirelapi.h"

namespace Tabrix {

inline constexpr int32_t kQuotConnectPeriodMs = 5000;
inline constexpr const char* kListenerParamsClass = "Submit.Tavo.ListenerParams";
inline constexpr const char* kReloadClass = "Submit.Tabulon.ReloadDS";
inline constexpr const char* kInstrumentsInquiry = "Inquire.XLS.Instruments";
inline constexpr const char* kInstrumentsDataClass = "Notify.XLS.Instruments";
inline constexpr int32_t kReadyState = 13;

// What a service connection needs of the main dialog beyond the interface
// of the configuration connection.
class IServiceDialog : public IConfigDialog {
public:
    // The spread manager thread's id, 0 before it runs.
    virtual uint32_t SpreadThreadId() = 0;
};

// The reconnection ticker: every period, its owner's Connect.
class CConnectionTimer : public Timer {
public:
    CConnectionTimer() : Timer("QuotConnectTimer") {}
    ~CConnectionTimer() override { stop(); }
    void SetOwner(class CMirelApiInstance* owner) { m_owner = owner; }

protected:
    void OnTimerEvent() override;

private:
    class CMirelApiInstance* m_owner = nullptr;
};

// The announcement record: Member, MirelOperator, ServerName, TCPPort.
std::string BuildListenerParams(const std::string& member, const std::string& user,
                                const std::string& hostName, int32_t tcpPort);
// This computer's name up to its first ".", or empty when that is longer
// than 15 characters or unknown.
std::string ShortComputerName();

class CMirelApiInstance : public CMirelApiEventManager {
public:
    CMirelApiInstance(IServiceDialog& dialog, const std::string& server, const std::string& market,
                      int32_t port);
    ~CMirelApiInstance() override;
    CMirelApiInstance(const CMirelApiInstance&) = delete;
    CMirelApiInstance& operator=(const CMirelApiInstance&) = delete;

    void onConnectionStatus(int status, int tag) override;
    void onServiceOperationalStatus(int, int, const char*, const char*, int) override;
    void onGatewayContextStatus(int, int) override;
    void onSubmitResponse(int TID, int reply, int dataType, const char* data, int replyBytes, int replyCode,
                          const char* marketReplyCode, const char* spec, int tag) override;
    void onSubscribeResponse(int, int, int, const char*, int, int, const char*, const char*, int) override;
    void onSubscribeData(int, const char*, int, const char*, int, int) override;
    void onUnsubscribeResponse(int, int, int, const char*, int, int, const char*, const char*, int) override;
    void onInquireResponse(int, int, int, const char*, int, int, const char*, const char*, int) override;
    void onInquireData(int, const char*, int, const char*, int, int, int) override;
    void onSubscriptionStatus(int, int, int) override;
    void onTransactionStatus(int, int, int) override;
    void onListenerConnection(int, int, int) override;
    void onContextActivationRequest(int, const char*, const char*, const char*, int) override;
    void onSubmitRequest(int conn, int TID, const char* className, int dataType, const char* data, int bytes,
                         int tag) override;
    void onDestroyTransactionRequest(int, int, int) override;
    void onSubscribeRequest(int conn, int SID, const char* className, int dataType, const char* data,
                            int bytes, int tag) override;
    void onUnsubscribeRequest(int conn, int SID, int tag) override;
    void onInquireRequest(int conn, int ID, const char* className, int dataType, const char* data, int bytes,
                          int tag) override;
    void onServiceConnectionStatus(int status, int tag) override;
    void onBusGroupMembership(int32_t, int32_t, int32_t, int32_t) override;
    void onBusGroupData(const char*, int, const char*, int, int) override;
    void onBusPrivateData(const char*, const char*, int, const char*, int, int) override;
    void onInquireRequestEx(int, int, const char*, int, const char*, int, int) override;

    virtual int IsAvailable() { return m_available.load() ? 1 : 0; }
    // A new pool and API object and a connect request: 1 when requested.
    virtual int Connect();
    virtual int DestroyTransaction(int32_t tid);
    virtual int Disconnect();

    // The reply operations: 1 when MirelApi took the answer, else 0 (also
    // when no API object exists).
    int subscribeResponse(int32_t sid, int32_t reply, int32_t replyCode, const char* spec);
    int unsubscribeResponse(int32_t sid, int32_t reply, int32_t replyCode, const char* spec);
    int inquireResponse(int32_t id, int32_t reply, int32_t replyCode, const char* spec);
    int subscriptionStatus(int32_t sid, int32_t status);
    int inquireData(int32_t id, const char* className, const char* data, int32_t chain);
    int notifyData(int32_t sid, const char* className, const char* data);

    int32_t Id() const { return m_id; }
    const std::string& Server() const { return m_server; }
    int32_t Port() const { return m_port; }
    bool IsConnected() const { return m_connected.load(); }
    std::map<int32_t, std::string> Transactions();

private:
    int CreateService();
    void DeleteMarket();
    int Riconnessione();
    void StartConnTimer();
    void StopConnTimer();
    int ClearTransactionList();
    int SubmitLsnrAlive();
    void Post(uint32_t message, uintptr_t payload, const char* failure, uintptr_t lParam = 0);

    IServiceDialog& m_dialog;
    const std::string m_server;
    const std::string m_market;
    const int32_t m_port;
    const int32_t m_id;

    std::mutex m_connectLock;
    CApiGuard m_apiGuard;
    int m_pool = -1;

    std::mutex m_stateLock;
    std::map<int32_t, std::string> m_transactions;

    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_available{false};
    CConnectionTimer m_timer;
};

}  // namespace Tabrix
