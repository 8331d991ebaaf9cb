#include "listener_factory.h"

#include <memory>

#include "../client/api_factory.h"
#include "../sharedmem/sm_objects.h"
#include "../client/client_pool.h"
#include "kordo/platform.h"
#include "library.h"
#include "listener_instance.h"
#include "listener_thread_pool.h"
#include "mirelapi/mirelapi.h"
#include "trace.h"

namespace {

long long Id(const void* p) {
    return Kordo::PtrToTraceId(p);
}

}  // namespace

CMirelApiListenerFactory& MirelApiListeners() {
    static CMirelApiListenerFactory* const factory = new CMirelApiListenerFactory();
    return *factory;
}

bool CMirelApiListenerFactory::createListener(int pool, CMirelApiEventManager* eventManager,
                                              CMirelApiListener** listener) {
    try {
        Kordo::CMutexGuard guard(m_mutex);
        CMirelApiThreadPool* threadPool = nullptr;
        if (!MirelApiThreadPools().getThreadPool(pool, &threadPool) || threadPool == nullptr) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Unknown pool [CMirelApiListenerFactory::createListener]");
            return false;
        }
        if (eventManager == nullptr || listener == nullptr) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "No event manager; a listener without one has no target for its callbacks "
                          "[CMirelApiListenerFactory::createListener]");
            return false;
        }
        CMirelApiListenerThreadPool* listenerPool = threadPool;
        auto instance = std::make_unique<CMirelApiListenerInstance>(listenerPool, eventManager);
        // A listener the pool does not count is not handed out.
        if (!listenerPool->addListener(instance.get())) {
            return false;
        }
        m_listeners[instance.get()] = pool;
        *listener = instance.release();
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerFactory::createListener");
        return false;
    }
}

bool CMirelApiListenerFactory::DestroyListener(CMirelApiListener* listener) {
    try {
        Kordo::CMutexGuard guard(m_mutex);
        if (m_listeners.count(listener) == 0) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Unknown listener; bug fixing is required! [CMirelApiListenerFactory::DestroyListener]");
            return false;
        }
        auto* instance = static_cast<CMirelApiListenerInstance*>(listener);
        if (!instance->stop()) {
            return false;
        }
        // A stop of a port that is not the pool's last leaves its
        // connections served; they must not outlive the object, whose event
        // manager the application may free as soon as this returns.
        instance->pool()->closeConnectionsOf(instance);
        m_listeners.erase(listener);
        instance->pool()->removeListener(instance);
        delete instance;
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerFactory::DestroyListener");
        return false;
    }
}

bool CMirelApiListenerFactory::isKnown(const CMirelApiListener* listener) {
    Kordo::CMutexGuard guard(m_mutex);
    return m_listeners.count(listener) != 0;
}

extern "C" {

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
        if (!MirelApiListeners().createListener(pool, eventManager, &made)) {
            MirelApiTrace(MIRELAPI_TRACE_INFO, "MIRELAPI_CREATE_LISTENER_A",
                          "reply[MIRELAPI_FAILED] pool[%d] eventManager[%lld] [MirelApi_CreateListener]",
                          pool, Id(eventManager));
            return 0;
        }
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
