// The sender object.
#include "sender.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "process.h"
#include "retrieval_service.h"
#include "trace.h"
#include "wire.h"

namespace {
// Messages smaller than these are built in a pooled 300-byte buffer.
constexpr size_t POOLED_CHANNEL_LIMIT = 295;
// publish compares with "less than", so a group message of 295 bytes still tries the pool and one
// of 296 bytes goes straight to malloc; for channel messages the largest pooled size is 294.
constexpr size_t POOLED_GROUP_LIMIT = 296;
}  // namespace

// Only stores the settings; no socket is opened before connect. m_nameLength counts the
// terminating zero, so the name "abc" gives 4, and the size calculations in publish, joinGroup and
// sendPrivateDataToReceiver build on that.
CHalvexApi_Sender::CHalvexApi_Sender(CHalvexApi_SenderEventHandler* handler, const char* memberName,
                                     const char* groupAddress, int groupPort, int tcpPort,
                                     const char* localAddress)
    : m_pHandler(handler),
      m_pool(POOL_BUFFERS),
      m_multicast(&m_pool),
      m_memberName(memberName),
      m_nameLength(m_memberName.size() + 1),
      m_groupAddress(groupAddress),
      m_groupPort(groupPort),
      m_tcpPort(tcpPort),
      m_localAddress(localAddress) {
    m_joinedGroups.InitBuckets(JOINED_GROUP_BUCKETS, false);
}

CHalvexApi_Sender::~CHalvexApi_Sender() {
    // A connected sender is referenced by its retrieval service, so it is
    // never deleted before it was disconnected; the acceptor's destructor
    // waits for what is left of its threads.
    m_multicast.close();
}

// A snapshot that can be out of date once the lock is released. Methods that depend on the
// connection therefore test m_connected themselves, under the same lock as the work that follows.
bool CHalvexApi_Sender::isConnected() {
    Kordo::CMutexGuard guard(m_lock);
    return m_connected;
}

uint32_t CHalvexApi_Sender::lastSN() {
    Kordo::CMutexGuard guard(m_lock);
    return m_lastSN;
}

unsigned CHalvexApi_Sender::keepAliveSeconds() {
    Kordo::CMutexGuard guard(m_lock);
    return m_keepAliveSeconds;
}

// Asks the acceptor instead of returning m_tcpPort, because the port in use is the one the
// acceptor opened.
int CHalvexApi_Sender::listeningPort() {
    Kordo::CMutexGuard guard(m_lock);
    return m_acceptor.port();
}

int CHalvexApi_Sender::connect() {
    try {
        // Held until connect returns, so a thread calling acquireService meanwhile waits and then
        // finds either no service or one that is fully started.
        Kordo::CMutexGuard guard(m_lock);
        if (m_connected) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR "] has been already connected. [CHalvexApi_Sender::connect()]",
                            HX_ADDR(this));
            return 0;
        }
        // The listening socket and the broker first: the join request
        // announces the port actually listened on. Nothing is accepted before
        // the acceptor thread starts, last, so an earlier failure finds the
        // broker idle.
        if (!m_acceptor.open(m_tcpPort, m_localAddress.c_str())) {
            return 0;
        }
        // The compression settings are read here once per connection, which is why their setters
        // refuse a connected sender.
        if (!m_multicast.initPublisher(m_groupAddress.c_str(), m_groupPort, m_acceptor.port(),
                                       m_localAddress.c_str(), m_compressionOn, m_compressionBufferBytes,
                                       m_compressionPeriodUs)) {
            m_acceptor.close();
            return 0;
        }
        auto* service = new CHalvexApi_SenderMessageRetrievalService(*this, m_keepAliveSeconds);
        // The sender's own reference, the one m_pService stands for. It is dropped either in the
        // failure branch below or in disconnect.
        service->addReference();
        const bool serviceStarted = service->start();
        // The order of the test matters: if the timer did not start, the acceptor thread is not
        // started either, and serviceStarted then picks the matching trace text.
        if (!serviceStarted || !m_acceptor.startThread()) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                serviceStarted
                    ? "Failed to start TCP Message retrieval acceptor thread [CHalvexApi_Sender::connect()]."
                    : "Failed to start the retrieval service timer [CHalvexApi_Sender::connect()].");
            m_acceptor.close();
            m_multicast.close();
            // The sender's reference has to go as well as the hand-over to the collector, since
            // the service is reference counted and would otherwise stay referenced for good.
            service->releaseReference();
            HalvexApi_GarbageCollectorObject().add(service);
            return 0;
        }
        // Set together under the lock, and cleared together in disconnect, so whoever holds the
        // lock and sees m_connected true can rely on m_pService not being null.
        m_pService = service;
        m_connected = true;
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::connect");
        return 0;
    }
}

