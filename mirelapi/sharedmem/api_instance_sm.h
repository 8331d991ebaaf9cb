// The client API object of the shared-memory transport: a CMirelApi that
// talks to a listener of another process on this computer through the two
// rings of one connection. It needs no thread pool; the callbacks of its
// connection arrive on the server ring's reader thread, its own connection
// status included (it writes record 5 into its own server ring).
//
// Locks and threads: every operation from connectService to unsubscribe, and
// the keep-alive stamping, run under the object's lock. The object registers
// with the keep-alive sender only with that lock released (the sender holds
// its registry's lock around UpdateKeepAlive). Callbacks run on the reader
// thread with no lock held and may call the object, disconnect it or destroy
// it: a connection's ring ends are taken out under the lock and released
// outside it, and a reader thread that releases its own connection hands it
// to a thread of its own, so that it never waits for itself.
//
// Lifetime: created by MirelApi_CreateAPIEx, deleted by MirelApi_DestroyAPI.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "../include/mirelapi/mirelapi.h"
#include "connection_manager.h"
#include "ring.h"

class CMirelApiInstanceSM : public CMirelApi, public CIPC_SM_ClientOwner {
public:
    // The largest data of a submit or a subscribe.
    static constexpr int MAX_REQUEST_BYTES = 3883;

    explicit CMirelApiInstanceSM(CMirelApiEventManager* eventManager);
    ~CMirelApiInstanceSM() override;
    CMirelApiInstanceSM(const CMirelApiInstanceSM&) = delete;
    CMirelApiInstanceSM& operator=(const CMirelApiInstanceSM&) = delete;

    int connectService(const char* IP, int port, int tag) override;
    int connectGateway(const char* IP, int port, const char* context, const char* user, const char* password,
                       int tag) override;
    int connectBus(const char*, int, int, int, int) override { return 0; }
    int disconnect() override;
    int createTransaction(int* TID, int tag) override;
    int createGatewayTransaction(int TID, int tag) override;
    int destroyTransaction(int TID) override;
    int submit(int TID, const char* className, int dataType, const void* data, int bytes) override;
    int subscribe(int* SID, const char* className, int dataType, const void* data, int bytes,
                  int tag) override;
    int subscribeBus(int*, const char*, const char*, int, const void*, int, int) override { return 0; }
    int unsubscribe(int SID) override;
    int inquire(int*, const char*, int, const void*, int, int) override { return 0; }
    int joinBusGroup(int32_t) override { return 0; }
    int leaveBusGroup(int32_t) override { return 0; }
    int sendBusGroupData(int32_t, int32_t, int32_t, int32_t) override { return 0; }
    int sendBusPrivateData(int32_t, int32_t, int32_t, int32_t, int32_t) override { return 0; }
    int subscribeBusEx(int*, const char*, const char*, int, const void*, int, int) override { return 0; }
    int inquireBus(int*, const char*, const char*, int, const void*, int, int) override { return 0; }
    int submitResponse(int, int, int, const void*, int, int, const char*, const char*) override { return 0; }
    int subscribeResponse(int, int, int, const void*, int, int, const char*, const char*) override {
        return 0;
    }
    int notifyData(int, const char*, int, const void*, int) override { return 0; }
    int unsubscribeResponse(int, int, int, const void*, int, int, const char*, const char*) override {
        return 0;
    }
    int inquireResponse(int, int, int, const void*, int, int, const char*, const char*) override { return 0; }
    int inquireData(int, const char*, int, const void*, int, int) override { return 0; }
    int transactionStatus(int, int) override { return 0; }
    int subscriptionStatus(int, int) override { return 0; }
    int enableCompression() override { return 0; }
    int isSharedMemory() override { return 1; }

    // The transport's calls (reader thread, keep-alive thread).
    void ProcessServerData(int type, const void* data, int size) override;
    void KeepAliveTimeout() override;
    void UpdateKeepAlive() override;

    // The connection number of the current connection, 0 without one.
    int ConnectionNumber();

private:
    // One connection's ring ends and the relay through which its reader
    // thread reaches this object.
    struct Link;

    // Releases a connection: at once, or, when called on the connection's
    // own reader thread, on a thread of its own that waits for the reader.
    static void releaseLink(std::unique_ptr<Link> link);

    // The opening record: 6 without a gateway context, 7 with one.
    struct Opening {
        const char* operation;
        const char* context;  // null for connectService
        const char* user;
        const char* password;
    };

    int connect(const Opening& opening, const char* IP, int port, int tag);
    // Under the lock; a connection that failed once its reader ran goes to
    // failed, for release outside the lock.
    int connectLocked(const Opening& opening, const char* IP, int port, int tag,
                      std::unique_ptr<Link>* failed);
    int sendConnectService(CIPC_SM_ClientSender& sender);
    int sendConnectGateway(CIPC_SM_ClientSender& sender, const Opening& opening, int tag);
    // Under the lock: Send's result, -1 without a connection.
    int send(int type, const void* record, int size);
    void decode(int type, const void* data, int size);
    // Under the lock: disconnects the current connection and stops its
    // reader, which is released later, outside the lock; false without one.
    bool stopConnection(bool reportDown, int* result);
    int tagOf(const std::map<int, int>& map, int id);

    CMirelApiEventManager* const m_eventManager;
    std::mutex m_lock;
    std::unique_ptr<CIPC_SM_ConnectionManager> m_rendezvous;
    std::unique_ptr<Link> m_link;
    int m_connectionTag = 0;
    int m_connectionNumber = 0;
    std::map<int, int> m_transactions;   // TID -> tag
    std::map<int, int> m_subscriptions;  // SID -> tag
};
