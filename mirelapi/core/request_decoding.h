// The requests one side forwards to the other (submit, destroy transaction,
// subscribe, unsubscribe, inquire), which the client connection threads and
// the listener selectors decode alike: one row per frame type with the
// traces of its arrival and of its callback and the callback itself, and
// the delivery both sides make with a row. No state, no locks.
#pragma once

#include <cstdint>

#include "frame_parser.h"

class CMirelApiEventManager;

struct MirelApiForwardedRequest {
    int type;
    const char* receiptCategory;   // the trace of its arrival
    const char* receiptIdName;     // its ID as that trace names it
    const char* callbackCategory;  // the trace of the callback made
    const char* idName;            // its ID as the callback's traces name it
    bool withClass;                // it carries a class name and data
    void (*call)(CMirelApiEventManager& eventManager, int32_t connID, const MirelApiFrameBody& body,
                 int32_t tag);
};

// The row of a forwarded request's frame type; null for any other type.
const MirelApiForwardedRequest* MirelApiFindForwardedRequest(int type);

// Traces the request's arrival (level 3).
void MirelApiTraceForwardedRequest(const MirelApiForwardedRequest& request, const MirelApiFrameBody& body);

// Hands the request to the application for the handler named
// owner::handler: traced before the call and, under the callback's
// category, after it; the application's exception stops here.
void MirelApiDeliverRequest(const char* owner, const char* handler, const MirelApiForwardedRequest& request,
                            CMirelApiEventManager& eventManager, int32_t connID,
                            const MirelApiFrameBody& body, int32_t tag);
