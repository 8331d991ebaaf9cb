// Writes the seed corpora of the wire-format fuzz targets (frame_reader,
// client_frames, listener_frames, bus_datagrams, bus_retrieval, sm_ring,
// bus_messages, bus_listener_requests, sm_objects) and of the Tabrix field-record, INI,
// configuration-file, saved-password, configuration-answer and
// service-request targets, of the loading and subscription targets, and of
// the cell-text and pipe-name targets, into
// <folder>/<target>/, every frame and message made by the libraries' own
// builders, plus the edge cases a builder refuses to make. Run by hand after
// a change of a wire format:
//     fuzz_seed_corpus fuzz/corpus
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/field_record.h"
#include "app/platform/user_protect.h"
#include "bus_messages.h"
#include "message.h"
#include "mirelapi/mirelapi.h"
#include "wire.h"

namespace {

using Frames = std::vector<std::string>;

// Bits of the flags byte that Input puts first. They are or-ed together, so a new flag needs a
// free bit: bits 0 and 1 are taken here, and AddStreams uses bits 4 and 5 for its chunk setting.
constexpr uint8_t kListenerSide = 1;  // frame_reader: the listener reads; client_frames: a gateway
constexpr uint8_t kDeflateTail = 2;
// Frames of both directions share these three ids, so the submit response in ServerFrames answers
// the id that the submit in ClientFrames carries. Change an id here, not in a single frame, or the
// two sides no longer match.
constexpr int32_t kTID = 7;  // the transaction client_frames registers on a gateway
constexpr int32_t kSID = 21;
constexpr int32_t kInquiryID = 33;

// Callers pass the builder's result as the second argument. It is evaluated before this body runs,
// so msg is already filled when it is read. The copy goes by length, which keeps NUL bytes inside
// the frame. A refusal ends the whole run with status 1, and seeds written before it stay on disk.
std::string Built(CMirelApiMessage& msg, bool ok) {
    if (!ok) {
        std::fprintf(stderr, "a builder refused a seed frame\n");
        std::exit(1);
    }
    return std::string(msg.getMessage(), static_cast<size_t>(msg.getLength()));
}

// The payload goes in with its size, so binary data with NULs survives. The class name is a C
// string and ends at its first NUL.
std::string Request(int type, int32_t id, const char* className, int32_t dataType, const std::string& data) {
    CMirelApiMessage msg;
    return Built(msg, BuildRequestFrame(msg, type, id, className, dataType, data.data(),
                                        static_cast<int32_t>(data.size())));
}

// The value 42 and the texts "MRC" and "spec" are fixed filler; the seeds vary just the type, the
// id, the reply and the data.
std::string Response(int type, int32_t id, int32_t reply, const std::string& data) {
    CMirelApiMessage msg;
    return Built(msg, BuildResponseFrame(msg, type, id, reply, 42, "MRC", "spec", MIRELAPI_BINARY,
                                         data.data(), static_cast<int32_t>(data.size())));
}

// One item of an inquiry's answer. The chain value tells whether more items follow, so a sequence
// of these for one id should close with an ending chain value, as in ServerFrames.
std::string InquireData(int32_t id, int32_t chain, const std::string& data) {
    CMirelApiMessage msg;
    return Built(msg, BuildInquireDataFrame(msg, id, chain, "class", MIRELAPI_ASCII, data.data(),
                                            static_cast<int32_t>(data.size())));
}

std::string Long(int type, int32_t value) {
    CMirelApiMessage msg;
    return Built(msg, BuildLongFrame(msg, type, value));
}

std::string LongPair(int type, int32_t id, int32_t status) {
    CMirelApiMessage msg;
    return Built(msg, BuildLongPairFrame(msg, type, id, status));
}

std::string EnableCompression() {
    CMirelApiMessage msg;
    return Built(msg, BuildEnableCompressionFrame(msg));
}

std::string ServiceStatus() {
    CMirelApiMessage msg;
    return Built(msg, BuildServiceOpStatusFrame(msg, 12, "market", "member", MIRELAPI_STATUS_UP));
}

std::string ContextStatus() {
    CMirelApiMessage msg;
    return Built(msg, BuildContextStatusFrame(msg, "market", "context", MIRELAPI_STATUS_READY));
}

std::string ContextActivation() {
    CMirelApiMessage msg;
    return Built(msg, BuildContextActivationFrame(msg, "context", "user", "password"));
}

// A length field and type byte with a body as given, for frames no builder makes.
std::string Raw(int32_t length, int type, const std::string& body) {
    // The header is five bytes: the length in bytes 0 to 3, most significant first, then the type
    // in byte 4. The length is written as given and not compared with the body, which is what lets
    // the edge cases lie about it. A type of -1 becomes the byte 0xFF.
    std::string frame(5, '\0');
    PutInt32BE(frame.data(), length);
    frame[4] = static_cast<char>(type);
    return frame + body;
}

// The same with the true length.
std::string Raw(int type, const std::string& body) {
    // The length field counts the header too: a body of 4 bytes gives 9, and an empty body gives
    // 5, the smallest length a true frame can have.
    return Raw(static_cast<int32_t>(5 + body.size()), type, body);
}

std::string Joined(const Frames& frames) {
    std::string all;
    for (const std::string& f : frames) {
        all += f;
    }
    return all;
}

// The input layout of stream_input.h: flags, the split, then the payload.
std::string Input(uint8_t flags, const Frames& head, const Frames& tail = {}) {
    // The split is the size of the head as 16 bits, high byte first: a head of 300 bytes gives
    // 0x01 0x2C. A head above 65535 bytes would lose its upper bits, so large data must stay below
    // that. The tail is appended as it is; nothing is compressed here, the flags just ask for it.
    // Without a tail the split equals the payload's size.
    const std::string plain = Joined(head);
    std::string input(3, '\0');
    input[0] = static_cast<char>(flags);
    input[1] = static_cast<char>(plain.size() >> 8);
    input[2] = static_cast<char>(plain.size());
    return input + plain + Joined(tail);
}

// One target's seed folder. The constructor makes the folder, and each add writes one file into
// it, so the names must differ within one target or a later seed replaces an earlier one.
class Corpus {
public:
    Corpus(const std::filesystem::path& root, const char* target) : m_folder(root / target) {
        // Creates missing parent folders as well and accepts a folder that already exists, so the
        // program can be run again over an old corpus.
        std::filesystem::create_directories(m_folder);
    }
    // Binary mode keeps newlines and control bytes exactly as built. An existing file of the same
    // name is replaced, but a file whose seed has since been renamed or dropped stays in the
    // folder until someone deletes it.
    void add(const char* name, const std::string& bytes) {
        std::ofstream out(m_folder / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Covers a failed open as well as a failed write, since a stream that did not open stays
        // in its failed state through the write.
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (m_folder / name).c_str());
            std::exit(1);
        }
    }

private:
    std::filesystem::path m_folder;
};

// What a server sends to a client.
Frames ServerFrames() {
    // The order follows a conversation: the response to a submit or subscribe comes before the
    // status and data frames for its id, and the inquiry gets its response, one continued item and
    // then the end. Binary payloads are given with an explicit size, because a literal that starts
    // with NUL would otherwise become an empty string.
    return {ServiceStatus(),
            ContextStatus(),
            Response(MIRELAPI_MSG_SUBMIT_RESP, kTID, MIRELAPI_OK, "answer"),
            LongPair(MIRELAPI_MSG_TID_STATUS, kTID, MIRELAPI_STATUS_READY),
            Response(MIRELAPI_MSG_SUBSCRIBE_RESP, kSID, MIRELAPI_OK, ""),
            Request(MIRELAPI_MSG_SUBSCRIBE_DATA, kSID, "class", MIRELAPI_BINARY, std::string("\0\1\2", 3)),
            LongPair(MIRELAPI_MSG_SID_STATUS, kSID, MIRELAPI_STATUS_CRASH),
            Response(MIRELAPI_MSG_UNSUBSCRIBE_RESP, kSID, MIRELAPI_FAILED, "no"),
            Response(MIRELAPI_MSG_INQUIRE_RESP, kInquiryID, MIRELAPI_OK, ""),
            InquireData(kInquiryID, MIRELAPI_CHAIN_CONTINUE, "item"),
            InquireData(kInquiryID, MIRELAPI_CHAIN_END, ""),
            Long(MIRELAPI_MSG_KEEP_ALIVE_A, 1),
            Long(MIRELAPI_MSG_SERVICE_CONN_STATUS, MIRELAPI_STATUS_UP)};
}

// Requests a server forwards to a client.
Frames ForwardedRequests() {
    // Ids 70 to 72 keep these requests apart from the client's own transaction 7, subscription 21
    // and inquiry 33. The destroy and the unsubscribe repeat the id of the request just before
    // them, so each refers to something that the same stream has opened.
    return {Request(MIRELAPI_MSG_SUBMIT_Q, 70, "class", MIRELAPI_ASCII, "text"),
            Long(MIRELAPI_MSG_DESTROY_TID, 70),
            Request(MIRELAPI_MSG_SUBSCRIBE_Q, 71, "class", MIRELAPI_BINARY, ""),
            Long(MIRELAPI_MSG_UNSUBSCRIBE_Q, 71),
            Request(MIRELAPI_MSG_INQUIRE_Q, 72, "class", MIRELAPI_ASCII, "q")};
}

