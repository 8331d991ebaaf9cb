// The read path of a client connection thread and what it does with each
// frame its server sends: what a readable connection has is taken without
// waiting and each whole frame checked and dispatched by type, a request
// the server forwards through the table both sides share
// (request_decoding.h), an answer, status or data frame through this side's
// table below: its arrival's trace, where its tag comes from, what is
// removed before the callback, and the callback with its traces.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "api_factory.h"
#include "api_instance.h"
#include "callbacks.h"
#include "client_thread.h"
#include "answer_tags.h"
#include "frame_parser.h"
#include "request_decoding.h"
#include "kordo/platform.h"
#include "globals.h"
#include "trace.h"
#include "transaction_manager.h"

namespace {

// The decimal value of a service's application code; 0 for a text that is
// not a number, clamped to the int range.
int ApplicationID(const char* text) {
    // strtol must not be given a null pointer, so a missing text gives 0 here, the same result as
    // a text without digits.
    if (text == nullptr) {
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // strtol leaves end at the start when it converts nothing, so "abc" gives 0. Trailing
    // characters are not looked at: "12x" gives 12. A caller cannot tell a real "0" from a text
    // that is no number.
    if (end == text) {
        return 0;
    }
    // Where long has 64 bits, "3000000000" arrives here as 3000000000 and becomes 2147483647.
    // Where long has 32 bits, strtol has already stopped at the same limits. Either way the cast
    // at the end loses nothing.
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// An application callback made straight from a decoder: its exception stops
// here, traced with the decoder's name.
template <class Call>
void Deliver(const char* decoder, Call&& call) {
    // The call runs on this thread before Deliver returns, so callers may capture their locals by
    // reference. Since the exception goes no further, the caller carries on with its next
    // statement: the MIRELAPI_CB_ trace that follows a Deliver is written even when the callback
    // threw.
    try {
        call();
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "CMirelApiClientThreadTCP::%s",
                      decoder);
    }
}

// An answer, status or data frame from the server on its way to the
// application, its tag found.
struct ClientAnswer {
    int32_t connID;
    // Refers to the body that dispatch holds on its stack, so it is valid only until deliver
    // returns.
    const MirelApiFrameBody& body;
    CMirelApiEventManager* eventManager;
    // Not owned. decodeAnswer holds a CMirelApiUse on the object for as long as deliver runs.
    CMirelApiInstance* api;
    // The object's ID for traces only; no lookup is made with it.
    long long apiID;
    int32_t tag;
    const char* decoder;
    const char* s0;  // the first two strings, never null
    const char* s1;
};

// One row per frame type the server answers or informs with: the trace of
// its arrival (under its category), where its tag comes from, and what is
// done with it: what is removed before the callback, the callback and its
// traces.
struct ClientAnswerDecoder {
    // The key AnswerDecoder searches by. It must be unique in the table, because the first
    // matching row wins.
    int type;
    const char* category;
    // Runs before the API object is looked up, so a frame that is dropped later still leaves its
    // arrival in the trace.
    void (*traceReceipt)(const char* category, int32_t connID, const MirelApiFrameBody& body);
    // Names the lookup that gives the callback's tag, with the text to trace when that lookup
    // fails.
    MirelApiAnswerTag tag;
    // A plain function pointer: the lambdas in the table can capture nothing, so whatever a row
    // needs has to travel in ClientAnswer.
    void (*deliver)(const ClientAnswer& answer);
};

// Shared by the four response rows (submit, subscribe, unsubscribe, inquire), whose bodies have
// the market's reply code as string 0 and the spec as string 1. Of the payload only type and size
// are traced, not its content.
void ResponseReceived(const char* category, int32_t connID, const MirelApiFrameBody& body) {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, category,
                  "connID[%d] ID[%d] reply[%d] replyCode[%d] marketReplyCode[%s] spec[%s] dataType[%d] "
                  "dataSize[%d]",
                  connID, body.id, body.reply, body.replyCode, BodyString(body, 0), BodyString(body, 1),
                  body.dataType, body.bytes);
}

// Shared by the transaction and the subscription status rows, whose bodies carry just an ID and a
// status.
void StatusReceived(const char* category, int32_t connID, const MirelApiFrameBody& body) {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, category, "connID[%d] ID[%d] status[%d]", connID, body.id,
                  body.status);
}

