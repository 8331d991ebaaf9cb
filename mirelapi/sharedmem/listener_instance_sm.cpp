/*
 * Serves the listening end of the shared memory connections, one sender and one receiver for each
 * connection number. The rendezvous thread delivers both through addReceiver and addSender;
 * receivers are spread over a fixed pool of threads, senders are kept in a map. Records from
 * clients enter at ProcessServerData, are checked by decode and become event manager callbacks,
 * while responses, data and statuses are packed into records and leave through sendTo. m_lock
 * guards the maps, the pool and the rendezvous pointer; event callbacks are made without it, so a
 * handler can answer from inside one. Objects whose threads may need m_lock are moved out under it
 * and destroyed after it is released.
 */
#include "listener_instance_sm.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "keep_alive_sender.h"
#include "kordo/platform.h"
#include "records.h"
#include "trace.h"

namespace {

long long Id(const void* p) {
    return Kordo::PtrToTraceId(p);
}

// Callers may pass null for optional texts; printing a null through %s is undefined, so it becomes
// an empty text here.
const char* Text(const char* text) {
    return text != nullptr ? text : "";
}

// The reason is "size" when only the record's length was tested, and "fields" when its contents
// were tested too.
void TraceDropped(int n, int type, const char* why) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, "ProcessServerData", "Bad record dropped. conn[%d]. type[%d]. %s", n,
                  type, why);
}

}  // namespace

// A constructor cannot return a result, so success shows in m_started, which becomes true only
// after every thread has started. With a count outside 1 to MAX_THREADS the pool stays empty, and
// addReceiver then refuses every connection.
CMirelApiListenerInstanceSM::CMirelApiListenerInstanceSM(int threadCount, CMirelApiEventManager* eventManager)
    : m_eventManager(eventManager) {
    if (threadCount < 1 || threadCount > MAX_THREADS) {
        return;
    }
    for (int i = 0; i < threadCount; ++i) {
        m_threads.push_back(std::make_unique<CIPC_SM_ServerReceiverThread>());
        // The thread is already in m_threads when Start is tried, so after a failure the
        // destructor still disposes of it together with those started before it.
        if (!m_threads.back()->Start()) {
            return;
        }
    }
    m_started = true;
}

// The order matters: first no more keep-alive stamps, then no new connections, then the senders
// go, and the receiver threads last.
CMirelApiListenerInstanceSM::~CMirelApiListenerInstanceSM() {
    // Taking this object out of the keep-alive registry waits for a stamping pass under way, so
    // UpdateKeepAlive cannot run on a half-destroyed listener.
    stopListening();
    std::map<int, std::unique_ptr<CIPC_SM_ServerSender>> senders;
    std::unique_ptr<CIPC_SM_ConnectionManager> rendezvous;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        rendezvous = std::move(m_rendezvous);
    }
    // The rendezvous thread calls addSender and addReceiver, which take the
    // lock: it is waited for with the lock released.
    rendezvous.reset();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Swapped into a local so that the senders' destructors run without m_lock; from here on
        // sendTo finds no connection.
        senders.swap(m_senders);
    }
    senders.clear();
    // Each thread stops, waits for its pass (whose callbacks take the lock)
    // and deletes its receivers; taken out under the lock first, so that a
    // pass still running finds no thread to remove its receiver from.
    std::vector<std::unique_ptr<CIPC_SM_ServerReceiverThread>> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        threads.swap(m_threads);
    }
    threads.clear();
}

