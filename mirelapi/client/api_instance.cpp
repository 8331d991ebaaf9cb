/*
 * Carries the operations of one client API object: connecting to a service or gateway, sending
 * requests and answering forwarded ones. The request and answer operations copy the connection
 * flags and id under m_stateLock, check the copy, and hand the id with the arguments to the pool
 * after the lock is released. The id ties the parts together: connect draws it, -1 stands for
 * none, and a late report about an old connection is told from the current one by comparing it.
 * Subscriptions and inquiries are recorded before they are sent and removed again if sending
 * fails.
 */
#include "api_instance.h"

#include <cstring>

#include "api_factory.h"
#include "bus_receiver_handler.h"
#include "callbacks.h"
#include "client_pool.h"
#include "client_sends.h"
#include "globals.h"
#include "id_generator.h"
#include "kordo/platform.h"
#include "library.h"
#include "trace.h"
#include "transaction_manager.h"

namespace {

long long Id(const CMirelApiInstance* api) {
    return Kordo::PtrToTraceId(api);
}

// The exception of an operation, traced with its qualified name.
void TraceException(const char* operation) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "CMirelApiInstance::%s", operation);
}

void NotConnected(const char* category, const char* operation) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, category,
                  "reply[MIRELAPI_FAILED] api instance is not connected; [CMirelApiInstance::%s]", operation);
}

// Application data: a byte count of 0 or more, and bytes behind it.
bool DataArgumentsValid(const void* data, int bytes) {
    // So 0 bytes with a null pointer pass, 5 bytes with a null pointer are refused, and -1 is
    // refused whatever the pointer is.
    return bytes >= 0 && (bytes == 0 || data != nullptr);
}

}  // namespace

// Both scan times start at the present, so the first scans count from the creation of the object.
// m_lastTimeoutScan copies m_lastActivationScan, and members are initialized in the order of their
// declaration, so the class must declare the activation time first.
CMirelApiInstance::CMirelApiInstance(CMirelApiClientThreadPool* pool, CMirelApiEventManager* eventManager)
    : m_eventManager(eventManager),
      m_pool(pool),
      m_subscriptions(MirelApiIDGenerator(),
                      CMirelApiSubscriptionManager::Timings::fromConfiguration(MirelApiConfiguration()),
                      MirelApiMonotonicSeconds),
      m_lastActivationScan(MirelApiMonotonicSeconds()),
      m_lastTimeoutScan(m_lastActivationScan) {}

CMirelApiInstance::~CMirelApiInstance() {
    // A destructor is noexcept by default, so an exception that left it would end the process; the
    // try block turns it into a trace.
    try {
        // The timers are stopped before the handler is given up and the members are destroyed,
        // since a timer firing later would work on an object that is gone.
        deactivateTimer();
        StopTimer(1);
        // The factory has destroyed the bus receiver, so nothing calls the
        // handler any more.
        CMirelApiBusReceiverEventHandler::deleteSoon(m_busHandler);
    } catch (...) {
        TraceException("~CMirelApiInstance");
    }
}

// Copies the flags and the connection id in one hold of m_stateLock, so the four values belong
// together. The caller works on the copy after the lock is gone: a disconnect may follow at once,
// and a later send then still carries the id of the connection that was checked, not that of a
// newer one.
CMirelApiInstance::State CMirelApiInstance::state() {
    std::lock_guard<std::mutex> guard(m_stateLock);
    return State{m_connected, m_connectedToService, m_connectedToGateway, m_connectionID.load()};
}

// Takes the loss lock for one connection. The exchange from false to true succeeds for a single
// caller: with the current id 7, the first tryLock(7) returns true and a second one false, while
// tryLock(6) fails without touching the lock. connect() opens it again. An id of -1 is refused up
// front, because it would match an object that has no connection. m_stateLock is not taken here,
// so the id is read as an atomic.
bool CMirelApiInstance::tryLock(int32_t connID) {
    if (connID == -1 || m_connectionID.load() != connID) {
        return false;
    }
    bool unlocked = false;
    return m_locked.compare_exchange_strong(unlocked, true);
}

// The caller must hold m_stateLock, as state() reads these fields as a group. Storing -1 makes the
// next connect() draw a new id, so a report that still carries the old one no longer matches.
// m_context keeps its text until connect() overwrites it.
void CMirelApiInstance::clearConnectionLocked() {
    m_host[0] = '\0';
    m_port = 0;
    m_tag = 0;
    m_connected = false;
    m_connectedToService = false;
    m_connectedToGateway = false;
    m_connectionID.store(-1);
}

