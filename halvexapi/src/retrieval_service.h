// A connected sender's retrieval service: one retrieval thread per receiver
// channel, registered under the receiver's member name, and a 1000 ms check
// that drops channels whose receiver has been silent for the keep-alive
// time-out and hands finished threads to the garbage collector.
//
// A retrieval thread serves one channel: it answers re-requests (103) by
// sending the stored messages again byte for byte (within the re-send
// budget the channel took when it opened, HalvexApi_SetResendBudget,
// stopping at the first failed send), takes the receiver's
// keep-alive requests (101), group memberships (105), private data and
// monitoring requests (108, 110, 111), and its 250 ms timer sends a
// keep-alive response (102) whenever the channel has been idle for 240 ms.
// What the receiver sends is filed under the channel's registered member
// name, whatever name the message carries; a 105 under another name is
// dropped.
//
// Monitoring: a receiver that sent 108 gets a 109 for every channel of the
// sender and then for every channel that opens or ends; one that sent 110
// gets a 112 for every group the sender has joined and then for each join
// and leave, until it sends 111.
//
// Lifetime: the service and each thread are reference counted and deleted
// by the collector; each thread holds a reference to itself, to the service
// and to the sender while it runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "garbage.h"
#include "kordo/locks.h"
#include "kordo/wait_timer.h"
#include "process.h"
#include "tcp_channel.h"

class CHalvexApi_Sender;
class CHalvexApi_SenderMessageRetrievalService;

class CHalvexApi_SenderMessageRetrievalThread : public CHalvexApi_GarbageObject, public Kordo::CWaitTimer {
public:
    static constexpr unsigned KEEPALIVE_PERIOD_MS = 250;
    static constexpr unsigned IDLE_SEND_MS = 240;
    static constexpr uint32_t MAX_RESEND_COUNT = 5000;
    // Queue ids.
    static constexpr int GROUP_NOTICE = 40;

    CHalvexApi_SenderMessageRetrievalThread(CHalvexApi_Sender& sender,
                                            CHalvexApi_SenderMessageRetrievalService& service,
                                            unsigned keepAliveSeconds);
    // Stops the timer first and waits for the thread.
    ~CHalvexApi_SenderMessageRetrievalThread() override;

    // Takes over the channel whose hello named receiverName.
    bool manageChannel(HalvexConnectionPtr connection, const char* receiverName);
    // Starts the thread and the keep-alive timer.
    bool startThread();
    // Ends the channel quietly: its loss is reported by whoever called this,
    // or not at all.
    void terminate();
    // Waits for the thread, unless called on it.
    void join();

    // A message on the channel; false when the channel is not set up, is
    // broken, or the send failed (the channel then breaks).
    bool sendTo(const char* message, size_t size);
    // As sendTo, for threads that serve other channels too: never waits;
    // what the socket does not take at once follows from this thread.
    bool postTo(const char* message, size_t size);
    bool sendPrivateData(uint32_t type, const void* data, int length);
    void monitor_notifyMembership(const char* member, const char* peer, int membership);
    void monitor_notifyGroup(const char* group, int membership);
    // A group notice for a group monitor (GROUP_NOTICE), sent from this
    // thread in the order queued.
    void enqueueGroupNotice(const char* group, int membership);

    // Claims the report of this channel's loss: true for the first caller.
    bool claimLoss();
    // The channel still carries messages both ways.
    bool isLive();
    bool threadEnded() const { return m_threadEnded.load(); }
    bool running() const { return m_running.load(); }
    const std::string& receiverName() const { return m_receiverName; }
    const std::string& connectionName() const { return m_connectionName; }
    // Seconds since the receiver's last whole message.
    double silentSeconds() const;
    void setBroken();

    // The keep-alive response.
    void OnTimer(uint64_t id) override;

private:
    struct GroupNotice {
        std::string group;
        int membership;
    };

    void svc();
    void read();
    void onKeepAliveRequest();
    void onACKRequest(const unsigned char* message, uint32_t length);
    void onMembership(const unsigned char* message);
    void onPrivateData(const unsigned char* message);
    void startGroupMonitoring();
    void endGroupMonitoring();
    void connectionLost();
    // Waits until the budget allows `bytes` more; false when the channel
    // closed meanwhile.
    bool spendResendBudget(size_t bytes);

    CHalvexApi_Sender& m_sender;
    CHalvexApi_SenderMessageRetrievalService& m_service;
    const unsigned m_keepAliveSeconds;
    // Set once, before the thread starts.
    std::string m_receiverName;
    std::string m_connectionName;
    HalvexConnectionPtr m_connection;

    // Membership notices sent from the broker and the service's check, which
    // serve every channel, never wait.
    CHalvexApi_ChannelOutput m_output;
    std::mutex m_queueLock;
    std::deque<GroupNotice> m_queue;

    std::atomic<bool> m_running{true};
    std::atomic<bool> m_lossClaimed{false};
    std::atomic<bool> m_threadEnded{false};
    bool m_membershipMonitor = false;
    bool m_groupMonitor = false;
    // The re-send budget: bytes per second, the burst a channel that was
    // quiet may send at once, and what is left of it.
    const HalvexApi_ResendBudget m_resendBudget;
    double m_budget;
    int64_t m_budgetMs = 0;
    std::thread m_thread;
};

class CHalvexApi_SenderMessageRetrievalService : public CHalvexApi_GarbageObject, public Kordo::CWaitTimer {
public:
    static constexpr unsigned CHECK_PERIOD_MS = 1000;

    // Holds a reference to the sender until it is closed or deleted.
    CHalvexApi_SenderMessageRetrievalService(CHalvexApi_Sender& sender, unsigned keepAliveSeconds);
    ~CHalvexApi_SenderMessageRetrievalService() override;

    // Starts the keep-alive check.
    bool start();

    // Takes over a greeted channel: a retrieval thread registered under the
    // receiver's name. False when the thread could not start or the name
    // belongs to another channel.
    bool startListening(HalvexConnectionPtr connection, const char* receiverName);
    // The thread of a receiver's channel, with a reference the caller
    // releases; null when there is none.
    CHalvexApi_SenderMessageRetrievalThread* getConnectionManagerThread(const char* receiverName);
    // For a thread that has ended: removes it from the map when it is the
    // registered one, waits for its end, hands it to the collector and tells
    // the membership monitors the receiver left.
    void retire(CHalvexApi_SenderMessageRetrievalThread* thread);

    void monitor_notifyMembership(CHalvexApi_SenderMessageRetrievalThread* thread, int membership);
    void monitor_subscribeRequest(bool subscribe, CHalvexApi_SenderMessageRetrievalThread* thread);

    // Terminates every channel and hands its thread to the collector; the
    // threads are given back with a reference each, for the caller to wait
    // for and release.
    std::vector<CHalvexApi_SenderMessageRetrievalThread*> closeAllConnections();
    // At the sender's disconnect: stops the keep-alive check, closes every
    // channel as closeAllConnections does, and lets go of the sender, which
    // the service no longer uses.
    std::vector<CHalvexApi_SenderMessageRetrievalThread*> close();
    void checkKeepAlive();
    void OnTimer(uint64_t id) override;

private:
    CHalvexApi_Sender& m_sender;
    const unsigned m_keepAliveSeconds;
    Kordo::CMutex m_lock;
    std::unordered_map<std::string, CHalvexApi_SenderMessageRetrievalThread*> m_threads;
    std::vector<CHalvexApi_SenderMessageRetrievalThread*> m_membershipMonitors;
    bool m_closed = false;
    std::atomic<bool> m_holdsSender{true};
};
