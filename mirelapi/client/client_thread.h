// CMirelApiClientThreadTCP: the I/O thread of the client side. A client thread
// pool places up to 64 TCP connections of client API objects on each of its
// threads. The thread makes the connections queued to it, waits on all its
// sockets at once, reads every frame and hands it to its decoder, and turns a
// failed read, a failed send, a keep-alive time-out or a close request into
// the lost-connection report. Its keep-alive timer (the CWaitTimer base) sends
// a type 17 frame on every connection each period and closes connections that
// stayed silent too long. Frames that the application sends leave on the
// application's own thread through the connection's send queue (see the
// registry's note on combined sends).
//
// The thread never waits for one peer: connects are made non-blocking and
// completed from the same poll as the reads, each readable connection gets
// a bounded read in every pass, and a frame that arrives in pieces is kept
// with its connection until its last byte is in. A connection whose frame
// stays unfinished for longer than the I/O time-out is closed alone.
//
// The lost-connection report of a connection (its transactions CRASH, its
// subscriptions CRASH, its inquiries an empty item with chain BROKEN, then the
// connection DOWN) is made once per loss, on the thread that noticed it (the
// API factory's one-shot lock decides which), and with no lock of this
// object held: a close first marks the connection lost and shuts it down
// under the send mutex, so that no send reaches it any more, releases the
// mutex and only then reports.
//
// Locks, in the order they nest: the send mutex (re-entrant), then the
// registry's lock, then a connection record's send queue lock. A send takes
// its connection under the send mutex and writes after releasing it. The queue lock is
// taken alone. No lock of this object is held while a callback runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "connection_reader.h"
#include "connection_registry.h"
#include "kordo/locks.h"
#include "kordo/poll.h"
#include "kordo/wait_timer.h"
#include "message.h"
#include "send_operations.h"
#include "stream.h"

class CMirelApiEventManager;
class CMirelApiInstance;
struct MirelApiForwardedRequest;
struct MirelApiFrameBody;

// Signalled by a connection thread once it has handled a close request. The
// requester and the thread share it, so a requester that stopped waiting
// leaves nothing behind for a late signal.
class CMirelApiCloseDone {
public:
    void signal();
    // True when signalled within ms.
    bool wait(unsigned long ms);

private:
    std::mutex m_lock;
    std::condition_variable m_signalled;
    bool m_done = false;
};

// A request the pool queues to a thread: connect to a service (5), connect
// to a gateway (6) or close a connection (7). The password is wiped when the
// request goes.
struct CMirelApiClientRequest {
    enum : int { CONNECT_SERVICE = 5, CONNECT_GATEWAY = 6, CLOSE = 7 };

    CMirelApiClientRequest() = default;
    ~CMirelApiClientRequest();
    CMirelApiClientRequest(const CMirelApiClientRequest&) = delete;
    CMirelApiClientRequest& operator=(const CMirelApiClientRequest&) = delete;

    int message = 0;
    int32_t connID = -1;
    int port = 0;
    std::string address;
    int32_t tag = 0;
    CMirelApiEventManager* eventManager = nullptr;
    CMirelApiInstance* api = nullptr;
    std::string context;
    std::string user;
    std::string password;
    std::shared_ptr<CMirelApiCloseDone> done;
    // A connect counted against its thread's room until it is registered
    // or has failed.
    bool reserved = false;
};

class CMirelApiClientThreadTCP : public Kordo::CWaitTimer, private CMirelApiFrameSink {
public:
    static constexpr int kMaxConnections = 64;

    CMirelApiClientThreadTCP();
    // The thread must have ended (ReleaseThread) or never started.
    ~CMirelApiClientThreadTCP() override;
    CMirelApiClientThreadTCP(const CMirelApiClientThreadTCP&) = delete;
    CMirelApiClientThreadTCP& operator=(const CMirelApiClientThreadTCP&) = delete;

