// What a sender puts on the wire, captured byte for byte by a plain socket
// joined to the group on 127.0.0.1: the header, channel data, group data,
// memberships, the join request every second, and what it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "halvex_support.h"

using namespace halvex_test;
using HalvexWire::GetU32;
using HalvexWire::HEADER_SIZE;

namespace {

// Tests drive a sender while a separate socket records what reaches the group. SetUp opens the
// capture before the sender exists, so nothing sent early can be missed, and leaves the sender
// unconnected; each test connects when it needs to. The handler is passed by address and is a
// member, and TearDown destroys the sender before the fixture's members go away.
class HalvexPublish : public HalvexTest {
protected:
    void SetUp() override {
        // A fatal assertion in the base SetUp returns only from that function; the wrapper makes
        // this one stop as well.
        ASSERT_NO_FATAL_FAILURE(HalvexTest::SetUp());
        capture = std::make_unique<McastCapture>(group, port);
        ASSERT_TRUE(capture->Ok());
        CHalvexApi_SenderInterface* created = nullptr;
        ASSERT_EQ(HalvexApi_CreateSender("pub", group.c_str(), port, 0, &handler, &created), 1);
        // The factory hands back the interface type. The cast is unchecked and relies on the
        // factory having built a CHalvexApi_Sender.
        sender = static_cast<CHalvexApi_Sender*>(created);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp failed fatally, so the sender may still be null
        // here.
        if (sender != nullptr) {
            EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
        }
    }
    void Connect() { ASSERT_TRUE(ConnectOnLoopback(sender)); }

    // The member name as it travels: with its NUL.
    std::string WireName() const { return sender->memberName() + std::string(1, '\0'); }

    RecordingSenderHandler handler;
    std::unique_ptr<McastCapture> capture;
    CHalvexApi_Sender* sender = nullptr;
};

// Checks the fixed header of 20 bytes: four 32-bit fields at offsets 0, 4, 8 and 12, the packing
// character at 16, then three zero bytes. The length field counts what follows the header, name
// included, not the whole datagram. The size is asserted first because the reads below index the
// datagram directly.
void ExpectHeader(const Datagram& d, uint32_t sn, uint32_t type, uint32_t length, uint32_t nameLength,
                  char packing) {
    ASSERT_GE(d.size(), HEADER_SIZE);
    EXPECT_EQ(GetU32(&d[0]), sn);
    EXPECT_EQ(GetU32(&d[4]), type);
    EXPECT_EQ(GetU32(&d[8]), length);
    EXPECT_EQ(GetU32(&d[12]), nameLength);
    EXPECT_EQ(static_cast<char>(d[16]), packing);
    EXPECT_EQ(d[17], 0);
    EXPECT_EQ(d[18], 0);
    EXPECT_EQ(d[19], 0);
}

TEST(HalvexWireFormat, ChannelMessageOfTenBytesFromASixteenCharacterName) {
    char buffer[64];
    const char data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The name length 17 is the sixteen characters plus the literal's NUL. The total is 20 + 17 +
    // 10 = 47, the length field is 17 + 10 = 27, and the data starts at 20 + 17 = 37.
    const size_t size = HalvexWire::WriteChannelData(buffer, 7, 10001, 'U', "0123456789abcdef", 17, data, 10);
    ASSERT_EQ(size, 47u);
    const Datagram d(buffer, buffer + size);
    ExpectHeader(d, 7, 10001, 27, 17, 'U');
    EXPECT_EQ(memcmp(&d[20], "0123456789abcdef", 17), 0);
    EXPECT_EQ(memcmp(&d[37], data, 10), 0);
}

TEST(HalvexWireFormat, DottedQuadsAreParsedStrictly) {
    int parts[4];
    EXPECT_TRUE(HalvexWire::ParseDottedQuad("203.0.113.20", parts));
    EXPECT_EQ(parts[0], 203);
    EXPECT_EQ(parts[3], 20);
    // A null output array is accepted, so the parser can be used purely as a check.
    EXPECT_TRUE(HalvexWire::ParseDottedQuad("0.0.0.0", nullptr));
    EXPECT_TRUE(HalvexWire::ParseDottedQuad("255.255.255.255", nullptr));
    // Each string breaks one rule: empty, too few or too many parts, a value above 255, an empty
    // part, trailing space, letters, a leading zero, a sign, or four digits.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4 ", "a.b.c.d",
                            "01.2.3.4", "1.2.3.-4", "1234.1.1.1"}) {
        EXPECT_FALSE(HalvexWire::ParseDottedQuad(bad, nullptr)) << bad;
    }
    EXPECT_FALSE(HalvexWire::ParseDottedQuad(nullptr, nullptr));
}

