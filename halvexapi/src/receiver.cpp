// The receiver object.
#include "receiver.h"

#include <algorithm>
#include <cstring>

#include "kordo/platform.h"
#include "message_retriever.h"
#include "receiver_dispatcher.h"
#include "trace.h"
#include "udp_dispatcher.h"
#include "wire.h"

namespace {

// Builds the key of m_backoff from address and port. The sender's name is not part of it, so a
// failure delay belongs to the endpoint and also holds for a sender that turns up there under
// another name.
std::string EndpointKey(const std::string& address, int port) {
    return address + ":" + std::to_string(port);
}

// IPv4 multicast is the range whose first octet is 224 to 239, so 223 and 240 are both refused.
// The parse must come first: parts has no values until it has succeeded.
bool IsMulticastGroup(const char* address) {
    int parts[4];
    return HalvexWire::ParseDottedQuad(address, parts) && parts[0] >= 224 && parts[0] <= 239;
}

}  // namespace

// Housekeeping runs from construction, not from connect(). Until m_connected is set, a tick only
// clears out retired objects and starts nothing.
CHalvexApi_Receiver::CHalvexApi_Receiver(CHalvexApi_ReceiverEventHandler* handler, const char* memberName,
                                         const char* localAddress)
    : m_pHandler(handler), m_memberName(memberName), m_localAddress(localAddress) {
    // A failed start is only traced and the object stays usable, but the tick is what deletes
    // retired objects and replaces a dropped UDP dispatcher.
    if (StartTimer(HOUSEKEEPING_MS, -1) == 0) {
        HalvexApi_Trace(1, HX_CATEGORY, "Failed to start timer. [CHalvexApi_Receiver::CHalvexApi_Receiver]");
    }
}

CHalvexApi_Receiver::~CHalvexApi_Receiver() {
    // The housekeeping tick first: it uses everything below.
    StopTimer(1);
    // Every thread of the receiver held a reference to it, so all of them
    // have ended: what they used goes now, channels before the dispatchers
    // they post to.
    m_senders.clear();
    m_retiredChannels.clear();
    m_udpDispatcher.reset();
    m_retiredUdpDispatchers.clear();
    m_dispatcher.reset();
    m_retiredDispatchers.clear();
}

// Only checks and stores the group; the socket is opened by connect(), through
// startUdpDispatcher(). A refused call leaves the group stored before as it was.
bool CHalvexApi_Receiver::init(const char* groupAddress, int groupPort) {
    Kordo::CMutexGuard guard(m_lock);
    if (!IsMulticastGroup(groupAddress) || groupPort < 1 || groupPort > 65535) {
        HalvexApi_Trace(1, HX_CATEGORY, "Invalid multicast group[%s] port[%d] [CHalvexApi_Receiver::init()]",
                        groupAddress != nullptr ? groupAddress : "(null)", groupPort);
        return false;
    }
    m_groupAddress = groupAddress;
    m_groupPort = groupPort;
    return true;
}

bool CHalvexApi_Receiver::isConnected() {
    Kordo::CMutexGuard guard(m_lock);
    return m_connected;
}

// Makes, opens and starts a UDP dispatcher, or returns null; storing the result is left to the
// caller. connect() and handle_timeout() both call it with m_lock held, which it needs because it
// reads the group, the interface and m_dispatcher. method is just the caller's name for the trace.
CHalvexApi_Receiver::UdpPtr CHalvexApi_Receiver::startUdpDispatcher(const char* method) {
    auto udp = std::make_shared<CHalvexApi_ReceiverUDPDispatcher>(*this, m_groupAddress.c_str(), m_groupPort);
    // Joined on the configured interface, or else on the library's local
    // address: never on whatever interface the system would pick.
    const std::string& iface = m_incomingInterface.empty() ? m_localAddress : m_incomingInterface;
    if (!udp->init(iface.c_str())) {
        return nullptr;
    }
    // The thread is given the dispatcher it is to post to, so m_dispatcher has to be set before
    // this method is called.
    if (!udp->startThread(m_memberName, m_dispatcher)) {
        HalvexApi_Trace(1, HX_CATEGORY, "Failed to start UDP dispatcher thread [CHalvexApi_Receiver::%s()]",
                        method);
        return nullptr;
    }
    return udp;
}