// For frames answered with the connection's own tag, which decodeAnswer already has from
// getEventManager. There is no text for a failed lookup, hence the nullptr.
constexpr MirelApiAnswerTag kConnectionTag{MIRELAPI_TAG_CONNECTION, nullptr};
// Used by the subscribe answer and by subscription data. The SID status row looks in the same
// place but has its own failure text.
constexpr MirelApiAnswerTag kSubscriptionTag{MIRELAPI_TAG_SUBSCRIPTION,
                                             "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID"};
constexpr MirelApiAnswerTag kInquiryTag{MIRELAPI_TAG_INQUIRY,
                                        "m_SubscriptionManager.getInquiryTag() failed. Unknown ID"};

// A new frame type needs a row here and must also pass MirelApiAcceptsFrameType in dispatch, which
// is asked first. The order of the rows has no effect as long as each type appears once.
const ClientAnswerDecoder kAnswerDecoders[] = {
    {MIRELAPI_MSG_SERVICE_OP_STATUS, "MIRELAPI_RX_SERVICE_OP_STATUS",
     [](const char* category, int32_t connID, const MirelApiFrameBody& body) {
         // The string positions are fixed by the frame: 0 application code, 1 server, 2 resource,
         // 3 member, 4 operator. Server and operator are only traced; the callback below gets the
         // other three.
         MirelApiTrace(
             MIRELAPI_TRACE_DEBUG, category,
             "connID[%d] applicationCode[%s] server[%s] resource[%s] member[%s] operator[%s] status[%d]",
             connID, BodyString(body, 0), BodyString(body, 1), BodyString(body, 2), BodyString(body, 3),
             BodyString(body, 4), body.status);
     },
     kConnectionTag,
     [](const ClientAnswer& a) {
         const MirelApiFrameBody& body = a.body;
         // The raw string is passed, without BodyString, because ApplicationID itself turns a null
         // into 0.
         const int appID = ApplicationID(body.strings[0]);
         // String 2, traced as resource on arrival, is what the application receives as the
         // market.
         const char* market = BodyString(body, 2);
         const char* member = BodyString(body, 3);
         MirelApiTrace(
             MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
             "calling [onServiceOperationalStatus] Api[%lld] appID[%d] market[%s] member[%s] status[%d] "
             "tag[%d]",
             a.apiID, appID, market, member, body.status, a.tag);
         Deliver(a.decoder, [&] {
             a.eventManager->onServiceOperationalStatus(body.status, appID, market, member, a.tag);
         });
         MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SERVICE_STATUS",
                       "Api[%lld] appID[%d] market[%s] member[%s] status[%d] tag[%d]", a.apiID, appID, market,
                       member, body.status, a.tag);
     }},
    {MIRELAPI_MSG_CONTEXT_STATUS, "MIRELAPI_RX_CONTEXT_STATUS",
     [](const char* category, int32_t connID, const MirelApiFrameBody& body) {
         MirelApiTrace(MIRELAPI_TRACE_DEBUG, category, "connID[%d] market[%s] context[%s] status[%d]", connID,
                       BodyString(body, 0), BodyString(body, 1), body.status);
     },
     kConnectionTag,
     [](const ClientAnswer& a) {
         MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                       "calling [onGatewayContextStatus] Api[%lld] market[%s] context[%s] status[%d] tag[%d]",
                       a.apiID, a.s0, a.s1, a.body.status, a.tag);
         // Market and context reach the traces only; the application is given the status and the
         // tag.
         Deliver(a.decoder, [&] { a.eventManager->onGatewayContextStatus(a.body.status, a.tag); });
         MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SERVICE_STATUS",
                       "Api[%lld] market[%s] context[%s] status[%d] tag[%d]", a.apiID, a.s0, a.s1,
                       a.body.status, a.tag);
     }},
    {MIRELAPI_MSG_SUBMIT_RESP,
     "MIRELAPI_RX_SUBMIT_A",
     ResponseReceived,
     {MIRELAPI_TAG_TRANSACTION, "m_ConnectionManager.getTag() failed. Unknown TID!"},
     [](const ClientAnswer& a) {
         const MirelApiFrameBody& body = a.body;
         MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                       "calling [onSubmitResponse] Api[%lld] TID[%d] reply[%d] replyBytes[%d] replyCode[%d] "
                       "MarketReply[%s] spec[%s] tag[%d]",
                       a.apiID, body.id, body.reply, body.bytes, body.replyCode, a.s0, a.s1, a.tag);
         // The payload and strings are handed over as pointers taken from the body of the frame
         // being dispatched. That body ends with dispatch, so nothing on this path may keep them
         // for later use.
         Deliver(a.decoder, [&] {
             a.eventManager->onSubmitResponse(body.id, body.reply, body.dataType, body.data, body.bytes,
                                              body.replyCode, a.s0, a.s1, a.tag);
         });
         MirelApiTrace(
             MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBMIT_A",
             "Api[%lld] TID[%d] reply[%d] dataType[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] "
             "spec[%s] tag[%d]",
             a.apiID, body.id, body.reply, body.dataType, body.bytes, body.replyCode, a.s0, a.s1, a.tag);
     }},
    {MIRELAPI_MSG_TID_STATUS,
     "MIRELAPI_RX_TID_STATUS",
     StatusReceived,
     {MIRELAPI_TAG_TRANSACTION, "g_MirelApiTransactionManager.getTag() failed. Unknown ID"},
     [](const ClientAnswer& a) {
         const MirelApiFrameBody& body = a.body;
         MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                       "calling [onTransactionStatus] Api[%lld] TID[%d] status[%d] tag[%d]", a.apiID, body.id,
                       body.status, a.tag);
         // Nothing is removed for a transaction, whatever its status: this row only reports.
         Deliver(a.decoder, [&] { a.eventManager->onTransactionStatus(body.id, body.status, a.tag); });
         MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_TID_STATUS", "Api[%lld] TID[%d] status[%d] tag[%d]",
                       a.apiID, body.id, body.status, a.tag);
     }},
    {MIRELAPI_MSG_SUBSCRIBE_RESP, "MIRELAPI_RX_SUBSCRIBE_A", ResponseReceived, kSubscriptionTag,
     [](const ClientAnswer& a) {
         const MirelApiFrameBody& body = a.body;
         // A refused subscription is removed before the application hears of it. The tag is still
         // right, because decodeAnswer copied it into the answer before calling deliver; looking
         // it up after the removal would come too late. A reply other than MIRELAPI_FAILED leaves
         // the subscription in place for its data frames.
         if (body.reply == MIRELAPI_FAILED) {
             MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                           "Server rejected subscription request; I remove SID[%d] ", body.id);
             a.api->subscriptions().destroyApiTCPSubscription(body.id);
         }
         // No Deliver around this helper: an exception that leaves it is caught and traced in
         // dispatch.
         callBackSubscribeResponse(a.eventManager, body.id, body.reply, body.dataType, body.data, body.bytes,
                                   body.replyCode, a.s0, a.s1, a.tag);
     }},
    {MIRELAPI_MSG_SUBSCRIBE_DATA, "MIRELAPI_RX_SUBSCRIBE_DATA",
     [](const char* category, int32_t connID, const MirelApiFrameBody& body) {
         MirelApiTrace(MIRELAPI_TRACE_DEBUG, category,
                       "connID[%d] SID[%d] class[%s] dataType[%d] dataSize[%d]", connID, body.id,
                       BodyString(body, 0), body.dataType, body.bytes);
     },
     kSubscriptionTag,
     [](const ClientAnswer& a) {
         const MirelApiFrameBody& body = a.body;
         MirelApiTrace(
             MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
             "calling [onSubscribeData] Api[%lld] SID[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]",
             a.apiID, body.id, a.s0, body.dataType, body.bytes, a.tag);
         Deliver(a.decoder, [&] {
             a.eventManager->onSubscribeData(body.id, a.s0, body.dataType, body.data, body.bytes, a.tag);
         });
         MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_DATA",
                       "Api[%lld] SID[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]", a.apiID, body.id,
                       a.s0, body.dataType, body.bytes, a.tag);
     }},
    {MIRELAPI_MSG_SID_STATUS,
     "MIRELAPI_RX_SID_STATUS",
     StatusReceived,
     {MIRELAPI_TAG_SUBSCRIPTION, "m_SubscriptionManager.getTag() failed. Unknown ID"},
     [](const ClientAnswer& a) {
         callBackSubscriptionStatus(a.eventManager, a.body.id, a.body.status, a.tag);
     }},
    {MIRELAPI_MSG_UNSUBSCRIBE_RESP, "MIRELAPI_RX_UNSUBSCRIBE_A", ResponseReceived, kConnectionTag,
     [](const ClientAnswer& a) {
         const MirelApiFrameBody& body = a.body;
         // The reverse of the subscribe answer: here success removes the subscription and a
         // refusal keeps it, so its data frames still find their tag. The tag of this answer is
         // the connection's, not the subscription's, so the answer is delivered even if the SID is
         // no longer known.
         if (body.reply == MIRELAPI_OK) {
             MirelApiTrace(MIRELAPI_TRACE_DETAILED, MIRELAPI_CATEGORY,
                           "Server accepted unsubscribe request; I remove SID[%d] ", body.id);
             a.api->subscriptions().destroyApiTCPSubscription(body.id);
         }
         MirelApiTrace(
             MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
             "calling [onUnsubscribeResponse] Api[%lld] SID[%d] reply[%d] dataType[%d] replyBytes[%d] "
             "replyCode[%d] MarketReply[%s] spec[%s] tag[%d]",
             a.apiID, body.id, body.reply, body.dataType, body.bytes, body.replyCode, a.s0, a.s1, a.tag);
         Deliver(a.decoder, [&] {
             a.eventManager->onUnsubscribeResponse(body.id, body.reply, body.dataType, body.data, body.bytes,
                                                   body.replyCode, a.s0, a.s1, a.tag);
         });
         MirelApiTrace(
             MIRELAPI_TRACE_INFO, "MIRELAPI_CB_UNSUBSCRIBE_RESP",
             "Api[%lld] SID[%d] reply[%d] dataType[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] "
             "spec[%s] tag[%d]",
             a.apiID, body.id, body.reply, body.dataType, body.bytes, body.replyCode, a.s0, a.s1, a.tag);
     }},
    {MIRELAPI_MSG_INQUIRE_RESP, "MIRELAPI_RX_INQUIRE_A", ResponseReceived, kInquiryTag,
     [](const ClientAnswer& a) {
         const MirelApiFrameBody& body = a.body;
         // Only a refusal ends the inquiry at this point. After an accepted one the entry has to
         // stay, because each MIRELAPI_MSG_INQUIRE_DATA frame finds its tag through it; the data
         // row removes it at the end of the chain.
         if (body.reply == MIRELAPI_FAILED) {
             MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                           "Server rejected inquiry request; I remove ID[%d] ", body.id);
             a.api->subscriptions().destroyApiTCPInquiry(body.id);
         }
         callBackInquireResponse(a.eventManager, body.id, body.reply, body.dataType, body.data, body.bytes,
                                 body.replyCode, a.s0, a.s1, a.tag);
     }},
    {MIRELAPI_MSG_INQUIRE_DATA, "MIRELAPI_RX_INQUIRE_DATA",
     [](const char* category, int32_t connID, const MirelApiFrameBody& body) {
         MirelApiTrace(MIRELAPI_TRACE_DEBUG, category,
                       "connID[%d] ID[%d] chain[%d] class[%s] dataType[%d] dataSize[%d]", connID, body.id,
                       body.chain, BodyString(body, 0), body.dataType, body.bytes);
     },
     kInquiryTag,
     [](const ClientAnswer& a) {
         const MirelApiFrameBody& body = a.body;
         // Any chain value but MIRELAPI_CHAIN_CONTINUE ends the inquiry. With three frames of
         // which the first two say continue, the entry survives those two and goes with the third,
         // just before its callback. The tag was copied earlier, so the last frame is still
         // delivered with it; a fourth frame for the same ID would have no entry left to take a
         // tag from.
         if (body.chain != MIRELAPI_CHAIN_CONTINUE) {
             MirelApiTrace(MIRELAPI_TRACE_DETAILED, MIRELAPI_CATEGORY, "chain end; I remove ID[%d] ",
                           body.id);
             a.api->subscriptions().destroyApiTCPInquiry(body.id);
         }
         callBackInquireData(a.eventManager, body.id, a.s0, body.dataType, body.data, body.bytes, body.chain,
                             a.tag);
     }},
    {MIRELAPI_MSG_SERVICE_CONN_STATUS, "MIRELAPI_RX_SERVICE_CONN_STATUS",
     [](const char* category, int32_t connID, const MirelApiFrameBody& body) {
         MirelApiTrace(MIRELAPI_TRACE_DEBUG, category, "connID[%d] status[%d]", connID, body.status);
     },
     kConnectionTag,
     [](const ClientAnswer& a) {
         // This row passes the API object along as well as its event manager, since the helper
         // asks for both.
         callBackServiceConnectionStatus(a.api, a.eventManager, a.body.status, a.tag);
     }},
};

