// The receiver's pool of message bags.
#include "bag_pool.h"

#include <cstdlib>
#include <new>

namespace {
constexpr char FROM_POOL = 0;
constexpr char FROM_HEAP = 1;
}  // namespace

CHalvexApi_BagPool::CHalvexApi_BagPool(size_t count) : m_block(new char[count * SLOT]), m_total(count) {
    m_free.reserve(count);
    for (size_t i = count; i > 0; --i) {
        m_free.push_back(m_block.get() + (i - 1) * SLOT + 1);
    }
}

CHalvexApi_BagPool::~CHalvexApi_BagPool() = default;

char* CHalvexApi_BagPool::get(size_t size) {
    if (size > BAG_SIZE) {
        auto* raw = static_cast<char*>(malloc(size + 1));
        if (raw == nullptr) {
            return nullptr;
        }
        raw[0] = FROM_HEAP;
        return raw + 1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_free.empty()) {
        try {
            m_grown.emplace_back(new char[SLOT]);
            // Room for every buffer's return, so that release never allocates.
            m_free.reserve(m_total + 1);
            ++m_total;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        char* bag = m_grown.back().get() + 1;
        bag[-1] = FROM_POOL;
        return bag;
    }
    char* bag = m_free.back();
    m_free.pop_back();
    bag[-1] = FROM_POOL;
    return bag;
}

void CHalvexApi_BagPool::release(char* bag) {
    if (bag == nullptr) {
        return;
    }
    if (bag[-1] == FROM_HEAP) {
        free(bag - 1);
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_free.push_back(bag);
}

size_t CHalvexApi_BagPool::freeCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_free.size();
}
