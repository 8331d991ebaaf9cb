// Reference-counted string buffers: CAutoPmsz owns a writable buffer,
// CAutoPcsz a read-only one. Copies share one buffer and count their shares;
// the last owner frees it. A writer that asks for a buffer with New never
// changes one that another owner still shares: it gets a fresh one.
//
// The count is a 32-bit atomic kept in the 4 bytes in front of the text, in
// the same allocation, so a buffer is only 4-byte aligned: fit for text, not
// for wider data.
//
// Sharing between threads is safe for the count; the contents of a shared
// buffer are not guarded.
#pragma once

#include "kordo/export.h"
#include "kordo/ilog.h"

namespace Kordo {

// The common base: the buffer (or null), its capacity in bytes (for a copied
// text its length + 1) and the optional logger for allocation failures.
class KORDO_API CAutoPsz {
public:
    virtual ~CAutoPsz();

    bool IsNull() const { return m_pText == nullptr; }
    long Size() const { return m_size; }
    // Gives up this object's share, freeing the allocation when no owner is
    // left, and forgets the buffer (null, size 0) in every case.
    void Release();

protected:
    explicit CAutoPsz(CILog* log = nullptr) : m_pText(nullptr), m_size(0), m_pLog(log) {}
    // Shares other's buffer and takes over its size and log.
    CAutoPsz(const CAutoPsz& other);
    // Gives up the own buffer for a share of other's, with its size and log;
    // safe when both already share one buffer, including self-assignment.
    CAutoPsz& operator=(const CAutoPsz& other);

    char* m_pText;
    long m_size;
    CILog* m_pLog;
};

class KORDO_API CAutoPmsz : public CAutoPsz {
public:
    explicit CAutoPmsz(CILog* log = nullptr) : CAutoPsz(log) {}
    CAutoPmsz(const CAutoPmsz& other) = default;
    CAutoPmsz& operator=(const CAutoPmsz& other) = default;

    // Makes this object the only owner of a writable buffer of at least n
    // bytes and returns it; the contents are not initialised. Keeps the own
    // allocation when it is large enough and not shared. Null when n is
    // negative, too large or cannot be allocated: the object is then left
    // without a buffer and the failure goes to the log.
    char* New(long n);
    // Replaces the contents by a copy of text with its NUL (size: length + 1);
    // a null text releases the buffer. On allocation failure the object is
    // left without a buffer.
    CAutoPmsz& New(const char* text);

    operator char*() { return m_pText; }
};

class KORDO_API CAutoPcsz : public CAutoPsz {
public:
    CAutoPcsz() = default;
    CAutoPcsz(const CAutoPcsz& other) = default;
    CAutoPcsz(const CAutoPmsz& other) : CAutoPsz(other) {}
    CAutoPcsz& operator=(const CAutoPcsz& other) = default;
    CAutoPcsz& operator=(const CAutoPmsz& other) {
        CAutoPsz::operator=(other);
        return *this;
    }

    operator const char*() const { return m_pText; }
};

}  // namespace Kordo