TEST_F(HalvexPublish, ChannelDataIsOneDatagramByteForByte) {
    Connect();
    const char data[] = "market data";
    // sizeof counts the literal's NUL, so 11 characters go out as 12 bytes, the figure the trace
    // line below must show.
    ASSERT_EQ(sender->publishOnChannel(10001, data, sizeof data), 1);
    Datagram d;
    ASSERT_TRUE(capture->NextData(d));
    const std::string name = WireName();
    ASSERT_EQ(d.size(), HEADER_SIZE + name.size() + sizeof data);
    ExpectHeader(d, 1, 10001, static_cast<uint32_t>(name.size() + sizeof data),
                 static_cast<uint32_t>(name.size()), 'U');
    EXPECT_EQ(std::string(d.begin() + 20, d.begin() + 20 + name.size()), name);
    EXPECT_EQ(memcmp(&d[20 + name.size()], data, sizeof data), 0);
    EXPECT_TRUE(trace.Has("SN[1] dataType[10001] bytes[12]", 3));

    // The store keeps exactly what went out.
    std::vector<char> stored;
    // The store is looked up by sequence number, and the first message after connecting has number
    // 1.
    ASSERT_TRUE(sender->multicast().store().GetMessage(1, stored));
    EXPECT_EQ(Datagram(stored.begin(), stored.end()), d);
}

TEST_F(HalvexPublish, GroupDataAndMembershipsAreNumberedInOneSequence) {
    Connect();
    ASSERT_EQ(sender->joinGroup("prices"), 1);
    const char data[] = {1, 2, 3};
    // 16777216 is 2 to the 24th, which would read as 1 if its four bytes were reversed, so a byte
    // order mistake shows up.
    ASSERT_EQ(sender->publishOnGroup("prices", 16777216, data, sizeof data), 1);
    ASSERT_EQ(sender->leaveGroup("prices"), 1);
    const std::string name = WireName();

    Datagram joined;
    ASSERT_TRUE(capture->NextData(joined));
    // The body after the name is 14 bytes: a 4-byte group length, 6 for "prices" and a 4-byte flag
    // at offset 4 + 6 = 10. The flag is 1 for joining and 0 for leaving, under the same type 105.
    ExpectHeader(joined, 1, 105, static_cast<uint32_t>(name.size() + 4 + 6 + 4),
                 static_cast<uint32_t>(name.size()), 'U');
    const unsigned char* body = &joined[20 + name.size()];
    EXPECT_EQ(GetU32(body), 6u) << "a 105 carries the group without its NUL";
    EXPECT_EQ(memcmp(body + 4, "prices", 6), 0);
    EXPECT_EQ(GetU32(body + 10), 1u);
    EXPECT_EQ(joined.size(), HEADER_SIZE + name.size() + 14);

    Datagram groupData;
    ASSERT_TRUE(capture->NextData(groupData));
    // The header says 106 for group data, while the caller's own data type travels in the body.
    // With the NUL the group takes 7 bytes, so that type sits at offset 4 + 7 = 11 and the data at
    // 15, giving 4 + 7 + 4 + 3 = 18.
    ExpectHeader(groupData, 2, 106, static_cast<uint32_t>(name.size() + 4 + 7 + 4 + 3),
                 static_cast<uint32_t>(name.size()), 'U');
    body = &groupData[20 + name.size()];
    EXPECT_EQ(GetU32(body), 7u) << "a 106 carries the group with its NUL";
    EXPECT_EQ(memcmp(body + 4, "prices", 7), 0);
    EXPECT_EQ(GetU32(body + 11), 16777216u);
    EXPECT_EQ(memcmp(body + 15, data, 3), 0);
    EXPECT_EQ(groupData.size(), HEADER_SIZE + name.size() + 18);

    Datagram left;
    ASSERT_TRUE(capture->NextData(left));
    EXPECT_EQ(GetU32(&left[0]), 3u);
    EXPECT_EQ(GetU32(&left[4]), 105u);
    EXPECT_EQ(GetU32(&left[20 + name.size() + 10]), 0u);
}

