// The validity rules of the shared decoder, each with the fault it reports,
// and frames that are truncated, oversized or random.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frame_parser.h"
#include "message.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Drops the spaces, then turns each pair of digits into one byte, so "1A 41" gives the two bytes
// 0x1A and 0x41. The spacing in the tables is free, but a digit left without a partner at the end
// is ignored, and a pair that is not hexadecimal makes std::stoul throw.
Bytes Hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A heap buffer of exactly length + 1 bytes, so that the address sanitizer
// catches any read or write past the frame and its NUL.
struct ExactBuffer {
    ExactBuffer(const unsigned char* bytes, size_t length) : length(length), data(new char[length + 1]) {
        std::memcpy(data.get(), bytes, length);
        // The byte where a terminator would go starts as 0xEE, not zero, so a decoder that counts
        // on finding a NUL there without writing it runs on and is caught.
        data[length] = static_cast<char>(0xEE);
    }
    explicit ExactBuffer(const Bytes& frame) : ExactBuffer(frame.data(), frame.size()) {}
    // Length of the frame alone; the allocation behind data is one byte longer.
    size_t length;
    std::unique_ptr<char[]> data;
};

// Decodes a private copy, so the caller's bytes stay as they were. The copy is freed on return: a
// caller that passes its own body may use the fault and the counts afterwards, but must not follow
// the pointers in it.
MirelApiFrameFault Parse(const Bytes& frame, MirelApiFrameBody* body = nullptr) {
    ExactBuffer buffer(frame);
    MirelApiFrameBody local;
    return ParseFrameBody(buffer.data.get(), buffer.length, body != nullptr ? body : &local);
}

// One row of the table: a label for failure messages, the whole frame including its length prefix,
// and the fault expected from it.
struct RuleCase {
    const char* rule;
    const char* hex;
    MirelApiFrameFault fault;
};

