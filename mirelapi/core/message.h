// The TCP wire format of MirelApi: the frame, its message types, the growable
// builder every frame is written with, and one writer per kind of body.
//
// Frame: a 4-byte big-endian total length L (counting itself), a type byte,
// then the body. Body fields in the order of their message type:
//   long       4 bytes, big-endian, signed;
//   string     the marker 0x1A, then the characters (no length, no NUL);
//   delimiter  a lone 0x1A after the last string of a body;
//   data       raw bytes up to the end of the frame.
// A string therefore never contains 0x1A; the builder refuses one that does.
#pragma once

#include <cstddef>
#include <cstdint>

// Message types. Types 19 and 21 to 36 are not used.
enum MirelApiMessageType : int {
    MIRELAPI_MSG_CONTEXT_ACTIV_Q = 1,  // s context, s user, s password, D
    MIRELAPI_MSG_SERVICE_OP_STATUS =
        2,  // s applicationCode, s server, s resource, s member, s operator, D, i status
    MIRELAPI_MSG_CONTEXT_STATUS = 3,  // s market, s context, D, i status
    MIRELAPI_MSG_SUBMIT_Q = 4,        // i TID, s class, D, i dataType, data
    MIRELAPI_MSG_SUBMIT_RESP =
        5,  // i TID, i reply, i replyCode, s marketReplyCode, s spec, D, i dataType, data
    MIRELAPI_MSG_DESTROY_TID = 6,           // i TID
    MIRELAPI_MSG_TID_STATUS = 7,            // i TID, i status
    MIRELAPI_MSG_SUBSCRIBE_Q = 8,           // as 4, with the SID
    MIRELAPI_MSG_SUBSCRIBE_RESP = 9,        // as 5, with the SID
    MIRELAPI_MSG_SUBSCRIBE_DATA = 10,       // as 4, with the SID
    MIRELAPI_MSG_SID_STATUS = 11,           // i SID, i status
    MIRELAPI_MSG_UNSUBSCRIBE_Q = 12,        // i SID
    MIRELAPI_MSG_UNSUBSCRIBE_RESP = 13,     // as 5, with the SID
    MIRELAPI_MSG_INQUIRE_Q = 14,            // as 4, with the inquiry id
    MIRELAPI_MSG_INQUIRE_RESP = 15,         // as 5, with the inquiry id
    MIRELAPI_MSG_INQUIRE_DATA = 16,         // i inquiry id, i chain, s class, D, i dataType, data
    MIRELAPI_MSG_KEEP_ALIVE_Q = 17,         // i keep-alive number
    MIRELAPI_MSG_KEEP_ALIVE_A = 18,         // i 1
    MIRELAPI_MSG_SERVICE_CONN_STATUS = 20,  // i status
    MIRELAPI_MSG_ENABLE_COMPRESSION = 37,   // empty
};

inline constexpr char MIRELAPI_STRING_MARKER = 0x1A;
// The length field and the type byte.
inline constexpr size_t MIRELAPI_FRAME_HEADER_BYTES = 5;

inline void PutInt32BE(char* p, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

inline int32_t GetInt32BE(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) |
                                uint32_t{b[3]});
}

// Builds one frame at a time in a buffer of 300-byte blocks that grows and
// never shrinks. Owners write a frame as reset, setMessageType, the body
// fields, then getMessage and getLength. Not thread-safe: each owner builds
// under its own lock.
//
// A failed append writes nothing and makes failed() true until the next
// reset, so a frame with a missing field is never mistaken for a whole one.
class CMirelApiMessage {
public:
    CMirelApiMessage();
    virtual ~CMirelApiMessage();
    CMirelApiMessage(const CMirelApiMessage&) = delete;
    CMirelApiMessage& operator=(const CMirelApiMessage&) = delete;

    // Starts a new frame (position 4, room for the length) and clears failed().
    bool reset();
    bool setLongValue(int32_t value);
    // Appends the marker and the text without its NUL; null appends the
    // marker only. A text containing 0x1A is refused.
    bool setStringValue(const char* text);
    bool insertDataDelimiter();
    // Appends the bytes as they are; null data is allowed only with length 0.
    bool setApplicationData(const void* data, int32_t length);
    // As setApplicationData, adding a NUL when the last byte is not one.
    bool setApplicationAsciiData(const void* data, int32_t length);
    // Appends the low 8 bits of the code as the type byte.
    bool setMessageType(int code);

    // Writes the length into bytes 0 to 3 and returns the frame; null when
    // the buffer could not be allocated at construction.
    char* getMessage();
    int32_t getLength() const { return static_cast<int32_t>(m_position); }
    bool failed() const { return m_failed; }
    // Overwrites the frame built so far, for frames that carried a password.
    void wipe();
    // Marks the frame as failed with a level-1 trace naming the operation.
    bool refuse(const char* operation, const char* reason);

private:
    // Makes room for n more bytes; false, with the frame failed, when the
    // frame would outgrow its 32-bit length or memory runs out.
    bool reserve(size_t n, const char* operation);
    bool append(const void* bytes, size_t n, const char* operation);

    char* m_buffer = nullptr;
    size_t m_position = 4;
    size_t m_blocks = 1;
    bool m_failed = false;
};

// Frame writers: each resets the builder and writes one whole frame of the
// named kind. They return false, with the builder's failed() set, when a field
// could not be appended or the type does not take this body; the frame must
// then not be sent. Data is written exactly as given.
bool BuildContextActivationFrame(CMirelApiMessage& msg, const char* context, const char* user,
                                 const char* password);
// Type 2: the application code as decimal text, an empty server, the market
// as resource, the member and the operator "*".
bool BuildServiceOpStatusFrame(CMirelApiMessage& msg, int appID, const char* market, const char* member,
                               int status);
bool BuildContextStatusFrame(CMirelApiMessage& msg, const char* market, const char* context, int status);
// Types 4, 8, 10 and 14.
bool BuildRequestFrame(CMirelApiMessage& msg, int type, int32_t id, const char* className, int32_t dataType,
                       const void* data, int32_t bytes);
// Types 5, 9, 13 and 15.
bool BuildResponseFrame(CMirelApiMessage& msg, int type, int32_t id, int32_t reply, int32_t replyCode,
                        const char* marketReplyCode, const char* spec, int32_t dataType, const void* data,
                        int32_t bytes);
bool BuildInquireDataFrame(CMirelApiMessage& msg, int32_t id, int32_t chain, const char* className,
                           int32_t dataType, const void* data, int32_t bytes);
// Types 6, 12, 17, 18 and 20: one long.
bool BuildLongFrame(CMirelApiMessage& msg, int type, int32_t value);
// Types 7 and 11: the id and the status.
bool BuildLongPairFrame(CMirelApiMessage& msg, int type, int32_t id, int32_t status);
// Type 37.
bool BuildEnableCompressionFrame(CMirelApiMessage& msg);

// The calling thread's own builder: threads that send at the same time build
// their frames without a shared lock.
CMirelApiMessage& MirelApiThreadMessage();
