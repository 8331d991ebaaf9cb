// CHalvexApi_Receiver: the object behind every CHalvexApi_ReceiverInterface.
// Connected, it joins its multicast group, runs a UDP thread
// (CHalvexApi_ReceiverUDPDispatcher) and an ordering and delivery thread
// (CHalvexApi_ReceiverDispatcher), keeps one TCP retrieval channel
// (CHalvexApi_ReceiverMessageRetriever) per sender it has heard, tracks the
// members of its groups, and once a second deletes what its finished threads
// left behind.
//
// Threads and callbacks: published data and the group memberships of joins
// and of senders' multicast memberships arrive on the dispatcher thread; a
// new channel, a lost channel, the memberships a lost sender takes with it
// and private data arrive on that sender's channel thread. No lock is held
// while the handler is called.
//
// Lifetime: its threads each hold a reference to it while they run; the
// factory hands it to the garbage collector. disconnect() stops and waits
// for every thread of the receiver (except the one it is called on, when the
// application disconnects from inside a callback): once it returns, no
// callback is made. A disconnected receiver may be connected again.
//
// Lock order: the dispatcher's lock, then this one; nothing is called under
// this lock that waits for another thread of the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bag_pool.h"
#include "garbage.h"
#include "group_members.h"
#include "halvexapi/halvexapi.h"
#include "kordo/locks.h"
#include "kordo/wait_timer.h"

class CHalvexApi_ReceiverDispatcher;
class CHalvexApi_ReceiverMessageRetriever;
class CHalvexApi_ReceiverUDPDispatcher;

