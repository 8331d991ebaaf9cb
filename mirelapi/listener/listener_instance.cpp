/*
 * Checks and traces what an application asks of one listener, then passes it to the thread pool
 * for TCP or to the bus routines. m_active tells whether the listener is started and m_onBus
 * whether it is on the bus; starting and stopping work on them under m_mutex, while the sending
 * calls read them without it. A sending call traces its question, refuses an inactive listener or
 * the wrong interface, checks its arguments, sends, and traces the answer. The application gets 1
 * for success and 0 for failure, and exceptions are turned into 0.
 */
#include "listener_instance.h"

#include <cstring>

#include "bus_sender_handler.h"
#include "event_callbacks.h"

#include "globals.h"
#include "kordo/platform.h"
#include "library.h"
#include "listener_thread_pool.h"
#include "selector.h"
#include "selector_sends.h"
#include "message.h"
#include "trace.h"
#include "transaction_manager.h"

namespace {

// The trace formats print texts with %s, where a null pointer is not a valid argument, so null is
// turned into an empty text.
const char* Text(const char* text) {
    return text != nullptr ? text : "";
}

// Null and a zero-length text count the same; the callers use this to refuse a missing market,
// context or class name.
bool IsEmpty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// Null holds no marker, so an omitted member or market passes this test.
bool HoldsFieldMarker(const char* text) {
    return text != nullptr && std::strchr(text, MIRELAPI_STRING_MARKER) != nullptr;
}

// Called from the catch-all blocks. The 0 lets a method write "return Exception(...)" and so
// report a thrown exception to the application as an ordinary failure; the trace names the
// operation but not what was thrown.
int Exception(const char* operation) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "CMirelApiListenerInstance::%s",
                  operation);
    return 0;
}

}  // namespace

// The envelope buffers are all allocated here, kEnvelopeBuffers blocks of kEnvelopeBufferBytes
// each. If memory for them runs out, the construction throws, which the factory's createListener
// turns into false.
CMirelApiListenerInstance::CMirelApiListenerInstance(CMirelApiListenerThreadPool* pool,
                                                     CMirelApiEventManager* eventManager)
    : m_subscriptions(MirelApiIDGenerator(),
                      CMirelApiSubscriptionManager::Timings::fromConfiguration(MirelApiConfiguration()),
                      MirelApiMonotonicSeconds),
      m_eventManager(eventManager),
      m_pool(pool) {
    m_envelopeBuffers.reserve(kEnvelopeBuffers);
    for (int i = 0; i < kEnvelopeBuffers; ++i) {
        m_envelopeBuffers.push_back(std::make_unique<char[]>(kEnvelopeBufferBytes));
    }
}

CMirelApiListenerInstance::~CMirelApiListenerInstance() {
    // The factory stops a listener before it deletes it; this covers one
    // deleted otherwise, in the same order.
    Kordo::CMutexGuard guard(m_mutex);
    // The handler is tested as well as the flag, so a bus sender that exists while m_onBus is
    // false is taken down too. A TCP port is not stopped here; that is the work of stop(), which
    // the factory calls before its delete.
    if (m_onBus.load() || m_senderHandler != nullptr) {
        stopBus();
    }
}

// Derived from the object's address, so the trace lines of one listener can be matched with each
// other. The formats print it with %lld, which is why it is a long long.
long long CMirelApiListenerInstance::traceId() const {
    return Kordo::PtrToTraceId(this);
}

// Reads the atomic flag without taking m_mutex, so the result holds for the moment of the read and
// another thread may stop the listener right after. The refusal is traced here, so a caller that
// gets false just returns 0.
bool CMirelApiListenerInstance::isActive(const char* category, const char* operation) {
    if (m_active.load()) {
        return true;
    }
    refuse(MIRELAPI_TRACE_ERROR, category, operation, "is not active");
    return false;
}

// Traces the reason and returns 0, the application's failure value, so a method can end with
// "return refuse(...)". The reason is passed as data for %s and not as part of the format, so a
// percent sign in it does no harm.
int CMirelApiListenerInstance::refuse(int level, const char* category, const char* operation,
                                      const char* reason) {
    MirelApiTrace(level, category, "reply[MIRELAPI_FAILED] listener[%lld] %s [CMirelApiListenerInstance::%s]",
                  traceId(), reason, operation);
    return 0;
}

// The success counterpart of refuse() for calls that end with an identifier. With the label TID
// and the id 12 the line reads TID[12], and the 1 returned goes straight to the application.
int CMirelApiListenerInstance::answerId(const char* category, const char* operation, const char* label,
                                        int id) {
    MirelApiTrace(MIRELAPI_TRACE_INFO, category,
                  "reply[MIRELAPI_OK] listener[%lld] %s[%d] [CMirelApiListenerInstance::%s]", traceId(),
                  label, id, operation);
    return 1;
}

