// The selector's read path and decoding: what a readable connection has is
// taken without waiting, each whole frame dispatched by its type to the
// request, answer, keep-alive or compression handling, and the application
// called on the selector thread with no lock held. The requests a client
// forwards go through the table both sides share (request_decoding.h), the
// answers to the listener's own requests through this side's table below.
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
#include "request_decoding.h"
#include "selector.h"
#include "subscription_manager.h"
#include "trace.h"
#include "transaction_manager.h"

namespace {

// The client's requests: its gateway context activation and the requests
// both sides forward.
bool IsRequest(int type) {
    // A type accepted here goes to onRequest from dispatch and does not reach the switch or the
    // answer table, so a type listed on both sides would be handled as a request only.
    return type == MIRELAPI_MSG_CONTEXT_ACTIV_Q || MirelApiFindForwardedRequest(type) != nullptr;
}

// A malformed body closes the connection for these requests; for the others
// the frame is only dropped.
bool ClosesOnInvalidBody(int type) {
    // Consulted only when the parser reports MIRELAPI_FRAME_INVALID_MESSAGE. With another parse
    // fault the frame is dropped and the connection kept, even for these types.
    return type == MIRELAPI_MSG_CONTEXT_ACTIV_Q || type == MIRELAPI_MSG_SUBMIT_Q ||
           type == MIRELAPI_MSG_SUBSCRIBE_Q || type == MIRELAPI_MSG_INQUIRE_Q;
}

// Receipt trace shared by the response rows of the answer table. Strings 0 and 1 are the market
// reply and the spec, the same two that onAnswer hands to the callbacks as s0 and s1.
void ResponseReceived(const char* category, const char* idName, const MirelApiFrameBody& body) {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, category,
                  "%s[%d] reply[%d] replyCode[%d] MarketReply[%s] spec[%s] dataType[%d] dataSize[%d]", idName,
                  body.id, body.reply, body.replyCode, BodyString(body, 0), BodyString(body, 1),
                  body.dataType, body.bytes);
}

void StatusReceived(const char* category, const char* idName, const MirelApiFrameBody& body) {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, category, "%s[%d] status[%d]", idName, body.id, body.status);
}

// Shared by the four rows whose ID is a SID, so they find their tag and word a failed lookup in
// the same way.
constexpr MirelApiAnswerTag kSubscriptionTag{MIRELAPI_TAG_SUBSCRIPTION,
                                             "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID"};
// The same for the two inquiry rows, the response and the data.
constexpr MirelApiAnswerTag kInquiryTag{MIRELAPI_TAG_INQUIRY,
                                        "m_SubscriptionManager.getInquiryTag() failed. Unknown ID"};

}  // namespace

// Reads what the connection has through m_reader, which hands whole frames back to onFrame. Only a
// failed read is dealt with here, by shutting the socket and reporting the loss; the ID is copied
// first so that the trace and the report need nothing more from the record.
void CMirelApiListenerThreadSelector::receiveFrom(CMirelApiTCPConnection& record) {
    const int32_t connID = record.connectionID();
    MirelApiReadPass pass;
    {
        // Answers made while more of what was read waits leave together.
        const CMirelApiSendPass sends(record);
        // The enclosing block ends the send pass as soon as the read returns, so it is over before
        // a failure shuts the socket below.
        pass = m_reader.readAvailable(record, *this);
    }
    // With any outcome but a failure there is nothing to close, and the record stays as the read
    // and its callbacks left it.
    if (pass.outcome != MIRELAPI_READ_FAILED) {
        return;
    }
    // A plain read failure is not traced here. The other faults concern the frame's length, and
    // the length that was refused goes into the trace.
    if (pass.fault != MIRELAPI_FRAME_READ_FAILED) {
        const int32_t length = pass.length;
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Invalid message length[%d] connID[%d]; the connection is closed "
                      "[CMirelApiListenerThreadSelector::receiveFrom]",
                      length, connID);
    }
    // The socket is shut before the loss is reported, so the application cannot be told of a loss
    // while the socket is still open for traffic.
    record.shutdownSocket();
    connectionLost(connID);
}

// Called for one whole frame. The keep-alive is renewed before the type or the body is looked at,
// so a frame that dispatch then drops still counts as a sign of life.
bool CMirelApiListenerThreadSelector::onFrame(CMirelApiTCPConnection& record, char* frame, int32_t length) {
    m_registry.keepAlive(record.connectionID());
    // The order matters: dispatch runs first, and the callback it makes may take the connection
    // down or stop the selector, so both are tested only afterwards. The result is true only if
    // the connection is still open, alive and served by a running selector.
    return dispatch(record, frame, length) && record.isAlive() && m_running.load();
}

