/*
 * Accepts TCP connections on one port and passes them to a thread pool, with two threads, so that
 * socket setup and the pool's work do not hold up accepting. The acceptor thread opens the port,
 * polls it and puts each accepted socket in a heap record that it queues to the broker thread. The
 * broker sets the socket's options and gives it to the pool. The acceptor owns the broker: it
 * starts it before its own thread, and after its loop it queues message 0 and waits for the broker
 * to end before closing the port. Its loops and pauses watch m_running to learn of a stop.
 */
#include "acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kordo/platform.h"
#include "kordo/poll.h"
#include "kordo/threads.h"
#include "listener_thread_pool.h"
#include "trace.h"

namespace {

// Wait between two attempts to open the port; pause() cuts it into kStopCheckMs slices, so a stop
// need not wait the full ten seconds.
constexpr unsigned kListenRetryMs = 10000;
constexpr unsigned kStopCheckMs = 500;
constexpr unsigned kAcceptWaitMs = 500;
constexpr unsigned kAcceptBackOffMs = 100;
// Send and receive buffers are tried from 10 KB up in steps of 20 KB, up to
// 190 KB.
constexpr long kFirstBufferKB = 10;
constexpr long kBufferStepKB = 20;
// Bound of the loop, not a size that is tried: after 190 the next step gives 210, which ends it.
constexpr long kLastBufferKB = 200;

}  // namespace

// ---------------------------------------------------------------- broker

CMirelApiListenerThreadBroker::CMirelApiListenerThreadBroker(CMirelApiListenerThreadPool& pool, int tag,
                                                             CMirelApiEventManager* eventManager, void* owner)
    : Kordo::CInterThreadMsg(10), m_pool(pool), m_tag(tag), m_eventManager(eventManager), m_owner(owner) {}

CMirelApiListenerThreadBroker::~CMirelApiListenerThreadBroker() = default;

void CMirelApiListenerThreadBroker::InitInstance() {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "Starting broker thread");
}

void CMirelApiListenerThreadBroker::ExitInstance() {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "Stopping broker thread");
}

// Runs on the broker thread for a queued message. p1 is a record that handOver() released, so this
// method must free it; an unknown id returns before p1 is touched, because its type is then not
// known.
void CMirelApiListenerThreadBroker::ManageMessage(int id, void* p1, void*) {
    if (id != ACCEPTED_SOCKET) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Unknown msg_type[%d] [CMirelApiListenerThreadBroker::svc]", id);
        return;
    }
    // Owns the record from here on, so each way out, an exception from the dispatch included,
    // frees it.
    std::unique_ptr<CMirelApiAcceptedSocket> accepted(static_cast<CMirelApiAcceptedSocket*>(p1));
    if (accepted == nullptr || accepted->socket == nullptr) {
        return;
    }
    // An exception is caught here so that one bad connection costs only itself and the broker can
    // go on to the next message.
    try {
        dispatchConnection(*accepted);
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadBroker::dispatchConnection");
    }
}

// Prepares one accepted socket and gives it to the pool. Only a failure to make it non-blocking
// gives the connection up; TCP_NODELAY and the buffer sizes are improvements it can do without.
void CMirelApiListenerThreadBroker::dispatchConnection(CMirelApiAcceptedSocket& accepted) {
    Kordo::CSocket& socket = *accepted.socket;
    // Accepted sockets do not take the listening socket's mode everywhere;
    // every read and write of the selectors counts on a non-blocking one.
    if (!socket.SetBlockingMode(false)) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "SetBlockingMode(false) failed on socket. Error[%d] "
                      "[CMirelApiListenerThreadBroker::dispatchConnection]",
                      socket.LastError());
        return;  // the record's socket is closed on the way out
    }
    if (socket.SetTCPNoDelay(true)) {
        MirelApiTrace(MIRELAPI_TRACE_INFO, MIRELAPI_CATEGORY,
                      "SetTCPNoDelay(true) OK. [CMirelApiListenerThreadBroker::dispatchConnection]");
    } else {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "SetTCPNoDelay(true) failed. [CMirelApiListenerThreadBroker::dispatchConnection]");
    }
    for (long kb = kFirstBufferKB; kb <= kLastBufferKB; kb += kBufferStepKB) {
        // The first refused size ends the growth and the sizes set in earlier rounds stay. If 10,
        // 30 and 50 KB pass and the send buffer takes 70 KB but the receive buffer does not, the
        // two end up with different sizes.
        if (!socket.SetSendBufSize(kb * 1024) || !socket.SetRecvBufSize(kb * 1024)) {
            break;
        }
    }
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "Managing connection[%s] [CMirelApiListenerThreadBroker::dispatchConnection]",
                  accepted.address.c_str());
    // The address is passed and traced from the record, which the caller keeps alive until this
    // method returns, so it can still be named after a failure.
    if (!m_pool.manageTCPConnection(accepted.socket, accepted.address, m_tag, m_eventManager, m_owner)) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
            "Failed to manage connection with[%s] [CMirelApiListenerThreadBroker::dispatchConnection]",
            accepted.address.c_str());
    }
}

