/*
 * Implements a shared, reference-counted key text in a single malloc block. m_text points at the
 * characters and the count sits just before them, so copying a key only raises the count, and
 * Release both lowers it and frees the block at zero.
 */
#include "app/key_string.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace Tabrix {

namespace {

constexpr size_t kCountSize = sizeof(int32_t);

int32_t& CountOf(char* text) {
    return *reinterpret_cast<int32_t*>(text - kCountSize);
}

}  // namespace

CKeyString::CKeyString(const char* text) {
    if (text == nullptr)
        return;
    const size_t length = std::strlen(text);
    char* block = static_cast<char*>(std::malloc(length + kCountSize + 1));
    if (block == nullptr)
        throw std::bad_alloc();
    // free needs the block's own start, so Release steps back by kCountSize again.
    m_text = block + kCountSize;
    CountOf(m_text) = 1;
    std::memcpy(m_text, text, length + 1);
}

CKeyString::CKeyString(const CKeyString& other) : m_text(other.m_text) {
    if (m_text != nullptr)
        ++CountOf(m_text);
}

CKeyString& CKeyString::operator=(const CKeyString& other) {
    if (this == &other || m_text == other.m_text)
        return *this;
    // Cannot free the text about to be taken, because the check above has ruled out a shared
    // buffer.
    Release();
    m_text = other.m_text;
    if (m_text != nullptr)
        ++CountOf(m_text);
    return *this;
}

CKeyString::~CKeyString() {
    Release();
}

void CKeyString::Release() {
    if (m_text != nullptr && --CountOf(m_text) == 0)
        std::free(m_text - kCountSize);
    m_text = nullptr;
}

const char* CKeyString::c_str() const {
    return m_text;
}

bool CKeyString::operator<(const CKeyString& other) const {
    // strcmp must not get null; the substitution also makes a key without text equivalent to one
    // made from "".
    return std::strcmp(m_text != nullptr ? m_text : "", other.m_text != nullptr ? other.m_text : "") < 0;
}

}  // namespace Tabrix
