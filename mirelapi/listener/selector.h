// CMirelApiListenerThreadSelector: the I/O thread of the listener side. A
// listener thread pool runs one selector per pool thread; each serves up to
// 64 accepted connections. The selector registers the connections the
// brokers hand it, waits on all their sockets at once, takes from each
// readable socket what it has now (a bounded amount per pass, a frame that
// arrives in pieces kept with its connection until its last byte is in; a
// frame left unfinished for longer than 5000 ms closes its connection
// alone), decodes the requests of the clients (and
// their answers to the requests the listener sent them) and calls the
// application's event manager on its own thread. Its keep-alive timer (the
// CWaitTimer base) sends a type 18 frame to every connection each period.
//
// Sends run on the caller's thread. Each builds its frame in the calling
// thread's own message builder and writes it under the connection's own send
// lock only, so a client that stops reading delays only the frames for that
// client, never the other connections of the selector. A send that cannot
// complete within the listener's send time-out (below the keep-alive
// time-out) marks its connection down; the selector thread then closes it and
// reports it lost.
//
// Lock order: the pool mutex, then the queue lock, then the registry's lock,
// then a connection's send queue lock. No lock of this object is held while the
// event manager is called, so a callback may answer at once through the
// listener object.
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection_reader.h"
#include "connection_registry.h"
#include "kordo/poll.h"
#include "kordo/socket.h"
#include "kordo/wait_timer.h"
#include "send_operations.h"
#include "stream.h"

class CMirelApiEventManager;
class CMirelApiListenerThreadPool;
class CMirelApiMessage;
struct CMirelApiServiceStatus;
struct MirelApiFrameBody;

// An accepted socket on its way from a broker to a selector (message 3).
struct CMirelApiNewConnection {
    std::unique_ptr<Kordo::CSocket> socket;
    std::string address;  // the peer's dotted IPv4 address
    int32_t tag = 0;      // the listen tag of the port
    CMirelApiEventManager* eventManager = nullptr;
    void* owner = nullptr;  // the listener object the port was opened for
};

// Counts the selectors that still have to act on a request and lets the
// requester wait for them. Each selector's share is a ticket, given back
// when its message is dropped, whether handled or discarded by a selector on
// its way out.
class CMirelApiSelectorCompletion {
public:
    class Ticket {
    public:
        explicit Ticket(std::shared_ptr<CMirelApiSelectorCompletion> completion);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        std::shared_ptr<CMirelApiSelectorCompletion> m_completion;
    };

    // True once every ticket is back, false when ms passed first.
    bool wait(int64_t ms);

private:
    friend class Ticket;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_pending = 0;
};

// What a selector's queue carries: a new connection (3), the loss of one
// that the pool's keep-alive check shut down (4), or the end of the
// connections of a listener object being destroyed (5).
struct CMirelApiSelectorMessage {
    enum : int { NEW_CONNECTION = 3, CONNECTION_LOST = 4, CLOSE_OWNED = 5 };

    int type = 0;
    std::unique_ptr<CMirelApiNewConnection> connection;         // type 3
    int32_t connID = -1;                                        // type 4
    void* owner = nullptr;                                      // type 5
    std::shared_ptr<CMirelApiSelectorCompletion::Ticket> done;  // type 5
};