// What a client sends to a listener.
Frames ClientFrames() {
    // The activation comes first, then the three requests, and the unsubscribe and destroy last,
    // so that they find the ids opened earlier in the stream. The inquiry has no closing frame
    // here. The subscribe carries a NUL and a 0xFF byte, and the inquiry carries no data at all.
    return {ContextActivation(),
            Request(MIRELAPI_MSG_SUBMIT_Q, kTID, "class", MIRELAPI_ASCII, "order"),
            Request(MIRELAPI_MSG_SUBSCRIBE_Q, kSID, "class", MIRELAPI_BINARY, std::string("\0\xff", 2)),
            Request(MIRELAPI_MSG_INQUIRE_Q, kInquiryID, "class", MIRELAPI_ASCII, ""),
            Long(MIRELAPI_MSG_KEEP_ALIVE_Q, 5),
            Long(MIRELAPI_MSG_UNSUBSCRIBE_Q, kSID),
            Long(MIRELAPI_MSG_DESTROY_TID, kTID)};
}

// Answers of a client to requests a listener sent it.
Frames ClientAnswers() {
    // Ids 80 to 82 stand for requests the listener would have sent. No frame in this stream opens
    // them, so what a target does with these answers depends on whether it has registered those
    // ids itself.
    return {Response(MIRELAPI_MSG_SUBMIT_RESP, 80, MIRELAPI_OK, "done"),
            LongPair(MIRELAPI_MSG_TID_STATUS, 80, MIRELAPI_STATUS_UP),
            Response(MIRELAPI_MSG_SUBSCRIBE_RESP, 81, MIRELAPI_OK, ""),
            Request(MIRELAPI_MSG_SUBSCRIBE_DATA, 81, "class", MIRELAPI_ASCII, "tick"),
            LongPair(MIRELAPI_MSG_SID_STATUS, 81, MIRELAPI_STATUS_WARNING),
            InquireData(82, MIRELAPI_CHAIN_NO_DATA, "")};
}

// Frames every reader must refuse cleanly, named with the prefix.
void AddEdgeCases(Corpus& corpus, uint8_t side, const std::string& prefix) {
    // The prefix matters for frame_reader, where both sides' cases go into one folder under the
    // same base names; without it the second call would overwrite the first call's files. Targets
    // with a single call pass an empty prefix.
    const auto add = [&](const char* name, const std::string& bytes) {
        corpus.add((prefix + name).c_str(), bytes);
    };
    // A length of 4 is one less than the five header bytes themselves, so subtracting the header
    // from it gives -1 body bytes.
    add("length_below_header", Input(side, {Raw(4, MIRELAPI_MSG_KEEP_ALIVE_Q, "")}));
    // The smallest 32-bit value: subtracting the header size from it would overflow a signed
    // integer, so a reader has to test the length before it does arithmetic with it.
    add("length_negative", Input(side, {Raw(INT32_MIN, MIRELAPI_MSG_KEEP_ALIVE_Q, "")}));
    // The length announces the largest signed value while four body bytes follow. Adding anything
    // to such a length, for a NUL or a header, would overflow.
    add("length_huge", Input(side, {Raw(INT32_MAX, MIRELAPI_MSG_SUBMIT_Q, std::string("\0\0\0\7", 4))}));
    // One byte above what the listener's fixed buffer takes with its NUL.
    add("length_above_fixed_buffer", Input(side, {Raw(2048000, MIRELAPI_MSG_SUBMIT_Q, "")}));
    // The frame is built whole and then loses its last three bytes. Its length field still states
    // the full size, so the stream ends while the reader is waiting for the rest.
    std::string truncated = Request(MIRELAPI_MSG_SUBMIT_Q, kTID, "class", MIRELAPI_ASCII, "cut short");
    truncated.resize(truncated.size() - 3);
    add("truncated_frame", Input(side, {truncated}));
    // The body holds three 32-bit words, one 0x1A delimiter and one letter, 14 bytes in all, and
    // no second delimiter ends the text. The literal is split before the letter because A is a hex
    // digit and would otherwise be taken into the \x1a escape. The explicit size is needed as the
    // literal starts with NUL.
    add("no_delimiter", Input(side, {Raw(MIRELAPI_MSG_SUBMIT_RESP, std::string("\0\0\0\7\0\0\0\1\0\0\0\0\x1a"
                                                                               "A",
                                                                               14))}));
    // Same layout as the case above, but with the second word set to 2 and all three delimiters
    // present, so the reply value is the odd part. The size is 12 bytes of words, 3 delimiters and
    // 4 bytes of a last word: 19.
    add("reply_out_of_range",
        Input(side, {Raw(MIRELAPI_MSG_SUBMIT_RESP,
                         std::string("\0\0\0\7\0\0\0\2\0\0\0\0\x1a\x1a\x1a\0\0\0\0", 19))}));
    // Two frames with true lengths, so that the types are what is wrong: one has a body of four
    // bytes, the other has none and the type byte 0xFF.
    add("unknown_types", Input(side, {Raw(19, std::string("\0\0\0\1", 4)), Raw(-1, "")}));
    // Frames of exactly five bytes. Their lengths are true, yet each of these types normally
    // starts with fields that are absent here, so reading an id without checking the body size
    // would run past the frame.
    add("type_only_frames", Input(side, {Raw(MIRELAPI_MSG_SUBMIT_Q, ""), Raw(MIRELAPI_MSG_INQUIRE_DATA, ""),
                                         Raw(MIRELAPI_MSG_CONTEXT_ACTIV_Q, "")}));
    // Compression switched on, then bytes that are no zlib stream, or a
    // stream cut in the middle of a frame.
    add("inflate_garbage", Input(side, {EnableCompression()}, {"\x78\x9c garbage, not deflate"}));
    // The tail is stored uncompressed, so this takes the last four bytes off the keep-alive frame
    // and not off a deflate stream. Head and split are untouched, as the frame is longer than the
    // cut.
    std::string cut = Input(side | kDeflateTail, {EnableCompression()}, {Long(MIRELAPI_MSG_KEEP_ALIVE_Q, 1)});
    cut.resize(cut.size() - 4);
    add("inflate_cut", cut);
    // The second request to switch compression on arrives inside the already compressed tail, with
    // an ordinary frame behind it to show whether the stream is still followed correctly.
    add("compression_twice", Input(side | kDeflateTail, {EnableCompression()},
                                   {EnableCompression(), Long(MIRELAPI_MSG_KEEP_ALIVE_Q, 2)}));
}

// Writes the same frames three ways, as name_plain, name_deflated and name_deflated_chunks. In the
// compressed forms the enabling frame is alone in the plain head, since the frames after it belong
// to the compressed part. The chunk setting sits above the low flag bits: for side 0 the flags are
// 2 + 48 = 50, for the listener's side 51.
void AddStreams(Corpus& corpus, uint8_t side, const Frames& frames, const char* name) {
    corpus.add((std::string(name) + "_plain").c_str(), Input(side, frames));
    corpus.add((std::string(name) + "_deflated").c_str(),
               Input(side | kDeflateTail, {EnableCompression()}, frames));
    // Small deflate chunks, each with its own flush: frames end in mid-block.
    corpus.add((std::string(name) + "_deflated_chunks").c_str(),
               Input(side | kDeflateTail | (3 << 4), {EnableCompression()}, frames));
}

// ---- the bus

// The sender whose messages bus_retrieval's channel takes.
const std::string kPublisher = "publisher@127.0.0.1";

// Adds a NUL that counts in size(), for bodies that are joined by hand and need the terminator as
// a real byte.
std::string NameZ(const std::string& name) {
    return name + '\0';
}

// The buffer is sized first and then filled in place, so the size call and the write call must get
// the same lengths. Here the name counts with its NUL. The string NameZ returns lives until the
// end of the statement, long enough for the write.
std::string ChannelData(uint32_t sn, uint32_t type, char packing, const std::string& name,
                        const std::string& data) {
    std::string m(HalvexWire::ChannelDataSize(name.size() + 1, data.size()), '\0');
    HalvexWire::WriteChannelData(m.data(), sn, type, packing, NameZ(name).c_str(), name.size() + 1,
                                 data.data(), data.size());
    return m;
}

// Sender and group both count with their NUL. Unlike in ChannelData, the sender is fixed to
// kPublisher.
std::string GroupData(uint32_t sn, char packing, const std::string& group, const std::string& data) {
    std::string m(HalvexWire::GroupDataSize(kPublisher.size() + 1, group.size() + 1, data.size()), '\0');
    HalvexWire::WriteGroupData(m.data(), sn, packing, kPublisher.c_str(), kPublisher.size() + 1,
                               group.c_str(), group.size() + 1, 10001, data.data(), data.size());
    return m;
}

// The group's length goes in without its NUL, unlike in GroupData, while the sender's includes it.
// Sizing and writing must keep the same convention, or the write no longer fits the buffer.
std::string Membership(uint32_t sn, char packing, const std::string& group, uint32_t membership) {
    std::string m(HalvexWire::MembershipSize(kPublisher.size() + 1, group.size()), '\0');
    HalvexWire::WriteMembership(m.data(), sn, packing, kPublisher.c_str(), kPublisher.size() + 1,
                                group.c_str(), group.size(), membership);
    return m;
}

