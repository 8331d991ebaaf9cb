// CInterThreadMsg: a worker thread fed by a first-in, first-out queue of small
// messages (an id and two untyped pointers). Any thread queues; the worker
// hands the messages, one at a time and in order, to ManageMessage. Message 0
// stops the worker.
#pragma once

#include <atomic>

#include "kordo/export.h"
#include "kordo/locks.h"

namespace Kordo {

class KORDO_API CInterThreadMsg {
public:
    // Queue nodes are pooled in blocks of nodesPerBlock (at least 1); blocks
    // are kept until the object is destroyed.
    explicit CInterThreadMsg(int nodesPerBlock = 10);

    // Called on the worker thread before the first message.
    virtual void InitInstance();
    // Called on the worker thread after the last message.
    virtual void ExitInstance();
    // Handles one message on the worker thread. The base never reads or frees
    // what p1 and p2 point to: sender and handler agree on that per id.
    virtual void ManageMessage(int id, void* p1, void* p2);

    // Frees the queue. It neither stops nor waits for the worker: a derived
    // class queues message 0 and waits for the worker in its own destructor.
    virtual ~CInterThreadMsg();

    CInterThreadMsg(const CInterThreadMsg&) = delete;
    CInterThreadMsg& operator=(const CInterThreadMsg&) = delete;

    // Starts the worker and returns once it runs (possibly before
    // InitInstance has finished): 0, an error number when the thread could not
    // be started (the object stays startable), or -1 when a worker was started
    // before. A worker is never restarted.
    int StartThread();

    // Appends a message; any thread may queue, the worker itself included,
    // also before StartThread. 0 when queued (or the error of waking the
    // worker, the message being queued all the same); -1 when nothing was
    // queued: no memory, or the worker has ended and would never handle it.
    // Once the worker has taken message 0 the messages behind it stay queued
    // and are never handled.
    int QueueMessage(int id, void* p1, void* p2);

    // Waits up to ms for the worker to end: 0 when it has ended (also before
    // the call), 0x102 on time-out, otherwise an error number (6 when no
    // worker was ever started).
    int WaitForThreadTerm(unsigned ms);

    // Messages queued and not yet taken by the worker.
    int QueuedMsgsNum();

private:
    struct MsgNode;
    struct NodeBlock;

    static void WorkerMain(void* self);
    void RunWorker();
    void DispatchMessages();
    void MarkEnded();
    bool AddBlock();

    const int m_nodesPerBlock;
    std::atomic<bool> m_started{false};
    std::atomic<unsigned> m_hThread{~0u};
    void* m_hQueueEvent = nullptr;

    // m_lock guards the queue and m_ended; the count is also read without it.
    CMutex m_lock;
    NodeBlock* m_blocks = nullptr;
    MsgNode* m_free = nullptr;
    MsgNode* m_head = nullptr;
    MsgNode* m_tail = nullptr;
    std::atomic<int> m_count{0};
    std::atomic<bool> m_ended{false};
};

}  // namespace Kordo
