// The input of the Tabrix field-record fuzz targets: one byte of capacity,
// the field name, a NUL, then the record (up to the input's end or its next
// NUL). Name and record sit in heap blocks of their exact size, so a
// sanitizer build catches a read past either.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tabrixfuzz {

inline void Check(bool condition) {
    if (!condition)
        std::abort();
}

struct RecordInput {
    size_t capacity = 0;
    std::string_view name;
    std::string_view record;
    std::unique_ptr<char[]> nameCopy;
    std::unique_ptr<char[]> recordCopy;
};

inline std::unique_ptr<char[]> HeapCopy(std::string_view text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    if (!text.empty())
        std::memcpy(copy.get(), text.data(), text.size());
    return copy;
}

// False when the input is too short to hold a capacity byte.
inline bool Split(const uint8_t* data, size_t size, RecordInput* in) {
    if (size < 1)
        return false;
    in->capacity = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t end = rest.find('\0');
    in->name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    in->record = rest.substr(0, rest.find('\0'));
    in->nameCopy = HeapCopy(in->name);
    in->recordCopy = HeapCopy(in->record);
    return true;
}

// The value of the first "ESC name EM" in the record, up to the next ESC;
// false when either is missing.
inline bool ClosedField(std::string_view record, std::string_view name, std::string_view* value) {
    const std::string pattern = std::string(1, '\x1b') + std::string(name) + '\x19';
    const size_t at = record.find(pattern);
    if (at == std::string_view::npos)
        return false;
    const std::string_view rest = record.substr(at + pattern.size());
    const size_t end = rest.find('\x1b');
    if (end == std::string_view::npos)
        return false;
    *value = rest.substr(0, end);
    return true;
}

// Runs a reader of closed fields (GetRecordField or GetRecordFieldNoCase)
// into a heap block of the input's capacity and checks its answer against
// the first closed field of name in record: found exactly when that field
// exists and fits, copied whole, and a refusal leaves the block untouched.
template <class Reader>
void CheckClosedFieldReader(const RecordInput& in, Reader reader, std::string_view record,
                            std::string_view name) {
    const size_t room = std::max<size_t>(in.capacity, 1);
    auto dest = std::make_unique<char[]>(room);
    std::memset(dest.get(), '#', room);
    const bool found = reader(in.recordCopy.get(), in.nameCopy.get(), dest.get(), in.capacity);
    std::string_view expected;
    const bool closed = ClosedField(record, name, &expected);
    Check(found == (closed && expected.size() < in.capacity));
    if (found) {
        Check(std::string_view(dest.get()) == expected);
    } else {
        Check(std::all_of(dest.get(), dest.get() + room, [](char c) { return c == '#'; }));
    }
}

}  // namespace tabrixfuzz
