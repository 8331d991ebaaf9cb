// The frames the builder writes, byte for byte, and what the shared decoder
// reads back from them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame_parser.h"
#include "message.h"
#include "mirelapi_traces.h"
#include "trace.h"

namespace {

using Bytes = std::vector<unsigned char>;

// "00 00 00 05 25" -> bytes; spaces are ignored.
Bytes Hex(const std::string& text) {
    // The result holds raw bytes, so the groups in the frame strings are for the reader only:
    // "00000005 25" and "0000000525" both give five bytes.
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits.push_back(c);
        }
    }
    // Two digits make one byte, high digit first. The bound i + 1 keeps substr on whole pairs, so
    // a lone last digit is dropped and empty text gives no bytes. A pair that starts with no hex
    // digit makes std::stoul throw, which fails the test.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Copies the whole frame, its four length bytes included, so the result stays valid when the same
// message is built again. Tests compare it with Hex() output and so check the length prefix along
// with the fields.
Bytes FrameOf(CMirelApiMessage& msg) {
    const auto* p = reinterpret_cast<const unsigned char*>(msg.getMessage());
    return Bytes(p, p + msg.getLength());
}

// The frame in a buffer with exactly one byte more, as the readers leave it.
struct Received {
    // The extra byte is 0xEE and not zero, so a NUL found just past the data after parsing was put
    // there by the parser and was not there by chance. Taking a copy also keeps the caller's frame
    // unchanged if parsing writes into the buffer.
    explicit Received(const Bytes& frame) : bytes(frame) { bytes.push_back(0xEE); }
    char* data() { return reinterpret_cast<char*>(bytes.data()); }
    // The length the parser is told leaves out the spare byte, so that byte must never be counted
    // as data.
    size_t length() const { return bytes.size() - 1; }
    Bytes bytes;
};

// Makes a null string readable in a failure message, where building a std::string from null would
// be undefined. It also keeps null apart from empty: a check that expects "" fails if the decoder
// left the pointer null.
std::string Str(const char* s) {
    return s != nullptr ? std::string(s) : std::string("<null>");
}

// One row of the frame table. The build function fills a message and returns whether that worked,
// hex is the complete expected frame, and check looks at the body decoded from those bytes. The
// body may point into the receive buffer, so check has to run while that buffer lives.
struct FrameCase {
    const char* name;
    std::function<bool(CMirelApiMessage&)> build;
    const char* hex;
    std::function<void(const MirelApiFrameBody&)> check;
};

// Sends the library's traces at the detailed level to the shared TraceLog, where tests can look
// for a refusal's text. The log is not emptied here, so a test that searches it must clear it
// first.
class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        MirelApiStoreTraceCallback(&mireltest::TraceLog::Callback);
        MirelApiStoreTraceLevel(MIRELAPI_TRACE_DETAILED);
    }
    void TearDown() override { MirelApiStoreTraceCallback(nullptr); }
};

// Holds the field marker 0x1A and a NUL inside the data, so a decoder that looks for either one to
// find the end of the data would return fewer than three bytes.
const char kData9[] = {0x01, 0x1A, 0x00};