// Closes the connections that frameOverdue reports as past the receive timeout. It keeps a client
// that starts a frame and does not finish it from holding its connection indefinitely.
void CMirelApiListenerThreadSelector::closeOverdueFrames(
    const std::vector<CMirelApiTCPConnection*>& records) {
    // One monotonic reading serves the whole pass: the records are measured against the same
    // instant, and a change of the wall clock cannot make a frame overdue.
    const int64_t now = Kordo::MonotonicMs();
    for (CMirelApiTCPConnection* record : records) {
        int64_t elapsed = 0;
        // The running flag is read again for each record, because connectionLost below may lead to
        // a stop; the remaining records are then skipped without being measured.
        if (!m_running.load() || !CMirelApiConnectionReader::frameOverdue(
                                     *record, now, MIRELAPI_LISTENER_RECEIVE_TIMEOUT_MS, &elapsed)) {
            continue;
        }
        // One lost in this pass already is not reported again.
        if (CMirelApiHeldConnection(m_registry, record->connectionID())) {
            // The lookup in the condition is only a test. Its temporary is destroyed before this
            // block is entered, so it holds nothing while connectionLost runs.
            CMirelApiConnectionReader::traceOverdue(elapsed, MIRELAPI_LISTENER_RECEIVE_TIMEOUT_MS);
            record->shutdownSocket();
            connectionLost(record->connectionID());
        }
    }
}

// Returns false only after closeConnection has been called, here or in onRequest. A frame that is
// merely dropped gives true, so the frames behind it are still handled.
bool CMirelApiListenerThreadSelector::dispatch(CMirelApiTCPConnection& record, char* frame, int32_t length) {
    const int32_t connID = record.connectionID();
    const int type = FrameType(frame);
    // The type is checked before the body is parsed, so the parser and the handlers below see only
    // types a listener may receive.
    if (!MirelApiAcceptsFrameType(MIRELAPI_RECEIVER_LISTENER, type)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Unknowm message. MessageType[%d] [CMirelApiListenerThreadSelector::receiveFrom]",
                      type);
        // An unknown type costs the client this one frame; the connection stays open.
        return true;
    }
    MirelApiFrameBody body;
    const MirelApiFrameFault fault = ParseFrameBody(frame, static_cast<size_t>(length), &body);
    if (fault != MIRELAPI_FRAME_OK) {
        const char* name = MirelApiFrameHandlerName(type);
        // Only an invalid activation body has a text of its own. Every other combination of type
        // and fault is traced with the fault's general text and the handler's name.
        if (type == MIRELAPI_MSG_CONTEXT_ACTIV_Q && fault == MIRELAPI_FRAME_INVALID_MESSAGE) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Invalid message. [CMirelApiListenerThreadSelector::onGatewayContextActivationRequest]");
        } else {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [CMirelApiListenerThreadSelector::%s]",
                          MirelApiFrameFaultText(fault), name);
        }
        // A body that failed to parse may still contain the password, so it is wiped on this path
        // as well, and before the connection is closed. The header is left alone. The length must
        // not be below the header size, since the subtraction is unsigned; a frame of exactly the
        // header size clears 0 bytes.
        if (type == MIRELAPI_MSG_CONTEXT_ACTIV_Q) {
            explicit_bzero(frame + MIRELAPI_FRAME_HEADER_BYTES,
                           static_cast<size_t>(length) - MIRELAPI_FRAME_HEADER_BYTES);
        }
        // Once the selector is stopping, the connection is not closed from here. The true returned
        // instead does no harm, because onFrame tests the running flag itself and answers false.
        if (fault == MIRELAPI_FRAME_INVALID_MESSAGE && ClosesOnInvalidBody(type) && m_running.load()) {
            closeConnection(connID);
            return false;
        }
        return true;
    }
    if (IsRequest(type)) {
        // The result is kept until the wipe below is done. Returning it directly would leave the
        // password in the buffer, also when onRequest leaves early because the selector is
        // stopping.
        const bool open = onRequest(connID, body);
        if (type == MIRELAPI_MSG_CONTEXT_ACTIV_Q) {
            // The password must not outlive the callback in the buffer.
            explicit_bzero(frame + MIRELAPI_FRAME_HEADER_BYTES,
                           static_cast<size_t>(length) - MIRELAPI_FRAME_HEADER_BYTES);
        }
        return open;
    }
    switch (type) {
        // There is nothing to do but trace, as onFrame has already renewed the keep-alive for this
        // frame.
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
            // Whatever is accepted and is neither a request nor one of the cases above is tried as
            // an answer; onAnswer ignores a type that has no row.
            onAnswer(connID, body);
            return true;
    }
}

