// MirelApi: the public contract of the messaging library.
//
// An application reaches the library through the entry functions at the end of
// this header and through three abstract classes:
//   CMirelApi              the client API object (connect, transactions,
//                          submit, subscribe, inquire, answers to forwarded
//                          requests);
//   CMirelApiListener      the listener object that serves clients;
//   CMirelApiEventManager  the callbacks that the application implements.
// API and listener objects are made and destroyed only by the entry functions;
// the application never deletes them itself. The event manager belongs to the
// application and must outlive every object it was given to.
//
// Callbacks arrive on library threads with no library lock held (except the
// lost-connection report that a failed send brings about on the sending
// thread). Texts and data passed to a callback are valid only until it
// returns; data is NUL-terminated after its last byte, and its byte count does
// not include that NUL.
#pragma once

#include <cstdint>

#define MIRELAPI_API __attribute__((visibility("default")))

// Operation results, and the reply field of answers.
#define MIRELAPI_FAILED 0
#define MIRELAPI_OK 1

// Statuses of connections, services, transactions and subscriptions.
#define MIRELAPI_STATUS_CRASH 0    // broken: every open transaction and subscription of a lost connection
#define MIRELAPI_STATUS_DOWN 1     // down; also a failed or lost connection
#define MIRELAPI_STATUS_READY 2    // ready
#define MIRELAPI_STATUS_WARNING 3  // warning
#define MIRELAPI_STATUS_UP 4       // up; also an established connection

// Chain of inquiry data items.
#define MIRELAPI_CHAIN_BROKEN 0    // the chain broke; also every open inquiry of a lost connection
#define MIRELAPI_CHAIN_NO_DATA 1   // no data for the inquiry
#define MIRELAPI_CHAIN_END 2       // last item of the chain
#define MIRELAPI_CHAIN_CONTINUE 3  // more items follow; any other value ends the inquiry

// Data types: text (its terminating NUL counted in the byte count when the
// sender includes it) or raw bytes.
#define MIRELAPI_ASCII 0
#define MIRELAPI_BINARY 1

// Trace levels.
#define MIRELAPI_TRACE_OFF 0       // nothing
#define MIRELAPI_TRACE_ERROR 1     // errors
#define MIRELAPI_TRACE_INFO 2      // operation entry and exit, callbacks made
#define MIRELAPI_TRACE_DEBUG 3     // every frame sent and received, every callback about to be made
#define MIRELAPI_TRACE_DETAILED 4  // keep-alive traffic

// The application's trace function: one per process, called concurrently from
// application and library threads. The text is NUL-terminated and at most
// 30,000 characters long.
typedef void (*MirelApiTraceCallback)(int level, const char* category, const char* text);

// Every operation returns MIRELAPI_OK or MIRELAPI_FAILED; identifiers come back
// through the pointer arguments. The outcome of a request arrives later
// through the event manager.
class MIRELAPI_API CMirelApi {
public:
    CMirelApi() = default;
    CMirelApi(const CMirelApi&) = default;
    CMirelApi& operator=(const CMirelApi&) = default;
    // Destroyed only through MirelApi_DestroyAPI.
    virtual ~CMirelApi() = default;

