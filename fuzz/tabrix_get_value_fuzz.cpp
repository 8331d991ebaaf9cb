// Fuzz target of ZelXUtil_getValue: only the first "name EM" counts, and
// only at the record's start or right after an ESC; the copy it returns is
// the text from there to the next ESC or the end, and is freed again.
#include <string_view>

#include "app/field_record.h"
#include "tabrix_record_input.h"

using tabrixfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tabrixfuzz::RecordInput in;
    if (!tabrixfuzz::Split(data, size, &in))
        return 0;
    char* value = reinterpret_cast<char*>(&in);  // must be reset to null
    const bool found = Tabrix::ZelXUtil_getValue(in.recordCopy.get(), in.nameCopy.get(), &value);

    const std::string pattern = std::string(in.name) + '\x19';
    const size_t at = in.record.find(pattern);
    const bool expected = at != std::string_view::npos && (at == 0 || in.record[at - 1] == '\x1b');
    Check(found == expected);
    if (found) {
        std::string_view rest = in.record.substr(at + pattern.size());
        rest = rest.substr(0, rest.find('\x1b'));
        Check(value != nullptr && std::string_view(value) == rest);
    } else {
        Check(value == nullptr);
    }
    Check(Tabrix::ZelXUtil_freeValue(value));
    return 0;
}
