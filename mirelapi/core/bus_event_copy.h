// The copies in which MirelApi's bus event handlers hand membership events
// and private data from the bus library's threads to their own worker: one
// heap block per event, texts with their NUL and 32-bit integers in the
// machine's byte order packed one after the other, so the integers are
// unaligned and read back with memcpy. Private data keeps one NUL after its
// bytes, so ASCII data reaches the application as a terminated text.
//
// The block is made with malloc and freed by the worker with free once it
// has handled the event (MirelApiBusEvent::read takes no ownership).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kordo {
class CInterThreadMsg;
}

// Worker message ids.
inline constexpr int MIRELAPI_BUS_EVENT_GROUP_MEMBERSHIP = 8;
inline constexpr int MIRELAPI_BUS_EVENT_CHANNEL_MEMBERSHIP = 9;
inline constexpr int MIRELAPI_BUS_EVENT_PRIVATE_DATA = 11;

// One event read back from its copy; the pointers point into the copy.
struct MirelApiBusEvent {
    const char* group = nullptr;  // group membership only
    const char* peer = nullptr;   // the member, or the channel's peer
    int32_t role = 0;             // memberships
    int32_t membership = 0;       // memberships: 1 joined, 0 left
    int32_t messageType = 0;      // private data
    int32_t length = 0;           // private data
    const char* data = nullptr;   // private data, NUL after the last byte

    // Reads the copy of an event queued with id; false for another id.
    bool read(int id, const void* copy);
};

// The copies; null when no memory could be had. Null texts count as "".
void* MirelApiCopyGroupMembership(const char* group, const char* member, int32_t role, int32_t membership);
void* MirelApiCopyChannelMembership(const char* peer, int32_t role, int32_t membership);
// A negative length counts as 0; null data needs length 0.
void* MirelApiCopyPrivateData(const char* peer, int32_t messageType, const void* data, int32_t length);

// Queues a copy made by one of the functions above to a handler's worker as
// id. operation names the handler's callback in the traces, e.g.
// "CMirelApiBusReceiverEventHandler::onPrivateData()": a null copy is traced
// as a failed malloc, a refused queue with its error, and the copy freed.
void MirelApiQueueBusEvent(Kordo::CInterThreadMsg& worker, int id, void* copy, const char* operation);