// Returns 1 when listening and 0 when not. On the port already in use the rendezvous is kept and
// only StartListening is called again; going from port 5000 to 5001 destroys the first rendezvous
// and builds another. Existing connections stay in the maps either way.
int CMirelApiListenerInstanceSM::startTCPListening(int port, int tag) {
    return MirelApiGuarded("CMirelApiListenerInstanceSM::startTCPListening", [&] {
        // A listener started on another port serves that port alone.
        std::unique_ptr<CIPC_SM_ConnectionManager> old;
        bool started = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_rendezvous != nullptr && m_rendezvous->Port() != port) {
                old = std::move(m_rendezvous);
            }
        }
        old.reset();  // its thread may be in addSender
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Null on the first call and after a change of port.
            if (m_rendezvous == nullptr) {
                m_rendezvous = std::make_unique<CIPC_SM_ConnectionManager>(port, this, SM_RING_SLOTS);
            }
            // KeepAliveTimeout reads this tag when it reports a lost connection, so connections
            // made under an earlier tag are reported with the newest one.
            m_tag = tag;
            started = m_rendezvous->StartListening(tag);
        }
        if (!started) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_START_TCP_LISTEN_A",
                          "startTCPListening failed: port[%d]. api[%lld]", port, Id(this));
            return 0;
        }
        // Done after m_lock is released: the keep-alive thread takes the registry's lock first and
        // m_lock second, and registering under m_lock would reverse that order and could deadlock.
        // A repeated start adds nothing, as the registry is a set.
        MirelApiKeepAliveSender().AddMirelApiListenerInstanceSM(this);
        return 1;
    });
}

int CMirelApiListenerInstanceSM::stopListening() {
    return MirelApiGuarded("CMirelApiListenerInstanceSM::stopListening", [&] {
        // Outside m_lock for the same lock order as in startTCPListening.
        MirelApiKeepAliveSender().RemoveMirelApiListenerInstanceSM(this);
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_rendezvous != nullptr) {
            // The rendezvous object itself stays, so that a later start on the same port can use
            // it again.
            m_rendezvous->StopListening();
        }
        return 1;
    });
}

// Takes the receiver over from the caller, who must not use it after a false return. Holding
// m_lock for the whole method keeps the load counts, the choice and the m_threadOf entry in step.
bool CMirelApiListenerInstanceSM::addReceiver(int n, CIPC_SM_ServerReceiver* receiver) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The least-loaded thread, ties taken in turn from the next index.
    const size_t count = m_threads.size();
    size_t chosen = count;
    // Starting at the limit makes a full thread ineligible, because only a load strictly below the
    // least so far is chosen.
    int least = CIPC_SM_ServerReceiverThread::MAX_RECEIVERS;
    for (size_t k = 0; k < count; ++k) {
        // With loads 3, 1, 1 and m_nextThread 2 the order is 2, 0, 1: thread 2 is chosen with load
        // 1, thread 1 only ties and loses, and the next search starts at 0.
        const size_t i = (m_nextThread + k) % count;
        if (const int load = m_threads[i]->ReceiverCount(); load < least) {
            least = load;
            chosen = i;
        }
    }
    // Also true for an empty pool, where count is 0; returning here keeps the remainder below from
    // dividing by zero.
    if (chosen == count) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "addReceiver",
                      "addReceiver refused: every receiver thread serves %d connections. conn[%d]. api[%lld]",
                      CIPC_SM_ServerReceiverThread::MAX_RECEIVERS, n, Id(this));
        delete receiver;
        return false;
    }
    m_nextThread = (chosen + 1) % count;
    if (!m_threads[chosen]->AddReceiver(n, receiver)) {
        return false;
    }
    // Written before m_lock is released, so a KeepAliveTimeout for n that comes early waits and
    // then finds the thread.
    m_threadOf[n] = chosen;
    return true;
}

void CMirelApiListenerInstanceSM::addSender(int n, CIPC_SM_ServerSender* sender) {
    // Declared before the guard and therefore destroyed after it: a sender that was already stored
    // under n is deleted with m_lock released.
    std::unique_ptr<CIPC_SM_ServerSender> replaced;
    std::lock_guard<std::mutex> guard(m_lock);
    replaced = std::move(m_senders[n]);
    // The map owns the sender from here on, until KeepAliveTimeout or the destructor takes it out.
    m_senders[n].reset(sender);
}