class CMirelApiListenerThreadSelector final : public Kordo::CWaitTimer,
                                              public CMirelApiConnectionLossTarget,
                                              private CMirelApiFrameSink {
public:
    static constexpr int kMaxConnections = 64;
    // The longest frame a client may send: what the listener's 2,048,000
    // byte receive buffer holds with the NUL after it.
    static constexpr size_t kMaxFrameBytes = CMirelApiReceiveBuffer::INITIAL_BYTES - 1;

    CMirelApiListenerThreadSelector(CMirelApiListenerThreadPool& pool, int index);
    // Stops the keep-alive timer; ends and waits for the thread if the pool
    // did not. Records still held by other threads are left to them.
    ~CMirelApiListenerThreadSelector() override;
    CMirelApiListenerThreadSelector(const CMirelApiListenerThreadSelector&) = delete;
    CMirelApiListenerThreadSelector& operator=(const CMirelApiListenerThreadSelector&) = delete;

    // ---- life of the thread (the pool) ----
    // Starts the keep-alive timer and the thread.
    bool startThread();
    // Asks the thread to end; it closes its connections without reports.
    void stop();
    // Waits without limit for the thread, which stop() has asked to end.
    bool WaitForThreadTerm();
    bool isTerminated() const { return m_terminated.load(); }
    // Whether the calling thread is this selector's thread.
    bool isCallerInside() const;
    int index() const { return m_index; }

    // ---- placement (the pool, under its mutex) ----
    // True when the registered connections and those handed over but not yet
    // registered are fewer than 64; a true answer reserves the place, which
    // enqueueMessage then fills (or cancelReservation gives back).
    bool areThereFDAvailable();
    void cancelReservation();
    // Appends to the queue and wakes the thread; false (the message is
    // dropped) once the thread has ended.
    bool enqueueMessage(CMirelApiSelectorMessage message);
    // Message 4, from the registry's keep-alive check on the pool timer.
    bool postConnectionLost(int32_t connID) override;
    int getConnectionCount();

    // ---- a listener object goes (the pool) ----
    // Closes, on the selector thread, every connection accepted for the
    // owner, releasing what the listener opened on them and reporting
    // nothing: its event manager may be freed as soon as the ticket is back.
    bool postCloseConnectionsOf(void* owner, std::shared_ptr<CMirelApiSelectorCompletion::Ticket> done);
    // The same, inline, when the caller is this selector's thread.
    void closeConnectionsOf(void* owner);

    // ---- the pool timer ----
    bool checkKeepAlive();

    // ---- sends, on the caller's thread ----
    // The operations listed in selector_sends.h, one send per kind: each
    // builds its frame, traces it under the operation's category and writes
    // it; false when the connection is unknown or the frame cannot be built
    // or sent (a failed send marks the connection down).
    bool send(const MirelApiSendContextStatus& op, int32_t connID, const char* market, const char* context,
              int32_t status);
    bool send(const MirelApiSendResponse& op, int32_t connID, int32_t id, int32_t reply, int32_t dataType,
              const void* data, int32_t size, int32_t replyCode, const char* marketReplyCode,
              const char* spec);
    bool send(const MirelApiSendRequest& op, int32_t connID, int32_t id, const char* className,
              int32_t dataType, const void* data, int32_t size);
    bool send(const MirelApiSendInquireData& op, int32_t connID, int32_t id, const char* className,
              int32_t dataType, const void* data, int32_t size, int32_t chain);
    bool send(const MirelApiSendIdStatus& op, int32_t connID, int32_t id, int32_t status);
    bool send(const MirelApiSendValue& op, int32_t connID, int32_t value);
    // Switches what the listener sends on one connection (or on all of them)
    // to compression: the type 37 frame leaves plain, every later frame
    // compressed.
    bool enableCompression(int32_t connID);
    bool enableCompression();
    // The service status, to every connection of this selector.
    bool notifyServiceOperationalStatus(int appID, const char* member, const char* market, int32_t status);

    // How long one frame may take to leave: half the keep-alive time-out,
    // between 1 s and 120 s, so a client that stops reading is given up well
    // before its neighbours could time out behind it.
    static unsigned long sendTimeoutMs();

protected:
    // The keep-alive pass, on the timer's thread.
    void OnTimer(uint64_t id) override;

private:
    // Room for the connection IDs of one pass over all connections.
    static constexpr size_t kAllConnections = 1000;

    static unsigned ThreadMain(void* self);
    void svc();
    void handleQueuedMessages();
    // Waits up to 500 ms for the sockets and the queue's wake-up: the number
    // of sockets ready, or minus the socket error.
    int waitForSockets(std::vector<pollfd>& polled);
    void serveReadable(const std::vector<pollfd>& polled,
                       const std::vector<CMirelApiTCPConnection*>& records);

    // Registration and loss.
    void manageConnection(CMirelApiNewConnection& connection);
    void notifyServiceOperationalStatus(int32_t connID);
    void connectionLost(int32_t connID);
    void closeConnection(int32_t connID);
    // Forgets what the listener opened on the connection (its transactions,
    // subscriptions and inquiries), reporting each broken when asked.
    void releaseConnectionRequests(int32_t connID, CMirelApiEventManager* eventManager, bool report);
    void closeAllConnections();

    // Reading: what a readable connection has now, each whole frame
    // dispatched as it completes.
    void receiveFrom(CMirelApiTCPConnection& record);
    bool onFrame(CMirelApiTCPConnection& record, char* frame, int32_t length) override;
    void closeOverdueFrames(const std::vector<CMirelApiTCPConnection*>& records);
    // False when the connection was closed by what the frame held.
    bool dispatch(CMirelApiTCPConnection& record, char* frame, int32_t length);
    bool onRequest(int32_t connID, const MirelApiFrameBody& body);
    // Through the row of its type in the decoding table.
    void onAnswer(int32_t connID, const MirelApiFrameBody& body);
    struct Answer;
    struct AnswerDecoder;
    static const AnswerDecoder* answerDecoder(int type);
    void OnCompressionEnabled(CMirelApiTCPConnection& record);
    // The tag of a subscription or inquiry the listener sent, when it went
    // out on this connection: no other client may answer or end it.
    bool subscriptionTag(int32_t connID, int32_t SID, int32_t* tag);
    bool inquiryTag(int32_t connID, int32_t ID, int32_t* tag);
    void forgetInquiry(int32_t ID);

    // Sending: takes the connection, builds the frame with build(message),
    // traces it with trace() and sends it; a failed send marks the
    // connection down.
    template <class Build, class Trace>
    bool sendOn(int32_t connID, const char* operation, Build&& build, Trace&& trace);
    // Sends the frame built (then starts compressing, when asked); a failed
    // send marks the connection down and shuts it, so nothing can follow a
    // frame that left in part.
    bool sendBuilt(CMirelApiTCPConnection& record, CMirelApiMessage& message, const char* operation,
                   bool thenCompress);
    static void traceServiceStatus(int32_t connID, const CMirelApiServiceStatus& status);

    CMirelApiListenerThreadPool& m_pool;
    const int m_index;

    std::atomic<bool> m_running{true};
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_ended{false};  // takes no more messages
    std::atomic<unsigned long> m_threadId{0};
    unsigned m_threadHandle = 0;
    bool m_started = false;
    bool m_joined = false;

    // Guards the queue and the reservations; also held while a handed-over
    // connection is registered, so a room test never counts it twice.
    std::mutex m_queueLock;
    std::deque<CMirelApiSelectorMessage> m_queue;
    int m_reserved = 0;
    Kordo::CWakeup m_wakeup;

    // The connection each inquiry of the listener went out on, from its send
    // until its last answer or the connection's loss.
    std::mutex m_inquiryLock;
    std::unordered_map<int32_t, int32_t> m_inquiryConnections;

    CMirelApiTCPConnectionManager m_registry;
    // Only this thread reads frames: the reader needs no lock.
    const CMirelApiConnectionReader m_reader;
};
