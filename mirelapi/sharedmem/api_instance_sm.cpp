/*
 * Implements the client API over shared memory: requests are packed into fixed-size records and
 * passed to the link's sender, and a reader thread turns the records of the server ring into event
 * manager callbacks. connect builds a Link of sender, receiver and relay; disconnect, a keep-alive
 * timeout or the destructor takes it down. m_lock guards the link, the connection's tag and
 * number, and the two maps from ID to tag. The keep-alive registry is called without m_lock, and a
 * link whose reader may be running is released without it, since the reader takes that lock
 * itself.
 */
#include "api_instance_sm.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "keep_alive_sender.h"
#include "kordo/platform.h"
#include "records.h"
#include "trace.h"

namespace {

// TIDs and SIDs of every shared-memory client object of the process.
std::atomic<int> g_nextId{0};

// fetch_add gives the old value, so the first ID is 1, not 0. Transactions and subscriptions draw
// from the same sequence: if createTransaction gets 1, a subscribe right after it gets 2.
int NextId() {
    return g_nextId.fetch_add(1) + 1;
}

long long Id(const void* p) {
    return Kordo::PtrToTraceId(p);
}

// The tags are integers; their traces show them as the addresses they
// once were.
const void* TagText(int tag) {
    return reinterpret_cast<const void*>(static_cast<intptr_t>(tag));
}

constexpr unsigned kSlots = SM_RING_SLOTS;

}  // namespace

// The reader thread reaches the object through the relay, which the object
// cuts off when it goes while its reader thread still runs (destroyed from
// one of its callbacks): only that thread calls the relay, so the cut needs
// no lock.
struct CMirelApiInstanceSM::Link : public CIPC_SM_ClientOwner {
    explicit Link(CMirelApiInstanceSM* owner) : api(owner) {}
    ~Link() override {
        receiver.reset();  // joins the reader thread before the relay goes
    }

    void ProcessServerData(int type, const void* data, int size) override {
        // Recorded on each callback before the object is entered: releaseLink compares it to learn
        // whether the release was asked for from inside that very callback.
        readerThread = std::this_thread::get_id();
        // Null after the cut: whatever the reader still drains is then dropped, as the object may
        // be gone.
        if (api != nullptr) {
            api->ProcessServerData(type, data, size);
        }
    }
    void KeepAliveTimeout() override {
        readerThread = std::this_thread::get_id();
        if (api != nullptr) {
            api->KeepAliveTimeout();
        }
    }
    void UpdateKeepAlive() override {}

    CMirelApiInstanceSM* api;
    // Starts as the ID of no thread, so before the first callback a release takes the direct way.
    // Atomic because other threads read it while the reader writes it.
    std::atomic<std::thread::id> readerThread{};
    bool stopped = false;  // disconnected, not yet released (the object's lock)
    CIPC_SM_ClientSender sender;
    std::unique_ptr<CIPC_SM_ClientReceiver> receiver;
};

// Takes ownership of a link and ends it, joining the reader. Callers must not hold m_lock: the
// reader may be waiting for it in decode, and the join would then never return.
void CMirelApiInstanceSM::releaseLink(std::unique_ptr<Link> link) {
    if (link == nullptr) {
        return;
    }
    // From any other thread the join is possible right here, and once it returns no further
    // callback can reach the object.
    if (link->readerThread.load() != std::this_thread::get_id()) {
        link.reset();
        return;
    }
    // A thread cannot join itself. The relay is cut so that the reader, once back from its
    // callback, no longer touches the object.
    link->api = nullptr;
    MirelApiTrace(MIRELAPI_TRACE_INFO, "CMirelApiInstanceSM",
                  "connection released from its own reader thread: deferred");
    // The helper thread owns the link and joins the reader after the callback has returned. It is
    // detached because nothing here can wait for it: that would again be the reader waiting for
    // itself.
    std::thread([owned = std::move(link)]() mutable { owned.reset(); }).detach();
}

