// The bus application messages of MirelApi: the frames a client API object
// and a bus-mode listener exchange as private data over the bus channel, or
// publish on a bus group. Each is a MirelApi frame (4-byte big-endian length
// counting itself, a type byte, the body) whose message code travels as the
// bus message type; the type byte is the code's low 8 bits, except 10023,
// which is built as 10021 (0x25).
//
// One table gives the body of every code in wire order; the one builder and
// the one decoder both follow it, so what is written is exactly what is read.
// Decoding never writes into the delivered bytes (the bus library still owns
// them): strings are copied out, data is pointed at and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame_parser.h"

class CMirelApiMessage;

enum MirelApiBusCode : int {
    MIRELAPI_BUS_SUBSCRIBE_Q = 1019,
    MIRELAPI_BUS_INQUIRE_EX_REQ = 1024,
    MIRELAPI_BUS_INQUIRE_EX_RESP = 1025,
    MIRELAPI_BUS_INQUIRE_Q = 1032,
    MIRELAPI_BUS_INQUIRE_RESP = 1033,
    MIRELAPI_BUS_INQUIRE_DATA = 1034,
    MIRELAPI_BUS_INQUIRE_ENH_RESP = 1035,
    MIRELAPI_BUS_INQUIRE_ENH_DATA = 1036,
    MIRELAPI_BUS_GROUP_DATA = 10021,
    MIRELAPI_BUS_PRIVATE_GROUP_DATA = 10022,
    MIRELAPI_BUS_NOTIFY_DATA = 10023,
};

// The fields of one bus message; each code uses those of its layout, the
// others stay empty or 0. id is the SID (1024, 1025, 1035, 1036) or the
// inquiry ID (1032, 1033, 1034).
struct MirelApiBusMessage {
    std::string group;
    std::string cls;
    std::string marketReplyCode;
    std::string spec;
    int32_t id = 0;
    int32_t reply = 0;
    int32_t replyCode = 0;
    int32_t dataType = 0;
    int32_t sequenceNumber = 0;
    int32_t chain = 0;
    // Decoding: the data inside the delivered bytes, null when the frame
    // carries none. Building: the application's data.
    const char* data = nullptr;
    int32_t bytes = 0;
};

// Whether code is one of the messages above.
bool MirelApiIsBusCode(int code);

// Writes the whole frame of code from message into msg (reset first). ASCII
// data (dataType 0) gets a NUL added when its last byte is not one; binary
// data goes as it is. False, with msg.failed() set, when a field could not
// be written.
bool BuildBusMessage(CMirelApiMessage& msg, int code, const MirelApiBusMessage& message);

// Decodes the frame of code from the delivered bytes; bytes after the
// frame's length are ignored. A length below 5 or beyond the bytes
// delivered, a frame shorter than its body's fixed part, a missing string
// end or delimiter, and a reply, data type or chain out of range are refused
// with the fault found first.
MirelApiFrameFault DecodeBusMessage(int code, const void* delivered, size_t deliveredBytes,
                                    MirelApiBusMessage* message);

// Data as a callback gets it: the bytes with a NUL after them, copied into
// buffer (the delivered bytes belong to the bus library and may end without
// one); with no bytes, an empty text for ASCII and null for binary.
struct MirelApiCallbackData {
    const char* data = nullptr;
    int bytes = 0;
};
MirelApiCallbackData MirelApiDataWithNul(std::string& buffer, int dataType, const char* data, int bytes);

// Text from a peer, or application data, as a trace shows it: at most
// kMaxTracedChars characters, printable ones as they are and others (CR, LF
// and every control byte included) as \xNN, with "..." when cut.
inline constexpr size_t kMaxTracedChars = 64;
std::string MirelApiTraceSafe(const char* text, size_t bytes);
inline std::string MirelApiTraceSafe(const std::string& text) {
    return MirelApiTraceSafe(text.data(), text.size());
}
inline std::string MirelApiTraceSafe(const char* text) {
    return text != nullptr ? MirelApiTraceSafe(text, std::char_traits<char>::length(text)) : std::string();
}
