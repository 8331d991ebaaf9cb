// The accepting side of a sender's TCP retrieval service: the listening
// socket, bound to the address the sender announces in its join requests,
// the acceptor thread that accepts receivers' channels, and the broker
// thread that reads each new channel's hello and hands the channel to the
// retrieval service.
//
// While the acceptor is open the announced port is live, and a port that is
// in use fails open. The acceptor thread waits for the hellos of every new
// connection at once, each for at most HELLO_TIMEOUT_MS from its accept, so a
// connection that sends nothing (or only part of its hello) delays no other;
// a connection whose hello is whole goes to the broker. The broker takes
// only a hello whose member name ends with the connection's address, and
// refuses a name whose channel is still alive; a channel of that name that
// has ended is reported lost first, so the application sees the old channel
// leave before the new one joins.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kordo/poll.h"
#include "kordo/socket.h"
#include "kordo/worker.h"

class CHalvexApi_Sender;

class CHalvexApi_TCPMessageRetrievalBroker : public Kordo::CInterThreadMsg {
public:
    static constexpr int NEW_CONNECTION = 20;
    static constexpr unsigned HELLO_TIMEOUT_MS = 5000;
    // How long a new channel waits for the end of an old one of its name.
    static constexpr unsigned TAKEOVER_WAIT_MS = 2000;

    explicit CHalvexApi_TCPMessageRetrievalBroker(CHalvexApi_Sender& sender);
    // Stops the thread when it still runs and waits for it; connections
    // still queued are closed.
    ~CHalvexApi_TCPMessageRetrievalBroker() override;

    // The thread holds a reference to the sender while it runs.
    int start();
    // Queues an accepted socket with its first message (header and body);
    // false when refused (the socket stays the caller's).
    bool post(std::unique_ptr<Kordo::CSocket>& socket, const std::string& connectionName,
              std::vector<unsigned char> hello);
    // Queues the stop; afterwards every post is refused.
    bool stop();
    int waitStopped(unsigned ms);
    bool onBrokerThread() const;

    void InitInstance() override;
    void ExitInstance() override;
    void ManageMessage(int id, void* p1, void* p2) override;

private:
    struct Pending {
        std::unique_ptr<Kordo::CSocket> socket;
        std::string connectionName;
        std::vector<unsigned char> hello;  // the first message, header first
    };

    bool manageConnection(Pending& pending);

    CHalvexApi_Sender& m_sender;
    std::mutex m_postLock;  // with m_accepting: nothing is queued behind the stop
    bool m_accepting = true;
    bool m_startedThread = false;
    std::atomic<std::thread::id> m_threadId{};
};

class CHalvexApi_TCPMessageRetrievalAcceptor {
public:
    explicit CHalvexApi_TCPMessageRetrievalAcceptor(CHalvexApi_Sender& sender);
    ~CHalvexApi_TCPMessageRetrievalAcceptor();
    CHalvexApi_TCPMessageRetrievalAcceptor(const CHalvexApi_TCPMessageRetrievalAcceptor&) = delete;
    CHalvexApi_TCPMessageRetrievalAcceptor& operator=(const CHalvexApi_TCPMessageRetrievalAcceptor&) = delete;

    // Listens on localAddr:port (port 0 lets the system choose one) and
    // starts the broker.
    bool open(int port, const char* localAddr);
    // Starts accepting; the thread holds a reference to the sender.
    bool startThread();
    // Stops and waits for the acceptor thread and the broker (unless called
    // on the broker's thread, which then ends on its own), and closes the
    // listening socket. Nothing to do when not open.
    void close();
    bool isOpen() const { return m_open; }
    // The port listened on (the chosen one for port 0); 0 when not open.
    int port() const { return m_port; }

private:
    // An accepted connection whose hello has not arrived whole yet.
    struct HelloWait {
        std::unique_ptr<Kordo::CSocket> socket;
        std::string name;
        int64_t deadlineMs;
        std::vector<unsigned char> message;  // the header, then the body
        size_t received;
    };
    enum class HelloState { Waiting, Whole, Refused };

    void run();
    void acceptConnection(int port);
    // Reads what the connection has sent without blocking.
    HelloState readHello(HelloWait& wait);
    // Waits up to ms for the listener and every waiting connection.
    int waitForInput(unsigned ms, Kordo::CPollSet& set);

    CHalvexApi_Sender& m_sender;
    Kordo::CSocket m_listener;
    Kordo::CWakeup m_wakeup;
    std::thread m_thread;
    std::atomic<bool> m_run{false};
    bool m_open = false;
    int m_port = 0;
    std::unique_ptr<CHalvexApi_TCPMessageRetrievalBroker> m_broker;
    // Brokers of earlier connections still ending (a broker that disconnected
    // its sender from inside a callback); a worker is never restarted.
    std::vector<std::unique_ptr<CHalvexApi_TCPMessageRetrievalBroker>> m_endedBrokers;
    // Connections waiting for their hello; the acceptor thread's own.
    std::vector<HelloWait> m_waiting;
};
