// Fuzz target of GetRecordFieldNoCase: it answers as GetRecordField asked on
// ASCII upper-cased copies of the record and the name.
#include <string>

#include "app/field_record.h"
#include "tabrix_record_input.h"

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
    tabrixfuzz::CheckClosedFieldReader(in, Tabrix::GetRecordFieldNoCase, Upper(in.record), Upper(in.name));
    return 0;
}
