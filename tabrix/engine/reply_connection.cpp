/*
 * Counts the replies in progress through each registered connection, so that removing one can wait
 * for them to end. Find raises the count and hands out a Use; the Use's destructor lowers it
 * through Release, which wakes Unregister at zero. A thread must not unregister a connection while
 * it still holds a Use of it, or it waits for itself.
 */
#include "engine/reply_connection.h"

namespace Tabrix {

CConnectionRegistry::Use::~Use() {
    if (m_registry != nullptr && m_connection != nullptr)
        m_registry->Release(m_id);
}

bool CConnectionRegistry::Register(int32_t id, IReplyConnection& connection) {
    std::lock_guard<std::mutex> held(m_mutex);
    return m_entries.emplace(id, Entry{&connection, 0, false}).second;
}

void CConnectionRegistry::Unregister(int32_t id) {
    std::unique_lock<std::mutex> held(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return;
    // Set before the wait: Find refuses the entry from here on, so the count can only fall.
    it->second.leaving = true;
    m_released.wait(held, [&] { return it->second.uses == 0; });
    m_entries.erase(it);
}

CConnectionRegistry::Use CConnectionRegistry::Find(int32_t id) {
    std::lock_guard<std::mutex> held(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.leaving)
        return Use();
    ++it->second.uses;
    return Use(this, id, it->second.connection);
}

bool CConnectionRegistry::IsLive(int32_t id) {
    std::lock_guard<std::mutex> held(m_mutex);
    auto it = m_entries.find(id);
    return it != m_entries.end() && !it->second.leaving;
}

void CConnectionRegistry::Release(int32_t id) {
    std::lock_guard<std::mutex> held(m_mutex);
    auto it = m_entries.find(id);
    if (it != m_entries.end() && --it->second.uses == 0)
        m_released.notify_all();
}

CConnectionRegistry& ReplyConnections() {
    static CConnectionRegistry registry;
    return registry;
}

}  // namespace Tabrix
