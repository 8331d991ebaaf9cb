// CHashMap: Kordo's chained hash map, compiled into each library that uses it.
//
// The map hashes an ARG_KEY with HashKey (kordo/map_keys.h), files the entry
// in bucket hash % bucket count and compares candidates by their stored hash,
// then by KEY == ARG_KEY. The bucket array is sized once, by InitBuckets right
// after construction, and never grows; without InitBuckets a map has 17
// buckets, allocated at its first insertion.
//
// Entries come from blocks of (block size) entries that are kept until the
// map is destroyed: after a warm-up, insertions and removals allocate nothing
// (a CSzMapKey key still copies its text once). Keys are constructed in place
// from the ARG_KEY and destroyed when the entry is freed; a new entry's value
// starts zeroed (value-initialised).
//
// Not synchronised: the owner's lock guards each map. No operation throws to
// its caller: failures give null, false, 0 or -1 as documented below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "kordo/map_keys.h"

namespace Kordo {

// A chain of entry blocks: an 8-byte header whose first word links to the
// next block, then the entries.
struct CMapMemBlock {
    static constexpr size_t HeaderSize = 8;

    CMapMemBlock* pNext;

    // Links a new block for count elements in front of head; null (head
    // unchanged) when the allocation fails.
    static CMapMemBlock* Create(CMapMemBlock*& head, unsigned count, size_t elemSize) {
        void* raw = malloc(HeaderSize + static_cast<size_t>(count) * elemSize);
        if (raw == nullptr) {
            return nullptr;
        }
        head = new (raw) CMapMemBlock{head};
        return head;
    }

    // Frees the whole chain; head is left null.
    static void FreeChain(CMapMemBlock*& head) {
        while (head != nullptr) {
            CMapMemBlock* next = head->pNext;
            free(head);
            head = next;
        }
    }

    void* data() { return reinterpret_cast<char*>(this) + HeaderSize; }
};

static_assert(sizeof(CMapMemBlock) <= CMapMemBlock::HeaderSize, "the link must fit the block header");

template <class KEY, class ARG_KEY, class VALUE, class ARG_VALUE>
class CHashMap {
public:
    struct entry {
        // Key and value live in unions so that the map alone decides when
        // they are constructed and destroyed.
        union {
            KEY key;
        };
        union {
            VALUE value;
        };
        entry* next = nullptr;
        unsigned hash = 0;  // the full hash, before the modulo

        entry() {}
        ~entry() {}
    };

    // An entry, null after the last one, or the value FirstPosition gives for
    // "before the first entry".
    using position = entry*;

    static constexpr unsigned DefaultBuckets = 17;

    // An empty map without buckets. A block size below 1 counts as 1.
    explicit CHashMap(int blockSize) : m_blockSize(blockSize < 1 ? 1 : blockSize) {}
    CHashMap(const CHashMap&) = delete;
    CHashMap& operator=(const CHashMap&) = delete;

    // The address of the key's value, the entry being created (value zeroed)
    // when the key is new; null when it cannot be created.
    virtual VALUE* operator[](ARG_KEY key) {
        try {
            entry* e = FindOrCreate(key);
            return e != nullptr ? std::addressof(e->value) : nullptr;
        } catch (...) {
            return nullptr;
        }
    }

    // Finds or creates the key's entry and stores the value; the entry, or null
    // when it cannot be created.
    virtual entry* AddOrSet(ARG_KEY key, ARG_VALUE value) {
        try {
            entry* e = FindOrCreate(key);
            if (e != nullptr) {
                e->value = value;
            }
            return e;
        } catch (...) {
            return nullptr;
        }
    }

    // Virtual because the map is: a map deleted through any pointer to it is
    // destroyed whole. Frees every entry and every block.
    virtual ~CHashMap() {
        RemoveAll();
        delete[] m_pBuckets;
        m_pFree = nullptr;
        CMapMemBlock::FreeChain(m_pBlocks);
    }

    // Replaces the bucket array by n buckets (allocated now, or at the first
    // insertion) and sets the bucket count to n. Meant for a map that is still
    // empty; any entries it holds are removed. False, with the map unchanged,
    // when n is 0 or the allocation fails.
    bool InitBuckets(unsigned n, bool allocNow) {
        if (n == 0) {
            return false;
        }
        entry** fresh = nullptr;
        if (allocNow) {
            fresh = new (std::nothrow) entry*[n]();
            if (fresh == nullptr) {
                return false;
            }
        }
        RemoveAll();
        delete[] m_pBuckets;
        m_pBuckets = fresh;
        m_nBuckets = n;
        return true;
    }

    // Stores the value through operator[]; the address it gave (null: nothing
    // stored).
    VALUE* SetAt(ARG_KEY key, ARG_VALUE value) {
        VALUE* slot = (*this)[key];
        if (slot != nullptr) {
            *slot = value;
        }
        return slot;
    }

    // True, with value set, when the key is present.
    bool Lookup(ARG_KEY key, VALUE& value) {
        try {
            unsigned bucket = 0;
            unsigned hash = 0;
            entry* e = FindEntry(key, bucket, hash);
            if (e == nullptr) {
                return false;
            }
            value = e->value;
            return true;
        } catch (...) {
            return false;
        }
    }

