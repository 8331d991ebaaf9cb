// What a client connection thread sends for each operation of a client API
// object: each frame is built on the caller's thread in its own builder and
// written through the connection's send queue, so that threads sending on one
// connection leave in one write; the send mutex only orders taking the
// connection against its close. A failed send closes the connection and
// reports it lost with no lock held.
#include <optional>

#include "callbacks.h"
#include "client_thread.h"
#include "kordo/platform.h"
#include "trace.h"

template <class Build>
bool CMirelApiClientThreadTCP::sendOn(int32_t connID, const char* operation, Build&& build, bool secret) {
    try {
        std::optional<CMirelApiHeldConnection> record;
        {
            // A connection whose loss has begun takes no more frames.
            SendLock lock(m_sendMutex);
            if (!isEnded(connID)) {
                record.emplace(m_registry, connID);
            }
            if (!record || !*record) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Unknown ConnID[%d]; [%s]", connID,
                              operation);
                return false;
            }
        }
        // A frame the builder refuses (traced there) is not sent, and the
        // connection stays as it is.
        CMirelApiMessage& message = MirelApiThreadMessage();
        const bool built = build(message);
        const bool sent =
            built && (**record).sendFrame(message.getMessage(), message.getLength(), ioTimeoutMs());
        if (secret) {
            message.wipe();
        }
        record.reset();
        if (!built) {
            return false;
        }
        if (!sent) {
            // Closed, and reported lost, with the send mutex released.
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "m_peer.send() failed. connID[%d] [%s]",
                          connID, operation);
            doCloseConnection(connID);
            return false;
        }
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", operation);
        return false;
    }
}

bool CMirelApiClientThreadTCP::sendContextActivationRequest(int32_t connID, const char* context,
                                                            const char* user, const char* password) {
    return sendOn(
        connID, "CMirelApiClientThreadTCP::sendContextActivationRequest",
        [&](CMirelApiMessage& msg) {
            if (!BuildContextActivationFrame(msg, context, user, password)) {
                return false;
            }
            // The connection only: neither the user nor the password.
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_CONTEXT_ACTIV_Q", "connID[%d]", connID);
            return true;
        },
        true);
}

bool CMirelApiClientThreadTCP::sendSubmitRequest(int32_t connID, int32_t TID, const char* className,
                                                 int32_t dataType, const void* data, int32_t bytes) {
    return sendOn(connID, "CMirelApiClientThreadTCP::sendSubmitRequest", [&](CMirelApiMessage& msg) {
        if (!BuildRequestFrame(msg, MIRELAPI_MSG_SUBMIT_Q, TID, className, dataType, data, bytes)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_SUBMIT_Q",
                      "connID[%d] TID[%d] class[%s] dataType[%d] bytes[%d]", connID, TID,
                      TraceText(className), dataType, bytes);
        return true;
    });
}

bool CMirelApiClientThreadTCP::sendDestroyTransactionRequest(int32_t connID, int32_t TID) {
    return sendOn(connID, "CMirelApiClientThreadTCP::sendDestroyTransactionRequest",
                  [&](CMirelApiMessage& msg) {
                      if (!BuildLongFrame(msg, MIRELAPI_MSG_DESTROY_TID, TID)) {
                          return false;
                      }
                      MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_DESTROY_TID_Q", "connID[%d] TID[%d]",
                                    connID, TID);
                      return true;
                  });
}

bool CMirelApiClientThreadTCP::sendSubcribeRequest(int32_t connID, int32_t SID, const char* className,
                                                   int32_t dataType, const void* data, int32_t bytes) {
    return sendOn(connID, "CMirelApiClientThreadTCP::sendSubcribeRequest", [&](CMirelApiMessage& msg) {
        if (!BuildRequestFrame(msg, MIRELAPI_MSG_SUBSCRIBE_Q, SID, className, dataType, data, bytes)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_SUBSCRIBE_Q",
                      "connID[%d] SID[%d] class[%s] dataType[%d] bytes[%d]", connID, SID,
                      TraceText(className), dataType, bytes);
        return true;
    });
}

