/*
 * Turns a decoded frame into a call on the application's event manager, driven by a constant table
 * with a row per forwarded frame type. A caller finds the row by frame type, can trace the arrival
 * with it, and hands the same row to the delivery, which runs the row's lambda between two traces.
 * The flag withClass selects the longer trace format in both places, so it has to agree with the
 * arguments that the row's lambda passes on.
 */
#include "request_decoding.h"

#include "message.h"
#include "mirelapi/mirelapi.h"
#include "trace.h"

namespace {

// The lambdas capture nothing, which lets them convert to the plain function pointer in call; one
// with a capture would not compile. The strings are positional: swapping the two categories or the
// two ID names still compiles but mislabels the traces.
const MirelApiForwardedRequest kForwardedRequests[] = {
    {MIRELAPI_MSG_SUBMIT_Q, "MIRELAPI_RX_SUBMIT_Q", "clientTID", "MIRELAPI_CB_SUBMIT_Q", "TID", true,
     [](CMirelApiEventManager& events, int32_t connID, const MirelApiFrameBody& body, int32_t tag) {
         events.onSubmitRequest(connID, body.id, BodyString(body, 0), body.dataType, body.data, body.bytes,
                                tag);
     }},
    {MIRELAPI_MSG_DESTROY_TID, "MIRELAPI_RX_DESTROY_TID", "clientTID", "MIRELAPI_CB_DESTROY_TID_Q", "TID",
     false,
     [](CMirelApiEventManager& events, int32_t connID, const MirelApiFrameBody& body, int32_t tag) {
         events.onDestroyTransactionRequest(connID, body.id, tag);
     }},
    {MIRELAPI_MSG_SUBSCRIBE_Q, "MIRELAPI_RX_SUBSCRIBE_Q", "clientSID", "MIRELAPI_CB_SUBSCRIBE_Q", "SID", true,
     [](CMirelApiEventManager& events, int32_t connID, const MirelApiFrameBody& body, int32_t tag) {
         events.onSubscribeRequest(connID, body.id, BodyString(body, 0), body.dataType, body.data, body.bytes,
                                   tag);
     }},
    {MIRELAPI_MSG_UNSUBSCRIBE_Q, "MIRELAPI_RX_UNSUBSCRIBE_Q", "clientSID", "MIRELAPI_CB_UNSUBSCRIBE_Q", "SID",
     false,
     [](CMirelApiEventManager& events, int32_t connID, const MirelApiFrameBody& body, int32_t tag) {
         events.onUnsubscribeRequest(connID, body.id, tag);
     }},
    {MIRELAPI_MSG_INQUIRE_Q, "MIRELAPI_RX_INQUIRE_Q", "clientInquireID", "MIRELAPI_CB_INQUIRE_Q", "ID", true,
     [](CMirelApiEventManager& events, int32_t connID, const MirelApiFrameBody& body, int32_t tag) {
         events.onInquireRequest(connID, body.id, BodyString(body, 0), body.dataType, body.data, body.bytes,
                                 tag);
     }},
};

}  // namespace

// The result points into the static table, so it stays valid for the whole run and must not be
// freed. The first match wins, so a second row with the same type would never be reached.
const MirelApiForwardedRequest* MirelApiFindForwardedRequest(int type) {
    for (const MirelApiForwardedRequest& request : kForwardedRequests) {
        if (request.type == type) {
            return &request;
        }
    }
    return nullptr;
}

void MirelApiTraceForwardedRequest(const MirelApiForwardedRequest& request, const MirelApiFrameBody& body) {
    // With ID 7, a destroy row prints clientTID[7] here, while its callback traces call the same
    // ID TID[7].
    if (request.withClass) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, request.receiptCategory,
                      "%s[%d] class[%s] dataType[%d] dataSize[%d]", request.receiptIdName, body.id,
                      BodyString(body, 0), body.dataType, body.bytes);
    } else {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, request.receiptCategory, "%s[%d]", request.receiptIdName,
                      body.id);
    }
}

void MirelApiDeliverRequest(const char* owner, const char* handler, const MirelApiForwardedRequest& request,
                            CMirelApiEventManager& eventManager, int32_t connID,
                            const MirelApiFrameBody& body, int32_t tag) {
    const char* idName = request.idName;
    // Read once and used again in the trace after the callback, so the body must stay intact until
    // this function returns.
    const char* className = BodyString(body, 0);
    if (request.withClass) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "calling [%s] conn[%d] %s[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]", handler,
                      connID, idName, body.id, className, body.dataType, body.bytes, tag);
    } else {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "calling [%s] conn[%d] %s[%d] tag[%d]",
                      handler, connID, idName, body.id, tag);
    }
    // The handler ends with void and the exception is swallowed, so the caller can't tell a failed
    // callback from a good one; only the error trace shows it.
    try {
        request.call(eventManager, connID, body, tag);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s::%s", owner, handler);
    }
    // Reached after an exception too, so this trace says that the callback was made, not that it
    // succeeded.
    if (request.withClass) {
        MirelApiTrace(MIRELAPI_TRACE_INFO, request.callbackCategory,
                      "conn[%d] %s[%d] class[%s] dataType[%d] dataSize[%d] tag[%d]", connID, idName, body.id,
                      className, body.dataType, body.bytes, tag);
    } else {
        MirelApiTrace(MIRELAPI_TRACE_INFO, request.callbackCategory, "conn[%d] %s[%d] tag[%d]", connID,
                      idName, body.id, tag);
    }
}
