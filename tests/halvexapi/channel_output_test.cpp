// The sending side of a retrieval channel on a real loopback connection
// whose peer stops reading: post() keeps what the socket does not take
// instead of waiting, in order behind what it kept before; flush() and a
// later send() deliver it all, whole and in order; too much kept breaks the
// connection.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "halvex_support.h"
#include "loopback_sockets.h"
#include "tcp_channel.h"

using namespace halvex_test;

namespace {

constexpr size_t MESSAGE_BYTES = 4096;

std::string Message(int index) {
    std::string text = std::to_string(index) + ":";
    text.resize(MESSAGE_BYTES, static_cast<char>('a' + index % 26));
    return text;
}

class HalvexChannelOutput : public HalvexTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HalvexTest::SetUp());
        ASSERT_TRUE(pair.server->SetBlockingMode(false));
        connection = std::make_unique<CHalvexApi_TCPConnection>(std::move(pair.server), "127.0.0.1");
    }
    // Everything the peer receives until it has `bytes`.
    std::string ReadAll(size_t bytes) {
        std::string received;
        std::vector<char> buffer(65536);
        while (received.size() < bytes) {
            int n = static_cast<int>(buffer.size());
            if (pair.client.Recv(buffer.data(), &n) != Kordo::SOCK_DONE || n <= 0) {
                break;
            }
            received.append(buffer.data(), static_cast<size_t>(n));
        }
        return received;
    }

    loopback::TcpPair pair;
    std::unique_ptr<CHalvexApi_TCPConnection> connection;
    CHalvexApi_ChannelOutput output;
};

TEST_F(HalvexChannelOutput, PostNeverWaitsAndEverythingArrivesInOrder) {
    std::string expected;
    int index = 0;
    // Until the socket is full, and as many again behind it.
    while (!output.pending()) {
        const std::string m = Message(index++);
        ASSERT_TRUE(output.post(*connection, m.data(), m.size()));
        expected += m;
        ASSERT_LT(expected.size(), CHalvexApi_ChannelOutput::MAX_PENDING) << "the socket never filled";
    }
    for (int more = index; index < 2 * more; ++index) {
        const std::string m = Message(index);
        ASSERT_TRUE(output.post(*connection, m.data(), m.size()));
        expected += m;
    }
    EXPECT_TRUE(output.pending());
    EXPECT_FALSE(connection->broken());

    const std::string last = Message(index);
    const size_t total = expected.size() + last.size();
    std::string received;
    std::thread reader([&] { received = ReadAll(total); });
    // The channel's own thread sends what was kept as the peer reads...
    while (output.pending()) {
        ASSERT_TRUE(output.flush(*connection));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // ...and a waiting send goes behind it.
    EXPECT_TRUE(output.send(*connection, last.data(), last.size()));
    reader.join();
    EXPECT_EQ(received.size(), total);
    EXPECT_TRUE(received == expected + last) << "whole and in order";
}

// A post while another thread's send() waits on the full socket does not
// wait for it: it is kept, and the waiting send takes it along before its
// own message, since it was kept before that message could go.
TEST_F(HalvexChannelOutput, PostDoesNotWaitForASendInProgress) {
    std::string kept;
    for (int index = 0; !output.pending(); ++index) {
        const std::string m = Message(index);
        ASSERT_TRUE(output.post(*connection, m.data(), m.size()));
        kept += m;
        ASSERT_LT(kept.size(), CHalvexApi_ChannelOutput::MAX_PENDING) << "the socket never filled";
    }
    const std::string own = Message(100000);
    bool sent = false;
    std::thread sender([&] { sent = output.send(*connection, own.data(), own.size()); });
    // The send has taken what was kept and waits for the peer.
    ASSERT_TRUE(WaitUntil([&] { return !output.pending(); }));
    const std::string posted = Message(200000);
    ASSERT_TRUE(output.post(*connection, posted.data(), posted.size()));
    EXPECT_TRUE(output.pending());

    const std::string expected = kept + posted + own;
    const std::string received = ReadAll(expected.size());
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_FALSE(output.pending());
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "whole and in order";
}

TEST_F(HalvexChannelOutput, TooMuchKeptBreaksTheConnection) {
    const std::string m = Message(0);
    size_t posted = 0;
    while (output.post(*connection, m.data(), m.size())) {
        posted += m.size();
        ASSERT_LE(posted, 2 * CHalvexApi_ChannelOutput::MAX_PENDING);
    }
    EXPECT_TRUE(connection->broken());
    EXPECT_TRUE(trace.Has("bytes waiting for the peer to read. Closing connection", 1));
    EXPECT_FALSE(output.pending()) << "nothing is kept for a broken connection";
}

}  // namespace
