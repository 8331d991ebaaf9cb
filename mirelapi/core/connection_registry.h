// The registry of the TCP connections of one I/O thread (a client connection
// thread or a listener selector): for each connection its socket, peer name,
// owner and callback target, the last-traffic stamp of the keep-alive logic,
// the count of threads using it, its send queue and its compression streams.
//
// Lifetime of a record: live from storeConnection until removeConnection (or
// closeAllConnections), then removed, and deleted by the I/O thread once no
// thread holds it any more. A thread holds a record between getSendStream and
// resetSendStream, which it calls on every path. Deleting a record closes its
// socket: that is the only close, made by the I/O thread that owns it. Any
// other thread that must end a connection shuts its socket down instead
// (shutdownSocket), which wakes whoever is blocked on it.
//
// Locks: the manager lock guards both maps, the stamps and the counts; a
// record's send queue lock orders the frames sent on it. Order: the caller's
// own lock, then the manager lock, then a send queue lock; the manager lock
// is never held while a frame is sent or while a send is waited for.
//
// Combined sends: a sender files its frame in the record's send queue with
// the next ticket, and the order of the tickets is the order in which frames
// leave. The sender at the queue's head writes: it takes every frame queued
// behind it meanwhile (up to kMaxCombinedFrames) and writes them in one
// gathered send, with its own time-out. The others wait only until their own
// frame is written, and each returns its own frame's result. A failed write
// leaves the connection at an unknown place in a frame: the write and every
// frame queued behind it fail, and so does every later send (the record is
// then not alive).
//
// Waiting in the queue: the record counts the tickets written so far. A
// waiter watches that count alone (a short spin, then a sleep on it), never
// the queue lock: it is done once the count passes its ticket, and it is the
// next writer once the count equals its ticket. The writer publishes the new
// count after its last use of the entries it wrote, so a waiter may return
// (and its entry go) at once; the queue lock is held only to file an entry
// and to take or retire a batch.
//
// Send passes: while an I/O thread dispatches the frames it read from one
// connection, the frames written to that connection by that thread, while
// more of what it read waits to be dispatched, go with MSG_MORE; the pass
// pushes them when it ends, so answers made in one pass may leave in few
// segments and none waits past the pass.
//
// Keep-alive arithmetic: stamps are whole seconds of the manager's clock
// (monotonic); the limit is "mirelapi_keep_alive_timeout_ms" / 1000 in
// integer arithmetic; a connection silent for more than the limit has timed
// out.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compression.h"
#include "kordo/locks.h"
#include "kordo/socket.h"
#include "seconds_clock.h"

class CMirelApiEventManager;
class CMirelApiFrameAssembly;
class CMirelApiReadAhead;

// The listener selector as the keep-alive check of its registry sees it: the
// check shuts a silent connection down and hands its ID over, and the
// selector completes the loss on its own thread.
class CMirelApiConnectionLossTarget {
public:
    virtual ~CMirelApiConnectionLossTarget() = default;
    virtual bool postConnectionLost(int32_t connID) = 0;
};

class CMirelApiTCPConnection {
public:
    // Takes the socket over.
    CMirelApiTCPConnection(Kordo::CSocket* socket, std::string peerName, int32_t tag,
                           CMirelApiEventManager* eventManager, int32_t connID, void* owner, int64_t now);
    // Closes the socket and ends the zlib streams.
    virtual ~CMirelApiTCPConnection();
    CMirelApiTCPConnection(const CMirelApiTCPConnection&) = delete;
    CMirelApiTCPConnection& operator=(const CMirelApiTCPConnection&) = delete;

    int32_t connectionID() const { return m_connID; }
    int32_t tag() const { return m_tag; }
    CMirelApiEventManager* eventManager() const { return m_eventManager; }
    void* owner() const { return m_owner; }
    const std::string& peerName() const { return m_peerName; }
    Kordo::CSocket& socket() { return *m_socket; }
    // Cleared when a send on the connection failed; never set again.
    bool isAlive() const { return m_alive.load(std::memory_order_acquire); }

