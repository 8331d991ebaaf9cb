// CPostManager: the one way work crosses threads in the program. Every post
// to a message thread goes through it; it lets at most kPostLimit messages
// be in flight (posted and not yet acknowledged) to one target thread and
// keeps the rest, in order, in that target's pending list. Messages to one
// thread therefore arrive in the order in which the posting calls took the
// manager's lock, whichever thread made them.
//
// Protocol: every handler of a posted message calls ReceivedPostThread
// first, on the target thread, with its own id; a target thread calls
// EmptyMail as it ends. The manager never looks into a payload (wParam,
// lParam) and never frees one: a posted message's payload belongs to its
// handler; when SendPostThread returns 0 the caller's message was dropped
// and its payload is the caller's again. Payloads of messages dropped
// otherwise, or discarded by EmptyMail, are not freed.
//
// Threads: any thread posts; one lock guards everything and is held while a
// message is handed to the target's queue and while a warning is logged (the
// log's lock comes inside it); no other lock is taken under it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace Tabrix {

inline constexpr int32_t kPostLimit = 1000;

class CPostRecord {
public:
    CPostRecord(uint32_t message, uintptr_t wParam, uintptr_t lParam)
        : m_message(message), m_wParam(wParam), m_lParam(lParam) {}
    virtual ~CPostRecord() = default;

    uint32_t m_message;
    uintptr_t m_wParam;  // pointer-sized: payloads are heap pointers
    uintptr_t m_lParam;
};

// The state of one target thread.
class CPostReceiver {
public:
    explicit CPostReceiver(uint32_t threadId) : m_threadId(threadId) {}
    virtual ~CPostReceiver() = default;

    // Appends a post: its place in the pending list (0 the oldest), -1 on
    // failure.
    int32_t StorePostThread(uint32_t message, uintptr_t wParam, uintptr_t lParam);
    // Takes the oldest pending post into *record and counts it in flight:
    // 0, or -1 when nothing is pending.
    int32_t GetPendingPost(CPostRecord* record);
    int32_t GetPendingPostCount() const { return static_cast<int32_t>(m_pending.size()); }
    bool ThreadQueueIsFull(int32_t limit) const { return m_inFlight >= limit; }
    // One acknowledged message less in flight.
    void ReplayReceived();
    // A message counted in flight whose post failed.
    void Dropped() { ReplayReceived(); }
    int32_t InFlight() const { return m_inFlight; }
    uint32_t ThreadId() const { return m_threadId; }

private:
    std::deque<CPostRecord> m_pending;
    int32_t m_inFlight = 0;
    uint32_t m_threadId;
};

class CPostManager {
public:
    CPostManager() = default;
    virtual ~CPostManager() = default;
    CPostManager(const CPostManager&) = delete;
    CPostManager& operator=(const CPostManager&) = delete;

    // Queues the message for the thread and posts what the limit allows,
    // oldest first. 1 when the message is posted or pending; 0 when it was
    // dropped because its post failed (logged, with an event-log entry).
    int SendPostThread(uint32_t threadId, uint32_t message, uintptr_t wParam, uintptr_t lParam);
    // The acknowledgement of one message, on the target thread: 1, or -1 for
    // a thread without a receiver or a failed post of a pending message.
    int ReceivedPostThread(uint32_t threadId);
    // Forgets the thread with whatever it still has pending: 1, or -1 for a
    // thread without a receiver.
    int EmptyMail(uint32_t threadId);

    // What the manager holds for a thread: in flight and pending; false for
    // a thread without a receiver.
    bool Counts(uint32_t threadId, int32_t* inFlight, int32_t* pending);

private:
    enum class Drain { Done, OwnDropped, OtherDropped };
    // Posts pending messages, oldest first, while the limit allows; a failed
    // post is dropped, logged, and ends the drain. ownIndex is the place of
    // the caller's message in the pending list, -1 for none.
    Drain DrainLocked(CPostReceiver& receiver, const char* operation, int32_t ownIndex);

    std::mutex m_lock;
    std::map<uint32_t, std::unique_ptr<CPostReceiver>> m_receivers;
};

}  // namespace Tabrix