// For a request that passed the listener's own checks and was then turned down by the pool. It is
// traced at info level, whereas isActive() and refusedOnBus() trace their refusals as errors.
int CMirelApiListenerInstance::poolFailed(const char* category, const char* operation) {
    MirelApiTrace(MIRELAPI_TRACE_INFO, category,
                  "reply[MIRELAPI_FAILED] listener[%lld]. Specification[Failed to send request on pool] "
                  "[CMirelApiListenerInstance::%s]",
                  traceId(), operation);
    return 0;
}

int CMirelApiListenerInstance::succeeded(const char* category, const char* operation, int conn) {
    MirelApiTrace(MIRELAPI_TRACE_INFO, category,
                  "reply[MIRELAPI_OK] listener[%lld] conn[%d] [CMirelApiListenerInstance::%s]", traceId(),
                  conn, operation);
    return 1;
}

// Ends a call that TCP does not offer: the result is 0 on both paths, and an inactive listener is
// given that reason instead. m_onBus is not looked at, so the caller has to settle which interface
// is in use before it comes here.
int CMirelApiListenerInstance::busOnly(const char* category, const char* operation, bool withBusIds) {
    if (!isActive(category, operation)) {
        return 0;
    }
    if (withBusIds) {
        // The format names the listener twice, so traceId() has to be passed twice; with one of
        // them dropped, appID and tag would be read by the wrong specifiers.
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, category,
            "reply[MIRELAPI_FAILED] listener[%lld]. Specification[This method is available for bus interface "
            "only] listener[%lld] appID[%d] tag[%d] [CMirelApiListenerInstance::%s]",
            traceId(), traceId(), m_appID.load(), m_busTag.load(), operation);
    } else {
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, category,
            "reply[MIRELAPI_FAILED] listener[%lld]. Specification[This method is available for bus interface "
            "only] [CMirelApiListenerInstance::%s]",
            traceId(), operation);
    }
    return 0;
}

// The question line shared by the answer calls on both interfaces. Of the payload only the type
// and size are traced, and the two texts pass through Text() because the application may give null
// for them.
void CMirelApiListenerInstance::traceAnswerCall(const char* question, const char* operation,
                                                const char* idLabel, int conn, int ID, int reply,
                                                int dataType, int size, int replyCode,
                                                const char* marketReplyCode, const char* spec) {
    MirelApiTrace(MIRELAPI_TRACE_INFO, question,
                  "listener[%lld] conn[%d] %s[%d] reply[%d] dataType[%d] size[%d] replyCode[%d] "
                  "marketReplyCode[%s] spec[%s] [CMirelApiListenerInstance::%s]",
                  traceId(), conn, idLabel, ID, reply, dataType, size, replyCode, Text(marketReplyCode),
                  Text(spec), operation);
}

// True means refused, the opposite sense to isActive(), hence the pairing "!isActive(...) ||
// refusedOnBus(...)". The || stops at the first refusal, so an inactive listener gets one error
// line and not two.
bool CMirelApiListenerInstance::refusedOnBus(const char* category, const char* operation) {
    if (!m_onBus.load()) {
        return false;
    }
    refuse(MIRELAPI_TRACE_ERROR, category, operation, "is not active on TCP");
    return true;
}

// The frame around an answer on the bus: trace the question, check the state, run send, trace the
// result. The bus work comes in as a callable, so that an exception it throws is caught here as
// well.
int CMirelApiListenerInstance::onBusAnswer(const char* question, const char* category, const char* operation,
                                           const char* idLabel, int conn, int ID, int reply, int dataType,
                                           int size, int replyCode, const char* marketReplyCode,
                                           const char* spec, const std::function<int()>& send) {
    try {
        traceAnswerCall(question, operation, idLabel, conn, ID, reply, dataType, size, replyCode,
                        marketReplyCode, spec);
        // Exactly 1 counts as success. Any other result of send ends in 0, with no answer line
        // written here.
        if (!isActive(category, operation) || send() != 1) {
            return 0;
        }
        return succeeded(category, operation, conn);
    } catch (...) {
        return Exception(operation);
    }
}

// True means refused, as with refusedOnBus(), but the line is written at info level and carries a
// reason chosen by the caller. With withBusIds set it also shows the appID and tag the listener
// has on the bus.
bool CMirelApiListenerInstance::tcpInterfaceOnly(const char* category, const char* operation,
                                                 const char* reason, bool withBusIds) {
    if (!m_onBus.load()) {
        return false;
    }
    if (withBusIds) {
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, category,
            "reply[MIRELAPI_FAILED] listener[%lld]. Specification[%s] listener[%lld] appID[%d] tag[%d] "
            "[CMirelApiListenerInstance::%s]",
            traceId(), reason, traceId(), m_appID.load(), m_busTag.load(), operation);
    } else {
        MirelApiTrace(MIRELAPI_TRACE_INFO, category,
                      "reply[MIRELAPI_FAILED] listener[%lld]. Specification[%s] listener[%lld] "
                      "[CMirelApiListenerInstance::%s]",
                      traceId(), reason, traceId(), operation);
    }
    return true;
}