// Starts the dispatcher thread, then the UDP thread that feeds it. No channel to a sender is
// opened here; those come later through manageSender(). The lock is held throughout, so a UDP
// thread that calls manageSender() at once waits and then finds m_connected already set. Returns 1
// when connected and 0 otherwise, also when it was connected before.
int CHalvexApi_Receiver::connect() {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (m_connected) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR "] has been already connected. [CHalvexApi_Receiver::connect()]",
                            HX_ADDR(this));
            return 0;
        }
        auto dispatcher = std::make_shared<CHalvexApi_ReceiverDispatcher>(*this, m_pHandler);
        const int rc = dispatcher->start();
        if (rc != 0) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                "Failed to start receiver dispatcher thread. Error[%d] [CHalvexApi_Receiver::connect()]", rc);
            return 0;
        }
        // Stored before the UDP dispatcher is started, because startUdpDispatcher() passes this
        // member on to the new thread.
        m_dispatcher = dispatcher;
        UdpPtr udp = startUdpDispatcher("connect");
        if (!udp) {
            // The dispatcher's thread is already running, so it is told to stop and the object is
            // put on the retired list. A later housekeeping tick deletes it once the thread has
            // ended, and this call need not wait under the lock.
            dispatcher->stop();
            m_retiredDispatchers.push_back(std::move(m_dispatcher));
            m_dispatcher.reset();
            return 0;
        }
        m_udpDispatcher = std::move(udp);
        m_connected = true;
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Receiver::connect");
        return 0;
    }
}

// Works in two stages: under the lock everything is taken out of use and asked to stop, then the
// threads are waited for without it. m_joinedGroups is kept, so after another connect() the groups
// are announced again to each channel that comes up.
int CHalvexApi_Receiver::disconnect() {
    try {
        std::vector<UdpPtr> udps;
        std::vector<ChannelPtr> channels;
        DispatcherPtr dispatcher;
        {
            Kordo::CMutexGuard guard(m_lock);
            if (!m_connected) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Api[0x" HX_PTR
                                "] has been not connected. [CHalvexApi_Receiver::disconnect()]",
                                HX_ADDR(this));
                return 0;
            }
            // Once the lock is released, manageSender() opens no more channels and the
            // housekeeping tick starts no new UDP dispatcher, so the lists collected below stay
            // complete.
            m_connected = false;
            if (m_udpDispatcher) {
                m_retiredUdpDispatchers.push_back(std::move(m_udpDispatcher));
                m_udpDispatcher.reset();
            }
            // The senders' groups leave the membership table without a call to the handler, unlike
            // a lost connection, which is reported group by group for the joined groups.
            for (auto& [name, channel] : m_senders) {
                m_retiredChannels.push_back(channel);
                for (const std::string& group : m_senderGroups[name]) {
                    m_groupMembers.update(name.c_str(), group.c_str(), 0, HalvexApi_Role_Publisher);
                }
            }
            m_senders.clear();
            m_senderGroups.clear();
            // Goes through the whole retired list, not just the object added above: one dropped
            // earlier may still be running, and it too has to end before the dispatcher is
            // stopped.
            for (const UdpPtr& udp : m_retiredUdpDispatchers) {
                udp->requestStop();
            }
            for (const ChannelPtr& channel : m_retiredChannels) {
                channel->requestStop();
            }
            // Copies of the shared pointers, for use after the lock is released. The threads take
            // m_lock themselves, in manageSender() or onChannelFailed() for instance, so joining
            // them while holding it could wait for ever. The copies also keep the objects alive if
            // a housekeeping tick empties the retired lists meanwhile.
            udps = m_retiredUdpDispatchers;
            channels = m_retiredChannels;
            dispatcher = m_dispatcher;
            m_retiredDispatchers.push_back(std::move(m_dispatcher));
            m_dispatcher.reset();
        }
        // Producers first, so that nothing is queued behind the dispatcher's
        // stop; then the dispatcher. A thread that disconnects from inside a
        // callback is not waited for: it ends when the callback returns.
        for (const UdpPtr& udp : udps) {
            udp->join();
        }
        for (const ChannelPtr& channel : channels) {
            channel->join();
        }
        dispatcher->stop();
        // The wait is limited to ten seconds and running out of it is not a failure: the call
        // still returns 1, and the dispatcher stays on the retired list until a tick finds it
        // stopped.
        if (!dispatcher->onDispatcherThread() && dispatcher->waitStopped(10000) != 0) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] the dispatcher thread has not ended yet [CHalvexApi_Receiver::disconnect()]",
                            HX_ADDR(this));
        }
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Receiver::disconnect");
        return 0;
    }
}