// Returns a pointer into the static table, so it stays valid and must not be freed, or nullptr
// when no row has the type. The search is linear, which is enough for a table this short.
const ClientAnswerDecoder* AnswerDecoder(int type) {
    for (const ClientAnswerDecoder& decoder : kAnswerDecoders) {
        if (decoder.type == type) {
            return &decoder;
        }
    }
    return nullptr;
}

}  // namespace

unsigned long CMirelApiClientThreadTCP::ioTimeoutMs() const {
    // Bounded by the keep-alive time-out: a peer that takes no bytes, or
    // sends half a frame, for that long is as good as silent.
    const int keepAliveTimeout = MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs();
    // The test for a positive value matters for 0: without it the minimum would be 0 and sends
    // would get no time at all. With a keep-alive time-out of 5000, the result is 5000 or
    // MIRELAPI_CLIENT_IO_TIMEOUT_MS, whichever is smaller. The template argument is spelled out
    // because the two values have different types.
    return keepAliveTimeout > 0 ? std::min<unsigned long>(MIRELAPI_CLIENT_IO_TIMEOUT_MS, keepAliveTimeout)
                                : MIRELAPI_CLIENT_IO_TIMEOUT_MS;
}

// Reads through m_reader, which calls back onFrame on this object for each whole frame. Only a
// failed read is handled here; a connection closed by a frame's own handling has already been
// ended through doCloseConnection.
void CMirelApiClientThreadTCP::serveReadable(CMirelApiTCPConnection& record) {
    const int32_t connID = record.connectionID();
    // The connection may have ended between being found readable and its turn here; reading on
    // would handle frames of a connection already given up.
    if (isEnded(connID)) {
        return;
    }
    try {
        // Declared outside the block below so that the send pass is finished, with the answers it
        // gathered, before the outcome is looked at and the socket possibly shut down.
        MirelApiReadPass pass;
        {
            // Answers made while more of what was read waits leave together.
            const CMirelApiSendPass sends(record);
            pass = m_reader.readAvailable(record, *this);
        }
        if (pass.outcome != MIRELAPI_READ_FAILED) {
            return;
        }
        // These two faults get a trace of their own, with the length the frame announced. Other
        // failed reads add none here and go straight to the same close below.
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
        // The socket is shut down first, while the record is at hand; reporting the loss then
        // needs nothing but the ID.
        record.shutdownSocket();
        connectionLost(connID);
    } catch (...) {
        // The exception stops here, so one connection's trouble does not reach the caller. This
        // handler itself does not close the connection.
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiClientThreadTCP::receiveFrom");
    }
}

