// Bad input from the network, against a real receiver and a real sender:
// malformed datagrams, a fake sender's channel carrying malformed and
// foreign messages, a fake receiver's channel doing the same, a receiver
// coming back under its name, peers that go silent (between messages or
// inside one), a re-send that fails, and senders whose connect never
// completes or is refused. Everything is traced and dropped; nothing
// crashes, and the objects go on working.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "drop_hook.h"
#include "loopback_sockets.h"

using namespace halvex_test;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr unsigned DATA_TYPE = 10001;

// --- message builders --------------------------------------------------------

Bytes Header(uint32_t sn, uint32_t type, uint32_t length, uint32_t nameLength, char packing) {
    Bytes bytes(HalvexWire::HEADER_SIZE);
    HalvexWire::WriteHeader(bytes.data(), {sn, type, length, nameLength, packing});
    return bytes;
}

Bytes Channel(uint32_t sn, uint32_t type, const std::string& name, const std::string& data,
              char packing = 'U') {
    Bytes bytes(HalvexWire::ChannelDataSize(name.size() + 1, data.size()));
    HalvexWire::WriteChannelData(bytes.data(), sn, type, packing, name.c_str(), name.size() + 1, data.data(),
                                 data.size());
    return bytes;
}

Bytes JoinRequest(const std::string& name, uint32_t port, const std::string& address) {
    Bytes bytes(HalvexWire::JoinRequestSize(name.size() + 1, address.size()));
    HalvexWire::WriteJoinRequest(bytes.data(), 1, name.c_str(), name.size() + 1, port, address.c_str(),
                                 address.size());
    return bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void PutU32(Bytes& bytes, size_t at, uint32_t value) {
    HalvexWire::PutU32(bytes.data() + at, value);
}

Bytes ZlibOf(const std::string& text) {
    uLongf size = compressBound(text.size());
    Bytes out(size);
    compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
    out.resize(size);
    return out;
}

// --- sockets -------------------------------------------------------------------

// Multicasts raw datagrams from 127.0.0.1 on the loopback interface.
class RawMulticast {
public:
    RawMulticast(const std::string& group, int port) {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = loopback::Address(0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        in_addr iface{};
        inet_pton(AF_INET, "127.0.0.1", &iface);
        setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, group.c_str(), &m_to.sin_addr);
    }
    ~RawMulticast() { close(m_fd); }
    void Send(const Bytes& datagram) {
        sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to);
    }

private:
    int m_fd;
    sockaddr_in m_to{};
};