// m_lock is not taken, so the handler may send on connection n from inside this callback.
void CMirelApiListenerInstanceSM::onListenerConnection(int n, int status, int tag) {
    MirelApiGuarded("CMirelApiListenerInstanceSM::onListenerConnection",
                    [&] { m_eventManager->onListenerConnection(n, status, tag); });
}

// Gives the pool index that addReceiver chose for n, or -1 when n has no receiver thread.
int CMirelApiListenerInstanceSM::ThreadOf(int n) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_threadOf.find(n);
    return it != m_threadOf.end() ? static_cast<int>(it->second) : -1;
}

// Takes a dead connection apart: the owner hears of it first, while n can still be looked up, then
// the receiver is disconnected, both map entries are removed under m_lock, and the slow part is
// done after the lock is released.
void CMirelApiListenerInstanceSM::KeepAliveTimeout(CIPC_SM_ServerReceiver* receiver, int n) {
    MirelApiGuarded("CMirelApiListenerInstanceSM::KeepAliveTimeout", [&] {
        int tag = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            tag = m_tag;
        }
        m_eventManager->onListenerConnection(n, MIRELAPI_STATUS_DOWN, tag);
        // Comes before RemoveReceiver because the thread owns the receiver; the pointer is not
        // touched after the removal.
        receiver->Disconnect();
        std::unique_ptr<CIPC_SM_ServerSender> sender;
        CIPC_SM_ServerReceiverThread* thread = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (const auto it = m_threadOf.find(n); it != m_threadOf.end()) {
                // m_threadOf holds indexes, not pointers, and the destructor empties m_threads
                // without clearing it, so the index is compared with the current size before use.
                thread = it->second < m_threads.size() ? m_threads[it->second].get() : nullptr;
                m_threadOf.erase(it);
            }
            if (const auto it = m_senders.find(n); it != m_senders.end()) {
                // Ownership moves to the local variable, which deletes the sender when the lambda
                // ends. Later sends to n get the unknown connection result.
                sender = std::move(it->second);
                m_senders.erase(it);
            }
        }
        if (thread != nullptr) {
            // This call and the sender's Disconnect run without m_lock, so they do not hold up
            // sends on other connections.
            thread->RemoveReceiver(n);
        }
        if (sender != nullptr) {
            sender->Disconnect();
        }
    });
}

// Called by the keep-alive thread with the registry's lock held. m_lock keeps addSender and
// KeepAliveTimeout from changing the map during the walk.
void CMirelApiListenerInstanceSM::UpdateKeepAlive() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& [n, sender] : m_senders) {
        sender->UpdateKeepAlive();
    }
}

// The caller must hold m_lock, which also keeps the sender from being deleted while Send runs. The
// result is 0 for success, 1 for a connection not in the map, and otherwise whatever Send
// returned.
int CMirelApiListenerInstanceSM::sendTo(int conn, int type, const void* record, int size) {
    const auto it = m_senders.find(conn);
    return it != m_senders.end() ? it->second->Send(type, record, size) : 1;
}

namespace {

// The names in the texts of the three responses, which share one record.
struct ResponseTexts {
    // Names the operation for MirelApiGuarded; the other three texts go into the trace lines.
    const char* operation;
    const char* category;
    const char* name;
    // Labels the id in the traces: id 7 prints as transaction[7] for a submit response and as
    // subscription[7] for the other two.
    const char* idName;
};

constexpr ResponseTexts kSubmitResponse{"CMirelApiListenerInstanceSM::submitResponse",
                                        "MIRELAPI_SUBMIT_RESP_A", "submitResponse", "transaction"};
constexpr ResponseTexts kSubscribeResponse{"CMirelApiListenerInstanceSM::subscribeResponse",
                                           "MIRELAPI_SUBSCRIBE_RESP_A", "subscribeResponse", "subscription"};
constexpr ResponseTexts kUnsubscribeResponse{"CMirelApiListenerInstanceSM::unsubscribeResponse",
                                             "MIRELAPI_UNSUBSCRIBE_RESP_A", "unsubscribeResponse",
                                             "subscription"};

}  // namespace