CMirelApiInstanceSM::CMirelApiInstanceSM(CMirelApiEventManager* eventManager) : m_eventManager(eventManager) {
    MirelApiTrace(MIRELAPI_TRACE_INFO, "CMirelApiInstanceSM", "api[%lld] created", Id(this));
}

CMirelApiInstanceSM::~CMirelApiInstanceSM() {
    MirelApiKeepAliveSender().RemoveMirelApiInstanceSM(this);
    std::unique_ptr<Link> link;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        link = std::move(m_link);
        if (link != nullptr) {
            link->receiver->Stop();
        }
        m_rendezvous.reset();
        m_transactions.clear();
        m_subscriptions.clear();
    }
    // Called from another thread, this waits for the reader, which may still be delivering through
    // this object. It therefore has to happen in the destructor's body, while the members exist.
    releaseLink(std::move(link));
    MirelApiTrace(MIRELAPI_TRACE_INFO, "CMirelApiInstanceSM", "api[%lld] deleted", Id(this));
}

// m_connectionNumber keeps its last value after a disconnect, so the link decides whether it still
// counts; 0 stands for no live connection.
int CMirelApiInstanceSM::ConnectionNumber() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_link != nullptr && !m_link->stopped ? m_connectionNumber : 0;
}

int CMirelApiInstanceSM::connectService(const char* IP, int port, int tag) {
    return MirelApiGuarded("CMirelApiInstanceSM::connectService", [&] {
        // The null context is what marks a service connection for connectLocked.
        return connect({"CMirelApiInstanceSM::connectService", nullptr, nullptr, nullptr}, IP, port, tag);
    });
}

int CMirelApiInstanceSM::connectGateway(const char* IP, int port, const char* context, const char* user,
                                        const char* password, int tag) {
    return MirelApiGuarded("CMirelApiInstanceSM::connectGateway", [&] {
        // Null texts become empty ones: a null context must not turn this into a service
        // connection, and sendConnectGateway measures all three with strlen.
        return connect({"CMirelApiInstanceSM::connectGateway", context != nullptr ? context : "",
                        user != nullptr ? user : "", password != nullptr ? password : ""},
                       IP, port, tag);
    });
}

// Works in three steps: release a connection that a timeout left stopped, open the new one under
// the lock, then, without the lock, release a failed one or join the keep-alive registry.
int CMirelApiInstanceSM::connect(const Opening& opening, const char* IP, int port, int tag) {
    std::unique_ptr<Link> stopped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_link != nullptr && m_link->stopped) {
            stopped = std::move(m_link);
        }
    }
    // When the application reconnects from inside the timeout callback, this runs on the old
    // reader thread and the release is handed to a helper, so connect goes on without waiting.
    releaseLink(std::move(stopped));
    std::unique_ptr<Link> failed;
    int result = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        result = connectLocked(opening, IP, port, tag, &failed);
    }
    // A connection that failed after its reader started is released
    // outside the lock: its reader may be waiting for it.
    releaseLink(std::move(failed));
    if (result == 1) {
        // Only after m_lock is free, because the registry's own lock comes first in the order.
        MirelApiKeepAliveSender().AddMirelApiInstanceSM(this);
    }
    return result;
}