// Finds the connection's event manager and tag, then calls the application on the current thread.
// The activation is handled here and the other requests through the shared table. The tag passed
// on is the connection's own, unlike in onAnswer.
bool CMirelApiListenerThreadSelector::onRequest(int32_t connID, const MirelApiFrameBody& body) {
    // When stopping, the request is dropped without a callback. The result is true because the
    // connection has not been closed here.
    if (!m_running.load()) {
        return true;
    }
    const int type = body.type;
    const char* name = MirelApiFrameHandlerName(type);
    int32_t tag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    // Without an event manager nobody could receive this request or a later one, so the connection
    // is closed. onAnswer meets the same failure by dropping the single answer.
    if (!m_registry.getEventManager(connID, &tag, &eventManager) || eventManager == nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_ConnectionManager.getEventManager() failed. Bug fixing is required "
                      "[CMirelApiListenerThreadSelector::%s]",
                      name);
        closeConnection(connID);
        return false;
    }
    // The password is given to the callback and to nothing else: the traces before and after name
    // only the context and the user, and must stay that way.
    if (type == MIRELAPI_MSG_CONTEXT_ACTIV_Q) {
        const char* context = BodyString(body, 0);
        const char* user = BodyString(body, 1);
        const char* password = BodyString(body, 2);
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_CONTEXT_ACTIV_Q", "context[%s] user[%s]", context,
                      user);
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "calling [onContextActivationRequest] conn[%d] context[%s] user[%s] tag[%d]", connID,
                      context, user, tag);
        // The strings are good only for the length of this call, since dispatch wipes the frame's
        // body as soon as onRequest returns. An application that needs them later has to copy
        // them.
        MirelApiGuarded("CMirelApiListenerThreadSelector::onGatewayContextActivationRequest", [&] {
            eventManager->onContextActivationRequest(connID, context, user, password, tag);
        });
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_CONTEXT_Q", "conn[%d] context[%s] user[%s] tag[%d]",
                      connID, context, user, tag);
        return true;
    }
    if (const MirelApiForwardedRequest* request = MirelApiFindForwardedRequest(type)) {
        MirelApiTraceForwardedRequest(*request, body);
        MirelApiDeliverRequest("CMirelApiListenerThreadSelector", name, *request, *eventManager, connID, body,
                               tag);
    }
    return true;
}

// True only if the SID has a tag, an owner is found for it and that owner is the sending
// connection. For example, if SID 7 belongs to connection 3 and an answer for it comes from
// connection 4, owner is 3 and the result is false. The tag may have been written by then, so it
// must not be used after false.
bool CMirelApiListenerThreadSelector::subscriptionTag(int32_t connID, int32_t SID, int32_t* tag) {
    CMirelApiSubscriptionManager& subscriptions = MirelApiListenerSubscriptions();
    int32_t owner = -1;
    return subscriptions.getSubscribeTag(SID, tag) && subscriptions.checkForUnsubscribe(SID, &owner) &&
           owner == connID;
}

// The connection is checked first, against the entry made when the inquiry was sent; only a match
// goes on to the tag. If ID 5 was sent to connection 2, an answer from connection 6 stops at the
// map.
bool CMirelApiListenerThreadSelector::inquiryTag(int32_t connID, int32_t ID, int32_t* tag) {
    {
        // The lock covers the map lookup only and is released before the subscription manager is
        // called, so it is not held across a call that may take locks of its own.
        std::lock_guard<std::mutex> sent(m_inquiryLock);
        auto found = m_inquiryConnections.find(ID);
        if (found == m_inquiryConnections.end() || found->second != connID) {
            return false;
        }
    }
    return MirelApiListenerSubscriptions().getInquiryTag(ID, tag);
}

// Called after a rejected inquiry, at the end of a chain and after a failed send. Erasing an
// unknown ID does nothing, so a second call is harmless. The lock is taken here and is not
// recursive, so the caller must not hold it.
void CMirelApiListenerThreadSelector::forgetInquiry(int32_t ID) {
    std::lock_guard<std::mutex> sent(m_inquiryLock);
    m_inquiryConnections.erase(ID);
}

