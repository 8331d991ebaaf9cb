// The read path of a client connection thread and what it does with each
// frame its server sends: what a readable connection has is taken without
// waiting and each whole frame dispatched by type, with the checks, where
// the tag comes from, what is removed before the callback, and the callback
// with its traces.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "api_factory.h"
#include "api_instance.h"
#include "callbacks.h"
#include "client_thread.h"
#include "answer_tags.h"
#include "frame_parser.h"
#include "kordo/platform.h"
#include "globals.h"
#include "trace.h"
#include "transaction_manager.h"

namespace {

bool IsForwardedRequest(int type) {
    return type == MIRELAPI_MSG_SUBMIT_Q || type == MIRELAPI_MSG_DESTROY_TID ||
           type == MIRELAPI_MSG_SUBSCRIBE_Q || type == MIRELAPI_MSG_UNSUBSCRIBE_Q ||
           type == MIRELAPI_MSG_INQUIRE_Q;
}

// The decimal value of a service's application code; 0 for a text that is
// not a number, clamped to the int range.
int ApplicationID(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text) {
        return 0;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// Where the tag of each answer from the server comes from; the others carry
// the connection's tag.
const MirelApiAnswerTag kAnswerTags[] = {
    {MIRELAPI_MSG_SUBMIT_RESP, MIRELAPI_TAG_TRANSACTION, "m_ConnectionManager.getTag() failed. Unknown TID!"},
    {MIRELAPI_MSG_TID_STATUS, MIRELAPI_TAG_TRANSACTION,
     "g_MirelApiTransactionManager.getTag() failed. Unknown ID"},
    {MIRELAPI_MSG_SUBSCRIBE_RESP, MIRELAPI_TAG_SUBSCRIPTION,
     "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID"},
    {MIRELAPI_MSG_SUBSCRIBE_DATA, MIRELAPI_TAG_SUBSCRIPTION,
     "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID"},
    {MIRELAPI_MSG_SID_STATUS, MIRELAPI_TAG_SUBSCRIPTION, "m_SubscriptionManager.getTag() failed. Unknown ID"},
    {MIRELAPI_MSG_INQUIRE_RESP, MIRELAPI_TAG_INQUIRY,
     "m_SubscriptionManager.getInquiryTag() failed. Unknown ID"},
    {MIRELAPI_MSG_INQUIRE_DATA, MIRELAPI_TAG_INQUIRY,
     "m_SubscriptionManager.getInquiryTag() failed. Unknown ID"},
};

// An application callback made straight from a decoder: its exception stops
// here, traced with the decoder's name.
template <class Call>
void Deliver(const char* decoder, Call&& call) {
    try {
        call();
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "CMirelApiClientThreadTCP::%s",
                      decoder);
    }
}

}  // namespace

unsigned long CMirelApiClientThreadTCP::ioTimeoutMs() const {
    // Bounded by the keep-alive time-out: a peer that takes no bytes, or
    // sends half a frame, for that long is as good as silent.
    const int keepAliveTimeout = MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs();
    return keepAliveTimeout > 0 ? std::min<unsigned long>(MIRELAPI_CLIENT_IO_TIMEOUT_MS, keepAliveTimeout)
                                : MIRELAPI_CLIENT_IO_TIMEOUT_MS;
}

void CMirelApiClientThreadTCP::serveReadable(CMirelApiTCPConnection& record) {
    const int32_t connID = record.connectionID();
    if (isEnded(connID)) {
        return;
    }
    try {
        MirelApiReadPass pass;
        {
            // Answers made while more of what was read waits leave together.
            const CMirelApiSendPass sends(record);
            pass = m_reader.readAvailable(record, *this);
        }
        if (pass.outcome != MIRELAPI_READ_FAILED) {
            return;
        }
        if (pass.fault == MIRELAPI_FRAME_TOO_LONG) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Frame length[%d] is above the maximum[%zu]; connection closed "
                          "[CMirelApiClientThreadTCP::receiveFrom]",
                          pass.length, m_reader.maxFrameBytes());
        } else if (pass.fault == MIRELAPI_FRAME_NO_MEMORY) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "No memory for a frame of length[%d]; connection closed "
                          "[CMirelApiClientThreadTCP::receiveFrom]",
                          pass.length);
        }
        record.shutdownSocket();
        connectionLost(connID);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::receiveFrom");
    }
}

bool CMirelApiClientThreadTCP::onFrame(CMirelApiTCPConnection& record, char* frame, int32_t length) {
    const int32_t connID = record.connectionID();
    m_registry.updateKeepAliveTime(connID);
    dispatch(connID, record, frame, length);
    return !isEnded(connID);
}