// A frame is a four-byte big-endian length that counts itself, a type byte and the body; strings
// stand between 0x1A markers. In "request dataType -1" that is 4 + 1 bytes, the id 7 in 4, the
// string "A" with its markers in 3 and the dataType in 4, together 16 or 0x10. A new row needs its
// prefix worked out the same way. The rows at the end expect no fault: surplus bytes after a
// complete body are tolerated.
const RuleCase kRules[] = {
    {"reply 2", "00000018 05 00000007 00000002 00000000 1A 1A 1A 00000000", MIRELAPI_FRAME_INVALID_REPLY},
    {"reply -1", "00000018 09 00000007 FFFFFFFF 00000000 1A 1A 1A 00000000", MIRELAPI_FRAME_INVALID_REPLY},
    // The reply is checked before the strings are searched.
    {"reply 2 and no delimiter", "00000013 0D 00000007 00000002 00000000 1A 41",
     MIRELAPI_FRAME_INVALID_REPLY},
    {"response without its delimiter", "00000014 0F 00000007 00000001 00000000 1A 41 1A",
     MIRELAPI_FRAME_INVALID_MESSAGE},
    {"response dataType 2", "00000018 05 00000007 00000001 00000000 1A 1A 1A 00000002",
     MIRELAPI_FRAME_INVALID_DATATYPE},
    {"request dataType -1", "00000010 04 00000007 1A 41 1A FFFFFFFF", MIRELAPI_FRAME_INVALID_DATATYPE},
    {"subscription data dataType 2", "00000010 0A 00000007 1A 41 1A 00000002",
     MIRELAPI_FRAME_INVALID_DATATYPE},
    {"TID status 5", "0000000D 07 00000007 00000005", MIRELAPI_FRAME_INVALID_STATUS},
    {"SID status -1", "0000000D 0B 00000007 FFFFFFFF", MIRELAPI_FRAME_INVALID_STATUS},
    {"service connection status 5", "00000009 14 00000005", MIRELAPI_FRAME_INVALID_STATUS},
    {"service operational status 5", "00000013 02 1A 31 1A 1A 41 1A 42 1A 2A 1A 00000005",
     MIRELAPI_FRAME_INVALID_STATUS},
    {"context status 7", "0000000E 03 1A 41 1A 42 1A 00000007", MIRELAPI_FRAME_INVALID_STATUS},
    {"chain 4", "00000014 10 00000007 00000004 1A 41 1A 00000000", MIRELAPI_FRAME_INVALID_CHAIN},
    {"chain -1 before a missing delimiter", "0000000F 10 00000007 FFFFFFFF 1A 41",
     MIRELAPI_FRAME_INVALID_CHAIN},
    {"inquiry data dataType 3", "00000014 10 00000007 00000002 1A 41 1A 00000003",
     MIRELAPI_FRAME_INVALID_DATATYPE},
    {"class without its delimiter", "0000000C 04 00000007 1A 41 42", MIRELAPI_FRAME_INVALID_MESSAGE},
    {"no marker where the class begins", "00000010 08 00000007 41 41 1A 00000000",
     MIRELAPI_FRAME_INVALID_MESSAGE},
    {"too short for the id", "00000007 04 0000", MIRELAPI_FRAME_INVALID_MESSAGE},
    {"too short for the id of a destroy", "00000008 06 000000", MIRELAPI_FRAME_INVALID_MESSAGE},
    {"too short for the three longs", "00000010 05 00000007 00000001 000000", MIRELAPI_FRAME_INVALID_MESSAGE},
    {"too short for the status", "0000000B 07 00000007 0000", MIRELAPI_FRAME_INVALID_MESSAGE},
    {"ends right after the delimiter", "0000000C 04 00000007 1A 41 1A", MIRELAPI_FRAME_INVALID_MESSAGE},
    {"ends inside the dataType", "0000000E 0E 00000007 1A 41 1A 0000", MIRELAPI_FRAME_INVALID_MESSAGE},
    {"ends inside the status", "0000000C 03 1A 41 1A 42 1A 0000", MIRELAPI_FRAME_INVALID_MESSAGE},
    {"activation with two strings", "0000000A 01 1A 63 1A 75 1A", MIRELAPI_FRAME_INVALID_MESSAGE},
    {"operational status with four strings", "00000012 02 1A 31 1A 41 1A 42 1A 2A 1A 00000004",
     MIRELAPI_FRAME_INVALID_MESSAGE},
    {"body of a frame of length 5", "00000005 04", MIRELAPI_FRAME_INVALID_MESSAGE},
    {"type 19", "00000009 13 00000001", MIRELAPI_FRAME_UNKNOWN_TYPE},
    {"type 0", "00000005 00", MIRELAPI_FRAME_UNKNOWN_TYPE},
    {"type 0x80", "00000005 80", MIRELAPI_FRAME_UNKNOWN_TYPE},
    {"type 0xFF", "00000005 FF", MIRELAPI_FRAME_UNKNOWN_TYPE},
    {"extra bytes after a destroy", "0000000C 06 00000007 414243", MIRELAPI_FRAME_OK},
    {"extra bytes after a status", "0000000E 07 00000007 00000001 00", MIRELAPI_FRAME_OK},
    {"extra bytes after a keep-alive", "0000000A 12 00000001 1A", MIRELAPI_FRAME_OK},
    {"extra bytes after an activation", "0000000D 01 1A 63 1A 75 1A 70 1A 41", MIRELAPI_FRAME_OK},
    {"extra bytes after enable compression", "00000007 25 0000", MIRELAPI_FRAME_OK},
};

TEST(FrameParserTest, EachValidityRuleReportsItsFault) {
    for (const RuleCase& c : kRules) {
        // All rows run in one test, so the label is what tells which of them failed.
        SCOPED_TRACE(c.rule);
        const Bytes frame = Hex(c.hex);
        // Parse passes on the number of bytes, not the prefix, so a miscounted prefix in the table
        // has to be caught here.
        ASSERT_EQ(static_cast<size_t>(GetInt32BE(reinterpret_cast<const char*>(frame.data()))), frame.size());
        EXPECT_EQ(Parse(frame), c.fault);
    }
}