// Common body of the three response methods, which differ only in record type and trace texts. It
// returns 1 once the record is sent, and 0 after tracing the cause when the connection is unknown,
// the data does not fit or the send fails.
int CMirelApiListenerInstanceSM::respond(const ResponseArguments& a, int type) {
    const ResponseTexts& t = type == SM_REC_SUBMIT_RESPONSE      ? kSubmitResponse
                             : type == SM_REC_SUBSCRIBE_RESPONSE ? kSubscribeResponse
                                                                 : kUnsubscribeResponse;
    return MirelApiGuarded(t.operation, [&] {
        std::lock_guard<std::mutex> guard(m_lock);
        const char* mkt = Text(a.marketReplyCode);
        const char* spec = Text(a.spec);
        // Tested before the record is built. m_lock stays held until sendTo returns, so a
        // connection found here cannot disappear in between.
        if (m_senders.count(a.conn) == 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, t.category,
                          "%s failed: unknown connection. conn[%d]. %s[%d]. reply[%d]. dataType[%d]. "
                          "replyBytes[%d]. replyCode[%d]. mktReply[%s]. spec[%s]. api[%lld]",
                          t.name, a.conn, t.idName, a.id, a.reply, a.dataType, a.size, a.replyCode, mkt, spec,
                          Id(this));
            return 0;
        }
        // Has to precede the memcpy below, which copies a.size bytes into the record with no limit
        // of its own.
        if (!SmArgumentFits(a.data, a.size, SM_MAX_RESPONSE_BYTES)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, t.category,
                          "%s failed: data field is too long. conn[%d]. %s[%d]. reply[%d]. dataType[%d]. "
                          "replyBytes[%d]. replyCode[%d]. mktReply[%s]. spec[%s]. api[%lld]",
                          t.name, a.conn, t.idName, a.id, a.reply, a.dataType, a.size, a.replyCode, mkt, spec,
                          Id(this));
            return 0;
        }
        // Built on the heap because it contains the whole data array. make_unique
        // value-initialises it, which zeroes a plain struct, so unused bytes do not carry old
        // memory into the ring.
        auto record = std::make_unique<SmResponseRecord>();
        record->id = a.id;
        record->reply = a.reply;
        record->dataType = a.dataType;
        record->replyCode = a.replyCode;
        SmPutText(record->marketReplyCode, mkt);
        SmPutText(record->spec, spec);
        record->replyBytes = a.size;
        // With no data the pointer may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (a.size > 0) {
            std::memcpy(record->data, a.data, static_cast<size_t>(a.size));
        }
        // The full record is passed whatever a.size is; replyBytes tells how much of its data is
        // filled.
        if (const int rc = sendTo(a.conn, type, record.get(), sizeof *record); rc != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, t.category,
                          "%s failed: Error[%d]. conn[%d]. %s[%d]. reply[%d]. dataType[%d]. replyBytes[%d]. "
                          "replyCode[%d]. mktReply[%s]. spec[%s]. api[%lld]",
                          t.name, rc, a.conn, t.idName, a.id, a.reply, a.dataType, a.size, a.replyCode, mkt,
                          spec, Id(this));
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, t.category,
                      "%s ok: conn[%d]. %s[%d]. reply[%d]. dataType[%d]. replyBytes[%d]. replyCode[%d]. "
                      "mktReply[%s]. spec[%s]. api[%lld]",
                      t.name, a.conn, t.idName, a.id, a.reply, a.dataType, a.size, a.replyCode, mkt, spec,
                      Id(this));
        return 1;
    });
}

int CMirelApiListenerInstanceSM::submitResponse(int conn, int TID, int reply, int dataType, const void* data,
                                                int size, int replyCode, const char* marketReplyCode,
                                                const char* spec) {
    // The braces fill ResponseArguments by position. Several neighbours are plain ints, so two
    // values in the wrong order would still compile.
    return respond({conn, TID, reply, dataType, data, size, replyCode, marketReplyCode, spec},
                   SM_REC_SUBMIT_RESPONSE);
}