// The name counts with its NUL, the address without. Port and address are not checked here, which
// lets the join_requests seed pass a port of 0 or a multicast address.
std::string JoinRequest(const std::string& name, uint32_t port, const std::string& address) {
    std::string m(HalvexWire::JoinRequestSize(name.size() + 1, address.size()), '\0');
    HalvexWire::WriteJoinRequest(m.data(), 0, name.c_str(), name.size() + 1, port, address.c_str(),
                                 address.size());
    return m;
}

// Header and sender name are the whole message. The sequence number goes through the writer and
// needs no body bytes, so the size is worked out here from HEADER_SIZE.
std::string KeepAliveResponse(uint32_t lastSN) {
    std::string m(HalvexWire::HEADER_SIZE + kPublisher.size() + 1, '\0');
    HalvexWire::WriteKeepAliveResponse(m.data(), lastSN, kPublisher.c_str(), kPublisher.size() + 1);
    return m;
}

// The type is the caller's, so this also serves for the monitoring requests and cancels, which are
// sent with empty data.
std::string PrivateData(uint32_t type, const std::string& data) {
    std::string m(HalvexWire::PrivateDataSize(kPublisher.size() + 1, data.size()), '\0');
    HalvexWire::WritePrivateData(m.data(), type, kPublisher.c_str(), kPublisher.size() + 1, data.data(),
                                 data.size());
    return m;
}

// Three names, each counted with its NUL in both the size call and the write call.
std::string MonitoringMembership() {
    const std::string member = "receiver@127.0.0.1";
    const std::string peer = "other@127.0.0.1";
    std::string m(
        HalvexWire::MonitoringMembershipSize(kPublisher.size() + 1, member.size() + 1, peer.size() + 1),
        '\0');
    HalvexWire::WriteMonitoringMembership(m.data(), kPublisher.c_str(), kPublisher.size() + 1, member.c_str(),
                                          member.size() + 1, peer.c_str(), peer.size() + 1, 1);
    return m;
}

// Sized by MembershipSize, since it carries the same two parts as Membership: the sender with its
// NUL and the group without. A change of that size function affects both.
std::string MonitoringGroup() {
    const std::string group = "prices";
    std::string m(HalvexWire::MembershipSize(kPublisher.size() + 1, group.size()), '\0');
    HalvexWire::WriteMonitoringGroup(m.data(), kPublisher.c_str(), kPublisher.size() + 1, group.c_str(),
                                     group.size(), 1);
    return m;
}

// A header as given, then the body: for messages no builder makes.
std::string BusRaw(uint32_t sn, uint32_t type, uint32_t length, uint32_t nameLength, char packing,
                   const std::string& body) {
    // The lengths in the header are the caller's claims and are not compared with the body. The
    // seeds use this to announce 1000 bytes and deliver 20, or a name longer than the message.
    std::string m(HalvexWire::HEADER_SIZE, '\0');
    HalvexWire::WriteHeader(m.data(), {sn, type, length, nameLength, packing});
    return m + body;
}

// bus_datagrams' layout: each datagram behind its 16-bit word, bit 15 asking
// for everything behind the first 20 bytes to be deflated.
std::string Datagrams(const std::vector<std::pair<std::string, bool>>& datagrams) {
    // The low 15 bits hold the size and bit 15 the deflate wish, high byte first: 300 bytes give
    // 0x012C, or 0x812C when deflated. A datagram must stay below 32768 bytes, or its size would
    // run into the flag bit. The bytes go in uncompressed either way.
    std::string input;
    for (const auto& [bytes, deflate] : datagrams) {
        const uint16_t word = static_cast<uint16_t>(bytes.size() | (deflate ? 0x8000 : 0));
        input.push_back(static_cast<char>(word >> 8));
        input.push_back(static_cast<char>(word));
        input += bytes;
    }
    return input;
}

// Works on its own copy and changes one byte of the first message's header. Messages joined behind
// it keep the packing they were built with, which is why the callers also pass the packing to each
// builder. The message must hold at least a whole header.
std::string Packed(std::string message, char packing) {
    message[HalvexWire::PACKING_OFFSET] = packing;
    return message;
}

void AddBusSeeds(const std::filesystem::path& root) {
    Corpus datagrams(root, "bus_datagrams");
    // Kept for reuse: bad_lengths and not_multicast below change a single property of this valid
    // message.
    const std::string data = ChannelData(1, 10000, 'U', kPublisher, "price 1");
    // Three message kinds in three datagrams with sequence numbers 1, 2 and 3, so there is no gap
    // between them.
    datagrams.add("plain", Datagrams({{data, false},
                                      {GroupData(2, 'U', "prices", "tick"), false},
                                      {Membership(3, 'U', "prices", 1), false}}));
    // Here the three messages share one datagram, laid end to end with numbers 4 to 6. A reader
    // has to find each next message from the lengths in the header before it.
    datagrams.add("aggregated",
                  Datagrams({{Packed(ChannelData(4, 10000, 'A', kPublisher, "a") +
                                         GroupData(5, 'A', "prices", "b") + Membership(6, 'A', "prices", 0),
                                     'A'),
                              false}}));
    // The first message's header stays plain; its body and the next
    // messages are deflated, one running stream over two datagrams.
    datagrams.add(
        "compressed",
        Datagrams(
            {{Packed(ChannelData(7, 10000, 'C', kPublisher, "c1") + GroupData(8, 'C', "prices", "c2"), 'C'),
              true},
             {Packed(ChannelData(9, 10002, 'C', kPublisher, std::string(300, 'z')), 'C'), true}}));
    // Marked as compressed but with the deflate bit clear, so the body reaches the reader as plain
    // text that it will try to inflate.
    datagrams.add("compressed_garbage",
                  Datagrams({{Packed(ChannelData(10, 10000, 'C', kPublisher, "not deflate"), 'C'), false}}));
    // The first and third requests have the same name, with port 1 and then port 0. The last one
    // has a name without an @ part and gives a multicast address where the others give a loopback
    // one.
    datagrams.add("join_requests", Datagrams({{JoinRequest("sender@127.0.0.1", 1, "127.0.0.1"), false},
                                              {JoinRequest("sender@127.0.0.2", 4000, "127.0.0.2"), false},
                                              {JoinRequest("sender@127.0.0.1", 0, "127.0.0.1"), false},
                                              {JoinRequest("sender", 4000, "239.1.1.1"), false}}));
    // The publisher name with its NUL is 20 bytes, the true length these cases distort. In order:
    // a length of 1000 with 20 bytes present, a name length of 0, a name length of 300 inside a
    // length of 20, a name with no NUL, a message with no body, a header cut to 12 bytes, and an
    // aggregate with eight loose bytes behind its message.
    datagrams.add("bad_lengths", Datagrams({{BusRaw(1, 10000, 1000, 20, 'U', NameZ(kPublisher)), false},
                                            {BusRaw(1, 10000, 20, 0, 'U', NameZ(kPublisher)), false},
                                            {BusRaw(1, 10000, 20, 300, 'U', NameZ(kPublisher)), false},
                                            {BusRaw(1, 10000, 4, 4, 'U', "abcd"), false},
                                            {BusRaw(1, 10000, 0, 0, 'U', ""), false},
                                            {BusRaw(1, 10000, 0, 0, 'U', "").substr(0, 12), false},
                                            {Packed(data, 'A') + "trailing", false}}));
    // Well-formed lengths, but each message has one thing that does not fit a multicast data
    // message: sequence number 0, a keep-alive request's type, and a packing letter that no other
    // seed uses.
    datagrams.add("not_multicast",
                  Datagrams({{BusRaw(0, 10000, 20, 20, 'U', NameZ(kPublisher)), false},
                             {BusRaw(1, HalvexWire::TYPE_KEEPALIVE_REQUEST, 0, 0, 'U', ""), false},
                             {Packed(data, 'X'), false}}));

    // These seeds are plain byte streams without the size words of Datagrams, so messages follow
    // each other directly and the header lengths alone separate them. Packing is 0 here instead of
    // a letter.
    Corpus retrieval(root, "bus_retrieval");
    retrieval.add("keep_alive", KeepAliveResponse(0) + KeepAliveResponse(12));
    retrieval.add("private_data", PrivateData(1001, "private") + PrivateData(10000, "") +
                                      MonitoringMembership() + MonitoringGroup());
    // Numbers 1 to 3 in order, closed by a keep-alive response that names 3 as the last number, so
    // the stream is complete and consistent.
    retrieval.add("sent_again", ChannelData(1, 10000, 0, kPublisher, "again") +
                                    GroupData(2, 0, "prices", "g") + Membership(3, 0, "prices", 1) +
                                    KeepAliveResponse(3));
    // Three messages that do not match the channel in different ways: another sender's name, no
    // name at all (name length 0), and the right name with sequence number 0.
    retrieval.add("other_names", ChannelData(1, 10000, 0, "intruder@127.0.0.1", "x") +
                                     BusRaw(0, 1001, 4, 0, 0, "abcd") +
                                     ChannelData(0, 10000, 0, kPublisher, "sn 0"));
    // Announces 100000 bytes and delivers the 20 bytes of the name, so a reader that trusts the
    // length would wait for or reserve far more than arrives.
    retrieval.add("too_long", BusRaw(1, 10000, 100000, 20, 0, NameZ(kPublisher)));
    // The cut at 30 bytes falls before the end of the 20-byte name that follows the header, so
    // neither the name nor the data is complete.
    retrieval.add("truncated", ChannelData(1, 10000, 0, kPublisher, "cut").substr(0, 30));

    // What a receiver sends behind its hello; bus_sender_channel names each
    // input's receiver itself, so names here are only what the bytes carry.
    const std::string receiver = "receiver@127.0.0.1";
    Corpus channel(root, "bus_sender_channel");
    // A keep-alive request is a bare header, so the buffer needs no room for a name or data.
    std::string keepAlive(HalvexWire::HEADER_SIZE, '\0');
    HalvexWire::WriteKeepAliveRequest(keepAlive.data());
    // Three neighbouring numbers and one far away, so one request mixes a run with a number that a
    // sender with few messages has not reached. The count of 4 is repeated in the size and write
    // calls below and must follow the array.
    const uint32_t sns[] = {1, 2, 3, 1000000};
    std::string reRequest(HalvexWire::ReRequestSize(4), '\0');
    HalvexWire::WriteReRequest(reRequest.data(), 0, sns, 4);
    channel.add("keep_alive", keepAlive + keepAlive);
    channel.add("re_request", reRequest + keepAlive);
    channel.add("membership", Membership(0, 0, "prices", 1) + Membership(0, 0, "prices", 0));
    channel.add("private_data", PrivateData(1001, "to the sender") + PrivateData(10000, ""));
    channel.add("monitoring", PrivateData(HalvexWire::TYPE_MEMBERSHIP_MONITOR_REQUEST, "") +
                                  PrivateData(HalvexWire::TYPE_GROUP_MONITOR_REQUEST, "") +
                                  PrivateData(HalvexWire::TYPE_GROUP_MONITOR_CANCEL, ""));
    // The body words, read with the high byte first, are 5001 in the first message, then 5
    // followed by 1 in falling order, and none at all in the last. The lengths are true, so it is
    // the numbers themselves that are unusual.
    channel.add("bad_re_requests",
                BusRaw(0, HalvexWire::TYPE_REREQUEST, 4, 0, 0, std::string("\0\0\x13\x89", 4)) +
                    BusRaw(0, HalvexWire::TYPE_REREQUEST, 8, 0, 0, std::string("\0\0\0\x05\0\0\0\1", 8)) +
                    BusRaw(0, HalvexWire::TYPE_REREQUEST, 0, 0, 0, ""));
    channel.add("too_long", BusRaw(0, 1001, 100000, 20, 0, NameZ(receiver)));
    // Cut at 25 bytes, before the 20-byte name behind the header is complete.
    channel.add("truncated", PrivateData(1001, "cut short").substr(0, 25));
    // A long message right behind the hello: the channel thread reads it
    // into the buffer that still holds the hello's receiver name.
    channel.add("message_behind_hello", PrivateData(1001, std::string(200, 'n')) + keepAlive);
}