// The whole text is compared, so even something appended to one of these texts fails the test.
TEST(FrameParserTest, FaultTextsBeginAsTracedByTheReceivers) {
    EXPECT_STREQ(MirelApiFrameFaultText(MIRELAPI_FRAME_INVALID_MESSAGE), "Invalid message");
    EXPECT_STREQ(MirelApiFrameFaultText(MIRELAPI_FRAME_INVALID_REPLY), "Invalid reply!");
    EXPECT_STREQ(MirelApiFrameFaultText(MIRELAPI_FRAME_INVALID_DATATYPE), "Invalid dataType!");
    EXPECT_STREQ(MirelApiFrameFaultText(MIRELAPI_FRAME_INVALID_STATUS), "Invalid status!");
    EXPECT_STREQ(MirelApiFrameFaultText(MIRELAPI_FRAME_INVALID_CHAIN), "Invalid chain!");
}

TEST(FrameParserTest, StaleBytesAfterTheFrameAreNeverRead) {
    // The buffer holds a longer frame from before; this one ends right after
    // its delimiter, so its dataType is missing however valid the old bytes.
    Bytes buffer = Hex("00000010 04 00000007 1A 41 1A 00000001 4142434445");
    // Only the prefix changes, from 16 to 12. Bytes 12 to 15 still hold 00000001, a valid
    // dataType, which a decoder reading past the given length would accept.
    buffer[3] = 0x0C;
    MirelApiFrameBody body;
    EXPECT_EQ(ParseFrameBody(reinterpret_cast<char*>(buffer.data()), 12, &body),
              MIRELAPI_FRAME_INVALID_MESSAGE);

    // A marker after the frame does not end its last string either.
    Bytes strings = Hex("0000000B 01 1A 63 1A 75 1A 70 1A");
    // The array has 12 bytes and the call below passes 11, which leaves just the closing marker of
    // the third string outside the frame.
    MirelApiFrameBody activation;
    EXPECT_EQ(ParseFrameBody(reinterpret_cast<char*>(strings.data()), 11, &activation),
              MIRELAPI_FRAME_INVALID_MESSAGE);
}

// Types 2, 3, 18 and 20 are for the client only, 1 and 17 for the listener only; the rest of the
// two lists is common to both. A new frame type has to be entered here for each side that takes
// it.
TEST(FrameParserTest, FrameTypesAcceptedBySide) {
    const std::vector<int> client = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 20, 37};
    const std::vector<int> listener = {1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 37};
    // Covers each value a signed byte can hold, so types missing from a list are checked to be
    // refused as well.
    for (int type = -128; type < 128; ++type) {
        const bool byClient = std::find(client.begin(), client.end(), type) != client.end();
        const bool byListener = std::find(listener.begin(), listener.end(), type) != listener.end();
        EXPECT_EQ(MirelApiAcceptsFrameType(MIRELAPI_RECEIVER_CLIENT, type), byClient) << type;
        EXPECT_EQ(MirelApiAcceptsFrameType(MIRELAPI_RECEIVER_LISTENER, type), byListener) << type;
    }
    // The type is the fifth byte read as signed: 0x80 comes out as -128, which is why the loop
    // above starts there.
    EXPECT_EQ(FrameType("\0\0\0\x05\x80"), -128);
}

// Every field the decoder hands out lies inside the frame.
void ExpectInside(const MirelApiFrameBody& body, const char* frame, size_t length) {
    // strlen relies on each string being terminated inside the buffer. The terminator may stand at
    // frame + length at the latest, the one extra byte that ExactBuffer provides.
    for (int i = 0; i < body.stringCount; ++i) {
        ASSERT_GE(body.strings[i], frame);
        ASSERT_LE(body.strings[i] + std::strlen(body.strings[i]), frame + length);
    }
    // The payload runs to the very end of the frame, and an empty one is expected as a null
    // pointer, not as a pointer with zero bytes.
    if (body.data != nullptr) {
        ASSERT_GE(body.data, frame);
        ASSERT_EQ(body.data + body.bytes, frame + length);
        ASSERT_GT(body.bytes, 0);
    }
}