// Needs m_lock held. The connection's members are set only at the end, so a refused attempt leaves
// tag, number and link as they were; only the rendezvous may have been replaced.
int CMirelApiInstanceSM::connectLocked(const Opening& opening, const char* IP, int port, int tag,
                                       std::unique_ptr<Link>* failed) {
    const bool gateway = opening.context != nullptr;
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CONNECT_TCP_Q",
                  "ConnID[%d]. api[%lld] IP[%s] port[%d] tag[%p] [%s]", m_connectionNumber, Id(this),
                  IP != nullptr ? IP : "", port, TagText(tag), opening.operation);
    // A second connection would leave the first one's reader running.
    if (m_link != nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_TCP_A",
                      "Connect failed: already connected. ConnID[%d]. api[%lld]", m_connectionNumber,
                      Id(this));
        return 0;
    }
    // The rendezvous names its objects by port: another port needs its own.
    if (m_rendezvous == nullptr || m_rendezvous->Port() != port) {
        // The old rendezvous is destroyed before the new one is built; a plain assignment would
        // have both alive for a moment. On an unchanged port the existing one is used again.
        m_rendezvous.reset();
        m_rendezvous = std::make_unique<CIPC_SM_ConnectionManager>(port, nullptr, kSlots);
    }
    int n = 0;
    if (!m_rendezvous->ConnectRequest(&n)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_TCP_A", "Connect failed. port[%d]", port);
        return 0;
    }
    // Port and number together name the connection for both directions: port 5000 and number 3
    // give 5000_3.
    char name[SM_CONNECTION_NAME_BYTES];
    std::snprintf(name, sizeof name, "%d_%d", port, n);
    auto link = std::make_unique<Link>(this);
    int rc = link->sender.Connect(name, kSlots);
    if (rc == 0) {
        link->receiver = std::make_unique<CIPC_SM_ClientReceiver>(link.get());
        link->receiver->SetGateway(gateway);
        rc = link->receiver->Connect(name, kSlots);
    }
    if (rc != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_TCP_A", "Connect failed. SMName[%s]. Error[%d]",
                      name, rc);
        return 0;
    }
    // The UP status goes into the server ring before the opening record is
    // sent, so it reaches the application before any answer of the listener.
    const SmPairRecord up{MIRELAPI_STATUS_UP, tag};
    if (const int sent = link->receiver->Send(SM_REC_CONNECTION_STATUS, &up, sizeof up); sent != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CB_CONN_STATUS",
                      "OnConnectionStatus failed: Error[%d]. status[%d]. api[%lld]", sent, MIRELAPI_STATUS_UP,
                      Id(this));
    }
    rc = gateway ? sendConnectGateway(link->sender, opening, tag) : sendConnectService(link->sender);
    if (rc != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_TCP_A", "Connect failed. SMName[%s]. Error[%d]",
                      name, 0);
        // The reader has to be told to stop but must not be joined under m_lock, so the link goes
        // out to connect, which releases it.
        link->receiver->Stop();
        *failed = std::move(link);
        return 0;
    }
    // The reader may already hold the UP record, but decode waits for m_lock; by the time a
    // callback runs, number and tag are those of the new connection.
    m_connectionTag = tag;
    m_connectionNumber = n;
    m_link = std::move(link);
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CONNECT_TCP_A", "reply[MIRELAPI_OK] api[%lld] tag[%p] [%s]",
                  Id(this), TagText(tag), opening.operation);
    return 1;
}

// The record has no body: its type alone asks for a service connection. Returns the sender's code,
// where 0 is success, unlike the public methods, where 1 is.
int CMirelApiInstanceSM::sendConnectService(CIPC_SM_ClientSender& sender) {
    const int rc = sender.Send(SM_REC_CONNECT_SERVICE, nullptr, 0);
    if (rc == 0) {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CONNECT_TCP_A", "SendConnectService OK: api[%lld]",
                      Id(this));
    } else {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_TCP_A",
                      "SendConnectService failed: Error[%d]. api[%lld]", rc, Id(this));
    }
    return rc;
}

int CMirelApiInstanceSM::sendConnectGateway(CIPC_SM_ClientSender& sender, const Opening& opening, int tag) {
    // A text cut to its field would fail the login with no hint; its
    // length alone is traced, never the text.
    for (const char* text : {opening.context, opening.user, opening.password}) {
        // A field holds one character less than its size, for the terminator, so a text exactly as
        // long as the field is already cut. The send goes ahead all the same.
        if (const size_t length = std::strlen(text); length >= SM_SHORT_TEXT) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_TCP_A",
                          "connectGateway: a text of %zu characters is cut to %d. api[%lld]", length,
                          SM_SHORT_TEXT - 1, Id(this));
        }
    }
    SmGatewayRecord record{};
    SmPutText(record.context, opening.context);
    SmPutText(record.user, opening.user);
    SmPutText(record.password, opening.password);
    record.tag = tag;
    // The record holds the password, so it is wiped straight after the send, whatever the send
    // returned. explicit_bzero does this because a plain memset of an object no longer used may be
    // optimised away.
    const int rc = sender.Send(SM_REC_CONNECT_GATEWAY, &record, sizeof record);
    ::explicit_bzero(&record, sizeof record);
    if (rc == 0) {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CONNECT_TCP_A", "SendConnectGateway OK: api[%lld]",
                      Id(this));
    } else {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_TCP_A",
                      "SendConnectGateway failed: Error[%d]. api[%lld]", rc, Id(this));
    }
    return rc;
}

