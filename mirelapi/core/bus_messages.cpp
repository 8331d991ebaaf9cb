/*
 * Builds and decodes the bus frames by walking a table of field lists, and prepares received data
 * for callbacks and traces. For a code, FindLayout gives the list; each field is then a delimiter,
 * a reserved long, a string located by StringOf or a long located by LongOf. Building writes these
 * into a CMirelApiMessage, while decoding moves one offset through the delivered bytes and checks
 * it before each read. A change to a list in the table therefore changes both directions at once.
 */
#include "bus_messages.h"

#include <algorithm>
#include <cstring>

#include "message.h"

namespace {

// END must stay 0: slots left out of a layout's array are zero-initialized and so read as END too.
// A new field needs an entry in StringOf or LongOf, or a branch of its own in both walks.
enum Field : uint8_t {
    END,
    GROUP,
    CLASS,
    MARKET_REPLY_CODE,
    SPEC,
    DELIMITER,
    ID,
    REPLY,
    REPLY_CODE,
    DATA_TYPE,
    SEQUENCE_NUMBER,
    CHAIN,
    RESERVED,  // a long written as 0 and skipped when read
};

// The longest list, that of MIRELAPI_BUS_INQUIRE_ENH_RESP, has 10 fields and END, which fills 11
// of the 12 slots. The walks stop at END alone, so each list must keep one. A DELIMITER has to
// come right after a string, because decoding a string leaves the offset on the marker that the
// delimiter consumes.
struct Layout {
    int code;
    int typeCode;  // the code whose low 8 bits are the type byte
    Field fields[12];
};

// Every body ends with the data, the rest of the frame.
constexpr Layout kLayouts[] = {
    {MIRELAPI_BUS_SUBSCRIBE_Q, MIRELAPI_BUS_SUBSCRIBE_Q, {GROUP, CLASS, DELIMITER, DATA_TYPE, END}},
    {MIRELAPI_BUS_INQUIRE_EX_REQ, MIRELAPI_BUS_INQUIRE_EX_REQ, {GROUP, CLASS, DELIMITER, DATA_TYPE, ID, END}},
    {MIRELAPI_BUS_INQUIRE_EX_RESP,
     MIRELAPI_BUS_INQUIRE_EX_RESP,
     {ID, REPLY, REPLY_CODE, MARKET_REPLY_CODE, SPEC, CLASS, DELIMITER, DATA_TYPE, SEQUENCE_NUMBER, END}},
    {MIRELAPI_BUS_INQUIRE_Q, MIRELAPI_BUS_INQUIRE_Q, {GROUP, CLASS, DELIMITER, DATA_TYPE, ID, END}},
    {MIRELAPI_BUS_INQUIRE_RESP,
     MIRELAPI_BUS_INQUIRE_RESP,
     {ID, REPLY, REPLY_CODE, MARKET_REPLY_CODE, SPEC, DELIMITER, DATA_TYPE, END}},
    {MIRELAPI_BUS_INQUIRE_DATA, MIRELAPI_BUS_INQUIRE_DATA, {ID, CHAIN, CLASS, DELIMITER, DATA_TYPE, END}},
    {MIRELAPI_BUS_INQUIRE_ENH_RESP,
     MIRELAPI_BUS_INQUIRE_ENH_RESP,
     {ID, REPLY, REPLY_CODE, MARKET_REPLY_CODE, SPEC, CLASS, DELIMITER, DATA_TYPE, SEQUENCE_NUMBER, CHAIN,
      END}},
    {MIRELAPI_BUS_INQUIRE_ENH_DATA,
     MIRELAPI_BUS_INQUIRE_ENH_DATA,
     {ID, CLASS, DELIMITER, DATA_TYPE, CHAIN, END}},
    {MIRELAPI_BUS_GROUP_DATA, MIRELAPI_BUS_GROUP_DATA, {DATA_TYPE, END}},
    {MIRELAPI_BUS_PRIVATE_GROUP_DATA, MIRELAPI_BUS_PRIVATE_GROUP_DATA, {CLASS, DELIMITER, DATA_TYPE, END}},
    {MIRELAPI_BUS_NOTIFY_DATA,
     MIRELAPI_BUS_GROUP_DATA,
     {RESERVED, CLASS, DELIMITER, DATA_TYPE, SEQUENCE_NUMBER, END}},
};

const Layout* FindLayout(int code) {
    for (const Layout& layout : kLayouts) {
        if (layout.code == code) {
            return &layout;
        }
    }
    return nullptr;
}

// Null tells the caller that the field is not a string, which is how both walks choose their
// branch.
std::string* StringOf(MirelApiBusMessage& message, Field field) {
    switch (field) {
        case GROUP:
            return &message.group;
        case CLASS:
            return &message.cls;
        case MARKET_REPLY_CODE:
            return &message.marketReplyCode;
        case SPEC:
            return &message.spec;
        default:
            return nullptr;
    }
}

// Both walks dereference the result unchecked, so they must have dealt with strings, DELIMITER and
// RESERVED before calling this.
int32_t* LongOf(MirelApiBusMessage& message, Field field) {
    switch (field) {
        case ID:
            return &message.id;
        case REPLY:
            return &message.reply;
        case REPLY_CODE:
            return &message.replyCode;
        case DATA_TYPE:
            return &message.dataType;
        case SEQUENCE_NUMBER:
            return &message.sequenceNumber;
        case CHAIN:
            return &message.chain;
        default:
            return nullptr;
    }
}

// The range check made once a long is read.
MirelApiFrameFault CheckRange(Field field, int32_t value) {
    switch (field) {
        case REPLY:
            return value == 0 || value == 1 ? MIRELAPI_FRAME_OK : MIRELAPI_FRAME_INVALID_REPLY;
        case DATA_TYPE:
            return value == 0 || value == 1 ? MIRELAPI_FRAME_OK : MIRELAPI_FRAME_INVALID_DATATYPE;
        case CHAIN:
            return value >= 0 && value <= 3 ? MIRELAPI_FRAME_OK : MIRELAPI_FRAME_INVALID_CHAIN;
        default:
            return MIRELAPI_FRAME_OK;
    }
}

}  // namespace

