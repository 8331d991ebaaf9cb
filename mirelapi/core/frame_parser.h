// The one decoder of frame bodies, shared by the client connection threads and
// the listener selectors. It parses in place: the 0x1A that ends each string
// becomes a NUL, and a NUL is written after the data, so strings and data can
// be handed to callbacks straight from the receive buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// What is wrong with a frame, in the order the checks are made for its type.
enum MirelApiFrameFault {
    MIRELAPI_FRAME_OK,
    MIRELAPI_FRAME_INVALID_MESSAGE,   // a string or the delimiter missing, or too short for its longs
    MIRELAPI_FRAME_INVALID_REPLY,     // reply not 0 or 1
    MIRELAPI_FRAME_INVALID_DATATYPE,  // dataType not 0 or 1
    MIRELAPI_FRAME_INVALID_STATUS,    // status not 0 to 4
    MIRELAPI_FRAME_INVALID_CHAIN,     // chain not 0 to 3
    MIRELAPI_FRAME_UNKNOWN_TYPE,      // no body layout for this type byte
};

// The beginning of the trace text of a fault ("Invalid message", "Invalid
// reply!", ...); the caller adds the name of its handler.
const char* MirelApiFrameFaultText(MirelApiFrameFault fault);

// The fields of one decoded frame. Only those of its type are set; the
// others stay 0 or null. Texts point into the receive buffer.
struct MirelApiFrameBody {
    int type = 0;           // the type byte, signed: 0x80 and above are negative
    int32_t id = 0;         // TID, SID or inquiry id; keep-alive number (17, 18)
    int32_t reply = 0;      // 5, 9, 13, 15
    int32_t replyCode = 0;  // 5, 9, 13, 15
    int32_t chain = 0;      // 16
    int32_t status = 0;     // 2, 3, 7, 11, 20
    int32_t dataType = 0;   // 4, 5, 8, 9, 10, 13, 14, 15, 16
    // The strings in wire order:
    //   1: context, user, password
    //   2: applicationCode, server, resource, member, operator
    //   3: market, context
    //   4, 8, 10, 14, 16: class
    //   5, 9, 13, 15: marketReplyCode, spec
    const char* strings[5] = {};
    int stringCount = 0;
    const char* data = nullptr;  // null when the frame carries none
    int32_t bytes = 0;           // not counting the NUL after the data
};

// One of the body's strings, for a callback or a "%s" of a trace: never
// null.
inline const char* BodyString(const MirelApiFrameBody& body, int index) {
    return body.strings[index] != nullptr ? body.strings[index] : "";
}

// Decodes the frame of the given length (at least 5, its length field
// already read) in a buffer with room for length + 1 bytes. Extra bytes
// after the last field of a type without data are ignored. Whether a side
// accepts the type at all is MirelApiAcceptsFrameType's question.
MirelApiFrameFault ParseFrameBody(char* frame, size_t length, MirelApiFrameBody* body);

// Which end of a connection reads the frame.
enum MirelApiFrameReceiver {
    MIRELAPI_RECEIVER_CLIENT,    // types 2 to 16, 18, 20, 37
    MIRELAPI_RECEIVER_LISTENER,  // types 1, 4 to 17, 37
};
bool MirelApiAcceptsFrameType(MirelApiFrameReceiver receiver, int type);

// The handler of a frame type as the traces of either side name it; a side
// asks only for the types it accepts. "receiveFrom" for a type with none.
const char* MirelApiFrameHandlerName(int type);

// The type byte of a frame, read as a signed 8-bit value.
inline int FrameType(const char* frame) {
    return static_cast<int8_t>(frame[4]);
}