// Integers are big-endian and the first four bytes count the whole frame, themselves included.
// Each string has 0x1A in front, and one more 0x1A closes the strings. For the submit request that
// is 4 length + 1 type + 4 id + 3 for "ab" + 1 closing marker + 4 data type + 2 data = 19, or
// 0x13.
const FrameCase kFrames[] = {
    {"context activation", [](CMirelApiMessage& m) { return BuildContextActivationFrame(m, "c", "u", "p"); },
     "0000000C 01 1A63 1A75 1A70 1A",
     [](const MirelApiFrameBody& b) {
         ASSERT_EQ(b.stringCount, 3);
         EXPECT_EQ(Str(b.strings[0]), "c");
         EXPECT_EQ(Str(b.strings[1]), "u");
         EXPECT_EQ(Str(b.strings[2]), "p");
     }},
    {"service operational status",
     [](CMirelApiMessage& m) { return BuildServiceOpStatusFrame(m, 42, "M", "m", MIRELAPI_STATUS_UP); },
     "00000014 02 1A3432 1A 1A4D 1A6D 1A2A 1A 00000004",
     [](const MirelApiFrameBody& b) {
         // The builder gets one number, two names and a status, yet the frame carries five
         // strings: the number as decimal text, an empty string and a final "*" are the builder's
         // own work. The closing marker is not counted as a sixth string.
         ASSERT_EQ(b.stringCount, 5);
         EXPECT_EQ(Str(b.strings[0]), "42");
         EXPECT_EQ(Str(b.strings[1]), "");
         EXPECT_EQ(Str(b.strings[2]), "M");
         EXPECT_EQ(Str(b.strings[3]), "m");
         EXPECT_EQ(Str(b.strings[4]), "*");
         EXPECT_EQ(b.status, MIRELAPI_STATUS_UP);
     }},
    {"context status",
     [](CMirelApiMessage& m) { return BuildContextStatusFrame(m, "M", "ctx", MIRELAPI_STATUS_READY); },
     "00000010 03 1A4D 1A637478 1A 00000002",
     [](const MirelApiFrameBody& b) {
         ASSERT_EQ(b.stringCount, 2);
         EXPECT_EQ(Str(b.strings[0]), "M");
         EXPECT_EQ(Str(b.strings[1]), "ctx");
         EXPECT_EQ(b.status, MIRELAPI_STATUS_READY);
     }},
    {"submit request",
     [](CMirelApiMessage& m) { return BuildRequestFrame(m, MIRELAPI_MSG_SUBMIT_Q, 7, "ab", 1, "xy", 2); },
     "00000013 04 00000007 1A6162 1A 00000001 7879",
     [](const MirelApiFrameBody& b) {
         EXPECT_EQ(b.id, 7);
         EXPECT_EQ(Str(b.strings[0]), "ab");
         EXPECT_EQ(b.dataType, 1);
         // No data count travels in the frame. The decoder has to work it out as what is left
         // after the data type: 19 - 17 = 2.
         ASSERT_EQ(b.bytes, 2);
         EXPECT_EQ(std::string(b.data, 2), "xy");
         EXPECT_EQ(b.data[2], '\0');  // NUL after the data, not counted
     }},
    {"submit response without data and empty texts",
     [](CMirelApiMessage& m) {
         // One text is empty and the other null, and both become a lone marker. The third 0x1A in
         // the frame is the one that closes the strings.
         return BuildResponseFrame(m, MIRELAPI_MSG_SUBMIT_RESP, 7, MIRELAPI_OK, -10, "", nullptr, 0, nullptr,
                                   0);
     },
     "00000018 05 00000007 00000001 FFFFFFF6 1A 1A 1A 00000000",
     [](const MirelApiFrameBody& b) {
         EXPECT_EQ(b.id, 7);
         EXPECT_EQ(b.reply, MIRELAPI_OK);
         EXPECT_EQ(b.replyCode, -10);
         EXPECT_EQ(Str(b.strings[0]), "");
         EXPECT_EQ(Str(b.strings[1]), "");
         EXPECT_EQ(b.dataType, 0);
         // With nothing after the data type the decoder gives a null pointer and a count of 0, not
         // a pointer to an empty string, so code that reads the data must check first.
         EXPECT_EQ(b.data, nullptr);
         EXPECT_EQ(b.bytes, 0);
     }},
    {"destroy transaction",
     [](CMirelApiMessage& m) { return BuildLongFrame(m, MIRELAPI_MSG_DESTROY_TID, 7); },
     "00000009 06 00000007", [](const MirelApiFrameBody& b) { EXPECT_EQ(b.id, 7); }},
    {"transaction status",
     [](CMirelApiMessage& m) {
         return BuildLongPairFrame(m, MIRELAPI_MSG_TID_STATUS, 7, MIRELAPI_STATUS_WARNING);
     },
     "0000000D 07 00000007 00000003",
     [](const MirelApiFrameBody& b) {
         EXPECT_EQ(b.id, 7);
         EXPECT_EQ(b.status, MIRELAPI_STATUS_WARNING);
     }},
    {"subscribe request with empty class and text data",
     [](CMirelApiMessage& m) { return BuildRequestFrame(m, MIRELAPI_MSG_SUBSCRIBE_Q, 9, "", 0, "a", 2); },
     "00000011 08 00000009 1A 1A 00000000 6100",
     [](const MirelApiFrameBody& b) {
         EXPECT_EQ(b.id, 9);
         EXPECT_EQ(Str(b.strings[0]), "");
         EXPECT_EQ(b.dataType, 0);
         // "a" was sent with length 2, so its NUL is on the wire as 61 00.
         ASSERT_EQ(b.bytes, 2);  // the NUL the sender counted stays counted
         EXPECT_STREQ(b.data, "a");
     }},
    {"subscribe response with binary data holding 0x1A",
     [](CMirelApiMessage& m) {
         // The length 3 is passed by hand because the data is binary and ends in a zero byte that
         // belongs to it.
         return BuildResponseFrame(m, MIRELAPI_MSG_SUBSCRIBE_RESP, 9, MIRELAPI_FAILED, 5, "mr", "sp", 1,
                                   kData9, 3);
     },
     "0000001F 09 00000009 00000000 00000005 1A6D72 1A7370 1A 00000001 011A00",
     [](const MirelApiFrameBody& b) {
         EXPECT_EQ(b.id, 9);
         EXPECT_EQ(b.reply, MIRELAPI_FAILED);
         EXPECT_EQ(b.replyCode, 5);
         EXPECT_EQ(Str(b.strings[0]), "mr");
         EXPECT_EQ(Str(b.strings[1]), "sp");
         ASSERT_EQ(b.bytes, 3);
         EXPECT_EQ(std::memcmp(b.data, kData9, 3), 0);
     }},
    {"subscription data with a negative id",
     [](CMirelApiMessage& m) {
         return BuildRequestFrame(m, MIRELAPI_MSG_SUBSCRIBE_DATA, -2, "k", 1, "Z", 1);
     },
     "00000011 0A FFFFFFFE 1A6B 1A 00000001 5A",
     [](const MirelApiFrameBody& b) {
         // The id travels as two's complement, FFFFFFFE for -2, and must come back signed.
         EXPECT_EQ(b.id, -2);
         EXPECT_EQ(Str(b.strings[0]), "k");
         ASSERT_EQ(b.bytes, 1);
         EXPECT_EQ(b.data[0], 'Z');
     }},
    {"subscription status",
     [](CMirelApiMessage& m) {
         return BuildLongPairFrame(m, MIRELAPI_MSG_SID_STATUS, 9, MIRELAPI_STATUS_CRASH);
     },
     "0000000D 0B 00000009 00000000",
     [](const MirelApiFrameBody& b) {
         EXPECT_EQ(b.id, 9);
         EXPECT_EQ(b.status, MIRELAPI_STATUS_CRASH);
     }},
    {"unsubscribe request",
     [](CMirelApiMessage& m) { return BuildLongFrame(m, MIRELAPI_MSG_UNSUBSCRIBE_Q, 9); },
     "00000009 0C 00000009", [](const MirelApiFrameBody& b) { EXPECT_EQ(b.id, 9); }},
    {"unsubscribe response",
     [](CMirelApiMessage& m) {
         return BuildResponseFrame(m, MIRELAPI_MSG_UNSUBSCRIBE_RESP, 9, MIRELAPI_OK, 0, nullptr, nullptr, 0,
                                   nullptr, 0);
     },
     "00000018 0D 00000009 00000001 00000000 1A 1A 1A 00000000",
     [](const MirelApiFrameBody& b) {
         EXPECT_EQ(b.id, 9);
         EXPECT_EQ(b.reply, MIRELAPI_OK);
         EXPECT_EQ(b.data, nullptr);
     }},
    {"inquire request without data",
     [](CMirelApiMessage& m) { return BuildRequestFrame(m, MIRELAPI_MSG_INQUIRE_Q, 11, "q", 0, nullptr, 0); },
     "00000010 0E 0000000B 1A71 1A 00000000",
     [](const MirelApiFrameBody& b) {
         EXPECT_EQ(b.id, 11);
         EXPECT_EQ(Str(b.strings[0]), "q");
         EXPECT_EQ(b.data, nullptr);
         EXPECT_EQ(b.bytes, 0);
     }},
    {"inquire response whose length byte is 0x1A",
     [](CMirelApiMessage& m) {
         // The sizes are chosen so that 5 + 4 + 4 + 4 + 2 + 1 + 1 + 4 + 1 = 26, which is 0x1A. A
         // decoder that searched for markers from the start of the frame would take the length
         // byte for one.
         return BuildResponseFrame(m, MIRELAPI_MSG_INQUIRE_RESP, 11, MIRELAPI_OK, 2, "x", "", 1, "y", 1);
     },
     "0000001A 0F 0000000B 00000001 00000002 1A78 1A 1A 00000001 79",
     [](const MirelApiFrameBody& b) {
         EXPECT_EQ(b.id, 11);
         EXPECT_EQ(b.replyCode, 2);
         EXPECT_EQ(Str(b.strings[0]), "x");
         EXPECT_EQ(Str(b.strings[1]), "");
         ASSERT_EQ(b.bytes, 1);
         EXPECT_EQ(b.data[0], 'y');
     }},
    {"inquire data",
     [](CMirelApiMessage& m) {
         return BuildInquireDataFrame(m, 11, MIRELAPI_CHAIN_CONTINUE, "c", 0, "d", 1);
     },
     "00000015 10 0000000B 00000003 1A63 1A 00000000 64",
     [](const MirelApiFrameBody& b) {
         EXPECT_EQ(b.id, 11);
         EXPECT_EQ(b.chain, MIRELAPI_CHAIN_CONTINUE);
         EXPECT_EQ(Str(b.strings[0]), "c");
         ASSERT_EQ(b.bytes, 1);
         EXPECT_EQ(b.data[0], 'd');
     }},
    {"keep-alive request",
     [](CMirelApiMessage& m) { return BuildLongFrame(m, MIRELAPI_MSG_KEEP_ALIVE_Q, 1); },
     "00000009 11 00000001", [](const MirelApiFrameBody& b) { EXPECT_EQ(b.id, 1); }},
    {"keep-alive answer", [](CMirelApiMessage& m) { return BuildLongFrame(m, MIRELAPI_MSG_KEEP_ALIVE_A, 1); },
     "00000009 12 00000001", [](const MirelApiFrameBody& b) { EXPECT_EQ(b.id, 1); }},
    {"service connection status",
     [](CMirelApiMessage& m) {
         // This uses the same one-integer builder as the keep-alive frames, but the decoder puts
         // the value in status instead of id, so the message type decides the field.
         return BuildLongFrame(m, MIRELAPI_MSG_SERVICE_CONN_STATUS, MIRELAPI_STATUS_UP);
     },
     "00000009 14 00000004", [](const MirelApiFrameBody& b) { EXPECT_EQ(b.status, MIRELAPI_STATUS_UP); }},
    {"enable compression", [](CMirelApiMessage& m) { return BuildEnableCompressionFrame(m); }, "00000005 25",
     [](const MirelApiFrameBody& b) { EXPECT_EQ(b.stringCount, 0); }},
};

