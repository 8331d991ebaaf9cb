// The listener object of the shared-memory transport: a CMirelApiListener
// that serves clients of this computer through the rendezvous of its port,
// reads their requests on its receiver threads and writes the application's
// answers into each client's server ring.
//
// Threads and locks: the object's lock guards its members and every
// operation; the keep-alive thread takes it to stamp (the object registers
// and unregisters with that lock released), the rendezvous thread takes it in
// addReceiver and addSender. Requests are decoded on the receiver threads
// with no lock held, and no callback is made with the lock held.
//
// Lifetime: created by MirelApi_CreateListenerSM, which refuses it when a
// receiver thread does not start; deleted by MirelApi_DestroyListener.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "../include/mirelapi/mirelapi.h"
#include "connection_manager.h"
#include "receiver_thread.h"
#include "ring.h"

class CMirelApiListenerInstanceSM : public CMirelApiListener, public CIPC_SM_ListenerOwner {
public:
    // At most this many receiver threads.
    static constexpr int MAX_THREADS = 64;

    CMirelApiListenerInstanceSM(int threadCount, CMirelApiEventManager* eventManager);
    ~CMirelApiListenerInstanceSM() override;
    CMirelApiListenerInstanceSM(const CMirelApiListenerInstanceSM&) = delete;
    CMirelApiListenerInstanceSM& operator=(const CMirelApiListenerInstanceSM&) = delete;

    // Whether every receiver thread started.
    bool Started() const { return m_started; }

    int startTCPListening(int port, int tag) override;
    int startBusListening(int32_t, int32_t, int, int) override { return 0; }
    int stopListening() override;
    int serviceOperationalStatus(int, const char*, const char*, int) override { return 1; }
    int contextStatus(int conn, const char* market, const char* context, int status) override;
    int submitResponse(int conn, int TID, int reply, int dataType, const void* data, int size, int replyCode,
                       const char* marketReplyCode, const char* spec) override;
    int subscribeResponse(int conn, int SID, int reply, int dataType, const void* data, int size,
                          int replyCode, const char* marketReplyCode, const char* spec) override;
    int notifyData(int conn, int SID, const char* className, int dataType, const void* data,
                   int size) override;
    int unsubscribeResponse(int conn, int SID, int reply, int dataType, const void* data, int size,
                            int replyCode, const char* marketReplyCode, const char* spec) override;
    int inquireResponse(int, int, int, int, const void*, int, int, const char*, const char*) override {
        return 0;
    }
    int inquireData(int, int, const char*, int, const void*, int, int) override { return 0; }
    int transactionStatus(int conn, int TID, int status) override;
    int subscriptionStatus(int conn, int SID, int status) override;
    int serviceConnectionStatus(int conn, int status) override;
    int notifyBusData(int, int, int, const char*, int, const void*, int) override { return 0; }
    int inquireResponseEx(int, int, int, const char*, int, int, const void*, int, int, const char*,
                          const char*) override {
        return 0;
    }
    int createTransaction(int*, int) override { return 0; }
    int destroyTransaction(int) override { return 0; }
    int submit(int, int, const char*, int, const void*, int) override { return 0; }
    int subscribe(int, int*, const char*, int, const void*, int, int) override { return 0; }
    int unsubscribe(int) override { return 0; }
    int inquire(int, int*, const char*, int, const void*, int, int) override { return 0; }
    int inquireResponseEnh(int, int, int, const char*, int, int, const void*, int, int, const char*,
                           const char*, int) override {
        return 0;
    }
    int inquireDataEnh(int, int, const char*, int, const void*, int, int) override { return 0; }
    int enableCompression() override { return 0; }
    int envelopeBusData(int, int, int, const char*, int, const void*, int, int*) override { return 0; }
    int sendEnvelopedBusData(int) override { return 0; }
    int isSharedMemory() override { return 1; }

    // The transport's calls.
    bool addReceiver(int n, CIPC_SM_ServerReceiver* receiver) override;
    void addSender(int n, CIPC_SM_ServerSender* sender) override;
    void onListenerConnection(int n, int status, int tag) override;
    void ProcessServerData(int n, int type, const void* data, int size) override;
    void KeepAliveTimeout(CIPC_SM_ServerReceiver* receiver, int n) override;
    void UpdateKeepAlive() override;

    // For tests: the receiver thread that serves connection n, or -1.
    int ThreadOf(int n);

private:
    // The arguments of the three responses, which share one record.
    struct ResponseArguments {
        int conn;
        int id;
        int reply;
        int dataType;
        const void* data;
        int size;
        int replyCode;
        const char* marketReplyCode;
        const char* spec;
    };
    int respond(const ResponseArguments& a, int type);
    // A small status record and the texts of its traces: the operation's
    // name and its fields, already formatted.
    struct StatusRecord {
        const char* operation;
        const char* category;
        const char* name;
        const char* fields;
        int conn;
        int type;
        const void* record;
        int size;
    };
    int sendStatus(const StatusRecord& r);
    // Sends one record to connection conn under the lock: Send's result, or
    // 1 when the listener holds no such connection.
    int sendTo(int conn, int type, const void* record, int size);
    void decode(int n, int type, const void* data, int size);

    CMirelApiEventManager* const m_eventManager;
    std::mutex m_lock;
    std::map<int, std::unique_ptr<CIPC_SM_ServerSender>> m_senders;
    std::vector<std::unique_ptr<CIPC_SM_ServerReceiverThread>> m_threads;
    std::map<int, size_t> m_threadOf;  // connection -> its receiver thread
    size_t m_nextThread = 0;
    std::unique_ptr<CIPC_SM_ConnectionManager> m_rendezvous;
    int m_tag = 0;
    bool m_started = false;
};