// An answer, status or data frame from a client to a request of the
// listener, on its way to the application, its tag found.
struct CMirelApiListenerThreadSelector::Answer {
    // The table's functions capture nothing, so this is their way to the selector, for instance to
    // forgetInquiry.
    CMirelApiListenerThreadSelector& selector;
    // A reference to the body being dispatched: an Answer must not be kept beyond the deliver
    // call.
    const MirelApiFrameBody& body;
    CMirelApiEventManager* eventManager;
    // The tag of the transaction, subscription or inquiry that is answered, not the tag of the
    // connection.
    int32_t tag;
    // Their meaning depends on the frame type: market reply and spec for a response, the class in
    // s0 for data.
    const char* s0;  // the first two strings, never null
    const char* s1;
};

// One row per frame type a client answers the listener's requests with: the
// trace of its arrival (under its category, naming its ID), where its tag
// comes from, and what is done with it: what is removed before the
// callback, the callback and its traces.
struct CMirelApiListenerThreadSelector::AnswerDecoder {
    int type;
    const char* category;
    const char* idName;
    // Runs before the tag is looked for, so an answer that is then dropped still leaves a trace of
    // its arrival.
    void (*traceReceipt)(const char* category, const char* idName, const MirelApiFrameBody& body);
    MirelApiAnswerTag tag;
    // A plain function pointer: a lambda placed here cannot capture, and has to get what it needs
    // from the Answer.
    void (*deliver)(const Answer& answer);
};

