// The sender factory and the join-request timer.
#include "sender_factory.h"

#include <cinttypes>
#include <memory>
#include <string>
#include <vector>

#include "garbage.h"
#include "kordo/format.h"
#include "process.h"
#include "sender.h"
#include "trace.h"
#include "wire.h"

CHalvexApi_SenderFactory::CHalvexApi_SenderFactory() {
    m_senders.InitBuckets(SENDER_BUCKETS, false);
}

// The sender is built and entered in the map under one hold of the lock, so two simultaneous calls
// can't share a running number. `*out` is set only after registration succeeds, so any failure
// leaves it null when `out` itself was given.
bool CHalvexApi_SenderFactory::create(const char* name, const char* groupAddress, int groupPort, int tcpPort,
                                      CHalvexApi_SenderEventHandler* handler, CHalvexApi_Sender** out) {
    try {
        if (out != nullptr) {
            *out = nullptr;
        }
        if (name == nullptr || groupAddress == nullptr || handler == nullptr || out == nullptr ||
            groupPort < 1 || groupPort > 65535 || tcpPort < 0 || tcpPort > 65535) {
            HalvexApi_Trace(
                1, HX_CATEGORY,
                "Invalid argument: name[%s] udp_ip[%s] udp_port[%d] tcp_port[%d] eventManager[0x" HX_PTR
                "] [CHalvexApi_SenderFactory::create()]",
                name != nullptr ? name : "(null)", groupAddress != nullptr ? groupAddress : "(null)",
                groupPort, tcpPort, HX_ADDR(handler));
            return false;
        }
        Kordo::CMutexGuard guard(m_lock);
        // The number is spent even when a later step fails, so gaps can appear but no number is
        // used twice. With name "feed", number 3 and process 4120, the member name starts
        // "feed#P3_4120@".
        const int number = ++m_runningNumber;
        char localAddress[256];
        HalvexApi_CopyLocalAddress(localAddress, sizeof localAddress);
        char memberName[HalvexWire::MEMBER_NAME_LIMIT];
        const int length = Kordo::snprintf(memberName, sizeof memberName, "%s#P%d_%lld@%s", name, number,
                                           HalvexApi_ProcessId(), localAddress);
        if (length < 0) {
            HalvexApi_Trace(1, HX_CATEGORY, "Name is too long [CHalvexApi_SenderFactory::create()]");
            return false;
        }
        // Owned here until it is registered: if SetAt fails or throws, the sender is deleted on
        // the way out. Only after that does release() hand the raw pointer to the caller.
        auto sender = std::make_unique<CHalvexApi_Sender>(handler, memberName, groupAddress, groupPort,
                                                          tcpPort, localAddress);
        if (m_senders.SetAt(memberName, sender.get()) == nullptr) {
            return false;
        }
        *out = sender.release();
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_SenderFactory::create");
        return false;
    }
}

// The order matters: the sender is unregistered first, so that no new join-request pass can pick
// it up, then disconnected, and only then given to the garbage collector.
bool CHalvexApi_SenderFactory::destroy(CHalvexApi_SenderInterface* sender) {
    try {
        CHalvexApi_Sender* found = nullptr;
        {
            // Found by address, never by reading through the pointer: it may
            // not be a sender at all.
            Kordo::CMutexGuard guard(m_lock);
            auto pos = m_senders.FirstPosition();
            Kordo::CSzMapKey name;
            CHalvexApi_Sender* registered = nullptr;
            while (m_senders.GetNext(pos, name, registered)) {
                // The registered pointer is converted to its interface base before comparing,
                // because with two base classes the addresses of the object and of its interface
                // may differ. A null argument matches no entry and ends as unknown.
                if (static_cast<CHalvexApi_SenderInterface*>(registered) == sender) {
                    found = registered;
                    break;
                }
            }
            if (found == nullptr) {
                char text[32];
                Kordo::snprintf(text, sizeof text, "0x%" PRIxPTR, HX_ADDR(sender));
                HalvexApi_Trace(1, HX_CATEGORY, "Unknown sender[%s] [CHalvexApi_SenderFactory::destroy()]",
                                text);
                return false;
            }
            // Removed under the same hold of the lock as the search, so of two threads destroying
            // the same sender only one finds it.
            m_senders.RemoveKey(found->memberName().c_str());
        }
        // Outside the factory's lock: disconnecting waits for the sender's
        // threads, which never take it.
        if (found->isConnected()) {
            found->disconnect();
        }
        if (!HalvexApi_GarbageCollectorObject().add(found)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Sender[%s] could not be handed to the garbage collector "
                            "[CHalvexApi_SenderFactory::destroy()]",
                            found->memberName().c_str());
            // Unlike the false for an unknown sender, this one comes after the sender was
            // unregistered and disconnected, so a second call would not find it.
            return false;
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_SenderFactory::destroy");
        return false;
    }
}

// Works on a snapshot: each sender gets a reference under the lock, and the sending is done after
// the lock is released. A slow send therefore doesn't hold up create() or destroy(), and a sender
// destroyed meanwhile stays valid until its reference is given back.
void CHalvexApi_SenderFactory::sendUDPJoinRequest() {
    std::vector<CHalvexApi_Sender*> senders;
    try {
        Kordo::CMutexGuard guard(m_lock);
        // Reserving first keeps push_back from having to allocate, and so possibly throw, between
        // taking a reference and recording it.
        senders.reserve(static_cast<size_t>(m_senders.GetCount()));
        auto pos = m_senders.FirstPosition();
        Kordo::CSzMapKey name;
        CHalvexApi_Sender* sender = nullptr;
        while (m_senders.GetNext(pos, name, sender)) {
            sender->addReference();
            senders.push_back(sender);
        }
    } catch (...) {
        // No return here: senders collected before the exception still hold references, which the
        // loop below must release.
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_SenderFactory::sendUDPJoinRequest");
    }
    for (CHalvexApi_Sender* sender : senders) {
        sender->sendJoinRequest();
        // The pointer must not be used after this, since the reference may have been the last one
        // keeping the sender alive.
        sender->releaseReference();
    }
}

CHalvexApi_TimerHandler::~CHalvexApi_TimerHandler() {
    // Stopped here and not left to the base class, because once this destructor ends a tick can no
    // longer reach this class's OnTimer.
    StopTimer(1);
}

bool CHalvexApi_TimerHandler::start() {
    return StartTimer(PERIOD_MS, -1) != 0;
}

void CHalvexApi_TimerHandler::stop() {
    StopTimer(1);
}

void CHalvexApi_TimerHandler::OnTimer(uint64_t /*id*/) {
    // Goes through a plain reference, so the factory must outlive this handler.
    m_factory.sendUDPJoinRequest();
}
