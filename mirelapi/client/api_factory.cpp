/*
 * Keeps a map from object address to an entry with its pool, a count of uses and the state of its
 * destruction, all guarded by one mutex. createApi files an object before the pool learns of it;
 * destroyApi disconnects it, marks the entry so that acquire and lockApi refuse it, and then waits
 * for the count to reach zero. CMirelApiUse raises and lowers that count around a thread's work.
 * Deletion falls to destroyApi or, when it stopped waiting, to the release that ends the last use.
 */
#include "api_factory.h"

#include <chrono>
#include <memory>
#include <new>

#include "api_instance.h"
#include "client_pool.h"
#include "kordo/platform.h"
#include "globals.h"
#include "trace.h"
#include "transaction_manager.h"

namespace {

// How long a destruction waits for threads still working for the object
// before it leaves the deletion to the last of them.
constexpr auto kUseWait = std::chrono::milliseconds(20000);

// Uses held by the calling thread, of any object: a destruction called from
// inside a callback never waits for uses, its own among them.
thread_local int t_usesHeld = 0;

}  // namespace

CMirelApiFactory& MirelApiApiFactory() {
    static CMirelApiFactory* const factory = new CMirelApiFactory();
    return *factory;
}

bool CMirelApiFactory::createApi(CMirelApiClientThreadPool* pool, CMirelApiEventManager* eventManager,
                                 CMirelApi** api) {
    try {
        if (api == nullptr || pool == nullptr) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Unknown pool [CMirelApiFactory::createApi]");
            return false;
        }
        // The unique_ptr owns the object until release() below, so a refusal by the pool also
        // deletes it, and the caller's pointer is written on success alone.
        auto instance = std::make_unique<CMirelApiInstance>(pool, eventManager);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_apis[instance.get()].pool = pool;
        }
        // Registered with the pool before it is handed out, so a refusal
        // leaves nothing behind.
        if (!pool->addApi(instance.get())) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_apis.erase(instance.get());
            return false;
        }
        *api = instance.release();
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s", "CMirelApiFactory::createApi");
        return false;
    }
}

bool CMirelApiFactory::destroyApi(CMirelApi* api) {
    try {
        CMirelApiClientThreadPool* pool = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto found = m_apis.find(api);
            if (found == m_apis.end() || found->second.destroying) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "Unknown api! [CMirelApiFactory::destroyApi]");
                return false;
            }
            pool = found->second.pool;
        }
        // Only TCP objects are filed here.
        auto* instance = static_cast<CMirelApiInstance*>(api);
        // Read before the disconnect, which can set the stored id to -1; the transaction manager
        // still needs the old id further down.
        const int32_t connID = instance->connectionID();

        // Still registered while it disconnects, so the loss report of its
        // connection finds it and can lock it.
        instance->setCallbacksOff();
        instance->doDisconnect();

        {
            std::lock_guard<std::mutex> guard(m_lock);
            // From here acquire refuses the object, so the use count can fall but not rise, and a
            // zero seen by the wait below is final.
            m_apis[api].destroying = true;
            instance->retire();
        }
        pool->removeApi(instance);
        MirelApiTransactionManager().connectionReleased(connID);

        std::unique_lock<std::mutex> guard(m_lock);
        // The reference stays valid through the wait: an unordered_map does not move its elements
        // when others are added, and release erases an entry just when deleteOnLastUse is set,
        // which happens after the wait.
        Entry& entry = m_apis[api];
        if (t_usesHeld == 0) {
            m_released.wait_for(guard, kUseWait, [&entry] { return entry.uses == 0; });
        }
        if (entry.uses > 0) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "api[%lld] is still in use; its last user deletes it [CMirelApiFactory::destroyApi]",
                Kordo::PtrToTraceId(api));
            // Set under the lock that release takes. With one use left, that release lowers the
            // count from 1 to 0, sees the flag, erases the entry and deletes the object.
            entry.deleteOnLastUse = true;
            return true;
        }
        m_apis.erase(api);
        guard.unlock();
        delete instance;
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiFactory::destroyApi");
        return false;
    }
}

bool CMirelApiFactory::isValid(const CMirelApi* api) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_apis.find(api);
    return found != m_apis.end() && !found->second.destroying;
}

bool CMirelApiFactory::lockApi(CMirelApiInstance* api, int32_t connID) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_apis.find(api);
    if (found == m_apis.end() || found->second.destroying) {
        return false;
    }
    // Called with m_lock still held: destruction erases an entry under this lock before it
    // deletes, so an object found in the map cannot vanish during tryLock.
    return api->tryLock(connID);
}

bool CMirelApiFactory::acquire(CMirelApiInstance* api) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_apis.find(api);
    if (found == m_apis.end() || found->second.destroying) {
        return false;
    }
    ++found->second.uses;
    return true;
}

void CMirelApiFactory::release(CMirelApiInstance* api) {
    bool deleteIt = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_apis.find(api);
        if (found == m_apis.end()) {
            return;
        }
        if (--found->second.uses == 0 && found->second.deleteOnLastUse) {
            m_apis.erase(found);
            deleteIt = true;
        }
    }
    // Several destructions can wait on this one condition for different objects, so waking a
    // single thread could wake the wrong one.
    m_released.notify_all();
    if (deleteIt) {
        delete api;
    }
}

CMirelApiUse::CMirelApiUse(CMirelApiInstance* api)
    : m_api(api), m_held(api != nullptr && MirelApiApiFactory().acquire(api)) {
    if (m_held) {
        ++t_usesHeld;
    }
}

CMirelApiUse::~CMirelApiUse() {
    if (m_held) {
        --t_usesHeld;
        MirelApiApiFactory().release(m_api);
    }
}

bool CMirelApiUse::heldByCurrentThread() {
    return t_usesHeld > 0;
}
