// The calls into the application's event manager that several I/O paths
// share: the client connection threads, the API object's disconnection, its
// bus side and the listener selectors for the answers to their own requests.
//
// Each function traces the call it is about to make (level 3), makes it,
// traces it as made (level 2) and keeps any exception the application throws
// from going further (traced under "MIRELAPI_EXCEPTION" with the function's
// name). None takes a lock: the application may call back into the library
// from inside any of them.
#pragma once

#include <cstdint>

class CMirelApiEventManager;
class CMirelApiInstance;

// Connection and service-connection statuses of a client API object. Nothing
// is called, and nothing traced, while the object is being destroyed.
void callBackConnectionStatus(CMirelApiInstance* api, CMirelApiEventManager* eventManager, int status,
                              int tag);
void callBackServiceConnectionStatus(CMirelApiInstance* api, CMirelApiEventManager* eventManager, int status,
                                     int tag);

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

// A text for a "%s" of a trace: never null.
inline const char* TraceText(const char* text) {
    return text != nullptr ? text : "";
}