int CMirelApiInstanceSM::disconnect() {
    return MirelApiGuarded("CMirelApiInstanceSM::disconnect", [&] {
        // Out of the keep-alive registry before the lock (the registry's
        // lock comes first).
        MirelApiKeepAliveSender().RemoveMirelApiInstanceSM(this);
        int result = 0;
        std::unique_ptr<Link> link;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            stopConnection(true, &result);
            // Taken even if stopConnection refused: a link left stopped by a timeout is released
            // here as well, though the result is then 0.
            link = std::move(m_link);
        }
        releaseLink(std::move(link));
        return result;
    });
}

// Needs m_lock held. It shuts the connection down but leaves m_link in place, marked as stopped;
// the caller decides when it is released.
bool CMirelApiInstanceSM::stopConnection(bool reportDown, int* result) {
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DISCONNECT_A", "ConnID[%d]. api[%lld] tag[%p] [%s]",
                  m_connectionNumber, Id(this), TagText(m_connectionTag), "CMirelApiInstanceSM::disconnect");
    if (m_link == nullptr || m_link->stopped) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_DISCONNECT_Q",
                      "disconnect failed: connection not active. api[%lld]", Id(this));
        *result = 0;
        return false;
    }
    Link* const link = m_link.get();
    // From here on KeepAliveTimeout ignores this link and ConnectionNumber gives 0.
    link->stopped = true;
    // A failed Disconnect does not end the shutdown: the code is kept, the reader is stopped all
    // the same, and *result becomes 0.
    const int rc = link->sender.Disconnect();
    // The DOWN status is written before the reader is told to stop; the
    // reader drains its ring before it ends, so the status arrives.
    if (reportDown) {
        const SmPairRecord down{MIRELAPI_STATUS_DOWN, m_connectionTag};
        if (const int sent = link->receiver->Send(SM_REC_CONNECTION_STATUS, &down, sizeof down); sent != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CB_CONN_STATUS",
                          "OnConnectionStatus failed: Error[%d]. status[%d]. api[%lld]", sent,
                          MIRELAPI_STATUS_DOWN, Id(this));
        }
    }
    link->receiver->Stop();
    if (rc != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_DISCONNECT_Q",
                      "disconnect failed. api[%lld]. Error[%d]", Id(this), rc);
        *result = 0;
    } else {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DISCONNECT_Q",
                      "reply[MIRELAPI_OK] api[%lld] tag[%p] [%s]", Id(this), TagText(m_connectionTag),
                      "CMirelApiInstanceSM::disconnect");
        *result = 1;
    }
    m_connectionTag = 0;
    return true;
}