    // ---- life of the thread (the pool) ----
    bool startThread();
    // Asks the thread to stop: it stops its timer, closes every connection
    // without callbacks and sets stopped.
    void stop();
    bool isStopped() const { return m_stopped.load(); }
    // Waits without limit for the thread's end; only once it is stopped.
    bool ReleaseThread();
    // Whether the calling thread is this connection thread, its keep-alive
    // timer's thread, or holds its send mutex. Such a caller must never wait
    // for this thread.
    bool isCallerInside() const;

    // ---- placement and requests (the pool, under its mutex) ----
    // True while the thread runs and its registered connections, together
    // with the connects queued to it and not yet handled, are fewer than 64,
    // so that no burst of connects ever places more than 64 on one thread.
    bool areThereFDAvailable();
    // Queues a request; false when the thread has ended and handles no more
    // (the request is dropped).
    bool enqueueMessage(std::unique_ptr<CMirelApiClientRequest> request);

    // ---- sends, on the caller's thread ----
    bool sendContextActivationRequest(int32_t connID, const char* context, const char* user,
                                      const char* password);
    // The operations listed in client_sends.h, one send per kind: each
    // builds its frame, traces it under the operation's category and writes
    // it; false when the connection is unknown or lost, the frame cannot be
    // built, or the write fails (which closes the connection).
    bool send(const MirelApiSendRequest& op, int32_t connID, int32_t id, const char* className,
              int32_t dataType, const void* data, int32_t bytes);
    bool send(const MirelApiSendResponse& op, int32_t connID, int32_t id, int32_t reply, int32_t dataType,
              const void* data, int32_t bytes, int32_t replyCode, const char* marketReplyCode,
              const char* spec);
    bool send(const MirelApiSendIdStatus& op, int32_t connID, int32_t id, int32_t status);
    bool send(const MirelApiSendValue& op, int32_t connID, int32_t value);
    bool send(const MirelApiSendInquireData& op, int32_t connID, int32_t id, const char* className,
              int32_t dataType, const void* data, int32_t bytes, int32_t chain);
    bool send(const MirelApiSendCompressionSwitch& op, int32_t connID);
    // Compresses what this side sends from now on; a connection not yet
    // registered switches as soon as it is.
    bool enableCompression(int32_t connID);

    // Closes the connection and reports it lost; from any thread.
    bool doCloseConnection(int32_t connID);

protected:
    // The keep-alive pass, on the timer's thread.
    void OnTimer(uint64_t id) override;

private:
    // Re-entrant, and knows which thread holds it.
    class CSendMutex {
    public:
        void lock();
        void unlock();
        bool heldByCurrentThread() const;

    private:
        Kordo::CMutex m_mutex;
        std::atomic<unsigned long> m_holder{0};
        int m_depth = 0;  // changed only by the holder
    };
    using SendLock = std::lock_guard<CSendMutex>;

    static unsigned ThreadMain(void* self);
    void svc();
    // Reports DOWN for every connect still queued to a thread that cannot
    // run, and completes every close request.
    void failQueuedRequests();
    bool dequeueMessage(std::unique_ptr<CMirelApiClientRequest>& request);
    void handle(std::unique_ptr<CMirelApiClientRequest> request);

