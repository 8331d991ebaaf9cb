// The field record: the text in which every application message of the
// program carries its fields. Each field is ESC (0x1B), the name, EM (0x19)
// and the value; one ESC closes the record:
//
//     ESC name1 EM value1 ESC name2 EM value2 ESC
//
// There is no escaping, so names and values never hold ESC, EM or NUL; the
// writer refuses them. Readers search by name; the three readers differ in
// how they match and where a value may end, and each is used where its
// difference matters.
//
// Threads: the functions keep no state; a CRecordWriter belongs to one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tabrix {

inline constexpr char kFieldStart = 0x1B;  // ESC
inline constexpr char kNameEnd = 0x19;     // EM

// Writes a record into a caller's buffer of a fixed size. Each Add appends
// one field, Close the final ESC; every call keeps room for the final ESC
// and the NUL, and refuses (false, the record left as it was) what does not
// fit, or a name or value holding ESC or EM.
class CRecordWriter {
public:
    CRecordWriter(char* buffer, size_t size);

    bool Add(const char* name, const char* value);
    bool Add(const char* name, int32_t value);
    bool Close();

    const char* Record() const { return m_buffer; }
    // The record's length without its NUL.
    size_t Length() const { return m_length; }

private:
    char* m_buffer;
    size_t m_size;
    size_t m_length = 0;
};

// The value of the first field "ESC name EM" (case-sensitive), up to the next
// ESC. True when an ESC follows the value and the value is shorter than
// capacity: it is copied to dest with its NUL. Otherwise false, dest
// untouched.
bool GetRecordField(const char* record, const char* name, char* dest, size_t capacity);

// As GetRecordField on upper-cased (ASCII) copies of record and name: the
// name matches in any letter case, and the value comes back upper-cased.
bool GetRecordFieldNoCase(const char* record, const char* name, char* dest, size_t capacity);

// The value of the first occurrence of "name EM" (case-sensitive), when that
// occurrence stands at the start of the record or right after an ESC (else
// the field counts as absent; no later occurrence is looked at). The value
// runs up to the next ESC or the end of the text. *value is set to null
// first; on a match it receives a heap copy, to be released with
// ZelXUtil_freeValue, and the result is true.
bool ZelXUtil_getValue(const char* record, const char* name, char** value);
// Releases a copy from ZelXUtil_getValue; null is accepted. Always true.
bool ZelXUtil_freeValue(char* value);

}  // namespace Tabrix
