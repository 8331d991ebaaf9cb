// The engine's view of a consumer's service connection: the reply
// operations with which requests are answered and served, and the registry
// of the live connections by their 32-bit identity.
//
// A request holds only its connection's identity. Every reply resolves the
// identity here first, so a request whose connection is gone finds nothing
// and its reply is dropped; the connection's loss report then removes the
// request from the model.
//
// Threads: any thread may register, look up and unregister. The registry's
// mutex is held only to find or count an entry, never around a reply.
// Lifetime: Unregister returns once no reply through that connection is in
// progress; after it the connection may be destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace Tabrix {

class IReplyConnection {
public:
    virtual ~IReplyConnection() = default;
    // Each returns 1 when the connection took the reply, else 0.
    virtual int subscribeResponse(int32_t sid, int32_t reply, int32_t replyCode, const char* spec) = 0;
    virtual int subscriptionStatus(int32_t sid, int32_t status) = 0;
    virtual int inquireResponse(int32_t id, int32_t reply, int32_t replyCode, const char* spec) = 0;
    virtual int inquireData(int32_t id, const char* className, const char* data, int32_t chain) = 0;
    virtual int notifyData(int32_t sid, const char* className, const char* data) = 0;
};

class CConnectionRegistry {
public:
    // One use of a live connection; it stays alive while the use lasts.
    class Use {
    public:
        Use() = default;
        Use(Use&& other) noexcept
            : m_registry(other.m_registry), m_id(other.m_id), m_connection(other.m_connection) {
            other.m_registry = nullptr;
            other.m_connection = nullptr;
        }
        Use& operator=(Use&&) = delete;
        ~Use();
        explicit operator bool() const { return m_connection != nullptr; }
        IReplyConnection* operator->() const { return m_connection; }

    private:
        friend class CConnectionRegistry;
        Use(CConnectionRegistry* registry, int32_t id, IReplyConnection* connection)
            : m_registry(registry), m_id(id), m_connection(connection) {}
        CConnectionRegistry* m_registry = nullptr;
        int32_t m_id = 0;
        IReplyConnection* m_connection = nullptr;
    };

    // False when the identity is registered already.
    bool Register(int32_t id, IReplyConnection& connection);
    // Removes the identity and waits for the uses in progress.
    void Unregister(int32_t id);
    // An empty use when the identity is not registered.
    Use Find(int32_t id);
    bool IsLive(int32_t id);

private:
    struct Entry {
        IReplyConnection* connection = nullptr;
        int uses = 0;
        bool leaving = false;
    };
    void Release(int32_t id);

    std::mutex m_mutex;
    std::condition_variable m_released;
    std::map<int32_t, Entry> m_entries;
};

// The program's registry: identities are unique in the process.
CConnectionRegistry& ReplyConnections();

}  // namespace Tabrix
