/*
 * Builds outgoing frames in a reusable heap buffer. Every field goes through append, which asks
 * reserve for room, copies the bytes and advances the position; the length field at the front is
 * filled in only by getMessage, once the total is known. A failed append leaves the position alone
 * and sets a flag that lasts until the next reset, so the frame writers ignore the single results
 * and test failed() once at the end. Those writers fix the field order of each message type, and
 * the ones that take a type refuse it when its body has another layout.
 */
#include "message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "trace.h"

namespace {

// Also the size of the first allocation, matching the initial m_blocks of 1.
constexpr size_t kBlockBytes = 300;
// The length field is a signed 32-bit value.
constexpr size_t kMaxFrameBytes = static_cast<size_t>(std::numeric_limits<int32_t>::max());

}  // namespace

// An allocation failure is not reported here; the first append finds the null buffer and fails the
// frame.
CMirelApiMessage::CMirelApiMessage() : m_buffer(static_cast<char*>(std::malloc(kBlockBytes))) {}

CMirelApiMessage::~CMirelApiMessage() {
    std::free(m_buffer);
}

// Neither frees nor clears the buffer: the old bytes stay until overwritten, and the grown size
// serves the next frame.
bool CMirelApiMessage::reset() {
    m_position = 4;
    m_failed = false;
    return true;
}

// Returns false so that callers can refuse and return in one statement. The position is untouched,
// and later appends still write, but the frame stays failed.
bool CMirelApiMessage::refuse(const char* operation, const char* reason) {
    m_failed = true;
    MirelApiTrace(MIRELAPI_TRACE_ERROR, MIRELAPI_CATEGORY, "%s [%s]", reason, operation);
    return false;
}

bool CMirelApiMessage::reserve(size_t n, const char* operation) {
    if (m_buffer == nullptr) {
        return refuse(operation, "No message buffer.");
    }
    // Subtracting avoids overflow in the sum, and cannot wrap itself because the position never
    // passes the limit.
    if (n > kMaxFrameBytes - m_position) {
        return refuse(operation, "Message too long.");
    }
    // One spare byte always stays after the frame.
    if (m_position + n >= m_blocks * kBlockBytes) {
        // Enough in one step, since the position lies inside the old blocks and n is below the
        // added ones. At position 4 with one block, 650 more bytes give 1 + 2 + 1 = 4 blocks, or
        // 1200 bytes.
        const size_t blocks = m_blocks + n / kBlockBytes + 1;
        char* grown = static_cast<char*>(std::realloc(m_buffer, blocks * kBlockBytes));
        if (grown == nullptr) {
            return refuse(operation, "Out of memory; message not built.");
        }
        // Replaced only after success, because a failed realloc leaves the old block valid and
        // still owned here.
        m_buffer = grown;
        m_blocks = blocks;
    }
    return true;
}

bool CMirelApiMessage::append(const void* bytes, size_t n, const char* operation) {
    if (!reserve(n, operation)) {
        return false;
    }
    // Zero bytes may come with a null pointer, which memcpy must not be given.
    if (n > 0) {
        std::memcpy(m_buffer + m_position, bytes, n);
        m_position += n;
    }
    return true;
}

bool CMirelApiMessage::setLongValue(int32_t value) {
    char bytes[4];
    PutInt32BE(bytes, value);
    return append(bytes, sizeof bytes, "CMirelApiMessage::setLongValue");
}

bool CMirelApiMessage::setStringValue(const char* text) {
    static const char* const kOperation = "CMirelApiMessage::setStringValue";
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    if (length > 0 && std::memchr(text, MIRELAPI_STRING_MARKER, length) != nullptr) {
        // It would end the string early and shift every later field at the peer.
        return refuse(kOperation, "String contains the field marker 0x1A; refused.");
    }
    if (length >= kMaxFrameBytes) {
        return refuse(kOperation, "Message too long.");
    }
    // Reserves marker and text together, so a failure cannot leave a marker without its text. "AB"
    // takes 3 bytes: 1A 41 42.
    if (!reserve(length + 1, kOperation)) {
        return false;
    }
    append(&MIRELAPI_STRING_MARKER, 1, kOperation);
    return append(text, length, kOperation);
}

// Ends the last string, which has no length or NUL of its own; without it the following long would
// be read as text.
bool CMirelApiMessage::insertDataDelimiter() {
    return append(&MIRELAPI_STRING_MARKER, 1, "CMirelApiMessage::insertDataDelimiter");
}

