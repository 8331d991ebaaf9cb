// The entry functions that create the shared-memory client and listener
// objects. Like every entry function they hold the library mutex for their
// whole body, initialise the library on their first call and let no
// exception out; their traces are those of the TCP creations.
#include <memory>

#include "../sharedmem/api_instance_sm.h"
#include "../sharedmem/listener_instance_sm.h"
#include "../sharedmem/sm_objects.h"
#include "globals.h"
#include "kordo/platform.h"
#include "library.h"
#include "mirelapi/mirelapi.h"
#include "trace.h"

namespace {

// Gives pointers the long long type that the %lld in the traces below expects.
long long Id(const void* p) {
    return Kordo::PtrToTraceId(p);
}

}  // namespace

extern "C" {

// Returns 1 with the new object in *api, or 0. The server name alone picks the transport: a local
// one gets the shared-memory object, any other goes to the TCP creation.
MIRELAPI_API int MirelApi_CreateAPIEx(int pool, CMirelApiEventManager* eventManager, const char* serverName,
                                      CMirelApi** api) {
    // The guard lives inside the try block, so on an exception the mutex is released before the
    // handler writes its trace.
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (!MirelApiInit()) {
            return 0;
        }
        if (!IsLocalServer(serverName)) {
            // The TCP creation is an entry function too and runs with the library mutex already
            // held by this thread, so that mutex has to allow nested locking. It comes before the
            // trace and the argument checks below, which therefore apply to shared memory only.
            return MirelApi_CreateAPI(pool, eventManager, api);
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_API_Q",
                      "pool[%d] eventManager[%lld] [MirelApi_CreateAPI]", pool, Id(eventManager));
        if (eventManager == nullptr || api == nullptr) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CREATE_API_A",
                          "EventManager is NULL: pool[%d] eventManager[%lld] [MirelApi_CreateAPI]", pool,
                          Id(eventManager));
            return 0;
        }
        auto made = std::make_unique<CMirelApiInstanceSM>(eventManager);
        // Registration comes while the unique_ptr still owns the object: if it throws, the object
        // is destroyed and *api is not written. After release the caller's pointer is the one
        // handed out.
        MirelApiSMObjects().AddApi(made.get());
        *api = made.release();
        return 1;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "MirelApi_CreateAPI");
        return 0;
    }
}

// Same course as the client creation, with one more way to fail: the object can be constructed and
// still be unusable, which Started reports.
MIRELAPI_API int MirelApi_CreateListenerSM(int threadCount, CMirelApiEventManager* eventManager,
                                           CMirelApiListener** listener) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (!MirelApiInit()) {
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_LISTENER_Q",
                      "nroThread[%d] eventManager[%lld] [MirelApi_CreateListener]", threadCount,
                      Id(eventManager));
        if (eventManager == nullptr || listener == nullptr) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CREATE_LISTENER_A",
                          "EventManager is NULL: nroThread[%d] eventManager[%lld] [MirelApi_CreateListener]",
                          threadCount, Id(eventManager));
            return 0;
        }
        // Without a running receiver thread a connection would never be read.
        auto made = std::make_unique<CMirelApiListenerInstanceSM>(threadCount, eventManager);
        // Checked before registration, so a listener that did not start is destroyed by the
        // unique_ptr on return and is never entered among the shared-memory objects.
        if (!made->Started()) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, "MIRELAPI_CREATE_LISTENER_A",
                          "reply[MIRELAPI_FAILED] nroThread[%d] eventManager[%lld] [MirelApi_CreateListener]",
                          threadCount, Id(eventManager));
            return 0;
        }
        // Registered first and released second, so an exception during registration still destroys
        // the listener.
        MirelApiSMObjects().AddListener(made.get());
        *listener = made.release();
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_LISTENER_A",
            "reply[MIRELAPI_OK] nroThread[%d] eventManager[%lld] listener[%lld] [MirelApi_CreateListener]",
            threadCount, Id(eventManager), Id(*listener));
        return 1;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "MirelApi_CreateListener");
        return 0;
    }
}

}  // extern "C"
