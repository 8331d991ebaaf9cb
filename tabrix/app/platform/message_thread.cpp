// The registry of message queues by thread id, and the loop of a message
// thread.
#include "app/platform/message_thread.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "kordo/threads.h"

namespace Tabrix::Platform {

struct MessageQueue {
    struct Entry {
        uint32_t message;
        uintptr_t wParam;
        uintptr_t lParam;
    };
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<Entry> entries;
};

namespace {

// Queues of the running message threads. A queue is reached through a
// shared pointer, so a poster that found it may append after the thread
// left; that entry is never handled, as for any message behind WM_QUIT.
struct Registry {
    std::mutex lock;
    std::map<uint32_t, std::shared_ptr<MessageQueue>> queues;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // outlives every thread at exit
    return *registry;
}

}  // namespace

uint32_t PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, uintptr_t lParam) {
    std::shared_ptr<MessageQueue> queue;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.lock);
        auto found = registry.queues.find(threadId);
        if (found == registry.queues.end())
            return ERROR_INVALID_THREAD_ID;
        queue = found->second;
    }
    std::lock_guard<std::mutex> lock(queue->lock);
    queue->entries.push_back({message, wParam, lParam});
    queue->arrived.notify_one();
    return 0;
}

MessageThread::MessageThread() : m_queue(std::make_shared<MessageQueue>()) {}

MessageThread::~MessageThread() {
    if (m_thread.joinable())
        m_thread.join();
}

bool MessageThread::Start() {
    if (m_thread.joinable())
        return false;
    try {
        m_thread = std::thread(&MessageThread::Run, this);
    } catch (const std::system_error&) {
        return false;
    }
    m_registered.Wait(0xFFFFFFFF);
    return true;
}

uint32_t MessageThread::WaitForEnd(uint32_t ms) {
    return m_ended.Wait(ms);
}

void MessageThread::Run() {
    const uint32_t id = static_cast<uint32_t>(Kordo::CurrentThreadID());
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.lock);
        registry.queues[id] = m_queue;
    }
    m_threadId = id;
    m_registered.Set();

    if (InitInstance()) {
        for (;;) {
            MessageQueue::Entry entry;
            {
                std::unique_lock<std::mutex> lock(m_queue->lock);
                m_queue->arrived.wait(lock, [this] { return !m_queue->entries.empty(); });
                entry = m_queue->entries.front();
                m_queue->entries.pop_front();
            }
            if (entry.message == WM_QUIT)
                break;
            OnMessage(entry.message, entry.wParam, entry.lParam);
        }
    }
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.lock);
        registry.queues.erase(id);
    }
    {
        std::lock_guard<std::mutex> lock(m_queue->lock);
        m_queue->entries.clear();
    }
    ExitInstance();
    m_ended.Set();
}

}  // namespace Tabrix::Platform