// Queues one kind byte followed by the text with its NUL. For "news", length is 5 and the item
// takes 6 bytes. Returns 0 when the item was queued, and it is then no longer this method's to
// release; on any other result it has gone back to the pool or was never obtained.
int CHalvexApi_Receiver::postToDispatcher(char kind, const char* text, const char* method) {
    const size_t length = strlen(text) + 1;
    char* item = m_bagPool.get(length + 1);
    if (item == nullptr) {
        return -1;
    }
    item[0] = kind;
    memcpy(item + 1, text, length);
    int rc = -1;
    {
        // Held across post() so that disconnect() cannot move m_dispatcher away between the test
        // and the call. With no dispatcher rc stays -1 and the item is released below.
        Kordo::CMutexGuard guard(m_lock);
        if (m_dispatcher) {
            rc = m_dispatcher->post(item);
        }
    }
    if (rc != 0) {
        HalvexApi_Trace(1, HX_CATEGORY, "QueueMessage() Failed with error[%d] [%s]", rc, method);
        m_bagPool.release(item);
    }
    return rc;
}

// Checks the name and queues the join; the group enters m_joinedGroups only when doJoinGroup()
// runs. A result of 1 therefore means queued, not joined. It needs a dispatcher, so it fails
// before connect() and after disconnect().
int CHalvexApi_Receiver::joinGroup(const char* group) {
    try {
        HalvexApi_Trace(3, "HalvexApi JoinGroup", "group[%s] [CHalvexApi_Receiver::joinGroup()]",
                        group != nullptr ? group : "(null)");
        // The 105 that announces the group to the senders must fit a channel.
        if (group == nullptr || *group == '\0' ||
            HalvexWire::MembershipSize(m_memberName.size() + 1, strlen(group)) - HalvexWire::HEADER_SIZE >
                HalvexWire::MAX_TCP_LENGTH) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR "] Invalid group name [CHalvexApi_Receiver::joinGroup()]",
                            HX_ADDR(this));
            return 0;
        }
        {
            // This test gives the missing dispatcher its own trace text. It does not settle the
            // matter, since the lock is released again before the post; postToDispatcher() tests
            // once more.
            Kordo::CMutexGuard guard(m_lock);
            if (!m_dispatcher) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "(m_pReceiverDispatcher == NULL) [CHalvexApi_Receiver::joinGroup()]");
                return 0;
            }
        }
        return postToDispatcher(CHalvexApi_ReceiverDispatcher::KIND_JOIN, group,
                                "CHalvexApi_Receiver::joinGroup()") == 0
                   ? 1
                   : 0;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Receiver::joinGroup");
        return 0;
    }
}

// Carries out a join. A group that was already joined changes no state and sends nothing to the
// senders, but the handler is told the current members again in either case.
void CHalvexApi_Receiver::doJoinGroup(const char* group) {
    HalvexApi_Trace(3, HX_CATEGORY, "joining with group[%s] [CHalvexApi_Receiver::doJoinGroup()]", group);
    bool fresh = false;
    {
        Kordo::CMutexGuard guard(m_lock);
        if (m_joinedGroups.count(group) == 0) {
            m_joinedGroups.insert(group);
            // Raised after the set has changed and with release order, so a thread that loads the
            // new number with acquire order also sees the writes made before it.
            m_groupsVersion.fetch_add(1, std::memory_order_release);
            m_groupMembers.updateTraced(m_memberName.c_str(), group, 1, HalvexApi_Role_Subscriber);
            fresh = true;
        }
    }
    notifyAllGroupMembers(group);
    // Sent without the lock, on a copy of the channel list. A channel that comes up later learns
    // of the group from notifyOwnMembershipToPublisher(), which sends the whole set.
    if (fresh) {
        for (const ChannelPtr& channel : channelsInUse()) {
            channel->sendMembership(group, 1);
        }
    }
}

