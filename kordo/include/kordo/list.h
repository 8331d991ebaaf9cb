// CList, Kordo's doubly linked list, and CSafeList, the same list with a lock
// of its own. Both are compiled into each library that uses them.
//
// The list is circular through a sentinel node: the first node is the
// sentinel's next, the last its previous. Nodes come from CListMemBlock
// blocks of (block size) nodes. A node given back goes to a free list for
// reuse; when RemoveHead empties the list, all blocks are freed.
//
// A position is a node: begin() is the first node, end() the sentinel, ++
// follows the next link and * gives the node's data. After RemoveAt the
// position still names the freed node, so callers advance before they remove:
//
//     for (auto pos = list.begin(); pos != list.end();) {
//         auto here = pos++;
//         if (Done(*here)) list.RemoveAt(here);
//     }
//
// CList is not synchronised: the owner's lock guards it. No operation throws.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "kordo/ilog.h"
#include "kordo/locks.h"
#include "kordo/mem_block.h"
#include "kordo/platform.h"

namespace Kordo {

template <class TYPE, class ARG_TYPE>
class CList {
    struct node {
        node* prev = nullptr;
        node* next = nullptr;
        // Constructed and destroyed by the list alone; unused in the sentinel.
        union {
            TYPE data;
        };

        node() {}
        ~node() {}
    };

public:
    class iterator {
    public:
        iterator() = default;
        TYPE& operator*() const { return m_node->data; }
        TYPE* operator->() const { return std::addressof(m_node->data); }
        iterator& operator++() {
            m_node = m_node->next;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            m_node = m_node->next;
            return before;
        }
        bool operator==(const iterator& other) const = default;

    private:
        friend class CList;
        explicit iterator(node* n) : m_node(n) {}
        node* m_node = nullptr;
    };
    using position = iterator;

    // Allocates the sentinel. Should that fail, the list stays empty and
    // AddTail refuses every element. A block size below 1 counts as 1.
    explicit CList(int blockSize) : m_blockSize(blockSize < 1 ? 1 : blockSize) {
        void* raw = malloc(sizeof(node));
        if (raw != nullptr) {
            m_pSentinel = ::new (raw) node;
            m_pSentinel->prev = m_pSentinel;
            m_pSentinel->next = m_pSentinel;
        }
    }
    CList(const CList&) = delete;
    CList& operator=(const CList&) = delete;

    ~CList() {
        RemoveAll();
        free(m_pSentinel);
    }

    // Appends a copy of data; false when no node could be obtained.
    bool AddTail(ARG_TYPE data) {
        if (m_pSentinel == nullptr) {
            return false;
        }
        try {
            node* n = NewNode(data);
            if (n == nullptr) {
                return false;
            }
            n->prev = m_pSentinel->prev;
            n->next = m_pSentinel;
            m_pSentinel->prev->next = n;
            m_pSentinel->prev = n;
            return true;
        } catch (...) {
            return false;
        }
    }

    // Unlinks and frees the first node, if any; callers read *begin() first.
    // When this empties the list, every block is freed.
    void RemoveHead() {
        if (m_count == 0) {
            return;
        }
        node* n = m_pSentinel->next;
        Unlink(n);
        FreeNode(n);
    }

    // Unlinks the node at pos and keeps it for reuse; the blocks stay. False
    // for a null position, end() or a node that is not in the list.
    bool RemoveAt(position& pos) {
        node* n = pos.m_node;
        // Only nodes in the list have a previous node: free ones have none.
        if (n == nullptr || n == m_pSentinel || n->prev == nullptr) {
            return false;
        }
        Unlink(n);
        std::destroy_at(std::addressof(n->data));
        n->prev = nullptr;
        n->next = m_pFree;
        m_pFree = n;
        --m_count;
        return true;
    }

    // Empties the list, forgets the free list and frees every block; true.
    bool RemoveAll() {
        if (m_pSentinel != nullptr) {
            for (node* n = m_pSentinel->next; n != m_pSentinel; n = n->next) {
                std::destroy_at(std::addressof(n->data));
            }
            m_pSentinel->prev = m_pSentinel;
            m_pSentinel->next = m_pSentinel;
        }
        m_count = 0;
        m_pFree = nullptr;
        CListMemBlock::FreeBlocksChain(m_pBlocks);
        return true;
    }

