#include "listener_instance.h"

#include <cstring>

#include "globals.h"
#include "kordo/platform.h"
#include "library.h"
#include "listener_thread_pool.h"
#include "message.h"
#include "trace.h"
#include "transaction_manager.h"

namespace {

const char* Text(const char* text) {
    return text != nullptr ? text : "";
}

bool IsEmpty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

bool HoldsFieldMarker(const char* text) {
    return text != nullptr && std::strchr(text, MIRELAPI_STRING_MARKER) != nullptr;
}

int Exception(const char* operation) {
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "CMirelApiListenerInstance::%s",
                  operation);
    return 0;
}

}  // namespace

CMirelApiListenerInstance::CMirelApiListenerInstance(CMirelApiListenerThreadPool* pool,
                                                     CMirelApiEventManager* eventManager)
    : m_subscriptions(MirelApiIDGenerator(),
                      CMirelApiSubscriptionManager::Timings::fromConfiguration(MirelApiConfiguration()),
                      MirelApiMonotonicSeconds),
      m_eventManager(eventManager),
      m_pool(pool) {}

CMirelApiListenerInstance::~CMirelApiListenerInstance() = default;

long long CMirelApiListenerInstance::traceId() const {
    return Kordo::PtrToTraceId(this);
}

bool CMirelApiListenerInstance::isActive(const char* category, const char* operation) {
    if (m_active.load()) {
        return true;
    }
    MirelApiTrace(MIRELAPI_TRACE_ERROR, category,
                  "reply[MIRELAPI_FAILED] listener[%lld] is not active [CMirelApiListenerInstance::%s]",
                  traceId(), operation);
    return false;
}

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

int CMirelApiListenerInstance::busOnly(const char* category, const char* operation, bool withBusIds) {
    if (withBusIds) {
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, category,
            "reply[MIRELAPI_FAILED] listener[%lld]. Specification[This method is available for bus interface "
            "only] listener[%lld] appID[%d] tag[%d] [CMirelApiListenerInstance::%s]",
            traceId(), traceId(), -1, 0, operation);
    } else {
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, category,
            "reply[MIRELAPI_FAILED] listener[%lld]. Specification[This method is available for bus interface "
            "only] [CMirelApiListenerInstance::%s]",
            traceId(), operation);
    }
    return 0;
}

// ---------------------------------------------------------------- start and stop

int CMirelApiListenerInstance::startTCPListening(int port, int tag) {
    static const char* const kAnswer = "MIRELAPI_START_TCP_LISTEN_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_START_TCP_LISTEN_Q",
                      "listener[%lld] port[%d] tag[%d] [CMirelApiListenerInstance::startTCPListening]",
                      traceId(), port, tag);
        Kordo::CMutexGuard guard(m_mutex);
        if (m_active.load()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] is already active on TCP; port[%d] tag[%d] "
                          "[CMirelApiListenerInstance::startTCPListening]",
                          traceId(), m_port.load(), tag);
            return 0;
        }
        m_port.store(port);
        if (m_pool == nullptr || !m_pool->listenTCP(port, tag, m_eventManager, this)) {
            MirelApiTrace(
                MIRELAPI_TRACE_INFO, kAnswer,
                "reply[MIRELAPI_FAILED] listener[%lld] Specification[Failed to activate pool] listener[%lld] "
                "port[%d] tag[%d] [CMirelApiListenerInstance::startTCPListening]",
                traceId(), traceId(), port, tag);
            return 0;
        }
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

int CMirelApiListenerInstance::startBusListening(int32_t, int32_t, int appID, int tag) {
    static const char* const kAnswer = "MIRELAPI_START_BUS_LISTEN_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_START_BUS_LISTEN_Q",
                      "listener[%lld] appID[%d] tag[%d] [CMirelApiListenerInstance::startBusListening]",
                      traceId(), appID, tag);
        if (!m_configurationLoaded.load()) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, kAnswer,
                "listener[%lld] appID[%d] tag[%d]. Bus hasn't been initialized; please check Environment "
                "Variable[%s] [CMirelApiListenerInstance::startBusListening]",
                traceId(), appID, tag, MIRELAPI_INSTALLATION_VARIABLE);
            return 0;
        }
        if (m_active.load()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] is already active on TCP; appID[%d] tag[%d] "
                          "[CMirelApiListenerInstance::startBusListening]",
                          traceId(), appID, tag);
            return 0;
        }
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, kAnswer,
            "reply[MIRELAPI_FAILED] listener[%lld] appID[%d] tag[%d]. Specification[Bus listening is not "
            "available] [CMirelApiListenerInstance::startBusListening]",
            traceId(), appID, tag);
        return 0;
    } catch (...) {
        return Exception("startBusListening");
    }
}

