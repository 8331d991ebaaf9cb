// Shared string buffers: one allocation holds the share count and, after it,
// the text.
#include "kordo/string_buffer.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

namespace Kordo {

namespace {

using ShareCount = std::atomic<int32_t>;
static_assert(sizeof(ShareCount) == 4 && ShareCount::is_always_lock_free,
              "the share count fills the 4 bytes in front of the text");
constexpr long kHeaderSize = sizeof(ShareCount);

ShareCount& CountOf(char* text) {
    return *std::launder(reinterpret_cast<ShareCount*>(text - kHeaderSize));
}

// A fresh buffer of n bytes with one share. Throws std::bad_alloc.
char* AllocateBuffer(long n) {
    char* block = static_cast<char*>(::operator new(static_cast<std::size_t>(n) + kHeaderSize));
    new (block) ShareCount(1);
    return block + kHeaderSize;
}

void FreeBuffer(char* text) {
    ::operator delete(text - kHeaderSize);
}

void LogAllocationFailure(CILog* log) {
    if (log != nullptr) {
        log->LogError(KORDO_EXCEPTION_TOKEN, KORDO_BLANK_RESULT, "%s", "Kordo::CAutoPsz::New()");
    }
}

}  // namespace

CAutoPsz::CAutoPsz(const CAutoPsz& other)
    : m_pText(other.m_pText), m_size(other.m_size), m_pLog(other.m_pLog) {
    if (m_pText != nullptr) {
        CountOf(m_pText).fetch_add(1, std::memory_order_relaxed);
    }
}

CAutoPsz& CAutoPsz::operator=(const CAutoPsz& other) {
    // Take the new share before giving up the old one: the two may be the
    // same buffer, and the own share may be its last.
    char* const text = other.m_pText;
    const long size = other.m_size;
    CILog* const log = other.m_pLog;
    if (text != nullptr) {
        CountOf(text).fetch_add(1, std::memory_order_relaxed);
    }
    Release();
    m_pText = text;
    m_size = size;
    m_pLog = log;
    return *this;
}

CAutoPsz::~CAutoPsz() {
    Release();
}

void CAutoPsz::Release() {
    if (m_pText != nullptr && CountOf(m_pText).fetch_sub(1, std::memory_order_acq_rel) == 1) {
        FreeBuffer(m_pText);
    }
    m_pText = nullptr;
    m_size = 0;
}

char* CAutoPmsz::New(long n) {
    if (n < 0 || n > LONG_MAX - kHeaderSize) {
        Release();
        LogAllocationFailure(m_pLog);
        return nullptr;
    }
    if (m_pText != nullptr && m_size >= n) {
        if (CountOf(m_pText).fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // That was the last share: the allocation is ours alone again.
            CountOf(m_pText).store(1, std::memory_order_relaxed);
            return m_pText;
        }
        // The other owners keep the old buffer.
        m_pText = nullptr;
        m_size = 0;
    } else {
        Release();
    }
    try {
        m_pText = AllocateBuffer(n);
    } catch (const std::bad_alloc&) {
        LogAllocationFailure(m_pLog);
        return nullptr;
    }
    m_size = n;
    return m_pText;
}

CAutoPmsz& CAutoPmsz::New(const char* text) {
    if (text == nullptr) {
        Release();
        return *this;
    }
    const std::size_t length = std::strlen(text);
    // A text inside the own buffer fits it, so New keeps that allocation or,
    // when it is shared, leaves it to the other owners: it stays readable.
    char* const buf = New(static_cast<long>(length) + 1);
    if (buf != nullptr) {
        std::memmove(buf, text, length + 1);
    }
    return *this;
}

}  // namespace Kordo
