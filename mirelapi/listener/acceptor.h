// The two threads of one listened TCP port.
//
// CMirelApiListenerThreadAcceptor opens the port (trying again every 10 s
// while another program holds it), accepts connections and hands each socket
// with its peer's address to its broker. It does no other per-connection
// work, so a burst of connections is taken off the backlog quickly.
//
// CMirelApiListenerThreadBroker tunes each accepted socket (non-blocking,
// TCP_NODELAY, send and receive buffers) and places it on a selector of the
// pool; a socket that finds no place is closed.
//
// The broker lives exactly as long as the acceptor's thread: it is started
// before the acceptor thread (so a listenTCP whose broker cannot run fails)
// and ended by it, with message 0, when the acceptor leaves its loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kordo/socket.h"
#include "kordo/worker.h"

class CMirelApiEventManager;
class CMirelApiListenerThreadPool;

// An accepted socket on its way from the acceptor to its broker (message 2).
struct CMirelApiAcceptedSocket {
    std::unique_ptr<Kordo::CSocket> socket;
    std::string address;
};

class CMirelApiListenerThreadBroker final : public Kordo::CInterThreadMsg {
public:
    enum : int { ACCEPTED_SOCKET = 2 };

    // owner: the listener object the port is listened on for.
    CMirelApiListenerThreadBroker(CMirelApiListenerThreadPool& pool, int tag,
                                  CMirelApiEventManager* eventManager, void* owner);
    ~CMirelApiListenerThreadBroker() override;

    void InitInstance() override;
    void ExitInstance() override;
    void ManageMessage(int id, void* p1, void* p2) override;

private:
    void dispatchConnection(CMirelApiAcceptedSocket& accepted);

    CMirelApiListenerThreadPool& m_pool;
    const int m_tag;
    CMirelApiEventManager* const m_eventManager;
    void* const m_owner;
};

class CMirelApiListenerThreadAcceptor {
public:
    CMirelApiListenerThreadAcceptor(int port, CMirelApiListenerThreadPool& pool, int tag,
                                    CMirelApiEventManager* eventManager, void* owner);
    // Stops and waits for the thread when the owner did not.
    virtual ~CMirelApiListenerThreadAcceptor();
    CMirelApiListenerThreadAcceptor(const CMirelApiListenerThreadAcceptor&) = delete;
    CMirelApiListenerThreadAcceptor& operator=(const CMirelApiListenerThreadAcceptor&) = delete;

    // Starts the broker, then the acceptor thread, and returns once the
    // thread has made its first attempt to open the port: a free port is
    // then open, a taken one is tried again in the background.
    bool startThread();
    // Asks the thread to stop; it checks at least every 0.5 s.
    void stop() { m_running.store(false); }
    bool WaitForThreadTerm();
    // The port opened, once it is (the system's choice for port 0); else 0.
    int boundPort() const { return m_boundPort.load(); }

private:
    static unsigned ThreadMain(void* self);
    void svc();
    // Opens the port; false once stopped before it could.
    bool listen();
    // Sleeps up to ms in steps short enough to notice a stop.
    void pause(unsigned ms);
    void handOver(std::unique_ptr<Kordo::CSocket> socket);
    void firstAttemptMade();

    const int m_port;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_terminated{false};
    std::atomic<int> m_boundPort{0};
    std::atomic<bool> m_firstAttemptMade{false};
    unsigned m_threadHandle = 0;
    bool m_started = false;
    bool m_joined = false;
    CMirelApiListenerThreadBroker m_broker;
    bool m_brokerStarted = false;
    Kordo::CSocket m_listenSocket;
};
