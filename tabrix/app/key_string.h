// CKeyString: the key of the program's ordered maps. Copies share one heap
// buffer, a 32-bit reference count followed by the text and its NUL; the
// buffer goes with the last copy. A key made from no text holds none and
// compares as the empty text.
//
// Threads: the count is a plain integer, so a key and its copies are used by
// one thread at a time, or under the lock of the map that holds them.
#pragma once

#include <cstdint>

namespace Tabrix {

class CKeyString {
public:
    explicit CKeyString(const char* text = nullptr);
    CKeyString(const CKeyString& other);
    CKeyString& operator=(const CKeyString& other);
    virtual ~CKeyString();

    // The text; null for a key without text.
    const char* c_str() const;
    // Byte order of the texts, case-sensitive.
    bool operator<(const CKeyString& other) const;

private:
    void Release();

    char* m_text = nullptr;  // points just past the count
};

}  // namespace Tabrix