// Sends an answer over TCP. The operation name and the identifier label of the traces come from
// the send descriptor, so one body serves the submit, subscribe, unsubscribe and inquire responses
// and their traces follow the descriptor that is used.
int CMirelApiListenerInstance::sendAnswer(const char* question, const char* category,
                                          const MirelApiSendResponse& send, int conn, int ID, int reply,
                                          int dataType, const void* data, int size, int replyCode,
                                          const char* marketReplyCode, const char* spec) {
    const char* const operation = send.name;
    const char* const idLabel = send.idName;
    try {
        traceAnswerCall(question, operation, idLabel, conn, ID, reply, dataType, size, replyCode,
                        marketReplyCode, spec);
        // The subscribe, unsubscribe and inquire responses turn off to the bus before they get
        // here. The bus refusal is therefore met by submitResponse(), or by a listener that went
        // onto the bus after its caller had read m_onBus.
        if (!isActive(category, operation) || refusedOnBus(category, operation)) {
            return 0;
        }
        if (!m_pool->send(send, conn, ID, reply, dataType, data, size, replyCode, marketReplyCode, spec)) {
            return poolFailed(category, operation);
        }
        return succeeded(category, operation, conn);
    } catch (...) {
        return Exception(operation);
    }
}

// The short form of sendAnswer() for messages of just an identifier and a status, with the same
// order of checks. transactionStatus() uses it, and so does subscriptionStatus() when the listener
// is not on the bus.
int CMirelApiListenerInstance::sendIdStatus(const char* question, const char* category,
                                            const MirelApiSendIdStatus& send, int conn, int ID, int status) {
    const char* const operation = send.name;
    const char* const idLabel = send.idName;
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, question,
                      "listener[%lld] conn[%d] %s[%d] status[%d] [CMirelApiListenerInstance::%s]", traceId(),
                      conn, idLabel, ID, status, operation);
        if (!isActive(category, operation) || refusedOnBus(category, operation)) {
            return 0;
        }
        if (!m_pool->send(send, conn, ID, status)) {
            return poolFailed(category, operation);
        }
        return succeeded(category, operation, conn);
    } catch (...) {
        return Exception(operation);
    }
}

// ---------------------------------------------------------------- start and stop

int CMirelApiListenerInstance::startTCPListening(int port, int tag) {
    static const char* const kAnswer = "MIRELAPI_START_TCP_LISTEN_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_START_TCP_LISTEN_Q",
                      "listener[%lld] port[%d] tag[%d] [CMirelApiListenerInstance::startTCPListening]",
                      traceId(), port, tag);
        // Held from the state checks to the end of listenTCP(), so two threads that start the same
        // listener cannot both find it inactive and both go on.
        Kordo::CMutexGuard guard(m_mutex);
        // The bus case has to be tested first: the next test looks at m_active alone and would
        // report a bus listener as active on TCP.
        if (m_active.load() && m_onBus.load()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] is already active on BUS; appID[%d] tag[%d] "
                          "[CMirelApiListenerInstance::startTCPListening]",
                          traceId(), m_appID.load(), tag);
            return 0;
        }
        if (m_active.load()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] is already active on TCP; port[%d] tag[%d] "
                          "[CMirelApiListenerInstance::startTCPListening]",
                          traceId(), m_port.load(), tag);
            return 0;
        }
        // Stored only after both refusals. If the listener is active on port 5000 and is asked for
        // 6000, the call is refused with port[5000] in the trace, and m_port still names the port
        // that stop() has to close.
        m_port.store(port);
        if (m_pool == nullptr || !m_pool->listenTCP(port, tag, m_eventManager, this)) {
            MirelApiTrace(
                MIRELAPI_TRACE_INFO, kAnswer,
                "reply[MIRELAPI_FAILED] listener[%lld] Specification[Failed to activate pool] listener[%lld] "
                "port[%d] tag[%d] [CMirelApiListenerInstance::startTCPListening]",
                traceId(), traceId(), port, tag);
            return 0;
        }
        // Set only once the pool has taken the port. After a failure the listener stays inactive,
        // so it can be started again, on either interface.
        m_active.store(true);
        MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                      "reply[MIRELAPI_OK] listener[%lld] port[%d] tag[%d] "
                      "[CMirelApiListenerInstance::startTCPListening]",
                      traceId(), port, tag);
        return 1;
    } catch (...) {
        return Exception("startTCPListening");
    }
}

