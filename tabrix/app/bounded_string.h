// CBoundedString: a text of at most the cell-text size (CACHE_MAX_BUF_SIZE,
// a setting read once at start, default 256), kept in a buffer of that size
// plus one, for the cell cache and the configuration-server records.
//
// Threads: one thread at a time, or under its owner's lock. The setting is
// set before the first CBoundedString is made.
#pragma once

#include <cstdint>
#include <memory>

namespace Tabrix {

inline constexpr int32_t kDefaultCacheMaxBufSize = 256;

// The cell-text size new CBoundedStrings take.
int32_t CacheMaxBufSize();
void SetCacheMaxBufSize(int32_t size);

class CBoundedString {
public:
    CBoundedString();
    virtual ~CBoundedString() = default;
    CBoundedString(const CBoundedString&) = delete;
    CBoundedString& operator=(const CBoundedString&) = delete;

    // A text of up to the capacity is kept whole; a longer one keeps its
    // first capacity - 1 characters. Null sets the empty text. Always true.
    bool Set(const char* text);
    const char* Get() const { return m_buffer.get(); }
    int32_t Capacity() const { return m_capacity; }

private:
    const int32_t m_capacity;
    std::unique_ptr<char[]> m_buffer;
};

}  // namespace Tabrix
