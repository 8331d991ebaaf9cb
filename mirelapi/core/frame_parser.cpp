/*
 * Splits a received frame into its fields, working inside the frame's own buffer. ParseFrameBody
 * reads the type, gets that type's field plan from LayoutOf, then reads the fixed longs, checks
 * the leading value, cuts out the strings and reads what follows the delimiter, stopping at the
 * first fault. The strings and data it returns point into the frame, so they are good only while
 * that buffer is neither freed nor reused. The other functions turn a fault or a type into text,
 * or decide whether a receiver takes a type.
 */
#include "frame_parser.h"

#include <cstring>

#include "message.h"

namespace {

// Which fixed long carries a value that is range-checked before the strings.
enum LeadCheck { NO_CHECK, CHECK_REPLY, CHECK_STATUS, CHECK_CHAIN };
// What follows the delimiter.
enum Trailer { NO_TRAILER, STATUS_TRAILER, DATA_TRAILER };

// The field plan of one message type. longs may not exceed 3, the size of the array in
// ParseFrameBody, and the strings array of the body must hold the largest count used, which is 5.
struct Layout {
    int longs;  // fixed longs at frame offsets 5, 9 and 13
    LeadCheck check;
    int strings;
    Trailer trailer;
};

// Fills the layout only when it returns true, so the caller must not read it after false. A type
// without a case here is reported as unknown by ParseFrameBody.
bool LayoutOf(int type, Layout* layout) {
    switch (type) {
        case MIRELAPI_MSG_CONTEXT_ACTIV_Q:
            *layout = {0, NO_CHECK, 3, NO_TRAILER};
            return true;
        case MIRELAPI_MSG_SERVICE_OP_STATUS:
            *layout = {0, NO_CHECK, 5, STATUS_TRAILER};
            return true;
        case MIRELAPI_MSG_CONTEXT_STATUS:
            *layout = {0, NO_CHECK, 2, STATUS_TRAILER};
            return true;
        // Example with a 5-byte header and a length of 20: the long is at 5 to 8, a marker at 9,
        // the string "AB" at 10 and 11, the delimiter at 12, the data type at 13 to 16 and three
        // data bytes from 17.
        case MIRELAPI_MSG_SUBMIT_Q:
        case MIRELAPI_MSG_SUBSCRIBE_Q:
        case MIRELAPI_MSG_SUBSCRIBE_DATA:
        case MIRELAPI_MSG_INQUIRE_Q:
            *layout = {1, NO_CHECK, 1, DATA_TRAILER};
            return true;
        // The three longs are id, reply and replyCode, in that order; only reply is range-checked.
        case MIRELAPI_MSG_SUBMIT_RESP:
        case MIRELAPI_MSG_SUBSCRIBE_RESP:
        case MIRELAPI_MSG_UNSUBSCRIBE_RESP:
        case MIRELAPI_MSG_INQUIRE_RESP:
            *layout = {3, CHECK_REPLY, 2, DATA_TRAILER};
            return true;
        case MIRELAPI_MSG_INQUIRE_DATA:
            *layout = {2, CHECK_CHAIN, 1, DATA_TRAILER};
            return true;
        case MIRELAPI_MSG_TID_STATUS:
        case MIRELAPI_MSG_SID_STATUS:
            *layout = {2, CHECK_STATUS, 0, NO_TRAILER};
            return true;
        case MIRELAPI_MSG_SERVICE_CONN_STATUS:
            *layout = {1, CHECK_STATUS, 0, NO_TRAILER};
            return true;
        case MIRELAPI_MSG_DESTROY_TID:
        case MIRELAPI_MSG_UNSUBSCRIBE_Q:
        case MIRELAPI_MSG_KEEP_ALIVE_Q:
        case MIRELAPI_MSG_KEEP_ALIVE_A:
            *layout = {1, NO_CHECK, 0, NO_TRAILER};
            return true;
        case MIRELAPI_MSG_ENABLE_COMPRESSION:
            *layout = {0, NO_CHECK, 0, NO_TRAILER};
            return true;
        default:
            return false;
    }
}

bool ValidStatus(int32_t v) {
    return v >= 0 && v <= 4;
}
bool ValidChain(int32_t v) {
    return v >= 0 && v <= 3;
}
// Serves both the reply and the data type, which accept the same two values.
bool ValidZeroOrOne(int32_t v) {
    return v == 0 || v == 1;
}

}  // namespace