// The first two arguments are unnamed and have no effect; the start goes by appID and tag alone.
// The application hears of a successful start through its connection callback before this method
// returns 1.
int CMirelApiListenerInstance::startBusListening(int32_t, int32_t, int appID, int tag) {
    static const char* const kAnswer = "MIRELAPI_START_BUS_LISTEN_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_START_BUS_LISTEN_Q",
                      "listener[%lld] appID[%d] tag[%d] [CMirelApiListenerInstance::startBusListening]",
                      traceId(), appID, tag);
        // startTCPListening() has no such test, so a listener whose configuration was not loaded
        // can still be started on TCP.
        if (!m_configurationLoaded.load()) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, kAnswer,
                "listener[%lld] appID[%d] tag[%d]. Bus hasn't been initialized; please check Environment "
                "Variable[%s] [CMirelApiListenerInstance::startBusListening]",
                traceId(), appID, tag, MIRELAPI_INSTALLATION_VARIABLE);
            return 0;
        }
        {
            Kordo::CMutexGuard guard(m_mutex);
            if (m_active.load()) {
                const bool onBus = m_onBus.load();
                // The appID shown depends on the interface in use. A listener on the bus as 3 that
                // is asked to start as 7 traces BUS with appID[3]; one that is active on TCP has
                // no bus appID to show, so it traces TCP with the requested appID[7].
                MirelApiTrace(
                    MIRELAPI_TRACE_ERROR, kAnswer,
                    "reply[MIRELAPI_FAILED] listener[%lld] is already active on %s; appID[%d] tag[%d] "
                    "[CMirelApiListenerInstance::startBusListening]",
                    traceId(), onBus ? "BUS" : "TCP", onBus ? m_appID.load() : appID, tag);
                return 0;
            }
            // Runs under the same lock as the check above, so no other thread can start the
            // listener on TCP between the two. A failure returns before the callback, and the
            // application is then told of no connection.
            if (startBus(appID, tag) != 1) {
                return 0;
            }
        }
        // Reported outside the lock: the application may stop from inside.
        callBackListenerConnection(m_eventManager, m_busConnID.load(), MIRELAPI_STATUS_UP, tag);
        MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                      "reply[MIRELAPI_OK] listener[%lld] appID[%d] tag[%d] "
                      "[CMirelApiListenerInstance::startBusListening]",
                      traceId(), appID, tag);
        return 1;
    } catch (...) {
        return Exception("startBusListening");
    }
}

// Used by stopListening() and by the factory's DestroyListener(). An inactive listener counts as
// stopped, which lets the factory destroy one that was never started.
bool CMirelApiListenerInstance::stop() {
    Kordo::CMutexGuard guard(m_mutex);
    if (!m_active.load()) {
        return true;
    }
    if (m_onBus.load()) {
        stopBus();
        return true;
    }
    // The pool finds what to stop by the port number stored at the start. If it fails, the return
    // comes before the subscriptions and m_active are touched, so the listener still counts as
    // active and the stop can be tried again.
    if (m_pool == nullptr || !m_pool->stopListenTCP(m_port.load())) {
        MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY,
                      " Failed to stop pool of listener[%lld] [CMirelApiListenerInstance::stop]", traceId());
        return false;
    }
    m_subscriptions.destroyAllSubscriptions();
    m_active.store(false);
    return true;
}

int CMirelApiListenerInstance::stopListening() {
    static const char* const kOperation = "stopListening";
    static const char* const kAnswer = "MIRELAPI_STOP_LISTEN_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_STOP_LISTEN_Q",
                      "listener[%lld] [CMirelApiListenerInstance::stopListening]", traceId());
        // stop() takes the same mutex again, so m_mutex has to be one that the thread holding it
        // may lock a second time. Holding it here keeps another thread from stopping the listener
        // between the check and the stop.
        Kordo::CMutexGuard guard(m_mutex);
        // Tested here because stop() returns true for an inactive listener, while the application
        // is to get a failure for stopping one.
        if (!m_active.load()) {
            return refuse(MIRELAPI_TRACE_ERROR, kAnswer, kOperation, "is not active;");
        }
        if (!stop()) {
            return refuse(MIRELAPI_TRACE_INFO, kAnswer, kOperation, "Specification[Failed to stop pool]");
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                      "reply[MIRELAPI_OK] listener[%lld] [CMirelApiListenerInstance::stopListening]",
                      traceId());
        return 1;
    } catch (...) {
        return Exception(kOperation);
    }
}

// ---------------------------------------------------------------- statuses