// Works in two phases: the state is cleared under the lock, then threads are waited for without
// it. Returns 0 if the sender was not connected, and 1 after the channel threads have been joined.
int CHalvexApi_Sender::disconnect() {
    try {
        CHalvexApi_SenderMessageRetrievalService* service = nullptr;
        {
            Kordo::CMutexGuard guard(m_lock);
            if (!m_connected) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Api[0x" HX_PTR "] has been not connected. [CHalvexApi_Sender::disconnect()]",
                                HX_ADDR(this));
                return 0;
            }
            // Cleared before the waiting starts, so callbacks still arriving from running threads,
            // such as onTCPMembership or onMemberConnectionLost, return at their own check and add
            // nothing to the tables emptied below.
            m_connected = false;
            // Moving the pointer to a local makes this call the sole owner of the sender's
            // reference. A second disconnect at the same time finds m_connected false and returns,
            // so the service is closed and released once.
            service = m_pService;
            m_pService = nullptr;
            // Only what receivers joined is forgotten. m_joinedGroups stays as it is, so after
            // another connect notifyOwnMembership still finds the sender's own groups.
            forgetReceivers();
            // The list holds plain pointers without references, so it must be empty before the
            // threads are released below. addGroupMonitor refuses a disconnected sender, so none
            // is added again meanwhile.
            m_groupMonitors.clear();
            m_multicast.close();
        }
        // Without the lock: the broker and the retrieval threads take it, and
        // they are waited for here. New channels stop first, then the
        // channels; the service goes once no thread uses it.
        m_acceptor.close();
        // Each returned thread carries a reference for this loop. It is released only after join,
        // because join still uses the thread object.
        for (CHalvexApi_SenderMessageRetrievalThread* thread : service->close()) {
            thread->join();
            thread->releaseReference();
        }
        service->releaseReference();
        HalvexApi_GarbageCollectorObject().add(service);
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::disconnect");
        return 0;
    }
}

// Takes no lock itself; the methods here call it with m_lock held. The stored value is ignored: a
// group counts as joined when its key is in the map, which is why leaveGroup removes the key
// instead of storing 0.
bool CHalvexApi_Sender::isGroupJoined(const char* group) {
    int joined = 0;
    return m_joinedGroups.Lookup(group, joined);
}

// Depends on m_compressionOn, so it is read under the lock. Enveloped messages do not use it:
// publish holds them to the envelope's size instead.
size_t CHalvexApi_Sender::numberedMessageLimit() const {
    return m_compressionOn ? CHalvexApi_Multicast::MaxCompressedMessageSize() : HalvexWire::MAX_DATAGRAM;
}

// Call with m_lock held, and if the send fails give the number back before releasing the lock, or
// another thread could already have taken the next one. With m_lastSN at 41 the caller gets 42;
// the last number handed out is 4294967295, and the call after that is refused with m_lastSN
// unchanged.
bool CHalvexApi_Sender::takeSN(uint32_t& sn, const char* method) {
    // Wrapping to 0 would make every receiver take the rest as duplicates;
    // the application creates a new sender (with a new member name) instead.
    if (m_lastSN == UINT32_MAX) {
        HalvexApi_Trace(1, HX_CATEGORY,
                        "Every sequence number has been used: SN[%u] [CHalvexApi_Sender::%s()]", m_lastSN,
                        method);
        return false;
    }
    sn = ++m_lastSN;
    return true;
}