// One end of a TCP channel driven by the test.
class RawTcp {
public:
    explicit RawTcp(int fd) : m_fd(fd) {}
    static RawTcp Connect(int port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = loopback::Address(port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        return RawTcp(fd);
    }
    RawTcp(RawTcp&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    RawTcp& operator=(RawTcp&& other) noexcept {
        if (this != &other) {
            if (m_fd >= 0) {
                close(m_fd);
            }
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    ~RawTcp() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    void Send(const Bytes& bytes) {
        EXPECT_EQ(send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }
    // Exactly n bytes, or false on end, error or time-out.
    bool Receive(Bytes& out, size_t n, int timeoutMs = WAIT_MS) {
        out.resize(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1) {
                return false;
            }
            const ssize_t r = recv(m_fd, out.data() + got, n - got, 0);
            if (r <= 0) {
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // The next whole message.
    bool Message(Bytes& out, int timeoutMs = WAIT_MS) {
        Bytes header;
        if (!Receive(header, HalvexWire::HEADER_SIZE, timeoutMs)) {
            return false;
        }
        Bytes body;
        if (!Receive(body, HalvexWire::ReadHeader(header.data()).length, timeoutMs)) {
            return false;
        }
        out = Concat(header, body);
        return true;
    }
    // The next message that is not a keep-alive.
    bool NextNonKeepAlive(Bytes& out) {
        while (Message(out)) {
            const uint32_t type = HalvexWire::ReadHeader(out.data()).type;
            if (type != HalvexWire::TYPE_KEEPALIVE_REQUEST && type != HalvexWire::TYPE_KEEPALIVE_RESPONSE) {
                return true;
            }
        }
        return false;
    }
    // True once the peer has closed the connection (what is still in flight is read away).
    bool WaitClosed() {
        Bytes ignored;
        while (Receive(ignored, 1)) {
        }
        char byte;
        return recv(m_fd, &byte, 1, MSG_DONTWAIT) == 0;
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

Bytes Hello(const std::string& name) {
    Bytes bytes(HalvexWire::HEADER_SIZE + 4 + name.size() + 1 + 20);
    HalvexWire::WriteHello(bytes.data(), name.c_str(), name.size() + 1);
    return bytes;
}

Bytes ReRequest(uint32_t count, const std::vector<uint32_t>& sns) {
    Bytes bytes = Header(0, HalvexWire::TYPE_REREQUEST, static_cast<uint32_t>(4 + 4 * sns.size()), 0, 0);
    Bytes body(4 + 4 * sns.size());
    HalvexWire::PutU32(body.data(), count);
    for (size_t i = 0; i < sns.size(); ++i) {
        HalvexWire::PutU32(body.data() + 4 + 4 * i, sns[i]);
    }
    return Concat(bytes, body);
}

Bytes Membership(const std::string& name, const std::string& group, uint32_t membership) {
    Bytes bytes(HalvexWire::MembershipSize(name.size() + 1, group.size()));
    HalvexWire::WriteMembership(bytes.data(), 0, 0, name.c_str(), name.size() + 1, group.c_str(),
                                group.size(), membership);
    return bytes;
}

// --- malformed datagrams at a receiver --------------------------------------------

struct DatagramCase {
    const char* what;
    Bytes datagram;
    std::string trace;
};

std::vector<DatagramCase> DatagramCases() {
    const std::string me = "evil#P1_1@127.0.0.1";
    std::vector<DatagramCase> cases;
    cases.push_back({"short", Bytes(10, 'U'), "Received invalid message size[10]"});
    cases.push_back({"header only", Header(1, DATA_TYPE, 0, 0, 'U'), "Received invalid message size[20]"});
    Bytes badPacking = Channel(1, DATA_TYPE, me, "x", 'X');
    cases.push_back({"packing byte", badPacking,
                     "invalid compression type. Bytes[" + std::to_string(badPacking.size()) + "]"});
    Bytes tooLong = Channel(1, DATA_TYPE, me, "abc");
    PutU32(tooLong, HalvexWire::LENGTH_OFFSET, static_cast<uint32_t>(tooLong.size() - 19));
    cases.push_back(
        {"length one beyond", tooLong,
         "Received message with invalid len. Bytes[" + std::to_string(tooLong.size() - 19) + "]"});
    Bytes wraps = Channel(1, DATA_TYPE, me, "abc");
    PutU32(wraps, HalvexWire::LENGTH_OFFSET, 0xFFFFFFF0u);
    cases.push_back({"length that wraps", wraps, "Received message with invalid len. Bytes[-16]"});
    Bytes huge = Channel(2, DATA_TYPE, me, "abc", 'A');
    PutU32(huge, HalvexWire::LENGTH_OFFSET, 0x7FFFFFFFu);
    cases.push_back(
        {"huge length inside an envelope", Concat(Channel(0, DATA_TYPE, me, "a", 'A'), huge),
         "ignoring the rest of the datagram [CHalvexApi_ReceiverUDPDispatcher::manageAggregatedData]"});
    cases.push_back(
        {"bad zlib", Concat(Header(1, DATA_TYPE, 40, 0, 'C'), Bytes(30, 0xFF)), "inflate() failed[-3]"});
    cases.push_back({"compressed message longer than any buffer",
                     Concat(Header(1, DATA_TYPE, 1000000, 0, 'C'), ZlibOf("abcdef")),
                     "invalid len. Bytes[1000000]; ignoring the rest of the datagram "
                     "[CHalvexApi_ReceiverUDPDispatcher::manageCompressedData]"});
    cases.push_back({"type that never travels by multicast", Channel(1, 101, me, "x"),
                     "Received message of type[101] that does not travel by multicast"});
    cases.push_back({"SN 0", Channel(0, DATA_TYPE, me, "x"), "Received message of type[10001] with SN[0]"});
    Bytes noName = Channel(1, DATA_TYPE, me, "x");
    PutU32(noName, HalvexWire::NAME_LENGTH_OFFSET, 0);
    cases.push_back({"name length 0", noName, "invalid name length[0]"});
    Bytes longName = Channel(1, DATA_TYPE, me, std::string(400, 'x'));
    PutU32(longName, HalvexWire::NAME_LENGTH_OFFSET, 300);
    cases.push_back({"name length 300", longName, "invalid name length[300]"});
    Bytes unterminated = Channel(1, DATA_TYPE, me, "x");
    unterminated[HalvexWire::HEADER_SIZE + me.size()] = 'z';
    cases.push_back(
        {"name without NUL", unterminated, "invalid name length[" + std::to_string(me.size() + 1) + "]"});
    Bytes shortJoin = JoinRequest("j1#P1_1@127.0.0.1", 5000, "127.0.0.1");
    shortJoin.resize(shortJoin.size() - 12);
    PutU32(shortJoin, HalvexWire::LENGTH_OFFSET, static_cast<uint32_t>(shortJoin.size() - 20));
    cases.push_back({"join request cut short", shortJoin, "Received join request with invalid len"});
    // The other address is on the loopback interface too, so that nothing
    // could leave this host even if the check let it through.
    cases.push_back({"join request from another address", JoinRequest("j2#P1_1@127.0.0.2", 5000, "127.0.0.2"),
                     "Publisher[j2#P1_1@127.0.0.2] refused: the announced address is not the source"});
    cases.push_back({"join request for another name", JoinRequest("j3#P1_1@127.0.0.2", 5000, "127.0.0.1"),
                     "Publisher[j3#P1_1@127.0.0.2] refused: the member name does not end"});
    cases.push_back({"join request with port 0", JoinRequest("j4#P1_1@127.0.0.1", 0, "127.0.0.1"),
                     "Publisher[j4#P1_1@127.0.0.1] refused: invalid port"});
    cases.push_back({"join request for a group address", JoinRequest("j5#P1_1@224.0.0.1", 5000, "224.0.0.1"),
                     "Publisher[j5#P1_1@224.0.0.1] refused: the announced address is not a unicast"});
    return cases;
}

class HalvexMalformed : public BusPair {
protected:
    // Plays a sender named `name` that listens on fake's port: announces it
    // by a join request, takes the receiver's channel, reads its hello (into
    // *hello when given) and waits until the receiver reports the channel.
    // False once a step fails.
    bool AcceptReceiversChannel(loopback::Listener& fake, const std::string& name, RawTcp& channel,
                                Bytes* hello = nullptr) {
        RawMulticast raw(group, port);
        raw.Send(JoinRequest(name, static_cast<uint32_t>(fake.port), "127.0.0.1"));
        pollfd p{fake.sock.Handle(), POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) != 1) {
            ADD_FAILURE() << "the receiver did not connect to " << name;
            return false;
        }
        channel = RawTcp(accept(fake.sock.Handle(), nullptr, nullptr));
        Bytes received;
        if (!channel.Message(received)) {
            ADD_FAILURE() << "no hello on the channel to " << name;
            return false;
        }
        if (hello != nullptr) {
            *hello = received;
        }
        return receiverHandler.calls.WaitChannel(name, 1);
    }
};

TEST_F(HalvexMalformed, MalformedDatagramsAreTracedAndDropped) {
    Start();
    RawMulticast raw(group, port);
    for (const DatagramCase& c : DatagramCases()) {
        raw.Send(c.datagram);
        EXPECT_TRUE(trace.WaitFor(c.trace)) << c.what << ": " << c.trace;
    }
    // No join request was taken: only the real sender has a channel.
    EXPECT_EQ(receiverHandler.calls.Channels().size(), 1u);
    EXPECT_EQ(receiverHandler.calls.DataCount(), 0u);
    // And the receiver goes on working.
    ASSERT_EQ(sender->publishOnChannel(DATA_TYPE, "ok", 2), 1);
    ASSERT_TRUE(receiverHandler.calls.WaitData(1));
    EXPECT_EQ(receiverHandler.calls.Data()[0].data, "ok");
}

// --- a fake sender's channel ---------------------------------------------------------

TEST_F(HalvexMalformed, AFakeSendersChannelIsHeldToItsOwnName) {
    StartReceiver();
    loopback::Listener fake;
    const std::string me = "fake#P1_1@127.0.0.1";
    const std::string other = "other#P1_1@127.0.0.1";
    RawTcp channel(-1);
    Bytes hello;
    ASSERT_TRUE(AcceptReceiversChannel(fake, me, channel, &hello));

    // The hello: no name at 20 but its length, the name at 24, 20 zero bytes.
    const std::string name = receiver->memberName();
    ASSERT_EQ(hello.size(), name.size() + 1 + 44);
    const HalvexWire::Header h = HalvexWire::ReadHeader(hello.data());
    EXPECT_EQ(h.type, 100u);
    EXPECT_EQ(h.length, name.size() + 1 + 24);
    EXPECT_EQ(h.nameLength, 0u);
    EXPECT_EQ(HalvexWire::GetU32(hello.data() + 20), name.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello.data() + 24)), name);
    EXPECT_EQ(Bytes(hello.end() - 20, hello.end()), Bytes(20, 0));

    channel.Send(Channel(0, 1005, me, "hi"));
    channel.Send(Channel(0, 1006, other, "foreign private data"));
    Bytes monitoring(HalvexWire::MonitoringMembershipSize(me.size() + 1, 2, 2));
    HalvexWire::WriteMonitoringMembership(monitoring.data(), me.c_str(), me.size() + 1, "m", 2, "p", 2, 1);
    channel.Send(monitoring);
    channel.Send(Channel(5, 10000, me, "ten"));   // sent again: a numbered channel message
    channel.Send(Channel(0, 10000, me, "priv"));  // private data of type 10000
    channel.Send(Channel(6, DATA_TYPE, other, "foreign data"));
    channel.Send(Channel(6, DATA_TYPE, me, "six"));
    Bytes badMembership = Membership(me, "grp", 1);
    PutU32(badMembership, HalvexWire::SN_OFFSET, 7);
    PutU32(badMembership, HalvexWire::HEADER_SIZE + me.size() + 1, 0xFFFFFF);
    channel.Send(badMembership);
    Bytes badGroupData(HalvexWire::GroupDataSize(me.size() + 1, 4, 1));
    HalvexWire::WriteGroupData(badGroupData.data(), 8, 'U', me.c_str(), me.size() + 1, "abc", 4, DATA_TYPE,
                               "d", 1);
    badGroupData[HalvexWire::HEADER_SIZE + me.size() + 1 + 4 + 3] = 'x';  // the group loses its NUL
    channel.Send(badGroupData);
    Bytes foreignKeepAlive(HalvexWire::HEADER_SIZE + other.size() + 1);
    HalvexWire::WriteKeepAliveResponse(foreignKeepAlive.data(), 99, other.c_str(), other.size() + 1);
    channel.Send(foreignKeepAlive);
    channel.Send(Channel(9, DATA_TYPE, me, "nine"));
    ASSERT_TRUE(receiverHandler.calls.WaitData(3));
    // Too long for any channel: the receiver closes it.
    channel.Send(Header(0, DATA_TYPE, 100000, 0, 0));
    ASSERT_TRUE(receiverHandler.calls.WaitChannel(me, 0));
    EXPECT_TRUE(channel.WaitClosed());

    std::vector<std::string> data;
    for (const DataCall& call : receiverHandler.calls.Data()) {
        EXPECT_EQ(call.sender, me);
        data.push_back(call.data);
    }
    EXPECT_EQ(data, (std::vector<std::string>{"ten", "six", "nine"}));
    std::vector<std::string> privateData;
    for (const PrivateCall& call : receiverHandler.calls.PrivateData()) {
        EXPECT_EQ(call.peer, me);
        privateData.push_back(std::to_string(call.type) + ":" + call.data.substr(0, 4));
    }
    ASSERT_EQ(privateData.size(), 3u);
    EXPECT_EQ(privateData[0], "1005:hi");
    EXPECT_EQ(privateData[1].substr(0, 4), "109:");
    EXPECT_EQ(privateData[2], "10000:priv");
    EXPECT_EQ(trace.Count("that this channel does not take"), 3);
    EXPECT_TRUE(trace.Has(
        "Received message with invalid len[16777215] [CHalvexApi_ReceiverDispatcher::onUDPMembership()]"));
    EXPECT_TRUE(
        trace.Has("Received message with invalid len[4] [CHalvexApi_ReceiverDispatcher::onUDPGroupData()]"));
    EXPECT_TRUE(trace.Has("Invalid message size[100000] msgType[10001]. Connection closed"));
}

// --- a fake receiver's channel -----------------------------------------------------

class HalvexMalformedToSender : public BusPair {
protected:
    void SetUp() override {
        BusPair::SetUp();
        StartSender();
        tcpPort = sender->listeningPort();
    }
    RawTcp Greeted(const std::string& name) {
        RawTcp channel = RawTcp::Connect(tcpPort);
        channel.Send(Hello(name));
        EXPECT_TRUE(senderHandler.calls.WaitChannelCount(++joined));
        return channel;
    }
    int tcpPort = 0;
    size_t joined = 0;
};

TEST_F(HalvexMalformedToSender, ABadFirstMessageClosesTheConnection) {
    struct Case {
        const char* what;
        Bytes first;
        const char* trace;
    };
    Bytes longName = Hello("x#S1_1@127.0.0.1");
    HalvexWire::PutU32(longName.data() + 20, 400);
    const Case cases[] = {
        {"not a hello", Header(0, HalvexWire::TYPE_KEEPALIVE_REQUEST, 0, 0, 0),
         "Unknown message [CHalvexApi_TCPMessageRetrievalBroker::manageConnection]"},
        {"name beyond the message", longName, "Invalid hello from connection[127.0.0.1]: name length[400]"},
        {"name of another host", Hello("x#S1_1@127.0.0.2"),
         "the name does not match the connection's address[127.0.0.1]"},
        {"length beyond any channel", Header(0, HalvexWire::TYPE_HELLO, 100000, 0, 0),
         "Invalid header size. Connection closed"},
    };
    for (const Case& c : cases) {
        RawTcp channel = RawTcp::Connect(tcpPort);
        channel.Send(c.first);
        EXPECT_TRUE(trace.WaitFor(c.trace)) << c.what;
        EXPECT_TRUE(channel.WaitClosed()) << c.what;
    }
    EXPECT_TRUE(senderHandler.calls.Channels().empty());
}

// Connections that never send their hello delay no receiver: while they are
// still open a real receiver's channel comes up and a message lost on
// multicast is fetched again over it. Each silent one is closed after its own
// hello time-out.
TEST_F(HalvexMalformedToSender, SilentConnectionsDelayNeitherAChannelNorItsRepairs) {
    std::vector<RawTcp> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(RawTcp::Connect(tcpPort));
    }
    ASSERT_TRUE(WaitUntil([&] { return trace.Count("Estabilished new TCP connection") >= 3; }));
    StartReceiver();
    WaitForChannel();
    auto publish = [&](int index) {
        const std::string payload = Payload(index);
        ASSERT_EQ(sender->publishOnChannel(DATA_TYPE, payload.data(), static_cast<unsigned>(payload.size())),
                  1);
    };
    publish(0);
    ASSERT_TRUE(receiverHandler.calls.WaitData(1));
    // The next datagram is dropped on the receive path; should that be a
    // join request, the test tries again.
    static std::atomic<uint32_t> droppedType{0};
    droppedType = 0;
    HalvexDropHook::SetObserver([](const unsigned char* datagram, size_t size) {
        droppedType = size >= HalvexWire::HEADER_SIZE ? HalvexWire::ReadHeader(datagram).type : 0;
    });
    int published = 1;
    for (int attempt = 0; attempt < 3 && droppedType != DATA_TYPE; ++attempt) {
        HalvexDropHook::Set(1.0, 1, 1);
        publish(published++);
        ASSERT_TRUE(WaitUntil([] { return HalvexDropHook::Dropped() == 1; }));
    }
    HalvexDropHook::SetObserver(nullptr);
    ASSERT_EQ(droppedType, DATA_TYPE);
    HalvexDropHook::Off();
    publish(published++);  // shows the gap
    ASSERT_TRUE(receiverHandler.calls.WaitData(static_cast<size_t>(published)));
    std::vector<int> expected(static_cast<size_t>(published));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ReceivedIndexes(), expected);
    EXPECT_GT(trace.Count("isRetrieved[1]"), 0) << "a message came over the channel";
    EXPECT_EQ(trace.Count("No hello from connection"), 0) << "the silent connections were still open";
    for (RawTcp& s : silent) {
        EXPECT_TRUE(s.WaitClosed());
    }
    EXPECT_EQ(trace.Count("No hello from connection[127.0.0.1]"), 3);
}

TEST_F(HalvexMalformedToSender, WhatAReceiverSendsIsCheckedAndFiledUnderItsChannel) {
    ASSERT_EQ(sender->joinGroup("g1"), 1);
    ASSERT_EQ(sender->publishOnChannel(DATA_TYPE, "one", 3), 1);
    ASSERT_EQ(sender->publishOnChannel(DATA_TYPE, std::string(500, 'b').data(), 500), 1);
    const std::string me = "raw#S1_1@127.0.0.1";
    RawTcp channel = Greeted(me);

    channel.Send(ReRequest(5001, {}));
    EXPECT_TRUE(trace.WaitFor("INVALID RETRANS COUNT IN ACK: SN[0] RetransCount[5001]"));
    channel.Send(ReRequest(0xFFFFFFFF, {}));
    EXPECT_TRUE(trace.WaitFor("RetransCount[-1]"));
    channel.Send(ReRequest(3, {2, 3}));
    EXPECT_TRUE(trace.WaitFor("Received re-request with invalid len[12] for RetransCount[3]"));
    channel.Send(ReRequest(1, {999}));
    EXPECT_TRUE(trace.WaitFor("No message with SN[999]"));
    // Stored messages come back byte for byte, in the order asked for.
    channel.Send(ReRequest(3, {3, 4, 2}));
    for (uint32_t sn : {3u, 4u, 2u}) {
        Bytes resent;
        ASSERT_TRUE(channel.NextNonKeepAlive(resent));
        std::vector<char> stored;
        ASSERT_TRUE(sender->multicast().store().GetMessage(sn, stored));
        EXPECT_EQ(resent, Bytes(stored.begin(), stored.end())) << "SN " << sn;
    }

    channel.Send(Membership("imposter#S9_9@127.0.0.1", "g1", 1));
    EXPECT_TRUE(trace.WaitFor("sent a membership under another name"));
    Bytes badGroup = Membership(me, "g1", 1);
    PutU32(badGroup, HalvexWire::HEADER_SIZE + me.size() + 1, 0x7FFFFFF0);
    channel.Send(badGroup);
    EXPECT_TRUE(
        trace.WaitFor("Received message with invalid len[2147483632] "
                      "[CHalvexApi_SenderMessageRetrievalThread::onMembership()]"));
    channel.Send(JoinRequest(me, 1, "127.0.0.1"));
    EXPECT_TRUE(trace.WaitFor("sent a message of type[104] that a sender does not take"));
    channel.Send(Channel(0, 1005, "imposter#S9_9@127.0.0.1", "who"));
    PrivateCall data;
    ASSERT_TRUE(senderHandler.calls.WaitPrivate(1005, data));
    EXPECT_EQ(data.peer, me) << "filed under the channel, not under the name in the message";
    EXPECT_EQ(data.data, "who");

    channel.Send(Membership(me, "g1", 1));
    ASSERT_TRUE(senderHandler.calls.WaitGroup("g1", me, 1));
    channel.Send(Header(0, 1005, 100000, 0, 0));
    ASSERT_TRUE(senderHandler.calls.WaitChannel(me, 0));
    EXPECT_TRUE(trace.Has("Invalid message size[100000]"));
    ASSERT_TRUE(senderHandler.calls.WaitGroup("g1", me, 0));
    EXPECT_TRUE(channel.WaitClosed());
}

TEST_F(HalvexMalformedToSender, AReceiverThatComesBackUnderItsNameReplacesItsEndedChannel) {
    ASSERT_EQ(sender->joinGroup("g1"), 1);
    const std::string me = "dup#S1_1@127.0.0.1";
    {
        RawTcp first = Greeted(me);
        first.Send(Membership(me, "g1", 1));
        ASSERT_TRUE(senderHandler.calls.WaitGroup("g1", me, 1));
        // A second hello under a live channel's name is refused; the first
        // channel goes on.
        RawTcp impostor = RawTcp::Connect(tcpPort);
        impostor.Send(Hello(me));
        EXPECT_TRUE(impostor.WaitClosed());
        EXPECT_TRUE(trace.Has("Receiver[" + me + "] has a live channel already"));
        first.Send(Channel(0, 1005, me, "still"));
        PrivateCall data;
        ASSERT_TRUE(senderHandler.calls.WaitPrivate(1005, data));
    }
    // Closed, and back at once: the old channel leaves before the new one
    // joins, and the group membership follows.
    RawTcp again = RawTcp::Connect(tcpPort);
    again.Send(Hello(me));
    again.Send(Membership(me, "g1", 1));
    ASSERT_TRUE(WaitUntil([&] { return senderHandler.calls.CountGroup("g1", me, 1) == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return senderHandler.calls.Channels().size() == 3; }));
    std::vector<int> channel;
    for (const ChannelCall& c : senderHandler.calls.Channels()) {
        channel.push_back(c.membership);
    }
    EXPECT_EQ(channel, (std::vector<int>{1, 0, 1}));
    std::vector<int> membership;
    for (const MembershipCall& m : senderHandler.calls.Groups()) {
        if (m.member == me) {
            membership.push_back(m.membership);
        }
    }
    EXPECT_EQ(membership, (std::vector<int>{1, 0, 1}));
    // The new channel is the one served: it still answers.
    again.Send(ReRequest(1, {1}));
    Bytes resent;
    ASSERT_TRUE(again.NextNonKeepAlive(resent));
}

// --- peers that go silent ------------------------------------------------------------

TEST_F(HalvexMalformed, ASilentReceiverIsDroppedAfterTheKeepAliveTimeOut) {
    ASSERT_NO_FATAL_FAILURE(StartSender(false, "pub", 1000));
    const std::string me = "mute#S1_1@127.0.0.1";
    RawTcp channel = RawTcp::Connect(sender->listeningPort());
    channel.Send(Hello(me));
    ASSERT_TRUE(senderHandler.calls.WaitChannel(me, 1));
    // An idle channel carries the sender's 102, with its last stored SN and name.
    Bytes keepAlive;
    ASSERT_TRUE(channel.Message(keepAlive));
    const HalvexWire::Header h = HalvexWire::ReadHeader(keepAlive.data());
    EXPECT_EQ(h.type, HalvexWire::TYPE_KEEPALIVE_RESPONSE);
    EXPECT_EQ(h.sn, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(keepAlive.data() + 20)), sender->memberName());
    // Nothing comes back: the channel is dropped at a keep-alive check.
    ASSERT_TRUE(senderHandler.calls.WaitChannel(me, 0));
    EXPECT_TRUE(trace.Has("Keep alive timed-out [", 1));
    EXPECT_TRUE(channel.WaitClosed());
}

TEST_F(HalvexMalformed, ASilentSenderIsDroppedAfterTheKeepAliveTimeOut) {
    ASSERT_NO_FATAL_FAILURE(StartReceiver("sub", 1000));
    loopback::Listener fake;
    const std::string me = "mute#P1_1@127.0.0.1";
    RawTcp channel(-1);
    ASSERT_TRUE(AcceptReceiversChannel(fake, me, channel));
    // The receiver asks (101) while the sender says nothing, then gives up.
    Bytes request;
    ASSERT_TRUE(channel.Message(request));
    EXPECT_EQ(HalvexWire::ReadHeader(request.data()).type, HalvexWire::TYPE_KEEPALIVE_REQUEST);
    EXPECT_EQ(request.size(), HalvexWire::HEADER_SIZE);
    ASSERT_TRUE(receiverHandler.calls.WaitChannel(me, 0));
    EXPECT_TRUE(trace.Has("Sender[" + me + "] keep alive timed-out [", 1));
    EXPECT_TRUE(channel.WaitClosed());
}

// --- a sender whose connect never completes ---------------------------------------

TEST_F(HalvexMalformed, AConnectThatNeverCompletesDoesNotHoldUpMulticast) {
    Start();
    loopback::FullListener hanging;
    const std::string hang = "hang#P1_1@127.0.0.1";
    RawMulticast raw(group, port);
    raw.Send(JoinRequest(hang, static_cast<uint32_t>(hanging.listener.port), "127.0.0.1"));
    ASSERT_TRUE(trace.WaitFor("Connecting with agent: Port[" + std::to_string(hanging.listener.port) + "]"));
    // The UDP thread goes on while the channel thread waits for the connect.
    for (int i = 0; i < 20; ++i) {
        const std::string payload = Payload(i);
        ASSERT_EQ(sender->publishOnChannel(DATA_TYPE, payload.data(), 100), 1);
    }
    ASSERT_TRUE(receiverHandler.calls.WaitData(20));
    EXPECT_FALSE(trace.Has("TCPConnect() failed port[" + std::to_string(hanging.listener.port) + "]"))
        << "delivery waited for the connect";
    // The connect gives up after its deadline, and nothing is reported.
    ASSERT_TRUE(trace.WaitFor("TCPConnect() failed port[" + std::to_string(hanging.listener.port) + "]"));
    EXPECT_FALSE(receiverHandler.calls.WaitChannel(hang, 1, 100));
    EXPECT_FALSE(receiver->isSenderManaged(hang.c_str()));
}

// --- a sender that stops reading ---------------------------------------------------

// The receiver's dispatcher, which announces every join to every sender and
// asks each for what it lost, never waits on a channel whose sender stops
// reading: another sender's messages are still delivered while the memberships
// for the stalled one pile up far beyond what its socket holds.
TEST_F(HalvexMalformed, ASenderThatStopsReadingHoldsUpNoOtherSender) {
    Start();
    loopback::Listener fake;
    const std::string stalled = "stalled#P1_1@127.0.0.1";
    RawTcp channel(-1);
    ASSERT_TRUE(AcceptReceiversChannel(fake, stalled, channel));
    const std::string filler(60000, 'g');
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(receiver->joinGroup((filler + std::to_string(i)).c_str()), 1);
    }
    for (int i = 0; i < 20; ++i) {
        const std::string payload = Payload(i);
        ASSERT_EQ(sender->publishOnChannel(DATA_TYPE, payload.data(), 100), 1);
    }
    ASSERT_TRUE(receiverHandler.calls.WaitData(20));
    EXPECT_EQ(ReceivedIndexes().size(), 20u);
}

// --- peers that stop inside a message ------------------------------------------------

TEST_F(HalvexMalformed, AReceiverThatStopsInsideAMessageIsDropped) {
    ASSERT_NO_FATAL_FAILURE(StartSender(false, "pub", 1000));
    const std::string me = "half#S1_1@127.0.0.1";
    RawTcp channel = RawTcp::Connect(sender->listeningPort());
    channel.Send(Hello(me));
    ASSERT_TRUE(senderHandler.calls.WaitChannel(me, 1));
    // A header that announces 50 bytes, and 10 of them: the channel's thread
    // waits inside the message, and must still give up.
    Bytes partial = Header(0, 1005, 50, 0, 0);
    partial.resize(partial.size() + 10, 'x');
    channel.Send(partial);
    ASSERT_TRUE(senderHandler.calls.WaitChannel(me, 0));
    EXPECT_TRUE(channel.WaitClosed());
    EXPECT_TRUE(senderHandler.calls.PrivateData().empty());
}

TEST_F(HalvexMalformed, ASenderThatStopsInsideAMessageIsDropped) {
    ASSERT_NO_FATAL_FAILURE(StartReceiver("sub", 1000));
    loopback::Listener fake;
    const std::string me = "half#P1_1@127.0.0.1";
    RawTcp channel(-1);
    ASSERT_TRUE(AcceptReceiversChannel(fake, me, channel));
    Bytes partial = Channel(1, DATA_TYPE, me, std::string(100, 'd'));
    partial.resize(HalvexWire::HEADER_SIZE + 10);
    channel.Send(partial);
    ASSERT_TRUE(receiverHandler.calls.WaitChannel(me, 0));
    EXPECT_TRUE(channel.WaitClosed());
    EXPECT_EQ(receiverHandler.calls.DataCount(), 0u);
}

// A receiver that sends all the time (here private data) never idles long
// enough for a keep-alive request, and must still notice a silent sender.
TEST_F(HalvexMalformed, ASilentSenderIsDroppedWhileTheReceiverKeepsSending) {
    ASSERT_NO_FATAL_FAILURE(StartReceiver("sub", 1000));
    loopback::Listener fake;
    const std::string me = "deaf#P1_1@127.0.0.1";
    RawTcp channel(-1);
    ASSERT_TRUE(AcceptReceiversChannel(fake, me, channel));
    int sent = 0;
    EXPECT_TRUE(WaitUntil([&] {
        if (receiver->sendPrivateDataToPublisher(me.c_str(), 1005, "busy", 4) == 1) {
            ++sent;
        }
        return receiverHandler.calls.Channels().size() == 2;
    }));
    ASSERT_TRUE(receiverHandler.calls.WaitChannel(me, 0));
    EXPECT_GT(sent, 0);
    EXPECT_TRUE(trace.Has("Sender[" + me + "] keep alive timed-out [", 1));
    EXPECT_TRUE(channel.WaitClosed());
}

// --- a re-send that fails ------------------------------------------------------------

TEST_F(HalvexMalformedToSender, AFailedReSendEndsTheReSending) {
    constexpr uint32_t COUNT = 100;
    const std::string big(60000, 'r');
    for (uint32_t i = 0; i < COUNT; ++i) {
        ASSERT_EQ(sender->publishOnChannel(DATA_TYPE, big.data(), static_cast<unsigned>(big.size())), 1);
    }
    // A receiver that reads nothing, with a small window: the re-sending
    // blocks long before the last message, and the receiver then resets.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in to = loopback::Address(tcpPort);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    RawTcp channel(fd);
    const std::string me = "reset#S1_1@127.0.0.1";
    channel.Send(Hello(me));
    ASSERT_TRUE(senderHandler.calls.WaitChannel(me, 1));
    std::vector<uint32_t> sns(COUNT);
    std::iota(sns.begin(), sns.end(), 1u);
    channel.Send(ReRequest(COUNT, sns));
    ASSERT_TRUE(trace.WaitFor("Retrasmitting message with SN["));
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(channel.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    { RawTcp closing(std::move(channel)); }
    ASSERT_TRUE(senderHandler.calls.WaitChannel(me, 0));
    ASSERT_TRUE(trace.WaitFor("Send failed!"));
    // The first failed send ends the loop: nothing more is tried.
    EXPECT_EQ(trace.Count("Send failed!"), 1);
    EXPECT_LT(trace.Count("Retrasmitting message with SN["), static_cast<int>(COUNT));
}

// --- a sender whose port refuses connections -------------------------------------

TEST_F(HalvexMalformed, ASenderWhosePortRefusesIsLeftAloneForAWhile) {
    StartReceiver();
    loopback::ClosedPort closed;
    const std::string refusing = "shut#P1_1@127.0.0.1";
    RawMulticast raw(group, port);
    const Bytes join = JoinRequest(refusing, static_cast<uint32_t>(closed.port), "127.0.0.1");
    raw.Send(join);
    ASSERT_TRUE(trace.WaitFor("TCPConnect() failed port[" + std::to_string(closed.port) + "]"));
    // Its next join requests find the address backed off, not connected to.
    EXPECT_TRUE(WaitUntil([&] {
        raw.Send(join);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return trace.Has("Publisher[" + refusing + "] Port[" + std::to_string(closed.port) +
                         "] IP[127.0.0.1]: not connecting for another [");
    }));
    EXPECT_FALSE(receiverHandler.calls.WaitChannel(refusing, 1, 100));
}

}  // namespace