    // Connecting (messages 5 and 6), non-blocking, on this thread.
    struct CPendingConnect {
        std::unique_ptr<CMirelApiClientRequest> request;
        std::unique_ptr<Kordo::CSocket> socket;
        int64_t deadlineMs;
    };
    void startConnect(std::unique_ptr<CMirelApiClientRequest> request);
    // The connects under way polled for writing from index first of the set:
    // finished, failed or past their deadline.
    void serveConnecting(const Kordo::CPollSet& set, size_t first);
    // A close request for a connect under way ends it as a failed connect.
    bool abandonConnect(int32_t connID);
    void failConnecting();
    // A connected socket's options and traces; error is the connect's result.
    bool configureConnected(Kordo::CSocket& socket, int port, const char* address, int error);
    // Registers the connection, activates the gateway context and reports UP;
    // or reports the failed connect.
    void finishConnect(CMirelApiClientRequest& request, std::unique_ptr<Kordo::CSocket> socket, int error);
    // Registers a connected socket for the request's object; false when the
    // object is gone or the registry refuses, with the socket deleted.
    bool registerConnection(CMirelApiClientRequest& request, std::unique_ptr<Kordo::CSocket>& socket,
                            const char* operation);
    // A connect that failed, or whose context activation could not be sent:
    // the object learns it (DOWN) unless it has moved on or is gone.
    void reportConnectFailed(CMirelApiClientRequest& request, const char* invalidText);
    void applyPendingCompression(int32_t connID);
    // The connect no longer needs the room it was placed with: it is
    // registered (and counted by the registry) or it failed.
    void releaseReservation(CMirelApiClientRequest& request);

    // Reading: what a readable connection has now, each whole frame
    // dispatched as it completes.
    void serveReadable(CMirelApiTCPConnection& record);
    bool onFrame(CMirelApiTCPConnection& record, char* frame, int32_t length) override;
    void closeOverdueFrames(const std::vector<CMirelApiTCPConnection*>& polled);
    void dispatch(int32_t connID, CMirelApiTCPConnection& record, char* frame, int32_t length);

    // Decoders (on this thread, no lock held): an answer, status or data
    // frame through the decoding table of client_read.cpp, a request the
    // server forwards through the one both sides share.
    void decodeAnswer(int32_t connID, const MirelApiFrameBody& body);
    void decodeRequest(int32_t connID, const MirelApiForwardedRequest& request,
                       const MirelApiFrameBody& body);
    void OnCompressionEnabled(int32_t connID, Kordo::CSocket& socket);

    // Sending: one whole frame through the connection's send queue; a failed
    // send closes the connection and reports it lost on the calling thread.
    // A frame that carried a password (secret) is wiped from the builder
    // once sent.
    template <class Build>
    bool sendOn(int32_t connID, const char* operation, Build&& build, bool secret = false);
    unsigned long ioTimeoutMs() const;

    // Keep-alive.
    void sendKeepAlive(int32_t connID, int32_t number);

    // Loss.
    void connectionLost(int32_t connID);
    void markEnded(int32_t connID);
    bool isEnded(int32_t connID);
    // Forgets ended connections the registry no longer holds and leaves the
    // others out of the poll set.
    void selectPolled(const std::vector<CMirelApiTCPConnection*>& live,
                      std::vector<CMirelApiTCPConnection*>& polled);

    void setPendingCompression(int32_t connID);

    std::atomic<bool> m_running{true};
    std::atomic<bool> m_stopped{false};
    // The thread ended or never got its timer: it takes no more requests.
    std::atomic<bool> m_ended{false};
    std::atomic<unsigned long> m_threadId{0};
    std::atomic<unsigned long> m_timerThreadId{0};
    unsigned m_threadHandle = 0;
    bool m_started = false;

    CSendMutex m_sendMutex;
    // Guarded by the send mutex; the connect and compression frames.
    CMirelApiMessage m_message;
    std::unordered_set<int32_t> m_pendingCompression;

    std::mutex m_queueLock;
    std::deque<std::unique_ptr<CMirelApiClientRequest>> m_queue;
    int m_reserved = 0;  // connects placed here and not yet handled
    Kordo::CWakeup m_wakeup;

    CMirelApiTCPConnectionManager m_registry;
    // Only this thread reads frames and makes connects: neither needs a lock.
    const CMirelApiConnectionReader m_reader;
    std::vector<CPendingConnect> m_connecting;

    // Connections whose loss has begun: the thread reads them no more.
    std::mutex m_endedLock;
    std::unordered_set<int32_t> m_endedIDs;
};