// Joining a group again changes no table and sends no announcement, but still reports the group's
// known members to the handler and returns 1. There is no check for a connection, so groups can be
// entered before connect.
int CHalvexApi_Sender::joinGroup(const char* group) {
    try {
        if (group == nullptr || *group == '\0') {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR "] Invalid group name [CHalvexApi_Sender::joinGroup()]",
                            HX_ADDR(this));
            return 0;
        }
        {
            Kordo::CMutexGuard guard(m_lock);
            if (!isGroupJoined(group)) {
                // Measured before the group is entered in the map, so a name that is too long
                // leaves no trace in the tables and no monitor hears of it.
                const size_t size = HalvexWire::MembershipSize(m_nameLength, strlen(group));
                if (size > numberedMessageLimit()) {
                    HalvexApi_Trace(1, HX_CATEGORY,
                                    "Api[0x" HX_PTR
                                    "] Group name too long: bytes[%zu] limit[%zu] "
                                    "[CHalvexApi_Sender::joinGroup()]",
                                    HX_ADDR(this), size, numberedMessageLimit());
                    return 0;
                }
                if (m_joinedGroups.SetAt(group, 1) == nullptr) {
                    return 0;
                }
                notifyGroupMonitors(group, 1);
                if (!m_groupMembers.updateTraced(m_memberName.c_str(), group, 1, HalvexApi_Role_Publisher)) {
                    return 0;
                }
                uint32_t sn = 0;
                // The join stands even when the announcement cannot be sent: the number is given
                // back, the group stays in m_joinedGroups and the result is still 1.
                if (takeSN(sn, "joinGroup") &&
                    !m_multicast.sendUDPMembership(sn, m_memberName.c_str(), group, 1)) {
                    giveBackSN(sn);
                }
            }
        }
        // Called after the lock's scope has ended, because it leads to the application's handler,
        // which should not hold up publishing. The group is already in the map by now, which
        // notifyGroupMembership requires before it reports anything.
        notifyAllGroupMembers(group);
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::joinGroup");
        return 0;
    }
}

// A null name is treated like a group that was never joined: it is traced as an empty name and
// refused. Unlike joinGroup, a leave makes no report to the sender's own handler; only group
// monitors and the multicast announcement carry it.
int CHalvexApi_Sender::leaveGroup(const char* group) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (group == nullptr || !isGroupJoined(group)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] You aren't joined to group[%s] [CHalvexApi_Sender::leaveGroup()]",
                            HX_ADDR(this), group != nullptr ? group : "");
            return 0;
        }
        m_joinedGroups.RemoveKey(group);
        notifyGroupMonitors(group, 0);
        if (!m_groupMembers.updateTraced(m_memberName.c_str(), group, 0, HalvexApi_Role_Publisher)) {
            return 0;
        }
        uint32_t sn = 0;
        if (takeSN(sn, "leaveGroup") && !m_multicast.sendUDPMembership(sn, m_memberName.c_str(), group, 0)) {
            giveBackSN(sn);
        }
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::leaveGroup");
        return 0;
    }
}

int CHalvexApi_Sender::setKeepAliveTimeout_ms(unsigned ms) {
    try {
        HalvexApi_Trace(3, HX_CATEGORY, "timeout[%d] [CHalvexApi_Sender::setKeepAliveTimeout_ms()]",
                        static_cast<int>(ms));
        Kordo::CMutexGuard guard(m_lock);
        // Whole seconds only, rounded down but never below 1: 2999 ms gives 2, and 500 ms or 0
        // gives 1. The service copies the value when connect creates it, so a change on a
        // connected sender takes effect with the next connect.
        m_keepAliveSeconds = ms / 1000 > 0 ? ms / 1000 : 1;
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::setKeepAliveTimeout_ms");
        return 0;
    }
}