// A record made by the program's own writer.
std::string Record(const std::vector<std::pair<std::string, std::string>>& fields) {
    // Room for 4096 bytes in all. The longest field the seeds pass is 600 characters, so a record
    // of several very long fields would need a larger buffer; the writer's refusal ends the run
    // and no shortened seed is written. Close must come before the record is read back.
    char buffer[4096];
    Tabrix::CRecordWriter writer(buffer, sizeof buffer);
    for (const auto& [name, value] : fields) {
        if (!writer.Add(name.c_str(), value.c_str())) {
            std::fprintf(stderr, "the record writer refused a seed field\n");
            std::exit(1);
        }
    }
    writer.Close();
    return writer.Record();
}

// The layout of tabrix_record_input.h: capacity, name, NUL, record.
std::string RecordInput(uint8_t capacity, const std::string& name, const std::string& record) {
    // The name ends at the first NUL, so it cannot contain one itself, while the record takes the
    // rest and may hold any bytes. The capacity is a single byte and so at most 255.
    return std::string(1, static_cast<char>(capacity)) + name + std::string(1, '\0') + record;
}

// tabrix_cell_text: form byte, then a size and a text, or eight bytes of a
// double; tabrix_pipe_name: the setting's value.
void AddCellTextSeeds(const std::filesystem::path& root) {
    Corpus cells(root, "tabrix_cell_text");
    // Form 0. The size limit is a separate byte and need not match the text's length, so a seed
    // can ask for a cut at any chosen place.
    const auto text = [](uint8_t max, const std::string& t) {
        return std::string(1, '\0') + static_cast<char>(max) + t;
    };
    // The eight bytes are the double as this machine stores it, so the seeds suit a target that
    // runs with the same byte order.
    const auto number = [](uint8_t form, double v) {
        std::string bytes(1, static_cast<char>(form));
        bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
        return bytes;
    };
    // Contains the separators of several formats together with the control bytes 0x1B and 0x19.
    // The literal is split before the 9 because that is a hex digit and would be drawn into the
    // \x19 escape.
    cells.add("separators", text(64,
                                 "a=b;c\x1B"
                                 "PRICE\x19"
                                 "9"));
    // The text is the bytes 61 C3 A9. A limit of 2 falls between C3 and A9, the two halves of one
    // UTF-8 character, so a cut by bytes alone would leave invalid text.
    cells.add("cut_in_character", text(2, "a\xC3\xA9"));
    // The first character takes four bytes, so with a limit of 3 not even one character fits
    // whole.
    cells.add("cut_in_emoji", text(3, "\xF0\x9F\x98\x80z"));
    // The largest limit the byte can hold, with 300 characters behind it, so the text still has to
    // be cut.
    cells.add("long", text(255, std::string(300, 'x')));
    cells.add("number", number(1, 0.1));
    cells.add("number_nan", number(1, std::nan("")));
    cells.add("date", number(2, 45292.37850694444));
    // Negative with a fraction: rounding toward zero gives -1 and rounding down gives -2, so the
    // day and the time of day depend on which one the conversion uses.
    cells.add("date_before_epoch", number(2, -1.25));
    cells.add("date_out_of_range", number(2, 2958466.0));
    // These files are the setting's value and nothing else: no form byte, no terminator. An empty
    // file therefore means an empty setting.
    Corpus pipes(root, "tabrix_pipe_name");
    pipes.add("plain", "tabrix-calc_1.0");
    pipes.add("parameters", "calc;urp;StarOffice.ServiceManager");
    pipes.add("comma", "a,b");
    pipes.add("too_long", std::string(65, 'p'));
    pipes.add("empty", "");
}