// Searches the table in order and returns null when the type has no row. The table is static, so
// the pointer stays valid after the return. To support a new answer type, add a row here; the type
// must also pass the listener's check in dispatch, or it will not get this far.
const CMirelApiListenerThreadSelector::AnswerDecoder* CMirelApiListenerThreadSelector::answerDecoder(
    int type) {
    static const AnswerDecoder kDecoders[] = {
        {MIRELAPI_MSG_SUBMIT_RESP,
         "MIRELAPI_RX_SUBMIT_A",
         "TID",
         ResponseReceived,
         {MIRELAPI_TAG_TRANSACTION, "m_ConnectionManager.getTag() failed. Unknown TID!"},
         [](const Answer& a) {
             const MirelApiFrameBody& body = a.body;
             MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                           "calling [onSubmitResponse] TID[%d] reply[%d] replyBytes[%d] replyCode[%d] "
                           "MarketReply[%s] spec[%s] tag[%d]",
                           body.id, body.reply, body.bytes, body.replyCode, a.s0, a.s1, a.tag);
             // Submit responses and transaction statuses remove nothing in this table, whatever
             // their reply or status is.
             MirelApiGuarded("CMirelApiListenerThreadSelector::onSubmitResponse", [&] {
                 a.eventManager->onSubmitResponse(body.id, body.reply, body.dataType, body.data, body.bytes,
                                                  body.replyCode, a.s0, a.s1, a.tag);
             });
             MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBMIT_A",
                           "TID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] spec[%s] tag[%d]",
                           body.id, body.reply, body.bytes, body.replyCode, a.s0, a.s1, a.tag);
         }},
        {MIRELAPI_MSG_TID_STATUS,
         "MIRELAPI_RX_TID_STATUS",
         "TID",
         StatusReceived,
         {MIRELAPI_TAG_TRANSACTION, "g_MirelApiTransactionManager.getTag() failed. Unknown ID"},
         [](const Answer& a) {
             const MirelApiFrameBody& body = a.body;
             MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                           "calling [onTransactionStatus] TID[%d] status[%d] tag[%d]", body.id, body.status,
                           a.tag);
             MirelApiGuarded("CMirelApiListenerThreadSelector::onTransactionStatus",
                             [&] { a.eventManager->onTransactionStatus(body.id, body.status, a.tag); });
             MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_TID_STATUS", "TID[%d] status[%d] tag[%d]",
                           body.id, body.status, a.tag);
         }},
        {MIRELAPI_MSG_SUBSCRIBE_RESP, "MIRELAPI_RX_SUBSCRIBE_A", "SID", ResponseReceived, kSubscriptionTag,
         [](const Answer& a) {
             const MirelApiFrameBody& body = a.body;
             // A reply of 0 is a rejection: the subscription is destroyed before the application
             // hears of it. The tag was read earlier and travels in the Answer, so the callback
             // still gets it. With another reply the SID stays and its data can be delivered.
             if (body.reply == 0) {
                 MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                               "Server rejected subscription request; I remove SID[%d] ", body.id);
                 MirelApiListenerSubscriptions().destroyApiTCPSubscription(body.id);
             }
             callBackSubscribeResponse(a.eventManager, body.id, body.reply, body.dataType, body.data,
                                       body.bytes, body.replyCode, a.s0, a.s1, a.tag);
         }},
        {MIRELAPI_MSG_SUBSCRIBE_DATA, "MIRELAPI_RX_SUBSCRIBE_DATA", "SID",
         [](const char* category, const char* idName, const MirelApiFrameBody& body) {
             MirelApiTrace(MIRELAPI_TRACE_DEBUG, category, "%s[%d] class[%s] dataType[%d] dataSize[%d]",
                           idName, body.id, BodyString(body, 0), body.dataType, body.bytes);
         },
         kSubscriptionTag,
         [](const Answer& a) {
             const MirelApiFrameBody& body = a.body;
             MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                           "calling [onSubscribeData] SID[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]",
                           body.id, a.s0, body.dataType, body.bytes, a.tag);
             MirelApiGuarded("CMirelApiListenerThreadSelector::onSubscribeData", [&] {
                 a.eventManager->onSubscribeData(body.id, a.s0, body.dataType, body.data, body.bytes, a.tag);
             });
             MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_DATA",
                           "SID[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]", body.id, a.s0,
                           body.dataType, body.bytes, a.tag);
         }},
        {MIRELAPI_MSG_SID_STATUS, "MIRELAPI_RX_SID_STATUS", "SID", StatusReceived, kSubscriptionTag,
         [](const Answer& a) {
             // This row removes nothing itself, whatever the status says; the SID goes only with a
             // rejected subscribe or an accepted unsubscribe.
             callBackSubscriptionStatus(a.eventManager, a.body.id, a.body.status, a.tag);
         }},
        {MIRELAPI_MSG_UNSUBSCRIBE_RESP, "MIRELAPI_RX_UNSUBSCRIBE_A", "SID", ResponseReceived,
         kSubscriptionTag,
         [](const Answer& a) {
             const MirelApiFrameBody& body = a.body;
             // The reverse of the subscribe row: here it is the accepting reply, 1, that removes
             // the SID. With a reply of 0 the subscription is kept, and data that still arrives
             // continues to find its tag.
             if (body.reply == 1) {
                 MirelApiTrace(MIRELAPI_TRACE_DETAILED, MIRELAPI_CATEGORY,
                               "Server accepted unsubscribe request; I remove SID[%d] ", body.id);
                 MirelApiListenerSubscriptions().destroyApiTCPSubscription(body.id);
             }
             MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                           "calling [onUnsubscribeResponse] SID[%d] reply[%d] replyBytes[%d] replyCode[%d] "
                           "MarketReply[%s] spec[%s] tag[%d]",
                           body.id, body.reply, body.bytes, body.replyCode, a.s0, a.s1, a.tag);
             MirelApiGuarded("CMirelApiListenerThreadSelector::onUnsubscribeResponse", [&] {
                 a.eventManager->onUnsubscribeResponse(body.id, body.reply, body.dataType, body.data,
                                                       body.bytes, body.replyCode, a.s0, a.s1, a.tag);
             });
             MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_UNSUBSCRIBE_RESP",
                           "SID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] spec[%s] tag[%d]",
                           body.id, body.reply, body.bytes, body.replyCode, a.s0, a.s1, a.tag);
         }},
        {MIRELAPI_MSG_INQUIRE_RESP, "MIRELAPI_RX_INQUIRE_A", "ID", ResponseReceived, kInquiryTag,
         [](const Answer& a) {
             const MirelApiFrameBody& body = a.body;
             if (body.reply == 0) {
                 MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                               "Server rejected inquiry request; I remove ID[%d] ", body.id);
                 // An inquiry is recorded in two places, the subscription manager and this
                 // selector's map of connections, and both entries have to go together.
                 MirelApiListenerSubscriptions().destroyApiTCPInquiry(body.id);
                 a.selector.forgetInquiry(body.id);
             }
             callBackInquireResponse(a.eventManager, body.id, body.reply, body.dataType, body.data,
                                     body.bytes, body.replyCode, a.s0, a.s1, a.tag);
         }},
        {MIRELAPI_MSG_INQUIRE_DATA, "MIRELAPI_RX_INQUIRE_DATA", "ID",
         [](const char* category, const char* idName, const MirelApiFrameBody& body) {
             MirelApiTrace(MIRELAPI_TRACE_DEBUG, category,
                           "%s[%d] chain[%d] class[%s] dataType[%d] dataSize[%d]", idName, body.id,
                           body.chain, BodyString(body, 0), body.dataType, body.bytes);
         },
         kInquiryTag,
         [](const Answer& a) {
             const MirelApiFrameBody& body = a.body;
             // Any chain value other than MIRELAPI_CHAIN_CONTINUE ends the inquiry. Of three
             // frames marked continue, continue and end, the first two leave the ID in place and
             // the third removes it. A fourth frame for that ID then fails in inquiryTag and is
             // dropped.
             if (body.chain != MIRELAPI_CHAIN_CONTINUE) {
                 MirelApiTrace(MIRELAPI_TRACE_DETAILED, MIRELAPI_CATEGORY, "chain end; I remove ID[%d] ",
                               body.id);
                 MirelApiListenerSubscriptions().destroyApiTCPInquiry(body.id);
                 a.selector.forgetInquiry(body.id);
             }
             // The callback comes after the removal. If the application sends a new inquiry under
             // the same ID from within it, that new entry is not erased afterwards.
             callBackInquireData(a.eventManager, body.id, a.s0, body.dataType, body.data, body.bytes,
                                 body.chain, a.tag);
         }},
    };
    for (const AnswerDecoder& decoder : kDecoders) {
        if (decoder.type == type) {
            return &decoder;
        }
    }
    return nullptr;
}