// Returns string literals, so the caller never frees the result. There is no default case; a value
// outside the enumeration falls through to the empty text at the end.
const char* MirelApiFrameFaultText(MirelApiFrameFault fault) {
    switch (fault) {
        case MIRELAPI_FRAME_OK:
            return "";
        case MIRELAPI_FRAME_INVALID_MESSAGE:
            return "Invalid message";
        case MIRELAPI_FRAME_INVALID_REPLY:
            return "Invalid reply!";
        case MIRELAPI_FRAME_INVALID_DATATYPE:
            return "Invalid dataType!";
        case MIRELAPI_FRAME_INVALID_STATUS:
            return "Invalid status!";
        case MIRELAPI_FRAME_INVALID_CHAIN:
            return "Invalid chain!";
        case MIRELAPI_FRAME_UNKNOWN_TYPE:
            return "Unknowm message";
    }
    return "";
}

// An unknown type also yields a usable name, so the result is never null.
const char* MirelApiFrameHandlerName(int type) {
    switch (type) {
        case MIRELAPI_MSG_CONTEXT_ACTIV_Q:
            return "onGatewayContextActivationRequest";
        case MIRELAPI_MSG_SERVICE_OP_STATUS:
            return "OnServiceOperationalStatus";
        case MIRELAPI_MSG_CONTEXT_STATUS:
            return "onGatewayContextStatus";
        case MIRELAPI_MSG_SUBMIT_Q:
            return "onSubmitRequest";
        case MIRELAPI_MSG_SUBMIT_RESP:
            return "onSubmitResponse";
        case MIRELAPI_MSG_DESTROY_TID:
            return "onDestroyTransactionRequest";
        case MIRELAPI_MSG_TID_STATUS:
            return "onTransactionStatus";
        case MIRELAPI_MSG_SUBSCRIBE_Q:
            return "onSubscribeRequest";
        case MIRELAPI_MSG_SUBSCRIBE_RESP:
            return "onSubscribeResponse";
        case MIRELAPI_MSG_SUBSCRIBE_DATA:
            return "onSubscribeData";
        case MIRELAPI_MSG_SID_STATUS:
            return "onSubscriptionStatus";
        case MIRELAPI_MSG_UNSUBSCRIBE_Q:
            return "onUnsubscribeRequest";
        case MIRELAPI_MSG_UNSUBSCRIBE_RESP:
            return "onUnsubscribeResponse";
        case MIRELAPI_MSG_INQUIRE_Q:
            return "onInquireRequest";
        case MIRELAPI_MSG_INQUIRE_RESP:
            return "onInquireResponse";
        case MIRELAPI_MSG_INQUIRE_DATA:
            return "onInquireData";
        case MIRELAPI_MSG_KEEP_ALIVE_Q:
            return "onKeepAliveRequest";
        case MIRELAPI_MSG_KEEP_ALIVE_A:
            return "onKeepAliveResponse";
        case MIRELAPI_MSG_SERVICE_CONN_STATUS:
            return "onServiceConnectionStatus";
        case MIRELAPI_MSG_ENABLE_COMPRESSION:
            return "OnCompressionEnabled";
        default:
            return "receiveFrom";
    }
}