int CMirelApiListenerInstance::serviceOperationalStatus(int appID, const char* member, const char* market,
                                                        int status) {
    static const char* const kOperation = "serviceOperationalStatus";
    static const char* const kAnswer = "MIRELAPI_SERVICE_OP_STATUS_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SERVICE_OP_STATUS_Q",
                      "listener[%lld] appID[%d] member[%s] market[%s] status[%d] "
                      "[CMirelApiListenerInstance::serviceOperationalStatus]",
                      traceId(), appID, Text(member), Text(market), status);
        // No bus test follows, unlike in contextStatus(): the status is handed to the pool
        // whichever interface the listener is on. No connection is named either, since the status
        // is not meant for a single client.
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        // Stored, it would be refused again for every connection to come.
        if (HoldsFieldMarker(member) || HoldsFieldMarker(market)) {
            return refuse(MIRELAPI_TRACE_ERROR, kAnswer, kOperation,
                          "Invalid member or market: it contains the field marker 0x1A");
        }
        // A null member or market gets this far and is passed on as it is; only the field marker
        // leads to a refusal above.
        if (!m_pool->serviceOperationalStatus(appID, member, market, status)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld]. Specification[Failed to send data on pool] "
                          "listener[%lld] [CMirelApiListenerInstance::serviceOperationalStatus]",
                          traceId(), traceId());
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                      "reply[MIRELAPI_OK] listener[%lld] appID[%d] status[%d] "
                      "[CMirelApiListenerInstance::serviceOperationalStatus]",
                      traceId(), appID, status);
        return 1;
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::contextStatus(int conn, const char* market, const char* context, int status) {
    static const char* const kOperation = "contextStatus";
    static const char* const kAnswer = "MIRELAPI_CONTEXT_STATUS_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CONTEXT_STATUS_Q",
                      "listener[%lld] conn[%d] market[%s] context[%s] status[%d] "
                      "[CMirelApiListenerInstance::contextStatus]",
                      traceId(), conn, Text(market), Text(context), status);
        // The state comes before the arguments, so a bad market name on an inactive listener is
        // reported as the listener being inactive.
        if (!isActive(kAnswer, kOperation) || refusedOnBus(kAnswer, kOperation)) {
            return 0;
        }
        // Here both names are required, unlike in serviceOperationalStatus(), and each has its own
        // reason so that the trace shows which one was missing.
        if (IsEmpty(market)) {
            return refuse(MIRELAPI_TRACE_ERROR, kAnswer, kOperation, "Invalid market name");
        }
        if (IsEmpty(context)) {
            return refuse(MIRELAPI_TRACE_ERROR, kAnswer, kOperation, "Invalid context name");
        }
        if (!m_pool->send(MirelApiListenerSends::kContextStatus, conn, market, context, status)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
}

// Has no bus form: on a bus listener sendIdStatus() refuses it and the application gets 0.
int CMirelApiListenerInstance::transactionStatus(int conn, int TID, int status) {
    return sendIdStatus("MIRELAPI_TID_STATUS_Q", "MIRELAPI_TID_STATUS_A",
                        MirelApiListenerSends::kTransactionStatus, conn, TID, status);
}

int CMirelApiListenerInstance::subscriptionStatus(int conn, int SID, int status) {
    // This branch has to come before sendIdStatus(), which refuses a bus listener. The application
    // gets 1 although nothing is sent, so it can make the same call on either interface.
    if (m_onBus.load()) {
        // Bus clients learn of their subscriptions' states by themselves.
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_SID_STATUS_Q",
            "listener[%lld] conn[%d] SID[%d] status[%d] [CMirelApiListenerInstance::subscriptionStatus]",
            traceId(), conn, SID, status);
        return succeeded("MIRELAPI_SID_STATUS_A", "subscriptionStatus", conn);
    }
    return sendIdStatus("MIRELAPI_SID_STATUS_Q", "MIRELAPI_SID_STATUS_A",
                        MirelApiListenerSends::kSubscriptionStatus, conn, SID, status);
}

