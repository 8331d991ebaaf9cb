// CMirelApiListenerInstance: the listener object behind CMirelApiListener. An
// application starts it listening on a TCP port of its thread pool, answers
// the requests that arrive at its event manager, sends data and statuses, and
// may itself send requests to a connected client. Every operation runs on the
// calling thread (also a selector thread inside a callback) and goes through
// the pool to the selector that serves the connection.
//
// A connection ID names a connection of the pool, whichever listener object
// of the pool accepted it: an application with several listeners on one pool
// tells their connections apart by the listen tag.
//
// Stopping a port that is not the pool's last leaves the connections accepted
// on it served, with this object's event manager; destroying the object
// closes them (without reports), so the application may free the event
// manager once the destruction has returned.
//
// In bus mode (listener_bus.cpp) the object is a bus sender on its
// application's channel instead: clients on the bus send it activations and
// inquiries as private data, which its sender event handler queues to its own
// worker; that worker makes the event-manager callbacks, one at a time, with
// the bus connection ID where a TCP listener passes a connection. Data goes
// out on the subscription's group, inquiry answers as private data to the
// receiver that asked. The operations that only TCP serves refuse in bus
// mode, those that only the bus serves refuse on TCP. Any bus member may
// send requests; each open inquiry is state, so a requester may keep at most
// "bus_max_inquiries_per_requester" of them open.
//
// Locks: the object's mutex serialises starting and stopping; the TCP
// operations keep no lock of their own and rely on the pool's and the
// selectors' locks. Bus sends build their message under the instance mutex
// and send outside it, holding the sender lock shared (stopping takes it
// exclusively to take the sender away); the buffer list has a lock of its
// own. No lock is held around a callback. Stopping waits for the bus worker
// to finish its current callback (unless called from it), so a callback must
// not start or stop this listener while another thread is stopping it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kordo/locks.h"
#include "message.h"
#include "mirelapi/mirelapi.h"
#include "send_operations.h"
#include "subscription_manager.h"

class CHalvexApi_SenderInterface;
class CMirelApiBusSenderEventHandler;
class CMirelApiListenerThreadPool;
struct MirelApiBusMessage;

class CMirelApiListenerInstance : public CMirelApiListener {
public:
    // Made by the listener factory only; the pool and the event manager
    // outlive the object.
    CMirelApiListenerInstance(CMirelApiListenerThreadPool* pool, CMirelApiEventManager* eventManager);
    ~CMirelApiListenerInstance() override;

    int startTCPListening(int port, int tag) override;
    int startBusListening(int32_t unused1, int32_t unused2, int appID, int tag) override;
    int stopListening() override;
    int serviceOperationalStatus(int appID, const char* member, const char* market, int status) override;
    int contextStatus(int conn, const char* market, const char* context, int status) override;
    int submitResponse(int conn, int TID, int reply, int dataType, const void* data, int size, int replyCode,
                       const char* marketReplyCode, const char* spec) override;
    int subscribeResponse(int conn, int SID, int reply, int dataType, const void* data, int size,
                          int replyCode, const char* marketReplyCode, const char* spec) override;
    int notifyData(int conn, int SID, const char* className, int dataType, const void* data,
                   int size) override;
    int unsubscribeResponse(int conn, int SID, int reply, int dataType, const void* data, int size,
                            int replyCode, const char* marketReplyCode, const char* spec) override;
    int inquireResponse(int conn, int ID, int reply, int dataType, const void* data, int size, int replyCode,
                        const char* marketReplyCode, const char* spec) override;
    int inquireData(int conn, int ID, const char* className, int dataType, const void* data, int size,
                    int chain) override;
    int transactionStatus(int conn, int TID, int status) override;
    int subscriptionStatus(int conn, int SID, int status) override;
    int serviceConnectionStatus(int conn, int status) override;
    int notifyBusData(int conn, int SID, int sequence, const char* className, int dataType, const void* data,
                      int size) override;
    int inquireResponseEx(int conn, int ID, int reply, const char* classDataName, int dataType, int sequence,
                          const void* data, int size, int replyCode, const char* marketReplyCode,
                          const char* spec) override;
    int createTransaction(int* TID, int tag) override;
    int destroyTransaction(int TID) override;
    int submit(int conn, int TID, const char* className, int dataType, const void* data, int size) override;
    int subscribe(int conn, int* SID, const char* className, int dataType, const void* data, int size,
                  int tag) override;
    int unsubscribe(int SID) override;
    int inquire(int conn, int* ID, const char* className, int dataType, const void* data, int size,
                int tag) override;
    int inquireResponseEnh(int conn, int ID, int reply, const char* classDataName, int dataType, int sequence,
                           const void* data, int size, int replyCode, const char* marketReplyCode,
                           const char* spec, int chain) override;
    int inquireDataEnh(int conn, int ID, const char* className, int dataType, const void* data, int size,
                       int chain) override;
    int enableCompression() override;
    int envelopeBusData(int conn, int SID, int sequence, const char* className, int dataType,
                        const void* data, int size, int* envelopedBytes) override;
    int sendEnvelopedBusData(int conn) override;
    int isSharedMemory() override;

