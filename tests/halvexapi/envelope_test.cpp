// Aggregated datagrams: an envelope holds whole messages, at most 10,239
// bytes, and a message that does not fit is refused before it takes an SN.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "halvex_support.h"

using namespace halvex_test;
using HalvexWire::GetU32;
using HalvexWire::HEADER_SIZE;

namespace {

// A heap message of size bytes whose header says so, as the store expects.
char* RawMessage(uint32_t sn, size_t size) {
    char* m = static_cast<char*>(malloc(size));
    memset(m, 'm', size);
    // The header's length field counts only the bytes after the header, so a 10,200-byte message
    // announces 10,180. A size below HEADER_SIZE would wrap the subtraction.
    HalvexWire::WriteHeader(m, {sn, 10000, static_cast<uint32_t>(size - HEADER_SIZE), 0, 'A'});
    return m;
}

// Probes the limit from both sides: after 10,200 bytes, 40 more would make 10,240 and are refused,
// while 39 more make exactly 10,239 and are taken.
TEST(HalvexEnvelopeUnit, HoldsAtMostTenThousandTwoHundredThirtyNineBytes) {
    // The recorder is one shared instance, so a line left by an earlier test could satisfy the
    // check for the refusal below.
    TraceRecorder::Instance().Clear();
    HalvexApi_SetTraceFunction(&TraceRecorder::Callback);
    HalvexApi_SetTraceLevel(4);
    CHalvexApi_Multicast multicast(nullptr);
    int bytes = 0;
    ASSERT_TRUE(multicast.envelope(1, RawMessage(1, 10200), 10200, &bytes, true));
    EXPECT_EQ(bytes, 10200);
    char* refused = RawMessage(2, 40);
    EXPECT_FALSE(multicast.envelope(2, refused, 40, &bytes, true));
    EXPECT_TRUE(TraceRecorder::Instance().Has("Too many bytes! [CHalvexApi_Multicast::envelope]", 1));
    // A refused message still belongs to the caller. The accepted ones are not freed here, as the
    // multicast's store holds them.
    free(refused);
    ASSERT_TRUE(multicast.envelope(2, RawMessage(2, 39), 39, &bytes, true));
    EXPECT_EQ(bytes, 10239);
    std::vector<char> stored;
    EXPECT_TRUE(multicast.store().GetMessage(2, stored));
    EXPECT_EQ(stored.size(), 39u);
}

class HalvexEnvelope : public HalvexTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HalvexTest::SetUp());
        // The capture has to listen before the sender exists, since multicast does not repeat a
        // datagram for a late listener.
        capture = std::make_unique<McastCapture>(group, port);
        ASSERT_TRUE(capture->Ok());
        CHalvexApi_SenderInterface* created = nullptr;
        ASSERT_EQ(HalvexApi_CreateSender("env", group.c_str(), port, 0, &handler, &created), 1);
        sender = static_cast<CHalvexApi_Sender*>(created);
    }
    // Destroying the sender here, and not in a destructor, ends it while the handler it was given
    // is still alive.
    void TearDown() override { EXPECT_EQ(HalvexApi_DestroySender(sender), 1); }

    // The size of a 106 with the sender's name, group "g" and length bytes.
    size_t GroupMessageSize(size_t length) const {
        // Both names travel with their terminating NUL: the member name's is the + 1, and the 2 is
        // "g" with its own.
        return HalvexWire::GroupDataSize(sender->memberName().size() + 1, 2, length);
    }

    RecordingSenderHandler handler;
    std::unique_ptr<McastCapture> capture;
    CHalvexApi_Sender* sender = nullptr;
};