// SID travels in the same id field that carries TID in submitResponse; the record type tells the
// two apart.
int CMirelApiListenerInstanceSM::subscribeResponse(int conn, int SID, int reply, int dataType,
                                                   const void* data, int size, int replyCode,
                                                   const char* marketReplyCode, const char* spec) {
    return respond({conn, SID, reply, dataType, data, size, replyCode, marketReplyCode, spec},
                   SM_REC_SUBSCRIBE_RESPONSE);
}

int CMirelApiListenerInstanceSM::unsubscribeResponse(int conn, int SID, int reply, int dataType,
                                                     const void* data, int size, int replyCode,
                                                     const char* marketReplyCode, const char* spec) {
    return respond({conn, SID, reply, dataType, data, size, replyCode, marketReplyCode, spec},
                   SM_REC_UNSUBSCRIBE_RESPONSE);
}

// Follows the same steps as respond, with its own record and its own limit, SM_MAX_DATA_BYTES:
// find the connection, check the size, fill the record, send it, all under one hold of m_lock.
int CMirelApiListenerInstanceSM::notifyData(int conn, int SID, const char* className, int dataType,
                                            const void* data, int size) {
    return MirelApiGuarded("CMirelApiListenerInstanceSM::notifyData", [&] {
        std::lock_guard<std::mutex> guard(m_lock);
        const char* cls = Text(className);
        if (m_senders.count(conn) == 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_NOTIFY_DATA_A",
                          "notifyData failed: unknown connection. conn[%d]. subscription[%d]. className[%s]. "
                          "dataType[%d]. bytes[%d]. api[%lld]",
                          conn, SID, cls, dataType, size, Id(this));
            return 0;
        }
        if (!SmArgumentFits(data, size, SM_MAX_DATA_BYTES)) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, "MIRELAPI_NOTIFY_DATA_A",
                "notifyData failed: data field is too long. conn[%d]. subscription[%d]. className[%s]. "
                "dataType[%d]. bytes[%d]. api[%lld]",
                conn, SID, cls, dataType, size, Id(this));
            return 0;
        }
        auto record = std::make_unique<SmDataRecord>();
        record->id = SID;
        SmPutText(record->className, cls);
        record->dataType = dataType;
        record->bytes = size;
        // As in respond, an empty notification may come with a null pointer and skips the copy.
        if (size > 0) {
            std::memcpy(record->data, data, static_cast<size_t>(size));
        }
        if (const int rc = sendTo(conn, SM_REC_SUBSCRIPTION_DATA, record.get(), sizeof *record); rc != 0) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, "MIRELAPI_NOTIFY_DATA_A",
                "notifyData failed: Error[%d]. conn[%d]. subscription[%d]. className[%s]. dataType[%d]. "
                "bytes[%d]. api[%lld]",
                rc, conn, SID, cls, dataType, size, Id(this));
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_NOTIFY_DATA_A",
                      "notifyData ok: conn[%d]. subscription[%d]. className[%s]. dataType[%d]. bytes[%d]. "
                      "api[%lld]",
                      conn, SID, cls, dataType, size, Id(this));
        return 1;
    });
}

// Sends the small fixed-size records of the four status methods. The record and the fields text
// are locals of the calling method, and their pointers are used only until this call returns.
int CMirelApiListenerInstanceSM::sendStatus(const StatusRecord& r) {
    return MirelApiGuarded(r.operation, [&] {
        std::lock_guard<std::mutex> guard(m_lock);
        const int rc = sendTo(r.conn, r.type, r.record, r.size);
        // This is sendTo's value for a connection missing from the map; the lookup is left to
        // sendTo, as no record has to be built first.
        if (rc == 1) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, r.category, "%s failed: unknown connection. %s. api[%lld]",
                          r.name, r.fields, Id(this));
        } else if (rc != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, r.category, "%s failed: Error[%d]. %s. api[%lld]", r.name, rc,
                          r.fields, Id(this));
        } else {
            MirelApiTrace(MIRELAPI_TRACE_INFO, r.category, "%s ok: %s. api[%lld]", r.name, r.fields,
                          Id(this));
        }
        // Turns the send code, where 0 is success, into the public result, where 1 is success.
        return rc == 0 ? 1 : 0;
    });
}

