// The receiver's pool of message bags.
#include "bag_pool.h"

#include <cstdlib>
#include <new>

namespace {
// Hands out message buffers from one free list and takes them back, marking each with a hidden
// byte in front so that its origin is known on return. Small requests go through takeSmall, which
// pops the list under m_lock and calls grow when it is empty; larger ones go straight to malloc.
// releaseAll reads the hidden byte to choose between the list and free.
constexpr char FROM_POOL = 0;
constexpr char FROM_HEAP = 1;
}  // namespace

CHalvexApi_BagPool::CHalvexApi_BagPool(size_t count) : m_block(new char[count * SLOT]), m_total(count) {
    m_free.reserve(count);
    // Pushed from the last slot down, so the lowest address is popped first. With SLOT at 301, i =
    // 3 gives offset 603, one past that slot's origin byte.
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
    char* bag = nullptr;
    return takeSmall(&bag, 1) == 1 ? bag : nullptr;
}

bool CHalvexApi_BagPool::grow() {
    try {
        // Room for every buffer's return first, so that release never allocates.
        m_free.reserve(m_total + GROWTH);
        m_grown.emplace_back(new char[GROWTH * SLOT]);
    } catch (const std::bad_alloc&) {
        return false;
    }
    char* block = m_grown.back().get();
    for (size_t i = GROWTH; i > 0; --i) {
        m_free.push_back(block + (i - 1) * SLOT + 1);
    }
    m_total += GROWTH;
    return true;
}

size_t CHalvexApi_BagPool::takeSmall(char** out, size_t count) {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t taken = 0;
    while (taken < count) {
        if (m_free.empty() && !grow()) {
            break;
        }
        char* bag = m_free.back();
        m_free.pop_back();
        bag[-1] = FROM_POOL;
        out[taken++] = bag;
    }
    return taken;
}

void CHalvexApi_BagPool::release(char* bag) {
    releaseAll(&bag, 1);
}

void CHalvexApi_BagPool::releaseAll(char* const* bags, size_t count) {
    std::unique_lock<std::mutex> guard(m_lock, std::defer_lock);
    for (size_t i = 0; i < count; ++i) {
        char* bag = bags[i];
        if (bag == nullptr) {
            continue;
        }
        if (bag[-1] == FROM_HEAP) {
            free(bag - 1);
            continue;
        }
        // Locked at the first pooled bag and then held until return, so a run of heap bags alone
        // takes no lock.
        if (!guard.owns_lock()) {
            guard.lock();
        }
        m_free.push_back(bag);
    }
}

size_t CHalvexApi_BagPool::freeCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_free.size();
}