    // ---- the factory ----
    // The stop step of the destruction: true also when the object is idle.
    bool stop();
    void setConfigurationLoaded(bool loaded) { m_configurationLoaded.store(loaded); }
    CMirelApiListenerThreadPool* pool() const { return m_pool; }

    // ---- the sender event handler's worker ----
    void onGroupMembership(const char* group, const char* member, int role, int membership);
    void onBusPrivateData(const char* sender, int dataType, const char* data, int size);

    // The 300-byte buffers kept for envelopeBusData.
    static constexpr int kEnvelopeBuffers = 1000;
    static constexpr size_t kEnvelopeBufferBytes = 300;
    // Longest group, class or member name taken from the bus, as the bus
    // client bounds its own.
    static constexpr size_t kMaxBusNameChars = 1023;

private:
    long long traceId() const;
    // The common guard: false, traced under the operation's answer
    // category, when the listener is not active.
    bool isActive(const char* category, const char* operation);
    // The refusals and answers without figures of their own: what varies
    // is the level, the words between the listener and the operation, and
    // the name of the one ID an answer reports.
    int refuse(int level, const char* category, const char* operation, const char* reason);
    int answerId(const char* category, const char* operation, const char* label, int id);
    int poolFailed(const char* category, const char* operation);
    int succeeded(const char* category, const char* operation, int conn);
    // Refuses an operation this TCP listener does not offer, after the
    // common guard.
    int busOnly(const char* category, const char* operation, bool withBusIds);
    // The answers to a client's request and the statuses of one of its
    // IDs: each goes out as its operation of selector_sends.h, traced under
    // the question's and answer's categories with the operation's name and
    // the name of the ID it concerns.
    int sendAnswer(const char* question, const char* category, const MirelApiSendResponse& send, int conn,
                   int ID, int reply, int dataType, const void* data, int size, int replyCode,
                   const char* marketReplyCode, const char* spec);
    // A subscription or an inquiry to a client: the ID is made first and
    // forgotten again when the request cannot be sent.
    using IdCreator = bool (CMirelApiSubscriptionManager::*)(int32_t*, int32_t, int32_t);
    using IdDestroyer = bool (CMirelApiSubscriptionManager::*)(int32_t);
    int openRequest(const char* question, const char* category, const char* operation, const char* idLabel,
                    const char* createFailure, IdCreator create, IdDestroyer destroy,
                    const MirelApiSendRequest& send, int conn, int* ID, const char* className, int dataType,
                    const void* data, int size, int tag);
    int sendIdStatus(const char* question, const char* category, const MirelApiSendIdStatus& send, int conn,
                     int ID, int status);
    void traceAnswerCall(const char* question, const char* operation, const char* idLabel, int conn, int ID,
                         int reply, int dataType, int size, int replyCode, const char* marketReplyCode,
                         const char* spec);
    // True, after the refusal's trace, when the listener serves the bus: the
    // operation is TCP's only.
    bool refusedOnBus(const char* category, const char* operation);
    // The same with the refusal's own reason, at level 2.
    bool tcpInterfaceOnly(const char* category, const char* operation, const char* reason, bool withBusIds);
    // An answer in bus mode: traced as sendAnswer traces it, guarded, and
    // sent by send.
    int onBusAnswer(const char* question, const char* category, const char* operation, const char* idLabel,
                    int conn, int ID, int reply, int dataType, int size, int replyCode,
                    const char* marketReplyCode, const char* spec, const std::function<int()>& send);
    // False, after the refusal's trace, for a negative size or missing data.
    bool validData(const char* category, const char* operation, const void* data, int size);