bool CMirelApiMessage::setApplicationData(const void* data, int32_t length) {
    static const char* const kOperation = "CMirelApiMessage::setApplicationData";
    if (length < 0) {
        return refuse(kOperation, "Negative data length; refused.");
    }
    if (data == nullptr && length > 0) {
        return refuse(kOperation, "Null data with a length above 0; refused.");
    }
    return append(data, static_cast<size_t>(length), kOperation);
}

// Three bytes "abc" become four with the NUL, while "abc" passed with its NUL and length 4 stays
// four. Length 0 appends nothing, not even a NUL.
bool CMirelApiMessage::setApplicationAsciiData(const void* data, int32_t length) {
    static const char* const kOperation = "CMirelApiMessage::setApplicationAsciiData";
    if (length < 0) {
        return refuse(kOperation, "Negative data length; refused.");
    }
    if (length == 0) {
        return true;
    }
    if (data == nullptr) {
        return refuse(kOperation, "Null data with a length above 0; refused.");
    }
    const auto* bytes = static_cast<const char*>(data);
    if (bytes[length - 1] == '\0') {
        return append(bytes, static_cast<size_t>(length), kOperation);
    }
    // Room for both parts first, so a failure never leaves half of them.
    if (!reserve(static_cast<size_t>(length) + 1, kOperation)) {
        return false;
    }
    append(bytes, static_cast<size_t>(length), kOperation);
    const char nul = '\0';
    return append(&nul, 1, kOperation);
}

// Has to be the first append after reset, since the type byte belongs at offset 4.
bool CMirelApiMessage::setMessageType(int code) {
    const char type = static_cast<char>(static_cast<unsigned>(code) & 0xFFu);
    return append(&type, 1, "CMirelApiMessage::setMessageType");
}

// The pointer holds until an append grows the buffer, which may move it. A failed frame is
// returned too, so check failed() first.
char* CMirelApiMessage::getMessage() {
    if (m_buffer != nullptr) {
        PutInt32BE(m_buffer, static_cast<int32_t>(m_position));
    }
    return m_buffer;
}

// Call it before the next reset, which puts the position back to 4 and would leave only the length
// field to be overwritten.
void CMirelApiMessage::wipe() {
    if (m_buffer != nullptr) {
        explicit_bzero(m_buffer, m_position);
    }
}

namespace {

// Grouped by body layout, not direction: subscription data is included because it also carries id,
// class, dataType and data.
bool IsRequestType(int type) {
    return type == MIRELAPI_MSG_SUBMIT_Q || type == MIRELAPI_MSG_SUBSCRIBE_Q ||
           type == MIRELAPI_MSG_SUBSCRIBE_DATA || type == MIRELAPI_MSG_INQUIRE_Q;
}

bool IsResponseType(int type) {
    return type == MIRELAPI_MSG_SUBMIT_RESP || type == MIRELAPI_MSG_SUBSCRIBE_RESP ||
           type == MIRELAPI_MSG_UNSUBSCRIBE_RESP || type == MIRELAPI_MSG_INQUIRE_RESP;
}

bool IsLongType(int type) {
    return type == MIRELAPI_MSG_DESTROY_TID || type == MIRELAPI_MSG_UNSUBSCRIBE_Q ||
           type == MIRELAPI_MSG_KEEP_ALIVE_Q || type == MIRELAPI_MSG_KEEP_ALIVE_A ||
           type == MIRELAPI_MSG_SERVICE_CONN_STATUS;
}

bool IsLongPairType(int type) {
    return type == MIRELAPI_MSG_TID_STATUS || type == MIRELAPI_MSG_SID_STATUS;
}

bool WrongType(CMirelApiMessage& msg, int type, const char* writer) {
    // Reset comes first because it clears the failure that refuse then sets; the previous frame is
    // dropped as well.
    msg.reset();
    char reason[64];
    std::snprintf(reason, sizeof reason, "Message type[%d] does not take this body.", type);
    return msg.refuse(writer, reason);
}

}  // namespace

// The password remains in the builder's buffer after sending, so the caller has to wipe it.
bool BuildContextActivationFrame(CMirelApiMessage& msg, const char* context, const char* user,
                                 const char* password) {
    msg.reset();
    msg.setMessageType(MIRELAPI_MSG_CONTEXT_ACTIV_Q);
    msg.setStringValue(context);
    msg.setStringValue(user);
    msg.setStringValue(password);
    msg.insertDataDelimiter();
    return !msg.failed();
}