// Takes effect in the calling thread, whereas a join goes through the dispatcher's queue. A leave
// made before the queued join has been carried out finds the group missing and returns 0.
int CHalvexApi_Receiver::leaveGroup(const char* group) {
    try {
        HalvexApi_Trace(3, "HalvexApi LeaveGroup", "group[%s] [CHalvexApi_Receiver::leaveGroup()]",
                        group != nullptr ? group : "(null)");
        std::vector<ChannelPtr> channels;
        {
            Kordo::CMutexGuard guard(m_lock);
            if (group == nullptr || m_joinedGroups.count(group) == 0) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Api[0x" HX_PTR
                                "] You aren't joined to group[%s] [CHalvexApi_Receiver::leaveGroup()]",
                                HX_ADDR(this), group != nullptr ? group : "");
                return 0;
            }
            m_joinedGroups.erase(group);
            m_groupsVersion.fetch_add(1, std::memory_order_release);
            if (!m_groupMembers.updateTraced(m_memberName.c_str(), group, 0, HalvexApi_Role_Subscriber)) {
                return 0;
            }
            // Takes m_lock a second time, which works because the mutex is re-entrant. The list is
            // copied under the same lock as the erase, so a channel registered afterwards reads a
            // set that no longer holds the group.
            channels = channelsInUse();
        }
        for (const ChannelPtr& channel : channels) {
            channel->sendMembership(group, 0);
        }
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Receiver::leaveGroup");
        return 0;
    }
}

// Whole seconds, rounded down and kept between 1 and MAX_KEEPALIVE_SECONDS: 2500 ms becomes 2, and
// 999 ms becomes 0 and is raised to 1. manageSender() hands the value to each channel it makes, so
// this call changes nothing in channels that exist already.
int CHalvexApi_Receiver::setKeepAliveTimeout_ms(unsigned ms) {
    try {
        HalvexApi_Trace(3, HX_CATEGORY, "timeout[%d] [CHalvexApi_Receiver::setKeepAliveTimeout_ms()]",
                        static_cast<int>(ms));
        Kordo::CMutexGuard guard(m_lock);
        m_keepAliveSeconds = std::clamp(ms / 1000, 1u, MAX_KEEPALIVE_SECONDS);
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Receiver::setKeepAliveTimeout_ms");
        return 0;
    }
}

// Holds one interface: a second call replaces the first. It is refused while connected because the
// address is read only when a UDP dispatcher is started, so the running one would not follow the
// change.
int CHalvexApi_Receiver::addIncomingInterface(const char* address) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (m_connected) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] is already connected. This method must be called  before invoking the "
                            "connect() method [CHalvexApi_Receiver::addIncomingInterface()]",
                            HX_ADDR(this));
            return 0;
        }
        if (!HalvexWire::ParseDottedQuad(address, nullptr)) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                "Invalid UDP incoming interface[%s] [CHalvexApi_Receiver::addIncomingInterface()]",
                address != nullptr ? address : "");
            return 0;
        }
        m_incomingInterface = address;
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Receiver::addIncomingInterface");
        return 0;
    }
}

int CHalvexApi_Receiver::removeOutgoingInterface(const char* /*address*/) {
    Kordo::CMutexGuard guard(m_lock);
    return 0;
}