    // The most frames one gathered write takes from the send queue.
    static constexpr size_t kMaxCombinedFrames = 64;

    // Sends one whole frame through the send queue: true once it is written
    // (deflated when the send direction compresses, else plain). The time-out
    // bounds the write this caller makes; a caller whose frame another one
    // writes waits for that write, which its writer's time-out bounds.
    bool sendFrame(const char* frame, int32_t length, unsigned long timeoutMs);
    // Switches the send direction to compression: in one place of the send
    // queue, sends the frame (type 37) plain and then starts the deflate
    // stream, so no other frame can slip out between the two. A connection
    // that compresses already sends nothing (traced at level 2): true. The
    // caller switches TCP_NODELAY off afterwards, with its own trace.
    bool sendFrameAndEnableCompression(const char* frame, int32_t length, unsigned long timeoutMs);
    // Starts the deflate stream in its place in the send queue, sending
    // nothing (a connection that compresses already: traced, true).
    bool startDeflate();
    enum IdleSend { IDLE_SENT, IDLE_FAILED, IDLE_BUSY };
    // Sends the frame only when nobody sends on the connection and its socket
    // takes more bytes now; IDLE_BUSY otherwise, with nothing sent.
    IdleSend sendFrameIfIdle(const char* frame, int32_t length, unsigned long timeoutMs);
    // The receive direction's zlib state once it inflates, else null. Only
    // the I/O thread reads frames, so only it uses this.
    CompressionContext* inflating();
    // The plain receive direction's read-ahead, made on first use; like the
    // inflate stream, only the I/O thread reads through it.
    CMirelApiReadAhead& readAhead();
    // Bytes read from the socket and not yet taken as frames: none when the
    // read-ahead was never made.
    size_t heldBytes() const;
    // The frame being received, made on first use for frames of at most
    // maxFrameBytes; I/O thread only, like the read-ahead.
    CMirelApiFrameAssembly& assembly(size_t maxFrameBytes);
    const CMirelApiFrameAssembly* assemblyIfAny() const { return m_assembly.get(); }
    // Ends every blocked or later send and receive on the connection without
    // closing the socket, which stays for its owner to close.
    void shutdownSocket();

private:
    friend class CMirelApiTCPConnectionManager;
    friend class CMirelApiSendPass;

    // One caller's place in the send queue; it lives on the caller's stack
    // until its ticket is written.
    struct CQueuedSend {
        enum Kind { FRAME, FRAME_THEN_DEFLATE, DEFLATE };
        Kind kind;
        const char* frame;
        int32_t length;
        uint32_t ticket = 0;  // set when filed
        bool sent = false;    // set by the writer before the ticket counts as written
    };

    // Made on the first switch of either direction; kept until deletion.
    CompressionContext& compression();
    bool startDeflateWriting(const char* operation);
    // Files the entry and waits until it is written; the caller that reaches
    // the head of the queue writes. Its result.
    bool queueSend(CQueuedSend& entry, unsigned long timeoutMs);
    // Files the entry with the next ticket; queue lock held.
    void file(CQueuedSend& entry);
    // Waits until the entry's ticket is written or is the head's; true when
    // it is written.
    bool awaitTurn(const CQueuedSend& entry);
    // At the head of the queue, with the queue lock held: writes the head and
    // what follows it, sets their results, counts their tickets as written
    // and wakes the waiters. Returns with the queue lock released.
    void writeQueued(std::unique_lock<std::mutex>& queue, unsigned long timeoutMs);
    // Writes entries in order, without the queue lock, and sets their sent.
    void writeEntries(CQueuedSend* const* entries, size_t count, unsigned long timeoutMs);
    // Whether frames this thread writes now may wait for the end of its send
    // pass.
    bool corkedHere() const;