int CMirelApiListenerInstanceSM::contextStatus(int conn, const char* market, const char* context,
                                               int status) {
    // The market and the context are only traced: the record is the status.
    char fields[SM_SHORT_TEXT * 3];
    // snprintf cuts names that are too long for the buffer; that shortens the trace line only, not
    // what the client receives.
    std::snprintf(fields, sizeof fields, "conn[%d]. market[%s]. context[%s]. status[%d]", conn, Text(market),
                  Text(context), status);
    // A fixed-width copy, so the record is 4 bytes whatever the width of int.
    const int32_t record = status;
    return sendStatus({"CMirelApiListenerInstanceSM::contextStatus", "MIRELAPI_CONTEXT_STATUS_A",
                       "contextStatus", fields, conn, SM_REC_GATEWAY_CONTEXT_STATUS, &record, sizeof record});
}

int CMirelApiListenerInstanceSM::transactionStatus(int conn, int TID, int status) {
    char fields[64];
    std::snprintf(fields, sizeof fields, "conn[%d]. transaction[%d]. status[%d]", conn, TID, status);
    // The pair is the id followed by the status. decode reads the same struct from clients as an
    // id followed by a tag.
    const SmPairRecord record{TID, status};
    return sendStatus({"CMirelApiListenerInstanceSM::transactionStatus", "MIRELAPI_TID_STATUS_A",
                       "transactionStatus", fields, conn, SM_REC_TRANSACTION_STATUS, &record, sizeof record});
}

int CMirelApiListenerInstanceSM::subscriptionStatus(int conn, int SID, int status) {
    char fields[64];
    std::snprintf(fields, sizeof fields, "conn[%d]. subscription[%d]. status[%d]", conn, SID, status);
    const SmPairRecord record{SID, status};
    return sendStatus({"CMirelApiListenerInstanceSM::subscriptionStatus", "MIRELAPI_SID_STATUS_A",
                       "subscriptionStatus", fields, conn, SM_REC_SUBSCRIPTION_STATUS, &record,
                       sizeof record});
}

int CMirelApiListenerInstanceSM::serviceConnectionStatus(int conn, int status) {
    char fields[64];
    std::snprintf(fields, sizeof fields, "conn[%d]. status[%d]", conn, status);
    // One number, laid out like the record of contextStatus; only the record type separates them.
    const int32_t record = status;
    return sendStatus({"CMirelApiListenerInstanceSM::serviceConnectionStatus",
                       "MIRELAPI_SERVICE_CONN_STATUS_A", "serviceConnectionStatus", fields, conn,
                       SM_REC_SERVICE_CONNECTION_STATUS, &record, sizeof record});
}

// Runs decode without taking m_lock. The handlers it calls may answer at once through
// submitResponse or notifyData, which lock that non-recursive mutex themselves and would deadlock
// if it were held here.
void CMirelApiListenerInstanceSM::ProcessServerData(int n, int type, const void* data, int size) {
    MirelApiGuarded("CMirelApiListenerInstanceSM::ProcessServerData", [&] { decode(n, type, data, size); });
}