// Lets a closed connection clear its state without harming a later one: the id is compared under
// the lock that connect() holds when it changes it. If connection 7 closes after the object has
// moved on to 8, resetConnection(7) returns false and leaves 8 in place. A true result means that
// this call did the clearing, so a second call with the same id returns false.
bool CMirelApiInstance::resetConnection(int32_t connID) {
    std::lock_guard<std::mutex> guard(m_stateLock);
    if (m_connectionID.load() != connID || connID == -1) {
        return false;
    }
    clearConnectionLocked();
    return true;
}

// Closes the current connection, TCP or bus, and returns true when there is nothing to close, so
// the factory can call it on an object that never connected. False means that the pool could not
// close the connection; this method then leaves the state alone.
bool CMirelApiInstance::doDisconnect() {
    const State current = state();
    if (!current.connected) {
        return true;
    }
    if (m_activeOnBus.load()) {
        disconnectBus();
        return true;
    }
    // m_stateLock is not held during this call, because the connection thread needs it to reset
    // the state while it closes the connection.
    if (current.connectionID != -1 && !m_pool->disconnectTCP(current.connectionID)) {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CONNECT_BUS_A",
                      "disconnectTCP() failed [CMirelApiInstance::doDisconnect]");
        return false;
    }
    // The connection thread has reset the state when it closed the
    // connection; a connection made anew from a callback meanwhile stays.
    std::lock_guard<std::mutex> guard(m_stateLock);
    // Matches when the state has not been reset yet. After a reset the id is -1, and after a new
    // connect from a callback it is another number, whose state must not be cleared here.
    if (m_connectionID.load() == current.connectionID) {
        clearConnectionLocked();
    }
    return true;
}

// Picks the trace for a refused connect and changes nothing; the caller returns the failure. It
// reads the host, port and tag of the existing connection, so m_stateLock must be held. The
// gateway text is what remains after service and bus, so a further kind of connection would need
// its own branch before it.
void CMirelApiInstance::refuseWhenConnectedLocked(const char* operation) {
    if (m_connectedToService) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_TCP_A",
            "reply[MIRELAPI_FAILED] api instance[%lld] is already connected with service; IP[%s] port[%d] "
            "tag[%d] [CMirelApiInstance::%s]",
            Id(this), m_host, m_port, m_tag, operation);
    } else if (m_activeOnBus.load()) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_TCP_A",
                      "reply[MIRELAPI_FAILED] api instance[%lld] is already active on BUS; IP[%s] port[%d] "
                      "tag[%d] [CMirelApiInstance::%s]",
                      Id(this), m_host, m_port, m_tag, operation);
    } else {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_TCP_A",
            "reply[MIRELAPI_FAILED] api instance[%lld] is already connected with gateway; IP[%s] port[%d] "
            "context[%s] tag[%d] [CMirelApiInstance::%s]",
            Id(this), m_host, m_port, m_context, m_tag, operation);
    }
}

// Common path of both connects: check the texts, claim the object under the lock, then queue the
// request on the pool. A context that is not null selects the gateway, even when it is empty.
// MIRELAPI_OK means that the request was queued; whether the connection came up is reported
// separately by the connection thread.
int CMirelApiInstance::connect(const char* operation, const char* IP, int port, const char* context,
                               const char* user, const char* password, int tag) {
    const bool gateway = context != nullptr;
    // A host or context that does not fit whole is refused: cut, it would
    // name another.
    const bool hostValid = IP != nullptr && IP[0] != '\0' && std::strlen(IP) <= kMaxHostChars;
    // A null or empty host fails before the context is looked at. A text of exactly kMaxHostChars
    // characters passes and one more is refused, so the two buffers filled below need
    // kMaxHostChars + 1 places to hold the final zero byte as well.
    if (!hostValid || (gateway && std::strlen(context) > kMaxHostChars)) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, "MIRELAPI_CONNECT_TCP_A",
            "reply[MIRELAPI_FAILED] api instance[%lld] invalid %s (empty or longer than %zu characters); "
            "[CMirelApiInstance::%s]",
            Id(this), hostValid ? "context" : "host", kMaxHostChars, operation);
        return MIRELAPI_FAILED;
    }
    int32_t connID = -1;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        // Tested here and set further down within one hold of the lock, so of two threads
        // connecting at the same time one claims the object and the other is refused.
        if (m_connected) {
            refuseWhenConnectedLocked(operation);
            return MIRELAPI_FAILED;
        }
        // The new connection gets its callbacks back and an open loss lock. Both are reset before
        // the request is queued, since the connection thread may need them at once.
        m_callbacksOff.store(false);
        m_locked.store(false);
        std::strcpy(m_host, IP);
        std::strcpy(m_context, gateway ? context : "");
        m_port = port;
        m_tag = tag;
        // An id left by an attempt that the pool refused is used again; a cleared connection holds
        // -1 and gets a new number. If queuing fails under id 7, the next connect runs as 7 once
        // more, while after a completed disconnect the generator is asked for the next id.
        if (m_connectionID.load() == -1) {
            m_connectionID.store(MirelApiIDGenerator().getNextID());
        }
        connID = m_connectionID.load();
        // Set before the connect is queued: the connection thread may report
        // UP, and the application act on it, before the pool returns.
        m_connected = true;
        m_connectedToService = !gateway;
        m_connectedToGateway = gateway;
    }
    // Called without m_stateLock, since the connection thread may already have to change the state
    // under it. The pool gets the id copied above, which the check after a failure compares
    // against.
    const bool queued =
        gateway ? m_pool->connectGateway(IP, port, context, user, password, tag, m_eventManager, connID, this)
                : m_pool->connectTCP(IP, port, tag, m_eventManager, connID, this);
    if (!queued) {
        {
            std::lock_guard<std::mutex> guard(m_stateLock);
            // Takes the claim back just for the attempt made here; if the id has changed
            // meanwhile, the flags belong to another connection. The id itself stays for the next
            // attempt.
            if (m_connectionID.load() == connID) {
                m_connected = false;
                m_connectedToService = false;
                m_connectedToGateway = false;
            }
        }
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_CONNECT_TCP_A",
            "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to activate pool] [CMirelApiInstance::%s]",
            Id(this), operation);
        return MIRELAPI_FAILED;
    }
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CONNECT_TCP_A",
                  "reply[MIRELAPI_OK] api[%lld] tag[%d] [CMirelApiInstance::%s]", Id(this), tag, operation);
    return MIRELAPI_OK;
}

