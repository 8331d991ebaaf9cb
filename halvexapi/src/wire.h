// The bus message format, the same on UDP and on the TCP retrieval channels.
//
// Every message starts with a 20-byte header; all integers are 32-bit
// unsigned, big-endian:
//     0  SN            sequence number of a numbered message, else as the type says
//     4  type          message type; for channel data the application's data type
//     8  length        bytes after the header
//     12 name length   the member name at offset 20 with its NUL; 0 when none
//     16 packing       'U' plain, 'C' compressed, 'A' aggregated (datagrams only)
//     17 reserved      three zero bytes
// The member name of the builder follows the header in every type but 100,
// 101 and 103, then the type's own fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace HalvexWire {

inline constexpr size_t HEADER_SIZE = 20;
inline constexpr size_t SN_OFFSET = 0;
inline constexpr size_t TYPE_OFFSET = 4;
inline constexpr size_t LENGTH_OFFSET = 8;
inline constexpr size_t NAME_LENGTH_OFFSET = 12;
inline constexpr size_t PACKING_OFFSET = 16;

enum MessageType : uint32_t {
    TYPE_HELLO = 100,
    TYPE_KEEPALIVE_REQUEST = 101,
    TYPE_KEEPALIVE_RESPONSE = 102,
    TYPE_REREQUEST = 103,
    TYPE_JOIN_REQUEST = 104,
    TYPE_MEMBERSHIP = 105,
    TYPE_GROUP_DATA = 106,
    TYPE_MEMBERSHIP_MONITOR_REQUEST = 108,
    TYPE_MONITORING_MEMBERSHIP = 109,
    TYPE_GROUP_MONITOR_REQUEST = 110,
    TYPE_GROUP_MONITOR_CANCEL = 111,
    TYPE_MONITORING_GROUP = 112,
};

// Application data types: channel and group data above 9999, private data
// 1001 to 10000.
inline constexpr uint32_t MIN_PUBLISHED_TYPE = 10000;
inline constexpr uint32_t MIN_PRIVATE_TYPE = 1001;
inline constexpr uint32_t MAX_PRIVATE_TYPE = 10000;

inline constexpr char PACKING_PLAIN = 'U';
inline constexpr char PACKING_COMPRESSED = 'C';
inline constexpr char PACKING_AGGREGATED = 'A';

// The largest IPv4 UDP payload: a datagram above it is never sent.
inline constexpr size_t MAX_DATAGRAM = 65507;
// What a receiver accepts as one datagram.
inline constexpr size_t MAX_RECEIVED_DATAGRAM = 100000;
// The largest length field a TCP channel carries; a larger one closes it.
inline constexpr uint32_t MAX_TCP_LENGTH = 99999;
// An envelope holds at most ENVELOPE_SIZE - 1 bytes.
inline constexpr size_t ENVELOPE_SIZE = 10240;
// Member names have fewer characters than this.
inline constexpr size_t MEMBER_NAME_LIMIT = 255;