void CMirelApiClientThreadTCP::closeOverdueFrames(const std::vector<CMirelApiTCPConnection*>& polled) {
    const int64_t now = Kordo::MonotonicMs();
    const unsigned long deadline = ioTimeoutMs();
    for (CMirelApiTCPConnection* record : polled) {
        int64_t elapsed = 0;
        const int32_t connID = record->connectionID();
        if (!isEnded(connID) && CMirelApiConnectionReader::frameOverdue(*record, now, deadline, &elapsed)) {
            CMirelApiConnectionReader::traceOverdue(elapsed, deadline);
            record->shutdownSocket();
            connectionLost(connID);
        }
    }
}

void CMirelApiClientThreadTCP::OnCompressionEnabled(int32_t connID, Kordo::CSocket& socket) {
    bool enabled = false;
    {
        SendLock lock(m_sendMutex);
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_ENABLE_COMPRESSION",
                      "[CMirelApiClientThreadTCP::OnCompressionEnabled()]");
        if (!socket.SetTCPNoDelay(false)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "SetTCPNoDelay(false) failed. [CMirelApiClientThreadTCP::OnCompressionEnabled]");
        }
        enabled = m_registry.enableCompressionReceive(connID);
    }
    // Everything after this frame comes deflated: without a stream to read
    // it, the connection cannot go on.
    if (!enabled) {
        doCloseConnection(connID);
    }
}

void CMirelApiClientThreadTCP::dispatch(int32_t connID, CMirelApiTCPConnection& record, char* frame,
                                        int32_t length) {
    const int type = FrameType(frame);
    if (!MirelApiAcceptsFrameType(MIRELAPI_RECEIVER_CLIENT, type)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Unknowm message. MessageType[%d] [CMirelApiClientThreadTCP::receiveFrom]", type);
        return;
    }
    if (type == MIRELAPI_MSG_ENABLE_COMPRESSION) {
        OnCompressionEnabled(connID, record.socket());
        return;
    }
    const char* decoder = MirelApiFrameHandlerName(type);
    try {
        MirelApiFrameBody body;
        const MirelApiFrameFault fault = ParseFrameBody(frame, static_cast<size_t>(length), &body);
        if (fault == MIRELAPI_FRAME_INVALID_MESSAGE) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [CMirelApiClientThreadTCP::%s]",
                          type == MIRELAPI_MSG_SUBSCRIBE_DATA ? "Invalid message." : "Invalid message",
                          decoder);
            doCloseConnection(connID);
            return;
        }
        if (fault != MIRELAPI_FRAME_OK) {
            const bool capital =
                type == MIRELAPI_MSG_SUBSCRIBE_DATA && fault == MIRELAPI_FRAME_INVALID_DATATYPE;
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [CMirelApiClientThreadTCP::%s]",
                          MirelApiFrameFaultText(fault), capital ? "OnSubscribeData" : decoder);
            return;
        }
        if (type == MIRELAPI_MSG_KEEP_ALIVE_A) {
            MirelApiTrace(MIRELAPI_TRACE_DETAILED, "MIRELAPI_RX_KEEP_ALIVE_A", "ID[%d]", body.id);
            return;
        }
        if (IsForwardedRequest(type)) {
            decodeRequest(connID, body);
        } else {
            decodeAnswer(connID, record, body);
        }
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "CMirelApiClientThreadTCP::%s",
                      decoder);
    }
}