// Takes an answer through its row: event manager, receipt trace, tag, then delivery. Every failure
// on the way drops this answer only and leaves the connection open.
void CMirelApiListenerThreadSelector::onAnswer(int32_t connID, const MirelApiFrameBody& body) {
    const AnswerDecoder* row = answerDecoder(body.type);
    if (row == nullptr) {
        return;
    }
    const char* name = MirelApiFrameHandlerName(body.type);
    int32_t tag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    // The tag filled in here is the connection's; the lookup of the answer's own tag below writes
    // to the same variable before it is delivered.
    if (!m_registry.getEventManager(connID, &tag, &eventManager) || eventManager == nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_ConnectionManager.getEventManager() failed. Bug fixing is required "
                      "[CMirelApiListenerThreadSelector::%s]",
                      name);
        return;
    }
    row->traceReceipt(row->category, row->idName, body);
    // An answer whose ID has no tag for this connection is dropped, traced
    // with the lookup that failed.
    const auto subscription = [&](int32_t SID, int32_t* found) {
        // Binds the sender's ID to the lookup, so a client cannot have an answer delivered for a
        // subscription that belongs to another connection.
        return subscriptionTag(connID, SID, found);
    };
    const auto inquiry = [&](int32_t ID, int32_t* found) { return inquiryTag(connID, ID, found); };
    if (!MirelApiFindAnswerTag(row->tag, connID, body.id, subscription, inquiry,
                               "CMirelApiListenerThreadSelector", name, &tag)) {
        return;
    }
    // What the row removes is removed inside deliver, after the tag was found; removing it any
    // earlier would make the lookup above fail.
    row->deliver(Answer{*this, body, eventManager, tag, BodyString(body, 0), BodyString(body, 1)});
}

// Handles the client's notice that it has enabled compression. It changes how this connection is
// received; the listener's own sending is switched separately, by enableCompression.
void CMirelApiListenerThreadSelector::OnCompressionEnabled(CMirelApiTCPConnection& record) {
    const int32_t connID = record.connectionID();
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_ENABLE_COMPRESSION",
                  "conn[%d] [CMirelApiListenerThreadSelector::OnCompressionEnabled()]", connID);
    // Passing false turns Nagle's algorithm back on, so small writes may be gathered into fewer
    // packets. A failure affects only efficiency and is traced, not treated as an error of the
    // connection.
    if (!record.socket().SetTCPNoDelay(false)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "SetTCPNoDelay(false) failed. [CMirelApiListenerThreadSelector::OnCompressionEnabled]");
    }
    // Done whatever became of the socket option, because the receiving side has to follow the
    // client's notice in any case.
    m_registry.enableCompressionReceive(connID);
}
