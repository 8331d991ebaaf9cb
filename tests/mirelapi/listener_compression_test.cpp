// Compression of listener connections against raw TCP peers with their own
// zlib streams: switched on by the listener (for the connections it has and
// every one it accepts later) or by the client, frames that arrive together
// in one compressed read, and a broken compressed stream.
#include <gtest/gtest.h>

#include <memory>

#include "frame_parser.h"
#include "message.h"
#include "mirelapi_listener_fixture.h"

using namespace listenertest;

namespace {

constexpr int kTag = 3;

class ListenerCompressionTest : public ListenerFixture {
protected:
    void SetUp() override { Start(2, kTag); }
};

std::string DataOf(std::vector<char>& frame) {
    frame.push_back('\0');
    MirelApiFrameBody body;
    EXPECT_EQ(MIRELAPI_FRAME_OK, ParseFrameBody(frame.data(), frame.size() - 1, &body));
    return body.data != nullptr ? std::string(body.data, static_cast<size_t>(body.bytes)) : std::string();
}

}  // namespace

TEST_F(ListenerCompressionTest, ListenerCompressesForEveryConnectionAndThoseAcceptedLater) {
    RawPeer first;
    RawPeer second;
    const int c1 = Connect(first);
    const int c2 = Connect(second);
    ASSERT_EQ(1, listener->serviceOperationalStatus(4, "MEM", "MKT", MIRELAPI_STATUS_UP));
    std::vector<char> frame;
    ASSERT_TRUE(first.ReadFrameOfType(MIRELAPI_MSG_SERVICE_OP_STATUS, frame));
    ASSERT_TRUE(second.ReadFrameOfType(MIRELAPI_MSG_SERVICE_OP_STATUS, frame));

    ASSERT_EQ(1, listener->enableCompression());
    const std::string row(5000, 'r');  // compresses well
    for (RawPeer* peer : {&first, &second}) {
        // Type 37 comes plain; the peer inflates everything after it.
        ASSERT_TRUE(peer->ReadFrameOfType(MIRELAPI_MSG_ENABLE_COMPRESSION, frame));
        EXPECT_TRUE(peer->inflating());
    }
    ASSERT_EQ(1,
              listener->notifyData(c1, 1, "Cls", MIRELAPI_ASCII, row.data(), static_cast<int>(row.size())));
    ASSERT_EQ(1, listener->notifyData(c2, 2, "Cls", MIRELAPI_ASCII, "two", 3));
    ASSERT_TRUE(first.ReadFrameOfType(MIRELAPI_MSG_SUBSCRIBE_DATA, frame));
    EXPECT_EQ(row, DataOf(frame));
    ASSERT_TRUE(second.ReadFrameOfType(MIRELAPI_MSG_SUBSCRIBE_DATA, frame));
    EXPECT_EQ("two", DataOf(frame));

    // A connection accepted afterwards: type 37 first, then the stored
    // statuses, compressed.
    RawPeer late;
    Connect(late);
    ASSERT_TRUE(late.ReadFrame(frame));
    EXPECT_EQ(MIRELAPI_MSG_ENABLE_COMPRESSION, frame[4]);
    ASSERT_TRUE(late.ReadFrameOfType(MIRELAPI_MSG_SERVICE_OP_STATUS, frame));
    EXPECT_EQ(1, listener->enableCompression());  // a second time changes nothing for them
    EXPECT_TRUE(WaitUntil([&] { return traces.Has("Compression has been already enabled."); }));
    ASSERT_EQ(1, listener->notifyData(c1, 1, "Cls", MIRELAPI_ASCII, "again", 5));
    ASSERT_TRUE(first.ReadFrameOfType(MIRELAPI_MSG_SUBSCRIBE_DATA, frame));
    EXPECT_EQ("again", DataOf(frame));
}

TEST_F(ListenerCompressionTest, ClientCompressionIsReadThroughTheConnectionsInflateStream) {
    RawPeer peer;
    const int conn = Connect(peer);
    ASSERT_TRUE(peer.EnableCompression());
    ASSERT_TRUE(WaitUntil([&] {
        return traces.Has("conn[" + std::to_string(conn) +
                          "] [CMirelApiListenerThreadSelector::OnCompressionEnabled()]");
    }));

    const std::string key(3000, 'k');
    CMirelApiMessage m;
    BuildRequestFrame(m, MIRELAPI_MSG_SUBSCRIBE_Q, 21, "Quote", MIRELAPI_ASCII, key.data(),
                      static_cast<int>(key.size()));
    ASSERT_TRUE(peer.SendFrame(m));
    ASSERT_TRUE(events.WaitFor("onSubscribeRequest"));
    EXPECT_EQ(key, events.Last("onSubscribeRequest").data);

    // Two frames in one write: the second is read out of what the first
    // read already took off the socket, without waiting for more traffic.
    std::vector<char> both;
    BuildRequestFrame(m, MIRELAPI_MSG_SUBMIT_Q, 22, "A", MIRELAPI_ASCII, "one", 3);
    std::vector<char> one = Bytes(m);
    BuildRequestFrame(m, MIRELAPI_MSG_SUBMIT_Q, 23, "B", MIRELAPI_ASCII, "two", 3);
    std::vector<char> two = Bytes(m);
    both.insert(both.end(), one.begin(), one.end());
    both.insert(both.end(), two.begin(), two.end());
    ASSERT_TRUE(peer.SendFrame(both));
    ASSERT_TRUE(events.WaitFor("onSubmitRequest", 2));
    const std::vector<Event> submits = events.All("onSubmitRequest");
    EXPECT_EQ(22, submits[0].id);
    EXPECT_EQ(23, submits[1].id);
    EXPECT_EQ("two", submits[1].data);
    // The listener's own direction stays plain.
    ASSERT_EQ(1, listener->notifyData(conn, 21, "Quote", MIRELAPI_ASCII, "plain", 5));
    std::vector<char> frame;
    ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_SUBSCRIBE_DATA, frame));
    EXPECT_EQ("plain", DataOf(frame));
}

TEST_F(ListenerCompressionTest, ABrokenCompressedStreamClosesOnlyItsConnection) {
    RawPeer neighbour;
    Connect(neighbour);
    RawPeer peer;
    const int conn = Connect(peer);
    ASSERT_TRUE(peer.EnableCompression());
    const char garbage[] = "\xff\xfe\xfd\xfc not a deflate stream at all";
    ASSERT_TRUE(peer.SendBytes(garbage, sizeof garbage));
    EXPECT_TRUE(peer.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return events.DownCount() == 1; }));
    EXPECT_EQ(conn, events.Last("onListenerConnection").conn);
    EXPECT_TRUE(traces.Has("inflate() failed["));

    CMirelApiMessage m;
    BuildRequestFrame(m, MIRELAPI_MSG_INQUIRE_Q, 30, "Still", MIRELAPI_ASCII, nullptr, 0);
    ASSERT_TRUE(neighbour.SendFrame(m));
    EXPECT_TRUE(events.WaitFor("onInquireRequest"));
}
