/*
 * Packs group memberships, channel memberships and private data into heap blocks, passes each
 * block to a worker's queue, and unpacks it on the other side. Each copy function measures its
 * texts, allocates once and appends the parts through one moving pointer. MirelApiBusEvent::read
 * walks the block with the same kind of pointer, so its order of takes must mirror the order of
 * puts for that id. No tag or total size is stored in the block: the id queued with it is the sole
 * key to its layout.
 */
#include "bus_event_copy.h"

#include <cstdlib>
#include <cstring>

#include "kordo/worker.h"
#include "trace.h"

namespace {

// Used both to measure and to copy, so the size reserved and the bytes written agree for a null
// text too.
const char* Text(const char* text) {
    return text != nullptr ? text : "";
}

// Appends bytes at *at and moves it on.
void Put(char** at, const void* bytes, size_t n) {
    // Private data may be null with a length of 0, and memcpy must not get a null pointer even for
    // zero bytes.
    if (n > 0) {
        std::memcpy(*at, bytes, n);
    }
    *at += n;
}

const char* TakeText(const char** at) {
    // The text is not copied: the result points into the block and lives as long as it does.
    const char* text = *at;
    *at += std::strlen(text) + 1;
    return text;
}

int32_t TakeInt(const char** at) {
    int32_t value = 0;
    std::memcpy(&value, *at, sizeof value);
    *at += sizeof value;
    return value;
}

}  // namespace

void* MirelApiCopyGroupMembership(const char* group, const char* member, int32_t role, int32_t membership) {
    const size_t groupBytes = std::strlen(Text(group)) + 1;
    const size_t memberBytes = std::strlen(Text(member)) + 1;
    // With group "desk" and member "ann" the texts take 5 and 4 bytes, role starts at offset 9,
    // membership at 13, and the block has 17 bytes.
    char* copy = static_cast<char*>(std::malloc(groupBytes + memberBytes + 2 * sizeof(int32_t)));
    if (copy != nullptr) {
        char* at = copy;
        Put(&at, Text(group), groupBytes);
        Put(&at, Text(member), memberBytes);
        Put(&at, &role, sizeof role);
        Put(&at, &membership, sizeof membership);
    }
    return copy;
}

void* MirelApiCopyChannelMembership(const char* peer, int32_t role, int32_t membership) {
    const size_t peerBytes = std::strlen(Text(peer)) + 1;
    char* copy = static_cast<char*>(std::malloc(peerBytes + 2 * sizeof(int32_t)));
    if (copy != nullptr) {
        char* at = copy;
        Put(&at, Text(peer), peerBytes);
        Put(&at, &role, sizeof role);
        Put(&at, &membership, sizeof membership);
    }
    return copy;
}

void* MirelApiCopyPrivateData(const char* peer, int32_t messageType, const void* data, int32_t length) {
    // Done before the sizes are computed: a negative length cast to size_t would become huge. The
    // corrected length is also the one stored.
    if (length < 0 || data == nullptr) {
        length = 0;
    }
    const size_t peerBytes = std::strlen(Text(peer)) + 1;
    const size_t dataBytes = static_cast<size_t>(length);
    // Peer "ab" with 3 data bytes needs 3 + 8 + 3 + 1 = 15 bytes.
    char* copy = static_cast<char*>(std::malloc(peerBytes + 2 * sizeof(int32_t) + dataBytes + 1));
    if (copy != nullptr) {
        char* at = copy;
        Put(&at, Text(peer), peerBytes);
        Put(&at, &messageType, sizeof messageType);
        Put(&at, &length, sizeof length);
        Put(&at, data, dataBytes);
        *at = '\0';
    }
    return copy;
}

// Needs a non-null copy built for this very id, as nothing here checks bounds. Fields the event
// kind does not carry keep their former values.
bool MirelApiBusEvent::read(int id, const void* copy) {
    const char* at = static_cast<const char*>(copy);
    switch (id) {
        case MIRELAPI_BUS_EVENT_GROUP_MEMBERSHIP:
            group = TakeText(&at);
            peer = TakeText(&at);
            role = TakeInt(&at);
            membership = TakeInt(&at);
            return true;
        case MIRELAPI_BUS_EVENT_CHANNEL_MEMBERSHIP:
            peer = TakeText(&at);
            role = TakeInt(&at);
            membership = TakeInt(&at);
            return true;
        case MIRELAPI_BUS_EVENT_PRIVATE_DATA:
            peer = TakeText(&at);
            messageType = TakeInt(&at);
            length = TakeInt(&at);
            // With length 0 this points at the closing NUL, so data is an empty text and not null.
            data = at;
            return true;
        default:
            return false;
    }
}

void MirelApiQueueBusEvent(Kordo::CInterThreadMsg& worker, int id, void* copy, const char* operation) {
    if (copy == nullptr) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "", "malloc() failed [%s]", operation);
        return;
    }
    const int rc = worker.QueueMessage(id, copy, nullptr);
    if (rc != 0) {
        MirelApiTrace(MIRELAPI_TRACE_ERROR, "", "QueueMessage() Failed with error[%d] [%s]", rc, operation);
        // The block is released here for -1 alone; after another error it is left untouched, since
        // freeing a block the worker may still handle would free it twice.
        if (rc == -1) {
            std::free(copy);  // never queued
        }
    }
}
