// CHalvexApi_ReceiverUDPDispatcher: a connected receiver's UDP thread. It
// receives the datagrams of the receiver's group, takes plain ('U'),
// compressed ('C') and aggregated ('A') datagrams apart into messages with
// every length checked, hands join requests (104) to the receiver so that
// it opens a retrieval channel to a new sender, and queues every numbered
// message, as a bag, to the receiver's dispatcher thread.
//
// Compressed datagrams: one inflate stream per datagram source. Each
// sender's datagrams end with a full flush, so a stream that is new or has
// failed starts again at the next datagram: raw, or zlib-wrapped when the
// data behind the first header begins with a zlib header (a sender's first
// datagram). A failed stream is traced (at most once a second) and reset.
//
// Only join requests, memberships (105), group data (106) and channel data
// (types above 9999) travel by multicast; everything else, numbered messages
// with SN 0 and messages with a bad name are dropped with a trace. A join
// request is accepted only when it announces a unicast address that is the
// datagram's source and the one in the sender's member name, and a port of
// 1 to 65535; a refused sender is traced once.
//
// Datagrams are taken up to RECEIVE_SLOTS at a time (one recvmmsg), and the
// message bags of all of them go to the dispatcher thread as one batch, in
// the order received: no queue item, lock or wake-up per message.
//
// Stopping: requestStop() from any thread; the thread notices within one
// wait and closes its socket itself, as its only owner.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kordo/poll.h"
#include "multicast.h"

class CHalvexApi_Receiver;
class CHalvexApi_ReceiverDispatcher;
class CHalvexApi_BagPool;
struct CHalvexApi_BagBatch;

class CHalvexApi_ReceiverUDPDispatcher {
public:
    static constexpr size_t INFLATE_BUFFER_SIZE = 153600;
    // Inflate streams kept; a datagram from one more source replaces one.
    static constexpr size_t MAX_SOURCES = 64;
    // Datagrams taken by one receive call.
    static constexpr size_t RECEIVE_SLOTS = 32;

    CHalvexApi_ReceiverUDPDispatcher(CHalvexApi_Receiver& receiver, const char* groupAddress, int groupPort);
    // Stops the thread and waits for it.
    ~CHalvexApi_ReceiverUDPDispatcher();
    CHalvexApi_ReceiverUDPDispatcher(const CHalvexApi_ReceiverUDPDispatcher&) = delete;
    CHalvexApi_ReceiverUDPDispatcher& operator=(const CHalvexApi_ReceiverUDPDispatcher&) = delete;

    // Joins the group on the interface (a dotted IPv4 address).
    bool init(const char* incomingInterface);
    // Starts the thread, which holds a reference to the receiver until it ends.
    bool startThread(const std::string& memberName,
                     std::shared_ptr<CHalvexApi_ReceiverDispatcher> dispatcher);
    void requestStop();
    // Waits for the thread, unless called on it.
    void join();
    bool stopped() const { return m_stopped.load(); }
    std::thread::id threadId() const { return m_threadId.load(); }

private:
    struct InflateStream {
        z_stream stream{};
        bool initialised = false;  // inflateInit2 was called
        bool inSync = false;       // decodes this source's datagrams as they come
        ~InflateStream();
    };

    void svc();
    void dispatchUDP();
    void dispatchDatagram(const unsigned char* datagram, size_t size, const sockaddr_in& from);
    void manageNotCompressedData(const unsigned char* datagram, size_t size, const sockaddr_in& from);
    void manageAggregatedData(const unsigned char* datagram, size_t size, const sockaddr_in& from);
    void manageCompressedData(const unsigned char* datagram, size_t size, const sockaddr_in& from);
    // A bag for size bytes: pooled ones from a run taken from the pool at
    // once. Null when memory is exhausted.
    char* takeBag(size_t size);
    // Hands the bags of this receive to the dispatcher.
    void postBatch();
    // Handles one whole message (20 + its length field bytes); false when no
    // bag could be had, which ends the datagram.
    bool handleMessage(const unsigned char* message, const sockaddr_in& from, const char* form);
    void onJoinRequest(const unsigned char* message, const sockaddr_in& from);
    void refuseSender(const char* name, const char* reason);
    InflateStream* streamFor(const sockaddr_in& from);
    bool restartStream(InflateStream& stream, bool wrapped);
    void traceInflateFailure(int code);

    CHalvexApi_Receiver& m_receiver;
    CHalvexApi_BagPool& m_pool;
    const std::string m_groupAddress;
    const int m_groupPort;
    CHalvexApi_Multicast m_multicast{nullptr};
    Kordo::CWakeup m_wakeup;
    // The wait for datagrams, set up once: its storage is kept from one wait
    // to the next, so that a wait allocates nothing.
    Kordo::CPollSet m_readable;
    Kordo::SOCKET m_readableFd = Kordo::INVALID_SOCKET;
    std::string m_memberName;
    std::shared_ptr<CHalvexApi_ReceiverDispatcher> m_dispatcher;

    // RECEIVE_SLOTS datagram buffers, their descriptions for recvmmsg and
    // the sources.
    std::unique_ptr<unsigned char[]> m_receiveBuffers;
    std::vector<mmsghdr> m_messages;
    std::vector<iovec> m_slots;
    std::vector<sockaddr_in> m_sources;
    // The bags of the receive being taken apart, and the form of the first.
    std::unique_ptr<CHalvexApi_BagBatch> m_batch;
    const char* m_batchForm = nullptr;
    // Pooled bags taken ahead; given back when the thread ends.
    std::vector<char*> m_spareBags;
    std::vector<unsigned char> m_inflateBuffer;
    std::unordered_map<uint64_t, std::unique_ptr<InflateStream>> m_streams;
    int64_t m_lastInflateTraceMs = 0;
    uint64_t m_untracedInflateFailures = 0;
    std::unordered_set<std::string> m_refusedSenders;

    std::thread m_thread;
    std::atomic<bool> m_run{true};
    std::atomic<bool> m_stopped{false};
    std::atomic<std::thread::id> m_threadId{};
};
