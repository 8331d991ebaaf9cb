// Fuzz target of the decoders of the shared-memory client and listener
// objects: every input is one record as another process could leave it in
// a slot, handed to the client's decoder (server ring records) or to the
// listener's (client ring records). Every callback reads what it is given
// in full (checking_events.h), so a text left unterminated or a byte count
// past the record shows under a sanitizer.
//
// Input: u8 flags (bit 0: the listener decodes; bit 1: the record keeps the
// input's own length instead of its type's), u8 type, then the record, cut
// or padded with zeros to its length (at most 4000 bytes).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../sharedmem/api_instance_sm.h"
#include "../sharedmem/listener_instance_sm.h"
#include "checking_events.h"
#include "trace.h"
#include "trace_sink.h"

namespace {

struct Objects {
    Objects() {
        MirelApiStoreTraceLevel(MIRELAPI_TRACE_DETAILED);
        MirelApiStoreTraceCallback(&fuzzinput::SinkTrace);
    }
    fuzzinput::CheckingEvents events;
    CMirelApiInstanceSM client{&events};
    CMirelApiListenerInstanceSM listener{1, &events};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Objects* const objects = new Objects();  // its threads may run at exit
    if (size < 2) {
        return 0;
    }
    const bool listenerSide = (data[0] & 1) != 0;
    const bool ownLength = (data[0] & 2) != 0;
    const int type = data[1];
    const SmDirection direction = listenerSide ? SmDirection::CLIENT_RING : SmDirection::SERVER_RING;
    const int fixed = SmRecordFixedSize(direction, type);
    const size_t given = size - 2;
    const size_t length =
        std::min<size_t>(ownLength || fixed < 0 ? given : static_cast<size_t>(fixed), SM_RECORD_MAX_BYTES);
    // A heap block of the record's exact length, as the reader's copy.
    std::vector<char> record(length);
    if (const size_t copied = std::min(length, given); copied > 0) {
        std::memcpy(record.data(), data + 2, copied);
    }
    const void* bytes = record.empty() ? nullptr : record.data();
    if (listenerSide) {
        objects->listener.ProcessServerData(1, type, bytes, static_cast<int>(length));
    } else {
        objects->client.ProcessServerData(type, bytes, static_cast<int>(length));
    }
    return 0;
}
