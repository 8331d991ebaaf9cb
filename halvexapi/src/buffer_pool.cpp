// The pool of message buffers.
#include "buffer_pool.h"

#include "kordo/platform.h"

namespace {
// Holds a CSafeList's lock for a scope.
class SafeListGuard {
public:
    explicit SafeListGuard(Kordo::CSafeList<char*, char*>& list) : m_list(list) {
        m_list.safe_lock(Kordo::INFINITE);
    }
    ~SafeListGuard() { m_list.safe_unlock(); }
    SafeListGuard(const SafeListGuard&) = delete;
    SafeListGuard& operator=(const SafeListGuard&) = delete;

private:
    Kordo::CSafeList<char*, char*>& m_list;
};
}  // namespace

CHalvexApi_BufferPool::CHalvexApi_BufferPool(size_t count)
    : m_block(new char[count * BUFFER_SIZE]), m_free(nullptr, 10) {
    SafeListGuard guard(m_free);
    for (size_t i = 0; i < count; ++i) {
        if (!m_free.AddTail(m_block.get() + i * BUFFER_SIZE)) {
            throw std::bad_alloc();
        }
    }
}

char* CHalvexApi_BufferPool::take() {
    SafeListGuard guard(m_free);
    if (m_free.GetCount() == 0) {
        return nullptr;
    }
    char* buffer = *m_free.begin();
    m_free.RemoveHead();
    return buffer;
}

void CHalvexApi_BufferPool::give(char* buffer) {
    SafeListGuard guard(m_free);
    // A node for it was freed when it was taken, so this can only fail when
    // the list's blocks were all released and memory is exhausted; the
    // buffer then stays in the block, unused until the pool goes.
    m_free.AddTail(buffer);
}

int CHalvexApi_BufferPool::freeCount() {
    SafeListGuard guard(m_free);
    return m_free.GetCount();
}