// Accepts the private type range and three monitoring types, then sends on the named sender's
// channel. The checks come before the lookup, so a bad argument is refused whether or not the
// sender is known.
int CHalvexApi_Receiver::sendPrivateDataToPublisher(const char* sender, unsigned msgType, const void* data,
                                                    int length) {
    try {
        const bool privateType =
            msgType >= HalvexWire::MIN_PRIVATE_TYPE && msgType <= HalvexWire::MAX_PRIVATE_TYPE;
        const bool monitoring = msgType == HalvexWire::TYPE_MEMBERSHIP_MONITOR_REQUEST ||
                                msgType == HalvexWire::TYPE_GROUP_MONITOR_REQUEST ||
                                msgType == HalvexWire::TYPE_GROUP_MONITOR_CANCEL;
        if (!privateType && !monitoring) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Invalid data type. [CHalvexApi_Receiver::sendPrivateDataToPublisher()]");
            return 0;
        }
        if (sender == nullptr || length < 0 || (data == nullptr && length > 0)) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                "Api[0x" HX_PTR
                "] Invalid argument: bytes[%d] [CHalvexApi_Receiver::sendPrivateDataToPublisher()]",
                HX_ADDR(this), length);
            return 0;
        }
        // The length field counts the member name, its NUL and the data: a name of 11 characters
        // with 100 bytes of data gives 112. The cast relies on the test above having refused a
        // negative length.
        const size_t lengthField = m_memberName.size() + 1 + static_cast<size_t>(length);
        if (lengthField > HalvexWire::MAX_TCP_LENGTH) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] Message too large: bytes[%zu] limit[%u] "
                            "[CHalvexApi_Receiver::sendPrivateDataToPublisher()]",
                            HX_ADDR(this), lengthField, HalvexWire::MAX_TCP_LENGTH);
            return 0;
        }
        ChannelPtr channel;
        {
            Kordo::CMutexGuard guard(m_lock);
            auto found = m_senders.find(sender);
            if (found == m_senders.end()) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Api[0x" HX_PTR
                                "] Unknown Member[%s] [CHalvexApi_Receiver::sendPrivateDataToPublisher()]",
                                HX_ADDR(this), sender);
                return 0;
            }
            // The copied pointer keeps the channel alive for the send below, which runs without
            // the lock, even if the channel is retired in between.
            channel = found->second;
        }
        return channel->sendPrivateData(msgType, data, length) ? 1 : 0;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Receiver::sendPrivateDataToPublisher");
        return 0;
    }
}

// Records which groups a sender publishes to, in m_senderGroups and in the membership table. A
// repeated join ends silently and a leave for an unrecorded group ends with a trace, so the
// handler hears only of real changes. Any membership value other than 1 counts as a leave.
void CHalvexApi_Receiver::onUDPMembership(const char* sender, const char* group, int membership) {
    bool notify = false;
    {
        Kordo::CMutexGuard guard(m_lock);
        std::unordered_set<std::string>& groups = m_senderGroups[sender];
        if (membership == 1) {
            if (!groups.insert(group).second) {
                return;
            }
        } else {
            if (groups.erase(group) == 0) {
                HalvexApi_Trace(3, HX_CATEGORY,
                                "Api[0x" HX_PTR
                                "] Member[%s] isn't a subscriber of group[%s] and the system is trying "
                                "to leave it. [CHalvexApi_Receiver::onUDPMembership()]",
                                HX_ADDR(this), sender, group);
                return;
            }
        }
        // The table is updated even for a group this receiver has not joined, which is why the
        // update stands first in the condition. A later join can then report the publishers that
        // were there before it.
        notify = m_groupMembers.updateTraced(sender, group, membership, HalvexApi_Role_Publisher) &&
                 m_joinedGroups.count(group) != 0;
    }
    if (notify) {
        notifyGroupMembership(sender, group, HalvexApi_Role_Publisher, membership);
    }
}

