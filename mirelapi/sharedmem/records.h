// The records of the two rings as structures, with the limits that follow
// from the 4000-byte slot, and the checks a reader applies before it hands a
// record on: the other process writes the slot, so nothing in it is trusted.
#pragma once

#include <cstdint>
#include <cstring>

#include "ring_layout.h"

inline constexpr int SM_SHORT_TEXT = 100;  // class, context, user, password
inline constexpr int SM_LONG_TEXT = 512;   // market reply code, request spec text

// Records 2 and 3 (client ring).
struct SmRequestRecord {
    int32_t id;  // TID or SID
    char className[SM_SHORT_TEXT];
    int32_t dataType;
    int32_t bytes;
    int32_t tag;
    char data[SM_RECORD_MAX_BYTES - 116];
};
// Record 7 (client ring).
struct SmGatewayRecord {
    char context[SM_SHORT_TEXT];
    char user[SM_SHORT_TEXT];
    char password[SM_SHORT_TEXT];
    int32_t tag;
};
// Records 10, 11 and 13 (server ring).
struct SmResponseRecord {
    int32_t id;
    int32_t reply;
    int32_t dataType;
    int32_t replyCode;
    char marketReplyCode[SM_LONG_TEXT];
    char spec[SM_LONG_TEXT];
    int32_t replyBytes;
    char data[SM_RECORD_MAX_BYTES - 1044];
};
// Record 12 (server ring).
struct SmDataRecord {
    int32_t id;
    char className[SM_SHORT_TEXT];
    int32_t dataType;
    int32_t bytes;
    char data[SM_RECORD_MAX_BYTES - 112];
};
// Records 1, 4, 5, 14 and 15: two integers.
struct SmPairRecord {
    int32_t first;
    int32_t second;
};

static_assert(sizeof(SmRequestRecord) == SM_RECORD_MAX_BYTES && offsetof(SmRequestRecord, data) == 116);
static_assert(sizeof(SmGatewayRecord) == 304 && offsetof(SmGatewayRecord, tag) == 300);
static_assert(sizeof(SmResponseRecord) == SM_RECORD_MAX_BYTES && offsetof(SmResponseRecord, data) == 1044);
static_assert(sizeof(SmDataRecord) == SM_RECORD_MAX_BYTES && offsetof(SmDataRecord, data) == 112);

// The data limits: the data and its NUL fill the record at most.
inline constexpr int SM_MAX_REQUEST_BYTES = static_cast<int>(sizeof(SmRequestRecord::data)) - 1;    // 3883
inline constexpr int SM_MAX_RESPONSE_BYTES = static_cast<int>(sizeof(SmResponseRecord::data)) - 1;  // 2955
inline constexpr int SM_MAX_DATA_BYTES = static_cast<int>(sizeof(SmDataRecord::data)) - 1;          // 3887
static_assert(SM_MAX_REQUEST_BYTES == 3883 && SM_MAX_RESPONSE_BYTES == 2955 && SM_MAX_DATA_BYTES == 3887);

// Copies text into a field, cut to the field's size less its NUL.
template <size_t N>
void SmPutText(char (&field)[N], const char* text) {
    const size_t length = text != nullptr ? ::strnlen(text, N - 1) : 0;
    std::memcpy(field, text != nullptr ? text : "", length);
    field[length] = '\0';
}

// Whether a field read from a slot ends within its array.
template <size_t N>
bool SmTextTerminated(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr;
}

// Whether a data type and byte count read from a slot are within limits.
inline bool SmDataFits(int32_t dataType, int32_t bytes, int limit) {
    return (dataType == 0 || dataType == 1) && bytes >= 0 && bytes <= limit;
}

// Whether an application's data argument can be written: a count within
// limit, and data wherever the count is not 0.
inline bool SmArgumentFits(const void* data, int bytes, int limit) {
    return bytes >= 0 && bytes <= limit && (data != nullptr || bytes == 0);
}

// A record of type T read out of a slot's copy of size bytes; false when the
// size is not the record's.
template <class T>
bool SmReadRecord(const void* data, int size, int expected, T* out) {
    if (data == nullptr || size != expected || expected > static_cast<int>(sizeof(T))) {
        return false;
    }
    std::memcpy(out, data, static_cast<size_t>(size));
    return true;
}
