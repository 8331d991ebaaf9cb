// CHalvexApi_Sender: the object behind every CHalvexApi_SenderInterface. It
// numbers, multicasts and keeps the messages it publishes, multicasts its
// group memberships and its join request, and listens on its TCP port for
// the retrieval channels of its receivers.
//
// Threads: the application calls the slots from any thread; the library's
// join-request timer calls sendJoinRequest; the retrieval broker and threads
// report receivers' channels, memberships and private data. The sender's
// lock serialises them and comes before its multicast's lock. No lock is
// held while the application's handler is called, nor while a channel sends.
//
// Lifetime: the acceptor thread, the broker, the retrieval service and each
// retrieval thread hold a reference to the sender while they exist.
// disconnect() stops and waits for every thread that could call the handler
// (except the one it is called on, from inside a callback), so once it
// returns no callback is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "buffer_pool.h"
#include "garbage.h"
#include "group_members.h"
#include "halvexapi/halvexapi.h"
#include "kordo/hash_map.h"
#include "kordo/locks.h"
#include "multicast.h"
#include "retrieval_acceptor.h"

class CHalvexApi_SenderMessageRetrievalService;
class CHalvexApi_SenderMessageRetrievalThread;

class CHalvexApi_Sender : public CHalvexApi_SenderInterface, public CHalvexApi_GarbageObject {
public:
    static constexpr size_t POOL_BUFFERS = 200000;
    static constexpr int DEFAULT_COMPRESSION_BUFFER_BYTES = 40960;
    static constexpr int MAX_COMPRESSION_BUFFER_KB = 63;
    static constexpr int DEFAULT_COMPRESSION_PERIOD_US = 10000;
    static constexpr unsigned DEFAULT_KEEPALIVE_SECONDS = 30;
    static constexpr unsigned JOINED_GROUP_BUCKETS = 10007;

    // memberName: the unique name the factory made; localAddress: the one in
    // it, which the retrieval socket binds to and the join request announces.
    CHalvexApi_Sender(CHalvexApi_SenderEventHandler* handler, const char* memberName,
                      const char* groupAddress, int groupPort, int tcpPort, const char* localAddress);
    // Frees every stored message and the buffer pool.
    ~CHalvexApi_Sender() override;

    int connect() override;
    int disconnect() override;
    int joinGroup(const char* group) override;
    int leaveGroup(const char* group) override;
    int setKeepAliveTimeout_ms(unsigned ms) override;
    int addOutgoingInterface(const char* address) override;
    int removeOutgoingInterface(const char* address) override;
    int publishOnGroup(const char* group, unsigned dataType, const void* data, unsigned length) override;
    int publishOnChannel(unsigned dataType, const void* data, unsigned length) override;
    int sendPrivateDataToReceiver(const char* receiver, unsigned msgType, const void* data,
                                  int length) override;
    int enableCompression() override;
    int setCompressionBufferSize_KB(int kb) override;
    int setCompressionPeriod_us(int us) override;
    int envelopGroupData(const char* group, unsigned dataType, const void* data, unsigned length,
                         int* envelopeBytes) override;
    int sendEnvelopedData() override;

    // Every 1000 ms while connected: the join request with the last SN given out.
    void sendJoinRequest();

    const std::string& memberName() const { return m_memberName; }
    bool isConnected();
    // The last SN given out (0 before the first).
    uint32_t lastSN();
    unsigned keepAliveSeconds();
    // The port the retrieval socket listens on; 0 while not connected.
    int listeningPort();
    Kordo::CMutex& lock() { return m_lock; }
    CHalvexApi_Multicast& multicast() { return m_multicast; }
    CHalvexApi_SenderEventHandler* handler() const { return m_pHandler; }

    // For the retrieval service (called on the broker and retrieval threads).
    // The service with a reference the caller releases; null when not connected.
    CHalvexApi_SenderMessageRetrievalService* acquireService();
    // A receiver's channel was accepted: a numbered 105 for every joined group.
    void notifyOwnMembership();
    // A receiver's 105 over its channel.
    void onTCPMembership(const char* receiver, const char* group, int membership);
    // A receiver's channel was lost: it leaves every group it was in.
    void onMemberConnectionLost(const char* receiver);
    // A receiver asked for group notices (110): registers its thread and gives
    // back the groups joined now; joins and leaves are queued to it from then
    // on, until it is removed.
    std::vector<std::string> addGroupMonitor(CHalvexApi_SenderMessageRetrievalThread* thread);
    void removeGroupMonitor(CHalvexApi_SenderMessageRetrievalThread* thread);

private:
    enum class Publish { Channel, Group, Envelope };

    int publish(Publish kind, const char* method, const char* group, unsigned dataType, const void* data,
                unsigned length, int* envelopeBytes);
    // The largest numbered message the current settings can send.
    size_t numberedMessageLimit() const;
    // Takes the next SN; false when every SN has been given out.
    bool takeSN(uint32_t& sn, const char* method);
    // Gives back an SN whose message was neither stored nor sent; under the
    // lock nobody can have taken the next one.
    void giveBackSN(uint32_t sn) { m_lastSN = sn - 1; }
    bool isGroupJoined(const char* group);
    void notifyGroupMonitors(const char* group, int membership);
    // Forgets the groups of every receiver, without telling the application.
    void forgetReceivers();

    void notifyAllGroupMembers(const char* group);
    void notifyGroupMembership(const char* member, const char* group, HalvexApi_Role_t role, int membership);

    CHalvexApi_SenderEventHandler* m_pHandler;
    // Declared first so that it outlives the store, which returns buffers to it.
    CHalvexApi_BufferPool m_pool;
    CHalvexApi_Multicast m_multicast;
    CHalvexApi_TCPMessageRetrievalAcceptor m_acceptor{*this};

    const std::string m_memberName;
    const size_t m_nameLength;  // with its NUL
    const std::string m_groupAddress;
    const int m_groupPort;
    const int m_tcpPort;
    const std::string m_localAddress;

    Kordo::CMutex m_lock;
    uint32_t m_lastSN = 0;
    bool m_connected = false;
    bool m_compressionOn = false;
    int m_compressionBufferBytes = DEFAULT_COMPRESSION_BUFFER_BYTES;
    int m_compressionPeriodUs = DEFAULT_COMPRESSION_PERIOD_US;
    unsigned m_keepAliveSeconds = DEFAULT_KEEPALIVE_SECONDS;
    Kordo::CHashMap<Kordo::CSzMapKey, const char*, int, int> m_joinedGroups{10};
    CHalvexApi_GroupMembers m_groupMembers{this, "CHalvexApi_Sender"};
    // Present while connected; the sender holds a reference to it.
    CHalvexApi_SenderMessageRetrievalService* m_pService = nullptr;
    // The groups each receiver announced over its channel.
    std::unordered_map<std::string, std::unordered_set<std::string>> m_receiverGroups;
    std::vector<CHalvexApi_SenderMessageRetrievalThread*> m_groupMonitors;
};