    std::unique_ptr<Kordo::CSocket> m_socket;
    const std::string m_peerName;
    const int32_t m_tag;
    CMirelApiEventManager* const m_eventManager;
    const int32_t m_connID;
    void* const m_owner;
    std::atomic<bool> m_alive{true};
    std::mutex m_sendQueueLock;
    std::deque<CQueuedSend*> m_sendQueue;  // filed and not yet written; the head's batch is being written
    uint32_t m_nextTicket = 0;             // guarded by the queue lock; wraps
    // Tickets written so far (wraps): changed under the queue lock, read
    // and waited on without it.
    std::atomic<uint32_t> m_ticketsWritten{0};

    std::mutex m_compressionMade;
    std::unique_ptr<CompressionContext> m_compressionOwned;
    std::atomic<CompressionContext*> m_compression{nullptr};
    std::unique_ptr<CMirelApiReadAhead> m_readAhead;
    std::unique_ptr<CMirelApiFrameAssembly> m_assembly;

    // Guarded by the manager lock.
    int32_t m_keepAliveNumber = 0;
    int64_t m_lastTraffic;
    int32_t m_useCount = 0;  // every thread holding the record
    int32_t m_senders = 0;   // those that took it with getSendStream
    int64_t m_sendingSince = 0;
    bool m_shutDownBySweep = false;
};

class CMirelApiTCPConnectionManager {
public:
    // The I/O thread's frames are polled for in sets of at most this many.
    static constexpr size_t kMaxPolledConnections = 64;

    // Stamps from the monotonic clock.
    CMirelApiTCPConnectionManager();
    // Stamps from the given clock: tests drive the keep-alive arithmetic.
    explicit CMirelApiTCPConnectionManager(MirelApiSecondsClock clock);
    // Deletes every record that no thread holds; one still held is left alone
    // (traced) rather than freed under its user.
    virtual ~CMirelApiTCPConnectionManager();
    CMirelApiTCPConnectionManager(const CMirelApiTCPConnectionManager&) = delete;
    CMirelApiTCPConnectionManager& operator=(const CMirelApiTCPConnectionManager&) = delete;

    // Files a new record (stamped now) under connID and takes the socket
    // over. Refused for an ID the registry holds already, in which case the
    // caller keeps the socket.
    bool storeConnection(Kordo::CSocket* socket, const char* peerName, int32_t tag,
                         CMirelApiEventManager* eventManager, int32_t connID, void* owner);
    // Takes the connection out of service; the record is deleted once free.
    bool removeConnection(int32_t connID);
    // Holds a live record for sending (or closing) until resetSendStream.
    bool getSendStream(int32_t connID, CMirelApiTCPConnection** record);
    // Gives back a record taken with getSendStream, also after its removal.
    bool resetSendStream(int32_t connID);
    bool getEventManager(int32_t connID, int32_t* tag, CMirelApiEventManager** eventManager);
    bool getEventManager(int32_t connID, int32_t* tag, CMirelApiEventManager** eventManager, void** owner);
    // Listener, after every whole frame received: stamps the connection.
    bool keepAlive(int32_t connID);
    // Client, after every whole frame received: the same stamp.
    bool updateKeepAliveTime(int32_t connID);
    // Client, before each keep-alive it sends. Despite the name, true means
    // the connection is alive (silent for no longer than the limit); false
    // means it timed out, or is unknown.
    bool isKeepAliveTimedOut(int32_t connID);
    // Client keep-alive tick: adds one to every live connection's keep-alive
    // number and gives connID -> the new number.
    bool getConnectionsForKeepAlive(std::map<int32_t, int32_t>& numbers);
    // Listener keep-alive tick: sends the type-18 answer to every live
    // connection. A connection with a send queued or whose socket takes
    // no more bytes is skipped this time (traced at level 4): its peer is
    // being sent to, or is not reading, and one such peer must not hold up
    // the others. A failed send marks the connection not alive.
    bool keepAlive();
    // Listener pool tick: shuts down every connection silent for longer than
    // the limit and hands its ID to the selector. A connection being sent to
    // is skipped, unless the send has lasted longer than the limit itself.
    bool checkKeepAlive();
    bool setThreadSelector(CMirelApiConnectionLossTarget* selector);
    // The IDs of the live connections, at most capacity of them (more is
    // traced as data loss). Users take each with getSendStream, so no record
    // is reached without a hold.
    bool getAllSendStreams(std::vector<int32_t>& connIDs, size_t capacity);
    int getConnectionCount();
    // After doGarbage: one poll entry (POLLIN) per live connection, at most
    // kMaxPolledConnections, and the records in the same order. The records
    // stay valid on the I/O thread until its next fillSelectSets or
    // closeAllConnections, since only that thread deletes. True when there is
    // any.
    bool fillSelectSets(std::vector<pollfd>& polled, std::vector<CMirelApiTCPConnection*>& records);
    // The I/O thread ends: shuts every connection down, waits (a few
    // seconds at most) until no other thread holds one, and deletes them,
    // removed ones included. No callbacks.
    bool closeAllConnections();
    // Listener senders, after a failed send.
    bool connectionDown(int32_t connID);
    // Starts the deflate stream of the send direction (a connection that
    // compresses already is traced at level 2 and left as it is).
    bool enableCompressionSend(int32_t connID);
    // Starts the inflate stream of the receive direction; I/O thread only.
    bool enableCompressionReceive(int32_t connID);
    // Deletes the removed records that no thread holds.
    bool doGarbage();

private:
    using Records = std::map<int32_t, std::unique_ptr<CMirelApiTCPConnection>>;