    // ---- bus mode (listener_bus.cpp) ----
    int startBus(int appID, int tag);
    // Destroys the sender, then deletes its handler (which ends its worker),
    // then forgets every group subscription and inquiry.
    void stopBus();
    int busSubscribeResponse(int SID, int reply);
    int busUnsubscribeResponse(int SID);
    int busSubscriptionStatus(int SID, int status);
    // Builds the frame of code under the instance mutex and hands it to
    // copy, still under it; false (after the builder's trace) when a field
    // could not be written.
    using FrameCopy = std::function<void(const char* frame, int32_t length)>;
    bool buildBusFrame(int code, const MirelApiBusMessage& message, const FrameCopy& copy);
    // The data of notifyBusData and envelopeBusData as a 10023 frame for the
    // SID's group; false after the trace.
    bool groupFrame(const char* operation, const char* txCategory, int SID, int sequence,
                    const char* className, int dataType, const void* data, int size, std::string* group,
                    const FrameCopy& copy);
    int busNotifyData(int SID, int sequence, const char* className, int dataType, const void* data, int size);
    int busEnvelopeData(int conn, int SID, int sequence, const char* className, int dataType,
                        const void* data, int size, int* envelopedBytes);
    int busSendEnvelopedData();
    int busInquireResponse(int ID, int reply, int dataType, const void* data, int size, int replyCode,
                           const char* marketReplyCode, const char* spec);
    bool busInquireData(int ID, const char* className, int dataType, const void* data, int size, int chain);
    // One inquiry answer: looked up with the kind its operation answers,
    // ended when ends, built and sent to the requester.
    struct BusAnswer;
    int busAnswer(const BusAnswer& answer, int ID, bool ends, MirelApiBusMessage& message);
    void onBusSubscribeRequest(const char* data, int size);
    void onBusInquireRequest(const char* sender, int dataType, const char* data, int size);
    void onBusGroupData(const char* sender, const char* data, int size);
    // An envelope buffer from the list, or null when it is empty.
    std::unique_ptr<char[]> takeEnvelopeBuffer();
    void giveEnvelopeBuffer(std::unique_ptr<char[]> buffer);

    Kordo::CMutex m_mutex;
    CMirelApiSubscriptionManager m_subscriptions;
    CMirelApiEventManager* const m_eventManager;
    CMirelApiListenerThreadPool* const m_pool;
    std::atomic<bool> m_active{false};
    std::atomic<int> m_port{-1};
    std::atomic<bool> m_configurationLoaded{false};

    // Bus mode.
    std::atomic<bool> m_onBus{false};
    std::atomic<int> m_appID{-1};
    std::atomic<int> m_busTag{0};
    std::atomic<int> m_busConnID{-1};
    std::shared_mutex m_senderLock;
    CHalvexApi_SenderInterface* m_sender = nullptr;             // under m_senderLock
    CMirelApiBusSenderEventHandler* m_senderHandler = nullptr;  // under m_mutex
    Kordo::CMutex m_instanceMutex;
    CMirelApiMessage m_busMessage;  // under m_instanceMutex
    std::mutex m_buffersLock;
    std::vector<std::unique_ptr<char[]>> m_envelopeBuffers;  // under m_buffersLock
};
