// The bytes of one ring in shared memory, shared with the other process, and
// the records that travel through it. Every field is a 32-bit little-endian
// integer, as the processor stores it: both ends run on the same computer.
//
//     0             writer index (the server ring's two writers share it)
//     4             keep-alive tick of the writing process
//     8 + i * 4012  slot i: busy, type, size, 4000 bytes of data
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned SM_RING_SLOTS = 15000;
inline constexpr int SM_RECORD_MAX_BYTES = 4000;

struct SmSlot {
    uint32_t busy;  // 1 while it holds a record not yet consumed
    int32_t type;
    int32_t size;
    char data[SM_RECORD_MAX_BYTES];
};

struct SmRingHeader {
    uint32_t writerIndex;
    uint32_t keepAliveTick;
};

static_assert(offsetof(SmSlot, busy) == 0);
static_assert(offsetof(SmSlot, type) == 4);
static_assert(offsetof(SmSlot, size) == 8);
static_assert(offsetof(SmSlot, data) == 12);
static_assert(sizeof(SmSlot) == 4012);
static_assert(offsetof(SmRingHeader, writerIndex) == 0);
static_assert(offsetof(SmRingHeader, keepAliveTick) == 4);
static_assert(sizeof(SmRingHeader) == 8);

// Bytes of a ring of slots slots: 60,180,008 for the transport's 15000.
inline constexpr size_t SmRingBytes(unsigned slots) {
    return sizeof(SmRingHeader) + static_cast<size_t>(slots) * sizeof(SmSlot);
}
static_assert(SmRingBytes(SM_RING_SLOTS) == 60180008);

// Record types of the client ring (client to listener).
enum SmClientRecord : int32_t {
    SM_REC_DESTROY_TRANSACTION = 1,
    SM_REC_SUBMIT = 2,
    SM_REC_SUBSCRIBE = 3,
    SM_REC_UNSUBSCRIBE = 4,
    SM_REC_CONNECT_SERVICE = 6,
    SM_REC_CONNECT_GATEWAY = 7,
};

// Record types of the server ring (listener to client; record 5 is written by
// the client into its own server ring).
enum SmServerRecord : int32_t {
    SM_REC_CONNECTION_STATUS = 5,
    SM_REC_GATEWAY_CONTEXT_STATUS = 9,
    SM_REC_SUBMIT_RESPONSE = 10,
    SM_REC_SUBSCRIBE_RESPONSE = 11,
    SM_REC_SUBSCRIPTION_DATA = 12,
    SM_REC_UNSUBSCRIBE_RESPONSE = 13,
    SM_REC_TRANSACTION_STATUS = 14,
    SM_REC_SUBSCRIPTION_STATUS = 15,
    SM_REC_SERVICE_CONNECTION_STATUS = 16,
};

// Which ring a reader reads: each direction has its own known records.
enum class SmDirection { CLIENT_RING, SERVER_RING };

// The size a known record of this direction always has, or -1 for a type the
// direction does not know (its decoder traces it).
int SmRecordFixedSize(SmDirection direction, int type);