TEST_F(MessageTest, EveryMessageTypeIsWrittenByteForByteAndDecodedBack) {
    // One message serves all rows, so each builder must start a fresh frame; bytes left from the
    // row before would break the comparison.
    CMirelApiMessage msg;
    for (const FrameCase& c : kFrames) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.build(msg));
        const Bytes expected = Hex(c.hex);
        ASSERT_EQ(FrameOf(msg), expected);

        // Decoding starts from the expected bytes, not from the message's own buffer, so the
        // parser is tested against the documented layout.
        Received received(expected);
        MirelApiFrameBody body;
        ASSERT_EQ(ParseFrameBody(received.data(), received.length(), &body), MIRELAPI_FRAME_OK);
        // Index 4 is the type byte, right after the four length bytes.
        EXPECT_EQ(body.type, expected[4]);
        c.check(body);
    }
}

TEST_F(MessageTest, NullAndEmptyStringsAreTheSameLoneMarker) {
    CMirelApiMessage msg;
    // Only the two strings are appended, with no type set, so the length is 4 + 1 + 1 = 6.
    msg.setStringValue(nullptr);
    msg.setStringValue("");
    EXPECT_EQ(FrameOf(msg), Hex("00000006 1A 1A"));
}

// A text of length 3 gets a NUL that the frame length counts, 4 + 3 + 1 = 8. Length 4 already
// takes in the literal's own NUL, so no second one is added and the frame is the same. Length 0
// adds nothing, not even a NUL.
TEST_F(MessageTest, AsciiDataGetsOneNulUnlessItEndsWithOne) {
    struct {
        const char* data;
        int32_t length;
        const char* hex;
    } const cases[] = {
        {"abc", 3, "00000008 616263 00"},
        {"abc", 4, "00000008 616263 00"},
        {"abc", 0, "00000004"},
    };
    CMirelApiMessage msg;
    for (const auto& c : cases) {
        // The field setters are called here without a frame builder, so the message has to be
        // emptied by hand between cases.
        msg.reset();
        ASSERT_TRUE(msg.setApplicationAsciiData(c.data, c.length));
        EXPECT_EQ(FrameOf(msg), Hex(c.hex)) << c.length;
    }
}

