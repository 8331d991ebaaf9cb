// The selector's read path and decoding: what a readable connection has is
// taken without waiting, each whole frame dispatched by its type to the
// request, answer, keep-alive or compression handling, and the application
// called on the selector thread with no lock held.
#include <zlib.h>

#include <cstring>

#include "answer_tags.h"
#include "event_callbacks.h"
#include "frame_parser.h"
#include "globals.h"
#include "kordo/platform.h"
#include "listener_thread_pool.h"
#include "message.h"
#include "mirelapi/mirelapi.h"
#include "selector.h"
#include "subscription_manager.h"
#include "trace.h"
#include "transaction_manager.h"

namespace {

bool IsRequest(int type) {
    switch (type) {
        case MIRELAPI_MSG_CONTEXT_ACTIV_Q:
        case MIRELAPI_MSG_SUBMIT_Q:
        case MIRELAPI_MSG_DESTROY_TID:
        case MIRELAPI_MSG_SUBSCRIBE_Q:
        case MIRELAPI_MSG_UNSUBSCRIBE_Q:
        case MIRELAPI_MSG_INQUIRE_Q:
            return true;
        default:
            return false;
    }
}

// A malformed body closes the connection for these requests; for the others
// the frame is only dropped.
bool ClosesOnInvalidBody(int type) {
    return type == MIRELAPI_MSG_CONTEXT_ACTIV_Q || type == MIRELAPI_MSG_SUBMIT_Q ||
           type == MIRELAPI_MSG_SUBSCRIBE_Q || type == MIRELAPI_MSG_INQUIRE_Q;
}

// Where the tag of each answer to the listener's own requests comes from.
const MirelApiAnswerTag kAnswerTags[] = {
    {MIRELAPI_MSG_SUBMIT_RESP, MIRELAPI_TAG_TRANSACTION, "m_ConnectionManager.getTag() failed. Unknown TID!"},
    {MIRELAPI_MSG_TID_STATUS, MIRELAPI_TAG_TRANSACTION,
     "g_MirelApiTransactionManager.getTag() failed. Unknown ID"},
    {MIRELAPI_MSG_SUBSCRIBE_RESP, MIRELAPI_TAG_SUBSCRIPTION,
     "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID"},
    {MIRELAPI_MSG_SUBSCRIBE_DATA, MIRELAPI_TAG_SUBSCRIPTION,
     "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID"},
    {MIRELAPI_MSG_SID_STATUS, MIRELAPI_TAG_SUBSCRIPTION,
     "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID"},
    {MIRELAPI_MSG_UNSUBSCRIBE_RESP, MIRELAPI_TAG_SUBSCRIPTION,
     "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID"},
    {MIRELAPI_MSG_INQUIRE_RESP, MIRELAPI_TAG_INQUIRY,
     "m_SubscriptionManager.getInquiryTag() failed. Unknown ID"},
    {MIRELAPI_MSG_INQUIRE_DATA, MIRELAPI_TAG_INQUIRY,
     "m_SubscriptionManager.getInquiryTag() failed. Unknown ID"},
};

}  // namespace

void CMirelApiListenerThreadSelector::receiveFrom(CMirelApiTCPConnection& record) {
    const int32_t connID = record.connectionID();
    MirelApiReadPass pass;
    {
        // Answers made while more of what was read waits leave together.
        const CMirelApiSendPass sends(record);
        pass = m_reader.readAvailable(record, *this);
    }
    if (pass.outcome != MIRELAPI_READ_FAILED) {
        return;
    }
    if (pass.fault != MIRELAPI_FRAME_READ_FAILED) {
        const int32_t length = pass.length;
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Invalid message length[%d] connID[%d]; the connection is closed "
                      "[CMirelApiListenerThreadSelector::receiveFrom]",
                      length, connID);
    }
    record.shutdownSocket();
    connectionLost(connID);
}

bool CMirelApiListenerThreadSelector::onFrame(CMirelApiTCPConnection& record, char* frame, int32_t length) {
    m_registry.keepAlive(record.connectionID());
    return dispatch(record, frame, length) && record.isAlive() && m_running.load();
}