    virtual int connectService(const char* IP, int port, int tag) = 0;
    // The password travels to the gateway in its activation request and is
    // never traced.
    virtual int connectGateway(const char* IP, int port, const char* context, const char* user,
                               const char* password, int tag) = 0;
    // IP and port are not used: the bus channel comes from "MirelApi.cfg".
    virtual int connectBus(const char* IP, int port, int myAppID, int appID, int tag) = 0;
    virtual int disconnect() = 0;
    virtual int createTransaction(int* TID, int tag) = 0;
    // Registers a TID chosen by the application.
    virtual int createGatewayTransaction(int TID, int tag) = 0;
    virtual int destroyTransaction(int TID) = 0;
    virtual int submit(int TID, const char* className, int dataType, const void* data, int bytes) = 0;
    virtual int subscribe(int* SID, const char* className, int dataType, const void* data, int bytes,
                          int tag) = 0;
    virtual int subscribeBus(int* SID, const char* group, const char* className, int dataType,
                             const void* data, int bytes, int tag) = 0;
    virtual int unsubscribe(int SID) = 0;
    virtual int inquire(int* ID, const char* className, int dataType, const void* data, int bytes,
                        int tag) = 0;
    // Kept for binary order only: these four always fail.
    virtual int joinBusGroup(int32_t unused) = 0;
    virtual int leaveBusGroup(int32_t unused) = 0;
    virtual int sendBusGroupData(int32_t unused1, int32_t unused2, int32_t unused3, int32_t unused4) = 0;
    virtual int sendBusPrivateData(int32_t unused1, int32_t unused2, int32_t unused3, int32_t unused4,
                                   int32_t unused5) = 0;
    virtual int subscribeBusEx(int* SID, const char* group, const char* className, int dataType,
                               const void* data, int bytes, int tag) = 0;
    virtual int inquireBus(int* ID, const char* group, const char* className, int dataType, const void* data,
                           int bytes, int tag) = 0;
    // Answers to requests that the server forwarded to this client.
    virtual int submitResponse(int TID, int reply, int dataType, const void* data, int replyBytes,
                               int replyCode, const char* marketReplyCode, const char* spec) = 0;
    virtual int subscribeResponse(int SID, int reply, int dataType, const void* data, int replyBytes,
                                  int replyCode, const char* marketReplyCode, const char* spec) = 0;
    virtual int notifyData(int SID, const char* className, int dataType, const void* data, int bytes) = 0;
    virtual int unsubscribeResponse(int SID, int reply, int dataType, const void* data, int replyBytes,
                                    int replyCode, const char* marketReplyCode, const char* spec) = 0;
    virtual int inquireResponse(int ID, int reply, int dataType, const void* data, int replyBytes,
                                int replyCode, const char* marketReplyCode, const char* spec) = 0;
    virtual int inquireData(int ID, const char* className, int dataType, const void* data, int bytes,
                            int chain) = 0;
    virtual int transactionStatus(int TID, int status) = 0;
    virtual int subscriptionStatus(int SID, int status) = 0;
    // Compresses everything this client sends on its connection from now on.
    virtual int enableCompression() = 0;
    // 0 for the TCP object, 1 for the shared-memory object.
    virtual int isSharedMemory() = 0;
};

// The callbacks of the library. Its constructor and destructor are inline, so
// that a library which derives from it needs MirelApi only at run time.
// `conn` is the connection id of a listener's client connection, or of the
// client's own connection when its server forwards requests.
class MIRELAPI_API CMirelApiEventManager {
public:
    CMirelApiEventManager() = default;
    CMirelApiEventManager(const CMirelApiEventManager&) = default;
    CMirelApiEventManager& operator=(const CMirelApiEventManager&) = default;
    virtual ~CMirelApiEventManager() {}

    // A client connection came up (MIRELAPI_STATUS_UP), failed or was lost
    // (MIRELAPI_STATUS_DOWN).
    virtual void onConnectionStatus(int status, int tag) = 0;
    // appID is the decimal value of the service's application code; market is
    // its resource.
    virtual void onServiceOperationalStatus(int status, int appID, const char* market, const char* member,
                                            int tag) = 0;
    virtual void onGatewayContextStatus(int status, int tag) = 0;
    virtual void onSubmitResponse(int TID, int reply, int dataType, const char* data, int replyBytes,
                                  int replyCode, const char* marketReplyCode, const char* spec, int tag) = 0;
    virtual void onSubscribeResponse(int SID, int reply, int dataType, const char* data, int replyBytes,
                                     int replyCode, const char* marketReplyCode, const char* spec,
                                     int tag) = 0;
    virtual void onSubscribeData(int SID, const char* className, int dataType, const char* data, int bytes,
                                 int tag) = 0;
    virtual void onUnsubscribeResponse(int SID, int reply, int dataType, const char* data, int replyBytes,
                                       int replyCode, const char* marketReplyCode, const char* spec,
                                       int tag) = 0;
    virtual void onInquireResponse(int ID, int reply, int dataType, const char* data, int replyBytes,
                                   int replyCode, const char* marketReplyCode, const char* spec, int tag) = 0;
    // The chain comes after the byte count here, although the wire carries it
    // right after the inquiry id.
    virtual void onInquireData(int ID, const char* className, int dataType, const char* data, int bytes,
                               int chain, int tag) = 0;
    virtual void onSubscriptionStatus(int SID, int status, int tag) = 0;
    virtual void onTransactionStatus(int TID, int status, int tag) = 0;
    virtual void onListenerConnection(int conn, int status, int tag) = 0;
    // The password is the client's; the library neither checks nor traces it.
    virtual void onContextActivationRequest(int conn, const char* context, const char* user,
                                            const char* password, int tag) = 0;
    virtual void onSubmitRequest(int conn, int TID, const char* className, int dataType, const char* data,
                                 int bytes, int tag) = 0;
    virtual void onDestroyTransactionRequest(int conn, int TID, int tag) = 0;
    virtual void onSubscribeRequest(int conn, int SID, const char* className, int dataType, const char* data,
                                    int bytes, int tag) = 0;
    virtual void onUnsubscribeRequest(int conn, int SID, int tag) = 0;
    virtual void onInquireRequest(int conn, int ID, const char* className, int dataType, const char* data,
                                  int bytes, int tag) = 0;
    virtual void onServiceConnectionStatus(int status, int tag) = 0;
    // Never called by the library; kept for binary order.
    virtual void onBusGroupMembership(int32_t unused1, int32_t unused2, int32_t unused3, int32_t unused4) = 0;
    virtual void onBusGroupData(const char* group, int dataType, const char* data, int bytes, int tag) = 0;
    virtual void onBusPrivateData(const char* member, const char* className, int dataType, const char* data,
                                  int bytes, int tag) = 0;
    // An inquiry request that arrived over the bus at a bus listener.
    virtual void onInquireRequestEx(int conn, int ID, const char* className, int dataType, const char* data,
                                    int bytes, int tag) = 0;
};