// Opens a channel to a sender unless one is registered, its endpoint is waiting after a failure,
// or too many channels are connecting. A refused sender is not remembered; it gets its chance with
// a later call.
void CHalvexApi_Receiver::manageSender(const char* sender, int port, const char* address) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (!m_connected || !m_dispatcher) {
            return;
        }
        if (m_senders.count(sender) != 0) {
            HalvexApi_Trace(
                3, HX_CATEGORY,
                "Publisher[%s] is already managed. (Port[%d] IP[%s]) [CHalvexApi_Receiver::manageSender()]",
                sender, port, address);
            return;
        }
        const auto backoff = m_backoff.find(EndpointKey(address, port));
        const int64_t now = Kordo::MonotonicMs();
        if (backoff != m_backoff.end() && now < backoff->second.untilMs) {
            HalvexApi_Trace(
                3, HX_CATEGORY,
                "Publisher[%s] Port[%d] IP[%s]: not connecting for another [%d] ms after a failure "
                "[CHalvexApi_Receiver::manageSender()]",
                sender, port, address, static_cast<int>(backoff->second.untilMs - now));
            return;
        }
        // Counts only channels still being set up, so MAX_CONNECTING limits simultaneous
        // connection attempts and not the number of senders.
        const auto connecting = std::count_if(m_senders.begin(), m_senders.end(),
                                              [](const auto& entry) { return entry.second->isConnecting(); });
        if (static_cast<size_t>(connecting) >= MAX_CONNECTING) {
            HalvexApi_Trace(
                3, HX_CATEGORY,
                "Publisher[%s]: [%d] channels are being connected already; waiting for its next join "
                "request [CHalvexApi_Receiver::manageSender()]",
                sender, static_cast<int>(connecting));
            return;
        }
        auto channel = std::make_shared<CHalvexApi_ReceiverMessageRetriever>(
            *this, m_dispatcher, sender, port, address, m_keepAliveSeconds);
        // Registered before the thread starts and with the lock held over both steps, so the new
        // thread's callbacks, which look the channel up under the lock, find it. If the start
        // fails, the entry must go again, or the sender would count as managed for good.
        m_senders[sender] = channel;
        if (!channel->startThread()) {
            m_senders.erase(sender);
            m_retiredChannels.push_back(std::move(channel));
            HalvexApi_Trace(1, HX_CATEGORY, "Failed to start UDP message retrieval thread");
        }
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Receiver::manageSender");
    }
}

// Callers hold m_lock. The object is compared and not just the name: a retired channel may still
// report after a new one has taken over its sender's name, and must not remove that one.
bool CHalvexApi_Receiver::isRegistered(const CHalvexApi_ReceiverMessageRetriever& channel) {
    auto found = m_senders.find(channel.senderName());
    return found != m_senders.end() && found->second.get() == &channel;
}

// Forgets the endpoint's delay, so that its next failure starts again from FIRST_BACKOFF_MS.
void CHalvexApi_Receiver::onChannelUp(CHalvexApi_ReceiverMessageRetriever& channel) {
    Kordo::CMutexGuard guard(m_lock);
    m_backoff.erase(EndpointKey(channel.address(), channel.port()));
}

// Retires a channel that could not be set up and makes its endpoint wait. The delay is recorded
// even if the channel is no longer registered.
void CHalvexApi_Receiver::onChannelFailed(CHalvexApi_ReceiverMessageRetriever& channel) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (isRegistered(channel)) {
            auto found = m_senders.find(channel.senderName());
            m_retiredChannels.push_back(std::move(found->second));
            m_senders.erase(found);
        }
        const std::string key = EndpointKey(channel.address(), channel.port());
        auto backoff = m_backoff.find(key);
        // Each failure in a row doubles the wait up to MAX_BACKOFF_MS: the first delay, then two,
        // four and eight times it. An entry whose time has passed is still there and still
        // doubles; onChannelUp() is what resets it.
        const unsigned delay = backoff == m_backoff.end()
                                   ? FIRST_BACKOFF_MS
                                   : std::min(backoff->second.delayMs * 2, MAX_BACKOFF_MS);
        m_backoff[key] = Backoff{Kordo::MonotonicMs() + delay, delay};
        HalvexApi_Trace(1, HX_CATEGORY, "Failed to start UDP message retrieval thread");
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Receiver::onChannelFailed");
    }
}