void AddTabrixSeeds(const std::filesystem::path& root) {
    // The two marks as strings, for records the writer would not make: it cannot leave a last
    // value open or omit the first mark. Well-formed records below come from Record.
    const std::string esc(1, Tabrix::kFieldStart);
    const std::string em(1, Tabrix::kNameEnd);
    const std::string login =
        Record({{"appCode", "XLS"}, {"User", "ann"}, {"Member", "m1"}, {"TCPPort", "7001"}});
    const std::string classes =
        Record({{"SubscribeClassName", "Bonds"}, {"ClassName", "bonds"}, {"FileName", "/data/bonds.xlsx"}});
    // The last value has no closing field mark, so its end is the end of the text. The next string
    // has the opposite flaw: it starts with a name and no mark in front.
    const std::string open = esc + "a" + em + "1" + esc + "b" + em + "22";
    const std::string bare = "a" + em + "1" + esc + "b" + em + "2" + esc;
    const std::string longName(600, 'n');
    // The three targets read the same input layout, so each gets the same nine seeds in a folder
    // of its own.
    for (const char* target : {"tabrix_record_field", "tabrix_record_field_nocase", "tabrix_get_value"}) {
        Corpus corpus(root, target);
        corpus.add("login", RecordInput(32, "User", login));
        // The value 22 with a closing NUL needs three bytes. Capacity 3 is thus the exact fit, and
        // the next seed's capacity of 2 is one byte too small.
        corpus.add("capacity_3", RecordInput(3, "b", esc + "a" + em + "1" + esc + "b" + em + "22" + esc));
        corpus.add("capacity_2", RecordInput(2, "b", esc + "a" + em + "1" + esc + "b" + em + "22" + esc));
        corpus.add("open_last_value", RecordInput(16, "b", open));
        // SubscribeClassName comes before ClassName and ends with the same letters. A search that
        // does not compare the whole name from the field mark on would return "Bonds" where
        // "bonds" is right.
        corpus.add("class_names", RecordInput(64, "ClassName", classes));
        corpus.add("first_without_esc", RecordInput(16, "a", bare));
        // The name asked for differs from the stored one in case alone, so a lookup that ignores
        // case finds it and an exact one does not.
        corpus.add("mixed_case", RecordInput(32, "xlsclass", Record({{"XLSClass", "bonds.Euro"}})));
        // Put together by hand from the marks. The 600-character name is far longer than the
        // output capacity of 8, which limits the value and not the name.
        corpus.add("long_name", RecordInput(8, longName, esc + longName + em + "v" + esc));
        corpus.add("empty", RecordInput(8, "", ""));
    }
    Corpus ini(root, "tabrix_ini_reader");
    // Section, key and value each end at a NUL, so none of them can contain one; the file's text
    // takes whatever remains.
    const auto iniInput = [](const std::string& section, const std::string& key, const std::string& value,
                             const std::string& file) {
        return section + std::string(1, '\0') + key + std::string(1, '\0') + value + std::string(1, '\0') +
               file;
    };
    // The key exists with another value, between lines and a second section that a rewrite has to
    // leave in place.
    ini.add("log_settings", iniInput("LOG_SETTINGS", "LOG_LEVEL", "DEBUG",
                                     "[LOG_SETTINGS]\nLOG_LEVEL=INFO\nLOG_MODE=SESSION\n[GENERIC_SETTINGS]\n"
                                     "CACHE_MAX_BUF_SIZE=256\n"));
    // The section and key are asked for in lower case while the file has them in upper case. The
    // line also has spaces around the equals sign, quotes, a trailing space and CRLF endings.
    ini.add("crlf_quotes", iniInput("connection_settings", "zelxls_member", "m2",
                                    "; comment\r\n[CONNECTION_SETTINGS]\r\nZELXLS_MEMBER = \"m1\" \r\n"));
    // The key stands twice in one section, and the section itself occurs twice, so reader and
    // writer have to agree on which of the three lines counts.
    ini.add("duplicates", iniInput("S", "key", "v", "[S]\nkey=1\nkey=2\n[S]\nkey=3\n"));
    // The file does not end with a newline. A section appended without adding one first would run
    // into the line x=1.
    ini.add("new_section", iniInput("NEW", "key", "value", "[OTHER]\nx=1"));
    ini.add("no_file", iniInput("S", "key", "value", ""));
    ini.add("long_value", iniInput("S", "key", "v", "[S]\nkey=" + std::string(6000, 'x') + "\n"));
    // A key before any section, a section header that is not closed, a line with just an equals
    // sign, a commented key, a key without a value and a lone CR at the end. Section and key are
    // asked for with spaces around them.
    ini.add("odd_lines", iniInput(" S ", " key ", "'q'", "key=loose\n[S\n[S]\n=\n;key=c\nkey\n\r"));

    // tabrix_config_file: the command line, NUL, the file.
    Corpus config(root, "tabrix_config_file");
    const std::string nul(1, '\0');
    // Shared by the configurations below, so that a server list naming A or B finds its section.
    const std::string servers =
        "[A]\nTCP_IP=127.0.0.1\nCFG_TCP_PORT=7001\n[B]\nTCP_IP=127.0.0.2\nCFG_TCP_PORT=7002\n";
    // The server list names B before A, the reverse of the order of the sections, so the result
    // shows which of the two orders is followed.
    config.add("valid",
               "USER=ann;MEMBER=m1;PASSWORD=pw;" + nul +
                   "[GENERIC_SETTINGS]\nTCP_PORT_LSNR=7000\nSERVER_LIST=B;A\nCACHE_MAX_BUF_SIZE=512\n"
                   "[LOG_SETTINGS]\nLOG_FILE=Tabrix.log\nLOG_LEVEL=DEBUG\nLOG_MODE=SESSION\n"
                   "MAX_FILE_SIZE_MB=500\nMIRELAPI_LOG_LEVEL=DETAILED\n" +
                   servers);
    // Mixes values that are empty, negative, too large for 32 bits or in the wrong case, and a
    // server list with empty and blank entries around the valid A and B.
    config.add("bad_values",
               "MEMBER=;USER=u;" + nul +
                   "[GENERIC_SETTINGS]\nTCP_PORT_LSNR=99999999999\nSERVER_LIST=;;A; ;B\n"
                   "CACHE_MAX_BUF_SIZE=-3\n[LOG_SETTINGS]\nLOG_LEVEL=debug\nMAX_FILE_SIZE_MB=-5\n" +
                   servers);
    // Starts with the NUL, so the command line is empty and the user's settings can come from the
    // file's last section alone.
    config.add("connection_settings",
               nul + "[GENERIC_SETTINGS]\nTCP_PORT_LSNR=7000\nSERVER_LIST=A\n" + servers +
                   "[CONNECTION_SETTINGS]\nZELXLS_AUTOLOGON=1\nZELXLS_USERNAME=ann\n"
                   "ZELXLS_PASSWORD={tabrix-keyfile}AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRob\n"
                   "ZELXLS_MEMBER=m1\n");
    // The log file's name has 600 characters, longer than many fixed path buffers; the other
    // settings are kept valid so that reading gets as far as this one.
    config.add("long_log_file", nul + "[GENERIC_SETTINGS]\nTCP_PORT_LSNR=1\nSERVER_LIST=A\n" + servers +
                                    "[LOG_SETTINGS]\nLOG_FILE=" + std::string(600, 'l') + "\n");
    // Not even the NUL that separates the command line from the file, so splitting the input has
    // to cope with its absence.
    config.add("empty", "");

    // tabrix_saved_password: stored texts.
    Corpus saved(root, "tabrix_saved_password");
    // A leading byte of 1 and then 12 + 9 + 16 = 37 filler bytes, 38 in all. The filler is i * 7,
    // at most 36 * 7 = 252, so each value fits a byte without wrapping. It is made up, not the
    // output of an encryption.
    std::string blob(1, '\x01');
    for (int i = 0; i < 12 + 9 + 16; ++i)
        blob += static_cast<char>(i * 7);
    const auto b64 = [](const std::string& bytes) {
        return Tabrix::Platform::Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size());
    };
    saved.add("keyfile_blob", "{tabrix-keyfile}" + b64(blob));
    // Keeps the first 20 of the 38 bytes, so the text is still correct base64 and the decoded
    // length is what is wrong.
    saved.add("keyfile_short", "{tabrix-keyfile}" + b64(blob.substr(0, 20)));
    // Replaces the leading 1 with 2 and leaves the other 37 bytes as they were, so the length
    // still fits.
    saved.add("keyfile_version_2", "{tabrix-keyfile}" + b64("\x02" + blob.substr(1)));
    saved.add("keyfile_not_base64", "{tabrix-keyfile}AQID*===");
    saved.add("keyring_id", "{tabrix-keyring}" + b64(std::string(16, 'k')));
    // Has no marker in braces at the front, unlike the seeds above.
    saved.add("plain", "hand-written password");

    // tabrix_config_answers: class, chain, record.
    Corpus answers(root, "tabrix_config_answers");
    // Class and chain are raw bytes, not digits; tabrix_loading below writes its chain as a digit
    // instead. The record fills the rest and may be empty.
    const auto answer = [](uint8_t inquiryClass, uint8_t chain, const std::string& record) {
        return std::string(1, static_cast<char>(inquiryClass)) + std::string(1, static_cast<char>(chain)) +
               record;
    };
    answers.add(
        "user_classes",
        answer(0, 2, Record({{"ClassName", "Q"}, {"SubscribeClassName", "S"}, {"FileName", "f.xls"}})));
    // The record's structure is sound but its numbers are not: a last row too large for 32 bits, a
    // negative first column and a last column that is no number.
    answers.add("class_ranges", answer(1, 3,
                                       Record({{"ClassName", "Q"},
                                               {"RangeSeqNo", "3"},
                                               {"SheetName", "S1"},
                                               {"FirstRow", "2"},
                                               {"LastRow", "99999999999"},
                                               {"FirstColumn", "-1"},
                                               {"LastColumn", "x"}})));
    answers.add("field_mapping", answer(2, 2,
                                        Record({{"ClassName", "Q"},
                                                {"ClassFieldName", "Bid"},
                                                {"XlsColumn", "5"},
                                                {"ClassFieldKey", "2"}})));
    answers.add("server_markets", answer(3, 2, Record({{"ServerName", "A"}, {"ServiceTCPPort", "7001"}})));
    answers.add("no_data", answer(3, 1, ""));
    answers.add("broken", answer(0, 0, ""));
    // The chain byte has its top bit set, and the record stops right after a field name, with
    // neither a value nor a closing mark.
    answers.add("binary", answer(1, 0x82, esc + "a" + em));
    // The seeds above use classes 0 to 3, so 4 is the first value past them. It comes with a
    // record whose last value is open.
    answers.add("unknown_class", answer(4, 2, open));

    // tabrix_service_requests: callback, state, class NUL data.
    Corpus requests(root, "tabrix_service_requests");
    // Callback and state are raw bytes. The class name ends at the NUL, and the data behind it is
    // the rest of the input.
    const auto request = [](uint8_t callback, uint8_t state, const std::string& className,
                            const std::string& data) {
        return std::string(1, static_cast<char>(callback)) + std::string(1, static_cast<char>(state)) +
               className + std::string(1, '\0') + data;
    };
    requests.add("subscribe_ready", request(0, 1, "Quote", Record({{"Isin", "IT0001"}})));
    requests.add("subscribe_not_ready", request(0, 0, "Quote", ""));
    requests.add("unsubscribe", request(1, 1, "", ""));
    requests.add("instruments", request(2, 1, "Inquire.XLS.Instruments", Record({{"XLSClass", "BOND"}})));
    requests.add("instruments_no_key", request(2, 1, "Inquire.XLS.Instruments", Record({{"Other", "x"}})));
    // Assembled by hand because the program's writer closes its records: the value B ends with the
    // input and not with a field mark.
    requests.add("instruments_open_field",
                 request(2, 1, "Inquire.XLS.Instruments", esc + "XLSClass" + em + "B"));
    requests.add("instruments_long_key",
                 request(2, 1, "Inquire.XLS.Instruments", Record({{"XLSClass", std::string(600, 'k')}})));
    // The same inquiry name as above in lower case and with state 0, so it tells an exact
    // comparison from one that ignores case.
    requests.add("other_inquiry", request(2, 0, "inquire.xls.instruments", ""));
    requests.add("reload", request(3, 1, "Submit.Tabulon.ReloadDS", ""));
    requests.add("other_submit", request(3, 0, "Submit.Other", open));

    // tabrix_subscriptions: operation, id, connection, class NUL data.
    Corpus subscriptions(root, "tabrix_subscriptions");
    // Three raw bytes come first. The braces make a string of these three characters; the class
    // name, its NUL and the data follow.
    const auto subscription = [](uint8_t operation, uint8_t id, uint8_t connection,
                                 const std::string& className, const std::string& data) {
        return std::string{static_cast<char>(operation), static_cast<char>(id),
                           static_cast<char>(connection)} +
               className + std::string(1, '\0') + data;
    };
    subscriptions.add("known_key", subscription(0, 1, 0, "Quote", Record({{"KEY", "EURUSD"}})));
    // Differs from known_key in its id, its connection and the case of both the field name and the
    // value.
    subscriptions.add("linked_key", subscription(0, 2, 1, "Quote", Record({{"key", "eurusd"}})));
    subscriptions.add("source_error_row", subscription(0, 3, 0, "Quote", Record({{"KEY", "GBPUSD"}})));
    subscriptions.add("unknown_key", subscription(0, 4, 0, "Quote", Record({{"KEY", "AUDUSD"}})));
    subscriptions.add("missing_key", subscription(0, 5, 0, "Quote", Record({{"Other", "x"}})));
    subscriptions.add("long_key", subscription(0, 6, 0, "Quote", Record({{"KEY", std::string(600, 'k')}})));
    subscriptions.add("open_field", subscription(0, 7, 0, "Quote", esc + "KEY" + em + "EURUSD"));
    subscriptions.add("unknown_class", subscription(0, 8, 0, "Other", Record({{"KEY", "EURUSD"}})));
    // Connection 2, where the other subscription seeds use 0 and 1.
    subscriptions.add("gone_connection", subscription(0, 9, 2, "Quote", Record({{"KEY", "EURUSD"}})));
    subscriptions.add("unsubscribe", subscription(1, 1, 0, "", ""));
    subscriptions.add("connection_loss", subscription(2, 0, 0, "", ""));
    subscriptions.add("instruments", subscription(3, 10, 0, "Quote", ""));
    subscriptions.add("instruments_unknown", subscription(3, 11, 1, "Other", ""));

    // tabrix_loading: one line per answer item or request (see the target).
    Corpus loading(root, "tabrix_loading");
    // One line of input. The chain is written as a digit, so it must lie between 0 and 9, and the
    // record must not contain a newline, as that would end the line early.
    const auto item = [](char kind, int chain, const std::string& record) {
        return std::string(1, kind) + static_cast<char>('0' + chain) + record + "\n";
    };
    // Puts the class name and a tab before the record, because range and mapping answers belong to
    // an inquiry for one class. The class in the record is given separately, so the two can be
    // made to disagree.
    const auto ofClass = [&](char kind, int chain, const std::string& className, const std::string& record) {
        return item(kind, chain, className + "\t" + record);
    };
    // Rows are passed as text so that malformed numbers can go in. The sequence number is fixed to
    // 1, which mapping repeats so that its fields refer to this range.
    const auto range = [](const std::string& className, const std::string& first, const std::string& last) {
        return Record({{"ClassName", className},
                       {"RangeSeqNo", "1"},
                       {"SheetName", "Sheet1"},
                       {"FirstRow", first},
                       {"LastRow", last},
                       {"FirstColumn", "1"},
                       {"LastColumn", "2"}});
    };
    const auto mapping = [](const std::string& className, const std::string& field, const std::string& column,
                            const std::string& key) {
        return Record({{"ClassName", className},
                       {"RangeSeqNo", "1"},
                       {"ClassFieldName", field},
                       {"XlsColumn", column},
                       {"ClassFieldKey", key}});
    };
    const auto userClass = [](const std::string& className, const std::string& subscribeClass) {
        return Record(
            {{"ClassName", className}, {"SubscribeClassName", subscribeClass}, {"FileName", "PRICES.ODS"}});
    };
    // The connection is given as a digit character, but the sid is a raw byte: the 1 passed below
    // is the byte 0x01, not '1'. A sid of 10 would be a newline and split the line, so new lines
    // have to avoid it.
    const auto requestLine = [](char kind, char connection, char sid, const std::string& rest) {
        return std::string{kind, connection, sid} + rest + "\n";
    };
    const std::string markets =
        item('M', MIRELAPI_CHAIN_END, Record({{"ServerName", "ELSEWHERE"}, {"ServiceTCPPort", "7001"}}));
    // Class B has neither ranges nor mappings: its answers end with no data.
    const std::string userClasses = item('U', MIRELAPI_CHAIN_CONTINUE, userClass("B", "SUB.B")) +
                                    item('U', MIRELAPI_CHAIN_END, userClass("Price", "Quote"));
    const std::string ranges = ofClass('R', MIRELAPI_CHAIN_END, "Price", range("Price", "1", "4"));
    const std::string mappings =
        ofClass('F', MIRELAPI_CHAIN_CONTINUE, "Price", mapping("Price", "KEY", "1", "2")) +
        ofClass('F', MIRELAPI_CHAIN_END, "Price", mapping("Price", "BID", "2", "0"));
    // Requests to run after a load. The S lines try a known key, another spelling of it on
    // connection 1, two further keys, a class that was not loaded and connection 2. The D line
    // repeats connection 0 and sid 1 of the first S line and so must come after it; the L line for
    // connection 1 comes last.
    const std::string served = requestLine('S', '0', 1, "Quote\t" + Record({{"KEY", "EURUSD"}})) +
                               requestLine('S', '1', 2, "Quote\t" + Record({{"key", "eurusd"}})) +
                               requestLine('S', '0', 3, "Quote\t" + Record({{"KEY", "GBPUSD"}})) +
                               requestLine('S', '0', 4, "Quote\t" + Record({{"KEY", "AUDUSD"}})) +
                               requestLine('S', '0', 5, "Other\t" + Record({{"KEY", "EURUSD"}})) +
                               requestLine('S', '2', 6, "Quote\t" + Record({{"KEY", "EURUSD"}})) +
                               requestLine('I', '1', 7, "Quote") + requestLine('D', '0', 1, "") +
                               requestLine('L', '1', 0, "");
    // Markets, classes, ranges, mappings and then requests: the order in which the answers build
    // on each other. The variants below keep it and change one stage, so that a difference can be
    // traced to that stage.
    loading.add("loaded_and_served", markets + userClasses + ranges + mappings + served);
    loading.add("markets_no_data",
                item('M', MIRELAPI_CHAIN_NO_DATA, "") + userClasses + ranges + mappings + served);
    // Two X lines come before a complete and valid load, so the same input covers a refusal and
    // then the success after it.
    loading.add("refused_then_loaded", "XM\nXR\n" + markets + userClasses + ranges + mappings + served);
    loading.add("no_classes", markets + item('U', MIRELAPI_CHAIN_NO_DATA, "") + served);
    loading.add("broken_classes", markets + item('U', MIRELAPI_CHAIN_BROKEN, "") + served);
    // In order: empty names, the valid class, the same class again under another subscribe name, a
    // record with an open field, and a 600-character name. Just the last item carries the ending
    // chain value, so all five belong to one answer.
    loading.add("classes_malformed",
                markets + item('U', MIRELAPI_CHAIN_CONTINUE, userClass("", "")) +
                    item('U', MIRELAPI_CHAIN_CONTINUE, userClass("Price", "Quote")) +
                    item('U', MIRELAPI_CHAIN_CONTINUE, userClass("Price", "Again")) +
                    item('U', MIRELAPI_CHAIN_CONTINUE, esc + "ClassName" + em + "Open") +
                    item('U', MIRELAPI_CHAIN_END, userClass(std::string(600, 'c'), "Long")) + ranges +
                    mappings + served);
    // Rows that are no number or negative, a first row above the last, a last row too large for 32
    // bits, a record naming another class than the line does, and a record that stops inside a
    // field name. None of them gives a usable range, yet mappings and requests still follow.
    loading.add(
        "ranges_malformed",
        markets + userClasses + ofClass('R', MIRELAPI_CHAIN_CONTINUE, "Price", range("Price", "x", "-5")) +
            ofClass('R', MIRELAPI_CHAIN_CONTINUE, "Price", range("Price", "4", "1")) +
            ofClass('R', MIRELAPI_CHAIN_CONTINUE, "Price", range("Price", "1", "99999999999")) +
            ofClass('R', MIRELAPI_CHAIN_CONTINUE, "Price", range("Unknown", "1", "4")) +
            ofClass('R', MIRELAPI_CHAIN_END, "Price", esc + "ClassName" + em + "Price" + esc + "FirstRow") +
            mappings + served);
    // The range itself is valid, but its answer stays at the continuing chain value, so mappings
    // and requests arrive while it is still unfinished.
    loading.add("ranges_unended",
                markets + userClasses +
                    ofClass('R', MIRELAPI_CHAIN_CONTINUE, "Price", range("Price", "1", "4")) + mappings +
                    served);
    // Column 0, a column and key that make no sense, an empty field name and an unknown class. The
    // last line has chain 7, which is none of the named chain constants used here, so this answer
    // is not closed by an ending value.
    loading.add("mappings_malformed",
                markets + userClasses + ranges +
                    ofClass('F', MIRELAPI_CHAIN_CONTINUE, "Price", mapping("Price", "KEY", "0", "2")) +
                    ofClass('F', MIRELAPI_CHAIN_CONTINUE, "Price", mapping("Price", "BID", "99999", "x")) +
                    ofClass('F', MIRELAPI_CHAIN_CONTINUE, "Price", mapping("Price", "", "2", "-1")) +
                    ofClass('F', MIRELAPI_CHAIN_CONTINUE, "Price", mapping("Unknown", "KEY", "1", "2")) +
                    ofClass('F', 7, "Price", mapping("Price", "ASK", "3", "0")) + served);
}

