/*
 * Holds the process-wide cell-text size and the text buffer that takes its capacity from it when
 * constructed.
 */
#include "app/bounded_string.h"

#include <atomic>
#include <cstring>

namespace Tabrix {

namespace {

std::atomic<int32_t> g_cacheMaxBufSize{kDefaultCacheMaxBufSize};

}  // namespace

int32_t CacheMaxBufSize() {
    return g_cacheMaxBufSize.load(std::memory_order_relaxed);
}

void SetCacheMaxBufSize(int32_t size) {
    g_cacheMaxBufSize.store(size, std::memory_order_relaxed);
}

// A capacity below 1 (an unchecked setting) keeps only the empty text.
CBoundedString::CBoundedString()
    : m_capacity(CacheMaxBufSize() > 0 ? CacheMaxBufSize() : 0),
      m_buffer(std::make_unique<char[]>(static_cast<size_t>(m_capacity) + 1)) {}

bool CBoundedString::Set(const char* text) {
    const size_t capacity = static_cast<size_t>(m_capacity);
    size_t length = text != nullptr ? std::strlen(text) : 0;
    if (length > capacity)
        length = capacity > 0 ? capacity - 1 : 0;
    if (length > 0)
        std::memcpy(m_buffer.get(), text, length);
    m_buffer[length] = '\0';
    return true;
}

}  // namespace Tabrix
