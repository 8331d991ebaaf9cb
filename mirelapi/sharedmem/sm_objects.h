// The registry of the shared-memory client and listener objects that the
// entry functions created and have not yet destroyed. The destroy functions
// look a pointer up here (and in the TCP factories) before they touch it, so
// a pointer destroyed twice, or never created, is refused without a call on
// it.
//
// Threads: any; the registry has its own lock, held for the look-up only.
#pragma once

#include <mutex>
#include <unordered_set>

class CMirelApi;
class CMirelApiListener;

class CMirelApiSMObjects {
public:
    void AddApi(const CMirelApi* api);
    // Forgets the object; false when it was not registered.
    bool TakeApi(const CMirelApi* api);
    void AddListener(const CMirelApiListener* listener);
    bool TakeListener(const CMirelApiListener* listener);

private:
    std::mutex m_lock;
    std::unordered_set<const CMirelApi*> m_apis;
    std::unordered_set<const CMirelApiListener*> m_listeners;
};

// The process's registry; never destroyed.
CMirelApiSMObjects& MirelApiSMObjects();