// sm_ring: a writer index, a tick, then slots (busy, type, size, data).
std::string SmSlot(uint32_t busy, int32_t type, int32_t size, const std::string& data) {
    // Fourteen bytes of header in this machine's byte order: busy at 0, type at 4, size at 8 and
    // the 16-bit count of data bytes at 12. The size is what the slot claims and the count is what
    // the input really holds, so the two can differ. Data must stay below 65536 bytes for the
    // count to be true.
    std::string slot(14, '\0');
    std::memcpy(&slot[0], &busy, 4);
    std::memcpy(&slot[4], &type, 4);
    std::memcpy(&slot[8], &size, 4);
    const uint16_t length = static_cast<uint16_t>(data.size());
    std::memcpy(&slot[12], &length, 2);
    return slot + data;
}

std::string SmRing(uint32_t writerIndex, uint32_t tick, const std::vector<std::string>& slots) {
    // Eight bytes come before the slots: the writer index and the tick. There is no slot count, so
    // the end of the input is what ends the list.
    std::string input(8, '\0');
    std::memcpy(&input[0], &writerIndex, 4);
    std::memcpy(&input[4], &tick, 4);
    for (const std::string& slot : slots) {
        input += slot;
    }
    return input;
}

void AddSmRingSeeds(const std::filesystem::path& root) {
    Corpus ring(root, "sm_ring");
    const std::string full(4000, 'd');
    // 304 bytes is the size of the gateway record in AddSmObjectSeeds: three text fields of 100
    // bytes and one 32-bit value.
    const std::string gateway(304, 'g');
    ring.add("every_client_record", SmRing(0, 1,
                                           {SmSlot(1, 1, 8, std::string(8, '\1')), SmSlot(1, 2, 4000, full),
                                            SmSlot(1, 3, 4000, full), SmSlot(1, 4, 8, std::string(8, '\4')),
                                            SmSlot(1, 6, 0, ""), SmSlot(1, 7, 304, gateway)}));
    ring.add("unknown_type", SmRing(0, 1, {SmSlot(1, 99, 12, std::string(12, 'u'))}));
    // The slot claims 5000 bytes while 4000 are there, so copying by the claimed size would read
    // past the data.
    ring.add("size_past_the_slot", SmRing(0, 1, {SmSlot(1, 2, 5000, full)}));
    ring.add("negative_size", SmRing(0, 1, {SmSlot(1, 1, -4, std::string(8, 'n'))}));
    ring.add("busy_seven", SmRing(0, 1, {SmSlot(7, 1, 8, std::string(8, 's'))}));
    // Type 1 comes with 8 bytes in the other seeds. Here size and data agree on 4, so it is the
    // size for this type that is wrong and not the count.
    ring.add("wrong_fixed_size", SmRing(0, 1, {SmSlot(1, 1, 4, std::string(4, 'w'))}));
    ring.add("writer_index_past_the_slots", SmRing(20000, 1, {SmSlot(1, 1, 8, std::string(8, 'i'))}));
    // With the 16 slots that every_slot_busy fills, index 15 is the last one and the next step has
    // to return to 0. No slot is filled here.
    ring.add("writer_index_last_slot", SmRing(15, 0, {}));
    std::vector<std::string> wrapped;
    for (int i = 0; i < 16; ++i) {
        wrapped.push_back(SmSlot(1, 1, 8, std::string(8, static_cast<char>(i))));
    }
    // The largest unsigned index: modulo 16 it is slot 15, and adding one wraps it to 0. The tick
    // is the largest signed value, so one more turns it negative when read as signed.
    ring.add("every_slot_busy", SmRing(0xFFFFFFFFu, 0x7FFFFFFFu, wrapped));
}

