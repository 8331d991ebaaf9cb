/*
 * Keeps the thread pools in a fixed array of slots and hands out slot indexes as pool identifiers.
 * Create, get and destroy each take the factory lock around the array, and the last two find their
 * pool through findLocked, which traces why an index is refused. A pool lives until
 * destroyThreadPool moves it out of its slot, so the raw pointers given out are borrowed. Each of
 * the three turns an exception into an error trace and false.
 */
#include "thread_pool_factory.h"

#include "thread_pool.h"
#include "trace.h"

CMirelApiThreadPoolFactory& MirelApiThreadPools() {
    // A local static is initialised once even when several threads make the first call. Only the
    // pointer is static, so no destructor runs at exit.
    static CMirelApiThreadPoolFactory* const factory = new CMirelApiThreadPoolFactory();
    return *factory;
}

// Defined here because the header only declares CMirelApiThreadPool, and the unique_ptr array
// needs the full type to destroy its elements.
CMirelApiThreadPoolFactory::CMirelApiThreadPoolFactory() = default;

CMirelApiThreadPoolFactory::~CMirelApiThreadPoolFactory() = default;

CMirelApiThreadPool* CMirelApiThreadPoolFactory::findLocked(int pool, const char* operation) {
    // The range check must come before the array access; 499 is the last valid index.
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
        // The lowest empty slot wins, so indexes are reused: with pools 0, 1 and 2, destroying 1
        // makes the next pool 1 again.
        for (int i = 0; i < kMaxPools; ++i) {
            if (!m_arrPools[i]) {
                // If the pool's constructor throws, the assignment does not happen: the slot stays
                // empty and the handler returns false.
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
            // Empties the slot under the lock, so no later lookup can find the pool while its
            // threads are still stopping.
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
