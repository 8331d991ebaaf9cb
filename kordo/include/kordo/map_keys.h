// Keys of Kordo's hash maps and the hash of every key type the map accepts.
//
// CHashMap<KEY, ARG_KEY, ...> hashes the looked-up ARG_KEY with the HashKey
// overload below and compares it with the stored KEY through KEY == ARG_KEY.
// The usual pairs are:
//   int, int                     identifiers
//   T*, T*                       objects
//   CSzMapKey, const char*       names (the shared, reference-counted text)
//   CSSzMapKey, const char*      short names held in place (at most 64 chars)
//   CBinaryMapKey, const CBinaryMapKey&   byte strings
//
// Null texts: a null const char* counts as the empty text "" everywhere here,
// in HashKey and in every comparison. A map with CSzMapKey keys therefore
// files a null key and "" under the same entry; nothing ever dereferences a
// null text.
#pragma once

#include <cstdint>

#include "kordo/export.h"

namespace Kordo {

// An identifier's 32 bits as unsigned, shifted right by 4: sixteen
// consecutive identifiers share one hash.
inline unsigned HashKey(int key) {
    return static_cast<unsigned>(key) >> 4;
}

// The low 32 bits of the address as a signed integer, shifted right by 4 with
// the sign, so addresses whose bit 31 is set give ones in the top four bits.
// The upper half of a 64-bit address does not take part.
template <class T>
inline unsigned HashKey(T* key) {
    const auto low = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)));
    return static_cast<unsigned>(low >> 4);
}

// h = h * 33 + c over the characters up to the NUL, each character taken as a
// signed 8-bit value, from h = 0, modulo 2^32. "abc" gives 108966. A null
// text hashes as "" (0).
inline unsigned HashKey(const char* text) {
    unsigned h = 0;
    if (text != nullptr) {
        for (const char* p = text; *p != '\0'; ++p) {
            h = h * 33 + static_cast<unsigned>(static_cast<int>(static_cast<signed char>(*p)));
        }
    }
    return h;
}
// A modifiable text hashes as its characters, never as its address.
inline unsigned HashKey(char* text) {
    return HashKey(static_cast<const char*>(text));
}

// A reference-counted, immutable text: copies share the characters, and the
// last owner frees them. The 32-bit count lives in the 4 bytes in front of the
// text, in the same allocation, and is changed only atomically, so copies of
// one key may be made and destroyed on different threads. A single CSzMapKey
// object is not synchronised.
//
// An empty key (made from null, or whose text could not be allocated) has a
// null c_str() and Size() 0; it compares equal to "" and to null. A key made
// from "" has the text "" and Size() 1.
class KORDO_API CSzMapKey {
public:
    CSzMapKey() = default;
    // Copies the text. Deliberately implicit: a const char* stands for a key.
    CSzMapKey(const char* text);
    CSzMapKey(const CSzMapKey& other);
    // Shares the other's text; safe when other is this key or shares its text.
    CSzMapKey& operator=(const CSzMapKey& other);
    virtual ~CSzMapKey();

    const char* c_str() const { return m_pText; }
    operator const char*() const { return m_pText; }
    // Length of the text plus 1; 0 for an empty key.
    unsigned Size() const { return m_size; }

    // Byte-wise equality, as strcmp() == 0.
    bool operator==(const char* text) const;
    // Byte-wise order, bytes compared as unsigned values, as strcmp() < 0.
    bool operator<(const CSzMapKey& other) const;

private:
    void Release();

    char* m_pText = nullptr;
    unsigned m_size = 0;
};

// A short text held in place: at most 64 characters and the NUL; a longer text
// is cut to its first 64 characters. Copies copy all 65 bytes.
class KORDO_API CSSzMapKey {
public:
    static constexpr unsigned MaxLength = 64;

    CSSzMapKey();
    CSSzMapKey(const char* text);
    CSSzMapKey(const CSSzMapKey& other) = default;
    CSSzMapKey& operator=(const CSSzMapKey& other) = default;
    virtual ~CSSzMapKey();

    const char* c_str() const { return m_text; }
    operator const char*() const { return m_text; }

    bool operator==(const char* text) const;
    bool operator<(const CSSzMapKey& other) const;

private:
    char m_text[MaxLength + 1];
};

// A key that hashes and compares itself.
class KORDO_API CHashKey {
public:
    virtual ~CHashKey();
    virtual unsigned Hash() const = 0;
    virtual bool operator==(const CHashKey& other) const = 0;
};

inline unsigned HashKey(const CHashKey& key) {
    return key.Hash();
}

// An owned copy of a byte string. The copy is allocated with one spare byte
// beyond the size, which is left unset. A key whose bytes could not be
// allocated, or made from null data, is empty.
class KORDO_API CBinaryMapKey : public CHashKey {
public:
    CBinaryMapKey() = default;
    CBinaryMapKey(const void* data, unsigned size);
    CBinaryMapKey(const CBinaryMapKey& other);
    // Copies the other's bytes; safe when other is this key.
    CBinaryMapKey& operator=(const CBinaryMapKey& other);
    ~CBinaryMapKey() override;

    // h = h * 33 + b over the bytes, each taken as a signed 8-bit value, from
    // h = 0; 0 for an empty key.
    unsigned Hash() const override;
    // Equal sizes and equal bytes; a key of any other class is never equal.
    bool operator==(const CHashKey& other) const override;
    // The same between two binary keys; without it C++20's reversed
    // candidates make key == key ambiguous.
    bool operator==(const CBinaryMapKey& other) const {
        return CBinaryMapKey::operator==(static_cast<const CHashKey&>(other));
    }

private:
    void Assign(const void* data, unsigned size);

    unsigned char* m_pData = nullptr;
    unsigned m_size = 0;
};

}  // namespace Kordo