TEST_F(HalvexEnvelope, OneDatagramOfWholeMessages) {
    ASSERT_TRUE(ConnectOnLoopback(sender));
    EXPECT_EQ(sender->sendEnvelopedData(), 0) << "nothing to send";
    int bytes = 0;
    size_t total = 0;
    for (unsigned length : {5u, 300u, 1000u}) {
        const std::string data(length, 'd');
        ASSERT_EQ(sender->envelopGroupData("g", 30000, data.data(), length, &bytes), 1);
        total += GroupMessageSize(length);
        // The count is the running size of the envelope, not the size of the message just added.
        EXPECT_EQ(bytes, static_cast<int>(total));
    }
    ASSERT_EQ(sender->sendEnvelopedData(), 1);

    Datagram d;
    ASSERT_TRUE(capture->NextData(d));
    // The sizes match exactly because the envelope adds no header of its own; it is the messages
    // laid end to end.
    ASSERT_EQ(d.size(), total);
    std::vector<Datagram> messages;
    ASSERT_TRUE(SplitMessages(d.data(), d.size(), messages));
    ASSERT_EQ(messages.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(GetU32(&messages[i][0]), i + 1);
        // The header carries 106 for group data; the caller's 30000 is not the header's type.
        EXPECT_EQ(GetU32(&messages[i][4]), 106u);
        EXPECT_EQ(messages[i][16], 'A');
        std::vector<char> stored;
        ASSERT_TRUE(sender->multicast().store().GetMessage(i + 1, stored));
        // Re-requests are answered from the store, so the stored copy must match what was
        // multicast, byte for byte.
        EXPECT_EQ(messages[i], Datagram(stored.begin(), stored.end()));
    }
    EXPECT_EQ(sender->sendEnvelopedData(), 0) << "the envelope was emptied";
}

TEST_F(HalvexEnvelope, AFullEnvelopeRefusesWithoutTakingAnSN) {
    ASSERT_TRUE(ConnectOnLoopback(sender));
    int bytes = 0;
    const std::string big(9000, 'b');
    ASSERT_EQ(sender->envelopGroupData("g", 30000, big.data(), 9000, &bytes), 1);
    const std::string more(2000, 'm');
    // The payloads alone come to 11,000 bytes, over the limit before any header is counted.
    EXPECT_EQ(sender->envelopGroupData("g", 30000, more.data(), 2000, &bytes), 0);
    EXPECT_TRUE(trace.Has("Too many bytes! [CHalvexApi_Multicast::envelope]", 1));
    // An SN spent on a refused message would leave a gap that receivers try to have filled.
    EXPECT_EQ(sender->lastSN(), 1u);
    EXPECT_EQ(bytes, static_cast<int>(GroupMessageSize(9000))) << "a refusal leaves the count alone";

    // The caller sends the envelope and tries again: the message takes SN 2.
    ASSERT_EQ(sender->sendEnvelopedData(), 1);
    ASSERT_EQ(sender->envelopGroupData("g", 30000, more.data(), 2000, &bytes), 1);
    ASSERT_EQ(sender->sendEnvelopedData(), 1);
    Datagram first, second;
    ASSERT_TRUE(capture->NextData(first));
    ASSERT_TRUE(capture->NextData(second));
    EXPECT_EQ(GetU32(&first[0]), 1u);
    EXPECT_EQ(GetU32(&second[0]), 2u);

    // A message larger than any envelope, or of a channel data type too low.
    const std::string huge(HalvexWire::ENVELOPE_SIZE, 'h');
    // The envelope is empty after the last send, but the payload alone is ENVELOPE_SIZE bytes and
    // leaves no room for the header and names.
    EXPECT_EQ(sender->envelopGroupData("g", 30000, huge.data(), static_cast<unsigned>(huge.size()), &bytes),
              0);
    // One byte would easily fit, so this refusal comes from the type, not from the size.
    EXPECT_EQ(sender->envelopGroupData("g", 9999, "x", 1, &bytes), 0);
    EXPECT_TRUE(trace.Has("Invalid data type. [CHalvexApi_Sender::envelopGroupData()]", 1));
    EXPECT_EQ(sender->lastSN(), 2u);
}

TEST_F(HalvexEnvelope, EnvelopesStayUncompressed) {
    ASSERT_EQ(sender->enableCompression(), 1);
    ASSERT_TRUE(ConnectOnLoopback(sender));
    int bytes = 0;
    ASSERT_EQ(sender->envelopGroupData("g", 30000, "abc", 3, &bytes), 1);
    // The byte count is optional: a null pointer is accepted and the message is still added.
    ASSERT_EQ(sender->envelopGroupData("g", 30001, "def", 3, nullptr), 1);
    ASSERT_EQ(sender->sendEnvelopedData(), 1);
    Datagram d;
    ASSERT_TRUE(capture->NextData(d));
    // Offset 16 is the packing byte, after four 32-bit fields. Compressed data would carry 'C'
    // here, even though compression was enabled before connecting.
    EXPECT_EQ(d[16], 'A');
    std::vector<Datagram> messages;
    ASSERT_TRUE(SplitMessages(d.data(), d.size(), messages));
    EXPECT_EQ(messages.size(), 2u);
}

}  // namespace