// Tells a sender every group joined so far. The names are copied under the lock and sent without
// it, so a slow channel does not hold up the receiver's other threads.
void CHalvexApi_Receiver::notifyOwnMembershipToPublisher(CHalvexApi_ReceiverMessageRetriever& channel) {
    std::vector<std::string> groups;
    {
        Kordo::CMutexGuard guard(m_lock);
        if (!isRegistered(channel)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] Unknown Member[%s] [CHalvexApi_Receiver::notifyOwnMembershipToPublisher()]",
                            HX_ADDR(this), channel.senderName().c_str());
            return;
        }
        groups.assign(m_joinedGroups.begin(), m_joinedGroups.end());
    }
    for (const std::string& group : groups) {
        // After one failed send the remaining groups are not tried on this channel.
        if (!channel.sendMembership(group.c_str(), 1)) {
            break;
        }
    }
}

// Undoes everything a lost sender left behind: its channel, its groups and its publisher state in
// the dispatcher.
void CHalvexApi_Receiver::onMemberConnectionLost(CHalvexApi_ReceiverMessageRetriever& channel) {
    const std::string& sender = channel.senderName();
    // Posted while the sender is still registered. manageSender() refuses the name until the entry
    // is erased below, so whatever a new channel to the same sender queues comes behind this
    // removal.
    postToDispatcher(CHalvexApi_ReceiverDispatcher::KIND_REMOVE_PUBLISHER, sender.c_str(),
                     "CHalvexApi_ReceiverDispatcher::removePublisher()");
    std::vector<std::string> left;
    {
        Kordo::CMutexGuard guard(m_lock);
        if (!isRegistered(channel)) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                "Unknown sender[%s]. Bug fixing is required [CHalvexApi_Receiver::onMemberConnectionLost()]",
                sender.c_str());
            return;
        }
        auto found = m_senders.find(sender);
        m_retiredChannels.push_back(std::move(found->second));
        m_senders.erase(found);
        auto groups = m_senderGroups.find(sender);
        if (groups != m_senderGroups.end()) {
            for (const std::string& group : groups->second) {
                m_groupMembers.update(sender.c_str(), group.c_str(), 0, HalvexApi_Role_Publisher);
                // The table loses all the sender's groups, but only those this receiver has joined
                // are collected for the handler.
                if (m_joinedGroups.count(group) != 0) {
                    left.push_back(group);
                }
            }
            m_senderGroups.erase(groups);
        }
        dropUdpDispatcher();
    }
    for (const std::string& group : left) {
        notifyGroupMembership(sender.c_str(), group.c_str(), HalvexApi_Role_Publisher, 0);
    }
}

// Called with m_lock held. The thread is only asked to stop, not waited for, as it may itself need
// the lock to finish.
void CHalvexApi_Receiver::dropUdpDispatcher() {
    // The next housekeeping tick makes a new one, which joins the group
    // afresh and hears every sender's join request again.
    if (m_udpDispatcher) {
        m_udpDispatcher->requestStop();
        m_retiredUdpDispatchers.push_back(std::move(m_udpDispatcher));
        m_udpDispatcher.reset();
    }
}

// True from the moment manageSender() registers the channel, so also while it is still connecting;
// isSenderConnected() asks for a channel that is up.
bool CHalvexApi_Receiver::isSenderManaged(const char* sender) {
    Kordo::CMutexGuard guard(m_lock);
    return m_senders.count(sender) != 0;
}

bool CHalvexApi_Receiver::isSenderConnected(const char* sender) {
    Kordo::CMutexGuard guard(m_lock);
    auto found = m_senders.find(sender);
    return found != m_senders.end() && found->second->isUp();
}

bool CHalvexApi_Receiver::isGroupJoined(const char* group) {
    Kordo::CMutexGuard guard(m_lock);
    return m_joinedGroups.count(group) != 0;
}

// A copy of the list for sending without the lock; the shared pointers keep each channel alive
// meanwhile. Channels still connecting are included.
std::vector<CHalvexApi_Receiver::ChannelPtr> CHalvexApi_Receiver::channelsInUse() {
    Kordo::CMutexGuard guard(m_lock);
    std::vector<ChannelPtr> channels;
    channels.reserve(m_senders.size());
    for (const auto& entry : m_senders) {
        channels.push_back(entry.second);
    }
    return channels;
}