// The listener object. Every operation returns MIRELAPI_OK or MIRELAPI_FAILED.
class MIRELAPI_API CMirelApiListener {
public:
    CMirelApiListener() = default;
    CMirelApiListener(const CMirelApiListener&) = default;
    CMirelApiListener& operator=(const CMirelApiListener&) = default;
    // Destroyed only through MirelApi_DestroyListener.
    virtual ~CMirelApiListener() = default;

    virtual int startTCPListening(int port, int tag) = 0;
    // The first two values are read by no implementation. On the bus the
    // listener is a sender on appID's channel of "MirelApi.cfg": it reports
    // onListenerConnection with a bus connection ID, which its request
    // callbacks then carry as conn, and makes those callbacks on one worker
    // thread of its own. A group is activated (onSubscribeRequest) once,
    // however many clients ask; the group's last subscriber leaving gives
    // onUnsubscribeRequest. The TCP-only operations refuse while on the bus,
    // the bus-only ones (notifyBusData, inquireResponseEx, inquireResponseEnh,
    // inquireDataEnh, envelopeBusData, sendEnvelopedBusData) on TCP; a send
    // the bus refuses (a message too large, a full envelope) fails.
    virtual int startBusListening(int32_t unused1, int32_t unused2, int appID, int tag) = 0;
    virtual int stopListening() = 0;
    virtual int serviceOperationalStatus(int appID, const char* member, const char* market, int status) = 0;
    virtual int contextStatus(int conn, const char* market, const char* context, int status) = 0;
    virtual int submitResponse(int conn, int TID, int reply, int dataType, const void* data, int size,
                               int replyCode, const char* marketReplyCode, const char* spec) = 0;
    virtual int subscribeResponse(int conn, int SID, int reply, int dataType, const void* data, int size,
                                  int replyCode, const char* marketReplyCode, const char* spec) = 0;
    virtual int notifyData(int conn, int SID, const char* className, int dataType, const void* data,
                           int size) = 0;
    virtual int unsubscribeResponse(int conn, int SID, int reply, int dataType, const void* data, int size,
                                    int replyCode, const char* marketReplyCode, const char* spec) = 0;
    virtual int inquireResponse(int conn, int ID, int reply, int dataType, const void* data, int size,
                                int replyCode, const char* marketReplyCode, const char* spec) = 0;
    virtual int inquireData(int conn, int ID, const char* className, int dataType, const void* data, int size,
                            int chain) = 0;
    virtual int transactionStatus(int conn, int TID, int status) = 0;
    virtual int subscriptionStatus(int conn, int SID, int status) = 0;
    virtual int serviceConnectionStatus(int conn, int status) = 0;
    virtual int notifyBusData(int conn, int SID, int sequence, const char* className, int dataType,
                              const void* data, int size) = 0;
    virtual int inquireResponseEx(int conn, int ID, int reply, const char* classDataName, int dataType,
                                  int sequence, const void* data, int size, int replyCode,
                                  const char* marketReplyCode, const char* spec) = 0;
    virtual int createTransaction(int* TID, int tag) = 0;
    virtual int destroyTransaction(int TID) = 0;
    virtual int submit(int conn, int TID, const char* className, int dataType, const void* data,
                       int size) = 0;
    virtual int subscribe(int conn, int* SID, const char* className, int dataType, const void* data, int size,
                          int tag) = 0;
    virtual int unsubscribe(int SID) = 0;
    virtual int inquire(int conn, int* ID, const char* className, int dataType, const void* data, int size,
                        int tag) = 0;
    virtual int inquireResponseEnh(int conn, int ID, int reply, const char* classDataName, int dataType,
                                   int sequence, const void* data, int size, int replyCode,
                                   const char* marketReplyCode, const char* spec, int chain) = 0;
    virtual int inquireDataEnh(int conn, int ID, const char* className, int dataType, const void* data,
                               int size, int chain) = 0;
    // Compresses everything this listener sends from now on.
    virtual int enableCompression() = 0;
    // Appends the message to the envelope that sendEnvelopedBusData sends as
    // one datagram; envelopedBytes gets the bytes now in it. A message the
    // envelope has no room for fails: send the envelope, then append again.
    virtual int envelopeBusData(int conn, int SID, int sequence, const char* className, int dataType,
                                const void* data, int size, int* envelopedBytes) = 0;
    // Fails also when the envelope is empty.
    virtual int sendEnvelopedBusData(int conn) = 0;
    // 0 for the TCP and bus listener, 1 for the shared-memory listener.
    virtual int isSharedMemory() = 0;
};