// The empty server still writes its marker, keeping the later strings in their places. Code 12,
// market "M" and member "A" give 5 + 3 + 1 + 2 + 2 + 2 + 1 + 4 = 20 bytes.
bool BuildServiceOpStatusFrame(CMirelApiMessage& msg, int appID, const char* market, const char* member,
                               int status) {
    char applicationCode[16];
    std::snprintf(applicationCode, sizeof applicationCode, "%d", appID);
    msg.reset();
    msg.setMessageType(MIRELAPI_MSG_SERVICE_OP_STATUS);
    msg.setStringValue(applicationCode);
    msg.setStringValue("");
    msg.setStringValue(market);
    msg.setStringValue(member);
    msg.setStringValue("*");
    msg.insertDataDelimiter();
    msg.setLongValue(status);
    return !msg.failed();
}

bool BuildContextStatusFrame(CMirelApiMessage& msg, const char* market, const char* context, int status) {
    msg.reset();
    msg.setMessageType(MIRELAPI_MSG_CONTEXT_STATUS);
    msg.setStringValue(market);
    msg.setStringValue(context);
    msg.insertDataDelimiter();
    msg.setLongValue(status);
    return !msg.failed();
}

bool BuildRequestFrame(CMirelApiMessage& msg, int type, int32_t id, const char* className, int32_t dataType,
                       const void* data, int32_t bytes) {
    if (!IsRequestType(type)) {
        return WrongType(msg, type, "BuildRequestFrame");
    }
    msg.reset();
    msg.setMessageType(type);
    msg.setLongValue(id);
    msg.setStringValue(className);
    msg.insertDataDelimiter();
    msg.setLongValue(dataType);
    msg.setApplicationData(data, bytes);
    return !msg.failed();
}

// The three longs sit at offsets 5, 9 and 13, so the strings start at 17. With both strings null,
// three markers follow and dataType lands at 20. Value ranges are not checked here.
bool BuildResponseFrame(CMirelApiMessage& msg, int type, int32_t id, int32_t reply, int32_t replyCode,
                        const char* marketReplyCode, const char* spec, int32_t dataType, const void* data,
                        int32_t bytes) {
    if (!IsResponseType(type)) {
        return WrongType(msg, type, "BuildResponseFrame");
    }
    msg.reset();
    msg.setMessageType(type);
    msg.setLongValue(id);
    msg.setLongValue(reply);
    msg.setLongValue(replyCode);
    msg.setStringValue(marketReplyCode);
    msg.setStringValue(spec);
    msg.insertDataDelimiter();
    msg.setLongValue(dataType);
    msg.setApplicationData(data, bytes);
    return !msg.failed();
}

bool BuildInquireDataFrame(CMirelApiMessage& msg, int32_t id, int32_t chain, const char* className,
                           int32_t dataType, const void* data, int32_t bytes) {
    msg.reset();
    msg.setMessageType(MIRELAPI_MSG_INQUIRE_DATA);
    msg.setLongValue(id);
    msg.setLongValue(chain);
    msg.setStringValue(className);
    msg.insertDataDelimiter();
    msg.setLongValue(dataType);
    msg.setApplicationData(data, bytes);
    return !msg.failed();
}

bool BuildLongFrame(CMirelApiMessage& msg, int type, int32_t value) {
    if (!IsLongType(type)) {
        return WrongType(msg, type, "BuildLongFrame");
    }
    msg.reset();
    msg.setMessageType(type);
    msg.setLongValue(value);
    return !msg.failed();
}

bool BuildLongPairFrame(CMirelApiMessage& msg, int type, int32_t id, int32_t status) {
    if (!IsLongPairType(type)) {
        return WrongType(msg, type, "BuildLongPairFrame");
    }
    msg.reset();
    msg.setMessageType(type);
    msg.setLongValue(id);
    msg.setLongValue(status);
    return !msg.failed();
}

// The whole frame is five bytes: 00 00 00 05 25.
bool BuildEnableCompressionFrame(CMirelApiMessage& msg) {
    msg.reset();
    msg.setMessageType(MIRELAPI_MSG_ENABLE_COMPRESSION);
    return !msg.failed();
}

// Created at a thread's first call and freed when it ends. Each new frame overwrites the last one,
// so finish with a frame before building another on the same thread.
CMirelApiMessage& MirelApiThreadMessage() {
    thread_local CMirelApiMessage message;
    return message;
}
