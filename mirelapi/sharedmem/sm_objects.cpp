/*
 * Keeps two sets of object addresses under one mutex; pointers are only hashed and compared, never
 * followed.
 */
#include "sm_objects.h"

void CMirelApiSMObjects::AddApi(const CMirelApi* api) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_apis.insert(api);
}

bool CMirelApiSMObjects::TakeApi(const CMirelApi* api) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Test and removal are one step, so two threads racing on one registration cannot both get
    // true.
    return m_apis.erase(api) == 1;
}

void CMirelApiSMObjects::AddListener(const CMirelApiListener* listener) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_listeners.insert(listener);
}

bool CMirelApiSMObjects::TakeListener(const CMirelApiListener* listener) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_listeners.erase(listener) == 1;
}

CMirelApiSMObjects& MirelApiSMObjects() {
    // Built on first use; the heap object outlives static destructors.
    static auto* objects = new CMirelApiSMObjects;
    return *objects;
}