TEST(FrameParserTest, TruncatedFramesNeverReadPastTheirEnd) {
    CMirelApiMessage msg;
    std::vector<Bytes> frames;
    // Copies the frame out, because the next Build call reuses the same message.
    auto keep = [&]() {
        const auto* p = reinterpret_cast<const unsigned char*>(msg.getMessage());
        frames.emplace_back(p, p + msg.getLength());
    };
    BuildContextActivationFrame(msg, "context", "user", "password");
    keep();
    BuildServiceOpStatusFrame(msg, 7, "market", "member", 4);
    keep();
    BuildContextStatusFrame(msg, "market", "context", 2);
    keep();
    for (int type : {4, 8, 10, 14}) {
        BuildRequestFrame(msg, type, 5, "class", 1, "payload", 7);
        keep();
    }
    for (int type : {5, 9, 13, 15}) {
        BuildResponseFrame(msg, type, 5, 1, 3, "mrc", "spec", 0, "data", 5);
        keep();
    }
    BuildInquireDataFrame(msg, 5, 2, "class", 1, "abc", 3);
    keep();
    BuildLongPairFrame(msg, 7, 5, 4);
    keep();
    BuildLongFrame(msg, 20, 4);
    keep();

    // Cuts each frame at every length from 5, the prefix and type alone, up to the whole. Only the
    // whole must be accepted, but a shorter one may be too: "payload" cut by three bytes can pass
    // as "payl". Whatever is accepted must still lie inside the cut frame.
    for (const Bytes& whole : frames) {
        for (size_t length = 5; length <= whole.size(); ++length) {
            // The copied prefix still states the full length, so the length argument alone tells
            // the decoder where the frame ends. Each cut gets a new allocation of its exact size.
            ExactBuffer buffer(whole.data(), length);
            MirelApiFrameBody body;
            const MirelApiFrameFault fault = ParseFrameBody(buffer.data.get(), length, &body);
            if (length == whole.size()) {
                EXPECT_EQ(fault, MIRELAPI_FRAME_OK) << "type " << int(whole[4]);
            }
            if (fault == MIRELAPI_FRAME_OK) {
                ExpectInside(body, buffer.data.get(), length);
            }
        }
    }
}

TEST(FrameParserTest, RandomFramesNeverCrash) {
    // The fixed seed and the plain use of the engine, without a distribution, give the same frames
    // on each run, so a failure can be repeated.
    std::mt19937 random(20240607);
    const int types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 37, -1, 0};
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 5 to 124; the prefix bytes are random and need not agree with them.
        const size_t length = 5 + random() % 120;
        Bytes frame(length);
        for (auto& b : frame) {
            // Plenty of markers and small values, so that many frames get far.
            const unsigned r = random() % 8;
            b = r == 0 ? 0x1A : r == 1 ? 0x00 : r == 2 ? 0x01 : static_cast<unsigned char>(random());
        }
        // Overwrites the random type byte, mostly with known types, so that the rounds reach the
        // body rules; 19, -1 and 0 keep the unknown types in play.
        frame[4] = static_cast<unsigned char>(types[random() % (sizeof types / sizeof types[0])]);
        ExactBuffer buffer(frame);
        MirelApiFrameBody body;
        if (ParseFrameBody(buffer.data.get(), length, &body) == MIRELAPI_FRAME_OK) {
            ++accepted;
            ExpectInside(body, buffer.data.get(), length);
        }
    }
    // Without one accepted frame, ExpectInside would never have run and the test would prove
    // little.
    EXPECT_GT(accepted, 0);
}

// Four bytes cannot hold the type after the prefix, and a null frame has nothing to read. The last
// length is one above INT32_MAX while the array has only 8 bytes, so it must be refused before the
// body is searched. The cast comes before the addition, which would otherwise overflow an int.
TEST(FrameParserTest, LengthsTheReaderNeverPassesAreRefused) {
    char frame[8] = {0, 0, 0, 4, 6, 0, 0, 0};
    MirelApiFrameBody body;
    EXPECT_EQ(ParseFrameBody(frame, 4, &body), MIRELAPI_FRAME_INVALID_MESSAGE);
    EXPECT_EQ(ParseFrameBody(nullptr, 9, &body), MIRELAPI_FRAME_INVALID_MESSAGE);
    EXPECT_EQ(ParseFrameBody(frame, static_cast<size_t>(INT32_MAX) + 1, &body),
              MIRELAPI_FRAME_INVALID_MESSAGE);
}

}  // namespace
