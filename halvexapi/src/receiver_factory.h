// The process's receiver factory, which creates, names and registers
// receivers.
#pragma once

#include "halvexapi/halvexapi.h"
#include "kordo/hash_map.h"
#include "kordo/locks.h"

class CHalvexApi_Receiver;

class CHalvexApi_ReceiverFactory {
public:
    static constexpr unsigned RECEIVER_BUCKETS = 1009;

    CHalvexApi_ReceiverFactory();
    CHalvexApi_ReceiverFactory(const CHalvexApi_ReceiverFactory&) = delete;
    CHalvexApi_ReceiverFactory& operator=(const CHalvexApi_ReceiverFactory&) = delete;

    // A new, unconnected receiver named "<name>#S<n>_<pid>@<local address>"
    // with the next running number n; false for a bad argument, a group that
    // is not a dotted IPv4 multicast address or a member name of 255
    // characters or more.
    bool create(const char* name, const char* groupAddress, int groupPort,
                CHalvexApi_ReceiverEventHandler* handler, CHalvexApi_Receiver** out);
    // Unregisters a receiver, disconnects it when still connected and hands
    // it to the garbage collector. False, touching nothing, for a pointer
    // that is not a registered receiver.
    bool destroy(CHalvexApi_ReceiverInterface* receiver);

private:
    Kordo::CMutex m_lock;
    Kordo::CHashMap<Kordo::CSzMapKey, const char*, CHalvexApi_Receiver*, CHalvexApi_Receiver*> m_receivers{
        10};
    int m_runningNumber = 0;
};