int CMirelApiListenerInstance::serviceConnectionStatus(int conn, int status) {
    static const char* const kOperation = "serviceConnectionStatus";
    static const char* const kAnswer = "MIRELAPI_SERVICE_CONN_STATUS_A";
    try {
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_SERVICE_CONN_STATUS_Q",
            "listener[%lld] conn[%d] status[%d] [CMirelApiListenerInstance::serviceConnectionStatus]",
            traceId(), conn, status);
        // The false leaves the bus appID and tag out of the refusal line; notifyData() passes true
        // and has them shown.
        if (!isActive(kAnswer, kOperation) ||
            tcpInterfaceOnly(kAnswer, kOperation, "This function is available only with TCP connection",
                             false)) {
            return 0;
        }
        if (!m_pool->send(MirelApiListenerSends::kServiceConnectionStatus, conn, status)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
}

// ---------------------------------------------------------------- answers and data

int CMirelApiListenerInstance::submitResponse(int conn, int TID, int reply, int dataType, const void* data,
                                              int size, int replyCode, const char* marketReplyCode,
                                              const char* spec) {
    // There is no bus branch here, so a submit answer on a bus listener ends as a refusal inside
    // sendAnswer().
    return sendAnswer("MIRELAPI_SUBMIT_RESP_Q", "MIRELAPI_SUBMIT_RESP_A",
                      MirelApiListenerSends::kSubmitResponse, conn, TID, reply, dataType, data, size,
                      replyCode, marketReplyCode, spec);
}

int CMirelApiListenerInstance::subscribeResponse(int conn, int SID, int reply, int dataType, const void* data,
                                                 int size, int replyCode, const char* marketReplyCode,
                                                 const char* spec) {
    // Decided before sendAnswer(), which would refuse the bus. On the bus only the SID and the
    // reply are handed on; the connection, the data type, the size and the reply texts serve the
    // trace, and the data is not used.
    if (m_onBus.load()) {
        return onBusAnswer("MIRELAPI_SUBSCRIBE_RESP_Q", "MIRELAPI_SUBSCRIBE_RESP_A", "subscribeResponse",
                           "SID", conn, SID, reply, dataType, size, replyCode, marketReplyCode, spec,
                           [&] { return busSubscribeResponse(SID, reply); });
    }
    return sendAnswer("MIRELAPI_SUBSCRIBE_RESP_Q", "MIRELAPI_SUBSCRIBE_RESP_A",
                      MirelApiListenerSends::kSubscribeResponse, conn, SID, reply, dataType, data, size,
                      replyCode, marketReplyCode, spec);
}

int CMirelApiListenerInstance::unsubscribeResponse(int conn, int SID, int reply, int dataType,
                                                   const void* data, int size, int replyCode,
                                                   const char* marketReplyCode, const char* spec) {
    // On the bus the SID alone is handed on, so the reply value shows up in the trace but does not
    // reach busUnsubscribeResponse(). Over TCP the whole answer goes to the pool.
    if (m_onBus.load()) {
        return onBusAnswer("MIRELAPI_UNSUBSCRIBE_RESP_Q", "MIRELAPI_UNSUBSCRIBE_RESP_A",
                           "unsubscribeResponse", "SID", conn, SID, reply, dataType, size, replyCode,
                           marketReplyCode, spec, [&] { return busUnsubscribeResponse(SID); });
    }
    return sendAnswer("MIRELAPI_UNSUBSCRIBE_RESP_Q", "MIRELAPI_UNSUBSCRIBE_RESP_A",
                      MirelApiListenerSends::kUnsubscribeResponse, conn, SID, reply, dataType, data, size,
                      replyCode, marketReplyCode, spec);
}

int CMirelApiListenerInstance::inquireResponse(int conn, int ID, int reply, int dataType, const void* data,
                                               int size, int replyCode, const char* marketReplyCode,
                                               const char* spec) {
    if (m_onBus.load()) {
        return onBusAnswer("MIRELAPI_INQUIRE_RESP_Q", "MIRELAPI_INQUIRE_RESP_A", "inquireResponse", "ID",
                           conn, ID, reply, dataType, size, replyCode, marketReplyCode, spec, [&] {
                               // Unlike the two subscription answers, this one hands its payload
                               // and reply texts to the bus routine. The lambda captures by
                               // reference, which is sound because onBusAnswer() runs it before it
                               // returns and does not keep it.
                               return busInquireResponse(ID, reply, dataType, data, size, replyCode,
                                                         marketReplyCode, spec);
                           });
    }
    return sendAnswer("MIRELAPI_INQUIRE_RESP_Q", "MIRELAPI_INQUIRE_RESP_A",
                      MirelApiListenerSends::kInquireResponse, conn, ID, reply, dataType, data, size,
                      replyCode, marketReplyCode, spec);
}

int CMirelApiListenerInstance::notifyData(int conn, int SID, const char* className, int dataType,
                                          const void* data, int size) {
    static const char* const kOperation = "notifyData";
    static const char* const kAnswer = "MIRELAPI_NOTIFY_DATA_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_NOTIFY_DATA_Q",
                      "listener[%lld] conn[%d] SID[%d] class[%s] dataType[%d] size[%d] "
                      "[CMirelApiListenerInstance::notifyData]",
                      traceId(), conn, SID, Text(className), dataType, size);
        // Notifications have no bus branch, so on the bus the call ends here with 0, and the
        // refusal line shows the appID and tag. The class name is not checked; a null one is
        // traced as an empty text and passed to the pool unchanged.
        if (!isActive(kAnswer, kOperation) ||
            tcpInterfaceOnly(kAnswer, kOperation, "This method is available for TCP interface only", true)) {
            return 0;
        }
        if (!m_pool->send(MirelApiListenerSends::kNotifyData, conn, SID, className, dataType, data, size)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::inquireData(int conn, int ID, const char* className, int dataType,
                                           const void* data, int size, int chain) {
    static const char* const kOperation = "inquireData";
    static const char* const kAnswer = "MIRELAPI_INQUIRE_DATA_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_DATA_Q",
                      "listener[%lld] conn[%d] ID[%d] class[%s] dataType[%d] size[%d] chain[%d] "
                      "[CMirelApiListenerInstance::inquireData]",
                      traceId(), conn, ID, Text(className), dataType, size, chain);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        // The bus takes the same arguments apart from the connection, which is used only in the
        // answer line. When busInquireData() reports failure, 0 is returned with no answer line
        // written here.
        if (m_onBus.load()) {
            return busInquireData(ID, className, dataType, data, size, chain)
                       ? succeeded(kAnswer, kOperation, conn)
                       : 0;
        }
        // The chain value is passed on as it was given, without a range check, on this path and on
        // the bus path alike.
        if (!m_pool->send(MirelApiListenerSends::kInquireData, conn, ID, className, dataType, data, size,
                          chain)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
}

// ---------------------------------------------------------------- requests to clients

int CMirelApiListenerInstance::createTransaction(int* TID, int tag) {
    static const char* const kOperation = "createTransaction";
    static const char* const kAnswer = "MIRELAPI_CREATE_TID_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_TID_Q",
                      "listener[%lld] tag[%d] [CMirelApiListenerInstance::createTransaction]", traceId(),
                      tag);
        // The transaction calls are for TCP. The identifier made below belongs to no connection
        // yet; submit() ties it to one when it is first used.
        if (!isActive(kAnswer, kOperation) || refusedOnBus(kAnswer, kOperation)) {
            return 0;
        }
        int32_t created = -1;
        // A null TID is refused before the manager is asked, so no transaction is made whose
        // number the caller could not learn. The number goes into a local first, and on failure
        // the caller's variable keeps its old value.
        if (TID == nullptr || !MirelApiTransactionManager().createTransactionNoConnection(&created, tag)) {
            return refuse(MIRELAPI_TRACE_INFO, kAnswer, kOperation,
                          "Specification[Failed to create transaction]");
        }
        *TID = created;
        return answerId(kAnswer, kOperation, "TID", created);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::destroyTransaction(int TID) {
    static const char* const kOperation = "destroyTransaction";
    static const char* const kAnswer = "MIRELAPI_DESTROY_TID_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_TID_Q",
                      "listener[%lld] TID[%d] [CMirelApiListenerInstance::destroyTransaction]", traceId(),
                      TID);
        // Even though no message is sent, an active TCP listener is required, so transactions left
        // over after a stop cannot be destroyed through this call.
        if (!isActive(kAnswer, kOperation) || refusedOnBus(kAnswer, kOperation)) {
            return 0;
        }
        // Nothing goes to the client: the transaction is forgotten here only.
        if (!MirelApiTransactionManager().destroyTransactionNoConnection(TID)) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, kAnswer,
                "reply[MIRELAPI_FAILED] listener[%lld] TID[%d] Specification[Failed to destroy transaction] "
                "[CMirelApiListenerInstance::destroyTransaction]",
                traceId(), TID);
            return 0;
        }
        return answerId(kAnswer, kOperation, "TID", TID);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::submit(int conn, int TID, const char* className, int dataType,
                                      const void* data, int size) {
    static const char* const kOperation = "submit";
    static const char* const kAnswer = "MIRELAPI_SUBMIT_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SUBMIT_Q",
                      "listener[%lld] conn[%d] TID[%d] class[%s] dataType[%d] size[%d] "
                      "[CMirelApiListenerInstance::submit]",
                      traceId(), conn, TID, Text(className), dataType, size);
        if (!isActive(kAnswer, kOperation) || refusedOnBus(kAnswer, kOperation)) {
            return 0;
        }
        // Checked before the transaction is looked up, so a call without a class name does not tie
        // a fresh TID to the connection.
        if (IsEmpty(className)) {
            return refuse(MIRELAPI_TRACE_ERROR, kAnswer, kOperation, "invalid class name (it's empty!);");
        }
        CMirelApiTransactionManager& transactions = MirelApiTransactionManager();
        // Two kinds of TID are accepted: one already valid on this connection, and one from
        // createTransaction() that has no connection yet and is now tied to this one. With TID 12
        // fresh from createTransaction(), submit(5, 12, ...) fails isValid(5, 12), and the second
        // call then binds 12 to connection 5. If both fail, nothing is sent.
        if (!transactions.isValid(conn, TID) && !transactions.createTransactionFromNoConnection(conn, TID)) {
            return refuse(MIRELAPI_TRACE_ERROR, kAnswer, kOperation, "Specification[Invalid transaction]");
        }
        if (!m_pool->send(MirelApiListenerSends::kSubmit, conn, TID, className, dataType, data, size)) {
            return refuse(MIRELAPI_TRACE_INFO, kAnswer, kOperation, "Specification[Failed to send request]");
        }
        return answerId(kAnswer, kOperation, "TID", TID);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::subscribe(int conn, int* SID, const char* className, int dataType,
                                         const void* data, int size, int tag) {
    // subscribe() and inquire() differ in the manager methods that make and drop the identifier,
    // in the send descriptor and in the trace texts; openRequest() takes these as arguments and
    // does the rest.
    return openRequest("MIRELAPI_SUBSCRIBE_Q", "MIRELAPI_SUBSCRIBE_A", "subscribe", "SID",
                       "Specification[Failed to create transaction]",
                       &CMirelApiSubscriptionManager::createApiTCPSubscription,
                       &CMirelApiSubscriptionManager::destroyApiTCPSubscription,
                       MirelApiListenerSends::kSubscribe, conn, SID, className, dataType, data, size, tag);
}