TEST_F(MessageTest, BusCodesAboveAByteKeepTheirLowByte) {
    CMirelApiMessage msg;
    // The type field is one byte wide: 0x125 is written as 0x25.
    msg.setMessageType(0x125);
    EXPECT_EQ(FrameOf(msg), Hex("00000005 25"));
}

TEST_F(MessageTest, GrowsAcrossManyBlocksAndKeepsEveryByte) {
    CMirelApiMessage msg;
    // Sizes around block edges, then a large one.
    for (int32_t size : {290, 291, 295, 296, 299, 300, 301, 599, 600, 1000000}) {
        std::string data(static_cast<size_t>(size), '\0');
        for (int32_t i = 0; i < size; ++i) {
            // Since 7 is odd, two positions hold the same byte only when they lie a multiple of
            // 256 apart, so most shifted or lost stretches show up. The pattern also contains 0x1A
            // and NUL many times over.
            data[static_cast<size_t>(i)] = static_cast<char>(i * 7);
        }
        ASSERT_TRUE(BuildRequestFrame(msg, MIRELAPI_MSG_SUBMIT_Q, 1, "cls", 1, data.data(), size));
        Received received(FrameOf(msg));
        // The parts are length and type, id, marker with "cls", closing marker, data type and
        // data. For size 290 that gives 18 + 290 = 308.
        ASSERT_EQ(received.length(), static_cast<size_t>(5 + 4 + 4 + 1 + 4 + size));
        MirelApiFrameBody body;
        ASSERT_EQ(ParseFrameBody(received.data(), received.length(), &body), MIRELAPI_FRAME_OK);
        ASSERT_EQ(body.bytes, size);
        EXPECT_EQ(std::string(body.data, static_cast<size_t>(size)), data);
    }
}