int CHalvexApi_Sender::addOutgoingInterface(const char* address) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        // Interfaces are added to the publisher that connect sets up, hence the refusal before it.
        if (!m_connected) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR "] is not connected. [CHalvexApi_Sender::addOutgoingInterface()]",
                            HX_ADDR(this));
            return 0;
        }
        return m_multicast.addOutgoingInterface(address) ? 1 : 0;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::addOutgoingInterface");
        return 0;
    }
}

int CHalvexApi_Sender::removeOutgoingInterface(const char* address) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (!m_connected) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] is not connected. [CHalvexApi_Sender::removeOutgoingInterface()]",
                            HX_ADDR(this));
            return 0;
        }
        return m_multicast.removeOutgoingInterface(address) ? 1 : 0;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::removeOutgoingInterface");
        return 0;
    }
}

int CHalvexApi_Sender::publishOnGroup(const char* group, unsigned dataType, const void* data,
                                      unsigned length) {
    return publish(Publish::Group, "publishOnGroup", group, dataType, data, length, nullptr);
}

// Channel messages carry no group name. The null passed here is accepted because publish skips the
// group check and strlen for this kind.
int CHalvexApi_Sender::publishOnChannel(unsigned dataType, const void* data, unsigned length) {
    return publish(Publish::Channel, "publishOnChannel", nullptr, dataType, data, length, nullptr);
}

// The message is gathered in the envelope and leaves with sendEnvelopedData. envelopeBytes may be
// null, and it is written only when the message was stored.
int CHalvexApi_Sender::envelopGroupData(const char* group, unsigned dataType, const void* data,
                                        unsigned length, int* envelopeBytes) {
    return publish(Publish::Envelope, "envelopGroupData", group, dataType, data, length, envelopeBytes);
}