// Turns one client record into one callback. Each known type is first read into a local record and
// checked there, so the handler gets the very values that passed; a record that fails is traced
// and dropped without a callback.
void CMirelApiListenerInstanceSM::decode(int n, int type, const void* data, int size) {
    CMirelApiEventManager* const events = m_eventManager;
    switch (type) {
        // Both requests share one layout: first is the transaction or subscription id, second the
        // caller's tag.
        case SM_REC_DESTROY_TRANSACTION:
        case SM_REC_UNSUBSCRIBE: {
            SmPairRecord r{};
            if (!SmReadRecord(data, size, sizeof r, &r)) {
                return TraceDropped(n, type, "size");
            }
            if (type == SM_REC_DESTROY_TRANSACTION) {
                // The trace follows the callback, here and in the cases below, so a handler that
                // throws leaves no "called" line.
                events->onDestroyTransactionRequest(n, r.first, r.second);
                MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_DESTROY_TID_Q",
                              "onDestroyTransactionRequest called: conn[%d]. transaction[%d]. tag[%d]", n,
                              r.first, r.second);
            } else {
                events->onUnsubscribeRequest(n, r.first, r.second);
                MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_UNSUBSCRIBE_Q",
                              "onUnsubscribeRequest called: conn[%d]. subscription[%d]. tag[%d]", n, r.first,
                              r.second);
            }
            return;
        }
        case SM_REC_SUBMIT:
        case SM_REC_SUBSCRIBE: {
            auto r = std::make_unique<SmRequestRecord>();
            if (!SmReadRecord(data, size, sizeof *r, r.get())) {
                return TraceDropped(n, type, "size");
            }
            // className is handed on as a C string and printed with %s, so it needs its terminator
            // within the array; bytes comes from the client and must be checked before it serves
            // as an index.
            if (!SmTextTerminated(r->className) || !SmDataFits(r->dataType, r->bytes, SM_MAX_REQUEST_BYTES)) {
                return TraceDropped(n, type, "fields");
            }
            // With 5 bytes the terminator goes to data[5], right behind the contents, so a handler
            // may read the data as text; the length passed on stays 5.
            r->data[r->bytes] = '\0';
            if (type == SM_REC_SUBMIT) {
                // The class name and data pointers lead into r, which is freed when this case
                // ends, so a handler must copy whatever it wants to keep.
                events->onSubmitRequest(n, r->id, r->className, r->dataType, r->data, r->bytes, r->tag);
                MirelApiTrace(
                    MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBMIT_Q",
                    "onSubmitRequest called: conn[%d]. transaction[%d]. className[%s]. dataType[%d]. "
                    "bytes[%d]. tag[%d]",
                    n, r->id, r->className, r->dataType, r->bytes, r->tag);
            } else {
                events->onSubscribeRequest(n, r->id, r->className, r->dataType, r->data, r->bytes, r->tag);
                MirelApiTrace(
                    MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_Q",
                    "onSubscribeRequest called: conn[%d]. subscription[%d]. className[%s]. dataType[%d]. "
                    "bytes[%d]. tag[%d]",
                    n, r->id, r->className, r->dataType, r->bytes, r->tag);
            }
            return;
        }
        case SM_REC_CONNECT_GATEWAY: {
            // Holds the password in clear, so it is overwritten before each return below.
            // explicit_bzero is used because a compiler may drop a plain memset on a variable that
            // is not read again.
            SmGatewayRecord r{};
            // The terminator tests run only if the read succeeded, since the fields have no
            // contents before that.
            if (!SmReadRecord(data, size, sizeof r, &r) || !SmTextTerminated(r.context) ||
                !SmTextTerminated(r.user) || !SmTextTerminated(r.password)) {
                ::explicit_bzero(&r, sizeof r);
                return TraceDropped(n, type, "fields");
            }
            events->onContextActivationRequest(n, r.context, r.user, r.password, r.tag);
            // The trace names the context and the user but leaves the password out.
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_CONTEXT_Q",
                          "onContextActivationRequest called: conn[%d]. contextName[%s]. userName[%s]", n,
                          r.context, r.user);
            ::explicit_bzero(&r, sizeof r);
            return;
        }
        // A type with no case here raises no event and leaves only this trace.
        default:
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "ProcessServerData", "Unknown message type[%d]", type);
    }
}
