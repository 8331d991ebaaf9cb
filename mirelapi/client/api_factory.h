// The process-wide registry behind the entry functions that create and
// destroy TCP client API objects.
//
// CMirelApiFactory knows every live TCP client API object. Library threads
// that act for an object (connection threads, their keep-alive timers, an
// application thread whose send failed) hold a use of it (CMirelApiUse) for
// as long as they touch it; destruction takes the object out of the registry
// first and deletes it only once no use is left, so no thread ever works on a
// deleted object. When a use outlives the wait of the destruction (a thread
// held up in an application callback, or the destruction called from inside
// such a callback) the last user deletes the object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

class CMirelApi;
class CMirelApiEventManager;
class CMirelApiInstance;
class CMirelApiClientThreadPool;

class CMirelApiFactory {
public:
    CMirelApiFactory() = default;
    virtual ~CMirelApiFactory() = default;
    CMirelApiFactory(const CMirelApiFactory&) = delete;
    CMirelApiFactory& operator=(const CMirelApiFactory&) = delete;

    // Creates a TCP client API object on the pool for the event manager and
    // registers it with the pool; refused for a null pool (one the caller
    // did not find).
    bool createApi(CMirelApiClientThreadPool* pool, CMirelApiEventManager* eventManager, CMirelApi** api);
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
        CMirelApiClientThreadPool* pool = nullptr;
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

// The process-wide registry; built once and never destroyed, since threads
// the application left running may still use it at exit.
CMirelApiFactory& MirelApiApiFactory();
