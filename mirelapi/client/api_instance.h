// CMirelApiInstance: the TCP client API object behind CMirelApi. An
// application connects it to a service or a gateway and uses it from any
// thread; each operation checks the object's state and arguments, books
// identifiers with the transaction manager or the object's own subscription
// manager, and hands the request to its thread pool, which frames and sends
// it on the calling thread. Answers and data come back through the event
// manager on the pool's connection thread.
//
// Connection state (connected, service, gateway, host, port, tag, connection
// ID) changes only under the object's state lock: connect requests set it
// before the pool queues the connect and undo it when the pool refuses;
// the connection thread resets it when a connect fails or the connection is
// lost, and a disconnection clears it, each only while the connection ID is
// still the one they are about (an application that reconnects from inside
// a callback keeps its new connection).
//
// The bus operations of CMirelApi refuse on this object for now: it never
// connects to the bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "mirelapi/mirelapi.h"
#include "subscription_manager.h"

class CMirelApiClientThreadPool;
class CMirelApiThreadPool;

class CMirelApiInstance : public CMirelApi {
public:
    // Host and context texts hold at most this many characters.
    static constexpr size_t kMaxHostChars = 255;

    // Made by the API factory only.
    CMirelApiInstance(CMirelApiThreadPool* pool, CMirelApiEventManager* eventManager);
    ~CMirelApiInstance() override;

    int connectService(const char* IP, int port, int tag) override;
    int connectGateway(const char* IP, int port, const char* context, const char* user, const char* password,
                       int tag) override;
    int connectBus(const char* IP, int port, int myAppID, int appID, int tag) override;
    int disconnect() override;
    int createTransaction(int* TID, int tag) override;
    int createGatewayTransaction(int TID, int tag) override;
    int destroyTransaction(int TID) override;
    int submit(int TID, const char* className, int dataType, const void* data, int bytes) override;
    int subscribe(int* SID, const char* className, int dataType, const void* data, int bytes,
                  int tag) override;
    int subscribeBus(int* SID, const char* group, const char* className, int dataType, const void* data,
                     int bytes, int tag) override;
    int unsubscribe(int SID) override;
    int inquire(int* ID, const char* className, int dataType, const void* data, int bytes, int tag) override;
    int joinBusGroup(int32_t unused) override;
    int leaveBusGroup(int32_t unused) override;
    int sendBusGroupData(int32_t unused1, int32_t unused2, int32_t unused3, int32_t unused4) override;
    int sendBusPrivateData(int32_t unused1, int32_t unused2, int32_t unused3, int32_t unused4,
                           int32_t unused5) override;
    int subscribeBusEx(int* SID, const char* group, const char* className, int dataType, const void* data,
                       int bytes, int tag) override;
    int inquireBus(int* ID, const char* group, const char* className, int dataType, const void* data,
                   int bytes, int tag) override;
    int submitResponse(int TID, int reply, int dataType, const void* data, int replyBytes, int replyCode,
                       const char* marketReplyCode, const char* spec) override;
    int subscribeResponse(int SID, int reply, int dataType, const void* data, int replyBytes, int replyCode,
                          const char* marketReplyCode, const char* spec) override;
    int notifyData(int SID, const char* className, int dataType, const void* data, int bytes) override;
    int unsubscribeResponse(int SID, int reply, int dataType, const void* data, int replyBytes, int replyCode,
                            const char* marketReplyCode, const char* spec) override;
    int inquireResponse(int ID, int reply, int dataType, const void* data, int replyBytes, int replyCode,
                        const char* marketReplyCode, const char* spec) override;
    int inquireData(int ID, const char* className, int dataType, const void* data, int bytes,
                    int chain) override;
    int transactionStatus(int TID, int status) override;
    int subscriptionStatus(int SID, int status) override;
    int enableCompression() override;
    int isSharedMemory() override;

    // ---- used by the factory, the pool and the connection threads ----
    CMirelApiEventManager* eventManager() const { return m_eventManager; }
    int32_t connectionID() const { return m_connectionID.load(); }
    CMirelApiSubscriptionManager& subscriptions() { return m_subscriptions; }

    // While set, connection and service-connection statuses are not reported.
    bool callbacksOff() const { return m_callbacksOff.load(); }
    void setCallbacksOff() { m_callbacksOff.store(true); }
    // Set once the factory has taken the object out of service: from then on
    // no thread calls the application about it.
    bool isRetired() const { return m_retired.load(); }
    void retire() { m_retired.store(true); }
    void setConfigurationLoaded(bool loaded) { m_configurationLoaded.store(loaded); }

    // The one-shot loss lock (the API factory takes it under its lock).
    bool tryLock(int32_t connID);

    // A connect attempt failed or the connection was lost: back to idle, when
    // connID is still the object's connection. True when it was.
    bool resetConnection(int32_t connID);
    // Ends the object's connection; true when the object is left
    // disconnected. Also the factory's first step of a destruction.
    bool doDisconnect();

private:
    struct State {
        bool connected = false;
        bool service = false;
        bool gateway = false;
        int32_t connectionID = -1;
    };
    State state();
    // The request of connectService and connectGateway once its arguments
    // are checked: stores the state, queues the connect, undoes on refusal.
    int connect(const char* operation, const char* IP, int port, const char* context, const char* user,
                const char* password, int tag);
    // The refusal of a connect request while connected.
    void refuseWhenConnectedLocked(const char* operation);
    void clearConnectionLocked();
    // The common checks of the requests that need a service or gateway
    // connection: false, with the refusal traced, when there is none.
    bool requireServiceOrGateway(const char* operation, const char* answerCategory, State* state);

    CMirelApiEventManager* const m_eventManager;
    // The pool's client half carries all TCP traffic.
    CMirelApiClientThreadPool* const m_pool;

    std::mutex m_stateLock;
    bool m_connected = false;
    bool m_connectedToService = false;
    bool m_connectedToGateway = false;
    char m_host[kMaxHostChars + 1] = {};
    char m_context[kMaxHostChars + 1] = {};
    int m_port = 0;
    int m_tag = 0;
    // Written under the state lock; read anywhere.
    std::atomic<int32_t> m_connectionID{-1};
    // Taken under the API factory's lock, cleared by a connect request.
    std::atomic<bool> m_locked{false};

    std::atomic<bool> m_callbacksOff{false};
    std::atomic<bool> m_retired{false};
    std::atomic<bool> m_configurationLoaded{false};
    // This object's application on the bus, shown in traces as AppID; -1
    // while it is not on the bus.
    const int m_myApplication = -1;

    CMirelApiSubscriptionManager m_subscriptions;
};
