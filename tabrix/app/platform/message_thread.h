// Message threads in place of the operating system's worker threads with a
// message queue. A MessageThread owns a first-in, first-out queue of
// (message, wParam, lParam) entries that exists from construction; Start
// runs the thread, which registers the queue under its thread id before it
// runs InitInstance, so a post by id succeeds as soon as Start returns.
// The thread hands each message to OnMessage, in order, until it takes
// WM_QUIT; then it leaves the registry (later posts fail with
// ERROR_INVALID_THREAD_ID and the messages still queued are discarded) and
// runs ExitInstance.
//
// Threads: PostThreadMessage may be called from any thread, the target
// itself included. InitInstance, OnMessage and ExitInstance run on the
// message thread; no lock of this layer is held while they run.
// Lifetime: the owner posts WM_QUIT and waits for the end (WaitForEnd)
// before destroying the object; the destructor waits for a thread that
// still runs, however long that takes.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "app/platform/event.h"

namespace Tabrix::Platform {

struct MessageQueue;

inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_APP = 0x8000;
// The error of a post to a thread that has no queue, or no longer has one.
inline constexpr uint32_t ERROR_INVALID_THREAD_ID = 1444;

// Appends a message to the queue of the message thread with that id: 0, or
// ERROR_INVALID_THREAD_ID when no running message thread has that id.
uint32_t PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, uintptr_t lParam);

class MessageThread {
public:
    MessageThread();
    virtual ~MessageThread();
    MessageThread(const MessageThread&) = delete;
    MessageThread& operator=(const MessageThread&) = delete;

    // Starts the thread once; true when it runs and its queue is registered.
    bool Start();
    // The thread's id once Start returned true, 0 before.
    uint32_t ThreadId() const { return m_threadId; }
    // WAIT_OBJECT_0 when the thread has ended (ExitInstance returned),
    // WAIT_TIMEOUT when ms elapsed first.
    uint32_t WaitForEnd(uint32_t ms);

protected:
    // false ends the thread at once (ExitInstance still runs).
    virtual bool InitInstance() { return true; }
    virtual void OnMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam) = 0;
    virtual void ExitInstance() {}

private:
    void Run();

    std::shared_ptr<MessageQueue> m_queue;
    std::thread m_thread;
    uint32_t m_threadId = 0;
    Event m_registered{true, false};
    Event m_ended{true, false};
};

}  // namespace Tabrix::Platform
