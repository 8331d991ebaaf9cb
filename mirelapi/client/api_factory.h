// The process-wide registries behind the entry functions that create and
// destroy thread pools and TCP client API objects.
//
// CMirelApiFactory knows every live TCP client API object. Library threads
// that act for an object (connection threads, their keep-alive timers, an
// application thread whose send failed) hold a use of it (CMirelApiUse) for
// as long as they touch it; destruction takes the object out of the registry
// first and deletes it only once no use is left, so no thread ever works on a
// deleted object. When a use outlives the wait of the destruction (a thread
// held up in an application callback, or the destruction called from inside
// such a callback) the last user deletes the object.
//
// CMirelApiThreadPoolFactory keeps up to 500 thread pools, addressed by their
// slot index.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kordo/locks.h"

class CMirelApi;
class CMirelApiEventManager;
class CMirelApiInstance;
class CMirelApiThreadPool;

class CMirelApiFactory {
public:
    CMirelApiFactory() = default;
    virtual ~CMirelApiFactory() = default;
    CMirelApiFactory(const CMirelApiFactory&) = delete;
    CMirelApiFactory& operator=(const CMirelApiFactory&) = delete;

    // Creates a TCP client API object on the pool for the event manager and
    // registers it with the pool.
    bool createApi(int pool, CMirelApiEventManager* eventManager, CMirelApi** api);
    // Disconnects the object (callbacks of its connection status already
    // off), forgets it and its transactions and deletes it. From the moment
    // this returns the object is called back no more. False for an object
    // this factory does not know.
    bool destroyApi(CMirelApi* api);
    // Whether the object is live (created and not yet being destroyed).
    bool isValid(const CMirelApi* api);
    // The one-shot loss lock: true once for a live object whose current
    // connection is connID, until the object connects again. The thread that
    // gets it reports the loss; any other finds it taken.
    bool lockApi(CMirelApiInstance* api, int32_t connID);

private:
    friend class CMirelApiUse;

    struct Entry {
        int pool = -1;
        int uses = 0;
        bool destroying = false;       // out of service; no new use
        bool deleteOnLastUse = false;  // the destruction stopped waiting
    };

    bool acquire(CMirelApiInstance* api);
    void release(CMirelApiInstance* api);

    std::mutex m_lock;
    std::condition_variable m_released;
    std::unordered_map<const CMirelApi*, Entry> m_apis;
};

// Holds a live API object for the time a library thread works for it.
// Evaluates to false when the object is not live (never created, or being
// destroyed): the thread must then not touch it.
class CMirelApiUse {
public:
    explicit CMirelApiUse(CMirelApiInstance* api);
    ~CMirelApiUse();
    CMirelApiUse(const CMirelApiUse&) = delete;
    CMirelApiUse& operator=(const CMirelApiUse&) = delete;

    explicit operator bool() const { return m_held; }
    // Whether the calling thread holds a use of any object.
    static bool heldByCurrentThread();

private:
    CMirelApiInstance* const m_api;
    const bool m_held;
};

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
    // Refused while the pool still serves API objects; otherwise the pool
    // stops its threads and is deleted.
    bool destroyThreadPool(int pool);
    bool addApi(int pool, CMirelApiInstance* api);
    bool removeApi(int pool, CMirelApiInstance* api);

private:
    // The pool in the slot; null with the operation's trace when the
    // identifier is out of range or the slot is empty.
    CMirelApiThreadPool* findLocked(int pool, const char* operation);

    Kordo::CMutex m_lock;
    std::unique_ptr<CMirelApiThreadPool> m_arrPools[kMaxPools];
};

// The process-wide registries; built once and never destroyed, since
// threads the application left running may still use them at exit.
CMirelApiFactory& MirelApiApiFactory();
CMirelApiThreadPoolFactory& MirelApiThreadPools();
