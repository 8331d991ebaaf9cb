// CHalvexApi_ReceiverMessageRetriever: a receiver's TCP retrieval channel to
// one sender. Its thread connects to the sender's retrieval port, greets it
// (hello 100), reports the new channel, announces the receiver's groups, then
// reads what the sender sends: keep-alive responses (102, for the
// dispatcher's tail check), messages sent again (for the dispatcher's
// windows) and private data (for the application). Its 250 ms timer keeps
// the channel alive (101) and drops a sender that has been silent for the
// keep-alive time-out. The dispatcher sends re-requests (103) through it,
// the receiver memberships (105) and the application private data.
//
// Connecting never blocks the receiver's UDP thread: it is done here, with a
// deadline, so the application learns of a new channel on this thread, as it
// does of a lost one and of private data.
//
// What a sender sends is taken only under that sender's own member name:
// messages of any other name are dropped with a trace. Private data and the
// monitoring messages (109, 112) carry SN 0; messages sent again never do.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "kordo/locks.h"
#include "kordo/wait_timer.h"
#include "tcp_channel.h"

class CHalvexApi_Receiver;
class CHalvexApi_ReceiverDispatcher;

class CHalvexApi_ReceiverMessageRetriever : public Kordo::CWaitTimer {
public:
    static constexpr unsigned KEEPALIVE_PERIOD_MS = 250;
    static constexpr unsigned IDLE_SEND_MS = 240;
    static constexpr unsigned CONNECT_TIMEOUT_MS = 3000;

    CHalvexApi_ReceiverMessageRetriever(CHalvexApi_Receiver& receiver,
                                        std::shared_ptr<CHalvexApi_ReceiverDispatcher> dispatcher,
                                        const char* senderName, int port, const char* address,
                                        unsigned keepAliveSeconds);
    // Stops the timer and the thread and waits for both.
    ~CHalvexApi_ReceiverMessageRetriever() override;

    // Starts the thread, which holds a reference to the receiver until it ends.
    bool startThread();
    // Asks the thread to drop the channel; every transfer on it gives up.
    void requestStop();
    // Waits for the thread, unless called on it.
    void join();

    // A message to the sender; false when not sent (the channel then breaks).
    // On the dispatcher's thread it never waits: what the socket does not
    // take at once follows from this channel's thread.
    bool send(const char* message, size_t size);
    bool sendPrivateData(uint32_t type, const void* data, int length);
    bool sendMembership(const char* group, int membership);

    // The hello has gone out and the channel carries messages.
    bool isUp() const { return m_up.load(); }
    // Still trying to connect and greet.
    bool isConnecting() const { return !m_up.load() && !m_setupDone.load(); }
    bool stopped() const { return m_stopped.load(); }
    const std::string& senderName() const { return m_senderName; }
    const std::string& address() const { return m_address; }
    int port() const { return m_port; }
    std::thread::id threadId() const { return m_threadId.load(); }

    // The keep-alive.
    void OnTimer(uint64_t id) override;

private:
    void run();
    // Connects, greets and reports the channel; false when that failed.
    bool manageSender();
    bool connectSocket(Kordo::CSocket& socket);
    void receiveFrom(CHalvexApi_TCPConnection& connection);
    void onKeepAliveResponse(CHalvexApi_TCPConnection& connection);
    bool connectionLost();
    HalvexConnectionPtr connection();
    bool sendOn(CHalvexApi_TCPConnection& connection, const char* message, size_t size);

    CHalvexApi_Receiver& m_receiver;
    std::shared_ptr<CHalvexApi_ReceiverDispatcher> m_dispatcher;
    const std::string m_senderName;
    const std::string m_address;
    const int m_port;
    const unsigned m_keepAliveSeconds;

    Kordo::CMutex m_connectionLock;  // m_connection
    HalvexConnectionPtr m_connection;
    // Sends from the dispatcher thread, which serves every sender, never wait.
    CHalvexApi_ChannelOutput m_output;

    std::atomic<bool> m_running{true};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_up{false};
    std::atomic<bool> m_setupDone{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<std::thread::id> m_threadId{};
    std::thread m_thread;
};