// ---------------------------------------------------------------- acceptor

CMirelApiListenerThreadAcceptor::CMirelApiListenerThreadAcceptor(int port, CMirelApiListenerThreadPool& pool,
                                                                 int tag, CMirelApiEventManager* eventManager,
                                                                 void* owner)
    : m_port(port), m_broker(pool, tag, eventManager, owner) {}

// Waits for the threads before the members they use go away. An exception must not leave a
// destructor, so it is caught and traced.
CMirelApiListenerThreadAcceptor::~CMirelApiListenerThreadAcceptor() {
    try {
        stop();
        if (m_started && !m_joined) {
            WaitForThreadTerm();
        } else if (m_brokerStarted && !m_started) {
            m_broker.QueueMessage(0, nullptr, nullptr);
            m_broker.WaitForThreadTerm(Kordo::INFINITE);
        }
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadAcceptor::~CMirelApiListenerThreadAcceptor");
    }
}

// Starts the broker first, so that a receiver exists before the first socket can be accepted. True
// means that the thread runs and has made its first attempt, not that the port is open: after a
// failed attempt the thread goes on retrying.
bool CMirelApiListenerThreadAcceptor::startThread() {
    if (m_broker.StartThread() != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Failed to start TCP acceptor broker thread [CMirelApiListenerThreadAcceptor::svc]");
        return false;
    }
    m_brokerStarted = true;
    const long rc = Kordo::ThreadCreate(&ThreadMain, this, &m_threadHandle);
    if (rc != 0) {
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
            "ThreadCreate() failed with Error[%ld] [CMirelApiListenerThreadAcceptor::startThread()]", rc);
        return false;
    }
    m_started = true;
    // The caller's connections must not be refused because the thread had
    // not yet opened a free port: its first attempt is waited for.
    m_firstAttemptMade.wait(false);
    return true;
}

// Wakes startThread(). Called after each attempt and again at thread end; the exchange lets only
// the first call notify.
void CMirelApiListenerThreadAcceptor::firstAttemptMade() {
    if (!m_firstAttemptMade.exchange(true)) {
        m_firstAttemptMade.notify_all();
    }
}

unsigned CMirelApiListenerThreadAcceptor::ThreadMain(void* self) {
    auto* acceptor = static_cast<CMirelApiListenerThreadAcceptor*>(self);
    try {
        acceptor->svc();
    } catch (...) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_EXCEPTION_CATEGORY, "%s",
                      "CMirelApiListenerThreadAcceptor::svc");
    }
    // Needed when svc() ended without any attempt, through an early stop or an exception;
    // startThread() would otherwise wait forever.
    acceptor->firstAttemptMade();
    // Set last, since WaitForThreadTerm() reads it as the sign that the thread is about to return.
    acceptor->m_terminated.store(true);
    return 0;
}

// Sleeps ms in slices of at most kStopCheckMs and gives up once m_running is false. 10000 makes up
// to 20 slices of 500, while 100 is one sleep of 100.
void CMirelApiListenerThreadAcceptor::pause(unsigned ms) {
    for (unsigned slept = 0; slept < ms && m_running.load(); slept += kStopCheckMs) {
        Kordo::SleepMs(ms - slept < kStopCheckMs ? ms - slept : kStopCheckMs);
    }
}

// Tries until the port is open or a stop is asked for; false therefore means stopped, not failed.
bool CMirelApiListenerThreadAcceptor::listen() {
    while (m_running.load()) {
        if (m_listenSocket.IPListen(m_port, false, nullptr)) {
            if (!m_listenSocket.SetBlockingMode(false)) {
                MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                              "SetBlockingMode(false) failed on socket. Error[%d]",
                              m_listenSocket.LastError());
            }
            sockaddr_in local{};
            if (m_listenSocket.GetIPSockName(&local)) {
                // The port is read back from the socket, in network byte order, and stored before
                // firstAttemptMade(), so a caller returning from startThread() after a successful
                // first attempt finds it set.
                m_boundPort.store(ntohs(local.sin_port));
            }
            firstAttemptMade();
            return true;
        }
        MirelApiTrace(
            MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
            "CRITICAL ERROR: IPListen() failed with port[%d] [CMirelApiListenerThreadAcceptor::svc]", m_port);
        firstAttemptMade();
        pause(kListenRetryMs);
    }
    return false;
}

