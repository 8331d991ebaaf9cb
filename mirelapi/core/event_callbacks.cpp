/*
 * Hands events to the application's event manager, one free function for each kind of event. A
 * null manager ends the call at once, without a trace. Otherwise the arguments reach the manager
 * unchanged, null texts included, while the traces replace a null text through TraceText. The
 * texts are read again for the trace after the callback, so the caller must keep them alive until
 * the function returns.
 */
#include "event_callbacks.h"

#include "mirelapi/mirelapi.h"
#include "trace.h"

void callBackSubscribeResponse(CMirelApiEventManager* eventManager, int SID, int reply, int dataType,
                               const char* data, int bytes, int replyCode, const char* marketReplyCode,
                               const char* spec, int tag) {
    if (eventManager == nullptr) {
        return;
    }
    // Written before the call, so a callback that hangs shows up as this line without its
    // counterpart. Only the size of the data is traced, not its content.
    MirelApiTrace(
        MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
        "calling [onSubscribeResponse] SID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] "
        "spec[%s] tag[%d]",
        SID, reply, bytes, replyCode, TraceText(marketReplyCode), TraceText(spec), tag);
    // The lambda holds the arguments by reference, so it has to run before this function returns;
    // it must not be queued for later.
    MirelApiGuarded("callBackSubscribeResponse", [&] {
        eventManager->onSubscribeResponse(SID, reply, dataType, data, bytes, replyCode, marketReplyCode, spec,
                                          tag);
    });
    // Reached after an exception too, because the guarded call stops it. This line therefore shows
    // that the callback was made, not that the application finished handling the answer.
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SUBSCRIBE_RESP",
                  "SID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] spec[%s] tag[%d]", SID,
                  reply, bytes, replyCode, TraceText(marketReplyCode), TraceText(spec), tag);
}

void callBackUnsubscribeResponse(CMirelApiEventManager* eventManager, int SID, int reply, int dataType,
                                 const char* data, int bytes, int replyCode, const char* marketReplyCode,
                                 const char* spec, int tag) {
    if (eventManager == nullptr) {
        return;
    }
    MirelApiTrace(
        MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
        "calling [onUnsubscribeResponse] SID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] "
        "spec[%s] tag[%d]",
        SID, reply, bytes, replyCode, TraceText(marketReplyCode), TraceText(spec), tag);
    // marketReplyCode and spec go in as they came, so the application can receive null where the
    // trace shows empty brackets.
    MirelApiGuarded("callBackUnsubscribeResponse", [&] {
        eventManager->onUnsubscribeResponse(SID, reply, dataType, data, bytes, replyCode, marketReplyCode,
                                            spec, tag);
    });
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_UNSUBSCRIBE_RESP",
                  "SID[%d] reply[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] spec[%s] tag[%d]", SID,
                  reply, bytes, replyCode, TraceText(marketReplyCode), TraceText(spec), tag);
}

void callBackInquireResponse(CMirelApiEventManager* eventManager, int ID, int reply, int dataType,
                             const char* data, int bytes, int replyCode, const char* marketReplyCode,
                             const char* spec, int tag) {
    if (eventManager == nullptr) {
        return;
    }
    // Unlike the subscribe and unsubscribe traces, this one includes dataType, between reply and
    // bytes. The arguments must follow the order of the format, as nothing converts them.
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "calling [onInquireResponse] ID[%d] reply[%d] dataType[%d] replyBytes[%d] replyCode[%d] "
                  "MarketReply[%s] spec[%s] tag[%d]",
                  ID, reply, dataType, bytes, replyCode, TraceText(marketReplyCode), TraceText(spec), tag);
    MirelApiGuarded("callBackInquireResponse", [&] {
        eventManager->onInquireResponse(ID, reply, dataType, data, bytes, replyCode, marketReplyCode, spec,
                                        tag);
    });
    // Uses only the arguments and not the manager, so nothing here depends on what the callback
    // did to that object.
    MirelApiTrace(
        MIRELAPI_TRACE_INFO, "MIRELAPI_CB_INQUIRE_RESP",
        "ID[%d] reply[%d] dataType[%d] replyBytes[%d] replyCode[%d] MarketReply[%s] spec[%s] tag[%d]", ID,
        reply, dataType, bytes, replyCode, TraceText(marketReplyCode), TraceText(spec), tag);
}

// chain is passed on without a check. For an inquire data frame, ParseFrameBody has already
// limited it to 0 to 3.
void callBackInquireData(CMirelApiEventManager* eventManager, int ID, const char* className, int dataType,
                         const char* data, int bytes, int chain, int tag) {
    if (eventManager == nullptr) {
        return;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "calling [onInquireData] ID[%d] class[%s] dataType[%d] dataSize[%d] chain[%d] tag[%d]", ID,
                  TraceText(className), dataType, bytes, chain, tag);
    MirelApiGuarded("callBackInquireData",
                    [&] { eventManager->onInquireData(ID, className, dataType, data, bytes, chain, tag); });
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_INQUIRE_DATA",
                  "ID[%d] class[%s] dataType[%d] dataSize[%d] chain[%d] tag[%d]", ID, TraceText(className),
                  dataType, bytes, chain, tag);
}

void callBackSubscriptionStatus(CMirelApiEventManager* eventManager, int SID, int status, int tag) {
    if (eventManager == nullptr) {
        return;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "calling [onSubscriptionStatus] SID[%d] status[%d] tag[%d]", SID, status, tag);
    // status is not checked here either; ParseFrameBody lets only 0 to 4 through for a
    // subscription status frame.
    MirelApiGuarded("callBackSubscriptionStatus",
                    [&] { eventManager->onSubscriptionStatus(SID, status, tag); });
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_SID_STATUS", "SID[%d] status[%d] tag[%d]", SID, status,
                  tag);
}

void callBackBusGroupData(CMirelApiEventManager* eventManager, const char* group, int dataType,
                          const char* data, int bytes, int tag) {
    if (eventManager == nullptr) {
        return;
    }
    // group may be null: the trace then shows an empty name, while the manager gets the null
    // itself.
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "calling [onGroupData] group[%s] dataType[%d] dataSize[%d] tag[%d]", TraceText(group),
                  dataType, bytes, tag);
    MirelApiGuarded("callBackBusGroupData",
                    [&] { eventManager->onBusGroupData(group, dataType, data, bytes, tag); });
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_GROUP_DATA",
                  "group[%s] dataType[%d] dataSize[%d] tag[%d]", TraceText(group), dataType, bytes, tag);
}

void callBackListenerConnection(CMirelApiEventManager* eventManager, int32_t connID, int status,
                                int32_t tag) {
    if (eventManager == nullptr) {
        return;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "calling [onListenerConnection] conn[%d] status[%d] tag[%d]", connID, status, tag);
    // Catches by itself instead of going through MirelApiGuarded. The catch-all also stops thrown
    // values that are not standard exceptions, and the trace names only this function, not the
    // exception's text.
    try {
        eventManager->onListenerConnection(connID, status, tag);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "callBackListenerConnection");
    }
    // Stands outside the try, so a throwing callback issues three traces in order: the
    // announcement, the exception and this one.
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_LISTENER_CONN", "conn[%d] status[%d] tag[%d]", connID,
                  status, tag);
}
