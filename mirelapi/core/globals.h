// The process-wide objects of the library, listed once in the order they are
// built. Each later part of the library takes its slot below.
//
// None of the constructors starts a thread or reads a file. The objects are
// built once, when the library is loaded, and never destroyed: when the
// process exits, threads that the application left running may still use
// them.
#pragma once

#include "configuration.h"
#include "id_generator.h"
#include "seconds_clock.h"
#include "subscription_manager.h"
#include "transaction_manager.h"
#include "kordo/locks.h"

struct CMirelApiProcessObjects {
    // 1. Held for the whole body of every entry function and by the
    //    initialisation; re-entrant, so the initialisation may take it again.
    Kordo::CMutex libraryMutex;
    // 2. The thread-pool factory: MirelApiThreadPools()
    //    (pool/thread_pool_factory.h).
    // 3. The listener factory: MirelApiListeners() (listener/listener_factory.h).
    // 4. The API factory: MirelApiApiFactory() (client/api_factory.h).
    //    These three are built on first use and, like everything here, never
    //    destroyed.
    // 5. One counter for every identifier the library hands out.
    CMirelApiIDGenerator idGenerator;
    // 6. Transactions of every client API object.
    CMirelApiTransactionManager transactionManager{idGenerator};
    // 7. The listener side's subscriptions. Built before the configuration
    //    is read, so it keeps the default timings.
    CMirelApiSubscriptionManager listenerSubscriptions{idGenerator, CMirelApiSubscriptionManager::Timings{},
                                                       MirelApiMonotonicSeconds};
    // 8. The settings of "MirelApi.cfg".
    CMirelApiConfiguration configuration;
    // 9. The shared-memory keep-alive sender, CIPC_SM_KeepAliveSender.
};

CMirelApiProcessObjects& MirelApiProcess();
inline Kordo::CMutex& MirelApiLibraryMutex() {
    return MirelApiProcess().libraryMutex;
}
inline CMirelApiConfiguration& MirelApiConfiguration() {
    return MirelApiProcess().configuration;
}
inline CMirelApiIDGenerator& MirelApiIDGenerator() {
    return MirelApiProcess().idGenerator;
}
inline CMirelApiTransactionManager& MirelApiTransactionManager() {
    return MirelApiProcess().transactionManager;
}
inline CMirelApiSubscriptionManager& MirelApiListenerSubscriptions() {
    return MirelApiProcess().listenerSubscriptions;
}