bool CMirelApiListenerInstance::stop() {
    Kordo::CMutexGuard guard(m_mutex);
    if (!m_active.load()) {
        return true;
    }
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
    static const char* const kAnswer = "MIRELAPI_STOP_LISTEN_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_STOP_LISTEN_Q",
                      "listener[%lld] [CMirelApiListenerInstance::stopListening]", traceId());
        Kordo::CMutexGuard guard(m_mutex);
        if (!m_active.load()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] is not active; "
                          "[CMirelApiListenerInstance::stopListening]",
                          traceId());
            return 0;
        }
        if (!stop()) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Specification[Failed to stop pool] "
                          "[CMirelApiListenerInstance::stopListening]",
                          traceId());
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                      "reply[MIRELAPI_OK] listener[%lld] [CMirelApiListenerInstance::stopListening]",
                      traceId());
        return 1;
    } catch (...) {
        return Exception("stopListening");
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
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        // Stored, it would be refused again for every connection to come.
        if (HoldsFieldMarker(member) || HoldsFieldMarker(market)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Invalid member or market: it contains the "
                          "field marker "
                          "0x1A [CMirelApiListenerInstance::serviceOperationalStatus]",
                          traceId());
            return 0;
        }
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
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (IsEmpty(market)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Invalid market name "
                          "[CMirelApiListenerInstance::contextStatus]",
                          traceId());
            return 0;
        }
        if (IsEmpty(context)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Invalid context name "
                          "[CMirelApiListenerInstance::contextStatus]",
                          traceId());
            return 0;
        }
        if (!m_pool->contextStatus(conn, market, context, status)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::transactionStatus(int conn, int TID, int status) {
    static const char* const kOperation = "transactionStatus";
    static const char* const kAnswer = "MIRELAPI_TID_STATUS_A";
    try {
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_TID_STATUS_Q",
            "listener[%lld] conn[%d] TID[%d] status[%d] [CMirelApiListenerInstance::transactionStatus]",
            traceId(), conn, TID, status);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (!m_pool->transactionStatus(conn, TID, status)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::subscriptionStatus(int conn, int SID, int status) {
    static const char* const kOperation = "subscriptionStatus";
    static const char* const kAnswer = "MIRELAPI_SID_STATUS_A";
    try {
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_SID_STATUS_Q",
            "listener[%lld] conn[%d] SID[%d] status[%d] [CMirelApiListenerInstance::subscriptionStatus]",
            traceId(), conn, SID, status);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (!m_pool->subscriptionStatus(conn, SID, status)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::serviceConnectionStatus(int conn, int status) {
    static const char* const kOperation = "serviceConnectionStatus";
    static const char* const kAnswer = "MIRELAPI_SERVICE_CONN_STATUS_A";
    try {
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_SERVICE_CONN_STATUS_Q",
            "listener[%lld] conn[%d] status[%d] [CMirelApiListenerInstance::serviceConnectionStatus]",
            traceId(), conn, status);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (!m_pool->serviceConnectionStatus(conn, status)) {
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
    static const char* const kOperation = "submitResponse";
    static const char* const kAnswer = "MIRELAPI_SUBMIT_RESP_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SUBMIT_RESP_Q",
                      "listener[%lld] conn[%d] TID[%d] reply[%d] dataType[%d] size[%d] replyCode[%d] "
                      "marketReplyCode[%s] spec[%s] [CMirelApiListenerInstance::submitResponse]",
                      traceId(), conn, TID, reply, dataType, size, replyCode, Text(marketReplyCode),
                      Text(spec));
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (!m_pool->submitResponse(conn, TID, reply, dataType, data, size, replyCode, marketReplyCode,
                                    spec)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::subscribeResponse(int conn, int SID, int reply, int dataType, const void* data,
                                                 int size, int replyCode, const char* marketReplyCode,
                                                 const char* spec) {
    static const char* const kOperation = "subscribeResponse";
    static const char* const kAnswer = "MIRELAPI_SUBSCRIBE_RESP_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SUBSCRIBE_RESP_Q",
                      "listener[%lld] conn[%d] SID[%d] reply[%d] dataType[%d] size[%d] replyCode[%d] "
                      "marketReplyCode[%s] spec[%s] [CMirelApiListenerInstance::subscribeResponse]",
                      traceId(), conn, SID, reply, dataType, size, replyCode, Text(marketReplyCode),
                      Text(spec));
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (!m_pool->subscribeResponse(conn, SID, reply, dataType, data, size, replyCode, marketReplyCode,
                                       spec)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::unsubscribeResponse(int conn, int SID, int reply, int dataType,
                                                   const void* data, int size, int replyCode,
                                                   const char* marketReplyCode, const char* spec) {
    static const char* const kOperation = "unsubscribeResponse";
    static const char* const kAnswer = "MIRELAPI_UNSUBSCRIBE_RESP_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_UNSUBSCRIBE_RESP_Q",
                      "listener[%lld] conn[%d] SID[%d] reply[%d] dataType[%d] size[%d] replyCode[%d] "
                      "marketReplyCode[%s] spec[%s] [CMirelApiListenerInstance::unsubscribeResponse]",
                      traceId(), conn, SID, reply, dataType, size, replyCode, Text(marketReplyCode),
                      Text(spec));
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (!m_pool->unsubscribeResponse(conn, SID, reply, dataType, data, size, replyCode, marketReplyCode,
                                         spec)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::inquireResponse(int conn, int ID, int reply, int dataType, const void* data,
                                               int size, int replyCode, const char* marketReplyCode,
                                               const char* spec) {
    static const char* const kOperation = "inquireResponse";
    static const char* const kAnswer = "MIRELAPI_INQUIRE_RESP_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_RESP_Q",
                      "listener[%lld] conn[%d] ID[%d] reply[%d] dataType[%d] size[%d] replyCode[%d] "
                      "marketReplyCode[%s] spec[%s] [CMirelApiListenerInstance::inquireResponse]",
                      traceId(), conn, ID, reply, dataType, size, replyCode, Text(marketReplyCode),
                      Text(spec));
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (!m_pool->inquireResponse(conn, ID, reply, dataType, data, size, replyCode, marketReplyCode,
                                     spec)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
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
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (!m_pool->notifyData(conn, SID, className, dataType, data, size)) {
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
        if (!m_pool->inquireData(conn, ID, className, dataType, data, size, chain)) {
            return poolFailed(kAnswer, kOperation);
        }
        return succeeded(kAnswer, kOperation, conn);
    } catch (...) {
        return Exception(kOperation);
    }
}

// ---------------------------------------------------------------- bus only

int CMirelApiListenerInstance::notifyBusData(int conn, int SID, int sequence, const char* className,
                                             int dataType, const void*, int size) {
    static const char* const kAnswer = "MIRELAPI_NOTIFY_BUS_DATA_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_NOTIFY_BUS_DATA_Q",
                      "listener[%lld] conn[%d] SID[%d] sequence[%d] class[%s] dataType[%d] size[%d] "
                      "[CMirelApiListenerInstance::notifyData]",
                      traceId(), conn, SID, sequence, Text(className), dataType, size);
        if (!isActive(kAnswer, "notifyData")) {
            return 0;
        }
        return busOnly(kAnswer, "notifyData", true);
    } catch (...) {
        return Exception("notifyBusData");
    }
}

int CMirelApiListenerInstance::inquireResponseEx(int conn, int ID, int reply, const char* classDataName,
                                                 int dataType, int sequence, const void*, int size,
                                                 int replyCode, const char*, const char*) {
    static const char* const kOperation = "inquireResponseEx";
    static const char* const kAnswer = "MIRELAPI_INQUIRE_EX_RESP_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_EX_RESP_Q",
                      "listener[%lld] conn[%d] ID[%d] reply[%d] class[%s] dataType[%d] sequence[%d] size[%d] "
                      "replyCode[%d] [CMirelApiListenerInstance::inquireResponseEx]",
                      traceId(), conn, ID, reply, Text(classDataName), dataType, sequence, size, replyCode);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        return busOnly(kAnswer, kOperation, true);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::inquireResponseEnh(int conn, int ID, int reply, const char* classDataName,
                                                  int dataType, int sequence, const void*, int size,
                                                  int replyCode, const char*, const char*, int chain) {
    static const char* const kOperation = "inquireResponseEnh";
    static const char* const kAnswer = "MIRELAPI_INQUIRE_ENH_RESP_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_ENH_RESP_Q",
                      "listener[%lld] conn[%d] ID[%d] reply[%d] class[%s] dataType[%d] sequence[%d] size[%d] "
                      "replyCode[%d] chain[%d] [CMirelApiListenerInstance::inquireResponseEnh]",
                      traceId(), conn, ID, reply, Text(classDataName), dataType, sequence, size, replyCode,
                      chain);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        return busOnly(kAnswer, kOperation, false);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::inquireDataEnh(int conn, int ID, const char* className, int dataType,
                                              const void*, int size, int chain) {
    static const char* const kOperation = "inquireDataEnh";
    static const char* const kAnswer = "MIRELAPI_INQUIRE_DATA_ENH_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRE_DATA_ENH_Q",
                      "listener[%lld] conn[%d] ID[%d] class[%s] dataType[%d] size[%d] chain[%d] "
                      "[CMirelApiListenerInstance::inquireDataEnh]",
                      traceId(), conn, ID, Text(className), dataType, size, chain);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        return busOnly(kAnswer, kOperation, false);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::envelopeBusData(int conn, int SID, int sequence, const char* className,
                                               int dataType, const void*, int size, int*) {
    static const char* const kOperation = "envelopeBusData";
    static const char* const kAnswer = "MIRELAPI_ENVELOPE_BUS_DATA_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_ENVELOPE_BUS_DATA_Q",
                      "listener[%lld] conn[%d] SID[%d] sequence[%d] class[%s] dataType[%d] size[%d] "
                      "[CMirelApiListenerInstance::envelopeBusData]",
                      traceId(), conn, SID, sequence, Text(className), dataType, size);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        return busOnly(kAnswer, kOperation, true);
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::sendEnvelopedBusData(int conn) {
    static const char* const kOperation = "sendEnvelopedBusData";
    static const char* const kAnswer = "MIRELAPI_SEND_ENVELOPED_DATA_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SEND_ENVELOPED_DATA_Q",
                      "listener[%lld] conn[%d] [CMirelApiListenerInstance::sendEnvelopedBusData]", traceId(),
                      conn);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        return busOnly(kAnswer, kOperation, true);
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
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        int32_t created = -1;
        if (TID == nullptr || !MirelApiTransactionManager().createTransactionNoConnection(&created, tag)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Specification[Failed to create transaction] "
                          "[CMirelApiListenerInstance::createTransaction]",
                          traceId());
            return 0;
        }
        *TID = created;
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, kAnswer,
            "reply[MIRELAPI_OK] listener[%lld] TID[%d] [CMirelApiListenerInstance::createTransaction]",
            traceId(), created);
        return 1;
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
        if (!isActive(kAnswer, kOperation)) {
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
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, kAnswer,
            "reply[MIRELAPI_OK] listener[%lld] TID[%d] [CMirelApiListenerInstance::destroyTransaction]",
            traceId(), TID);
        return 1;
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
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (IsEmpty(className)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] invalid class name (it's empty!); "
                          "[CMirelApiListenerInstance::submit]",
                          traceId());
            return 0;
        }
        CMirelApiTransactionManager& transactions = MirelApiTransactionManager();
        if (!transactions.isValid(conn, TID) && !transactions.createTransactionFromNoConnection(conn, TID)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Specification[Invalid transaction] "
                          "[CMirelApiListenerInstance::submit]",
                          traceId());
            return 0;
        }
        if (!m_pool->sendSubmitRequest(conn, TID, className, dataType, data, size)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Specification[Failed to send request] "
                          "[CMirelApiListenerInstance::submit]",
                          traceId());
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                      "reply[MIRELAPI_OK] listener[%lld] TID[%d] [CMirelApiListenerInstance::submit]",
                      traceId(), TID);
        return 1;
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::subscribe(int conn, int* SID, const char* className, int dataType,
                                         const void* data, int size, int tag) {
    static const char* const kOperation = "subscribe";
    static const char* const kAnswer = "MIRELAPI_SUBSCRIBE_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_SUBSCRIBE_Q",
                      "listener[%lld] conn[%d] class[%s] dataType[%d] size[%d] tag[%d] "
                      "[CMirelApiListenerInstance::subscribe]",
                      traceId(), conn, Text(className), dataType, size, tag);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (IsEmpty(className)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] invalid class name (it's empty!); "
                          "[CMirelApiListenerInstance::subscribe]",
                          traceId());
            return 0;
        }
        CMirelApiSubscriptionManager& subscriptions = MirelApiListenerSubscriptions();
        int32_t created = -1;
        if (SID == nullptr || !subscriptions.createApiTCPSubscription(&created, tag, conn)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Specification[Failed to create transaction] "
                          "[CMirelApiListenerInstance::subscribe]",
                          traceId());
            return 0;
        }
        *SID = created;
        if (!m_pool->sendSubcribeRequest(conn, created, className, dataType, data, size)) {
            subscriptions.destroyApiTCPSubscription(created);
            MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Specification[Failed to send request] "
                          "[CMirelApiListenerInstance::subscribe]",
                          traceId());
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                      "reply[MIRELAPI_OK] listener[%lld] SID[%d] [CMirelApiListenerInstance::subscribe]",
                      traceId(), created);
        return 1;
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::unsubscribe(int SID) {
    static const char* const kOperation = "unsubscribe";
    static const char* const kAnswer = "MIRELAPI_UNSUBSCRIBE_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_UNSUBSCRIBE_Q",
                      "listener[%lld] SID[%d] [CMirelApiListenerInstance::unsubscribe]", traceId(), SID);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        int32_t conn = -1;
        if (!MirelApiListenerSubscriptions().checkForUnsubscribe(SID, &conn)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Specification[checkForUnsubscribe() failed] "
                          "[CMirelApiListenerInstance::unsubscribe]",
                          traceId());
            return 0;
        }
        // The SID stays until the client accepts.
        if (!m_pool->sendUnsubcribeRequest(conn, SID)) {
            return poolFailed(kAnswer, kOperation);
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                      "reply[MIRELAPI_OK] listener[%lld] SID[%d] [CMirelApiListenerInstance::unsubscribe]",
                      traceId(), SID);
        return 1;
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::inquire(int conn, int* ID, const char* className, int dataType,
                                       const void* data, int size, int tag) {
    static const char* const kOperation = "inquire";
    static const char* const kAnswer = "MIRELAPI_INQUIRY_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_INQUIRY_Q",
                      "listener[%lld] conn[%d] class[%s] dataType[%d] size[%d] tag[%d] "
                      "[CMirelApiListenerInstance::inquire]",
                      traceId(), conn, Text(className), dataType, size, tag);
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
        if (IsEmpty(className)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] invalid class name (it's empty!); "
                          "[CMirelApiListenerInstance::inquire]",
                          traceId());
            return 0;
        }
        CMirelApiSubscriptionManager& subscriptions = MirelApiListenerSubscriptions();
        int32_t created = -1;
        if (ID == nullptr || !subscriptions.createApiTCPInquiry(&created, tag, conn)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Specification[Failed to create inquiry] "
                          "[CMirelApiListenerInstance::inquire]",
                          traceId());
            return 0;
        }
        *ID = created;
        if (!m_pool->sendInquireRequest(conn, created, className, dataType, data, size)) {
            subscriptions.destroyApiTCPInquiry(created);
            MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                          "reply[MIRELAPI_FAILED] listener[%lld] Specification[Failed to send request] "
                          "[CMirelApiListenerInstance::inquire]",
                          traceId());
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, kAnswer,
                      "reply[MIRELAPI_OK] listener[%lld] Inquiry[%d] [CMirelApiListenerInstance::inquire]",
                      traceId(), created);
        return 1;
    } catch (...) {
        return Exception(kOperation);
    }
}

int CMirelApiListenerInstance::enableCompression() {
    static const char* const kOperation = "enableCompression";
    static const char* const kAnswer = "MIRELAPI_ENABLE_COMPRESSION_A";
    try {
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_ENABLE_COMPRESSION_Q",
                      "listener[%lld] [CMirelApiListenerInstance::enableCompression]", traceId());
        if (!isActive(kAnswer, kOperation)) {
            return 0;
        }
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

int CMirelApiListenerInstance::isSharedMemory() {
    return 0;
}
