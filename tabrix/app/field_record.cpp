/*
 * Builds and searches delimited text records with plain C string scans. The writer keeps m_length
 * as the offset of the next byte, so fields follow one another until Close adds the last
 * separator. Two readers share CopyClosedField and fill the caller's buffer, while the third
 * allocates its result. An exception inside a reader, such as a failed allocation, becomes an
 * error line in the program log and a false result.
 */
#include "app/field_record.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/log.h"

namespace Tabrix {

namespace {

bool HoldsSeparator(const char* text) {
    return std::strchr(text, kFieldStart) != nullptr || std::strchr(text, kNameEnd) != nullptr;
}

// Changes only a to z, whatever the locale; other bytes pass through and the length stays the
// same.
std::string UpperAscii(const char* text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// The reader shared by GetRecordField and GetRecordFieldNoCase.
bool CopyClosedField(const char* record, const std::string& name, char* dest, size_t capacity) {
    // The leading ESC ties the match to a whole name: a search for "ID" does not stop at a field
    // called "GRID".
    const std::string pattern = std::string(1, kFieldStart) + name + kNameEnd;
    const char* found = std::strstr(record, pattern.c_str());
    if (found == nullptr)
        return false;
    const char* value = found + pattern.size();
    // A value without a following ESC is refused, so a record cut off in its last field does not
    // yield a partial value.
    const char* end = std::strchr(value, kFieldStart);
    if (end == nullptr)
        return false;
    const size_t length = static_cast<size_t>(end - value);
    // Equality fails too, because the NUL needs a byte: an 8-character value needs a capacity of
    // 9.
    if (length >= capacity)
        return false;
    std::memcpy(dest, value, length);
    dest[length] = '\0';
    return true;
}

}  // namespace

CRecordWriter::CRecordWriter(char* buffer, size_t size) : m_buffer(buffer), m_size(size) {
    if (m_buffer != nullptr && m_size > 0)
        m_buffer[0] = '\0';
}

bool CRecordWriter::Add(const char* name, const char* value) {
    if (m_buffer == nullptr || name == nullptr || value == nullptr || HoldsSeparator(name) ||
        HoldsSeparator(value))
        return false;
    const size_t nameLength = std::strlen(name);
    const size_t valueLength = std::strlen(value);
    // The field, then room for the closing ESC and the NUL.
    const size_t needed = m_length + 2 + nameLength + valueLength + 2;
    // For a first field "ID" with value "7", needed is 0 + 2 + 2 + 1 + 2 = 7, so a 7-byte buffer
    // is just enough and m_length becomes 5.
    if (needed > m_size)
        return false;
    // Starts on the NUL left by the constructor or the previous Add and overwrites it, which joins
    // the fields into one string.
    char* at = m_buffer + m_length;
    *at++ = kFieldStart;
    std::memcpy(at, name, nameLength);
    at += nameLength;
    *at++ = kNameEnd;
    std::memcpy(at, value, valueLength);
    at += valueLength;
    *at = '\0';
    m_length = static_cast<size_t>(at - m_buffer);
    return true;
}

bool CRecordWriter::Add(const char* name, int32_t value) {
    // The longest int32_t text, "-2147483648", takes 12 bytes with its NUL.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return Add(name, text);
}

bool CRecordWriter::Close() {
    // The first Close after a successful Add has room, since Add reserved these two bytes. An
    // empty record still needs a buffer of at least 2 bytes.
    if (m_buffer == nullptr || m_length + 2 > m_size)
        return false;
    m_buffer[m_length++] = kFieldStart;
    m_buffer[m_length] = '\0';
    return true;
}

bool GetRecordField(const char* record, const char* name, char* dest, size_t capacity) {
    try {
        if (record == nullptr || name == nullptr || dest == nullptr)
            return false;
        return CopyClosedField(record, name, dest, capacity);
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "GetRecordField(): Handled Exception");
        return false;
    }
}

bool GetRecordFieldNoCase(const char* record, const char* name, char* dest, size_t capacity) {
    try {
        if (record == nullptr || name == nullptr || dest == nullptr)
            return false;
        return CopyClosedField(UpperAscii(record).c_str(), UpperAscii(name), dest, capacity);
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "GetRecordFieldNoCase(): Handled Exception");
        return false;
    }
}

bool ZelXUtil_getValue(const char* record, const char* name, char** value) {
    try {
        if (value == nullptr)
            return false;
        *value = nullptr;
        if (record == nullptr || name == nullptr)
            return false;
        const std::string pattern = std::string(name) + kNameEnd;
        const char* found = std::strstr(record, pattern.c_str());
        // Testing for the record's start first keeps found[-1] inside the text. If "GRID" precedes
        // "ID", a search for "ID" hits the tail of "GRID", sees 'R' before it and returns false.
        if (found == nullptr || (found != record && found[-1] != kFieldStart))
            return false;
        const char* start = found + pattern.size();
        const char* end = std::strchr(start, kFieldStart);
        const size_t length = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
        // Allocated with new[], which is why the release must go through ZelXUtil_freeValue and
        // its delete[], not through free.
        char* copy = new char[length + 1];
        std::memcpy(copy, start, length);
        copy[length] = '\0';
        *value = copy;
        return true;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "ZelXUtil_getValue(): Handled Exception");
        return false;
    }
}

bool ZelXUtil_freeValue(char* value) {
    try {
        delete[] value;
    } catch (...) {
        LogFormatted(kLogError, kEventIdNone, "%s", "ZelXUtil_freeValue(): Handled Exception");
    }
    return true;
}

}  // namespace Tabrix