// Runs on the reader thread, called through the relay. It stops the connection itself and calls
// the application directly, so no DOWN record is written to the ring.
void CMirelApiInstanceSM::KeepAliveTimeout() {
    MirelApiGuarded("CMirelApiInstanceSM::KeepAliveTimeout", [&] {
        // Only the reader of the current connection reports it: one that a
        // disconnect already stopped is being released.
        const auto current = [this] {
            return m_link != nullptr && !m_link->stopped &&
                   m_link->readerThread.load() == std::this_thread::get_id();
        };
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!current()) {
                return;
            }
        }
        // Out of the keep-alive registry before the lock is taken again.
        MirelApiKeepAliveSender().RemoveMirelApiInstanceSM(this);
        int tag = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Checked again because m_lock was free in between: another thread may have
            // disconnected, or even connected anew, and that connection must not be stopped.
            // disconnect writes its own DOWN status.
            if (!current()) {
                return;
            }
            // Saved first, since stopConnection sets the member to 0 and the callback has to pass
            // the application's own tag.
            tag = m_connectionTag;
            int result = 0;
            // The stopped connection stays until the next connect or the
            // destruction releases it: either waits for this thread, which
            // is still in the callback below.
            stopConnection(false, &result);
        }
        // Reported last, the object already disconnected: the application
        // may connect it again, or destroy it, from inside the callback.
        m_eventManager->onConnectionStatus(MIRELAPI_STATUS_DOWN, tag);
    });
}

void CMirelApiInstanceSM::UpdateKeepAlive() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_link != nullptr) {
        m_link->sender.UpdateKeepAlive();
    }
}

// Local work only: nothing is sent and no connection is needed. The tag is filed so that decode
// can hand it back with the transaction's callbacks.
int CMirelApiInstanceSM::createTransaction(int* TID, int tag) {
    return MirelApiGuarded("CMirelApiInstanceSM::createTransaction", [&] {
        std::lock_guard<std::mutex> guard(m_lock);
        if (TID == nullptr) {
            return 0;
        }
        *TID = NextId();
        m_transactions[*TID] = tag;
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_TID_A",
                      "createTransaction OK: transaction[%d]. ConnID[%d]. api[%lld]", *TID,
                      m_connectionNumber, Id(this));
        return 1;
    });
}

int CMirelApiInstanceSM::createGatewayTransaction(int TID, int tag) {
    return MirelApiGuarded("CMirelApiInstanceSM::createGatewayTransaction", [&] {
        std::lock_guard<std::mutex> guard(m_lock);
        // emplace leaves an existing entry alone, so a repeated TID is refused and keeps its first
        // tag.
        if (!m_transactions.emplace(TID, tag).second) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CREATE_ZELX_TID_A",
                          "createGatewayTransaction failed: transaction[%d] already exists. api[%lld]", TID,
                          Id(this));
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_ZELX_TID_A",
                      "createGatewayTransaction OK: transaction[%d]. ConnID[%d]. api[%lld]", TID,
                      m_connectionNumber, Id(this));
        return 1;
    });
}

// Needs m_lock held, as in the four methods that use it. Without a link the -1 makes them fail
// with the same trace as a failed send.
int CMirelApiInstanceSM::send(int type, const void* record, int size) {
    return m_link != nullptr ? m_link->sender.Send(type, record, size) : -1;
}

int CMirelApiInstanceSM::destroyTransaction(int TID) {
    return MirelApiGuarded("CMirelApiInstanceSM::destroyTransaction", [&] {
        std::lock_guard<std::mutex> guard(m_lock);
        const SmPairRecord record{TID, m_connectionTag};
        // The tag is dropped only once the record is out, so after a failed send the transaction
        // is still known and the call can be repeated.
        if (const int rc = send(SM_REC_DESTROY_TRANSACTION, &record, sizeof record); rc != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_DESTROY_TID_A",
                          "destroyTransaction failed: Error[%d]. transaction[%d]. api[%lld]", rc, TID,
                          Id(this));
            return 0;
        }
        m_transactions.erase(TID);
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_TID_A",
                      "destroyTransaction OK: transaction[%d]. ConnID[%d]. api[%lld]", TID,
                      m_connectionNumber, Id(this));
        return 1;
    });
}

