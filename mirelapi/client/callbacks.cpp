/*
 * Hands two kinds of connection-level status to the application's event manager through one shared
 * helper. Each wrapper supplies only its trace names and a pointer to the member to call, so the
 * checks, the traces and the guard around application code are the same for both.
 */
#include "callbacks.h"

#include "api_instance.h"
#include "kordo/platform.h"
#include "mirelapi/mirelapi.h"
#include "trace.h"

namespace {

void ConnectionLevelStatus(const char* function, const char* callback, const char* category,
                           CMirelApiInstance* api, CMirelApiEventManager* eventManager, int status, int tag,
                           void (CMirelApiEventManager::*slot)(int, int)) {
    // A null object or event manager leaves the same way as a silenced object, without a trace.
    if (api == nullptr || eventManager == nullptr || api->callbacksOff()) {
        return;
    }
    // Taken before the callback, so the closing trace reads nothing from the object after
    // application code has run.
    const long long id = Kordo::PtrToTraceId(api);
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "calling [%s] Api[0x%llx] status[%d] tag[%d]",
                  callback, static_cast<unsigned long long>(id), status, tag);
    MirelApiGuarded(function, [&] { (eventManager->*slot)(status, tag); });
    MirelApiTrace(MIRELAPI_TRACE_INFO, category, "Api[%lld] status[%d] tag[%d]", id, status, tag);
}

}  // namespace

void callBackConnectionStatus(CMirelApiInstance* api, CMirelApiEventManager* eventManager, int status,
                              int tag) {
    ConnectionLevelStatus("callBackConnectionStatus", "onConnectionStatus", "MIRELAPI_CB_CONN_STATUS", api,
                          eventManager, status, tag, &CMirelApiEventManager::onConnectionStatus);
}

void callBackServiceConnectionStatus(CMirelApiInstance* api, CMirelApiEventManager* eventManager, int status,
                                     int tag) {
    ConnectionLevelStatus("callBackServiceConnectionStatus", "onServiceConnectionStatus",
                          "MIRELAPI_CB_SERVICE_CONN_STATUS", api, eventManager, status, tag,
                          &CMirelApiEventManager::onServiceConnectionStatus);
}