void CMirelApiClientThreadTCP::decodeAnswer(int32_t connID, CMirelApiTCPConnection&,
                                            MirelApiFrameBody& body) {
    const int type = body.type;
    const char* decoder = MirelApiFrameHandlerName(type);
    const char* s0 = TraceText(body.strings[0]);
    const char* s1 = TraceText(body.strings[1]);
    switch (type) {
        case MIRELAPI_MSG_SERVICE_OP_STATUS:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SERVICE_OP_STATUS",
                "connID[%d] applicationCode[%s] server[%s] resource[%s] member[%s] operator[%s] status[%d]",
                connID, s0, s1, TraceText(body.strings[2]), TraceText(body.strings[3]),
                TraceText(body.strings[4]), body.status);
            break;
        case MIRELAPI_MSG_CONTEXT_STATUS:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_CONTEXT_STATUS",
                          "connID[%d] market[%s] context[%s] status[%d]", connID, s0, s1, body.status);
            break;
        case MIRELAPI_MSG_SUBMIT_RESP:
        case MIRELAPI_MSG_SUBSCRIBE_RESP:
        case MIRELAPI_MSG_UNSUBSCRIBE_RESP:
        case MIRELAPI_MSG_INQUIRE_RESP: {
            const char* category = type == MIRELAPI_MSG_SUBMIT_RESP        ? "MIRELAPI_RX_SUBMIT_A"
                                   : type == MIRELAPI_MSG_SUBSCRIBE_RESP   ? "MIRELAPI_RX_SUBSCRIBE_A"
                                   : type == MIRELAPI_MSG_UNSUBSCRIBE_RESP ? "MIRELAPI_RX_UNSUBSCRIBE_A"
                                                                           : "MIRELAPI_RX_INQUIRE_A";
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, category,
                "connID[%d] ID[%d] reply[%d] replyCode[%d] marketReplyCode[%s] spec[%s] dataType[%d] "
                "dataSize[%d]",
                connID, body.id, body.reply, body.replyCode, s0, s1, body.dataType, body.bytes);
            break;
        }
        case MIRELAPI_MSG_TID_STATUS:
        case MIRELAPI_MSG_SID_STATUS:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG,
                type == MIRELAPI_MSG_TID_STATUS ? "MIRELAPI_RX_TID_STATUS" : "MIRELAPI_RX_SID_STATUS",
                "connID[%d] ID[%d] status[%d]", connID, body.id, body.status);
            break;
        case MIRELAPI_MSG_SUBSCRIBE_DATA:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBSCRIBE_DATA",
                          "connID[%d] SID[%d] class[%s] dataType[%d] dataSize[%d]", connID, body.id, s0,
                          body.dataType, body.bytes);
            break;
        case MIRELAPI_MSG_INQUIRE_DATA:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_INQUIRE_DATA",
                          "connID[%d] ID[%d] chain[%d] class[%s] dataType[%d] dataSize[%d]", connID, body.id,
                          body.chain, s0, body.dataType, body.bytes);
            break;
        case MIRELAPI_MSG_SERVICE_CONN_STATUS:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SERVICE_CONN_STATUS", "connID[%d] status[%d]",
                          connID, body.status);
            break;
        default:
            return;
    }

    int32_t tag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    void* owner = nullptr;
    if (!m_registry.getEventManager(connID, &tag, &eventManager, &owner)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_ConnectionManager.getEventManager() failed. Bug fixing is required "
                      "[CMirelApiClientThreadTCP::%s]",
                      decoder);
        return;
    }
    auto* api = static_cast<CMirelApiInstance*>(owner);
    const long long apiID = Kordo::PtrToTraceId(api);
    CMirelApiUse use(api);
    if (!use) {
        // Its object is gone: so is the connection.
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Api[%lld] [Invalid API] [CMirelApiClientThreadTCP::%s]", apiID, decoder);
        doCloseConnection(connID);
        return;
    }
    if (api->connectionID() != connID) {
        // The object has left this connection (its loss is being reported).
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "connID[%d] is no longer the connection of Api[%lld]; frame dropped "
                      "[CMirelApiClientThreadTCP::%s]",
                      connID, apiID, decoder);
        return;
    }
    CMirelApiSubscriptionManager& subscriptions = api->subscriptions();
    // An answer whose ID has no tag here is dropped, traced with the lookup
    // that failed.
    const auto subscription = [&](int32_t SID, int32_t* found) {
        return subscriptions.getSubscribeTag(SID, found);
    };
    const auto inquiry = [&](int32_t ID, int32_t* found) { return subscriptions.getInquiryTag(ID, found); };
    if (!MirelApiFindAnswerTag(kAnswerTags, type, connID, body.id, subscription, inquiry,
                               "CMirelApiClientThreadTCP", decoder, &tag)) {
        return;
    }

    switch (type) {
        case MIRELAPI_MSG_SERVICE_OP_STATUS: {
            const int appID = ApplicationID(body.strings[0]);
            const char* market = TraceText(body.strings[2]);
            const char* member = TraceText(body.strings[3]);
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "calling [onServiceOperationalStatus] Api[%lld] appID[%d] market[%s] member[%s] status[%d] "
                "tag[%d]",
                apiID, appID, market, member, body.status, tag);
            Deliver(decoder, [&] {
                eventManager->onServiceOperationalStatus(body.status, appID, market, member, tag);
            });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SERVICE_STATUS",
                          "Api[%lld] appID[%d] market[%s] member[%s] status[%d] tag[%d]", apiID, appID,
                          market, member, body.status, tag);
            break;
        }
        case MIRELAPI_MSG_CONTEXT_STATUS:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "calling [onGatewayContextStatus] Api[%lld] market[%s] context[%s] status[%d] tag[%d]", apiID,
                s0, s1, body.status, tag);
            Deliver(decoder, [&] { eventManager->onGatewayContextStatus(body.status, tag); });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SERVICE_STATUS",
                          "Api[%lld] market[%s] context[%s] status[%d] tag[%d]", apiID, s0, s1, body.status,
                          tag);
            break;
        case MIRELAPI_MSG_SUBMIT_RESP:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "calling [onSubmitResponse] Api[%lld] TID[%d] reply[%d] replyBytes[%d] replyCode[%d] "
                "MarketReply[%s] spec[%s] tag[%d]",
                apiID, body.id, body.reply, body.bytes, body.replyCode, s0, s1, tag);
            Deliver(decoder, [&] {
                eventManager->onSubmitResponse(body.id, body.reply, body.dataType, body.data, body.bytes,
                                               body.replyCode, s0, s1, tag);
            });
            MirelApiTrace(
                MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBMIT_A",
                "Api[%lld] TID[%d] reply[%d] dataType[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] "
                "spec[%s] tag[%d]",
                apiID, body.id, body.reply, body.dataType, body.bytes, body.replyCode, s0, s1, tag);
            break;
        case MIRELAPI_MSG_TID_STATUS:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "calling [onTransactionStatus] Api[%lld] TID[%d] status[%d] tag[%d]", apiID,
                          body.id, body.status, tag);
            Deliver(decoder, [&] { eventManager->onTransactionStatus(body.id, body.status, tag); });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_TID_STATUS",
                          "Api[%lld] TID[%d] status[%d] tag[%d]", apiID, body.id, body.status, tag);
            break;
        case MIRELAPI_MSG_SUBSCRIBE_RESP:
            if (body.reply == MIRELAPI_FAILED) {
                MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                              "Server rejected subscription request; I remove SID[%d] ", body.id);
                subscriptions.destroyApiTCPSubscription(body.id);
            }
            callBackSubscribeResponse(eventManager, body.id, body.reply, body.dataType, body.data, body.bytes,
                                      body.replyCode, s0, s1, tag);
            break;
        case MIRELAPI_MSG_SUBSCRIBE_DATA:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "calling [onSubscribeData] Api[%lld] SID[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]",
                apiID, body.id, s0, body.dataType, body.bytes, tag);
            Deliver(decoder, [&] {
                eventManager->onSubscribeData(body.id, s0, body.dataType, body.data, body.bytes, tag);
            });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_DATA",
                          "Api[%lld] SID[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]", apiID, body.id, s0,
                          body.dataType, body.bytes, tag);
            break;
        case MIRELAPI_MSG_SID_STATUS:
            callBackSubscriptionStatus(eventManager, body.id, body.status, tag);
            break;
        case MIRELAPI_MSG_UNSUBSCRIBE_RESP:
            if (body.reply == MIRELAPI_OK) {
                MirelApiTrace(MIRELAPI_TRACE_DETAILED, MIRELAPI_CATEGORY,
                              "Server accepted unsubscribe request; I remove SID[%d] ", body.id);
                subscriptions.destroyApiTCPSubscription(body.id);
            }
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "calling [onUnsubscribeResponse] Api[%lld] SID[%d] reply[%d] dataType[%d] replyBytes[%d] "
                "replyCode[%d] MarketReply[%s] spec[%s] tag[%d]",
                apiID, body.id, body.reply, body.dataType, body.bytes, body.replyCode, s0, s1, tag);
            Deliver(decoder, [&] {
                eventManager->onUnsubscribeResponse(body.id, body.reply, body.dataType, body.data, body.bytes,
                                                    body.replyCode, s0, s1, tag);
            });
            MirelApiTrace(
                MIRELAPI_TRACE_INFO, "MIRELAPI_CB_UNSUBSCRIBE_RESP",
                "Api[%lld] SID[%d] reply[%d] dataType[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] "
                "spec[%s] tag[%d]",
                apiID, body.id, body.reply, body.dataType, body.bytes, body.replyCode, s0, s1, tag);
            break;
        case MIRELAPI_MSG_INQUIRE_RESP:
            if (body.reply == MIRELAPI_FAILED) {
                MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                              "Server rejected inquiry request; I remove ID[%d] ", body.id);
                subscriptions.destroyApiTCPInquiry(body.id);
            }
            callBackInquireResponse(eventManager, body.id, body.reply, body.dataType, body.data, body.bytes,
                                    body.replyCode, s0, s1, tag);
            break;
        case MIRELAPI_MSG_INQUIRE_DATA:
            if (body.chain != MIRELAPI_CHAIN_CONTINUE) {
                MirelApiTrace(MIRELAPI_TRACE_DETAILED, MIRELAPI_CATEGORY, "chain end; I remove ID[%d] ",
                              body.id);
                subscriptions.destroyApiTCPInquiry(body.id);
            }
            callBackInquireData(eventManager, body.id, s0, body.dataType, body.data, body.bytes, body.chain,
                                tag);
            break;
        case MIRELAPI_MSG_SERVICE_CONN_STATUS:
            callBackServiceConnectionStatus(api, eventManager, body.status, tag);
            break;
        default:
            break;
    }
}