// The result tells the reader whether to go on with the next frame: false once handling this one
// has ended the connection, for instance on an invalid message.
bool CMirelApiClientThreadTCP::onFrame(CMirelApiTCPConnection& record, char* frame, int32_t length) {
    // Copied before dispatch, which may end the connection, so that the final check needs only the
    // number and not the record.
    const int32_t connID = record.connectionID();
    // Done before the type is looked at, so any whole frame counts as a sign of life, even one
    // that dispatch then drops.
    m_registry.updateKeepAliveTime(connID);
    dispatch(connID, record, frame, length);
    return !isEnded(connID);
}

// Finds connections whose peer began a frame and did not finish it within ioTimeoutMs(). They
// would not come up in serveReadable, as nothing more arrives on them. One clock reading and one
// deadline serve the whole pass, so all records are measured alike.
void CMirelApiClientThreadTCP::closeOverdueFrames(const std::vector<CMirelApiTCPConnection*>& polled) {
    const int64_t now = Kordo::MonotonicMs();
    const unsigned long deadline = ioTimeoutMs();
    for (CMirelApiTCPConnection* record : polled) {
        int64_t elapsed = 0;
        const int32_t connID = record->connectionID();
        // Ended connections are skipped first, so a loss is not reported a second time.
        // frameOverdue fills elapsed, which is used only for the trace.
        if (!isEnded(connID) && CMirelApiConnectionReader::frameOverdue(*record, now, deadline, &elapsed)) {
            CMirelApiConnectionReader::traceOverdue(elapsed, deadline);
            record->shutdownSocket();
            connectionLost(connID);
        }
    }
}