// A bus message's frame from the library's builder; the run stops when it
// cannot be built.
std::string BuiltBusFrame(CMirelApiMessage& msg, int code, const MirelApiBusMessage& message) {
    // The caller's msg is reused from frame to frame. The bytes are copied out here, so a frame
    // taken earlier stays intact when msg is built again.
    if (!BuildBusMessage(msg, code, message)) {
        std::fprintf(stderr, "cannot build %d\n", code);
        std::exit(1);
    }
    return std::string(msg.getMessage(), static_cast<size_t>(msg.getLength()));
}

// The cuts of a whole bus frame that every decoder must refuse.
void AddBusFrameCuts(Corpus& corpus, const std::string& name, const std::string& prefix,
                     const std::string& frame) {
    // Three cuts: seven bytes, which is the header and two bytes of body; the length field
    // replaced by 0x1000 = 4096 with the rest unchanged; and the frame ended one byte behind its
    // first 0x1A while its length still gives the full size. The prefix goes in front of each,
    // outside the frame, so offsets count from the frame's own start.
    corpus.add((name + "_short").c_str(), prefix + frame.substr(0, 7));
    corpus.add((name + "_length_beyond").c_str(), prefix + std::string("\0\0\x10\0", 4) + frame.substr(4));
    corpus.add((name + "_no_delimiter").c_str(), prefix + frame.substr(0, frame.find('\x1A') + 2));
}

// bus_messages' layout: the index of the code in the target's table, then
// the frame as delivered.
void AddBusMessageSeeds(const std::filesystem::path& root) {
    Corpus corpus(root, "bus_messages");
    // The position in this list is the byte written in front of the frame, so the order has to
    // match the target's table. Inserting a code in the middle shifts the frames behind it onto
    // other codes.
    static const int kCodes[] = {1019, 1024, 1025, 1032, 1033, 1034, 1035, 1036, 10021, 10022, 10023};
    CMirelApiMessage msg;
    for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i) {
        // A fresh message for each code, so the out-of-range values set at the end of one round do
        // not reach the next round's valid seed.
        MirelApiBusMessage message;
        message.group = "Quotes";
        message.cls = "C";
        message.marketReplyCode = "M";
        message.spec = "spec";
        message.reply = 1;
        message.chain = 2;
        message.sequenceNumber = 7;
        message.data = "data";
        message.bytes = 4;
        const std::string frame = BuiltBusFrame(msg, kCodes[i], message);
        const std::string prefix(1, static_cast<char>(i));
        const std::string name = std::to_string(kCodes[i]);
        corpus.add((name + "_valid").c_str(), prefix + frame);
        AddBusFrameCuts(corpus, name, prefix, frame);
        // The cuts above need the valid frame, so the fields are spoiled after them: data type 5,
        // reply 9 and chain -1 in place of the valid values.
        message.dataType = 5;
        message.reply = 9;
        message.chain = -1;
        BuildBusMessage(msg, kCodes[i], message);
        corpus.add((name + "_out_of_range").c_str(),
                   prefix + std::string(msg.getMessage(), static_cast<size_t>(msg.getLength())));
    }
}

// bus_listener_requests' layout: the index of the type in the target's
// table (bit 4: an overlong requester name), the answer flags, then the
// frame as delivered.
void AddBusListenerSeeds(const std::filesystem::path& root) {
    Corpus corpus(root, "bus_listener_requests");
    // Four types, so the index takes just the two lowest bits of its byte and leaves bit 4 free
    // for the long requester name.
    static const int kCodes[] = {1019, 1024, 1032, 10022};
    CMirelApiMessage msg;
    for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i) {
        MirelApiBusMessage message;
        message.group = "Quotes";
        message.cls = "C";
        message.id = 9;
        message.data = "data";
        message.bytes = 4;
        const std::string frame = BuiltBusFrame(msg, kCodes[i], message);
        const std::string name = std::to_string(kCodes[i]);
        // Goes through all four combinations of the two answer flags, 00 to 11, with the same
        // frame.
        for (uint8_t flags = 0; flags < 4; ++flags) {
            corpus.add(
                (name + "_answered_" + std::to_string(flags)).c_str(),
                std::string(1, static_cast<char>(i)) + std::string(1, static_cast<char>(flags)) + frame);
        }
        // The remaining seeds use answer flags of 1, so that the frame is what differs between
        // them.
        const std::string prefix = std::string(1, static_cast<char>(i)) + std::string(1, '\1');
        // Or-ing in 0x10 keeps the index: type index 2 becomes 0x12.
        corpus.add((name + "_long_requester").c_str(),
                   std::string(1, static_cast<char>(i | 0x10)) + '\1' + frame);
        AddBusFrameCuts(corpus, name, prefix, frame);
        message.group = std::string(1024, 'g');
        BuildBusMessage(msg, kCodes[i], message);
        corpus.add((name + "_long_group").c_str(),
                   prefix + std::string(msg.getMessage(), static_cast<size_t>(msg.getLength())));
        // The group is set back to the short name first, so that the data type is the single fault
        // in the next seed.
        message.group = "Quotes";
        message.dataType = 5;
        BuildBusMessage(msg, kCodes[i], message);
        corpus.add((name + "_bad_data_type").c_str(),
                   prefix + std::string(msg.getMessage(), static_cast<size_t>(msg.getLength())));
    }
    // Index 4 is one past the four entries above. The frame behind it is whole: a length of 5, a
    // type byte and no body.
    corpus.add("unknown_type", std::string("\4\1", 2) + std::string("\0\0\0\5\x42", 5));
    corpus.add("empty", std::string("\2\0", 2));
}