void CMirelApiListenerThreadSelector::closeOverdueFrames(
    const std::vector<CMirelApiTCPConnection*>& records) {
    const int64_t now = Kordo::MonotonicMs();
    for (CMirelApiTCPConnection* record : records) {
        int64_t elapsed = 0;
        if (!m_running.load() || !CMirelApiConnectionReader::frameOverdue(
                                     *record, now, MIRELAPI_LISTENER_RECEIVE_TIMEOUT_MS, &elapsed)) {
            continue;
        }
        // One lost in this pass already is not reported again.
        if (CMirelApiHeldConnection(m_registry, record->connectionID())) {
            CMirelApiConnectionReader::traceOverdue(elapsed, MIRELAPI_LISTENER_RECEIVE_TIMEOUT_MS);
            record->shutdownSocket();
            connectionLost(record->connectionID());
        }
    }
}

bool CMirelApiListenerThreadSelector::dispatch(CMirelApiTCPConnection& record, char* frame, int32_t length) {
    const int32_t connID = record.connectionID();
    const int type = FrameType(frame);
    if (!MirelApiAcceptsFrameType(MIRELAPI_RECEIVER_LISTENER, type)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Unknowm message. MessageType[%d] [CMirelApiListenerThreadSelector::receiveFrom]",
                      type);
        return true;
    }
    MirelApiFrameBody body;
    const MirelApiFrameFault fault = ParseFrameBody(frame, static_cast<size_t>(length), &body);
    if (fault != MIRELAPI_FRAME_OK) {
        const char* name = MirelApiFrameHandlerName(type);
        if (type == MIRELAPI_MSG_CONTEXT_ACTIV_Q && fault == MIRELAPI_FRAME_INVALID_MESSAGE) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Invalid message. [CMirelApiListenerThreadSelector::onGatewayContextActivationRequest]");
        } else {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [CMirelApiListenerThreadSelector::%s]",
                          MirelApiFrameFaultText(fault), name);
        }
        if (type == MIRELAPI_MSG_CONTEXT_ACTIV_Q) {
            explicit_bzero(frame + MIRELAPI_FRAME_HEADER_BYTES,
                           static_cast<size_t>(length) - MIRELAPI_FRAME_HEADER_BYTES);
        }
        if (fault == MIRELAPI_FRAME_INVALID_MESSAGE && ClosesOnInvalidBody(type) && m_running.load()) {
            closeConnection(connID);
            return false;
        }
        return true;
    }
    if (IsRequest(type)) {
        const bool open = onRequest(connID, body);
        if (type == MIRELAPI_MSG_CONTEXT_ACTIV_Q) {
            // The password must not outlive the callback in the buffer.
            explicit_bzero(frame + MIRELAPI_FRAME_HEADER_BYTES,
                           static_cast<size_t>(length) - MIRELAPI_FRAME_HEADER_BYTES);
        }
        return open;
    }
    switch (type) {
        case MIRELAPI_MSG_KEEP_ALIVE_Q:
            if (m_running.load()) {
                MirelApiTrace(MIRELAPI_TRACE_DETAILED, "MIRELAPI_RX_KEEP_ALIVE_Q", "keepAliveID[%d]",
                              body.id);
            }
            return true;
        case MIRELAPI_MSG_ENABLE_COMPRESSION:
            OnCompressionEnabled(record);
            return true;
        default:
            onAnswer(connID, body);
            return true;
    }
}