// Handles the server's notice that it will compress from now on: the receiving side of this
// connection must be switched before the next frame is read.
void CMirelApiClientThreadTCP::OnCompressionEnabled(int32_t connID, Kordo::CSocket& socket) {
    bool enabled = false;
    {
        SendLock lock(m_sendMutex);
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, "MIRELAPI_RX_ENABLE_COMPRESSION",
                      "[CMirelApiClientThreadTCP::OnCompressionEnabled()]");
        // Lets the system gather small writes again. A failure costs only efficiency, so it is
        // traced and the switch goes on.
        if (!socket.SetTCPNoDelay(false)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "SetTCPNoDelay(false) failed. [CMirelApiClientThreadTCP::OnCompressionEnabled]");
        }
        // The result is carried out of the block so that a failure closes the connection with
        // m_sendMutex released.
        enabled = m_registry.enableCompressionReceive(connID);
    }
    // Everything after this frame comes deflated: without a stream to read
    // it, the connection cannot go on.
    if (!enabled) {
        doCloseConnection(connID);
    }
}

// Sorts one whole frame: refused types first, then the compression notice, then a checked body
// that goes to decodeRequest or decodeAnswer. Its exits differ in weight: some drop the frame,
// others close the connection, and onFrame learns which through isEnded.
void CMirelApiClientThreadTCP::dispatch(int32_t connID, CMirelApiTCPConnection& record, char* frame,
                                        int32_t length) {
    const int type = FrameType(frame);
    // The frame's end is already known, so an unaccepted type can be skipped without losing the
    // place in the stream; the connection stays open.
    if (!MirelApiAcceptsFrameType(MIRELAPI_RECEIVER_CLIENT, type)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Unknowm message. MessageType[%d] [CMirelApiClientThreadTCP::receiveFrom]", type);
        return;
    }
    // Handled before the body is parsed, because it needs only the connection and its socket. It
    // is also outside the try below, so an exception from it ends up in serveReadable.
    if (type == MIRELAPI_MSG_ENABLE_COMPRESSION) {
        OnCompressionEnabled(connID, record.socket());
        return;
    }
    const char* decoder = MirelApiFrameHandlerName(type);
    try {
        MirelApiFrameBody body;
        const MirelApiFrameFault fault = ParseFrameBody(frame, static_cast<size_t>(length), &body);
        // The one parse fault that closes the connection. The faults handled after it cost only
        // this frame, and the following ones are still read.
        if (fault == MIRELAPI_FRAME_INVALID_MESSAGE) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [CMirelApiClientThreadTCP::%s]",
                          type == MIRELAPI_MSG_SUBSCRIBE_DATA ? "Invalid message." : "Invalid message",
                          decoder);
            doCloseConnection(connID);
            return;
        }
        if (fault != MIRELAPI_FRAME_OK) {
            // Chooses the name in the trace: subscription data with a bad data type is traced as
            // OnSubscribeData, anything else under its handler's name.
            const bool capital =
                type == MIRELAPI_MSG_SUBSCRIBE_DATA && fault == MIRELAPI_FRAME_INVALID_DATATYPE;
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [CMirelApiClientThreadTCP::%s]",
                          MirelApiFrameFaultText(fault), capital ? "OnSubscribeData" : decoder);
            return;
        }
        // Nothing is left to do for a keep-alive answer: onFrame has already renewed the
        // connection's time.
        if (type == MIRELAPI_MSG_KEEP_ALIVE_A) {
            MirelApiTrace(MIRELAPI_TRACE_DETAILED, "MIRELAPI_RX_KEEP_ALIVE_A", "ID[%d]", body.id);
            return;
        }
        // The table of forwarded requests is asked first; a type it does not have is taken for an
        // answer and looked up in kAnswerDecoders.
        if (const MirelApiForwardedRequest* request = MirelApiFindForwardedRequest(type)) {
            decodeRequest(connID, *request, body);
        } else {
            decodeAnswer(connID, body);
        }
    } catch (...) {
        // Reached by exceptions from parsing, the lookups and the callbacks not wrapped in
        // Deliver. The frame is lost but the connection stays open.
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "CMirelApiClientThreadTCP::%s",
                      decoder);
    }
}

