// The message-queue worker: a mutex-guarded queue of pooled nodes, a
// manual-reset event that wakes the worker, and a self-releasing thread.
#include "kordo/worker.h"

#include <new>

#include "kordo/events.h"
#include "kordo/threads.h"

namespace Kordo {

struct CInterThreadMsg::MsgNode {
    MsgNode* next;
    int id;
    void* p1;
    void* p2;
};

// A block is this header followed directly by its nodes.
struct CInterThreadMsg::NodeBlock {
    NodeBlock* next;

    MsgNode* Nodes() { return reinterpret_cast<MsgNode*>(this + 1); }
};

CInterThreadMsg::CInterThreadMsg(int nodesPerBlock) : m_nodesPerBlock(nodesPerBlock < 1 ? 1 : nodesPerBlock) {
    EventInitialize(&m_hQueueEvent);
    // A first block that cannot be had now is tried again by QueueMessage.
    AddBlock();
}

CInterThreadMsg::~CInterThreadMsg() {
    bool locked = true;
    try {
        m_lock.Lock(INFINITE);
    } catch (unsigned long) {
        locked = false;
    }
    while (m_blocks != nullptr) {
        NodeBlock* block = m_blocks;
        m_blocks = block->next;
        ::operator delete(block);
    }
    m_free = m_head = m_tail = nullptr;
    if (locked) {
        m_lock.Unlock();
    }
    if (!IsEventNull(&m_hQueueEvent)) {
        EventTerminate(&m_hQueueEvent);
    }
}

void CInterThreadMsg::InitInstance() {}

void CInterThreadMsg::ExitInstance() {}

void CInterThreadMsg::ManageMessage(int, void*, void*) {}

// Called with m_lock held. Pushes a new block at the head of the chain and
// threads its nodes onto the free list in address order.
bool CInterThreadMsg::AddBlock() {
    static_assert(sizeof(NodeBlock) % alignof(MsgNode) == 0);
    const size_t bytes = sizeof(NodeBlock) + static_cast<size_t>(m_nodesPerBlock) * sizeof(MsgNode);
    void* memory = ::operator new(bytes, std::nothrow);
    if (memory == nullptr) {
        return false;
    }
    NodeBlock* block = new (memory) NodeBlock{m_blocks};
    m_blocks = block;
    MsgNode* nodes = block->Nodes();
    for (int i = 0; i < m_nodesPerBlock; ++i) {
        new (&nodes[i]) MsgNode{i + 1 < m_nodesPerBlock ? &nodes[i + 1] : m_free, 0, nullptr, nullptr};
    }
    m_free = nodes;
    return true;
}

int CInterThreadMsg::StartThread() {
    if (m_started.exchange(true)) {
        return -1;
    }
    unsigned handle = 0;
    const long rc = ThreadSyncCreate2(&CInterThreadMsg::WorkerMain, this, &handle);
    if (rc != 0) {
        m_started = false;
        return static_cast<int>(rc);
    }
    m_hThread = handle;
    return 0;
}

int CInterThreadMsg::QueueMessage(int id, void* p1, void* p2) {
    try {
        CMutexGuard guard(m_lock);
        if (m_ended) {
            return -1;
        }
        if (m_free == nullptr && !AddBlock()) {
            return -1;
        }
        MsgNode* node = m_free;
        m_free = node->next;
        *node = MsgNode{nullptr, id, p1, p2};
        if (m_tail != nullptr) {
            m_tail->next = node;
        } else {
            m_head = node;
        }
        m_tail = node;
        ++m_count;
        return static_cast<int>(SignalEvent(&m_hQueueEvent));
    } catch (...) {
        return -1;
    }
}

int CInterThreadMsg::WaitForThreadTerm(unsigned ms) {
    const unsigned handle = m_hThread;
    if (handle == ~0u) {
        return KORDO_ERROR_INVALID_HANDLE;
    }
    return static_cast<int>(WaitForThreadTerm2(handle, ms));
}

int CInterThreadMsg::QueuedMsgsNum() {
    return m_count;
}

void CInterThreadMsg::WorkerMain(void* self) {
    static_cast<CInterThreadMsg*>(self)->RunWorker();
}

void CInterThreadMsg::RunWorker() {
    try {
        InitInstance();
    } catch (...) {
        MarkEnded();
        return;
    }
    try {
        DispatchMessages();
    } catch (...) {
        // A handler (or the queue lock) failed: the worker stops as on message 0.
    }
    MarkEnded();
    try {
        ExitInstance();
    } catch (...) {
    }
}

// Drains the whole queue after every wake-up; returns when message 0 is taken
// or the wait fails.
void CInterThreadMsg::DispatchMessages() {
    for (;;) {
        if (WaitForEvent(&m_hQueueEvent, INFINITE) != 0) {
            return;
        }
        for (;;) {
            int id = 0;
            void* p1 = nullptr;
            void* p2 = nullptr;
            {
                CMutexGuard guard(m_lock);
                MsgNode* node = m_head;
                if (node == nullptr) {
                    // Under the lock, so a message queued meanwhile sets it again.
                    UnsignalEvent(&m_hQueueEvent);
                    break;
                }
                m_head = node->next;
                if (m_head == nullptr) {
                    m_tail = nullptr;
                }
                id = node->id;
                p1 = node->p1;
                p2 = node->p2;
                node->next = m_free;
                m_free = node;
                --m_count;
                if (id == 0) {
                    m_ended = true;
                    return;
                }
            }
            ManageMessage(id, p1, p2);
        }
    }
}

// From here on QueueMessage refuses: nothing would ever take the message.
void CInterThreadMsg::MarkEnded() {
    try {
        CMutexGuard guard(m_lock);
        m_ended = true;
    } catch (...) {
        m_ended = true;
    }
}

}  // namespace Kordo