// sm_objects: flags (bit 0 the listener decodes, bit 1 the input's own
// length), a type, then the record.
std::string SmObjectRecord(uint8_t flags, uint8_t type, const std::string& record) {
    return std::string(1, static_cast<char>(flags)) + std::string(1, static_cast<char>(type)) + record;
}

// The values are copied as this machine stores them, four bytes each with no padding, since these
// records are shared in memory and not sent in network order.
std::string Ints(std::initializer_list<int32_t> values) {
    std::string out;
    for (int32_t v : values) {
        out.append(reinterpret_cast<const char*>(&v), 4);
    }
    return out;
}

// A text field of n bytes: the text, then NULs.
std::string Field(const std::string& text, size_t n) {
    // Cuts first and pads afterwards, so the result is n bytes whatever the text. A text of n or
    // more characters leaves no room for a NUL; the unterminated seeds get that effect by passing
    // a full run of letters directly.
    std::string field = text.substr(0, n);
    field.resize(n, '\0');
    return field;
}

void AddSmObjectSeeds(const std::filesystem::path& root) {
    Corpus objects(root, "sm_objects");
    // The value in front of the last one counts the data: 5 for "hello". The fixed part is 4 + 100
    // + 12 = 116 bytes, and the data starts right behind it.
    const std::string request = Ints({7}) + Field("Class", 100) + Ints({0, 5, 11}) + "hello";
    // Fixed part: four values, two texts of 512 bytes and the byte count, 16 + 1024 + 4 = 1044
    // bytes. The 4 is the size of "data".
    const std::string response =
        Ints({7, 0, 1, 3}) + Field("mkt", 512) + Field("spec", 512) + Ints({4}) + "data";
    const std::string subscriptionData = Ints({21}) + Field("Class", 100) + Ints({1, 3}) + "abc";
    const std::string gateway = Field("ctx", 100) + Field("user", 100) + Field("pw", 100) + Ints({41});
    // The listener's records.
    objects.add("destroy_transaction", SmObjectRecord(1, 1, Ints({7, 11})));
    objects.add("submit", SmObjectRecord(1, 2, request));
    objects.add("subscribe", SmObjectRecord(1, 3, request));
    objects.add("unsubscribe", SmObjectRecord(1, 4, Ints({21, 31})));
    objects.add("connect_service", SmObjectRecord(1, 6, ""));
    objects.add("connect_gateway", SmObjectRecord(1, 7, gateway));
    objects.add("class_unterminated",
                SmObjectRecord(1, 2, Ints({7}) + std::string(100, 'c') + Ints({0, 5, 11})));
    // 116 bytes of fixed part and the claimed 3884 add up to 4000, the size of the full records in
    // AddSmRingSeeds. No data follows, so the claim alone is what gets tested.
    objects.add("bytes_past_the_limit",
                SmObjectRecord(1, 2, Ints({7}) + Field("C", 100) + Ints({0, 3884, 11})));
    objects.add("negative_bytes", SmObjectRecord(1, 3, Ints({7}) + Field("C", 100) + Ints({1, -1, 11})));
    objects.add("data_type_two", SmObjectRecord(1, 2, Ints({7}) + Field("C", 100) + Ints({2, 1, 11})));
    // The 104 letters fill the password's 100 bytes and the four bytes of the value behind it, so
    // no NUL follows anywhere up to the end of the record.
    objects.add("password_unterminated",
                SmObjectRecord(1, 7, Field("c", 100) + Field("u", 100) + std::string(104, 'p')));
    // Flags 3 let the listener decode with the input's own length: 8 bytes, where a submit record
    // needs 116 before its data.
    objects.add("listener_short_record", SmObjectRecord(3, 2, Ints({7, 1})));
    objects.add("listener_unknown", SmObjectRecord(1, 99, "xyz"));
    // The client's records.
    objects.add("connection_status", SmObjectRecord(0, 5, Ints({4, 11})));
    objects.add("gateway_context_status", SmObjectRecord(0, 9, Ints({4})));
    objects.add("submit_response", SmObjectRecord(0, 10, response));
    objects.add("subscribe_response", SmObjectRecord(0, 11, response));
    objects.add("subscription_data", SmObjectRecord(0, 12, subscriptionData));
    objects.add("unsubscribe_response", SmObjectRecord(0, 13, response));
    objects.add("transaction_status", SmObjectRecord(0, 14, Ints({7, 3})));
    objects.add("subscription_status", SmObjectRecord(0, 15, Ints({21, 2})));
    objects.add("service_connection_status", SmObjectRecord(0, 16, Ints({4})));
    // The same sum for a response: 1044 bytes of fixed part and 2956 claimed data bytes make 4000.
    objects.add("reply_bytes_past_the_limit",
                SmObjectRecord(0, 10, Ints({7, 0, 1, 3}) + Field("m", 512) + Field("s", 512) + Ints({2956})));
    objects.add("market_unterminated", SmObjectRecord(0, 11, Ints({7, 0, 1, 3}) + std::string(512, 'm')));
    // Here the fixed part is 4 + 100 + 8 = 112 bytes, and with the claimed 3888 it again makes
    // 4000.
    objects.add("data_bytes_past_the_limit",
                SmObjectRecord(0, 12, Ints({21}) + Field("C", 100) + Ints({0, 3888})));
    objects.add("client_short_record", SmObjectRecord(2, 10, Ints({7})));
    // Type 1 is the listener's record for destroying a transaction, sent here with the listener
    // bit clear, so it is a known type on the wrong side.
    objects.add("client_unknown", SmObjectRecord(0, 1, Ints({1, 2})));
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before any folder is made, so a wrong call leaves the disk unchanged.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 1;
    }
    const std::filesystem::path root = argv[1];
    const std::string big(3000, 'x');

    // One folder takes both sides. The flags passed to AddStreams tell the target which side
    // reads, and the names carry the side as well, so that the files do not replace each other.
    Corpus reader(root, "frame_reader");
    AddStreams(reader, 0, ServerFrames(), "client_side");
    AddStreams(reader, 0, ForwardedRequests(), "client_side_requests");
    AddStreams(reader, kListenerSide, ClientFrames(), "listener_side");
    AddStreams(reader, kListenerSide, ClientAnswers(), "listener_side_answers");
    // Frames above the client buffer's first size, then smaller and larger ones.
    reader.add(
        "client_side_growth",
        Input(0, {Request(MIRELAPI_MSG_SUBSCRIBE_DATA, kSID, "class", MIRELAPI_BINARY, big.substr(0, 200)),
                  Request(MIRELAPI_MSG_SUBSCRIBE_DATA, kSID, "class", MIRELAPI_BINARY, big.substr(0, 100)),
                  Request(MIRELAPI_MSG_SUBSCRIBE_DATA, kSID, "class", MIRELAPI_BINARY, big)}));
    AddEdgeCases(reader, 0, "client_side_");
    AddEdgeCases(reader, kListenerSide, "listener_side_");

    // The same server frames go in twice, once for a service and once with the gateway flag, so
    // both kinds of connection see identical traffic.
    Corpus client(root, "client_frames");
    AddStreams(client, 0, ServerFrames(), "service");
    AddStreams(client, kListenerSide, ServerFrames(), "gateway");
    AddStreams(client, 0, ForwardedRequests(), "forwarded");
    client.add("large_data",
               Input(0, {Request(MIRELAPI_MSG_SUBSCRIBE_DATA, kSID, "class", MIRELAPI_BINARY, big)}));
    AddEdgeCases(client, 0, "");

    Corpus listener(root, "listener_frames");
    AddStreams(listener, 0, ClientFrames(), "requests");
    AddStreams(listener, 0, ClientAnswers(), "answers");
    AddEdgeCases(listener, 0, "");

    // Each of these functions writes to folders of its own and shares no state with the others, so
    // their order is free. A failure in one ends the run, and the later ones then write nothing.
    AddBusSeeds(root);
    AddTabrixSeeds(root);
    AddCellTextSeeds(root);
    AddSmRingSeeds(root);
    AddBusMessageSeeds(root);
    AddBusListenerSeeds(root);
    AddSmObjectSeeds(root);
    return 0;
}