// Passes a null context, which is what marks the connection as one to a service; user and password
// are not used there and stay null.
int CMirelApiInstance::connectService(const char* IP, int port, int tag) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CONNECT_TCP_Q",
                      "api[%lld] IP[%s] port[%d] tag[%d] [CMirelApiInstance::connectService]", Id(this),
                      TraceText(IP), port, tag);
        return connect("connectService", IP, port, nullptr, nullptr, nullptr, tag);
    } catch (...) {
        TraceException("connectService");
        return MIRELAPI_FAILED;
    }
}

int CMirelApiInstance::connectGateway(const char* IP, int port, const char* context, const char* user,
                                      const char* password, int tag) {
    try {
        // Neither the user nor the password is traced.
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CONNECT_TCP_Q",
                      "api[%lld] IP[%s] port[%d] tag[%d] [CMirelApiInstance::connectGateway]", Id(this),
                      TraceText(IP), port, tag);
        // A missing context becomes an empty string, because connect() would take null for a
        // service connection and drop the user and password.
        return connect("connectGateway", IP, port, context != nullptr ? context : "", user, password, tag);
    } catch (...) {
        TraceException("connectGateway");
        return MIRELAPI_FAILED;
    }
}

// Unlike doDisconnect, this refuses an object that is not connected, so on TCP a second call right
// after a successful one returns MIRELAPI_FAILED. It closes TCP and bus connections alike, and
// therefore looks at the general connected flag and not at the service and gateway flags.
int CMirelApiInstance::disconnect() {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DISCONNECT_Q",
                      "api[%lld] [CMirelApiInstance::disconnect]", Id(this));
        if (!state().connected) {
            NotConnected("MIRELAPI_DISCONNECT_A", "disconnect");
            return MIRELAPI_FAILED;
        }
        deactivateTimer();
        if (!doDisconnect()) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DISCONNECT_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to stop pool] "
                          "[CMirelApiInstance::disconnect]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DISCONNECT_A",
                      "reply[MIRELAPI_OK] api[%lld] [CMirelApiInstance::disconnect]", Id(this));
        return MIRELAPI_OK;
    } catch (...) {
        TraceException("disconnect");
        return MIRELAPI_FAILED;
    }
}

// Gate for requests that need a service or gateway. It fills *current even when it refuses. The
// caller goes on with the connection id from the snapshot that was checked; asking again could
// yield another connection.
bool CMirelApiInstance::requireServiceOrGateway(const char* operation, const char* answerCategory,
                                                State* current) {
    *current = state();
    if (!current->service && !current->gateway) {
        NotConnected(answerCategory, operation);
        return false;
    }
    return true;
}