int CMirelApiListenerInstance::unsubscribe(int SID) {
    static const char* const kOperation = "unsubscribe";
    static const char* const kAnswer = "MIRELAPI_UNSUBSCRIBE_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_UNSUBSCRIBE_Q",
                      "listener[%lld] SID[%d] [CMirelApiListenerInstance::unsubscribe]", traceId(), SID);
        if (!isActive(kAnswer, kOperation) || refusedOnBus(kAnswer, kOperation)) {
            return 0;
        }
        int32_t conn = -1;
        // The caller names only the SID; the connection to send on is filled in by this lookup. A
        // SID that fails the check is refused, and nothing is sent.
        if (!MirelApiListenerSubscriptions().checkForUnsubscribe(SID, &conn)) {
            return refuse(MIRELAPI_TRACE_INFO, kAnswer, kOperation,
                          "Specification[checkForUnsubscribe() failed]");
        }
        // The SID stays until the client accepts.
        if (!m_pool->send(MirelApiListenerSends::kUnsubscribe, conn, SID)) {
            return poolFailed(kAnswer, kOperation);
        }
        return answerId(kAnswer, kOperation, "SID", SID);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::inquire(int conn, int* ID, const char* className, int dataType,
                                       const void* data, int size, int tag) {
    // The label Inquiry makes the answer line read Inquiry[12] where subscribe() would write
    // SID[12].
    return openRequest("MIRELAPI_INQUIRY_Q", "MIRELAPI_INQUIRY_A", "inquire", "Inquiry",
                       "Specification[Failed to create inquiry]",
                       &CMirelApiSubscriptionManager::createApiTCPInquiry,
                       &CMirelApiSubscriptionManager::destroyApiTCPInquiry, MirelApiListenerSends::kInquire,
                       conn, ID, className, dataType, data, size, tag);
}

