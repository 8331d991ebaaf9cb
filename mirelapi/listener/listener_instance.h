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
// Bus listening is not offered yet: startBusListening refuses, and the
// operations that serve bus clients only refuse on this TCP listener.
//
// Locks: the object's mutex serialises starting and stopping; the other
// operations keep no lock of their own and rely on the pool's and the
// selectors' locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "kordo/locks.h"
#include "mirelapi/mirelapi.h"
#include "subscription_manager.h"

class CMirelApiListenerThreadPool;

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
    // IDs: each goes to the pool's operation of the same name, traced under
    // the operation's categories and the name of the ID it concerns.
    using AnswerSender = bool (CMirelApiListenerThreadPool::*)(int32_t, int32_t, int32_t, int32_t,
                                                               const void*, int32_t, int32_t, const char*,
                                                               const char*);
    using StatusSender = bool (CMirelApiListenerThreadPool::*)(int32_t, int32_t, int32_t);
    int sendAnswer(const char* question, const char* category, const char* operation, const char* idLabel,
                   AnswerSender send, int conn, int ID, int reply, int dataType, const void* data, int size,
                   int replyCode, const char* marketReplyCode, const char* spec);
    // A subscription or an inquiry to a client: the ID is made first and
    // forgotten again when the request cannot be sent.
    using IdCreator = bool (CMirelApiSubscriptionManager::*)(int32_t*, int32_t, int32_t);
    using IdDestroyer = bool (CMirelApiSubscriptionManager::*)(int32_t);
    using RequestSender = bool (CMirelApiListenerThreadPool::*)(int32_t, int32_t, const char*, int32_t,
                                                                const void*, int32_t);
    int openRequest(const char* question, const char* category, const char* operation, const char* idLabel,
                    const char* createFailure, IdCreator create, IdDestroyer destroy, RequestSender send,
                    int conn, int* ID, const char* className, int dataType, const void* data, int size,
                    int tag);
    int sendIdStatus(const char* question, const char* category, const char* operation, const char* idLabel,
                     StatusSender send, int conn, int ID, int status);

    Kordo::CMutex m_mutex;
    CMirelApiSubscriptionManager m_subscriptions;
    CMirelApiEventManager* const m_eventManager;
    CMirelApiListenerThreadPool* const m_pool;
    std::atomic<bool> m_active{false};
    std::atomic<int> m_port{-1};
    std::atomic<bool> m_configurationLoaded{false};
};