// A refusal must show in three places: the builder's return value, the failed() state and a trace
// that names the reason. The state lasts until the next frame is started, which the builders do
// themselves.
TEST_F(MessageTest, RefusedFieldsFailTheWholeFrameUntilReset) {
    struct {
        const char* name;
        std::function<bool(CMirelApiMessage&)> build;
        const char* trace;
    } const cases[] = {
        {"class holding the marker",
         [](CMirelApiMessage& m) {
             // The literal is split because a hex escape takes in every hex digit that follows:
             // "\x1Ab" would be read as one escape and not as the marker followed by 'b'.
             return BuildRequestFrame(m, MIRELAPI_MSG_SUBMIT_Q, 1,
                                      "a\x1A"
                                      "b",
                                      0, "x", 1);
         },
         "String contains the field marker 0x1A"},
        {"user holding the marker",
         [](CMirelApiMessage& m) {
             return BuildContextActivationFrame(m, "ctx",
                                                "a\x1A"
                                                "b",
                                                "secret");
         },
         "String contains the field marker 0x1A"},
        {"market reply code holding the marker",
         [](CMirelApiMessage& m) {
             return BuildResponseFrame(m, MIRELAPI_MSG_SUBMIT_RESP, 1, 1, 0, "\x1A", "spec", 0, nullptr, 0);
         },
         "String contains the field marker 0x1A"},
        {"negative byte count",
         [](CMirelApiMessage& m) { return BuildRequestFrame(m, MIRELAPI_MSG_SUBMIT_Q, 1, "c", 0, "x", -1); },
         "Negative data length"},
        {"null data with bytes",
         [](CMirelApiMessage& m) {
             // Null data is refused only together with a count; null with 0 is the normal way to
             // send no data, as the inquire request above does.
             return BuildRequestFrame(m, MIRELAPI_MSG_SUBMIT_Q, 1, "c", 0, nullptr, 10);
         },
         "Null data with a length above 0"},
        {"type that does not take the body",
         [](CMirelApiMessage& m) {
             return BuildRequestFrame(m, MIRELAPI_MSG_SUBMIT_RESP, 1, "c", 0, nullptr, 0);
         },
         "Message type[5] does not take this body"},
        {"huge byte count",
         [](CMirelApiMessage& m) {
             static const char one = 'x';
             // This case calls the setters directly, so it must drop the frame left by the case
             // before it.
             m.reset();
             m.setMessageType(MIRELAPI_MSG_SUBMIT_Q);
             // Brings the frame to 6 bytes, so adding INT32_MAX more cannot fit a signed 32-bit
             // length.
             m.setApplicationData(&one, 1);
             // Would pass the 32-bit length; must be refused before anything is read.
             return m.setApplicationData(&one, INT32_MAX) && !m.failed();
         },
         "Message too long"},
    };
    CMirelApiMessage msg;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same trace text, so without this an earlier case's trace could
        // satisfy a later one.
        mireltest::TraceLog::Instance().Clear();
        EXPECT_FALSE(c.build(msg));
        EXPECT_TRUE(msg.failed());
        EXPECT_TRUE(mireltest::TraceLog::Instance().Has(c.trace)) << mireltest::TraceLog::Instance().Dump();
        // A new frame starts clean.
        ASSERT_TRUE(BuildLongFrame(msg, MIRELAPI_MSG_DESTROY_TID, 3));
        EXPECT_FALSE(msg.failed());
        EXPECT_EQ(FrameOf(msg), Hex("00000009 06 00000003"));
    }
}

