// The selector's send operations: each runs on the caller's thread, builds
// its frame in the thread's own builder and writes it through the
// connection's own send queue; a failed send marks the connection down for the selector
// thread to close and report.
#include <algorithm>

#include "event_callbacks.h"
#include "globals.h"
#include "listener_thread_pool.h"
#include "message.h"
#include "mirelapi/mirelapi.h"
#include "selector.h"
#include "trace.h"

namespace {

constexpr unsigned long kMinSendTimeoutMs = 1000;

// Data is written only when there is some: a size of 0 or less sends none.
int32_t DataSize(int32_t size) {
    return size > 0 ? size : 0;
}

}  // namespace

unsigned long CMirelApiListenerThreadSelector::sendTimeoutMs() {
    const unsigned long half =
        static_cast<unsigned long>(MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs()) / 2;
    return std::clamp(half, kMinSendTimeoutMs, MIRELAPI_LISTENER_SEND_TIMEOUT_MS);
}

bool CMirelApiListenerThreadSelector::sendBuilt(CMirelApiTCPConnection& record, CMirelApiMessage& message,
                                                const char* operation, bool thenCompress) {
    const int32_t connID = record.connectionID();
    const char* frame = message.getMessage();
    const bool sent =
        frame != nullptr && record.isAlive() &&
        (thenCompress ? record.sendFrameAndEnableCompression(frame, message.getLength(), sendTimeoutMs())
                      : record.sendFrame(frame, message.getLength(), sendTimeoutMs()));
    if (sent) {
        return true;
    }
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                  "m_peer.send() failed. connID[%d] [CMirelApiListenerThreadSelector::%s]", connID,
                  operation);
    // A frame may have left in part: nothing more may follow it. The
    // selector thread closes the connection and reports it lost.
    m_registry.connectionDown(connID);
    record.shutdownSocket();
    m_wakeup.Wake();
    return false;
}

template <class Build, class Trace>
bool CMirelApiListenerThreadSelector::sendOn(int32_t connID, const char* operation, Build&& build,
                                             Trace&& trace) {
    try {
        CMirelApiHeldConnection record(m_registry, connID);
        if (!record) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Unknown ConnID[%d]; [CMirelApiListenerThreadSelector::%s]", connID, operation);
            return false;
        }
        CMirelApiMessage& message = MirelApiThreadMessage();
        if (!build(message)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "The message could not be built; nothing sent. connID[%d] "
                          "[CMirelApiListenerThreadSelector::%s]",
                          connID, operation);
            return false;
        }
        trace();
        return sendBuilt(*record, message, operation, false);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY,
                      "CMirelApiListenerThreadSelector::%s", operation);
        return false;
    }
}

bool CMirelApiListenerThreadSelector::contextStatus(int32_t connID, const char* market, const char* context,
                                                    int32_t status) {
    return sendOn(
        connID, "contextStatus",
        [&](CMirelApiMessage& m) { return BuildContextStatusFrame(m, market, context, status); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_CONTEXT_STATUS",
                          "connID[%d] market[%s] context[%s] status[%d]", connID, TraceText(market),
                          TraceText(context), status);
        });
}

bool CMirelApiListenerThreadSelector::sendResponse(int type, const char* operation, const char* category,
                                                   const char* idName, int32_t connID, int32_t id,
                                                   int32_t reply, int32_t dataType, const void* data,
                                                   int32_t size, int32_t replyCode,
                                                   const char* marketReplyCode, const char* spec) {
    return sendOn(
        connID, operation,
        [&](CMirelApiMessage& m) {
            return BuildResponseFrame(m, type, id, reply, replyCode, marketReplyCode, spec, dataType,
                                      DataSize(size) > 0 ? data : nullptr, DataSize(size));
        },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, category,
                          "connID[%d] %s[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] "
                          "dataSize[%d]",
                          connID, idName, id, reply, replyCode, TraceText(marketReplyCode), TraceText(spec),
                          dataType, size);
        });
}

bool CMirelApiListenerThreadSelector::submitResponse(int32_t connID, int32_t TID, int32_t reply,
                                                     int32_t dataType, const void* data, int32_t size,
                                                     int32_t replyCode, const char* marketReplyCode,
                                                     const char* spec) {
    return sendResponse(MIRELAPI_MSG_SUBMIT_RESP, "submitResponse", "MIRELAPI_TX_SUBMIT_RESP", "TID", connID,
                        TID, reply, dataType, data, size, replyCode, marketReplyCode, spec);
}

bool CMirelApiListenerThreadSelector::subscribeResponse(int32_t connID, int32_t SID, int32_t reply,
                                                        int32_t dataType, const void* data, int32_t size,
                                                        int32_t replyCode, const char* marketReplyCode,
                                                        const char* spec) {
    return sendResponse(MIRELAPI_MSG_SUBSCRIBE_RESP, "subscribeResponse", "MIRELAPI_TX_SUBSCRIBE_RESP", "SID",
                        connID, SID, reply, dataType, data, size, replyCode, marketReplyCode, spec);
}

