// CMirelApiThreadPoolFactory: the process-wide registry of the thread pools,
// up to 500, addressed by their slot index. The entry functions call it with
// the library mutex held, so a pool cannot be destroyed while an object is
// being made on it; a pool that still serves client API objects or
// listeners is not destroyed at all.
#pragma once

#include <memory>

#include "kordo/locks.h"

class CMirelApiThreadPool;

class CMirelApiThreadPoolFactory {
public:
    static constexpr int kMaxPools = 500;
    static constexpr int kMaxPoolSize = 200;

    CMirelApiThreadPoolFactory();
    virtual ~CMirelApiThreadPoolFactory();
    CMirelApiThreadPoolFactory(const CMirelApiThreadPoolFactory&) = delete;
    CMirelApiThreadPoolFactory& operator=(const CMirelApiThreadPoolFactory&) = delete;

    // Puts a new pool of poolSize threads (1 to 200) into the lowest empty
    // slot and gives its index.
    bool createThreadPool(int poolSize, int* pool);
    bool getThreadPool(int pool, CMirelApiThreadPool** threadPool);
    // Refused while the pool still serves listeners or API objects;
    // otherwise the pool stops its threads and is deleted.
    bool destroyThreadPool(int pool);

private:
    // The pool in the slot; null with the operation's trace when the
    // identifier is out of range or the slot is empty.
    CMirelApiThreadPool* findLocked(int pool, const char* operation);

    Kordo::CMutex m_lock;
    std::unique_ptr<CMirelApiThreadPool> m_arrPools[kMaxPools];
};

// Built once and never destroyed: threads the application left running may
// still use it while the process exits.
CMirelApiThreadPoolFactory& MirelApiThreadPools();