    CMirelApiTCPConnection* findLive(int32_t connID);
    bool stamp(int32_t connID, const char* unknownFormat);
    bool isSilentTooLong(const CMirelApiTCPConnection& record, int64_t now, double* elapsed) const;
    void release(CMirelApiTCPConnection& record, bool sender);
    // Deletes the free removed records; true when none is left.
    bool deleteFreeRemoved();

    const MirelApiSecondsClock m_clock;
    Kordo::CMutex m_lock;
    Records m_live;
    Records m_removed;
    std::vector<char> m_keepAliveAnswer;  // the type-18 frame
    CMirelApiConnectionLossTarget* m_pThreadSelector = nullptr;
};

// One dispatch pass of an I/O thread over the frames read from one
// connection (see the header's note): the frames the thread writes to it
// during the pass may be held back, and the pass's end pushes them. I/O
// thread only; passes do not nest.
class CMirelApiSendPass {
public:
    explicit CMirelApiSendPass(CMirelApiTCPConnection& record);
    ~CMirelApiSendPass();
    CMirelApiSendPass(const CMirelApiSendPass&) = delete;
    CMirelApiSendPass& operator=(const CMirelApiSendPass&) = delete;

private:
    CMirelApiTCPConnection& m_record;
};

// Holds a live record taken with getSendStream until the scope ends, and
// gives it back on every path.
class CMirelApiHeldConnection {
public:
    CMirelApiHeldConnection(CMirelApiTCPConnectionManager& registry, int32_t connID)
        : m_registry(registry), m_connID(connID) {
        m_held = m_registry.getSendStream(connID, &m_record);
    }
    ~CMirelApiHeldConnection() {
        if (m_held) {
            m_registry.resetSendStream(m_connID);
        }
    }
    CMirelApiHeldConnection(const CMirelApiHeldConnection&) = delete;
    CMirelApiHeldConnection& operator=(const CMirelApiHeldConnection&) = delete;

    explicit operator bool() const { return m_held; }
    CMirelApiTCPConnection& operator*() const { return *m_record; }

private:
    CMirelApiTCPConnectionManager& m_registry;
    const int32_t m_connID;
    CMirelApiTCPConnection* m_record = nullptr;
    bool m_held = false;
};