TEST_F(MessageTest, AFailedAppendWritesNothing) {
    CMirelApiMessage msg;
    msg.setMessageType(MIRELAPI_MSG_SUBMIT_Q);
    // The three good characters ahead of the marker must not be left behind either: the length
    // stays at 4 + 1 = 5 after both refusals.
    EXPECT_FALSE(msg.setStringValue("bad\x1A"));
    EXPECT_FALSE(msg.setApplicationData("x", -5));
    EXPECT_EQ(msg.getLength(), 5);
}

TEST_F(MessageTest, WipeLeavesNoPasswordInTheBuffer) {
    CMirelApiMessage msg;
    ASSERT_TRUE(BuildContextActivationFrame(msg, "ctx", "user", "TopSecret"));
    // The pointer and length are taken before the wipe so that the same memory can be searched
    // afterwards, whatever the message then reports as its length.
    char* frame = msg.getMessage();
    const size_t length = static_cast<size_t>(msg.getLength());
    // Shows that the password really was in this memory, without which the last check would prove
    // nothing. The string is built with an explicit length because the frame starts with zero
    // bytes.
    ASSERT_NE(std::string(frame, length).find("TopSecret"), std::string::npos);
    msg.wipe();
    EXPECT_EQ(std::string(frame, length).find("TopSecret"), std::string::npos);
}

}  // namespace