// Everything that can refuse a message is checked before it takes an SN, so
// that a refused message leaves no gap that receivers would wait for.
int CHalvexApi_Sender::publish(Publish kind, const char* method, const char* group, unsigned dataType,
                               const void* data, unsigned length, int* envelopeBytes) {
    try {
        // The lowest type an application may publish is 10000.
        if (dataType <= 9999) {
            HalvexApi_Trace(1, HX_CATEGORY, "Invalid data type. [CHalvexApi_Sender::%s()]", method);
            return 0;
        }
        // A null pointer with length 0 passes, so a message may consist of its type alone.
        if (data == nullptr && length > 0) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR "] No data for bytes[%u] [CHalvexApi_Sender::%s()]",
                            HX_ADDR(this), length, method);
            return 0;
        }
        const bool channel = kind == Publish::Channel;
        if (!channel && (group == nullptr || *group == '\0')) {
            HalvexApi_Trace(1, HX_CATEGORY, "Api[0x" HX_PTR "] Invalid group name [CHalvexApi_Sender::%s()]",
                            HX_ADDR(this), method);
            return 0;
        }
        // Includes the terminating zero, so the group "news" counts as 5. For a channel message
        // group may be null, and strlen must not be reached.
        const size_t groupLength = channel ? 0 : strlen(group) + 1;
        const size_t size = channel ? HalvexWire::ChannelDataSize(m_nameLength, length)
                                    : HalvexWire::GroupDataSize(m_nameLength, groupLength, length);

        Kordo::CMutexGuard guard(m_lock);
        // The lock is taken before the limit is read because enableCompression can change it, and
        // it is held until the message is stored, so messages are stored in the order of their
        // numbers. An enveloped message must be strictly smaller than ENVELOPE_SIZE.
        const size_t limit =
            kind == Publish::Envelope ? HalvexWire::ENVELOPE_SIZE - 1 : numberedMessageLimit();
        if (size > limit) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] Message too large: bytes[%zu] limit[%zu] [CHalvexApi_Sender::%s()]",
                            HX_ADDR(this), size, limit, method);
            return 0;
        }
        // The room found here is still there when envelope() is called below, since other
        // publishers wait for the lock meanwhile.
        if (kind == Publish::Envelope && !m_multicast.envelopeHasRoom(size)) {
            return 0;
        }
        uint32_t sn = 0;
        if (!takeSN(sn, method)) {
            return 0;
        }

        char* buffer = nullptr;
        bool heap = true;
        // heap records where the buffer came from, as that decides how it is released. A 200-byte
        // message normally gets a pool buffer and heap becomes false; if the pool has none left,
        // take() gives null, heap stays true and malloc(200) provides it.
        if (size < (channel ? POOLED_CHANNEL_LIMIT : POOLED_GROUP_LIMIT)) {
            buffer = m_pool.take();
            heap = buffer == nullptr;
        }
        if (buffer == nullptr) {
            buffer = static_cast<char*>(malloc(size));
            if (buffer == nullptr) {
                giveBackSN(sn);
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Api[0x" HX_PTR "] No memory for bytes[%zu] [CHalvexApi_Sender::%s()]",
                                HX_ADDR(this), size, method);
                return 0;
            }
        }

        // The envelope is tested first, so an enveloped message is marked as aggregated even when
        // compression is on.
        const char packing = kind == Publish::Envelope ? HalvexWire::PACKING_AGGREGATED
                             : m_compressionOn         ? HalvexWire::PACKING_COMPRESSED
                                                       : HalvexWire::PACKING_PLAIN;
        if (channel) {
            HalvexWire::WriteChannelData(buffer, sn, dataType, packing, m_memberName.c_str(), m_nameLength,
                                         data, length);
            HalvexApi_Trace(3, "HalvexApi TxData", "SN[%d] dataType[%d] bytes[%d]", static_cast<int>(sn),
                            static_cast<int>(dataType), static_cast<int>(length));
        } else {
            HalvexWire::WriteGroupData(buffer, sn, packing, m_memberName.c_str(), m_nameLength, group,
                                       groupLength, dataType, data, length);
        }

        // Collected in a local, so the caller's variable keeps its value when the message is
        // refused.
        int bytesInEnvelope = 0;
        const bool stored = kind == Publish::Envelope
                                ? m_multicast.envelope(sn, buffer, size, &bytesInEnvelope, heap)
                                : m_multicast.sendReliableData(sn, buffer, size, heap);
        // Only on failure does the buffer still belong to this method. It goes back the way it was
        // obtained: freeing a pool buffer or giving a malloc buffer to the pool would corrupt one
        // of them. After success it must not be touched here.
        if (!stored) {
            giveBackSN(sn);
            if (heap) {
                free(buffer);
            } else {
                m_pool.give(buffer);
            }
            return 0;
        }
        if (envelopeBytes != nullptr) {
            *envelopeBytes = bytesInEnvelope;
        }
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::%s", method);
        return 0;
    }
}

