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
// On the bus (connectBus) the object is a bus receiver instead: its bus
// half (api_bus.cpp, api_bus_snapshot.cpp) works on the handler's worker
// thread (memberships, private data), on the bus delivery thread (group
// data), on its 500 ms timer and on application threads. The bus mutex
// guards the publisher maps, the unsubscribed map and the round-robin index;
// it comes before the subscription manager's lock and is never held around
// a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "kordo/wait_timer.h"
#include "mirelapi/mirelapi.h"
#include "subscription_manager.h"

class CMirelApiBusReceiverEventHandler;
class CMirelApiMessage;
class CMirelApiClientThreadPool;
class CHalvexApi_ReceiverInterface;

class CMirelApiInstance : public CMirelApi, public Kordo::CWaitTimer {
public:
    // Host and context texts hold at most this many characters.
    static constexpr size_t kMaxHostChars = 255;

    // Made by the API factory only.
    CMirelApiInstance(CMirelApiClientThreadPool* pool, CMirelApiEventManager* eventManager);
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

    // ---- bus events, from the bus handler ----
    // On the bus delivery thread.
    void onBusGroupPublishedData(const char* sender, const char* group, int msgType, const void* data,
                                 int length);
    // On the handler's worker thread.
    void onBusGroupMembership(const char* group, const char* member, int role, int membership);
    void onChannelMembership(const char* peer, int role, int membership);
    void onBusPrivateData(const char* peer, int msgType, const char* data, int length);

    // Group names hold at most this many characters.
    static constexpr size_t kMaxGroupChars = 1023;

private:
    void OnTimer(uint64_t id) override;
    void activateTimer();
    void deactivateTimer();

    // ---- bus half ----
    int subscribeOnBus(bool snapshot, int* SID, const char* group, const char* className, int dataType,
                       const void* data, int bytes, int tag);
    int unsubscribeBus(int SID);
    bool unsubscribeFromBus(int32_t SID, bool reportResponse);
    bool choosePublisher(const char* operation, std::string* publisher);
    bool isPublisherName(const char* name) const;
    bool activateSubscription(int32_t SID);
    bool sendActivationRequest(int32_t SID, const char* group, const char* publisher,
                               const MirelApiBusActivation& request);
    void onTimerEvent();
    void checkGroupSubscriptions(const char* group);
    void onBusGroupData(const char* group, const char* frame, int length);
    void onBusSubscriptionData(const char* group, const char* frame, int length);
    // A bus message to one publisher over its channel; 1 when it was sent.
    int sendToPublisher(const char* publisher, int code, CMirelApiMessage& frame);
    void respondOK(int32_t SID, int32_t tag);
    void respondUnreachable(int32_t SID, int32_t tag);
    void disconnectBus();
    // Snapshots and inquiries.
    bool inquireForSnapshotData(int32_t SID);
    void checkPendingInquiries(const char* publisher);
    bool sendBusInquireRequest(int32_t ID, const char* group, const char* className, int dataType,
                               const void* data, int bytes);
    void completeSnapshot(int32_t SID, const char* className, int32_t tag, int dataType, const char* data,
                          int bytes, int chain);
    void onSnapshotResponse(const char* peer, int code, const char* frame, int length);
    void onSnapshotData(const char* peer, const char* frame, int length);
    void onBusInquireResponse(const char* peer, const char* frame, int length);
    void onBusInquireData(const char* peer, const char* frame, int length);
    // Whether an answer about SID or inquiry ID came from the publisher the
    // request went to; traced and false otherwise.
    bool answeredBy(const char* peer, const std::map<int32_t, std::string>& askedOf, int32_t ID,
                    const char* operation);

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
    // until connectBus.
    std::atomic<int> m_myApplication{-1};

    CMirelApiSubscriptionManager m_subscriptions;

    // ---- bus half ----
    std::atomic<bool> m_activeOnBus{false};
    std::atomic<int> m_busApplication{-1};
    std::atomic<int> m_busTag{0};
    CMirelApiBusReceiverEventHandler* m_busHandler = nullptr;
    // Users of the receiver hold this shared; the disconnection takes the
    // receiver out under it held exclusively, then destroys it.
    std::shared_mutex m_receiverLock;
    CHalvexApi_ReceiverInterface* m_busReceiver = nullptr;
    uint64_t m_timerID = 0;
    std::mutex m_timerLock;  // the timer's start and stop
    bool m_timerActive = false;

    std::mutex m_busMutex;  // guards what follows
    std::string m_applicationName;
    std::map<std::string, int32_t> m_channelPublishers;
    std::map<std::string, std::set<std::string>> m_groupPublishers;
    std::map<int32_t, int32_t> m_unsubscribed;  // SID -> tag
    size_t m_publisherIndex = 0;
    int64_t m_lastActivationScan = 0;
    int64_t m_lastTimeoutScan = 0;
    // The publisher each snapshot request (by SID) and each inquiry went to.
    std::map<int32_t, std::string> m_snapshotAskedOf;
    std::map<int32_t, std::string> m_inquiryAskedOf;
};
