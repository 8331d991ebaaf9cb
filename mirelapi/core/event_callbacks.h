// The calls into the application's event manager that the client and the
// listener side share: the answers and statuses of requests (the client
// connection threads, the API object's disconnection and bus side, and the
// listener selectors for the answers to their own requests) and the
// listener's report of a client connection.
//
// Each function traces the call it is about to make (level 3), makes it,
// traces it as made (level 2) and keeps any exception the application throws
// from going further (traced under "MIRELAPI_EXCEPTION" with the function's
// name). None takes a lock: the application may call back into the library
// from inside any of them.
#pragma once

#include <cstdint>

class CMirelApiEventManager;

void callBackSubscribeResponse(CMirelApiEventManager* eventManager, int SID, int reply, int dataType,
                               const char* data, int bytes, int replyCode, const char* marketReplyCode,
                               const char* spec, int tag);
void callBackUnsubscribeResponse(CMirelApiEventManager* eventManager, int SID, int reply, int dataType,
                                 const char* data, int bytes, int replyCode, const char* marketReplyCode,
                                 const char* spec, int tag);
void callBackInquireResponse(CMirelApiEventManager* eventManager, int ID, int reply, int dataType,
                             const char* data, int bytes, int replyCode, const char* marketReplyCode,
                             const char* spec, int tag);
void callBackInquireData(CMirelApiEventManager* eventManager, int ID, const char* className, int dataType,
                         const char* data, int bytes, int chain, int tag);
void callBackSubscriptionStatus(CMirelApiEventManager* eventManager, int SID, int status, int tag);
void callBackBusGroupData(CMirelApiEventManager* eventManager, const char* group, int dataType,
                          const char* data, int bytes, int tag);

// onListenerConnection for a client connection (or a bus start) of a
// listener.
void callBackListenerConnection(CMirelApiEventManager* eventManager, int32_t connID, int status, int32_t tag);

// A text for a "%s" of a trace: never null.
inline const char* TraceText(const char* text) {
    return text != nullptr ? text : "";
}