int CHalvexApi_Sender::sendPrivateDataToReceiver(const char* receiver, unsigned msgType, const void* data,
                                                 int length) {
    try {
        CHalvexApi_SenderMessageRetrievalThread* channel = nullptr;
        {
            Kordo::CMutexGuard guard(m_lock);
            // Both ends of the range are allowed. The membership monitoring type is the one
            // exception let through besides it.
            const bool privateType =
                msgType >= HalvexWire::MIN_PRIVATE_TYPE && msgType <= HalvexWire::MAX_PRIVATE_TYPE;
            if (!privateType && msgType != HalvexWire::TYPE_MONITORING_MEMBERSHIP) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Invalid data type. [CHalvexApi_Sender::sendPrivateDataToReceiver()]");
                return 0;
            }
            // A negative length has to be refused before the cast below: as size_t, -1 would
            // become a huge number and spoil the size calculation.
            if (receiver == nullptr || length < 0 || (data == nullptr && length > 0)) {
                HalvexApi_Trace(
                    1, HX_CATEGORY,
                    "Api[0x" HX_PTR
                    "] Invalid argument: bytes[%d] [CHalvexApi_Sender::sendPrivateDataToReceiver()]",
                    HX_ADDR(this), length);
                return 0;
            }
            // A length field the channel cannot carry would make the receiver
            // close the channel.
            const size_t lengthField = m_nameLength + static_cast<size_t>(length);
            if (lengthField > HalvexWire::MAX_TCP_LENGTH) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Api[0x" HX_PTR
                                "] Message too large: bytes[%zu] limit[%u] "
                                "[CHalvexApi_Sender::sendPrivateDataToReceiver()]",
                                HX_ADDR(this), lengthField, HalvexWire::MAX_TCP_LENGTH);
                return 0;
            }
            // Private data travels on the receiver's retrieval channel.
            if (m_pService != nullptr) {
                // Looked up under the sender's lock so that disconnect cannot release the service
                // during the call. The thread comes back with a reference, which keeps it alive
                // once the lock is gone. A sender that is not connected has no service, so every
                // receiver is then traced as unknown.
                channel = m_pService->getConnectionManagerThread(receiver);
            }
            if (channel == nullptr) {
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Api[0x" HX_PTR
                                "] Unknown Member[%s] [CHalvexApi_Sender::sendPrivateDataToReceiver()]",
                                HX_ADDR(this), receiver);
                return 0;
            }
        }
        // Sent without the sender's lock, so that a slow receiver holds up no
        // publishing.
        const bool sent = channel->sendPrivateData(msgType, data, length);
        // Released only after the send, since the channel may be retired or the sender
        // disconnected while it is going on.
        channel->releaseReference();
        return sent ? 1 : 0;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::sendPrivateDataToReceiver");
        return 0;
    }
}

// Can be switched on only before connect. It changes both the size limit for numbered messages and
// the packing mark publish writes, so it has to match what the publisher was started with.
int CHalvexApi_Sender::enableCompression() {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (m_connected) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] is already connected. [CHalvexApi_Sender::enableCompression()]",
                            HX_ADDR(this));
            return 0;
        }
        m_compressionOn = true;
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::enableCompression");
        return 0;
    }
}

int CHalvexApi_Sender::setCompressionBufferSize_KB(int kb) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (m_connected) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] is already connected. [CHalvexApi_Sender::setCompressionBufferSize_KB()]",
                            HX_ADDR(this));
            return 0;
        }
        // A datagram leaves once this much is pending; it must be reachable
        // within one UDP datagram, and a size of 0 would send every message
        // on its own.
        if (kb < 1 || kb > MAX_COMPRESSION_BUFFER_KB) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] Invalid compression buffer size[%d] KB: 1 to %d "
                            "[CHalvexApi_Sender::setCompressionBufferSize_KB()]",
                            HX_ADDR(this), kb, MAX_COMPRESSION_BUFFER_KB);
            return 0;
        }
        // Kept in bytes for initPublisher: 8 KB is stored as 8192.
        m_compressionBufferBytes = kb * 1024;
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::setCompressionBufferSize_KB");
        return 0;
    }
}

int CHalvexApi_Sender::setCompressionPeriod_us(int us) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (m_connected) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] is already connected. [CHalvexApi_Sender::setCompressionPeriod_us()]",
                            HX_ADDR(this));
            return 0;
        }
        // Takes effect at the next connect. The period and the buffer size may be set before or
        // after enableCompression, as neither setter looks at m_compressionOn.
        m_compressionPeriodUs = us;
        return 1;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::setCompressionPeriod_us");
        return 0;
    }
}

