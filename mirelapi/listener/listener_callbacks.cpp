/*
 * Guards one call into application code. Without an event manager nothing is traced or called, and
 * a thrown exception becomes an error trace, after which the closing trace is still written as it
 * is after a normal return.
 */
#include "listener_callbacks.h"

#include "mirelapi/mirelapi.h"
#include "trace.h"

void callBackListenerConnection(CMirelApiEventManager* eventManager, int32_t connID, int status,
                                int32_t tag) {
    if (eventManager == nullptr) {
        return;
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "calling [onListenerConnection] conn[%d] status[%d] tag[%d]", connID, status, tag);
    try {
        eventManager->onListenerConnection(connID, status, tag);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "callBackListenerConnection");
    }
    MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CB_LISTENER_CONN", "conn[%d] status[%d] tag[%d]", connID,
                  status, tag);
}