// Files the transaction with the manager under the current connection id and sends nothing to the
// peer; the number first travels with a later request such as submit.
int CMirelApiInstance::createTransaction(int* TID, int tag) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_TID_Q",
                      "api[%lld] tag[%d] [CMirelApiInstance::createTransaction]", Id(this), tag);
        State current;
        if (!requireServiceOrGateway("createTransaction", "MIRELAPI_CREATE_TID_A", &current)) {
            return MIRELAPI_FAILED;
        }
        int32_t made = 0;
        // The null test stands first so that no transaction is created whose number could not be
        // handed back. The number lands in a local variable, so *TID keeps its old value on
        // failure.
        if (TID == nullptr ||
            !MirelApiTransactionManager().createTransaction(current.connectionID, &made, tag)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CREATE_TID_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to create transaction] "
                          "[CMirelApiInstance::createTransaction]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        *TID = made;
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_TID_A",
                      "reply[MIRELAPI_OK] api[%lld] TID[%d] [CMirelApiInstance::createTransaction]", Id(this),
                      made);
        return MIRELAPI_OK;
    } catch (...) {
        TraceException("createTransaction");
        return MIRELAPI_FAILED;
    }
}

// Files a transaction under a number the caller already has, where createTransaction draws one. It
// asks for a gateway connection in particular: on a service connection it fails, although
// createTransaction would go on.
int CMirelApiInstance::createGatewayTransaction(int TID, int tag) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_ZELX_TID_Q",
                      "api[%lld] ZELX_TID[%d] tag[%d] [CMirelApiInstance::createGatewayTransaction]",
                      Id(this), TID, tag);
        const State current = state();
        if (!current.gateway) {
            NotConnected("MIRELAPI_CREATE_ZELX_TID_A", "createGatewayTransaction");
            return MIRELAPI_FAILED;
        }
        if (!MirelApiTransactionManager().createGatewayTransaction(current.connectionID, TID, tag)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CREATE_ZELX_TID_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to create transaction] "
                          "[CMirelApiInstance::createGatewayTransaction]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_ZELX_TID_A",
            "reply[MIRELAPI_OK] api[%lld] ZELX_TID[%d] [CMirelApiInstance::createGatewayTransaction]",
            Id(this), TID);
        return MIRELAPI_OK;
    } catch (...) {
        TraceException("createGatewayTransaction");
        return MIRELAPI_FAILED;
    }
}

int CMirelApiInstance::destroyTransaction(int TID) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_TID_Q",
                      "api[%lld] TID[%d] [CMirelApiInstance::destroyTransaction]", Id(this), TID);
        State current;
        if (!requireServiceOrGateway("destroyTransaction", "MIRELAPI_DESTROY_TID_A", &current)) {
            return MIRELAPI_FAILED;
        }
        // The removal doubles as the check of the TID: if the manager refuses it, no request goes
        // out to the peer.
        if (!MirelApiTransactionManager().destroyTransaction(current.connectionID, TID)) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, "MIRELAPI_DESTROY_TID_A",
                "reply[MIRELAPI_FAILED] api[%lld] TID[%d] Specification[Failed to create transaction] "
                "[CMirelApiInstance::destroyTransaction]",
                Id(this), TID);
            return MIRELAPI_FAILED;
        }
        if (!m_pool->send(MirelApiClientSends::kDestroyTransaction, current.connectionID, TID)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_DESTROY_TID_A",
                          "reply[MIRELAPI_FAILED] api[%lld] TID[%d] Specification[Failed to send request] "
                          "[CMirelApiInstance::destroyTransaction]",
                          Id(this), TID);
            return MIRELAPI_FAILED;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_TID_A",
                      "reply[MIRELAPI_OK] api[%lld] TID[%d] [CMirelApiInstance::destroyTransaction]",
                      Id(this), TID);
        return MIRELAPI_OK;
    } catch (...) {
        TraceException("destroyTransaction");
        return MIRELAPI_FAILED;
    }
}

// The checks run from the connection through the transaction to the arguments, and the first that
// fails names its reason in the trace; nothing has been sent by then. MIRELAPI_OK tells that the
// pool took the request, not what the peer made of it.
int CMirelApiInstance::submit(int TID, const char* className, int dataType, const void* data, int bytes) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SUBMIT_Q",
                      "api[%lld] TID[%d] class[%s] dataType[%d] bytes[%d] [CMirelApiInstance::submit]",
                      Id(this), TID, TraceText(className), dataType, bytes);
        State current;
        if (!requireServiceOrGateway("submit", "MIRELAPI_SUBMIT_A", &current)) {
            return MIRELAPI_FAILED;
        }
        if (!MirelApiTransactionManager().isValid(current.connectionID, TID)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBMIT_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Invalid transaction] "
                          "[CMirelApiInstance::submit]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        if (className == nullptr || className[0] == '\0') {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBMIT_A",
                          "reply[MIRELAPI_FAILED] api instance[%lld] invalid class name (it's empty!); "
                          "[CMirelApiInstance::submit]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        if (!DataArgumentsValid(data, bytes)) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBMIT_A",
                "reply[MIRELAPI_FAILED] api[%lld] Specification[Invalid data] [CMirelApiInstance::submit]",
                Id(this));
            return MIRELAPI_FAILED;
        }
        if (!m_pool->send(MirelApiClientSends::kSubmit, current.connectionID, TID, className, dataType, data,
                          bytes)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBMIT_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to send request] "
                          "[CMirelApiInstance::submit]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SUBMIT_A",
                      "reply[MIRELAPI_OK] api[%lld] TID[%d] [CMirelApiInstance::submit]", Id(this), TID);
        return MIRELAPI_OK;
    } catch (...) {
        TraceException("submit");
        return MIRELAPI_FAILED;
    }
}

