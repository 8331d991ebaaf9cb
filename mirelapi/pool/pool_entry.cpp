// The entry functions that create and destroy thread pools and the TCP
// objects made on them: client API objects and listeners. Like every entry
// function they hold the library mutex for their whole body (the waits of a
// destruction included), initialise the library on their first call and let
// no exception out.
#include "../client/api_factory.h"
#include "../client/api_instance.h"
#include "../listener/listener_factory.h"
#include "../listener/listener_instance.h"
#include "../sharedmem/sm_objects.h"
#include "globals.h"
#include "kordo/platform.h"
#include "library.h"
#include "mirelapi/mirelapi.h"
#include "thread_pool.h"
#include "thread_pool_factory.h"
#include "trace.h"

namespace {

// The parameter is a const void*, so one helper serves event managers, API objects and listeners
// alike; the result fits the %lld fields of the traces.
long long Id(const void* p) {
    return Kordo::PtrToTraceId(p);
}

// The pool in the slot, or null (with the factory's trace) when there is
// none: the object factories refuse a null pool with their own trace.
CMirelApiThreadPool* PoolOrNull(int pool) {
    // Stays null unless the lookup succeeds. The factory's own lock is free again by the time the
    // pointer is returned, so callers must hold the library mutex for as long as they use it.
    CMirelApiThreadPool* threadPool = nullptr;
    return MirelApiThreadPools().getThreadPool(pool, &threadPool) ? threadPool : nullptr;
}

}  // namespace

extern "C" {

// Returns 1 with the slot index in *pool; a refusal returns 0 and leaves *pool as it was. The _Q
// trace records the request and the _A trace its outcome, but a failed library start returns 0
// before either is written. The other entry functions follow the same pattern.
MIRELAPI_API int MirelApi_CreateThreadPool(int poolSize, int* pool) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (!MirelApiInit()) {
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_POOL_Q",
                      "poolSize[%d] [MirelApi_CreateThreadPool]", poolSize);
        // The index goes into a local first, so the caller's variable is written only after the
        // pool exists. The -1 is no valid slot and is not handed out: the failure path returns
        // before the copy.
        int made = -1;
        // The null check has to come first: a pool made with no place to put its index would
        // occupy a slot, and the caller could not name it to destroy it.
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
        // The guard lives inside the try block, so the library mutex is already released when this
        // handler runs.
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "MirelApi_CreateThreadPool");
        return 0;
    }
}

MIRELAPI_API int MirelApi_DestroyThreadPool(int pool) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (!MirelApiInit()) {
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_POOL_Q", "pool[%d] [MirelApi_DestroyThreadPool]",
                      pool);
        // False covers an index out of range, an empty slot and a pool still in use; the factory's
        // trace tells which. Destroying the same index twice gives 1 and then 0, unless a new pool
        // has taken the slot in between.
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

// Makes a client API object on an existing pool and returns it through *api. Both pointers are
// checked before the pool is looked up, so a call without an event manager gets the failed reply
// and no trace about the pool.
MIRELAPI_API int MirelApi_CreateAPI(int pool, CMirelApiEventManager* eventManager, CMirelApi** api) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (!MirelApiInit()) {
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_API_Q",
                      "pool[%d] eventManager[%lld] [MirelApi_CreateAPI]", pool, Id(eventManager));
        CMirelApi* made = nullptr;
        // Without an event manager the first callback would have no target.
        if (eventManager == nullptr || api == nullptr ||
            !MirelApiApiFactory().createApi(PoolOrNull(pool), eventManager, &made)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_API_A",
                          "reply[MIRELAPI_FAILED] pool[%d] eventManager[%lld] [MirelApi_CreateAPI]", pool,
                          Id(eventManager));
            return 0;
        }
        // The downcast relies on createApi making CMirelApiInstance objects. The flag is set
        // before *api is written, so the application does not get hold of an object that lacks it.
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
            // A true TakeApi leaves the deletion to this function, while nothing more is deleted
            // here after destroyApi. The delete goes through the interface type, so CMirelApi
            // needs a virtual destructor for the derived one to run.
            delete api;
        } else if (!MirelApiApiFactory().destroyApi(api)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_API_A",
                          "reply[MIRELAPI_FAILED] api[%lld] [MirelApi_DestroyAPI]", Id(api));
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_API_A",
                      "reply[MIRELAPI_OK] api[%lld] [MirelApi_DestroyAPI]", Id(api));
        return 1;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "MirelApi_DestroyAPI");
        return 0;
    }
}

// The counterpart of MirelApi_CreateAPI for the listener half of the pool. An index without a pool
// is passed on as null, after the registry has traced the reason, and ends in the failed reply.
MIRELAPI_API int MirelApi_CreateListener(int pool, CMirelApiEventManager* eventManager,
                                         CMirelApiListener** listener) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (!MirelApiInit()) {
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_LISTENER_Q",
                      "pool[%d] eventManager[%lld] [MirelApi_CreateListener]", pool, Id(eventManager));
        CMirelApiListener* made = nullptr;
        if (!MirelApiListeners().createListener(PoolOrNull(pool), eventManager, &made)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_LISTENER_A",
                          "reply[MIRELAPI_FAILED] pool[%d] eventManager[%lld] [MirelApi_CreateListener]",
                          pool, Id(eventManager));
            return 0;
        }
        // Set while the library mutex is still held and before the pointer is handed out. The cast
        // needs the factory's objects to be of type CMirelApiListenerInstance.
        static_cast<CMirelApiListenerInstance*>(made)->setConfigurationLoaded(MirelApiConfigurationLoaded());
        *listener = made;
        MirelApiTrace(
            MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_LISTENER_A",
            "reply[MIRELAPI_OK] pool[%d] eventManager[%lld] listener[%lld] [MirelApi_CreateListener]", pool,
            Id(eventManager), Id(made));
        return 1;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "MirelApi_CreateListener");
        return 0;
    }
}

// Uses the same two-step lookup as MirelApi_DestroyAPI. A listener has to be destroyed here before
// its pool, because destroyThreadPool refuses a pool that still manages one.
MIRELAPI_API int MirelApi_DestroyListener(CMirelApiListener* listener) {
    try {
        Kordo::CMutexGuard guard(MirelApiLibraryMutex());
        if (!MirelApiInit()) {
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_LISTENER_Q",
                      "listener[%lld] [MirelApi_DestroyListener]", Id(listener));
        // The pointer is looked up before anything is called on it: an
        // unknown or already destroyed one is refused, never dereferenced.
        // A shared-memory listener is deleted directly.
        if (MirelApiSMObjects().TakeListener(listener)) {
            delete listener;
        } else if (!MirelApiListeners().DestroyListener(listener)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_LISTENER_A",
                          "reply[MIRELAPI_FAILED] listener[%lld] [MirelApi_DestroyListener]", Id(listener));
            return 0;
        }
        MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_DESTROY_LISTENER_A",
                      "reply[MIRELAPI_OK] listener[%lld] [MirelApi_DestroyListener]", Id(listener));
        return 1;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "MirelApi_DestroyListener");
        return 0;
    }
}

}  // extern "C"
