// The entry functions that create and destroy thread pools and TCP client API
// objects. Like every entry function they hold the library mutex for their
// whole body (the waits of a destruction included), initialise the library
// on their first call and let no exception out.
#include "../sharedmem/sm_objects.h"
#include "api_factory.h"
#include "api_instance.h"
#include "globals.h"
#include "kordo/platform.h"
#include "library.h"
#include "mirelapi/mirelapi.h"
#include "trace.h"

namespace {

long long Id(const void* p) {
    return Kordo::PtrToTraceId(p);
}

}  // namespace

extern "C" {

// Returns 1 with the new pool's number in *pool, or 0 with *pool left as it was. The size is
// passed on without a check here.
MIRELAPI_API int MirelApi_CreateThreadPool(int poolSize, int* pool) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        // A failed initialisation answers 0 before the request is traced, so such a call leaves no
        // question and answer pair from this function.
        if (!MirelApiInit()) {
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_POOL_Q",
                      "poolSize[%d] [MirelApi_CreateThreadPool]", poolSize);
        int made = -1;
        // The null test comes first, so no pool is created whose number could not be handed back
        // to the caller.
        if (pool == nullptr || !MirelApiThreadPools().createThreadPool(poolSize, &made)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_POOL_A",
                          "reply[MIRELAPI_FAILED] poolSize[%d] [MirelApi_CreateThreadPool]", poolSize);
            return 0;
        }
        *pool = made;
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_POOL_A",
                      "reply[MIRELAPI_OK] pool[%d] poolSize[%d] [MirelApi_CreateThreadPool]", made, poolSize);
        return 1;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "MirelApi_CreateThreadPool");
        return 0;
    }
}

// The number is not checked here: destroyThreadPool decides whether it names a pool that can be
// destroyed, and its refusal becomes 0. Since the library mutex is held until the return, other
// entry calls wait while the pool is being stopped.
MIRELAPI_API int MirelApi_DestroyThreadPool(int pool) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (!MirelApiInit()) {
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_POOL_Q", "pool[%d] [MirelApi_DestroyThreadPool]",
                      pool);
        if (!MirelApiThreadPools().destroyThreadPool(pool)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_POOL_A",
                          "reply[MIRELAPI_FAILED] pool[%d] [MirelApi_DestroyThreadPool]", pool);
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_POOL_A",
                      "reply[MIRELAPI_OK] pool[%d] [MirelApi_DestroyThreadPool]", pool);
        return 1;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "MirelApi_DestroyThreadPool");
        return 0;
    }
}

// Like the pool call, this writes the caller's variable only on success: *api keeps its old value
// whenever 0 is returned, so callers should go by the result and not by the pointer.
MIRELAPI_API int MirelApi_CreateAPI(int pool, CMirelApiEventManager* eventManager, CMirelApi** api) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (!MirelApiInit()) {
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_API_Q",
                      "pool[%d] eventManager[%lld] [MirelApi_CreateAPI]", pool, Id(eventManager));
        // Collected in a local first, so the caller never sees an object that has not been fully
        // set up.
        CMirelApi* made = nullptr;
        // Without an event manager the first callback would have no target.
        if (eventManager == nullptr || api == nullptr ||
            !MirelApiApiFactory().createApi(pool, eventManager, &made)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_API_A",
                          "reply[MIRELAPI_FAILED] pool[%d] eventManager[%lld] [MirelApi_CreateAPI]", pool,
                          Id(eventManager));
            return 0;
        }
        // The cast is unchecked and relies on createApi producing CMirelApiInstance objects. The
        // configuration flag is set before the pointer is handed out, while the library mutex
        // still keeps other entry calls away.
        static_cast<CMirelApiInstance*>(made)->setConfigurationLoaded(MirelApiConfigurationLoaded());
        *api = made;
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_API_A",
                      "reply[MIRELAPI_OK] pool[%d] eventManager[%lld] api[%lld] [MirelApi_CreateAPI]", pool,
                      Id(eventManager), Id(made));
        return 1;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "MirelApi_CreateAPI");
        return 0;
    }
}

// Two owners are asked in turn. TakeApi answers for shared-memory objects, and only when it does
// not know the pointer is the factory asked to destroy a TCP object. If neither accepts it the
// result is 0, so a second destroy of the same pointer ends there, provided the address has not
// been reused by a newer object.
MIRELAPI_API int MirelApi_DestroyAPI(CMirelApi* api) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (!MirelApiInit()) {
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_API_Q", "api[%lld] [MirelApi_DestroyAPI]",
                      Id(api));
        // The pointer is looked up before anything is called on it: an
        // unknown or already destroyed object is refused, never touched. A
        // shared-memory object is deleted directly.
        if (MirelApiSMObjects().TakeApi(api)) {
            // Reached only after TakeApi has accepted the pointer, which leaves this function to
            // delete the object.
            delete api;
        } else if (!MirelApiApiFactory().destroyApi(api)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_API_A",
                          "reply[MIRELAPI_FAILED] api[%lld] [MirelApi_DestroyAPI]", Id(api));
            return 0;
        }
        // The object is gone by now. The pointer serves only as a number for the trace, and
        // nothing may be called on it any more.
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_API_A",
                      "reply[MIRELAPI_OK] api[%lld] [MirelApi_DestroyAPI]", Id(api));
        return 1;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "MirelApi_DestroyAPI");
        return 0;
    }
}

}  // extern "C"
