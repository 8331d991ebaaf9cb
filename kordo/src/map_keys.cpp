// Key classes of the hash maps.
#include "kordo/map_keys.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Kordo {

namespace {

// The shared text's allocation: a 32-bit reference count, then the text.
constexpr size_t kCountSize = sizeof(int32_t);

// Valid only for a pointer the CSzMapKey constructor set up, because it steps back over the count
// stored in front of the text.
std::atomic_ref<int32_t> RefCount(char* text) {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(text - kCountSize));
}

// A null text reads as "", so a key without text equals an empty one and sorts level with it.
const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

// Null text, an oversized text or a failed malloc leaves the key without text. The size includes
// the terminator: "abc" gives 4, in a block of 8 bytes.
CSzMapKey::CSzMapKey(const char* text) {
    if (text == nullptr) {
        return;
    }
    const size_t size = strlen(text) + 1;
    if (size > UINT32_MAX) {
        return;
    }
    // malloc aligns the block for any scalar, so the count in front is aligned.
    auto* block = static_cast<char*>(malloc(kCountSize + size));
    if (block == nullptr) {
        return;
    }
    *reinterpret_cast<int32_t*>(block) = 1;
    m_pText = block + kCountSize;
    memcpy(m_pText, text, size);
    m_size = static_cast<unsigned>(size);
}

CSzMapKey::CSzMapKey(const CSzMapKey& other) : m_pText(other.m_pText), m_size(other.m_size) {
    if (m_pText != nullptr) {
        // Relaxed order is enough: other already holds a reference, so the count cannot reach 0
        // here.
        RefCount(m_pText).fetch_add(1, std::memory_order_relaxed);
    }
}

CSzMapKey& CSzMapKey::operator=(const CSzMapKey& other) {
    // Take the other's reference before giving up our own: when both share one
    // text (other may be this very key) the text must not reach a count of 0.
    char* text = other.m_pText;
    const unsigned size = other.m_size;
    if (text != nullptr) {
        RefCount(text).fetch_add(1, std::memory_order_relaxed);
    }
    Release();
    m_pText = text;
    m_size = size;
    return *this;
}

CSzMapKey::~CSzMapKey() {
    Release();
}

void CSzMapKey::Release() {
    // fetch_sub returns the count before the decrement, so 1 means this was the last owner.
    // Acquire-release order makes the other owners' earlier accesses happen before the free.
    if (m_pText != nullptr && RefCount(m_pText).fetch_sub(1, std::memory_order_acq_rel) == 1) {
        free(m_pText - kCountSize);
    }
    m_pText = nullptr;
    m_size = 0;
}

bool CSzMapKey::operator==(const char* text) const {
    return strcmp(OrEmpty(m_pText), OrEmpty(text)) == 0;
}

bool CSzMapKey::operator<(const CSzMapKey& other) const {
    return strcmp(OrEmpty(m_pText), OrEmpty(other.m_pText)) < 0;
}

CSSzMapKey::CSSzMapKey() {
    memset(m_text, 0, sizeof(m_text));
}

CSSzMapKey::CSSzMapKey(const char* text) {
    memset(m_text, 0, sizeof(m_text));
    if (text != nullptr) {
        // Text longer than MaxLength is cut.
        memcpy(m_text, text, strnlen(text, MaxLength));
    }
}

CSSzMapKey::~CSSzMapKey() = default;

bool CSSzMapKey::operator==(const char* text) const {
    return strcmp(m_text, OrEmpty(text)) == 0;
}

bool CSSzMapKey::operator<(const CSSzMapKey& other) const {
    return strcmp(m_text, other.m_text) < 0;
}

CHashKey::~CHashKey() = default;

CBinaryMapKey::CBinaryMapKey(const void* data, unsigned size) {
    Assign(data, size);
}

// Copies the bytes, so unlike CSzMapKey no two keys share a buffer.
CBinaryMapKey::CBinaryMapKey(const CBinaryMapKey& other) : CHashKey() {
    Assign(other.m_pData, other.m_size);
}

CBinaryMapKey& CBinaryMapKey::operator=(const CBinaryMapKey& other) {
    if (this != &other) {
        free(m_pData);
        // Assign returns early on an empty source or a failed malloc; without this reset the
        // destructor would free the old buffer again.
        m_pData = nullptr;
        m_size = 0;
        Assign(other.m_pData, other.m_size);
    }
    return *this;
}

CBinaryMapKey::~CBinaryMapKey() {
    free(m_pData);
}

// Does not free an earlier buffer, so callers must hold none.
void CBinaryMapKey::Assign(const void* data, unsigned size) {
    if (data == nullptr || size == 0) {
        return;
    }
    m_pData = static_cast<unsigned char*>(malloc(static_cast<size_t>(size) + 1));
    if (m_pData == nullptr) {
        return;
    }
    memcpy(m_pData, data, size);
    m_size = size;
}

unsigned CBinaryMapKey::Hash() const {
    unsigned h = 0;
    for (unsigned i = 0; i < m_size; ++i) {
        // Bytes count as signed and the sum wraps modulo 2^32: bytes 01 FF give 1 * 33 - 1 = 32.
        // An empty key hashes to 0.
        h = h * 33 + static_cast<unsigned>(static_cast<int>(static_cast<signed char>(m_pData[i])));
    }
    return h;
}

bool CBinaryMapKey::operator==(const CHashKey& other) const {
    // A key of another class yields null here and compares unequal.
    const auto* key = dynamic_cast<const CBinaryMapKey*>(&other);
    if (key == nullptr || key->m_size != m_size) {
        return false;
    }
    // Empty keys hold no buffer, so memcmp is skipped for them.
    return m_size == 0 || memcmp(key->m_pData, m_pData, m_size) == 0;
}

}  // namespace Kordo
