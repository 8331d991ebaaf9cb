// CMirelApiListenerFactory: the process-wide registry of the TCP listener
// objects, which it creates on the listener half of a thread pool and
// destroys (stopping them first). The entry functions MirelApi_CreateListener
// and MirelApi_DestroyListener call it with the library mutex held, which
// also keeps a pool from being destroyed while a listener is being made on
// it.
#pragma once

#include <unordered_set>

#include "kordo/locks.h"

class CMirelApiEventManager;
class CMirelApiListener;
class CMirelApiListenerInstance;
class CMirelApiListenerThreadPool;

class CMirelApiListenerFactory {
public:
    CMirelApiListenerFactory() = default;
    virtual ~CMirelApiListenerFactory() = default;
    CMirelApiListenerFactory(const CMirelApiListenerFactory&) = delete;
    CMirelApiListenerFactory& operator=(const CMirelApiListenerFactory&) = delete;

    // A new listener on the pool, registered with it; refused for a null
    // pool (one the caller did not find) or a null event manager.
    bool createListener(CMirelApiListenerThreadPool* pool, CMirelApiEventManager* eventManager,
                        CMirelApiListener** listener);
    // Stops the listener, unregisters it from its pool and deletes it; false
    // for a pointer this factory did not make (nothing is called on it) and
    // when the stop fails (the listener stays).
    bool DestroyListener(CMirelApiListener* listener);
    // Whether the factory made the listener and has not destroyed it.
    bool isKnown(const CMirelApiListener* listener);

private:
    Kordo::CMutex m_mutex;
    std::unordered_set<const CMirelApiListener*> m_listeners;
};

// Built once and never destroyed: threads the application left running may
// still use it while the process exits.
CMirelApiListenerFactory& MirelApiListeners();