bool CMirelApiListenerThreadSelector::unsubscribeResponse(int32_t connID, int32_t SID, int32_t reply,
                                                          int32_t dataType, const void* data, int32_t size,
                                                          int32_t replyCode, const char* marketReplyCode,
                                                          const char* spec) {
    return sendResponse(MIRELAPI_MSG_UNSUBSCRIBE_RESP, "unsubscribeResponse", "MIRELAPI_TX_UNSUBSCRIBE_RESP",
                        "SID", connID, SID, reply, dataType, data, size, replyCode, marketReplyCode, spec);
}

bool CMirelApiListenerThreadSelector::inquireResponse(int32_t connID, int32_t ID, int32_t reply,
                                                      int32_t dataType, const void* data, int32_t size,
                                                      int32_t replyCode, const char* marketReplyCode,
                                                      const char* spec) {
    return sendResponse(MIRELAPI_MSG_INQUIRE_RESP, "inquireResponse", "MIRELAPI_TX_INQUIRE_RESP", "ID",
                        connID, ID, reply, dataType, data, size, replyCode, marketReplyCode, spec);
}

bool CMirelApiListenerThreadSelector::sendRequest(int type, const char* operation, const char* category,
                                                  const char* idName, int32_t connID, int32_t id,
                                                  const char* className, int32_t dataType, const void* data,
                                                  int32_t size) {
    return sendOn(
        connID, operation,
        [&](CMirelApiMessage& m) {
            return BuildRequestFrame(m, type, id, className, dataType, DataSize(size) > 0 ? data : nullptr,
                                     DataSize(size));
        },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, category,
                          "connID[%d] %s[%d] class[%s] dataType[%d] dataSize[%d]", connID, idName, id,
                          TraceText(className), dataType, size);
        });
}

bool CMirelApiListenerThreadSelector::notifyData(int32_t connID, int32_t SID, const char* className,
                                                 int32_t dataType, const void* data, int32_t size) {
    return sendRequest(MIRELAPI_MSG_SUBSCRIBE_DATA, "notifyData", "MIRELAPI_TX_NOTIFY_DATA", "SID", connID,
                       SID, className, dataType, data, size);
}

bool CMirelApiListenerThreadSelector::sendSubmitRequest(int32_t connID, int32_t TID, const char* className,
                                                        int32_t dataType, const void* data, int32_t size) {
    return sendRequest(MIRELAPI_MSG_SUBMIT_Q, "sendSubmitRequest", "MIRELAPI_TX_SUBMIT_Q", "TID", connID, TID,
                       className, dataType, data, size);
}

bool CMirelApiListenerThreadSelector::sendSubcribeRequest(int32_t connID, int32_t SID, const char* className,
                                                          int32_t dataType, const void* data, int32_t size) {
    return sendRequest(MIRELAPI_MSG_SUBSCRIBE_Q, "sendSubcribeRequest", "MIRELAPI_TX_SUBSCRIBE_Q", "SID",
                       connID, SID, className, dataType, data, size);
}

bool CMirelApiListenerThreadSelector::sendInquireRequest(int32_t connID, int32_t ID, const char* className,
                                                         int32_t dataType, const void* data, int32_t size) {
    // Filed first: the client's answer may come back before the send returns.
    {
        std::lock_guard<std::mutex> sent(m_inquiryLock);
        m_inquiryConnections[ID] = connID;
    }
    const bool sent = sendRequest(MIRELAPI_MSG_INQUIRE_Q, "sendInquireRequest", "MIRELAPI_TX_INQUIRE_Q", "ID",
                                  connID, ID, className, dataType, data, size);
    if (!sent) {
        forgetInquiry(ID);
    }
    return sent;
}

bool CMirelApiListenerThreadSelector::inquireData(int32_t connID, int32_t ID, const char* className,
                                                  int32_t dataType, const void* data, int32_t size,
                                                  int32_t chain) {
    return sendOn(
        connID, "inquireData",
        [&](CMirelApiMessage& m) {
            return BuildInquireDataFrame(m, ID, chain, className, dataType,
                                         DataSize(size) > 0 ? data : nullptr, DataSize(size));
        },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_NOTIFY_DATA",
                          "connID[%d] ID[%d] chain[%d] class[%s] dataType[%d] dataSize[%d]", connID, ID,
                          chain, TraceText(className), dataType, size);
        });
}

bool CMirelApiListenerThreadSelector::transactionStatus(int32_t connID, int32_t TID, int32_t status) {
    return sendOn(
        connID, "transactionStatus",
        [&](CMirelApiMessage& m) { return BuildLongPairFrame(m, MIRELAPI_MSG_TID_STATUS, TID, status); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_TID_STATUS", "connID[%d] TID[%d] status[%d]",
                          connID, TID, status);
        });
}