// Works in a fixed order: row, arrival trace, API object, tag, deliver. Each step can drop the
// frame, and deliver may rely on all of them having succeeded.
void CMirelApiClientThreadTCP::decodeAnswer(int32_t connID, const MirelApiFrameBody& body) {
    const ClientAnswerDecoder* row = AnswerDecoder(body.type);
    // An accepted type without a row is dropped without a trace.
    if (row == nullptr) {
        return;
    }
    const char* decoder = MirelApiFrameHandlerName(body.type);
    row->traceReceipt(row->category, connID, body);

    int32_t tag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    void* owner = nullptr;
    // Fills tag with the connection's tag, which stands unless the row's lookup replaces it
    // further down.
    if (!m_registry.getEventManager(connID, &tag, &eventManager, &owner)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_ConnectionManager.getEventManager() failed. Bug fixing is required "
                      "[CMirelApiClientThreadTCP::%s]",
                      decoder);
        return;
    }
    auto* api = static_cast<CMirelApiInstance*>(owner);
    const long long apiID = Kordo::PtrToTraceId(api);
    // The owner comes as a bare pointer and must not be followed until this guard has confirmed
    // it. The guard lasts to the end of the method, so it covers the callback too.
    CMirelApiUse use(api);
    if (!use) {
        // Its object is gone: so is the connection.
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Api[%lld] [Invalid API] [CMirelApiClientThreadTCP::%s]", apiID, decoder);
        doCloseConnection(connID);
        return;
    }
    // If the object has moved from connection 5 to connection 8, a frame still arriving on 5 is
    // not passed to it: its IDs belong to the old connection.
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
    // Has to come before deliver, which may remove the very entry the tag is read from. The
    // connection's tag goes in through the same variable the answer's tag comes out of.
    if (!MirelApiFindAnswerTag(row->tag, connID, body.id, subscription, inquiry, "CMirelApiClientThreadTCP",
                               decoder, &tag)) {
        return;
    }
    // The values are given in the order of ClientAnswer's members. The object is a temporary that
    // lives until deliver returns.
    row->deliver(ClientAnswer{connID, body, eventManager, api, apiID, tag, decoder, BodyString(body, 0),
                              BodyString(body, 1)});
}

void CMirelApiClientThreadTCP::decodeRequest(int32_t connID, const MirelApiForwardedRequest& request,
                                             const MirelApiFrameBody& body) {
    const char* decoder = MirelApiFrameHandlerName(body.type);
    MirelApiTraceForwardedRequest(request, body);
    // Once the thread is stopping, requests are traced but no longer handed to the application.
    // decodeAnswer makes no such test.
    if (!m_running.load()) {
        return;
    }
    int32_t tag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    void* owner = nullptr;
    // Without an event manager nobody could answer the server's request, and here the connection
    // is closed; decodeAnswer only drops the frame in this case.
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
    // The same test as in decodeAnswer, but the request is dropped without a trace.
    if (api->connectionID() != connID) {
        return;
    }
    // The tag is the connection's: a request starts on the other side, so no earlier call of this
    // application has given it one. The guard above is still held during the callback.
    MirelApiDeliverRequest("CMirelApiClientThreadTCP", decoder, request, *eventManager, connID, body, tag);
}