void CMirelApiClientThreadTCP::decodeRequest(int32_t connID, MirelApiFrameBody& body) {
    const int type = body.type;
    const char* decoder = MirelApiFrameHandlerName(type);
    const char* className = TraceText(body.strings[0]);
    switch (type) {
        case MIRELAPI_MSG_SUBMIT_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBMIT_Q",
                          "clientTID[%d] class[%s] dataType[%d] dataSize[%d]", body.id, className,
                          body.dataType, body.bytes);
            break;
        case MIRELAPI_MSG_DESTROY_TID:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_DESTROY_TID", "clientTID[%d]", body.id);
            break;
        case MIRELAPI_MSG_SUBSCRIBE_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBSCRIBE_Q",
                          "clientSID[%d] class[%s] dataType[%d] dataSize[%d]", body.id, className,
                          body.dataType, body.bytes);
            break;
        case MIRELAPI_MSG_UNSUBSCRIBE_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_UNSUBSCRIBE_Q", "clientSID[%d]", body.id);
            break;
        case MIRELAPI_MSG_INQUIRE_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_INQUIRE_Q",
                          "clientInquireID[%d] class[%s] dataType[%d] dataSize[%d]", body.id, className,
                          body.dataType, body.bytes);
            break;
        default:
            return;
    }
    if (!m_running.load()) {
        return;
    }
    int32_t tag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    void* owner = nullptr;
    if (!m_registry.getEventManager(connID, &tag, &eventManager, &owner)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_ConnectionManager.getEventManager() failed. Bug fixing is required "
                      "[CMirelApiClientThreadTCP::%s]",
                      decoder);
        doCloseConnection(connID);
        return;
    }
    auto* api = static_cast<CMirelApiInstance*>(owner);
    CMirelApiUse use(api);
    if (!use) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Api[%lld] [Invalid API] [CMirelApiClientThreadTCP::%s]", Kordo::PtrToTraceId(api),
                      decoder);
        doCloseConnection(connID);
        return;
    }
    if (api->connectionID() != connID) {
        return;
    }
    const int32_t id = body.id;
    auto deliver = [&](const char* category, const char* idName, const char* withClass, auto&& call) {
        MirelApiDeliverRequest("CMirelApiClientThreadTCP", decoder, category, idName, connID, body, withClass,
                               tag, call);
    };
    switch (type) {
        case MIRELAPI_MSG_SUBMIT_Q:
            deliver("MIRELAPI_CB_SUBMIT_Q", "TID", className, [&] {
                eventManager->onSubmitRequest(connID, id, className, body.dataType, body.data, body.bytes,
                                              tag);
            });
            break;
        case MIRELAPI_MSG_DESTROY_TID:
            deliver("MIRELAPI_CB_DESTROY_TID_Q", "TID", nullptr,
                    [&] { eventManager->onDestroyTransactionRequest(connID, id, tag); });
            break;
        case MIRELAPI_MSG_SUBSCRIBE_Q:
            deliver("MIRELAPI_CB_SUBSCRIBE_Q", "SID", className, [&] {
                eventManager->onSubscribeRequest(connID, id, className, body.dataType, body.data, body.bytes,
                                                 tag);
            });
            break;
        case MIRELAPI_MSG_UNSUBSCRIBE_Q:
            deliver("MIRELAPI_CB_UNSUBSCRIBE_Q", "SID", nullptr,
                    [&] { eventManager->onUnsubscribeRequest(connID, id, tag); });
            break;
        case MIRELAPI_MSG_INQUIRE_Q:
            deliver("MIRELAPI_CB_INQUIRE_Q", "ID", className, [&] {
                eventManager->onInquireRequest(connID, id, className, body.dataType, body.data, body.bytes,
                                               tag);
            });
            break;
        default:
            break;
    }
}
