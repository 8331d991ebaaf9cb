// The TCP retrieval channel between a receiver and a sender, as both ends
// see it: the connection record and the two transfer functions.
//
// A connection owns its socket and closes it when the record goes; the
// record is shared by the threads that use it (the channel's thread, its
// keep-alive timer, the threads that send through it), and the last one to
// let go of it closes the socket. Any of them may end the connection early
// with shutdown(), which the peer and every wait on the socket see at once.
//
// Sockets of channels are non-blocking. Every wait is a poll of at most
// 200 ms that looks again at the connection's stop and broken flags, so no
// transfer outlives a stop request by more than that.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kordo/socket.h"
#include "wire.h"

class CHalvexApi_TCPConnection {
public:
    // Two bag bytes in front of the largest message a channel carries, so
    // that a received message can travel on as a bag without a second copy.
    static constexpr size_t BAG_BYTES = 2;
    static constexpr size_t BUFFER_SIZE = BAG_BYTES + HalvexWire::HEADER_SIZE + HalvexWire::MAX_TCP_LENGTH;

    CHalvexApi_TCPConnection(std::unique_ptr<Kordo::CSocket> socket, const char* connectionName);
    // Closes the socket.
    ~CHalvexApi_TCPConnection();
    CHalvexApi_TCPConnection(const CHalvexApi_TCPConnection&) = delete;
    CHalvexApi_TCPConnection& operator=(const CHalvexApi_TCPConnection&) = delete;

    Kordo::CSocket& socket() { return *m_socket; }
    // On a sender the receiver's address, on a receiver the sender's.
    const std::string& connectionName() const { return m_connectionName; }
    // The far end's member name; set once, before the record is shared.
    const std::string& peerName() const { return m_peerName; }
    void setPeerName(const char* name) { m_peerName = name; }
    // The receive buffer; only the channel's own thread uses it.
    char* buffer() { return m_buffer.data(); }

    bool connected() const { return m_connected.load(); }
    void setConnected() { m_connected = true; }

    // A send failed or the keep-alive expired: the owning thread drops the
    // channel, and transfers on it give up.
    bool broken() const { return m_broken.load(); }
    void setBroken() { m_broken = true; }
    // The channel is being closed on this side; transfers give up.
    bool stopping() const { return m_stopping.load(); }
    void setStopping() { m_stopping = true; }
    bool aborted() const { return broken() || stopping(); }

    // Monotonic milliseconds of the last whole message received and of the
    // last send begun.
    int64_t lastReceiveMs() const { return m_lastReceiveMs.load(); }
    int64_t lastSendMs() const { return m_lastSendMs.load(); }
    void touchReceive();
    void touchSend();

    // Ends both directions now; the descriptor stays open until the record
    // goes, so no other thread can find it reused.
    void shutdown();
    // True when the peer has closed or reset the connection: a look at the
    // socket that takes nothing from it.
    bool peerGone();

private:
    std::unique_ptr<Kordo::CSocket> m_socket;
    const std::string m_connectionName;
    std::string m_peerName;
    std::vector<char> m_buffer;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_broken{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<int64_t> m_lastReceiveMs;
    std::atomic<int64_t> m_lastSendMs;
};

using HalvexConnectionPtr = std::shared_ptr<CHalvexApi_TCPConnection>;

// The send time-out of every channel message.
inline constexpr unsigned SEND_TIMEOUT_MS = 120000;

// Sends size bytes, waiting while the socket would block. Fails when the
// send fails, when more than timeoutMs have passed (even if the last attempt
// completed the message), or when the connection is broken or stopping.
bool sendTCP(CHalvexApi_TCPConnection& connection, const char* buffer, size_t size, unsigned timeoutMs);

// Receives exactly size bytes. Fails when the peer closed, on an error, when
// the connection is broken or stopping, when nothing arrived for idleLimitMs
// (a peer that stops in the middle of a message), or, when deadlineMs is not
// 0, once the monotonic clock has passed it.
bool receiveTCP(CHalvexApi_TCPConnection& connection, char* buffer, size_t size, unsigned idleLimitMs,
                int64_t deadlineMs = 0);

// The sending side of one channel, shared by every thread that sends on it:
// messages leave whole and in the order given. send() waits while the
// socket is full, up to the send time-out; post() never waits, for a thread
// that serves other peers too, not even for a send() in progress: what the
// socket does not take at once is kept, behind anything kept before, and the
// channel's own thread sends it with flush() as the socket drains. A message
// that cannot leave within the send time-out, or more than MAX_PENDING bytes
// kept, breaks the connection.
//
// Locks: the writer lock is held by whoever writes to the socket, a send()
// for as long as it waits; the pending lock only around the kept bytes and
// sends that do not wait. post() takes the writer lock only when it is free.
class CHalvexApi_ChannelOutput {
public:
    static constexpr size_t MAX_PENDING = 8 * 1024 * 1024;

    bool send(CHalvexApi_TCPConnection& connection, const char* message, size_t size);
    bool post(CHalvexApi_TCPConnection& connection, const char* message, size_t size);
    // Sends what is kept, without waiting; false when the connection broke.
    bool flush(CHalvexApi_TCPConnection& connection);
    // Bytes are kept: the channel's thread waits for the socket to drain.
    bool pending() const { return m_hasPending.load(); }

private:
    // Under the pending lock.
    bool keep(CHalvexApi_TCPConnection& connection, const char* bytes, size_t size);
    void forget();

    std::mutex m_writeLock;
    std::mutex m_pendingLock;
    std::vector<char> m_pending;  // m_pending[m_sentOfPending..] is still to go
    size_t m_sentOfPending = 0;
    int64_t m_pendingSinceMs = 0;
    std::atomic<bool> m_hasPending{false};
};

// Raises both socket buffers in steps of 10 KB up to 200 KB, stopping at the
// first size the system refuses.
void RaiseSocketBuffers(Kordo::CSocket& socket);
