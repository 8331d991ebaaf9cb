// The process's sender factory, which creates, names and registers senders,
// and the library-wide 1000 ms timer that multicasts the join request of
// every connected sender.
#pragma once

#include "halvexapi/halvexapi.h"
#include "kordo/hash_map.h"
#include "kordo/locks.h"
#include "kordo/wait_timer.h"

class CHalvexApi_Sender;

class CHalvexApi_SenderFactory {
public:
    static constexpr unsigned SENDER_BUCKETS = 1009;

    CHalvexApi_SenderFactory();
    CHalvexApi_SenderFactory(const CHalvexApi_SenderFactory&) = delete;
    CHalvexApi_SenderFactory& operator=(const CHalvexApi_SenderFactory&) = delete;

    // A new, unconnected sender named "<name>#P<n>_<pid>@<local address>"
    // with the next running number n; false for a bad argument or a member
    // name of 255 characters or more.
    bool create(const char* name, const char* groupAddress, int groupPort, int tcpPort,
                CHalvexApi_SenderEventHandler* handler, CHalvexApi_Sender** out);
    // Unregisters a sender, disconnects it when still connected and hands it
    // to the garbage collector. False, touching nothing, for a pointer that
    // is not a registered sender.
    bool destroy(CHalvexApi_SenderInterface* sender);
    // Asks every registered sender to multicast its join request.
    void sendUDPJoinRequest();

private:
    Kordo::CMutex m_lock;
    Kordo::CHashMap<Kordo::CSzMapKey, const char*, CHalvexApi_Sender*, CHalvexApi_Sender*> m_senders{10};
    int m_runningNumber = 0;
};

class CHalvexApi_TimerHandler : public Kordo::CWaitTimer {
public:
    static constexpr unsigned PERIOD_MS = 1000;

    explicit CHalvexApi_TimerHandler(CHalvexApi_SenderFactory& factory) : m_factory(factory) {}
    ~CHalvexApi_TimerHandler() override;

    bool start();
    void stop();
    void OnTimer(uint64_t id) override;

private:
    CHalvexApi_SenderFactory& m_factory;
};