TEST_F(HalvexPublish, JoinRequestEverySecondCarriesTheLastSNAndALivePort) {
    Connect();
    ASSERT_EQ(sender->publishOnChannel(10000, "a", 1), 1);
    ASSERT_EQ(sender->publishOnChannel(10000, "b", 1), 1);
    const std::string name = WireName();
    const std::string address = "127.0.0.1";

    Datagram first;
    // Join requests sent before both publishes carry a lower number, so those are passed over
    // until one reports 2.
    ASSERT_TRUE(WaitUntil([&] { return capture->NextOfType(104, first) && GetU32(&first[0]) == 2; }));
    // The 8 covers the port and the address length, 4 bytes each. The address adds 9 characters
    // and a NUL, so the body is 18 bytes; its own length field says 9, leaving the NUL out.
    const uint32_t length = static_cast<uint32_t>(name.size() + 8 + address.size() + 1);
    ExpectHeader(first, 2, 104, length, static_cast<uint32_t>(name.size()), 'U');
    ASSERT_EQ(first.size(), HEADER_SIZE + length);
    const unsigned char* body = &first[20 + name.size()];
    const uint32_t tcpPort = GetU32(body);
    EXPECT_EQ(tcpPort, static_cast<uint32_t>(sender->listeningPort()));
    EXPECT_NE(tcpPort, 0u) << "port 0 announces the port the system chose";
    EXPECT_EQ(GetU32(body + 4), address.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + 8), address.size() + 1),
              address + std::string(1, '\0'));
    EXPECT_TRUE(TcpConnects(static_cast<int>(tcpPort)));

    // Only the SN changes from one join request to the next.
    ASSERT_EQ(sender->publishOnChannel(10000, "c", 1), 1);
    Datagram next;
    // The third publish gets 3 although join requests went out in between: they report the last
    // number and take none themselves.
    ASSERT_TRUE(WaitUntil([&] { return capture->NextOfType(104, next) && GetU32(&next[0]) == 3; }));
    ASSERT_EQ(next.size(), first.size());
    // Starts at byte 4 to skip the sequence number. The equal sizes asserted above keep this
    // three-iterator comparison inside the first datagram.
    EXPECT_TRUE(std::equal(next.begin() + 4, next.end(), first.begin() + 4));
    EXPECT_TRUE(trace.Has("senderID[" + sender->memberName() + "] SN[3] address[127.0.0.1] port[", 3));
}

TEST_F(HalvexPublish, NoJoinRequestWhileNotConnected) {
    Connect();
    Datagram d;
    // Waiting for one join request proves they were running before the disconnect, and supplies
    // the TCP port probed afterwards.
    ASSERT_TRUE(capture->NextOfType(104, d));
    {
        // Here disconnect() must finish with the caller already holding the sender's lock. The
        // inner scope releases it before the waits that follow.
        Kordo::CMutexGuard guard(sender->lock());
        ASSERT_EQ(sender->disconnect(), 1);
    }
    EXPECT_FALSE(TcpConnects(static_cast<int>(GetU32(&d[20 + WireName().size()]))));
    // Whatever was already queued at the socket drains; then nothing comes.
    while (capture->Next(d, 1500)) {
    }
    // Both waits exceed the one-second period of the join requests. Had they continued, the loop
    // above would keep receiving them and not end, and this longer wait spans two further periods.
    EXPECT_FALSE(capture->Next(d, 2500));
}