int CMirelApiInstanceSM::submit(int TID, const char* className, int dataType, const void* data, int bytes) {
    return MirelApiGuarded("CMirelApiInstanceSM::submit", [&] {
        std::lock_guard<std::mutex> guard(m_lock);
        const char* cls = className != nullptr ? className : "";
        // Checked before anything is copied: the memcpy below depends on bytes fitting the
        // record's data field.
        if (!SmArgumentFits(data, bytes, SM_MAX_REQUEST_BYTES)) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBMIT_A",
                "submit failed: data field is too long. transaction[%d]. className[%s]. dataType[%d]. "
                "bytes[%d]. ConnID[%d]. api[%lld]",
                TID, cls, dataType, bytes, m_connectionNumber, Id(this));
            return 0;
        }
        // On the heap because the record has room for the largest request. It is sent at its full
        // size, however few bytes are used.
        auto record = std::make_unique<SmRequestRecord>();
        record->id = TID;
        SmPutText(record->className, cls);
        record->dataType = dataType;
        record->bytes = bytes;
        record->tag = m_connectionTag;
        // Skipped for empty data, where the pointer may be null and must not reach memcpy.
        if (bytes > 0) {
            std::memcpy(record->data, data, static_cast<size_t>(bytes));
        }
        if (const int rc = send(SM_REC_SUBMIT, record.get(), sizeof *record); rc != 0) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBMIT_A",
                "submit failed: Error[%d]. transaction[%d]. className[%s]. dataType[%d]. bytes[%d]. "
                "api[%lld]",
                rc, TID, cls, dataType, bytes, Id(this));
            return 0;
        }
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_SUBMIT_A",
            "submit ok: transaction[%d]. className[%s]. dataType[%d]. bytes[%d]. ConnID[%d]. api[%lld]", TID,
            cls, dataType, bytes, m_connectionNumber, Id(this));
        return 1;
    });
}

int CMirelApiInstanceSM::subscribe(int* SID, const char* className, int dataType, const void* data, int bytes,
                                   int tag) {
    return MirelApiGuarded("CMirelApiInstanceSM::subscribe", [&] {
        std::lock_guard<std::mutex> guard(m_lock);
        const char* cls = className != nullptr ? className : "";
        if (SID == nullptr || !SmArgumentFits(data, bytes, SM_MAX_REQUEST_BYTES)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBSCRIBE_Q",
                          "subscribe failed: data field is too long. className[%s]. dataType[%d]. bytes[%d]. "
                          "ConnID[%d]. api[%lld]",
                          cls, dataType, bytes, m_connectionNumber, Id(this));
            return 0;
        }
        *SID = NextId();
        auto record = std::make_unique<SmRequestRecord>();
        record->id = *SID;
        SmPutText(record->className, cls);
        record->dataType = dataType;
        record->bytes = bytes;
        record->tag = tag;
        if (bytes > 0) {
            std::memcpy(record->data, data, static_cast<size_t>(bytes));
        }
        if (const int rc = send(SM_REC_SUBSCRIBE, record.get(), sizeof *record); rc != 0) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBSCRIBE_A",
                "subscribe failed: Error[%d]. subscription[%d]. className[%s]. dataType[%d]. bytes[%d]. "
                "api[%lld]",
                rc, *SID, cls, dataType, bytes, Id(this));
            return 0;
        }
        // Filed after the send yet before m_lock is freed: an answer that comes at once waits for
        // the lock in decode and still finds the tag.
        m_subscriptions[*SID] = tag;
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SUBSCRIBE_A",
                      "subscribe ok: subscription[%d]. className[%s]. dataType[%d]. bytes[%d]. ConnID[%d]. "
                      "api[%lld]",
                      *SID, cls, dataType, bytes, m_connectionNumber, Id(this));
        return 1;
    });
}

int CMirelApiInstanceSM::unsubscribe(int SID) {
    return MirelApiGuarded("CMirelApiInstanceSM::unsubscribe", [&] {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_subscriptions.find(SID);
        if (it == m_subscriptions.end()) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, "MIRELAPI_UNSUBSCRIBE_A",
                "unsubscribe failed: the object holds no such subscription. subscription[%d]. api[%lld]", SID,
                Id(this));
            return 0;
        }
        const SmPairRecord record{SID, it->second};
        if (const int rc = send(SM_REC_UNSUBSCRIBE, &record, sizeof record); rc != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_UNSUBSCRIBE_A",
                          "unsubscribe failed: Error[%d]. subscription[%d]. api[%lld]", rc, SID, Id(this));
            return 0;
        }
        // The entry is not erased here: onUnsubscribeResponse still has to find its tag.
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_UNSUBSCRIBE_A",
                      "unsubscribe ok: subscription[%d]. ConnID[%d]. api[%lld]", SID, m_connectionNumber,
                      Id(this));
        return 1;
    });
}

