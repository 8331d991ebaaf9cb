#include "api_factory.h"

#include <chrono>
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

CMirelApiThreadPoolFactory& MirelApiThreadPools() {
    static CMirelApiThreadPoolFactory* const factory = new CMirelApiThreadPoolFactory();
    return *factory;
}

// ---------------------------------------------------------------- API factory

bool CMirelApiFactory::createApi(int pool, CMirelApiEventManager* eventManager, CMirelApi** api) {
    try {
        CMirelApiThreadPool* threadPool = nullptr;
        if (api == nullptr || !MirelApiThreadPools().getThreadPool(pool, &threadPool)) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Unknown pool [CMirelApiFactory::createApi]");
            return false;
        }
        auto instance = std::make_unique<CMirelApiInstance>(threadPool, eventManager);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_apis[instance.get()].pool = pool;
        }
        // Registered with the pool before it is handed out, so a refusal
        // leaves nothing behind.
        if (!MirelApiThreadPools().addApi(pool, instance.get())) {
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
        int pool = -1;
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
        const int32_t connID = instance->connectionID();

        // Still registered while it disconnects, so the loss report of its
        // connection finds it and can lock it.
        instance->setCallbacksOff();
        instance->doDisconnect();

        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_apis[api].destroying = true;
            instance->retire();
        }
        MirelApiThreadPools().removeApi(pool, instance);
        MirelApiTransactionManager().connectionReleased(connID);

        std::unique_lock<std::mutex> guard(m_lock);
        Entry& entry = m_apis[api];
        if (t_usesHeld == 0) {
            m_released.wait_for(guard, kUseWait, [&entry] { return entry.uses == 0; });
        }
        if (entry.uses > 0) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "api[%lld] is still in use; its last user deletes it [CMirelApiFactory::destroyApi]",
                Kordo::PtrToTraceId(api));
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

// ---------------------------------------------------------------- pool factory

CMirelApiThreadPoolFactory::CMirelApiThreadPoolFactory() = default;

CMirelApiThreadPoolFactory::~CMirelApiThreadPoolFactory() = default;

CMirelApiThreadPool* CMirelApiThreadPoolFactory::findLocked(int pool, const char* operation) {
    if (pool < 0 || pool >= kMaxPools) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "Invalid pool identifier [%d] [%s] ", pool,
                      operation);
        return nullptr;
    }
    if (!m_arrPools[pool]) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "There is no pool with identifier [%d] [%s] ",
                      pool, operation);
        return nullptr;
    }
    return m_arrPools[pool].get();
}

bool CMirelApiThreadPoolFactory::createThreadPool(int poolSize, int* pool) {
    try {
        if (poolSize < 1 || poolSize > kMaxPoolSize) {
            MirelApiTrace(
                MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                "Invalid pool size; valid range is [1,%d]. [CMirelApiThreadPoolFactory::createThreadPool]",
                kMaxPoolSize);
            return false;
        }
        if (pool == nullptr) {
            return false;
        }
        Kordo::CMutexGuard guard(m_lock);
        for (int i = 0; i < kMaxPools; ++i) {
            if (!m_arrPools[i]) {
                m_arrPools[i] = std::make_unique<CMirelApiThreadPool>(poolSize);
                *pool = i;
                return true;
            }
        }
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "m_arrPools[] is full; maximum allowed thread-pools count is [%d]", kMaxPools);
        return false;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiThreadPoolFactory::createThreadPool");
        return false;
    }
}

bool CMirelApiThreadPoolFactory::getThreadPool(int pool, CMirelApiThreadPool** threadPool) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        CMirelApiThreadPool* found = findLocked(pool, "CMirelApiThreadPoolFactory::getThreadPool");
        if (found == nullptr || threadPool == nullptr) {
            return false;
        }
        *threadPool = found;
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiThreadPoolFactory::getThreadPool");
        return false;
    }
}

bool CMirelApiThreadPoolFactory::destroyThreadPool(int pool) {
    try {
        std::unique_ptr<CMirelApiThreadPool> doomed;
        {
            Kordo::CMutexGuard guard(m_lock);
            CMirelApiThreadPool* found = findLocked(pool, "CMirelApiThreadPoolFactory::destroyThreadPool");
            if (found == nullptr) {
                return false;
            }
            if (found->isManagingListener()) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "pool[%d] is managing listeners; you have to destroy listener instance before "
                              "destroing pool! [CMirelApiThreadPoolFactory::destroyThreadPool] ",
                              pool);
                return false;
            }
            if (found->isManagingApi()) {
                MirelApiTrace(
                    MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                    "pool[%d] is managing api; you have to destroy api instance before destroing pool! "
                    "[CMirelApiThreadPoolFactory::destroyThreadPool] ",
                    pool);
                return false;
            }
            doomed = std::move(m_arrPools[pool]);
        }
        // Stops the pool's threads, without the factory lock.
        doomed.reset();
        return true;
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiThreadPoolFactory::destroyThreadPool");
        return false;
    }
}

bool CMirelApiThreadPoolFactory::addApi(int pool, CMirelApiInstance* api) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        CMirelApiThreadPool* found = findLocked(pool, "CMirelApiThreadPoolFactory::addApi");
        return found != nullptr && found->addApi(api);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiThreadPoolFactory::addApi");
        return false;
    }
}

bool CMirelApiThreadPoolFactory::removeApi(int pool, CMirelApiInstance* api) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        CMirelApiThreadPool* found = findLocked(pool, "CMirelApiThreadPoolFactory::removeApi");
        return found != nullptr && found->removeApi(api);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiThreadPoolFactory::removeApi");
        return false;
    }
}
