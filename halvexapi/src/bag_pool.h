// Message bags: the buffers in which received messages travel from the UDP
// thread and the retrieval channels to the receiver's dispatcher thread.
//
// A bag is its content preceded by one hidden byte that says where it came
// from. Bags of up to BAG_SIZE bytes come from the pool, which is filled at
// creation and grows by GROWTH whole BAG_SIZE buffers when it runs dry, so that every
// pooled buffer can carry any small bag; larger bags come from the heap.
// The pool belongs to the receiver and lives as long as it does, so a bag may
// be released by any thread at any time before that.
//
// Bag layout, as the dispatcher reads it:
//     0   kind: 0 a message (then the bytes below), other kinds in the dispatcher
//     1   origin: 0 multicast, 1 TCP
//     2   the whole message as received, header first
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

class CHalvexApi_BagPool {
public:
    static constexpr size_t BAG_SIZE = 300;
    static constexpr size_t PREALLOCATED = 20000;
    // Buffers made at once when the pool runs dry.
    static constexpr size_t GROWTH = 1024;

    explicit CHalvexApi_BagPool(size_t count = PREALLOCATED);
    ~CHalvexApi_BagPool();
    CHalvexApi_BagPool(const CHalvexApi_BagPool&) = delete;
    CHalvexApi_BagPool& operator=(const CHalvexApi_BagPool&) = delete;

    // A bag with room for size bytes; null when memory is exhausted.
    char* get(size_t size);
    // Gives back a bag that get() handed out; null is ignored.
    void release(char* bag);

    // The same for a run of bags under one lock: up to count bags of up to
    // BAG_SIZE bytes into out (fewer only when memory is exhausted), and
    // the return of bags of any size.
    size_t takeSmall(char** out, size_t count);
    void releaseAll(char* const* bags, size_t count);

    // Pooled buffers now free (for tests).
    size_t freeCount();

private:
    static constexpr size_t SLOT = BAG_SIZE + 1;

    // Adds GROWTH buffers to the free list; false without memory. Under the lock.
    bool grow();

    std::mutex m_lock;
    std::unique_ptr<char[]> m_block;  // the preallocated buffers
    // Buffers made when the pool ran dry; they stay pool buffers.
    std::vector<std::unique_ptr<char[]>> m_grown;
    std::vector<char*> m_free;
    size_t m_total;
};