    int GetCount() const { return m_count; }

    iterator begin() { return iterator(m_pSentinel != nullptr ? m_pSentinel->next : nullptr); }
    iterator end() { return iterator(m_pSentinel); }

private:
    static_assert(alignof(node) <= CListMemBlock::HeaderSize, "nodes are aligned to the block header only");

    static void Unlink(node* n) {
        n->prev->next = n->next;
        n->next->prev = n->prev;
    }

    // Takes a node from the free list, allocating a block when it is empty, and
    // constructs its data on zeroed memory. Should the copy throw, the node
    // stays on the free list.
    node* NewNode(ARG_TYPE data) {
        if (m_pFree == nullptr && !AddBlock()) {
            return nullptr;
        }
        node* n = m_pFree;
        void* place = std::addressof(n->data);
        memset(place, 0, sizeof(TYPE));
        ::new (place) TYPE(data);
        m_pFree = n->next;
        n->prev = nullptr;
        n->next = nullptr;
        ++m_count;
        return n;
    }

    void FreeNode(node* n) {
        std::destroy_at(std::addressof(n->data));
        n->prev = nullptr;
        n->next = m_pFree;
        m_pFree = n;
        if (--m_count == 0) {
            RemoveAll();
        }
    }

    // Threads a new block's nodes onto the free list, the block's first node
    // at the head.
    bool AddBlock() {
        CListMemBlock* block =
            CListMemBlock::Create(m_pBlocks, static_cast<unsigned>(m_blockSize), sizeof(node));
        if (block == nullptr) {
            return false;
        }
        auto* first = static_cast<char*>(block->data());
        for (int i = m_blockSize - 1; i >= 0; --i) {
            node* n = ::new (first + static_cast<size_t>(i) * sizeof(node)) node;
            n->next = m_pFree;
            m_pFree = n;
        }
        return true;
    }

    node* m_pSentinel = nullptr;
    int m_count = 0;
    node* m_pFree = nullptr;
    CListMemBlock* m_pBlocks = nullptr;
    int m_blockSize;
};

// A CList with its own re-entrant CMutex. Users hold the lock (safe_lock /
// safe_unlock) around every list operation and every walk; only safe_clear
// takes it by itself. Destroy a CSafeList as itself, never through a CList
// pointer: CList has no virtual destructor.
template <class TYPE, class ARG_TYPE>
class CSafeList : public CList<TYPE, ARG_TYPE> {
public:
    // log may be null (nothing reported); it is not owned.
    CSafeList(CILog* log, int blockSize) : CList<TYPE, ARG_TYPE>(blockSize), m_pLog(log), m_mutex(log) {}

    virtual ~CSafeList() { safe_clear(INFINITE); }

    // Throws what CMutex::Lock throws; after a throw the lock is not held.
    void safe_lock(unsigned long ms) { m_mutex.Lock(ms); }
    void safe_unlock() { m_mutex.Unlock(); }

    // Locks, empties the list and unlocks; the result of RemoveAll. When the
    // lock cannot be had within ms (or anything else throws), the error is
    // logged and the result is false, with the lock not held.
    bool safe_clear(unsigned long ms) {
        bool locked = false;
        try {
            m_mutex.Lock(ms);
            locked = true;
            const bool cleared = this->RemoveAll();
            m_mutex.Unlock();
            return cleared;
        } catch (...) {
            if (locked) {
                m_mutex.Unlock();
            }
            ReportClearFailure();
            return false;
        }
    }

protected:
    void ReportClearFailure() noexcept {
        if (m_pLog == nullptr) {
            return;
        }
        try {
            m_pLog->LogError(KORDO_EXCEPTION_TOKEN, KORDO_BLANK_RESULT, "safe_clear - safe list[%s]",
                             m_pName);
        } catch (...) {
            // A logger that throws has nowhere left to report to.
        }
    }

    CILog* m_pLog;
    CMutex m_mutex;
    // Names the list in its error message.
    const char* m_pName = "CSafeList";
};

}  // namespace Kordo
