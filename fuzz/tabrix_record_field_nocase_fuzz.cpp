// Fuzz target of GetRecordFieldNoCase: it answers as GetRecordField asked on
// ASCII upper-cased copies of the record and the name.
#include <algorithm>
#include <cstring>
#include <string>

#include "app/field_record.h"
#include "tabrix_record_input.h"

using tabrixfuzz::Check;

namespace {

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tabrixfuzz::RecordInput in;
    if (!tabrixfuzz::Split(data, size, &in))
        return 0;
    const size_t room = std::max<size_t>(in.capacity, 1);
    auto dest = std::make_unique<char[]>(room);
    std::memset(dest.get(), '#', room);
    const bool found =
        Tabrix::GetRecordFieldNoCase(in.recordCopy.get(), in.nameCopy.get(), dest.get(), in.capacity);
    const std::string record = Upper(in.record);
    std::string_view expected;
    const bool closed = tabrixfuzz::ClosedField(record, Upper(in.name), &expected);
    Check(found == (closed && expected.size() < in.capacity));
    if (found) {
        Check(std::string_view(dest.get()) == expected);
    } else {
        Check(std::all_of(dest.get(), dest.get() + room, [](char c) { return c == '#'; }));
    }
    return 0;
}