class CHalvexApi_Receiver : public CHalvexApi_ReceiverInterface,
                            public Kordo::CWaitTimer,
                            public CHalvexApi_GarbageObject {
public:
    static constexpr unsigned HOUSEKEEPING_MS = 1000;
    static constexpr unsigned DEFAULT_KEEPALIVE_SECONDS = 30;
    static constexpr unsigned MAX_KEEPALIVE_SECONDS = 3600;
    // Channels connecting at once; further new senders wait for their next
    // join request.
    static constexpr size_t MAX_CONNECTING = 8;
    // After a failed connect a sender's address is left alone for this long,
    // doubled at each further failure up to the maximum.
    static constexpr unsigned FIRST_BACKOFF_MS = 1000;
    static constexpr unsigned MAX_BACKOFF_MS = 30000;

    // memberName: the unique name the factory made; localAddress: the one in
    // it, from which channels connect and on which the group is joined unless
    // an incoming interface is given.
    CHalvexApi_Receiver(CHalvexApi_ReceiverEventHandler* handler, const char* memberName,
                        const char* localAddress);
    ~CHalvexApi_Receiver() override;

    // The group this receiver joins (a dotted IPv4 address) and its port.
    bool init(const char* groupAddress, int groupPort);

    int connect() override;
    int disconnect() override;
    int joinGroup(const char* group) override;
    int leaveGroup(const char* group) override;
    int setKeepAliveTimeout_ms(unsigned ms) override;
    int addIncomingInterface(const char* address) override;
    int removeOutgoingInterface(const char* address) override;
    int sendPrivateDataToPublisher(const char* sender, unsigned msgType, const void* data,
                                   int length) override;

    // For the receiver's own threads.
    // A join queued by joinGroup, in order with the delivered data.
    void doJoinGroup(const char* group);
    // A sender's multicast membership (a delivered 105).
    void onUDPMembership(const char* sender, const char* group, int membership);
    // A join request from a sender that has no channel yet.
    void manageSender(const char* sender, int port, const char* address);
    // The channel's setup: reported once it is up or when it failed.
    void onChannelUp(CHalvexApi_ReceiverMessageRetriever& channel);
    void onChannelFailed(CHalvexApi_ReceiverMessageRetriever& channel);
    // Sends the sender a membership 105 for every joined group.
    void notifyOwnMembershipToPublisher(CHalvexApi_ReceiverMessageRetriever& channel);
    // The channel was lost while connected.
    void onMemberConnectionLost(CHalvexApi_ReceiverMessageRetriever& channel);
    bool isSenderManaged(const char* sender);
    bool isSenderConnected(const char* sender);
    bool isGroupJoined(const char* group);
    // Changes with every join and leave: an answer of isGroupJoined stays
    // true while this is unchanged.
    uint64_t groupsVersion() const { return m_groupsVersion.load(std::memory_order_acquire); }
    bool sendToSender(const char* sender, const char* message, size_t size);
    // The dispatcher gave up on the sender: its channel is dropped and
    // started afresh at its next join request.
    void isTooLate(const char* sender);

    bool isConnected();
    const std::string& memberName() const { return m_memberName; }
    const std::string& localAddress() const { return m_localAddress; }
    CHalvexApi_ReceiverEventHandler* handler() const { return m_pHandler; }
    CHalvexApi_BagPool& bagPool() { return m_bagPool; }

    // For tests and benchmarks: the current UDP thread, and the windows the
    // dispatcher gave up as too late.
    std::thread::id udpThreadId();
    uint64_t tooLateEvents();

    // handle_timeout.
    void OnTimer(uint64_t id) override;

private:
    using ChannelPtr = std::shared_ptr<CHalvexApi_ReceiverMessageRetriever>;
    using UdpPtr = std::shared_ptr<CHalvexApi_ReceiverUDPDispatcher>;
    using DispatcherPtr = std::shared_ptr<CHalvexApi_ReceiverDispatcher>;

    void handle_timeout();
    // Creates, joins and starts a UDP dispatcher; null on failure.
    UdpPtr startUdpDispatcher(const char* method);
    // The sender's channel, when it is this one; under the lock.
    bool isRegistered(const CHalvexApi_ReceiverMessageRetriever& channel);
    void retireChannel(const ChannelPtr& channel);
    void dropUdpDispatcher();
    // Channels, copied under the lock, to send to without it.
    std::vector<ChannelPtr> channelsInUse();
    int postToDispatcher(char kind, const char* text, const char* method);
    void notifyAllGroupMembers(const char* group);
    void notifyGroupMembership(const char* member, const char* group, HalvexApi_Role_t role, int membership);

    CHalvexApi_ReceiverEventHandler* const m_pHandler;
    const std::string m_memberName;
    const std::string m_localAddress;
    // Declared before everything that holds bags.
    CHalvexApi_BagPool m_bagPool;

    Kordo::CMutex m_lock;
    bool m_connected = false;
    std::string m_groupAddress;
    int m_groupPort = 0;
    unsigned m_keepAliveSeconds = DEFAULT_KEEPALIVE_SECONDS;
    std::string m_incomingInterface;

    DispatcherPtr m_dispatcher;
    UdpPtr m_udpDispatcher;
    std::unordered_map<std::string, ChannelPtr> m_senders;
    std::vector<UdpPtr> m_retiredUdpDispatchers;
    std::vector<DispatcherPtr> m_retiredDispatchers;
    std::vector<ChannelPtr> m_retiredChannels;
    // Monotonic time before which "address:port" is not connected to again,
    // and the delay that follows the next failure.
    struct Backoff {
        int64_t untilMs;
        unsigned delayMs;
    };
    std::unordered_map<std::string, Backoff> m_backoff;

    // Looked up by a plain group name for every group message: without
    // building a string.
    struct GroupNameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::unordered_set<std::string, GroupNameHash, std::equal_to<>> m_joinedGroups;
    std::atomic<uint64_t> m_groupsVersion{0};  // changed under m_lock
    CHalvexApi_GroupMembers m_groupMembers{this, "CHalvexApi_Receiver"};
    std::unordered_map<std::string, std::unordered_set<std::string>> m_senderGroups;
};