int CHalvexApi_Sender::sendEnvelopedData() {
    try {
        Kordo::CMutexGuard guard(m_lock);
        // The lock keeps envelopGroupData from adding a message while the envelope is being sent.
        // The connection is not checked here; the result is whatever m_multicast reports.
        return m_multicast.sendEnvelopedData() ? 1 : 0;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::sendEnvelopedData");
        return 0;
    }
}

void CHalvexApi_Sender::sendJoinRequest() {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (m_connected) {
            // Announces the last number taken without using up a new one. The lock keeps a
            // publisher from moving m_lastSN between the read and the send.
            m_multicast.sendJoinRequest(m_memberName.c_str(), m_lastSN);
        }
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::sendJoinRequest");
    }
}

// Works on a copy of the member list, so the lock is free while the handler runs. Each report
// checks the state again, so if the group is left or the sender disconnects halfway, the remaining
// members are not reported.
void CHalvexApi_Sender::notifyAllGroupMembers(const char* group) {
    std::vector<std::pair<std::string, HalvexApi_Role_t>> members;
    {
        Kordo::CMutexGuard guard(m_lock);
        members = m_groupMembers.membersTraced(group);
    }
    for (const auto& [member, role] : members) {
        notifyGroupMembership(member.c_str(), group, role, 1);
    }
}

// Lets a report through only while the sender is connected and has itself joined the group. The
// lock covers the check alone and is released before the handler is called.
void CHalvexApi_Sender::notifyGroupMembership(const char* member, const char* group, HalvexApi_Role_t role,
                                              int membership) {
    {
        Kordo::CMutexGuard guard(m_lock);
        if (!m_connected || !isGroupJoined(group)) {
            return;
        }
    }
    m_groupMembers.report(m_pHandler, member, group, role, membership);
}

// Counting the reference under the same lock as reading the pointer keeps disconnect from dropping
// the last one in between. The caller releases what it gets; null means the sender is not
// connected.
CHalvexApi_SenderMessageRetrievalService* CHalvexApi_Sender::acquireService() {
    Kordo::CMutexGuard guard(m_lock);
    if (m_pService != nullptr) {
        m_pService->addReference();
    }
    return m_pService;
}

// Announces every group the sender has joined once more, each under its own sequence number: with
// m_lastSN at 10 and three groups, the announcements carry 11, 12 and 13. A failed send gives its
// number back, and the loop goes on with the next group.
void CHalvexApi_Sender::notifyOwnMembership() {
    try {
        Kordo::CMutexGuard guard(m_lock);
        if (!m_connected) {
            return;
        }
        auto pos = m_joinedGroups.FirstPosition();
        Kordo::CSzMapKey group;
        int joined = 0;
        while (m_joinedGroups.GetNext(pos, group, joined)) {
            uint32_t sn = 0;
            if (takeSN(sn, "notifyOwnMembership") &&
                !m_multicast.sendUDPMembership(sn, m_memberName.c_str(), group.c_str(), 1)) {
                giveBackSN(sn);
            }
        }
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_Sender::notifyOwnMembership");
    }
}

void CHalvexApi_Sender::onTCPMembership(const char* receiver, const char* group, int membership) {
    bool changed = false;
    {
        Kordo::CMutexGuard guard(m_lock);
        if (!m_connected) {
            return;
        }
        // Remembers per receiver which groups it joined over its channel, so that a lost
        // connection can be undone by onMemberConnectionLost without any message from the
        // receiver.
        std::unordered_set<std::string>& groups = m_receiverGroups[receiver];
        // Any value other than 1 is handled as a leave.
        if (membership == 1) {
            // A repeated join ends here, so it neither updates the member table nor reaches the
            // handler a second time.
            if (!groups.insert(group).second) {
                return;
            }
        } else if (groups.erase(group) == 0) {
            HalvexApi_Trace(3, HX_CATEGORY,
                            "Api[0x" HX_PTR
                            "] Member[%s] is not a subscriber of group[%s] "
                            "[CHalvexApi_Sender::onTCPMembership()]",
                            HX_ADDR(this), receiver, group);
            return;
        }
        // The receiver's own set can change while the member table does not; the handler hears of
        // it only when the table reports a change.
        changed = m_groupMembers.updateTraced(receiver, group, membership, HalvexApi_Role_Subscriber);
    }
    if (changed) {
        notifyGroupMembership(receiver, group, HalvexApi_Role_Subscriber, membership);
    }
}

