/*
 * Creates and deletes listener objects and keeps the addresses of the live ones in m_listeners. A
 * new listener is counted by its pool and then entered in that set. Destroying one stops it,
 * closes its connections and takes it out of the set and the pool before the delete. These steps
 * and the lookup run under m_mutex.
 */
#include "listener_factory.h"

#include <memory>

#include "listener_instance.h"
#include "listener_thread_pool.h"
#include "trace.h"

CMirelApiListenerFactory& MirelApiListeners() {
    static CMirelApiListenerFactory* const factory = new CMirelApiListenerFactory();
    return *factory;
}

// The caller's pointer is written only on success, and an exception ends in false just as a
// refusal does.
bool CMirelApiListenerFactory::createListener(CMirelApiListenerThreadPool* pool,
                                              CMirelApiEventManager* eventManager,
                                              CMirelApiListener** listener) {
    try {
        Kordo::CMutexGuard guard(m_mutex);
        if (pool == nullptr) {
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
        // The unique_ptr frees the object if the pool refuses it; after release() the delete is
        // left to DestroyListener.
        auto instance = std::make_unique<CMirelApiListenerInstance>(pool, eventManager);
        // A listener the pool does not count is not handed out.
        if (!pool->addListener(instance.get())) {
            return false;
        }
        m_listeners.insert(instance.get());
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
        // The lookup compares addresses, so a pointer that is not in the set is refused before
        // anything is read through it.
        if (m_listeners.count(listener) == 0) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Unknown listener; bug fixing is required! [CMirelApiListenerFactory::DestroyListener]");
            return false;
        }
        auto* instance = static_cast<CMirelApiListenerInstance*>(listener);
        // A failed stop returns before anything is removed, so the listener stays registered and
        // the call can be repeated.
        if (!instance->stop()) {
            return false;
        }
        // A stop of a port that is not the pool's last leaves its
        // connections served; they must not outlive the object, whose event
        // manager the application may free as soon as this returns.
        instance->pool()->closeConnectionsOf(instance);
        m_listeners.erase(listener);
        // The pool is reached through the instance, so this has to come before the delete.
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
