// Compressed datagrams, decoded by a plain zlib inflate: one running stream
// per sender, whole messages in every datagram, no datagram above the UDP
// limit, and every datagram decodable on its own by a receiver that missed
// the ones before it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "halvex_support.h"

using namespace halvex_test;
using HalvexWire::GetU32;
using HalvexWire::HEADER_SIZE;

namespace {

// Decodes 'C' datagrams: the first message's header as it is, then a
// stretch of deflate stream.
class Inflater {
public:
    // windowBits 15: the stream from its zlib header on; -15: raw deflate
    // data, as a receiver that starts at some later datagram reads it.
    explicit Inflater(int windowBits) { m_ok = inflateInit2(&m_stream, windowBits) == Z_OK; }
    ~Inflater() { inflateEnd(&m_stream); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // The datagram's messages; false when it does not decode into whole ones.
    bool Decode(const Datagram& d, std::vector<Datagram>& messages) {
        if (!m_ok || d.size() <= HEADER_SIZE || d[16] != 'C') {
            return false;
        }
        std::vector<unsigned char> out(d.begin(), d.begin() + HEADER_SIZE);
        m_stream.next_in = const_cast<Bytef*>(d.data() + HEADER_SIZE);
        m_stream.avail_in = static_cast<uInt>(d.size() - HEADER_SIZE);
        unsigned char chunk[16384];
        while (m_stream.avail_in > 0) {
            m_stream.next_out = chunk;
            m_stream.avail_out = sizeof chunk;
            const int rc = inflate(&m_stream, Z_SYNC_FLUSH);
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return false;
            }
            out.insert(out.end(), chunk, chunk + (sizeof chunk - m_stream.avail_out));
            if (rc == Z_BUF_ERROR && m_stream.avail_out != 0) {
                return false;
            }
        }
        return SplitMessages(out.data(), out.size(), messages);
    }

private:
    z_stream m_stream{};
    bool m_ok = false;
};

class HalvexCompression : public HalvexTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HalvexTest::SetUp());
        capture = std::make_unique<McastCapture>(group, port);
        ASSERT_TRUE(capture->Ok());
        CHalvexApi_SenderInterface* created = nullptr;
        ASSERT_EQ(HalvexApi_CreateSender("zip", group.c_str(), port, 0, &handler, &created), 1);
        sender = static_cast<CHalvexApi_Sender*>(created);
        ASSERT_EQ(sender->enableCompression(), 1);
    }
    void TearDown() override { EXPECT_EQ(HalvexApi_DestroySender(sender), 1); }

    // Collects datagrams until they hold `count` messages.
    std::vector<Datagram> CaptureMessages(size_t count) {
        std::vector<Datagram> datagrams;
        Inflater stream(15);
        size_t messages = 0;
        Datagram d;
        while (messages < count && capture->NextData(d)) {
            std::vector<Datagram> decoded;
            EXPECT_TRUE(stream.Decode(d, decoded)) << "datagram " << datagrams.size();
            messages += decoded.size();
            datagrams.push_back(d);
        }
        EXPECT_EQ(messages, count);
        return datagrams;
    }

    // Every message of the datagrams, decoded as one stream, is the stored
    // message of the next SN; every datagram after the first also decodes on
    // its own, raw from offset 20.
    void ExpectWholeMessagesInOrder(const std::vector<Datagram>& datagrams, uint32_t firstSN) {
        Inflater stream(15);
        uint32_t sn = firstSN;
        for (size_t i = 0; i < datagrams.size(); ++i) {
            const Datagram& d = datagrams[i];
            EXPECT_LE(d.size(), HalvexWire::MAX_DATAGRAM);
            std::vector<Datagram> decoded;
            ASSERT_TRUE(stream.Decode(d, decoded));
            ASSERT_FALSE(decoded.empty());
            if (i > 0) {
                Inflater late(-15);
                std::vector<Datagram> alone;
                ASSERT_TRUE(late.Decode(d, alone)) << "datagram " << i << " needs the ones before it";
                EXPECT_EQ(alone, decoded);
            }
            for (const Datagram& message : decoded) {
                std::vector<char> stored;
                ASSERT_TRUE(sender->multicast().store().GetMessage(sn, stored));
                EXPECT_EQ(message, Datagram(stored.begin(), stored.end())) << "SN " << sn;
                ++sn;
            }
        }
    }

    RecordingSenderHandler handler;
    std::unique_ptr<McastCapture> capture;
    CHalvexApi_Sender* sender = nullptr;
};

TEST_F(HalvexCompression, SmallMessagesShareDatagramsOfOneStream) {
    ASSERT_TRUE(ConnectOnLoopback(sender));
    constexpr int COUNT = 400;
    for (int i = 0; i < COUNT; ++i) {
        const std::string text = "quote " + std::to_string(i) + " bid 101.25 ask 101.50 size 1000";
        ASSERT_EQ(sender->publishOnChannel(10000 + i % 7, text.data(), static_cast<unsigned>(text.size())),
                  1);
    }
    const std::vector<Datagram> datagrams = CaptureMessages(COUNT);
    ASSERT_FALSE(datagrams.empty());
    const Datagram& first = datagrams.front();
    EXPECT_EQ(GetU32(&first[0]), 1u) << "the first message's header opens the datagram";
    EXPECT_EQ(first[16], 'C');
    EXPECT_EQ(first[20], 0x78) << "the stream starts with its zlib header";
    ExpectWholeMessagesInOrder(datagrams, 1);
}