    // 1 when removed, 0 when absent (or the map has no buckets yet), -1 when a
    // key operation failed with an exception.
    int RemoveKey(ARG_KEY key) {
        try {
            if (m_pBuckets == nullptr) {
                return 0;
            }
            const unsigned hash = HashKey(key);
            for (entry** link = &m_pBuckets[hash % m_nBuckets]; *link != nullptr; link = &(*link)->next) {
                entry* e = *link;
                if (e->hash == hash && e->key == key) {
                    *link = e->next;
                    FreeEntry(e);
                    return 1;
                }
            }
            return 0;
        } catch (...) {
            return -1;
        }
    }

    // Frees every entry; the blocks stay for later insertions. False when a key
    // or value failed to be destroyed with an exception.
    bool RemoveAll() {
        try {
            if (m_pBuckets != nullptr) {
                for (unsigned b = 0; b < m_nBuckets; ++b) {
                    entry* e = m_pBuckets[b];
                    m_pBuckets[b] = nullptr;
                    while (e != nullptr) {
                        entry* next = e->next;
                        FreeEntry(e);
                        e = next;
                    }
                }
            }
            m_count = 0;
            return true;
        } catch (...) {
            return false;
        }
    }

    // Null for an empty map, else the position before the first entry.
    position FirstPosition() const { return m_count == 0 ? nullptr : BeforeFirst(); }

    // Gives the entry at pos and advances pos to the next one (null after the
    // last). The order is bucket order, and within a bucket the most recently
    // inserted entry first. False, with key and value untouched, when pos is
    // null or no entry is left. A CSzMapKey key is given by sharing its text.
    bool GetNext(position& pos, KEY& key, VALUE& value) const {
        if (pos == nullptr || m_pBuckets == nullptr) {
            pos = nullptr;
            return false;
        }
        entry* e = pos == BeforeFirst() ? FirstFromBucket(0) : pos;
        if (e == nullptr) {
            pos = nullptr;
            return false;
        }
        key = e->key;
        value = e->value;
        pos = e->next != nullptr ? e->next : FirstFromBucket(e->hash % m_nBuckets + 1);
        return true;
    }

    int GetCount() const { return m_count; }

private:
    static_assert(alignof(entry) <= CMapMemBlock::HeaderSize, "entries are aligned to the block header only");

    static position BeforeFirst() { return reinterpret_cast<position>(~uintptr_t{0}); }

    // The head of the first non-empty bucket from bucket `from` on, or null.
    entry* FirstFromBucket(unsigned from) const {
        for (unsigned b = from; b < m_nBuckets; ++b) {
            if (m_pBuckets[b] != nullptr) {
                return m_pBuckets[b];
            }
        }
        return nullptr;
    }

    // The key's entry, or null; bucket and hash are given back in any case.
    entry* FindEntry(ARG_KEY key, unsigned& bucket, unsigned& hash) const {
        hash = HashKey(key);
        bucket = hash % m_nBuckets;
        if (m_pBuckets == nullptr) {
            return nullptr;
        }
        for (entry* e = m_pBuckets[bucket]; e != nullptr; e = e->next) {
            if (e->hash == hash && e->key == key) {
                return e;
            }
        }
        return nullptr;
    }

    entry* FindOrCreate(ARG_KEY key) {
        unsigned bucket = 0;
        unsigned hash = 0;
        entry* e = FindEntry(key, bucket, hash);
        if (e != nullptr) {
            return e;
        }
        if (m_pBuckets == nullptr && !InitBuckets(m_nBuckets, true)) {
            return nullptr;
        }
        e = NewEntry(key);
        if (e == nullptr) {
            return nullptr;
        }
        e->hash = hash;
        e->next = m_pBuckets[bucket];
        m_pBuckets[bucket] = e;
        return e;
    }

    // Takes an entry from the free list, allocating a block when it is empty,
    // and constructs its key and value on zeroed memory. Should a constructor
    // throw, the entry stays on the free list.
    entry* NewEntry(ARG_KEY key) {
        if (m_pFree == nullptr && !AddBlock()) {
            return nullptr;
        }
        entry* e = m_pFree;
        void* keyPlace = std::addressof(e->key);
        void* valuePlace = std::addressof(e->value);
        memset(keyPlace, 0, sizeof(KEY));
        memset(valuePlace, 0, sizeof(VALUE));
        ::new (keyPlace) KEY(key);
        try {
            ::new (valuePlace) VALUE();
        } catch (...) {
            std::destroy_at(std::addressof(e->key));
            throw;
        }
        m_pFree = e->next;
        e->next = nullptr;
        ++m_count;
        return e;
    }

    void FreeEntry(entry* e) {
        std::destroy_at(std::addressof(e->key));
        std::destroy_at(std::addressof(e->value));
        e->next = m_pFree;
        m_pFree = e;
        --m_count;
    }

    // Threads a new block's entries onto the free list, the block's first
    // entry at the head.
    bool AddBlock() {
        CMapMemBlock* block =
            CMapMemBlock::Create(m_pBlocks, static_cast<unsigned>(m_blockSize), sizeof(entry));
        if (block == nullptr) {
            return false;
        }
        auto* first = static_cast<char*>(block->data());
        for (int i = m_blockSize - 1; i >= 0; --i) {
            entry* e = ::new (first + static_cast<size_t>(i) * sizeof(entry)) entry;
            e->next = m_pFree;
            m_pFree = e;
        }
        return true;
    }

    entry** m_pBuckets = nullptr;
    unsigned m_nBuckets = DefaultBuckets;
    int m_count = 0;
    entry* m_pFree = nullptr;
    CMapMemBlock* m_pBlocks = nullptr;
    int m_blockSize;
};

}  // namespace Kordo
