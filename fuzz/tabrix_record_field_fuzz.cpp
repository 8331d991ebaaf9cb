// Fuzz target of GetRecordField: the value it returns is the record's first
// closed field of that name, it fits the capacity, and a refusal leaves the
// destination untouched.
#include "app/field_record.h"
#include "tabrix_record_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tabrixfuzz::RecordInput in;
    if (!tabrixfuzz::Split(data, size, &in))
        return 0;
    tabrixfuzz::CheckClosedFieldReader(in, Tabrix::GetRecordField, in.record, in.name);
    return 0;
}