bool MirelApiIsBusCode(int code) {
    return FindLayout(code) != nullptr;
}

bool BuildBusMessage(CMirelApiMessage& msg, int code, const MirelApiBusMessage& message) {
    msg.reset();
    const Layout* layout = FindLayout(code);
    if (layout == nullptr) {
        return false;
    }
    msg.setMessageType(layout->typeCode);
    // StringOf and LongOf take a message they may change, so the const one is copied first. The
    // strings are duplicated, but the data is still the caller's, as just its pointer is copied.
    MirelApiBusMessage fields = message;
    for (const Field* field = layout->fields; *field != END; ++field) {
        if (const std::string* text = StringOf(fields, *field)) {
            msg.setStringValue(text->c_str());
        } else if (*field == DELIMITER) {
            msg.insertDataDelimiter();
        } else if (*field == RESERVED) {
            msg.setLongValue(0);
        } else {
            msg.setLongValue(*LongOf(fields, *field));
        }
    }
    // Without data the frame ends after its last listed field.
    if (message.bytes > 0) {
        if (message.dataType == 0) {
            msg.setApplicationAsciiData(message.data, message.bytes);
        } else {
            msg.setApplicationData(message.data, message.bytes);
        }
    }
    return !msg.failed();
}

// Example for MIRELAPI_BUS_GROUP_DATA with a declared length of 12: the header takes bytes 0 to 4,
// the data type bytes 5 to 8, and the data is the 3 bytes from offset 9. After a fault the message
// may be partly filled, so its fields count only with MIRELAPI_FRAME_OK.
MirelApiFrameFault DecodeBusMessage(int code, const void* delivered, size_t deliveredBytes,
                                    MirelApiBusMessage* message) {
    const Layout* layout = FindLayout(code);
    if (layout == nullptr) {
        return MIRELAPI_FRAME_UNKNOWN_TYPE;
    }
    *message = MirelApiBusMessage{};
    const char* frame = static_cast<const char*>(delivered);
    // The length field can be read only once the header is known to be there.
    if (frame == nullptr || deliveredBytes < MIRELAPI_FRAME_HEADER_BYTES) {
        return MIRELAPI_FRAME_INVALID_MESSAGE;
    }
    // The value is signed: a negative one fails the first comparison below, before the cast to
    // size_t could turn it into a large number.
    const int32_t declared = GetInt32BE(frame);
    // A frame that claims more than was delivered is cut or forged; bytes
    // delivered after its end are not the frame's.
    if (declared < static_cast<int32_t>(MIRELAPI_FRAME_HEADER_BYTES) ||
        static_cast<size_t>(declared) > deliveredBytes) {
        return MIRELAPI_FRAME_INVALID_MESSAGE;
    }
    const size_t length = static_cast<size_t>(declared);
    size_t offset = MIRELAPI_FRAME_HEADER_BYTES;
    for (const Field* field = layout->fields; *field != END; ++field) {
        if (*field == DELIMITER) {
            // The last string stopped on it.
            if (offset >= length || frame[offset] != MIRELAPI_STRING_MARKER) {
                return MIRELAPI_FRAME_INVALID_MESSAGE;
            }
            ++offset;
        } else if (std::string* text = StringOf(*message, *field)) {
            // A string runs from after its marker to the next marker.
            const size_t start = offset + 1;
            // The test of start comes first because length - start would wrap around if the frame
            // ended at the opening marker.
            const void* end =
                start < length ? std::memchr(frame + start, MIRELAPI_STRING_MARKER, length - start) : nullptr;
            if (offset >= length || end == nullptr) {
                return MIRELAPI_FRAME_INVALID_MESSAGE;
            }
            // The offset stays on the end marker, which also opens the next string or serves as
            // the delimiter. With an opening marker at 5 and the next at 8, the text is the 2
            // bytes at 6 and 7 and the offset becomes 8.
            offset = static_cast<size_t>(static_cast<const char*>(end) - frame);
            text->assign(frame + start, offset - start);
        } else {
            // Comparing offset with length first keeps the subtraction from wrapping around.
            if (offset > length || length - offset < 4) {
                return MIRELAPI_FRAME_INVALID_MESSAGE;
            }
            const int32_t value = GetInt32BE(frame + offset);
            offset += 4;
            // The four bytes are already skipped; LongOf has no place for this field and would
            // return null.
            if (*field == RESERVED) {
                continue;
            }
            *LongOf(*message, *field) = value;
            // The value is stored before it is checked, so a refused one remains in the message.
            if (const MirelApiFrameFault fault = CheckRange(*field, value); fault != MIRELAPI_FRAME_OK) {
                return fault;
            }
        }
    }
    if (offset < length) {
        message->data = frame + offset;
        message->bytes = static_cast<int32_t>(length - offset);
    }
    return MIRELAPI_FRAME_OK;
}

MirelApiCallbackData MirelApiDataWithNul(std::string& buffer, int dataType, const char* data, int bytes) {
    if (bytes <= 0 || data == nullptr) {
        return {dataType == 0 ? "" : nullptr, 0};
    }
    // The string's own terminator supplies the NUL, which the returned count leaves out. The
    // pointer holds until buffer is next changed or destroyed.
    buffer.assign(data, static_cast<size_t>(bytes));
    return {buffer.c_str(), bytes};
}

std::string MirelApiTraceSafe(const char* text, size_t bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string shown;
    // The limit counts input bytes. As an escaped byte takes four characters, the result can reach
    // 64 * 4 + 3 = 259 characters.
    const size_t n = std::min(bytes, kMaxTracedChars);
    for (size_t i = 0; i < n; ++i) {
        // Plain char may be signed; a byte such as 0xE9 would then be negative and index kDigits
        // out of range below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped as well, so a literal "\x41" in the input cannot be mistaken
        // for an escaped byte. A line feed, 0x0A, comes out as \x0a.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            shown += "\\x";
            shown += kDigits[c >> 4];
            shown += kDigits[c & 15];
        }
    }
    if (bytes > n) {
        shown += "...";
    }
    return shown;
}
