// Fuzz target of the shared-memory ring reader: every input is what another
// process could leave in a ring. It gives the server ring's shared writer
// index, the keep-alive tick and the contents of the client ring's slots
// from slot 1 on; the listener's reader then drains the ring, checks the
// writer's tick, and the listener's writer sends one record past the shared
// index. Whatever the slots hold, every record handed on must lie within its
// slot, and every slot the reader took must be free afterwards.
//
// Input: u32 writer index, u32 tick, then per slot u32 busy, i32 type,
// i32 size, u16 length and length bytes of data (all little-endian), from
// the slot after the last one the reader took.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../sharedmem/ring.h"
#include "trace.h"
#include "trace_sink.h"

namespace {

constexpr unsigned kSlots = 16;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

class Owner : public CIPC_SM_ListenerOwner {
public:
    bool addReceiver(int, CIPC_SM_ServerReceiver*) override { return false; }
    void addSender(int, CIPC_SM_ServerSender*) override {}
    void onListenerConnection(int, int, int) override {}
    void ProcessServerData(int, int, const void* data, int size) override {
        Check(size >= 0 && size <= SM_RECORD_MAX_BYTES && (size == 0 || data != nullptr));
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        for (int i = 0; i < size; ++i) {
            sum += bytes[i];  // every byte handed on is readable
        }
    }
    void KeepAliveTimeout(CIPC_SM_ServerReceiver*, int) override {}
    void UpdateKeepAlive() override {}

    unsigned sum = 0;
};

// One connection's two rings of this process, made once.
struct Rings {
    Rings() {
        MirelApiStoreTraceLevel(MIRELAPI_TRACE_DETAILED);
        MirelApiStoreTraceCallback(&fuzzinput::SinkTrace);
        const std::string name = "fuzz" + std::to_string(::getpid()) + "_1";
        Check(reader.Connect(name.c_str(), kSlots) == 0 && writer.Connect(name.c_str(), kSlots) == 0);
        // Nothing of them outlives a crash.
        for (const char* object : {"_client", "_client_SharedMemEvent", "_client_SharedMemCS", "_server",
                                   "_server_SharedMemEvent", "_server_SharedMemCS"}) {
            char full[SM_NAME_BYTES];
            SmObjectName(full, (name + object).c_str());
            SmUnlink(full);
        }
    }
    Owner owner;
    CIPC_SM_ServerReceiver reader{1, &owner};
    CIPC_SM_ServerSender writer;
    unsigned readerIndex = 0;
};

template <class T>
bool Take(const uint8_t*& data, size_t& size, T* out) {
    if (size < sizeof(T)) {
        return false;
    }
    std::memcpy(out, data, sizeof(T));
    data += sizeof(T);
    size -= sizeof(T);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rings* const rings = new Rings();
    SmSlot* slots = rings->reader.Slots();
    SmRingHeader* header = rings->writer.Header();
    std::memset(slots, 0, kSlots * sizeof(SmSlot));
    std::memset(rings->writer.Slots(), 0, kSlots * sizeof(SmSlot));

    uint32_t writerIndex = 0;
    uint32_t tick = 0;
    Take(data, size, &writerIndex);
    Take(data, size, &tick);
    header->writerIndex = writerIndex;
    rings->reader.Header()->keepAliveTick = tick;
    // The reader goes on from where the last input left it.
    for (unsigned i = 1; i <= kSlots; ++i) {
        SmSlot& slot = slots[(rings->readerIndex + i) % kSlots];
        uint32_t busy = 0;
        int32_t type = 0;
        int32_t recordSize = 0;
        uint16_t length = 0;
        if (!Take(data, size, &busy) || !Take(data, size, &type) || !Take(data, size, &recordSize) ||
            !Take(data, size, &length)) {
            break;
        }
        const size_t copied = std::min<size_t>({length, size, sizeof slot.data});
        std::memcpy(slot.data, data, copied);
        data += copied;
        size -= copied;
        slot.type = type;
        slot.size = recordSize;
        slot.busy = busy;
    }

    SmSlot* next = nullptr;
    unsigned found = 0;
    while (rings->reader.GetMessage(next) == 0) {
        Check(next >= slots && next < slots + kSlots);
        rings->reader.ProcessData(next);
        Check(next->busy == 0);
        Check(++found <= kSlots);
    }
    // The reader stops at the first free slot; what lies behind it waits
    // for the writer's next records, as in any ring.
    rings->readerIndex = (rings->readerIndex + found) % kSlots;
    rings->reader.CheckKeepAlive();

    const char record[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    const int sent = rings->writer.Send(SM_REC_TRANSACTION_STATUS, record, sizeof record);
    Check(sent == 0);
    Check(header->writerIndex < kSlots);
    return 0;
}