bool CMirelApiListenerThreadSelector::onRequest(int32_t connID, MirelApiFrameBody& body) {
    if (!m_running.load()) {
        return true;
    }
    const int type = body.type;
    const char* name = MirelApiFrameHandlerName(type);
    int32_t tag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    if (!m_registry.getEventManager(connID, &tag, &eventManager) || eventManager == nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_ConnectionManager.getEventManager() failed. Bug fixing is required "
                      "[CMirelApiListenerThreadSelector::%s]",
                      name);
        closeConnection(connID);
        return false;
    }
    const char* className = TraceText(body.strings[0]);
    auto deliver = [&](const char* category, const char* idName, const char* withClass, auto&& call) {
        MirelApiDeliverRequest("CMirelApiListenerThreadSelector", name, category, idName, connID, body,
                               withClass, tag, call);
    };
    switch (type) {
        case MIRELAPI_MSG_CONTEXT_ACTIV_Q: {
            const char* context = TraceText(body.strings[0]);
            const char* user = TraceText(body.strings[1]);
            const char* password = TraceText(body.strings[2]);
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_CONTEXT_ACTIV_Q", "context[%s] user[%s]",
                          context, user);
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "calling [onContextActivationRequest] conn[%d] context[%s] user[%s] tag[%d]",
                          connID, context, user, tag);
            MirelApiGuarded("CMirelApiListenerThreadSelector::onGatewayContextActivationRequest", [&] {
                eventManager->onContextActivationRequest(connID, context, user, password, tag);
            });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_CONTEXT_Q",
                          "conn[%d] context[%s] user[%s] tag[%d]", connID, context, user, tag);
            break;
        }
        case MIRELAPI_MSG_SUBMIT_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBMIT_Q",
                          "clientTID[%d] class[%s] dataType[%d] dataSize[%d]", body.id, className,
                          body.dataType, body.bytes);
            deliver("MIRELAPI_CB_SUBMIT_Q", "TID", className, [&] {
                eventManager->onSubmitRequest(connID, body.id, className, body.dataType, body.data,
                                              body.bytes, tag);
            });
            break;
        case MIRELAPI_MSG_DESTROY_TID:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_DESTROY_TID", "clientTID[%d]", body.id);
            deliver("MIRELAPI_CB_DESTROY_TID_Q", "TID", nullptr,
                    [&] { eventManager->onDestroyTransactionRequest(connID, body.id, tag); });
            break;
        case MIRELAPI_MSG_SUBSCRIBE_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBSCRIBE_Q",
                          "clientSID[%d] class[%s] dataType[%d] dataSize[%d]", body.id, className,
                          body.dataType, body.bytes);
            deliver("MIRELAPI_CB_SUBSCRIBE_Q", "SID", className, [&] {
                eventManager->onSubscribeRequest(connID, body.id, className, body.dataType, body.data,
                                                 body.bytes, tag);
            });
            break;
        case MIRELAPI_MSG_UNSUBSCRIBE_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_UNSUBSCRIBE_Q", "clientSID[%d]", body.id);
            deliver("MIRELAPI_CB_UNSUBSCRIBE_Q", "SID", nullptr,
                    [&] { eventManager->onUnsubscribeRequest(connID, body.id, tag); });
            break;
        case MIRELAPI_MSG_INQUIRE_Q:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_INQUIRE_Q",
                          "clientInquireID[%d] class[%s] dataType[%d] dataSize[%d]", body.id, className,
                          body.dataType, body.bytes);
            deliver("MIRELAPI_CB_INQUIRE_Q", "ID", className, [&] {
                eventManager->onInquireRequest(connID, body.id, className, body.dataType, body.data,
                                               body.bytes, tag);
            });
            break;
        default:
            break;
    }
    return true;
}

bool CMirelApiListenerThreadSelector::subscriptionTag(int32_t connID, int32_t SID, int32_t* tag) {
    CMirelApiSubscriptionManager& subscriptions = MirelApiListenerSubscriptions();
    int32_t owner = -1;
    return subscriptions.getSubscribeTag(SID, tag) && subscriptions.checkForUnsubscribe(SID, &owner) &&
           owner == connID;
}

bool CMirelApiListenerThreadSelector::inquiryTag(int32_t connID, int32_t ID, int32_t* tag) {
    {
        std::lock_guard<std::mutex> sent(m_inquiryLock);
        auto found = m_inquiryConnections.find(ID);
        if (found == m_inquiryConnections.end() || found->second != connID) {
            return false;
        }
    }
    return MirelApiListenerSubscriptions().getInquiryTag(ID, tag);
}

void CMirelApiListenerThreadSelector::forgetInquiry(int32_t ID) {
    std::lock_guard<std::mutex> sent(m_inquiryLock);
    m_inquiryConnections.erase(ID);
}