// Records the subscription, hands its id to the caller and then sends the request under that id.
// The record has to exist first, because an answer can arrive on the connection thread before send
// returns. If sending fails the record is removed, so none is left for a request that never went
// out.
int CMirelApiInstance::subscribe(int* SID, const char* className, int dataType, const void* data, int bytes,
                                 int tag) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SUBSCRIBE_Q",
                      "api[%lld] class[%s] dataType[%d] bytes[%d] tag[%d] [CMirelApiInstance::subscribe]",
                      Id(this), TraceText(className), dataType, bytes, tag);
        State current;
        if (!requireServiceOrGateway("subscribe", "MIRELAPI_SUBSCRIBE_A", &current)) {
            return MIRELAPI_FAILED;
        }
        if (className == nullptr || className[0] == '\0') {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBSCRIBE_A",
                          "reply[MIRELAPI_FAILED] api instance[%lld] invalid class name (is empty!); "
                          "[CMirelApiInstance::subscribe]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        if (SID == nullptr || !DataArgumentsValid(data, bytes)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBSCRIBE_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Invalid argument] "
                          "[CMirelApiInstance::subscribe]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        int32_t made = 0;
        if (!m_subscriptions.createApiTCPSubscription(&made, tag)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBSCRIBE_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to create transaction] "
                          "[CMirelApiInstance::subscribe]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        *SID = made;
        // *SID is already written here, so a callback on another thread can compare ids while the
        // send is still running. It stays written when the send fails, so the caller must go by
        // the return value.
        if (!m_pool->send(MirelApiClientSends::kSubscribe, current.connectionID, made, className, dataType,
                          data, bytes)) {
            m_subscriptions.destroyApiTCPSubscription(made);
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_SUBSCRIBE_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to send request] "
                          "[CMirelApiInstance::subscribe]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SUBSCRIBE_A",
                      "reply[MIRELAPI_OK] api[%lld] SID[%d] [CMirelApiInstance::subscribe]", Id(this), made);
        return MIRELAPI_OK;
    } catch (...) {
        TraceException("subscribe");
        return MIRELAPI_FAILED;
    }
}

// Serves TCP and bus subscriptions, so it tests the general connected flag and then branches to
// the bus variant. On TCP the subscription manager has to agree before a request goes out; an SID
// it refuses causes no traffic.
int CMirelApiInstance::unsubscribe(int SID) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_UNSUBSCRIBE_Q",
                      "AppID[%d] api[%lld] SID[%d] [CMirelApiInstance::unsubscribe]", m_myApplication.load(),
                      Id(this), SID);
        const State current = state();
        if (!current.connected) {
            NotConnected("MIRELAPI_UNSUBSCRIBE_A", "unsubscribe");
            return MIRELAPI_FAILED;
        }
        if (m_activeOnBus.load()) {
            return unsubscribeBus(SID);
        }
        if (!m_subscriptions.checkForUnsubscribe(SID)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_UNSUBSCRIBE_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[checkForUnsubscribe() failed] "
                          "[CMirelApiInstance::unsubscribe]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        if (!m_pool->send(MirelApiClientSends::kUnsubscribe, current.connectionID, SID)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_UNSUBSCRIBE_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to send request] "
                          "[CMirelApiInstance::unsubscribe]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_UNSUBSCRIBE_A",
                      "reply[MIRELAPI_OK] api[%lld] SID[%d] [CMirelApiInstance::unsubscribe]", Id(this), SID);
        return MIRELAPI_OK;
    } catch (...) {
        TraceException("unsubscribe");
        return MIRELAPI_FAILED;
    }
}