bool CMirelApiClientThreadTCP::sendUnsubcribeRequest(int32_t connID, int32_t SID) {
    return sendOn(connID, "CMirelApiClientThreadTCP::sendUnsubcribeRequest", [&](CMirelApiMessage& msg) {
        if (!BuildLongFrame(msg, MIRELAPI_MSG_UNSUBSCRIBE_Q, SID)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_UNSUBSCRIBE_Q", "connID[%d] SID[%d]", connID, SID);
        return true;
    });
}

bool CMirelApiClientThreadTCP::sendInquireRequest(int32_t connID, int32_t ID, const char* className,
                                                  int32_t dataType, const void* data, int32_t bytes) {
    return sendOn(connID, "CMirelApiClientThreadTCP::sendInquireRequest", [&](CMirelApiMessage& msg) {
        if (!BuildRequestFrame(msg, MIRELAPI_MSG_INQUIRE_Q, ID, className, dataType, data, bytes)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_INQUIRE_Q",
                      "connID[%d] ID[%d] class[%s] dataType[%d] bytes[%d]", connID, ID, TraceText(className),
                      dataType, bytes);
        return true;
    });
}

bool CMirelApiClientThreadTCP::sendResponse(int32_t connID, const char* operation, const char* category,
                                            int type, int32_t id, int32_t reply, int32_t dataType,
                                            const void* data, int32_t bytes, int32_t replyCode,
                                            const char* marketReplyCode, const char* spec) {
    return sendOn(connID, operation, [&](CMirelApiMessage& msg) {
        if (!BuildResponseFrame(msg, type, id, reply, replyCode, marketReplyCode, spec, dataType, data,
                                bytes)) {
            return false;
        }
        MirelApiTrace(
            MIRELAPI_TRACE_DEBUG, category,
            "connID[%d] ID[%d] reply[%d] replyCode[%d] marketReplyCode[%s] spec[%s] dataType[%d] bytes[%d]",
            connID, id, reply, replyCode, TraceText(marketReplyCode), TraceText(spec), dataType, bytes);
        return true;
    });
}

bool CMirelApiClientThreadTCP::submitResponse(int32_t connID, int32_t TID, int32_t reply, int32_t dataType,
                                              const void* data, int32_t bytes, int32_t replyCode,
                                              const char* marketReplyCode, const char* spec) {
    return sendResponse(connID, "CMirelApiClientThreadTCP::submitResponse", "MIRELAPI_TX_SUBMIT_RESP",
                        MIRELAPI_MSG_SUBMIT_RESP, TID, reply, dataType, data, bytes, replyCode,
                        marketReplyCode, spec);
}

bool CMirelApiClientThreadTCP::subscribeResponse(int32_t connID, int32_t SID, int32_t reply, int32_t dataType,
                                                 const void* data, int32_t bytes, int32_t replyCode,
                                                 const char* marketReplyCode, const char* spec) {
    return sendResponse(connID, "CMirelApiClientThreadTCP::subscribeResponse", "MIRELAPI_TX_SUBSCRIBE_RESP",
                        MIRELAPI_MSG_SUBSCRIBE_RESP, SID, reply, dataType, data, bytes, replyCode,
                        marketReplyCode, spec);
}

bool CMirelApiClientThreadTCP::unsubscribeResponse(int32_t connID, int32_t SID, int32_t reply,
                                                   int32_t dataType, const void* data, int32_t bytes,
                                                   int32_t replyCode, const char* marketReplyCode,
                                                   const char* spec) {
    return sendResponse(connID, "CMirelApiClientThreadTCP::unsubscribeResponse",
                        "MIRELAPI_TX_UNSUBSCRIBE_RESP", MIRELAPI_MSG_UNSUBSCRIBE_RESP, SID, reply, dataType,
                        data, bytes, replyCode, marketReplyCode, spec);
}

bool CMirelApiClientThreadTCP::inquireResponse(int32_t connID, int32_t ID, int32_t reply, int32_t dataType,
                                               const void* data, int32_t bytes, int32_t replyCode,
                                               const char* marketReplyCode, const char* spec) {
    return sendResponse(connID, "CMirelApiClientThreadTCP::inquireResponse", "MIRELAPI_TX_INQUIRE_RESP",
                        MIRELAPI_MSG_INQUIRE_RESP, ID, reply, dataType, data, bytes, replyCode,
                        marketReplyCode, spec);
}

bool CMirelApiClientThreadTCP::notifyData(int32_t connID, int32_t SID, const char* className,
                                          int32_t dataType, const void* data, int32_t bytes) {
    return sendOn(connID, "CMirelApiClientThreadTCP::notifyData", [&](CMirelApiMessage& msg) {
        if (!BuildRequestFrame(msg, MIRELAPI_MSG_SUBSCRIBE_DATA, SID, className, dataType, data, bytes)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_NOTIFY_DATA",
                      "connID[%d] SID[%d] class[%s] dataType[%d] bytes[%d]", connID, SID,
                      TraceText(className), dataType, bytes);
        return true;
    });
}

bool CMirelApiClientThreadTCP::inquireData(int32_t connID, int32_t ID, const char* className,
                                           int32_t dataType, const void* data, int32_t bytes, int32_t chain) {
    return sendOn(connID, "CMirelApiClientThreadTCP::inquireData", [&](CMirelApiMessage& msg) {
        if (!BuildInquireDataFrame(msg, ID, chain, className, dataType, data, bytes)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_NOTIFY_DATA",
                      "connID[%d] ID[%d] chain[%d] class[%s] dataType[%d] bytes[%d]", connID, ID, chain,
                      TraceText(className), dataType, bytes);
        return true;
    });
}

bool CMirelApiClientThreadTCP::transactionStatus(int32_t connID, int32_t TID, int32_t status) {
    return sendOn(connID, "CMirelApiClientThreadTCP::transactionStatus", [&](CMirelApiMessage& msg) {
        if (!BuildLongPairFrame(msg, MIRELAPI_MSG_TID_STATUS, TID, status)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_TID_STATUS", "connID[%d] TID[%d] status[%d]", connID,
                      TID, status);
        return true;
    });
}

bool CMirelApiClientThreadTCP::subscriptionStatus(int32_t connID, int32_t SID, int32_t status) {
    return sendOn(connID, "CMirelApiClientThreadTCP::subscriptionStatus", [&](CMirelApiMessage& msg) {
        if (!BuildLongPairFrame(msg, MIRELAPI_MSG_SID_STATUS, SID, status)) {
            return false;
        }
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_SID_STATUS", "connID[%d] SID[%d] status[%d]", connID,
                      SID, status);
        return true;
    });
}