void CMirelApiListenerThreadSelector::onAnswer(int32_t connID, MirelApiFrameBody& body) {
    const int type = body.type;
    const char* name = MirelApiFrameHandlerName(type);
    int32_t connTag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    if (!m_registry.getEventManager(connID, &connTag, &eventManager) || eventManager == nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_ConnectionManager.getEventManager() failed. Bug fixing is required "
                      "[CMirelApiListenerThreadSelector::%s]",
                      name);
        return;
    }
    const char* marketReplyCode = TraceText(body.strings[0]);
    const char* spec = TraceText(body.strings[1]);
    const char* className = TraceText(body.strings[0]);
    CMirelApiSubscriptionManager& subscriptions = MirelApiListenerSubscriptions();
    switch (type) {
        case MIRELAPI_MSG_SUBMIT_RESP:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBMIT_A",
                "TID[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] dataSize[%d]", body.id,
                body.reply, body.replyCode, marketReplyCode, spec, body.dataType, body.bytes);
            break;
        case MIRELAPI_MSG_TID_STATUS:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_TID_STATUS", "TID[%d] status[%d]", body.id,
                          body.status);
            break;
        case MIRELAPI_MSG_SUBSCRIBE_RESP:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBSCRIBE_A",
                "SID[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] dataSize[%d]", body.id,
                body.reply, body.replyCode, marketReplyCode, spec, body.dataType, body.bytes);
            break;
        case MIRELAPI_MSG_SUBSCRIBE_DATA:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SUBSCRIBE_DATA",
                          "SID[%d] class[%s] dataType[%d] dataSize[%d]", body.id, className, body.dataType,
                          body.bytes);
            break;
        case MIRELAPI_MSG_SID_STATUS:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_SID_STATUS", "SID[%d] status[%d]", body.id,
                          body.status);
            break;
        case MIRELAPI_MSG_UNSUBSCRIBE_RESP:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_UNSUBSCRIBE_A",
                "SID[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] dataSize[%d]", body.id,
                body.reply, body.replyCode, marketReplyCode, spec, body.dataType, body.bytes);
            break;
        case MIRELAPI_MSG_INQUIRE_RESP:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_INQUIRE_A",
                          "ID[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] dataSize[%d]",
                          body.id, body.reply, body.replyCode, marketReplyCode, spec, body.dataType,
                          body.bytes);
            break;
        case MIRELAPI_MSG_INQUIRE_DATA:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_INQUIRE_DATA",
                          "ID[%d] chain[%d] class[%s] dataType[%d] dataSize[%d]", body.id, body.chain,
                          className, body.dataType, body.bytes);
            break;
        default:
            return;
    }

    // An answer whose ID has no tag for this connection is dropped, traced
    // with the lookup that failed.
    int32_t tag = connTag;
    const auto subscription = [&](int32_t SID, int32_t* found) {
        return subscriptionTag(connID, SID, found);
    };
    const auto inquiry = [&](int32_t ID, int32_t* found) { return inquiryTag(connID, ID, found); };
    if (!MirelApiFindAnswerTag(kAnswerTags, type, connID, body.id, subscription, inquiry,
                               "CMirelApiListenerThreadSelector", name, &tag)) {
        return;
    }

    switch (type) {
        case MIRELAPI_MSG_SUBMIT_RESP:
            MirelApiTrace(
                MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                "calling [onSubmitResponse] TID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] "
                "spec[%s] tag[%d]",
                body.id, body.reply, body.bytes, body.replyCode, marketReplyCode, spec, tag);
            MirelApiGuarded("CMirelApiListenerThreadSelector::onSubmitResponse", [&] {
                eventManager->onSubmitResponse(body.id, body.reply, body.dataType, body.data, body.bytes,
                                               body.replyCode, marketReplyCode, spec, tag);
            });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBMIT_A",
                          "TID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] spec[%s] tag[%d]",
                          body.id, body.reply, body.bytes, body.replyCode, marketReplyCode, spec, tag);
            break;
        case MIRELAPI_MSG_TID_STATUS:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "calling [onTransactionStatus] TID[%d] status[%d] tag[%d]", body.id, body.status,
                          tag);
            MirelApiGuarded("CMirelApiListenerThreadSelector::onTransactionStatus",
                            [&] { eventManager->onTransactionStatus(body.id, body.status, tag); });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_TID_STATUS", "TID[%d] status[%d] tag[%d]",
                          body.id, body.status, tag);
            break;
        case MIRELAPI_MSG_SUBSCRIBE_RESP:
            if (body.reply == 0) {
                MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                              "Server rejected subscription request; I remove SID[%d] ", body.id);
                subscriptions.destroyApiTCPSubscription(body.id);
            }
            callBackSubscribeResponse(eventManager, body.id, body.reply, body.dataType, body.data, body.bytes,
                                      body.replyCode, marketReplyCode, spec, tag);
            break;
        case MIRELAPI_MSG_SUBSCRIBE_DATA:
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "calling [onSubscribeData] SID[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]",
                          body.id, className, body.dataType, body.bytes, tag);
            MirelApiGuarded("CMirelApiListenerThreadSelector::onSubscribeData", [&] {
                eventManager->onSubscribeData(body.id, className, body.dataType, body.data, body.bytes, tag);
            });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_DATA",
                          "SID[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]", body.id, className,
                          body.dataType, body.bytes, tag);
            break;
        case MIRELAPI_MSG_SID_STATUS:
            callBackSubscriptionStatus(eventManager, body.id, body.status, tag);
            break;
        case MIRELAPI_MSG_UNSUBSCRIBE_RESP:
            if (body.reply == 1) {
                MirelApiTrace(MIRELAPI_TRACE_DETAILED, MIRELAPI_CATEGORY,
                              "Server accepted unsubscribe request; I remove SID[%d] ", body.id);
                subscriptions.destroyApiTCPSubscription(body.id);
            }
            MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                          "calling [onUnsubscribeResponse] SID[%d] reply[%d] replyBytes[%d] replyCode[%d] "
                          "MarketReply[%s] spec[%s] tag[%d]",
                          body.id, body.reply, body.bytes, body.replyCode, marketReplyCode, spec, tag);
            MirelApiGuarded("CMirelApiListenerThreadSelector::onUnsubscribeResponse", [&] {
                eventManager->onUnsubscribeResponse(body.id, body.reply, body.dataType, body.data, body.bytes,
                                                    body.replyCode, marketReplyCode, spec, tag);
            });
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_UNSUBSCRIBE_RESP",
                          "SID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] spec[%s] tag[%d]",
                          body.id, body.reply, body.bytes, body.replyCode, marketReplyCode, spec, tag);
            break;
        case MIRELAPI_MSG_INQUIRE_RESP:
            if (body.reply == 0) {
                MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                              "Server rejected inquiry request; I remove ID[%d] ", body.id);
                subscriptions.destroyApiTCPInquiry(body.id);
                forgetInquiry(body.id);
            }
            callBackInquireResponse(eventManager, body.id, body.reply, body.dataType, body.data, body.bytes,
                                    body.replyCode, marketReplyCode, spec, tag);
            break;
        case MIRELAPI_MSG_INQUIRE_DATA:
            if (body.chain != MIRELAPI_CHAIN_CONTINUE) {
                MirelApiTrace(MIRELAPI_TRACE_DETAILED, MIRELAPI_CATEGORY, "chain end; I remove ID[%d] ",
                              body.id);
                subscriptions.destroyApiTCPInquiry(body.id);
                forgetInquiry(body.id);
            }
            callBackInquireData(eventManager, body.id, className, body.dataType, body.data, body.bytes,
                                body.chain, tag);
            break;
        default:
            break;
    }
}

void CMirelApiListenerThreadSelector::OnCompressionEnabled(CMirelApiTCPConnection& record) {
    const int32_t connID = record.connectionID();
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_ENABLE_COMPRESSION",
                  "conn[%d] [CMirelApiListenerThreadSelector::OnCompressionEnabled()]", connID);
    if (!record.socket().SetTCPNoDelay(false)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "SetTCPNoDelay(false) failed. [CMirelApiListenerThreadSelector::OnCompressionEnabled]");
    }
    m_registry.enableCompressionReceive(connID);
}