// Entry functions: 1 for success, 0 for failure. They never run concurrently
// with each other. The first call of one that creates, destroys or reports the
// version initialises the library once: it reads "MirelApi.cfg" from
// "$ORVANTA_INSTALLATION_PATH/commonfiles/config" and starts the bus library.
// Without that file the library works on TCP with its default settings and
// refuses only bus operations.
extern "C" {

// Writes "MirelApi[...] Bus[...]" for the version, the date and the time of
// this library and of the bus library, each cut to size - 1 characters.
// Fails when a pointer is null or size is 10 or less.
MIRELAPI_API int MirelApi_GetVersion(char* version, char* date, char* time, unsigned size);
// Null switches tracing off. Returns once no call of the previous function
// is running on another thread, so the application may then free what that
// function used; called from inside the trace function it returns at once.
MIRELAPI_API int MirelApi_SetTraceFunction(MirelApiTraceCallback callback);
// Levels MIRELAPI_TRACE_OFF to MIRELAPI_TRACE_DETAILED; any other keeps the
// previous level and fails.
MIRELAPI_API int MirelApi_SetTraceLevel(int level);
// The bus library's own trace level; its traces pass MirelApi's level too.
MIRELAPI_API int MirelApi_SetBusApiTraceLevel(int level);

MIRELAPI_API int MirelApi_CreateThreadPool(int poolSize, int* pool);
MIRELAPI_API int MirelApi_DestroyThreadPool(int pool);
MIRELAPI_API int MirelApi_CreateAPI(int pool, CMirelApiEventManager* eventManager, CMirelApi** api);
// serverName naming this computer ("localhost", "127.0.0.1" or exactly the
// gethostname() text) makes a shared-memory object; any other a TCP object.
MIRELAPI_API int MirelApi_CreateAPIEx(int pool, CMirelApiEventManager* eventManager, const char* serverName,
                                      CMirelApi** api);
MIRELAPI_API int MirelApi_DestroyAPI(CMirelApi* api);
MIRELAPI_API int MirelApi_CreateListener(int pool, CMirelApiEventManager* eventManager,
                                         CMirelApiListener** listener);
MIRELAPI_API int MirelApi_CreateListenerSM(int threadCount, CMirelApiEventManager* eventManager,
                                           CMirelApiListener** listener);
MIRELAPI_API int MirelApi_DestroyListener(CMirelApiListener* listener);

}  // extern "C"