bool CMirelApiClientThreadTCP::enableCompression(int32_t connID) {
    try {
        {
            SendLock lock(m_sendMutex);
            CMirelApiTCPConnection* record = nullptr;
            if (!m_registry.getSendStream(connID, &record)) {
                setPendingCompression(connID);
                MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY,
                              "ConnID[%d] is not yet active. Storing the request "
                              "[CMirelApiClientThreadTCP::enableCompression]",
                              connID);
                return true;
            }
            const bool built = BuildEnableCompressionFrame(m_message);
            if (built) {
                MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_TX_ENABLE_COMPRESSION", "connID[%d]", connID);
            }
            // The type 37 frame leaves plain, and no other frame can follow it
            // before the deflate stream exists.
            const bool sent = built && record->sendFrameAndEnableCompression(
                                           m_message.getMessage(), m_message.getLength(), ioTimeoutMs());
            if (sent && !record->socket().SetTCPNoDelay(false)) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "SetTCPNoDelay(false) failed. [CMirelApiClientThreadTCP::enableCompression]");
            }
            m_registry.resetSendStream(connID);
            if (!built) {
                return false;
            }
            if (sent) {
                return true;
            }
        }
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_peer.send() failed. connID[%d] [CMirelApiClientThreadTCP::enableCompression]",
                      connID);
        doCloseConnection(connID);
        return false;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::enableCompression");
        return false;
    }
}