TEST_F(HalvexCompression, LargeMessagesNeverPassTheUdpLimit) {
    ASSERT_TRUE(ConnectOnLoopback(sender));
    std::mt19937 random(7);
    auto noise = [&](size_t n) {
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(random());
        }
        return bytes;
    };
    const size_t fixed = HEADER_SIZE + sender->memberName().size() + 1;
    const size_t largest = CHalvexApi_Multicast::MaxCompressedMessageSize() - fixed;
    ASSERT_GT(largest, 60000u);

    // Incompressible data of 30,000 bytes: two never fit one datagram, so
    // each pushes the one before it out first.
    std::vector<std::vector<unsigned char>> payloads;
    for (int i = 0; i < 10; ++i) {
        payloads.push_back(noise(30000));
    }
    for (int i = 0; i < 3; ++i) {
        payloads.push_back(noise(largest));
    }
    for (const auto& p : payloads) {
        ASSERT_EQ(sender->publishOnChannel(10000, p.data(), static_cast<unsigned>(p.size())), 1);
    }
    const std::vector<unsigned char> tooLarge = noise(largest + 1);
    EXPECT_EQ(sender->publishOnChannel(10000, tooLarge.data(), static_cast<unsigned>(tooLarge.size())), 0);
    EXPECT_TRUE(trace.Has("Message too large", 1));

    const std::vector<Datagram> datagrams = CaptureMessages(payloads.size());
    ExpectWholeMessagesInOrder(datagrams, 1);
    EXPECT_EQ(sender->lastSN(), payloads.size()) << "the refused message took no SN";
    EXPECT_EQ(capture->Truncated(), 0);
}

TEST_F(HalvexCompression, MembershipsAreCompressedAndJoinRequestsAreNot) {
    ASSERT_TRUE(ConnectOnLoopback(sender));
    ASSERT_EQ(sender->joinGroup("g1"), 1);
    ASSERT_EQ(sender->publishOnGroup("g1", 20000, "abc", 3), 1);
    const std::vector<Datagram> datagrams = CaptureMessages(2);
    ExpectWholeMessagesInOrder(datagrams, 1);
    EXPECT_EQ(GetU32(&datagrams.front()[4]), 105u);

    Datagram join;
    ASSERT_TRUE(capture->NextOfType(104, join));
    EXPECT_EQ(join[16], 'U');
    EXPECT_EQ(GetU32(&join[0]), 2u);
}

TEST_F(HalvexCompression, SettingsOnlyBeforeConnect) {
    for (int bad : {0, -1, 64}) {
        EXPECT_EQ(sender->setCompressionBufferSize_KB(bad), 0) << bad;
    }
    EXPECT_EQ(sender->setCompressionBufferSize_KB(1), 1);
    EXPECT_EQ(sender->setCompressionPeriod_us(500), 1);
    ASSERT_TRUE(ConnectOnLoopback(sender));
    EXPECT_EQ(sender->enableCompression(), 0);
    EXPECT_TRUE(trace.Has("is already connected. [CHalvexApi_Sender::enableCompression()]", 1));
    EXPECT_EQ(sender->setCompressionBufferSize_KB(2), 0);
    EXPECT_EQ(sender->setCompressionPeriod_us(100), 0);

    // A 1 KB buffer sends as soon as 1024 bytes are pending.
    std::mt19937 random(3);
    std::vector<unsigned char> bytes(700);
    for (int i = 0; i < 6; ++i) {
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(random());
        }
        ASSERT_EQ(sender->publishOnChannel(10000, bytes.data(), static_cast<unsigned>(bytes.size())), 1);
    }
    const std::vector<Datagram> datagrams = CaptureMessages(6);
    ExpectWholeMessagesInOrder(datagrams, 1);
    for (const Datagram& d : datagrams) {
        EXPECT_LT(d.size(), 2 * 1024u + 800u);
    }
}

TEST_F(HalvexCompression, ReconnectStartsAFreshStream) {
    ASSERT_TRUE(ConnectOnLoopback(sender));
    ASSERT_EQ(sender->publishOnChannel(10000, "one", 3), 1);
    ExpectWholeMessagesInOrder(CaptureMessages(1), 1);
    {
        // The outgoing interface stays added across the reconnection.
        Kordo::CMutexGuard guard(sender->lock());
        ASSERT_EQ(sender->disconnect(), 1);
        ASSERT_EQ(sender->connect(), 1);
    }
    ASSERT_EQ(sender->publishOnChannel(10000, "two", 3), 1);
    const std::vector<Datagram> datagrams = CaptureMessages(1);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0][20], 0x78);
    ExpectWholeMessagesInOrder(datagrams, 2);
}

}  // namespace