// Keeps the same order as subscribe: record, hand out the id, send, and undo the record if the
// send fails. The record is of the inquiry kind, so it must be undone with destroyApiTCPInquiry
// and not with the call for subscriptions.
int CMirelApiInstance::inquire(int* ID, const char* className, int dataType, const void* data, int bytes,
                               int tag) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRY_Q",
                      "api[%lld] class[%s] dataType[%d] bytes[%d] tag[%d] [CMirelApiInstance::inquire]",
                      Id(this), TraceText(className), dataType, bytes, tag);
        // Tested before the connection, so that an object on the bus gets the reason that fits and
        // not the general trace of a missing connection.
        if (m_activeOnBus.load()) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, "MIRELAPI_INQUIRY_A",
                "reply[MIRELAPI_FAILED] api[%lld] Specification[Inquiry is no more available via bus!] "
                "[CMirelApiInstance::inquire]",
                Id(this));
            return MIRELAPI_FAILED;
        }
        State current;
        if (!requireServiceOrGateway("inquire", "MIRELAPI_INQUIRY_A", &current)) {
            return MIRELAPI_FAILED;
        }
        if (className == nullptr || className[0] == '\0') {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_INQUIRY_A",
                          "reply[MIRELAPI_FAILED] api instance[%lld] invalid class name (is empty!); "
                          "[CMirelApiInstance::inquire]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        if (ID == nullptr || !DataArgumentsValid(data, bytes)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_INQUIRY_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Invalid argument] "
                          "[CMirelApiInstance::inquire]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        int32_t made = 0;
        if (!m_subscriptions.createApiTCPInquiry(&made, tag)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_INQUIRY_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to create inquiry] "
                          "[CMirelApiInstance::inquire]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        *ID = made;
        if (!m_pool->send(MirelApiClientSends::kInquire, current.connectionID, made, className, dataType,
                          data, bytes)) {
            m_subscriptions.destroyApiTCPInquiry(made);
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_INQUIRY_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to send request] "
                          "[CMirelApiInstance::inquire]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRY_A",
                      "reply[MIRELAPI_OK] api[%lld] Inquiry[%d] [CMirelApiInstance::inquire]", Id(this),
                      made);
        return MIRELAPI_OK;
    } catch (...) {
        TraceException("inquire");
        return MIRELAPI_FAILED;
    }
}

// This and the three operations after it fail whatever the state of the connection. Their
// parameters are unnamed because nothing reads them, and no request reaches the pool.
int CMirelApiInstance::joinBusGroup(int32_t) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_JOIN_BUS_GROUP_A",
                  "reply[MIRELAPI_FAILED] This request is no more managed [CMirelApiInstance::joinBusGroup]");
    return MIRELAPI_FAILED;
}

int CMirelApiInstance::leaveBusGroup(int32_t) {
    MirelApiTrace(
        MIRELAPI_TRACE_ERROR, "MIRELAPI_JOIN_BUS_GROUP_A",
        "reply[MIRELAPI_FAILED] This request is no more managed [CMirelApiInstance::leaveBusGroup]");
    return MIRELAPI_FAILED;
}

int CMirelApiInstance::sendBusGroupData(int32_t, int32_t, int32_t, int32_t) {
    MirelApiTrace(
        MIRELAPI_TRACE_ERROR, "MIRELAPI_JOIN_BUS_GROUP_A",
        "reply[MIRELAPI_FAILED] This request is no more managed [CMirelApiInstance::sendBusGroupData]");
    return MIRELAPI_FAILED;
}

int CMirelApiInstance::sendBusPrivateData(int32_t, int32_t, int32_t, int32_t, int32_t) {
    MirelApiTrace(
        MIRELAPI_TRACE_ERROR, "MIRELAPI_JOIN_BUS_GROUP_A",
        "reply[MIRELAPI_FAILED] This request is no more managed. [CMirelApiInstance::sendBusPrivateData]");
    return MIRELAPI_FAILED;
}

// ---------------------------------------------------------------- answers to forwarded requests

namespace {

// The common tail of the answer operations: refused without a service or
// gateway connection, sent as given otherwise.
template <class Send>
int Answer(const char* operation, const char* answerCategory, bool connected, long long api, Send&& send) {
    if (!connected) {
        NotConnected(answerCategory, operation);
        return MIRELAPI_FAILED;
    }
    // A failed send is traced at info level under the category of the operation, while success
    // returns without a trace; the answer operations rely on this and add none of their own.
    if (!send()) {
        MirelApiTrace(MIRELAPI_TRACE_INFO, answerCategory,
                      "reply[MIRELAPI_FAILED] api[%lld]. Specification[Failed to send request on pool] "
                      "[CMirelApiInstance::%s]",
                      api, operation);
        return MIRELAPI_FAILED;
    }
    return MIRELAPI_OK;
}

}  // namespace