inline void PutU32(void* at, uint32_t value) {
    auto* p = static_cast<unsigned char*>(at);
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

inline uint32_t GetU32(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct Header {
    uint32_t sn = 0;
    uint32_t type = 0;
    uint32_t length = 0;
    uint32_t nameLength = 0;
    char packing = 0;
};

inline void WriteHeader(void* at, const Header& h) {
    auto* p = static_cast<unsigned char*>(at);
    PutU32(p + SN_OFFSET, h.sn);
    PutU32(p + TYPE_OFFSET, h.type);
    PutU32(p + LENGTH_OFFSET, h.length);
    PutU32(p + NAME_LENGTH_OFFSET, h.nameLength);
    p[PACKING_OFFSET] = static_cast<unsigned char>(h.packing);
    p[17] = p[18] = p[19] = 0;
}

inline Header ReadHeader(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    Header h;
    h.sn = GetU32(p + SN_OFFSET);
    h.type = GetU32(p + TYPE_OFFSET);
    h.length = GetU32(p + LENGTH_OFFSET);
    h.nameLength = GetU32(p + NAME_LENGTH_OFFSET);
    h.packing = static_cast<char>(p[PACKING_OFFSET]);
    return h;
}

inline void SetSN(void* message, uint32_t sn) {
    PutU32(static_cast<unsigned char*>(message) + SN_OFFSET, sn);
}

// A whole message's size from its header.
inline size_t MessageSize(const void* message) {
    return HEADER_SIZE + GetU32(static_cast<const unsigned char*>(message) + LENGTH_OFFSET);
}

// Sizes of the numbered messages a sender builds; nameLength counts the NUL.
inline size_t ChannelDataSize(size_t nameLength, size_t dataLength) {
    return HEADER_SIZE + nameLength + dataLength;
}
// groupLength counts the NUL.
inline size_t GroupDataSize(size_t nameLength, size_t groupLength, size_t dataLength) {
    return HEADER_SIZE + nameLength + 4 + groupLength + 4 + dataLength;
}
// groupChars without a NUL: a 105 carries the group without one.
inline size_t MembershipSize(size_t nameLength, size_t groupChars) {
    return HEADER_SIZE + nameLength + 4 + groupChars + 4;
}
// addressChars without a NUL: the address travels with one.
inline size_t JoinRequestSize(size_t nameLength, size_t addressChars) {
    return HEADER_SIZE + nameLength + 4 + 4 + addressChars + 1;
}

// Channel data: the header, the name, the application's bytes. Returns the size.
inline size_t WriteChannelData(void* at, uint32_t sn, uint32_t dataType, char packing, const char* name,
                               size_t nameLength, const void* data, size_t dataLength) {
    auto* p = static_cast<unsigned char*>(at);
    const size_t size = ChannelDataSize(nameLength, dataLength);
    WriteHeader(p, {sn, dataType, static_cast<uint32_t>(size - HEADER_SIZE),
                    static_cast<uint32_t>(nameLength), packing});
    memcpy(p + HEADER_SIZE, name, nameLength);
    if (dataLength > 0) {
        memcpy(p + HEADER_SIZE + nameLength, data, dataLength);
    }
    return size;
}

// Group data (106): header, name, group length with NUL, group with NUL, data
// type, data. Returns the size.
inline size_t WriteGroupData(void* at, uint32_t sn, char packing, const char* name, size_t nameLength,
                             const char* group, size_t groupLength, uint32_t dataType, const void* data,
                             size_t dataLength) {
    auto* p = static_cast<unsigned char*>(at);
    const size_t size = GroupDataSize(nameLength, groupLength, dataLength);
    WriteHeader(p, {sn, TYPE_GROUP_DATA, static_cast<uint32_t>(size - HEADER_SIZE),
                    static_cast<uint32_t>(nameLength), packing});
    p += HEADER_SIZE;
    memcpy(p, name, nameLength);
    p += nameLength;
    PutU32(p, static_cast<uint32_t>(groupLength));
    p += 4;
    memcpy(p, group, groupLength);
    p += groupLength;
    PutU32(p, dataType);
    p += 4;
    if (dataLength > 0) {
        memcpy(p, data, dataLength);
    }
    return size;
}

// Membership (105): header, name, group length without NUL, group without
// NUL, membership. Returns the size.
inline size_t WriteMembership(void* at, uint32_t sn, char packing, const char* name, size_t nameLength,
                              const char* group, size_t groupChars, uint32_t membership) {
    auto* p = static_cast<unsigned char*>(at);
    const size_t size = MembershipSize(nameLength, groupChars);
    WriteHeader(p, {sn, TYPE_MEMBERSHIP, static_cast<uint32_t>(size - HEADER_SIZE),
                    static_cast<uint32_t>(nameLength), packing});
    p += HEADER_SIZE;
    memcpy(p, name, nameLength);
    p += nameLength;
    PutU32(p, static_cast<uint32_t>(groupChars));
    p += 4;
    memcpy(p, group, groupChars);
    p += groupChars;
    PutU32(p, membership);
    return size;
}

// Join request (104): header, name, TCP port, address length without NUL,
// address with NUL. Returns the size.
inline size_t WriteJoinRequest(void* at, uint32_t sn, const char* name, size_t nameLength, uint32_t tcpPort,
                               const char* address, size_t addressChars) {
    auto* p = static_cast<unsigned char*>(at);
    const size_t size = JoinRequestSize(nameLength, addressChars);
    WriteHeader(p, {sn, TYPE_JOIN_REQUEST, static_cast<uint32_t>(size - HEADER_SIZE),
                    static_cast<uint32_t>(nameLength), PACKING_PLAIN});
    p += HEADER_SIZE;
    memcpy(p, name, nameLength);
    p += nameLength;
    PutU32(p, tcpPort);
    p += 4;
    PutU32(p, static_cast<uint32_t>(addressChars));
    p += 4;
    memcpy(p, address, addressChars + 1);
    return size;
}

// True when text is four dot-separated decimal numbers, each at most 255
// (and nothing else); the parts are given back when parts is not null.
// Stricter than the C library's parsers, which take "1.2.3" as 1.2.0.3.
bool ParseDottedQuad(const char* text, int parts[4]);

}  // namespace HalvexWire
