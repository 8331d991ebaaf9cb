// CHalvexApi_ReceiverDispatcher: a connected receiver's ordering and delivery
// thread. Every numbered message of every sender reaches it as a bag (from
// the UDP thread by multicast, from the retrieval channels when sent again),
// together with the keep-alive responses of the senders, the receiver's
// joins and the removal of senders whose channel was lost. Per sender it
// keeps an ordering window (CHalvexApi_SenderMessages), delivers each
// sender's messages to the application exactly once and in SN order, and
// asks the sender over TCP for what is missing.
//
// Items (message id 50; the first byte is the kind):
//     0  a message bag (bag_pool.h)
//     1  a join: the byte 1, then the group name with NUL
//     3  a keep-alive response: the bytes 3 and 0, then the 102's header and name
//     4  a sender to forget: the byte 4, then its member name with NUL
// Every item is a bag of the receiver's pool and is released once handled.
// The UDP thread hands its message bags over in batches (message id 51): the
// bags of every datagram of one receive, in the order received, each handled
// as an item of kind 0. Bags handled in one item go back to the pool at once.
//
// Threads: data and group-membership callbacks run on this thread, with no
// lock held; onPrivateData is called by a retrieval channel on its own thread.
// Once stop() was called nothing more is queued, what is queued is released
// without reaching the application, and the thread ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "halvexapi/halvexapi.h"
#include "kordo/locks.h"
#include "kordo/worker.h"

class CHalvexApi_BagPool;
class CHalvexApi_Receiver;
class CHalvexApi_SenderMessages;

// Message bags handed over in one queue item, in the order received.
struct CHalvexApi_BagBatch {
    std::vector<char*> bags;
};

class CHalvexApi_ReceiverDispatcher : public Kordo::CInterThreadMsg {
public:
    static constexpr int MESSAGE_ID = 50;
    static constexpr int BATCH_ID = 51;
    static constexpr char KIND_MESSAGE = 0;
    static constexpr char KIND_JOIN = 1;
    static constexpr char KIND_PUBLISHER_SN = 3;
    static constexpr char KIND_REMOVE_PUBLISHER = 4;

    CHalvexApi_ReceiverDispatcher(CHalvexApi_Receiver& receiver, CHalvexApi_ReceiverEventHandler* handler);
    // Stops the thread when it still runs and waits for it; releases what
    // the windows hold.
    ~CHalvexApi_ReceiverDispatcher() override;

    // Starts the thread, which holds a reference to the receiver until it
    // ends: 0, or the error of the thread start.
    int start();
    // Queues an item: 0 when queued, otherwise the item stays the caller's.
    int post(char* item);
    // Queues a batch of message bags: 0 when queued (the batch is taken),
    // otherwise it stays the caller's.
    int postBatch(std::unique_ptr<CHalvexApi_BagBatch>& batch);
    // An empty batch to fill: one handled earlier when there is one.
    std::unique_ptr<CHalvexApi_BagBatch> emptyBatch();
    // Queues the stop; afterwards every post is refused.
    void stop();
    // 0 once the thread has ended, 0x102 on time-out.
    int waitStopped(unsigned ms);
    bool stopped() const { return m_stopped.load(); }
    bool onDispatcherThread() const;

    // Private data from a sender, on that sender's channel thread.
    void onPrivateData(const char* sender, int msgType, const void* data, int length);

    // Windows given up as too late so far.
    uint64_t tooLateEvents() const { return m_tooLate.load(); }

    void InitInstance() override;
    void ExitInstance() override;
    void ManageMessage(int id, void* p1, void* p2) override;

private:
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    using WindowMap = std::unordered_map<std::string, std::unique_ptr<CHalvexApi_SenderMessages>, NameHash,
                                         std::equal_to<>>;

    void onNewMessage(char* bag);
    // The window of the sender whose name (nameLength bytes with its NUL,
    // checked by the UDP thread or the channel) begins the message; null
    // when there is none. Under the lock.
    CHalvexApi_SenderMessages* windowOf(const char* sender, uint32_t nameLength);
    void onBatch(CHalvexApi_BagBatch* batch);
    // Returns the bags released while handling one item to the pool.
    void flushReleased();
    void onPublisherSN(char* item);
    void removePublisher(const char* sender);
    // Sends a 103 for the SNs to the sender and, once sent, marks them asked for.
    void sendReRequest(const std::string& sender, uint32_t agreedSN, const std::vector<uint32_t>& sns,
                       const char* where);
    void deliver(char* bag);
    void manageMessage(const unsigned char* message);
    void onUDPMembership(const unsigned char* message);
    void onUDPGroupData(const unsigned char* message);
    bool groupJoined(const char* group);

    CHalvexApi_Receiver& m_receiver;
    CHalvexApi_ReceiverEventHandler* const m_pHandler;
    CHalvexApi_BagPool& m_pool;

    Kordo::CMutex m_lock;  // the windows
    WindowMap m_windows;
    CHalvexApi_SenderMessages* m_lastWindow = nullptr;  // one of m_windows, or null

    std::mutex m_postLock;  // with m_accepting: nothing is queued behind the stop
    bool m_accepting = true;
    bool m_startedThread = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<std::thread::id> m_threadId{};
    std::atomic<uint64_t> m_tooLate{0};

    // The storage of a message's run of deliveries, kept from one message to
    // the next so that the in-order path allocates nothing. Only the
    // dispatcher thread touches it, and only by swapping it into a local, so
    // a nested call finds it empty and merely allocates its own.
    std::vector<char*> m_spareRun;
    // The last answer of groupJoined; this thread's own.
    struct JoinedGroup {
        bool valid = false;
        uint64_t version = 0;
        std::string name;
        bool joined = false;
    } m_joinedGroup;
    // Bags released on this thread, returned to the pool after each item.
    std::vector<char*> m_released;

    std::mutex m_batchLock;  // the batches handled, for the UDP thread to fill again
    std::vector<std::unique_ptr<CHalvexApi_BagBatch>> m_spareBatches;
};