// Sends the application's answer to a submit that was forwarded to it; TID names the request being
// answered. The closure captures by reference, which holds because Answer runs it before this
// method returns.
int CMirelApiInstance::submitResponse(int TID, int reply, int dataType, const void* data, int replyBytes,
                                      int replyCode, const char* marketReplyCode, const char* spec) {
    try {
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_SUBMIT_RESP_Q",
            "api[%lld] TID[%d] reply[%d] dataType[%d] replyBytes[%d] replyCode[%d] marketReplyCode[%s] "
            "spec[%s][CMirelApiInstance::submitResponse]",
            Id(this), TID, reply, dataType, replyBytes, replyCode, TraceText(marketReplyCode),
            TraceText(spec));
        const State current = state();
        return Answer(
            "submitResponse", "MIRELAPI_SUBMIT_RESP_A", current.service || current.gateway, Id(this), [&] {
                return m_pool->send(MirelApiClientSends::kSubmitResponse, current.connectionID, TID, reply,
                                    dataType, data, replyBytes, replyCode, marketReplyCode, spec);
            });
    } catch (...) {
        TraceException("submitResponse");
        return MIRELAPI_FAILED;
    }
}

// Takes the same road as submitResponse with a subscription id in place of the TID. The arguments
// after the connection id must keep the order that the kSubscribeResponse send expects.
int CMirelApiInstance::subscribeResponse(int SID, int reply, int dataType, const void* data, int replyBytes,
                                         int replyCode, const char* marketReplyCode, const char* spec) {
    try {
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_SUBSCRIBE_RESP_Q",
            "api[%lld] SID[%d] reply[%d] dataType[%d] replyBytes[%d] replyCode[%d] marketReplyCode[%s] "
            "spec[%s][CMirelApiInstance::subscribeResponse]",
            Id(this), SID, reply, dataType, replyBytes, replyCode, TraceText(marketReplyCode),
            TraceText(spec));
        const State current = state();
        return Answer("subscribeResponse", "MIRELAPI_SUBSCRIBE_RESP_A", current.service || current.gateway,
                      Id(this), [&] {
                          return m_pool->send(MirelApiClientSends::kSubscribeResponse, current.connectionID,
                                              SID, reply, dataType, data, replyBytes, replyCode,
                                              marketReplyCode, spec);
                      });
    } catch (...) {
        TraceException("subscribeResponse");
        return MIRELAPI_FAILED;
    }
}

// Sends data for a subscription that the application serves. It changes no state of the object, so
// it can be called repeatedly for one SID. The data type goes to the pool but does not appear in
// the trace.
int CMirelApiInstance::notifyData(int SID, const char* className, int dataType, const void* data, int bytes) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_NOTIFY_DATA_Q",
                      "api[%lld] SID[%d] class[%s] bytes[%d] [CMirelApiInstance::notifyData]", Id(this), SID,
                      TraceText(className), bytes);
        const State current = state();
        return Answer("notifyData", "MIRELAPI_NOTIFY_DATA_A", current.service || current.gateway, Id(this),
                      [&] {
                          return m_pool->send(MirelApiClientSends::kNotifyData, current.connectionID, SID,
                                              className, dataType, data, bytes);
                      });
    } catch (...) {
        TraceException("notifyData");
        return MIRELAPI_FAILED;
    }
}

// Answers a forwarded unsubscribe. m_subscriptions is not consulted: it records the subscriptions
// this object made itself, while the SID here belongs to a request that came from the other side.
int CMirelApiInstance::unsubscribeResponse(int SID, int reply, int dataType, const void* data, int replyBytes,
                                           int replyCode, const char* marketReplyCode, const char* spec) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_UNSUBSCRIBE_RESP_Q",
                      "api[%lld] SID[%d] reply[%d] replyBytes[%d] replyCode[%d] marketReplyCode[%s] "
                      "spec[%s][CMirelApiInstance::unsubscribeResponse]",
                      Id(this), SID, reply, replyBytes, replyCode, TraceText(marketReplyCode),
                      TraceText(spec));
        const State current = state();
        return Answer("unsubscribeResponse", "MIRELAPI_UNSUBSCRIBE_RESP_A",
                      current.service || current.gateway, Id(this), [&] {
                          return m_pool->send(MirelApiClientSends::kUnsubscribeResponse, current.connectionID,
                                              SID, reply, dataType, data, replyBytes, replyCode,
                                              marketReplyCode, spec);
                      });
    } catch (...) {
        TraceException("unsubscribeResponse");
        return MIRELAPI_FAILED;
    }
}