// Moves the socket into a record and queues that to the broker. The trace comes before the
// queueing because the broker may free the record as soon as it is queued.
void CMirelApiListenerThreadAcceptor::handOver(std::unique_ptr<Kordo::CSocket> socket) {
    auto accepted = std::make_unique<CMirelApiAcceptedSocket>();
    accepted->address = socket->PeerAddress();
    accepted->socket = std::move(socket);
    MirelApiTrace(
        MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
        "Estabilished new TCP connection on port[%d] with[%s] [CMirelApiListenerThreadAcceptor::svc]", m_port,
        accepted->address.c_str());
    const int rc =
        m_broker.QueueMessage(CMirelApiListenerThreadBroker::ACCEPTED_SOCKET, accepted.get(), nullptr);
    if (rc < 0) {
        // Nothing was queued: the socket is closed here, once.
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "QueueMessage() Failed with error[%d] [CMirelApiListenerThreadAcceptor::svc()]", rc);
        return;
    }
    // A positive result is traced too, but the message counts as queued, so the record must still
    // be released below; keeping it would free it twice.
    if (rc != 0) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "QueueMessage() Failed with error[%d] [CMirelApiListenerThreadAcceptor::svc()]", rc);
    }
    (void)accepted.release();  // the broker frees it
}

// Body of the acceptor thread: open the port, accept until stopped, then end the broker and close
// the port. If listen() returns false, m_running is already false, so the loop is skipped and only
// the shutdown steps run.
void CMirelApiListenerThreadAcceptor::svc() {
    if (listen()) {
        MirelApiTrace(
            MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
            "Start listening for connections on TCP port[%d] [CMirelApiListenerThreadAcceptor::svc]", m_port);
    }
    // Result of the latest Accept(), kept across rounds only for the trace of a failed poll.
    int lastResult = Kordo::SOCK_DONE;
    Kordo::CPollSet polled;
    while (m_running.load()) {
        polled.Clear();
        polled.Add(m_listenSocket.Handle(), Kordo::CPollSet::READABLE);
        // The time limit bounds how long an idle port can delay noticing a stop to about half a
        // second.
        const int ready = polled.Wait(kAcceptWaitMs);
        if (ready < 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "select() failed. Error[%d] [CMirelApiListenerThreadAcceptor::svc]",
                          polled.LastError());
            pause(kAcceptWaitMs);
            continue;
        }
        if (!m_running.load()) {
            break;
        }
        if (ready == 0) {
            continue;
        }
        if ((polled.Ready(0) & Kordo::CPollSet::FAILED) != 0) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Select failed while accepting a new connection. Res[%d] Error[%d]", lastResult,
                          polled.Error(0));
            // An error that persists would make the next poll return at once; the short pause
            // keeps the loop from spinning and flooding the trace.
            pause(kAcceptBackOffMs);
            continue;
        }
        Kordo::CSocket* raw = nullptr;
        const Kordo::SockMethRes_t result = m_listenSocket.Accept(&raw);
        // Takes ownership before the result is looked at, so the error paths and the stop check
        // below free the socket without further code.
        std::unique_ptr<Kordo::CSocket> accepted(raw);
        lastResult = result;
        if (result != Kordo::SOCK_DONE) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Accept failed while accepting a new connection. Res[%d] Error[%d]",
                          static_cast<int>(result), m_listenSocket.LastError());
            pause(kAcceptBackOffMs);
            continue;
        }
        if (accepted == nullptr) {
            MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                          "Accept failed while accepting a new connection: socket is NULL");
            pause(kAcceptBackOffMs);
            continue;
        }
        if (!m_running.load()) {
            break;
        }
        handOver(std::move(accepted));
    }

    // Message 0 tells the broker to end. The wait after it keeps this thread alive until the
    // broker is finished, so whoever joins the acceptor has waited for both.
    const int rc = m_broker.QueueMessage(0, nullptr, nullptr);
    if (rc != 0) {
        MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                      "QueueMessage() Failed with error[%d] [CMirelApiListenerThreadAcceptor::svc()]", rc);
    }
    m_broker.WaitForThreadTerm(Kordo::INFINITE);
    m_listenSocket.Close(false);
    m_boundPort.store(0);
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "Stopping listening for connections on TCP port[%d] [CMirelApiListenerThreadAcceptor::svc]",
                  m_port);
}

// Waits for the acceptor thread to end. The destructor skips its own wait only after a success
// here, because m_joined stays false on failure.
bool CMirelApiListenerThreadAcceptor::WaitForThreadTerm() {
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY,
                  "Waiting thread on CMirelApiListenerThreadAcceptor[%p]", static_cast<void*>(this));
    // Polls for up to 1000 sleeps of 1 ms, about a second, for the thread's end mark; whatever the
    // outcome, the unlimited wait on the handle follows and decides.
    for (int i = 0; i < 1000 && !m_terminated.load(); ++i) {
        Kordo::SleepMs(1);
    }
    const long rc = Kordo::WaitForThreadTerm(m_threadHandle, Kordo::INFINITE);
    if (rc != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY,
                      "Wait failed on CMirelApiListenerThreadAcceptor[%p] with error[%ld]",
                      static_cast<void*>(this), rc);
        return false;
    }
    m_joined = true;
    MirelApiTrace(MIRELAPI_TRACE_DEBUG, MIRELAPI_CATEGORY, "Wait ok on CMirelApiListenerThreadAcceptor[%p]",
                  static_cast<void*>(this));
    return true;
}