bool CMirelApiListenerThreadSelector::subscriptionStatus(int32_t connID, int32_t SID, int32_t status) {
    return sendOn(
        connID, "subscriptionStatus",
        [&](CMirelApiMessage& m) { return BuildLongPairFrame(m, MIRELAPI_MSG_SID_STATUS, SID, status); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_SID_STATUS", "connID[%d] SID[%d] status[%d]",
                          connID, SID, status);
        });
}

bool CMirelApiListenerThreadSelector::serviceConnectionStatus(int32_t connID, int32_t status) {
    return sendOn(
        connID, "serviceConnectionStatus",
        [&](CMirelApiMessage& m) { return BuildLongFrame(m, MIRELAPI_MSG_SERVICE_CONN_STATUS, status); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_SERVICE_CONN_STATUS", "connID[%d] status[%d]",
                          connID, status);
        });
}

bool CMirelApiListenerThreadSelector::sendUnsubcribeRequest(int32_t connID, int32_t SID) {
    return sendOn(
        connID, "sendUnsubcribeRequest",
        [&](CMirelApiMessage& m) { return BuildLongFrame(m, MIRELAPI_MSG_UNSUBSCRIBE_Q, SID); },
        [&] {
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_UNSUBSCRIBE_Q", "connID[%d] SID[%d]", connID,
                          SID);
        });
}

bool CMirelApiListenerThreadSelector::enableCompression(int32_t connID) {
    try {
        CMirelApiHeldConnection record(m_registry, connID);
        if (!record) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Unknown ConnID[%d]; [CMirelApiListenerThreadSelector::enableCompression]", connID);
            return false;
        }
        CMirelApiMessage& message = MirelApiThreadMessage();
        if (!BuildEnableCompressionFrame(message)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_ENABLE_COMPRESSION", "connID[%d]", connID);
        if (!sendBuilt(*record, message, "enableCompression", true)) {
            return false;
        }
        if (!(*record).socket().SetTCPNoDelay(false)) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "SetTCPNoDelay(false) failed. [CMirelApiListenerThreadSelector::enableCompression]");
        }
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::enableCompression");
        return false;
    }
}

bool CMirelApiListenerThreadSelector::enableCompression() {
    std::vector<int32_t> connIDs;
    if (!m_registry.getAllSendStreams(connIDs, kAllConnections)) {
        return false;
    }
    for (int32_t connID : connIDs) {
        enableCompression(connID);
    }
    return true;
}

void CMirelApiListenerThreadSelector::traceServiceStatus(int32_t connID,
                                                         const CMirelApiServiceStatus& status) {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_SERVICE_OP_STATUS",
                  "ConnID[%d] applicationCode[%d] resource[%s] member[%s] status[%d]", connID, status.appID,
                  status.market.c_str(), status.member.c_str(), status.status);
}

bool CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(int appID, const char* member,
                                                                     const char* market, int32_t status) {
    try {
        std::vector<int32_t> connIDs;
        if (!m_registry.getAllSendStreams(connIDs, kAllConnections)) {
            return false;
        }
        if (connIDs.empty()) {
            return true;
        }
        CMirelApiMessage& message = MirelApiThreadMessage();
        if (!BuildServiceOpStatusFrame(message, appID, market, member, status)) {
            return false;
        }
        const CMirelApiServiceStatus traced{appID, TraceText(member), TraceText(market), status};
        for (int32_t connID : connIDs) {
            CMirelApiHeldConnection record(m_registry, connID);
            if (!record) {
                continue;  // lost meanwhile
            }
            traceServiceStatus(connID, traced);
            sendBuilt(*record, message, "notifyServiceOperationalStatus", false);
        }
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::notifyServiceOperationalStatus");
        return false;
    }
}

void CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(int32_t connID) {
    try {
        CMirelApiHeldConnection record(m_registry, connID);
        if (!record) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Unknown ConnID[%d]; [CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(1)]",
                connID);
            return;
        }
        std::vector<CMirelApiServiceStatus> statuses;
        if (!m_pool.getAllServiceOperationalStatus(statuses)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "m_pConnectionData->getAllServiceOperationalStatus() failed. ConnID[%d]; "
                          "[CMirelApiListenerThreadSelector::notifyServiceOperationalStatus(1)]",
                          connID);
            return;
        }
        CMirelApiMessage& message = MirelApiThreadMessage();
        for (const CMirelApiServiceStatus& status : statuses) {
            if (!BuildServiceOpStatusFrame(message, status.appID, status.market.c_str(),
                                           status.member.c_str(), status.status)) {
                continue;
            }
            traceServiceStatus(connID, status);
            if (!sendBuilt(*record, message, "notifyServiceOperationalStatus(1)", false)) {
                return;
            }
        }
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadSelector::notifyServiceOperationalStatus");
    }
}
