// The sender's store of numbered messages.
#include "message_storage.h"

#include <cstdlib>

#include "buffer_pool.h"
#include "trace.h"
#include "wire.h"

// The two vectors run in parallel: m_heap[slot] is 1 for a malloc'ed message and 0 for a pooled
// one. A null slot is empty, whatever its flag says.
CHalvexApi_MessageStorage::CHalvexApi_MessageStorage(CHalvexApi_BufferPool* pool)
    : m_slots(CAPACITY, nullptr), m_heap(CAPACITY, 0), m_pPool(pool) {}

CHalvexApi_MessageStorage::~CHalvexApi_MessageStorage() {
    for (uint32_t slot = 0; slot < CAPACITY; ++slot) {
        if (m_slots[slot] != nullptr && m_heap[slot] != 0) {
            free(m_slots[slot]);
        }
    }
}

// Called with m_lock held. The flag decides how the old message goes back: free() for a heap
// message, the pool for the others.
void CHalvexApi_MessageStorage::Release(uint32_t slot) {
    char* old = m_slots[slot];
    if (old == nullptr) {
        return;
    }
    if (m_heap[slot] != 0) {
        free(old);
    } else if (m_pPool != nullptr) {
        m_pPool->give(old);
    }
    m_slots[slot] = nullptr;
}

// Ownership passes only with true. After false the caller still owns the message, which is why
// sendUDPMembership frees it then.
bool CHalvexApi_MessageStorage::StoreMessage(uint32_t sn, char* message, bool heap) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        // With base 0, SN 200000 moves the base to 200000 and takes slot 0. SN 1 is now below the
        // base, so GetMessage looks for it from the old base 0, in slot 1, which SN 200001 has yet
        // to take.
        if (sn >= m_base + CAPACITY) {
            m_oldBase = m_base;
            m_base = sn;
        }
        if (sn < m_base) {
            // Older than the current window: the sender numbers upwards, so
            // this is a message it never gave out; nothing to keep it in.
            return false;
        }
        const auto slot = static_cast<uint32_t>(sn - m_base);
        Release(slot);
        m_slots[slot] = message;
        m_heap[slot] = heap ? 1 : 0;
        m_lastSN = sn;
        m_storedAny = true;
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_MessageStorage::StoreMessage");
        return false;
    }
}

bool CHalvexApi_MessageStorage::GetMessage(uint32_t sn, std::vector<char>& copy) {
    try {
        Kordo::CMutexGuard guard(m_lock);
        const uint64_t offset = sn < m_base ? m_oldBase : m_base;
        // Tested before the subtraction, which is unsigned: an SN below the old base would
        // otherwise wrap to a huge offset.
        if (sn < offset || sn - offset >= CAPACITY) {
            HalvexApi_Trace(1, "",
                            "Message index out of range! SN[%d] oldOffset[%d] current Offset[%d] "
                            "[CHalvexApi_MessageStorage::GetMessage]",
                            static_cast<int>(sn), static_cast<int>(m_oldBase), static_cast<int>(m_base));
            return false;
        }
        const char* message = m_slots[static_cast<uint32_t>(sn - offset)];
        if (message == nullptr) {
            return false;
        }
        // Copied under the lock, because the slot's message may be released by a later
        // StoreMessage as soon as the lock is gone.
        copy.assign(message, message + HalvexWire::MessageSize(message));
        return true;
    } catch (...) {
        HalvexApi_Trace(1, HX_EXCEPTION, "CHalvexApi_MessageStorage::GetMessage");
        return false;
    }
}

uint32_t CHalvexApi_MessageStorage::LastStoredSN() {
    Kordo::CMutexGuard guard(m_lock);
    return m_storedAny ? m_lastSN : 0;
}