TEST_F(HalvexPublish, RefusedMessagesTakeNoSequenceNumber) {
    Connect();
    std::vector<char> big(HalvexWire::MAX_DATAGRAM, 'x');
    const size_t fixed = HEADER_SIZE + WireName().size();
    // The header and name share the datagram limit with the data, so this is the most data that
    // fits; one byte more must be refused.
    const unsigned largest = static_cast<unsigned>(HalvexWire::MAX_DATAGRAM - fixed);
    // The cases sit right at the limits: 9999 is one below the accepted 10000, a null pointer
    // comes with a nonzero length, and the last is one byte too long.
    struct Case {
        unsigned dataType;
        const void* data;
        unsigned length;
        const char* trace;
    } cases[] = {
        {9999, "a", 1, "Invalid data type. [CHalvexApi_Sender::publishOnChannel()]"},
        {10000, nullptr, 5, "No data for bytes[5]"},
        {10000, big.data(), largest + 1, "Message too large"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a message left by an earlier refusal cannot satisfy the check.
        trace.Clear();
        EXPECT_EQ(sender->publishOnChannel(c.dataType, c.data, c.length), 0);
        EXPECT_TRUE(trace.Has(c.trace, 1)) << c.trace;
    }
    EXPECT_EQ(sender->publishOnGroup(nullptr, 10000, "a", 1), 0);
    EXPECT_EQ(sender->publishOnGroup("", 10000, "a", 1), 0);
    EXPECT_EQ(sender->envelopGroupData("", 10000, "a", 1, nullptr), 0);
    EXPECT_EQ(sender->joinGroup(""), 0);
    EXPECT_EQ(trace.Count("Invalid group name"), 4) << "a null and three empty group names";
    EXPECT_EQ(sender->publishOnGroup("g", 9999, "a", 1), 0);
    // Still 0 after all the refusals, so a message is validated before it is numbered and
    // receivers see no gap.
    EXPECT_EQ(sender->lastSN(), 0u);

    // The largest datagram UDP carries goes out whole, with SN 1.
    ASSERT_EQ(sender->publishOnChannel(10000, big.data(), largest), 1);
    Datagram d;
    ASSERT_TRUE(capture->NextData(d));
    EXPECT_EQ(d.size(), HalvexWire::MAX_DATAGRAM);
    EXPECT_EQ(GetU32(&d[0]), 1u);
    ASSERT_EQ(sender->publishOnChannel(10000, nullptr, 0), 1) << "no data at all is a message too";
    ASSERT_TRUE(capture->NextData(d));
    EXPECT_EQ(GetU32(&d[0]), 2u);
    EXPECT_EQ(capture->Truncated(), 0);
}

TEST_F(HalvexPublish, OutgoingInterfaces) {
    EXPECT_EQ(sender->addOutgoingInterface("127.0.0.1"), 0) << "only while connected";
    EXPECT_TRUE(trace.Has("is not connected. [CHalvexApi_Sender::addOutgoingInterface()]", 1));
    Connect();
    EXPECT_EQ(sender->addOutgoingInterface("127.0.0.1"), 0);
    EXPECT_TRUE(
        trace.Has("Interface[127.0.0.1] has been already added. [CMulticast::addOutgoingInterface]", 1));
    for (const char* bad : {"127.0.0.256", "127.0.1", "loopback"}) {
        EXPECT_EQ(sender->addOutgoingInterface(bad), 0) << bad;
    }
    EXPECT_TRUE(trace.Has("Invalid UDP outgoing interface[127.0.1] [CMulticast::setOutgoingInterface]", 1));
    // Unlike the malformed addresses above, an empty string counts as success.
    EXPECT_EQ(sender->addOutgoingInterface(""), 1) << "an empty address has nothing to add";
    EXPECT_EQ(sender->removeOutgoingInterface("127.0.0.2"), 0);
    EXPECT_TRUE(
        trace.Has("Interface[127.0.0.2] hasn't beet yet added. [CMulticast::removeOutgoingInterface]", 1));

    // With two interfaces every datagram leaves once by each.
    ASSERT_EQ(sender->addOutgoingInterface("127.0.0.2"), 1);
    ASSERT_EQ(sender->publishOnChannel(10005, "x", 1), 1);
    // Both copies are identical, sequence number included: numbering happens once per message, not
    // once per interface.
    Datagram a, b;
    ASSERT_TRUE(capture->NextData(a));
    ASSERT_TRUE(capture->NextData(b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(GetU32(&a[0]), 1u);
    EXPECT_EQ(sender->removeOutgoingInterface("127.0.0.2"), 1);
}

// Every datagram carries the address the join request announces, whether it
// leaves by the main socket or by an added outgoing interface, whatever the
// host's default route.
TEST_F(HalvexPublish, DatagramsCarryTheAnnouncedAddressAsSource) {
    for (const bool added : {false, true}) {
        SCOPED_TRACE(added ? "outgoing interface 127.0.0.1 added" : "no outgoing interface");
        // A fresh capture for each round keeps the first round's source addresses out of the
        // second's. Reading both a data message and a join request before the check makes it cover
        // the two kinds.
        McastCapture own(group, port);
        ASSERT_TRUE(own.Ok());
        if (added) {
            Connect();
        } else {
            ASSERT_EQ(sender->connect(), 1);
        }
        ASSERT_EQ(sender->publishOnChannel(10000, "data", 4), 1);
        Datagram d;
        ASSERT_TRUE(own.NextData(d));
        ASSERT_TRUE(own.NextOfType(HalvexWire::TYPE_JOIN_REQUEST, d));
        EXPECT_EQ(own.Sources(), std::set<std::string>{"127.0.0.1"});
        ASSERT_EQ(sender->disconnect(), 1);
    }
}

TEST_F(HalvexPublish, ASubscriberSocketJoinedOnLoopbackReceivesTheGroup) {
    CHalvexApi_Multicast subscriber(nullptr);
    subscriber.setIncomingInterface("127.0.0.1");
    ASSERT_TRUE(subscriber.initSubscriber(group.c_str(), port));
    EXPECT_TRUE(subscriber.subscriberJoined());
    EXPECT_TRUE(trace.Has(
        "Initializing UDP: address[" + group + "] port[" + std::to_string(port) + "] Interface[127.0.0.1]",
        3));
    Connect();
    ASSERT_EQ(sender->publishOnChannel(10000, "seen", 4), 1);
    std::vector<unsigned char> buffer(HalvexWire::MAX_RECEIVED_DATAGRAM);
    bool received = false;
    // Join requests reach this socket too, so datagrams of another type are dropped and the wait
    // goes on. The buffer then still holds the matching message for the check below.
    ASSERT_TRUE(WaitUntil([&] {
        pollfd p{subscriber.socketHandle(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            return false;
        }
        const ssize_t n = recv(subscriber.socketHandle(), buffer.data(), buffer.size(), 0);
        received = n > 0 && HalvexWire::ReadHeader(buffer.data()).type == 10000;
        return received;
    }));
    EXPECT_EQ(GetU32(&buffer[0]), 1u);
    EXPECT_TRUE(subscriber.close());
    EXPECT_FALSE(subscriber.subscriberJoined());
}

// Four threads send 100 messages each, alternating channel and group data, so both paths draw on
// one counter at the same time.
TEST_F(HalvexPublish, ConcurrentPublishersNumberEveryMessageOnce) {
    Connect();
    constexpr int THREADS = 4;
    constexpr int EACH = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < EACH; ++i) {
                const int value = t * EACH + i;
                if (i % 2 == 0) {
                    sender->publishOnChannel(10000 + t, &value, sizeof value);
                } else {
                    sender->publishOnGroup("g", 10000 + t, &value, sizeof value);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(sender->lastSN(), static_cast<uint32_t>(THREADS * EACH));
    // Numbers run from 1 to 400, hence the extra slot for the unused 0. Receiving 400 datagrams
    // within that range and without a repeat means each number was used exactly once; arrival
    // order is not checked.
    std::vector<bool> seen(THREADS * EACH + 1, false);
    Datagram d;
    for (int n = 0; n < THREADS * EACH; ++n) {
        ASSERT_TRUE(capture->NextData(d));
        const uint32_t sn = GetU32(&d[0]);
        // The range is asserted before the number is used as an index into seen.
        ASSERT_GE(sn, 1u);
        ASSERT_LE(sn, static_cast<uint32_t>(THREADS * EACH));
        EXPECT_FALSE(seen[sn]) << sn;
        seen[sn] = true;
    }
}

}  // namespace
