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

// The 100 a receiver opens its channel with: no name at offset 20 but the
// name's length with NUL there, the name at 24, then 20 zero bytes. Returns
// the size (name length + 44).
inline size_t WriteHello(void* at, const char* name, size_t nameLength) {
    auto* p = static_cast<unsigned char*>(at);
    const size_t size = HEADER_SIZE + 4 + nameLength + 20;
    WriteHeader(p, {0, TYPE_HELLO, static_cast<uint32_t>(size - HEADER_SIZE), 0, 0});
    PutU32(p + HEADER_SIZE, static_cast<uint32_t>(nameLength));
    memcpy(p + HEADER_SIZE + 4, name, nameLength);
    memset(p + HEADER_SIZE + 4 + nameLength, 0, 20);
    return size;
}

// The 101: a header alone.
inline size_t WriteKeepAliveRequest(void* at) {
    WriteHeader(at, {0, TYPE_KEEPALIVE_REQUEST, 0, 0, 0});
    return HEADER_SIZE;
}

// The 102: the sender's last stored SN and its name.
inline size_t WriteKeepAliveResponse(void* at, uint32_t lastStoredSN, const char* name, size_t nameLength) {
    auto* p = static_cast<unsigned char*>(at);
    WriteHeader(p, {lastStoredSN, TYPE_KEEPALIVE_RESPONSE, static_cast<uint32_t>(nameLength),
                    static_cast<uint32_t>(nameLength), 0});
    memcpy(p + HEADER_SIZE, name, nameLength);
    return HEADER_SIZE + nameLength;
}

// The 103: no name; the count, then the SNs.
inline size_t ReRequestSize(size_t count) {
    return HEADER_SIZE + 4 + 4 * count;
}
inline size_t WriteReRequest(void* at, uint32_t agreedSN, const uint32_t* sns, size_t count) {
    auto* p = static_cast<unsigned char*>(at);
    const size_t size = ReRequestSize(count);
    WriteHeader(p, {agreedSN, TYPE_REREQUEST, static_cast<uint32_t>(size - HEADER_SIZE), 0, 0});
    PutU32(p + HEADER_SIZE, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        PutU32(p + HEADER_SIZE + 4 + 4 * i, sns[i]);
    }
    return size;
}

// Private data: SN 0, the application's type, the builder's name, the data.
inline size_t PrivateDataSize(size_t nameLength, size_t dataLength) {
    return HEADER_SIZE + nameLength + dataLength;
}
inline size_t WritePrivateData(void* at, uint32_t type, const char* name, size_t nameLength, const void* data,
                               size_t dataLength) {
    return WriteChannelData(at, 0, type, 0, name, nameLength, data, dataLength);
}

// The 109: member length with NUL, member, peer length with NUL, peer,
// membership.
inline size_t MonitoringMembershipSize(size_t nameLength, size_t memberLength, size_t peerLength) {
    return HEADER_SIZE + nameLength + 4 + memberLength + 4 + peerLength + 4;
}
inline size_t WriteMonitoringMembership(void* at, const char* name, size_t nameLength, const char* member,
                                        size_t memberLength, const char* peer, size_t peerLength,
                                        uint32_t membership) {
    auto* p = static_cast<unsigned char*>(at);
    const size_t size = MonitoringMembershipSize(nameLength, memberLength, peerLength);
    WriteHeader(p, {0, TYPE_MONITORING_MEMBERSHIP, static_cast<uint32_t>(size - HEADER_SIZE),
                    static_cast<uint32_t>(nameLength), 0});
    p += HEADER_SIZE;
    memcpy(p, name, nameLength);
    p += nameLength;
    PutU32(p, static_cast<uint32_t>(memberLength));
    memcpy(p + 4, member, memberLength);
    p += 4 + memberLength;
    PutU32(p, static_cast<uint32_t>(peerLength));
    memcpy(p + 4, peer, peerLength);
    p += 4 + peerLength;
    PutU32(p, membership);
    return size;
}

// The 112: laid out as a 105 (group without NUL), with its own type.
inline size_t WriteMonitoringGroup(void* at, const char* name, size_t nameLength, const char* group,
                                   size_t groupChars, uint32_t membership) {
    const size_t size = WriteMembership(at, 0, 0, name, nameLength, group, groupChars, membership);
    PutU32(static_cast<unsigned char*>(at) + TYPE_OFFSET, TYPE_MONITORING_GROUP);
    return size;
}

// The member name of a received message that carries one, checked against
// its header: a name length of 1 to 255 within the length field, and the
// name's only NUL at its end. Null when the message does not hold one.
// message holds the header and the whole length field.
inline const char* MemberNameOf(const void* message) {
    const auto* p = static_cast<const unsigned char*>(message);
    const uint32_t length = GetU32(p + LENGTH_OFFSET);
    const uint32_t nameLength = GetU32(p + NAME_LENGTH_OFFSET);
    if (nameLength < 1 || nameLength > MEMBER_NAME_LIMIT || nameLength > length) {
        return nullptr;
    }
    const auto* name = reinterpret_cast<const char*>(p + HEADER_SIZE);
    if (memchr(name, '\0', nameLength) != name + nameLength - 1) {
        return nullptr;
    }
    return name;
}

// True when text is four dot-separated decimal numbers, each at most 255
// (and nothing else); the parts are given back when parts is not null.
// Stricter than the C library's parsers, which take "1.2.3" as 1.2.0.3.
bool ParseDottedQuad(const char* text, int parts[4]);
// A dotted quad that names one host: not 0.0.0.0, not a multicast, class-E
// or broadcast address.
bool IsUnicastAddress(const char* text);

}  // namespace HalvexWire
