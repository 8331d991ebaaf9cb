// Fuzz target of GetRecordField: the value it returns is the record's first
// closed field of that name, it fits the capacity, and a refusal leaves the
// destination untouched.
#include <algorithm>
#include <cstring>

#include "app/field_record.h"
#include "tabrix_record_input.h"

using tabrixfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tabrixfuzz::RecordInput in;
    if (!tabrixfuzz::Split(data, size, &in))
        return 0;
    const size_t room = std::max<size_t>(in.capacity, 1);
    auto dest = std::make_unique<char[]>(room);
    std::memset(dest.get(), '#', room);
    const bool found =
        Tabrix::GetRecordField(in.recordCopy.get(), in.nameCopy.get(), dest.get(), in.capacity);
    std::string_view expected;
    const bool closed = tabrixfuzz::ClosedField(in.record, in.name, &expected);
    Check(found == (closed && expected.size() < in.capacity));
    if (found) {
        Check(std::string_view(dest.get()) == expected);
    } else {
        Check(std::all_of(dest.get(), dest.get() + room, [](char c) { return c == '#'; }));
    }
    return 0;
}