// Opens a subscription or an inquiry towards a client: make an identifier, give it to the caller,
// send the request under it, and drop the identifier again if the send fails. create and destroy
// are member pointers and have to be a matching pair, or a failed send would leave the new entry
// behind.
int CMirelApiListenerInstance::openRequest(const char* question, const char* category, const char* operation,
                                           const char* idLabel, const char* createFailure, IdCreator create,
                                           IdDestroyer destroy, const MirelApiSendRequest& send, int conn,
                                           int* ID, const char* className, int dataType, const void* data,
                                           int size, int tag) {
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, question,
                      "listener[%lld] conn[%d] class[%s] dataType[%d] size[%d] tag[%d] "
                      "[CMirelApiListenerInstance::%s]",
                      traceId(), conn, Text(className), dataType, size, tag, operation);
        if (!isActive(category, operation) || refusedOnBus(category, operation)) {
            return 0;
        }
        if (IsEmpty(className)) {
            return refuse(MIRELAPI_TRACE_ERROR, category, operation, "invalid class name (it's empty!);");
        }
        // The identifiers come from the manager that MirelApiListenerSubscriptions() returns, not
        // from this object's m_subscriptions. unsubscribe() looks them up in the same place, so
        // the two have to stay in step.
        CMirelApiSubscriptionManager& subscriptions = MirelApiListenerSubscriptions();
        int32_t created = -1;
        // The tag goes before the connection here. Both are plain integers, so swapping them would
        // compile without complaint. A null ID is refused first, before an entry is made that the
        // caller could not name.
        if (ID == nullptr || !(subscriptions.*create)(&created, tag, conn)) {
            return refuse(MIRELAPI_TRACE_INFO, category, operation, createFailure);
        }
        *ID = created;
        // The caller's variable is set before the send, so it already holds the number if an
        // answer comes in while this call is still running. Example: the manager gives 12, *ID
        // becomes 12 and the request goes out under 12. If the send fails, 12 is destroyed and 0
        // returned, but *ID still reads 12, so the caller has to go by the return value.
        if (!m_pool->send(send, conn, created, className, dataType, data, size)) {
            (subscriptions.*destroy)(created);
            return refuse(MIRELAPI_TRACE_INFO, category, operation, "Specification[Failed to send request]");
        }
        return answerId(category, operation, idLabel, created);
    } catch (...) {
        return Exception(operation);
    }
}

int CMirelApiListenerInstance::enableCompression() {
    static const char* const kOperation = "enableCompression";
    static const char* const kAnswer = "MIRELAPI_ENABLE_COMPRESSION_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_ENABLE_COMPRESSION_Q",
                      "listener[%lld] [CMirelApiListenerInstance::enableCompression]", traceId());
        if (!isActive(kAnswer, kOperation) || refusedOnBus(kAnswer, kOperation)) {
            return 0;
        }
        // Asked of the pool as a whole: neither a connection nor this listener is passed along.
        if (!m_pool->enableCompression()) {
            return poolFailed(kAnswer, kOperation);
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                      "reply[MIRELAPI_OK] listener[%lld] [CMirelApiListenerInstance::enableCompression]",
                      traceId());
        return 1;
    } catch (...) {
        return Exception(kOperation);
    }
}

// The answer is a constant 0 and needs no started listener; nothing is checked or traced.
int CMirelApiListenerInstance::isSharedMemory() {
    return 0;
}