// Gives the outcome of a forwarded inquiry, with a reply code and texts; data messages for the
// same ID go out through inquireData.
int CMirelApiInstance::inquireResponse(int ID, int reply, int dataType, const void* data, int replyBytes,
                                       int replyCode, const char* marketReplyCode, const char* spec) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_RESP_Q",
                      "api[%lld] InquireID[%d] reply[%d] replyBytes[%d] replyCode[%d] marketReplyCode[%s] "
                      "spec[%s][CMirelApiInstance::inquireResponse]",
                      Id(this), ID, reply, replyBytes, replyCode, TraceText(marketReplyCode),
                      TraceText(spec));
        const State current = state();
        return Answer(
            "inquireResponse", "MIRELAPI_INQUIRE_RESP_A", current.service || current.gateway, Id(this), [&] {
                return m_pool->send(MirelApiClientSends::kInquireResponse, current.connectionID, ID, reply,
                                    dataType, data, replyBytes, replyCode, marketReplyCode, spec);
            });
    } catch (...) {
        TraceException("inquireResponse");
        return MIRELAPI_FAILED;
    }
}

// Sends one data message for a forwarded inquiry per call. chain is passed to the pool unchanged
// and is not traced, so the trace alone does not show which value a message carried.
int CMirelApiInstance::inquireData(int ID, const char* className, int dataType, const void* data, int bytes,
                                   int chain) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_DATA_Q",
                      "api[%lld] InquireID[%d] class[%s] bytes[%d] [CMirelApiInstance::inquireData]",
                      Id(this), ID, TraceText(className), bytes);
        const State current = state();
        return Answer("inquireData", "MIRELAPI_INQUIRE_DATA_A", current.service || current.gateway, Id(this),
                      [&] {
                          return m_pool->send(MirelApiClientSends::kInquireData, current.connectionID, ID,
                                              className, dataType, data, bytes, chain);
                      });
    } catch (...) {
        TraceException("inquireData");
        return MIRELAPI_FAILED;
    }
}

// Passes a status on for a TID without asking or changing the transaction manager, so reporting a
// status does not end the transaction on this side.
int CMirelApiInstance::transactionStatus(int TID, int status) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_TID_STATUS_Q",
                      "api[%lld] TID[%d] status[%d] [CMirelApiInstance::transactionStatus]", Id(this), TID,
                      status);
        const State current = state();
        return Answer("transactionStatus", "MIRELAPI_TID_STATUS_A", current.service || current.gateway,
                      Id(this), [&] {
                          return m_pool->send(MirelApiClientSends::kTransactionStatus, current.connectionID,
                                              TID, status);
                      });
    } catch (...) {
        TraceException("transactionStatus");
        return MIRELAPI_FAILED;
    }
}

// The counterpart for subscriptions: the status goes out under the SID, and m_subscriptions stays
// as it is.
int CMirelApiInstance::subscriptionStatus(int SID, int status) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SID_STATUS_Q",
                      "api[%lld] SID[%d] status[%d] [CMirelApiInstance::subscriptionStatus]", Id(this), SID,
                      status);
        const State current = state();
        return Answer("subscriptionStatus", "MIRELAPI_SID_STATUS_A", current.service || current.gateway,
                      Id(this), [&] {
                          return m_pool->send(MirelApiClientSends::kSubscriptionStatus, current.connectionID,
                                              SID, status);
                      });
    } catch (...) {
        TraceException("subscriptionStatus");
        return MIRELAPI_FAILED;
    }
}

// Sends a request that carries nothing but the connection id. The object keeps no flag for it, so
// a repeated call sends again, and connect() does not renew the request for a later connection.
int CMirelApiInstance::enableCompression() {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_ENABLE_COMPRESSION_Q",
                      "api[%lld] [CMirelApiInstance::enableCompression]", Id(this));
        State current;
        if (!requireServiceOrGateway("enableCompression", "MIRELAPI_ENABLE_COMPRESSION_A", &current)) {
            return MIRELAPI_FAILED;
        }
        if (!m_pool->send(MirelApiClientSends::kEnableCompression, current.connectionID)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_ENABLE_COMPRESSION_A",
                          "reply[MIRELAPI_FAILED] api[%lld] Specification[Failed to send request] "
                          "[CMirelApiInstance::enableCompression]",
                          Id(this));
            return MIRELAPI_FAILED;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_ENABLE_COMPRESSION_A",
                      "reply[MIRELAPI_OK] api[%lld] [CMirelApiInstance::enableCompression]", Id(this));
        return MIRELAPI_OK;
    } catch (...) {
        TraceException("enableCompression");
        return MIRELAPI_FAILED;
    }
}

// A fixed 0 that depends on no state, so it needs neither the lock nor a connection.
int CMirelApiInstance::isSharedMemory() {
    return 0;
}