// Acts as if the receiver had left each group it joined on its channel. A second call for the same
// receiver finds no entry and does nothing.
void CHalvexApi_Sender::onMemberConnectionLost(const char* receiver) {
    std::vector<std::string> left;
    {
        Kordo::CMutexGuard guard(m_lock);
        if (!m_connected) {
            return;
        }
        auto found = m_receiverGroups.find(receiver);
        if (found == m_receiverGroups.end()) {
            return;
        }
        for (const std::string& group : found->second) {
            // Groups are only noted here and reported after the lock is released. With a receiver
            // in groups A and B and a sender that joined only A, both memberships are removed, but
            // the handler is told about A alone.
            if (m_groupMembers.update(receiver, group.c_str(), 0, HalvexApi_Role_Subscriber)) {
                left.push_back(group);
            }
        }
        // Must follow the loop, which still reads the set inside this entry.
        m_receiverGroups.erase(found);
    }
    for (const std::string& group : left) {
        notifyGroupMembership(receiver, group.c_str(), HalvexApi_Role_Subscriber, 0);
    }
}

// Call with m_lock held; disconnect does so after clearing m_connected. The receivers' memberships
// are removed without any report to the handler.
void CHalvexApi_Sender::forgetReceivers() {
    for (const auto& [receiver, groups] : m_receiverGroups) {
        for (const std::string& group : groups) {
            m_groupMembers.update(receiver.c_str(), group.c_str(), 0, HalvexApi_Role_Subscriber);
        }
    }
    m_receiverGroups.clear();
}

// Registering and listing happen under one lock, as do the map change and the notice in joinGroup.
// A group joined at the same moment therefore appears either in the returned list or as a later
// notice, not in both and not in neither. Without a connection the thread is not registered and
// the list is empty.
std::vector<std::string> CHalvexApi_Sender::addGroupMonitor(CHalvexApi_SenderMessageRetrievalThread* thread) {
    Kordo::CMutexGuard guard(m_lock);
    std::vector<std::string> groups;
    if (!m_connected) {
        return groups;
    }
    // A receiver that asks twice is registered once, or each notice would reach it twice; it still
    // gets the full list again.
    if (std::find(m_groupMonitors.begin(), m_groupMonitors.end(), thread) == m_groupMonitors.end()) {
        m_groupMonitors.push_back(thread);
    }
    auto pos = m_joinedGroups.FirstPosition();
    Kordo::CSzMapKey group;
    int joined = 0;
    while (m_joinedGroups.GetNext(pos, group, joined)) {
        groups.emplace_back(group.c_str());
    }
    return groups;
}

// Once this returns, notifyGroupMonitors no longer touches the thread, because both run under the
// lock. Removing a thread that is not registered, for example after disconnect cleared the list,
// has no effect.
void CHalvexApi_Sender::removeGroupMonitor(CHalvexApi_SenderMessageRetrievalThread* thread) {
    Kordo::CMutexGuard guard(m_lock);
    m_groupMonitors.erase(std::remove(m_groupMonitors.begin(), m_groupMonitors.end(), thread),
                          m_groupMonitors.end());
}

// Call with m_lock held, which keeps the listed pointers valid and gives all monitors the notices
// in the order of the joins and leaves. Notices are queued for the monitor's own thread, so a slow
// receiver does not delay joinGroup or leaveGroup.
void CHalvexApi_Sender::notifyGroupMonitors(const char* group, int membership) {
    for (CHalvexApi_SenderMessageRetrievalThread* monitor : m_groupMonitors) {
        monitor->enqueueGroupNotice(group, membership);
    }
}