bool CHalvexApi_Receiver::sendToSender(const char* sender, const char* message, size_t size) {
    ChannelPtr channel;
    {
        Kordo::CMutexGuard guard(m_lock);
        auto found = m_senders.find(sender);
        if (found == m_senders.end()) {
            return false;
        }
        channel = found->second;
    }
    return channel->send(message, size);
}

// Only asks the channel to stop. It stays in m_senders for now, so manageSender() goes on treating
// the sender as managed until the entry is removed.
void CHalvexApi_Receiver::isTooLate(const char* sender) {
    Kordo::CMutexGuard guard(m_lock);
    auto found = m_senders.find(sender);
    if (found == m_senders.end()) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Api[0x" HX_PTR "] Unknown Sender[%s] [CHalvexApi_Receiver::isTooLate()]",
                        HX_ADDR(this), sender);
        return;
    }
    found->second->requestStop();
}

// With no UDP dispatcher the result is a default id, which is equal to no running thread's id.
std::thread::id CHalvexApi_Receiver::udpThreadId() {
    Kordo::CMutexGuard guard(m_lock);
    return m_udpDispatcher ? m_udpDispatcher->threadId() : std::thread::id{};
}

uint64_t CHalvexApi_Receiver::tooLateEvents() {
    Kordo::CMutexGuard guard(m_lock);
    uint64_t events = m_dispatcher ? m_dispatcher->tooLateEvents() : 0;
    for (const DispatcherPtr& retired : m_retiredDispatchers) {
        events += retired->tooLateEvents();
    }
    return events;
}

void CHalvexApi_Receiver::OnTimer(uint64_t /*id*/) {
    handle_timeout();
}

// The housekeeping tick: deletes retired objects whose threads have ended and replaces a missing
// UDP dispatcher.
void CHalvexApi_Receiver::handle_timeout() {
    // Deleted outside the lock: a destructor waits for its (ended) thread.
    std::vector<UdpPtr> udps;
    std::vector<DispatcherPtr> dispatchers;
    std::vector<ChannelPtr> channels;
    try {
        Kordo::CMutexGuard guard(m_lock);
        // Moves the stopped objects to the end of the list, hands them to out and cuts the emptied
        // tail off. With A running, B stopped and C running, the list becomes A, C and out gets B.
        // Those still running wait for a later tick.
        auto takeStopped = [](auto& retired, auto& out) {
            auto stopped = std::stable_partition(retired.begin(), retired.end(),
                                                 [](const auto& object) { return !object->stopped(); });
            out.assign(std::make_move_iterator(stopped), std::make_move_iterator(retired.end()));
            retired.erase(stopped, retired.end());
        };
        takeStopped(m_retiredUdpDispatchers, udps);
        takeStopped(m_retiredDispatchers, dispatchers);
        takeStopped(m_retiredChannels, channels);
        // Covers a dispatcher dropped after a lost connection and also a failed restart: the
        // member is then null again and the next tick makes another attempt.
        if (m_connected && !m_udpDispatcher) {
            m_udpDispatcher = startUdpDispatcher("handle_timeout");
        }
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Receiver::handle_timeout");
    }
}

// Reports each present member of the group as joined. The list is copied first so that the handler
// is called without the lock.
void CHalvexApi_Receiver::notifyAllGroupMembers(const char* group) {
    std::vector<std::pair<std::string, HalvexApi_Role_t>> members;
    {
        Kordo::CMutexGuard guard(m_lock);
        members = m_groupMembers.membersTraced(group);
    }
    for (const auto& [member, role] : members) {
        notifyGroupMembership(member.c_str(), group, role, 1);
    }
}

// The single way to the handler for membership events in this class. Callers have released m_lock
// by then, so a handler that takes its time does not block the UDP and channel threads.
void CHalvexApi_Receiver::notifyGroupMembership(const char* member, const char* group, HalvexApi_Role_t role,
                                                int membership) {
    m_groupMembers.report(m_pHandler, member, group, role, membership);
}