// Takes m_lock itself, so it must not be called with the lock held; std::mutex is not recursive.
// An unknown ID gives 0, which looks the same as a stored tag of 0.
int CMirelApiInstanceSM::tagOf(const std::map<int, int>& map, int id) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = map.find(id);
    return it != map.end() ? it->second : 0;
}

void CMirelApiInstanceSM::ProcessServerData(int type, const void* data, int size) {
    MirelApiGuarded("CMirelApiInstanceSM::ProcessServerData", [&] { decode(type, data, size); });
}

namespace {

void TraceDropped(int type, const char* why) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, "ProcessServerData", "Bad record dropped. type[%d]. %s", type, why);
}

}  // namespace

void CMirelApiInstanceSM::decode(int type, const void* data, int size) {
    // Callbacks run without m_lock, so the application may submit, disconnect or connect from
    // inside them. It may also destroy the object there, so everything after a callback, the
    // traces included, must use locals only.
    CMirelApiEventManager* const events = m_eventManager;
    int conn = 0;
    int connectionTag = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        conn = m_connectionNumber;
        connectionTag = m_connectionTag;
    }
    switch (type) {
        case SM_REC_CONNECTION_STATUS:
        case SM_REC_TRANSACTION_STATUS:
        case SM_REC_SUBSCRIPTION_STATUS: {
            // One record shape, read two ways: status and tag for a connection, ID and status for
            // a transaction or subscription.
            SmPairRecord r{};
            if (!SmReadRecord(data, size, sizeof r, &r)) {
                return TraceDropped(type, "size");
            }
            if (type == SM_REC_CONNECTION_STATUS) {
                events->onConnectionStatus(r.first, r.second);
                MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_CONN_STATUS",
                              "onConnectionStatus called: conn[%d]. status[%d]. tag[%d]", conn, r.first,
                              r.second);
            } else if (type == SM_REC_TRANSACTION_STATUS) {
                const int tag = tagOf(m_transactions, r.first);
                events->onTransactionStatus(r.first, r.second, tag);
                MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_TID_STATUS",
                              "onTransactionStatus called: conn[%d]. transaction[%d]. status[%d]. tag[%d]",
                              conn, r.first, r.second, tag);
            } else {
                const int tag = tagOf(m_subscriptions, r.first);
                events->onSubscriptionStatus(r.first, r.second, tag);
                MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SID_STATUS",
                              "onSubscriptionStatus called: conn[%d]. subscription[%d]. status[%d]. tag[%d]",
                              conn, r.first, r.second, tag);
            }
            return;
        }
        case SM_REC_GATEWAY_CONTEXT_STATUS:
        case SM_REC_SERVICE_CONNECTION_STATUS: {
            // These two carry a status alone, so the tag is the connection's, as copied on entry;
            // after a disconnect it is 0.
            int32_t status = 0;
            if (!SmReadRecord(data, size, sizeof status, &status)) {
                return TraceDropped(type, "size");
            }
            if (type == SM_REC_GATEWAY_CONTEXT_STATUS) {
                events->onGatewayContextStatus(status, connectionTag);
                MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_GATEWAY_CONTEXT_STATUS_A",
                              "onGatewayContextStatus called: conn[%d]. status[%d]. tag[%d]", conn, status,
                              connectionTag);
            } else {
                events->onServiceConnectionStatus(status, connectionTag);
                MirelApiTrace(MIRELAPI_TRACE_INFO, "CB_SERVICE_CONNECTION_STATUS_TOKEN",
                              "onServiceConnectionStatus called: conn[%d]. status[%d]. tag[%d]", conn, status,
                              connectionTag);
            }
            return;
        }
        case SM_REC_SUBMIT_RESPONSE:
        case SM_REC_SUBSCRIBE_RESPONSE:
        case SM_REC_UNSUBSCRIBE_RESPONSE: {
            auto r = std::make_unique<SmResponseRecord>();
            if (!SmReadRecord(data, size, sizeof *r, r.get())) {
                return TraceDropped(type, "size");
            }
            // Checked before use: the callback and the trace read the texts as C strings, and
            // replyBytes becomes an array index right below.
            if (!SmTextTerminated(r->marketReplyCode) || !SmTextTerminated(r->spec) ||
                !SmDataFits(r->dataType, r->replyBytes, SM_MAX_RESPONSE_BYTES)) {
                return TraceDropped(type, "fields");
            }
            // Ends the data like a string without counting the extra byte: with replyBytes 5 the
            // zero goes to data[5], and the callback is still told 5.
            r->data[r->replyBytes] = '\0';
            // The three answers share one record and one trace, told apart by
            // their names.
            const bool submit = type == SM_REC_SUBMIT_RESPONSE;
            const int tag = tagOf(submit ? m_transactions : m_subscriptions, r->id);
            const char* name = submit                              ? "onSubmitResponse"
                               : type == SM_REC_SUBSCRIBE_RESPONSE ? "onSubscribeResponse"
                                                                   : "onUnsubscribeResponse";
            const char* category = submit                              ? "MIRELAPI_CB_SUBMIT_A"
                                   : type == SM_REC_SUBSCRIBE_RESPONSE ? "MIRELAPI_CB_SUBSCRIBE_RESP"
                                                                       : "MIRELAPI_CB_UNSUBSCRIBE_RESP";
            // The three callbacks share one signature, so a pointer to member picks one and the
            // argument list is written only once.
            auto callback = submit ? &CMirelApiEventManager::onSubmitResponse
                            : type == SM_REC_SUBSCRIBE_RESPONSE
                                ? &CMirelApiEventManager::onSubscribeResponse
                                : &CMirelApiEventManager::onUnsubscribeResponse;
            (events->*callback)(r->id, r->reply, r->dataType, r->data, r->replyBytes, r->replyCode,
                                r->marketReplyCode, r->spec, tag);
            MirelApiTrace(
                MIRELAPI_TRACE_INFO, category,
                "%s called: conn[%d]. %s[%d]. reply[%d]. dataType[%d]. replyDataBytes[%d]. replyCode[%d]. "
                "marketReply[%s]. spec[%s]. tag[%d]",
                name, conn, submit ? "transaction" : "subscription", r->id, r->reply, r->dataType,
                r->replyBytes, r->replyCode, r->marketReplyCode, r->spec, tag);
            return;
        }
        case SM_REC_SUBSCRIPTION_DATA: {
            auto r = std::make_unique<SmDataRecord>();
            if (!SmReadRecord(data, size, sizeof *r, r.get())) {
                return TraceDropped(type, "size");
            }
            if (!SmTextTerminated(r->className) || !SmDataFits(r->dataType, r->bytes, SM_MAX_DATA_BYTES)) {
                return TraceDropped(type, "fields");
            }
            // The same terminator as for the responses; it relies on the SmDataFits check above to
            // keep the index inside the field.
            r->data[r->bytes] = '\0';
            const int tag = tagOf(m_subscriptions, r->id);
            events->onSubscribeData(r->id, r->className, r->dataType, r->data, r->bytes, tag);
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_DATA",
                          "onSubscribeData called: conn[%d]. subscription[%d]. className[%s]. dataType[%d]. "
                          "bytes[%d]. tag[%d]",
                          conn, r->id, r->className, r->dataType, r->bytes, tag);
            return;
        }
        default:
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "ProcessServerData", "Unknown message type[%d]", type);
    }
}
