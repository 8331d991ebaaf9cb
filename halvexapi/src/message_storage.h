// The store of every numbered message a sender has multicast, from which lost
// messages are sent again over TCP. A flat window of 200,000 slots indexed by
// SN - base: a message stays retrievable until the one 200,000 SNs later takes
// its slot. The previous window's base is kept, so that the messages of the
// window before the last move can still be found.
#pragma once

#include <cstdint>
#include <vector>

#include "kordo/locks.h"

class CHalvexApi_BufferPool;

class CHalvexApi_MessageStorage {
public:
    static constexpr uint32_t CAPACITY = 200000;

    // pool: where pooled messages go back when their slot is reused; may be
    // null for a store that never holds pooled messages.
    explicit CHalvexApi_MessageStorage(CHalvexApi_BufferPool* pool);
    // Frees the heap messages still stored; pooled ones belong to the pool.
    ~CHalvexApi_MessageStorage();
    CHalvexApi_MessageStorage(const CHalvexApi_MessageStorage&) = delete;
    CHalvexApi_MessageStorage& operator=(const CHalvexApi_MessageStorage&) = delete;

    // Takes the message over (heap: malloc'ed, else from the pool), releasing
    // the one whose slot it takes.
    bool StoreMessage(uint32_t sn, char* message, bool heap);
    // Copies the stored message (header included, 20 + its length field
    // bytes) into copy; false when the SN is out of range or its slot empty.
    bool GetMessage(uint32_t sn, std::vector<char>& copy);
    // The SN of the last stored message, 0 while nothing is stored.
    uint32_t LastStoredSN();

private:
    void Release(uint32_t slot);

    Kordo::CMutex m_lock;
    std::vector<char*> m_slots;
    std::vector<uint8_t> m_heap;
    // Window bases as 64-bit values, so that base + CAPACITY cannot wrap.
    uint64_t m_base = 0;
    uint64_t m_oldBase = 0;
    uint32_t m_lastSN = 0;
    bool m_storedAny = false;
    CHalvexApi_BufferPool* m_pPool;
};
