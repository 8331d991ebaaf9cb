// The receiver factory.
#include "receiver_factory.h"

#include <cinttypes>
#include <memory>

#include "garbage.h"
#include "kordo/format.h"
#include "process.h"
#include "receiver.h"
#include "trace.h"
#include "wire.h"

// Creates receivers under names of their own and takes them back, with a map from member name to
// receiver as the record of which ones exist. Creation builds, initialises and registers a
// receiver under the factory's lock, and the map holds plain pointers. Destruction looks the
// caller's pointer up in that map and removes the entry under the same lock, then disconnects the
// receiver and hands it to the garbage collector with the lock released.
CHalvexApi_ReceiverFactory::CHalvexApi_ReceiverFactory() {
    m_receivers.InitBuckets(RECEIVER_BUCKETS, false);
}

bool CHalvexApi_ReceiverFactory::create(const char* name, const char* groupAddress, int groupPort,
                                        CHalvexApi_ReceiverEventHandler* handler, CHalvexApi_Receiver** out) {
    try {
        // Cleared before the arguments are checked, so the caller finds null after any failure
        // where out itself was given.
        if (out != nullptr) {
            *out = nullptr;
        }
        if (name == nullptr || groupAddress == nullptr || handler == nullptr || out == nullptr) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Invalid argument: name[%s] udp_ip[%s] udp_port[%d] eventManager[0x" HX_PTR
                            "] [CHalvexApi_ReceiverFactory::create()]",
                            name != nullptr ? name : "(null)",
                            groupAddress != nullptr ? groupAddress : "(null)", groupPort, HX_ADDR(handler));
            return false;
        }
        Kordo::CMutexGuard guard(m_lock);
        char localAddress[256];
        HalvexApi_CopyLocalAddress(localAddress, sizeof localAddress);
        // The number is only tried here and kept once init() succeeds. With 4 receivers numbered
        // so far, a bad group address leaves the counter at 4 and the next call tries 5 again.
        const int number = m_runningNumber + 1;
        char memberName[HalvexWire::MEMBER_NAME_LIMIT];
        const int length = Kordo::snprintf(memberName, sizeof memberName, "%s#S%d_%lld@%s", name, number,
                                           HalvexApi_ProcessId(), localAddress);
        // A name that did not fit is replaced by an empty one so that init() still runs and a bad
        // group fails first. Until release() the unique_ptr owns the receiver and frees it on each
        // failing return.
        auto receiver =
            std::make_unique<CHalvexApi_Receiver>(handler, length >= 0 ? memberName : "", localAddress);
        if (!receiver->init(groupAddress, groupPort)) {
            return false;
        }
        m_runningNumber = number;
        if (length < 0) {
            HalvexApi_Trace(1, HX_CATEGORY, "Name is too long [CHalvexApi_ReceiverFactory::create()]");
            return false;
        }
        if (m_receivers.SetAt(memberName, receiver.get()) == nullptr) {
            return false;
        }
        *out = receiver.release();
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ReceiverFactory::create");
        return false;
    }
}

bool CHalvexApi_ReceiverFactory::destroy(CHalvexApi_ReceiverInterface* receiver) {
    try {
        CHalvexApi_Receiver* found = nullptr;
        {
            // Found by address, never by reading through the pointer: it may
            // not be a receiver at all.
            Kordo::CMutexGuard guard(m_lock);
            auto pos = m_receivers.FirstPosition();
            Kordo::CSzMapKey name;
            CHalvexApi_Receiver* registered = nullptr;
            while (m_receivers.GetNext(pos, name, registered)) {
                // The cast brings the registered pointer to the interface type, so both sides are
                // compared as the same base address.
                if (static_cast<CHalvexApi_ReceiverInterface*>(registered) == receiver) {
                    found = registered;
                    break;
                }
            }
            if (found == nullptr) {
                char text[32];
                Kordo::snprintf(text, sizeof text, "0x%" PRIxPTR, HX_ADDR(receiver));
                HalvexApi_Trace(1, HX_CATEGORY,
                                "Unknown receiver[%s] [CHalvexApi_ReceiverFactory::destroy()]", text);
                return false;
            }
            // Removed under the lock that covered the search, so of two concurrent calls for one
            // receiver the second no longer finds it.
            m_receivers.RemoveKey(found->memberName().c_str());
        }
        // Outside the factory's lock: disconnecting waits for the receiver's
        // threads, which never take it.
        if (found->isConnected()) {
            found->disconnect();
        }
        if (!HalvexApi_GarbageCollectorObject().add(found)) {
            HalvexApi_Trace(1, HX_CATEGORY,
                            "Receiver[%s] could not be handed to the garbage collector "
                            "[CHalvexApi_ReceiverFactory::destroy()]",
                            found->memberName().c_str());
            return false;
        }
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_ReceiverFactory::destroy");
        return false;
    }
}