MirelApiFrameFault ParseFrameBody(char* frame, size_t length, MirelApiFrameBody* body) {
    *body = MirelApiFrameBody{};
    // The lower bound makes the header readable and keeps length - offset from wrapping below
    // zero. The upper bound lets the data size fit the signed 32-bit bytes field.
    if (frame == nullptr || length < MIRELAPI_FRAME_HEADER_BYTES || length > INT32_MAX) {
        return MIRELAPI_FRAME_INVALID_MESSAGE;
    }
    // Set before the type is looked up, so the caller can still report the number of an unknown
    // type.
    body->type = FrameType(frame);
    Layout layout;
    if (!LayoutOf(body->type, &layout)) {
        return MIRELAPI_FRAME_UNKNOWN_TYPE;
    }

    size_t offset = MIRELAPI_FRAME_HEADER_BYTES;
    int32_t longs[3] = {};
    for (int i = 0; i < layout.longs; ++i) {
        // offset never passes length, because it grows by 4 only after this test has found 4 bytes
        // left.
        if (length - offset < 4) {
            return MIRELAPI_FRAME_INVALID_MESSAGE;
        }
        longs[i] = GetInt32BE(frame + offset);
        offset += 4;
    }
    switch (body->type) {
        case MIRELAPI_MSG_SERVICE_CONN_STATUS:
            body->status = longs[0];
            break;
        case MIRELAPI_MSG_TID_STATUS:
        case MIRELAPI_MSG_SID_STATUS:
            body->id = longs[0];
            body->status = longs[1];
            break;
        case MIRELAPI_MSG_INQUIRE_DATA:
            body->id = longs[0];
            body->chain = longs[1];
            break;
        // Longs the layout does not have are still zero here, so a type with one long gets only an
        // id, with reply and replyCode 0.
        default:
            body->id = longs[0];
            body->reply = longs[1];
            body->replyCode = longs[2];
            break;
    }
    // The body is filled before the checks, so after a fault it still holds the rejected value. A
    // bad leading value is reported even if the strings are broken too.
    if (layout.check == CHECK_REPLY && !ValidZeroOrOne(body->reply)) {
        return MIRELAPI_FRAME_INVALID_REPLY;
    }
    if (layout.check == CHECK_STATUS && !ValidStatus(body->status)) {
        return MIRELAPI_FRAME_INVALID_STATUS;
    }
    if (layout.check == CHECK_CHAIN && !ValidChain(body->chain)) {
        return MIRELAPI_FRAME_INVALID_CHAIN;
    }
    // Bytes after the longs are ignored for these types, not treated as a fault.
    if (layout.strings == 0) {
        return MIRELAPI_FRAME_OK;
    }

    // The first string's marker sits right after the longs; every string
    // ends at the next marker, the last one at the delimiter.
    if (offset >= length || frame[offset] != MIRELAPI_STRING_MARKER) {
        return MIRELAPI_FRAME_INVALID_MESSAGE;
    }
    for (int i = 0; i < layout.strings; ++i) {
        const size_t start = offset + 1;
        // The search stays within the frame and is skipped when no byte is left. Two markers in a
        // row give an empty string, which is accepted.
        const void* end =
            start < length ? std::memchr(frame + start, MIRELAPI_STRING_MARKER, length - start) : nullptr;
        if (end == nullptr) {
            return MIRELAPI_FRAME_INVALID_MESSAGE;
        }
        offset = static_cast<size_t>(static_cast<const char*>(end) - frame);
        // Overwriting the end marker terminates the string in place, without a copy. It also means
        // that the same buffer cannot be parsed again with the same result.
        frame[offset] = '\0';
        body->strings[i] = frame + start;
        body->stringCount = i + 1;
    }
    // offset is now the delimiter's.
    const size_t afterDelimiter = offset + 1;
    if (layout.trailer == NO_TRAILER) {
        return MIRELAPI_FRAME_OK;
    }
    // The long after the delimiter must lie wholly inside this frame.
    if (length - afterDelimiter < 4) {
        return MIRELAPI_FRAME_INVALID_MESSAGE;
    }
    const int32_t trailer = GetInt32BE(frame + afterDelimiter);
    if (layout.trailer == STATUS_TRAILER) {
        body->status = trailer;
        return ValidStatus(trailer) ? MIRELAPI_FRAME_OK : MIRELAPI_FRAME_INVALID_STATUS;
    }
    body->dataType = trailer;
    if (!ValidZeroOrOne(trailer)) {
        return MIRELAPI_FRAME_INVALID_DATATYPE;
    }
    const size_t dataOffset = afterDelimiter + 4;
    // A frame that ends right after the data type is valid and leaves data and bytes at their
    // initial values.
    if (dataOffset < length) {
        // Writes one byte past the frame's length, so the buffer needs at least length + 1
        // writable bytes and that extra byte must hold nothing still needed. bytes does not count
        // it.
        frame[length] = '\0';
        body->data = frame + dataOffset;
        body->bytes = static_cast<int32_t>(length - dataOffset);
    }
    return MIRELAPI_FRAME_OK;
}

// Works with ranges of type numbers, so it depends on the order of the constants: a new type
// numbered inside a range is accepted without any change here. A receiver other than the client
// gets the last rule.
bool MirelApiAcceptsFrameType(MirelApiFrameReceiver receiver, int type) {
    if (type == MIRELAPI_MSG_ENABLE_COMPRESSION) {
        return true;
    }
    if (receiver == MIRELAPI_RECEIVER_CLIENT) {
        return (type >= MIRELAPI_MSG_SERVICE_OP_STATUS && type <= MIRELAPI_MSG_INQUIRE_DATA) ||
               type == MIRELAPI_MSG_KEEP_ALIVE_A || type == MIRELAPI_MSG_SERVICE_CONN_STATUS;
    }
    return type == MIRELAPI_MSG_CONTEXT_ACTIV_Q ||
           (type >= MIRELAPI_MSG_SUBMIT_Q && type <= MIRELAPI_MSG_KEEP_ALIVE_Q);
}
