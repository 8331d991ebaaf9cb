// CServiceReplies: a service connection as the engine's reply interface. It
// registers the connection under its identity for its own lifetime, so the
// engine's requests on that connection are answered through it and find
// nothing once it is gone. The owner destroys it before it lets go of the
// connection; the destructor waits for the replies in progress.
#pragma once

#include <memory>
#include <utility>

#include "app/mirel_api_instance.h"
#include "engine/reply_connection.h"

namespace Tabrix {

class CServiceReplies : public IReplyConnection {
public:
    explicit CServiceReplies(std::shared_ptr<CMirelApiInstance> connection)
        : m_connection(std::move(connection)),
          m_registered(ReplyConnections().Register(m_connection->Id(), *this)) {}
    ~CServiceReplies() override {
        if (m_registered)
            ReplyConnections().Unregister(m_connection->Id());
    }
    CServiceReplies(const CServiceReplies&) = delete;
    CServiceReplies& operator=(const CServiceReplies&) = delete;

    int subscribeResponse(int32_t sid, int32_t reply, int32_t replyCode, const char* spec) override {
        return m_connection->subscribeResponse(sid, reply, replyCode, spec);
    }
    int subscriptionStatus(int32_t sid, int32_t status) override {
        return m_connection->subscriptionStatus(sid, status);
    }
    int inquireResponse(int32_t id, int32_t reply, int32_t replyCode, const char* spec) override {
        return m_connection->inquireResponse(id, reply, replyCode, spec);
    }
    int inquireData(int32_t id, const char* className, const char* data, int32_t chain) override {
        return m_connection->inquireData(id, className, data, chain);
    }
    int notifyData(int32_t sid, const char* className, const char* data) override {
        return m_connection->notifyData(sid, className, data);
    }

private:
    std::shared_ptr<CMirelApiInstance> m_connection;
    bool m_registered;
};

}  // namespace Tabrix
