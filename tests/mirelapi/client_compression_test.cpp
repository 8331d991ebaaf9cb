// Compression on a TCP client connection, both ways, against a peer that
// keeps one running zlib stream per direction.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "mirelapi/mirelapi.h"
#include "mirelapi_client_fixture.h"
#include "mirelapi_trace_recorder.h"

namespace {

using mireltest::ConnectService;
using mireltest::NextFrame;
using mireltest::RecordingEventManager;
using scripted::FrameBytes;

// The switch frame is a bare header: a big-endian length of 5 that counts itself, then the type
// byte 0x25. The explicit size is needed because the literal starts with null bytes, and
// construction from a plain C string would stop there and give an empty string.
const std::string kEnableCompression("\x00\x00\x00\x05\x25", 5);

// Its switch is traced at debug level.
class ClientCompression : public mireltest::ClientTestAt<MIRELAPI_TRACE_DEBUG> {};

TEST_F(ClientCompression, WhatTheClientSendsIsDeflatedAfterItsSwitch) {
    auto connection = ConnectService(api, peer, events, 1);
    ASSERT_NE(connection, nullptr);
    int tid = -1;
    ASSERT_EQ(api->createTransaction(&tid, 1), 1);
    ASSERT_EQ(api->enableCompression(), 1);
    std::string frame;
    // The switch itself travels uncompressed, and everything after it is deflated. Exactly five
    // bytes are read before inflating starts; one more would take the head of the zlib stream away
    // from the inflater.
    ASSERT_TRUE(connection->readExact(5, &frame));
    EXPECT_EQ(frame, kEnableCompression);
    connection->startInflating();
    // Frames follow one running stream, a large one among them.
    std::string large(300000, '\0');
    // Values from 0 to 15 in random order carry about four bits per byte, so the 300000 bytes
    // shrink to roughly half and remain large after compression. The fixed seed makes each run
    // send the same bytes.
    std::mt19937 random(7);
    for (char& c : large)
        c = static_cast<char>(random() % 16);
    ASSERT_EQ(api->submit(tid, "A", MIRELAPI_ASCII, "one", 3), 1);
    ASSERT_EQ(api->submit(tid, "B", MIRELAPI_BINARY, large.data(), static_cast<int>(large.size())), 1);
    ASSERT_EQ(api->submit(tid, "A", MIRELAPI_ASCII, "one", 3), 1);
    // The same small frame is sent before and after the large one. Since deflate refers back to
    // earlier output, the third frame is readable only if both ends kept one stream throughout,
    // without a reset or a lost byte in between.
    EXPECT_EQ(NextFrame(*connection), FrameBytes(4).i(tid).s("A").d().i(0).raw("one").str());
    EXPECT_EQ(NextFrame(*connection), FrameBytes(4).i(tid).s("B").d().i(1).raw(large).str());
    EXPECT_EQ(NextFrame(*connection), FrameBytes(4).i(tid).s("A").d().i(0).raw("one").str());
    // A second switch changes nothing and sends nothing.
    ASSERT_EQ(api->enableCompression(), 1);
    // The next frame read is this one, which shows that no second switch was sent and that the
    // stream was not restarted. Null data with length 0 leaves the frame ending at its dataType.
    ASSERT_EQ(api->submit(tid, "Z", MIRELAPI_ASCII, nullptr, 0), 1);
    EXPECT_EQ(NextFrame(*connection), FrameBytes(4).i(tid).s("Z").d().i(0).str());
}

// The request is made while the peer has not yet accepted, so the client has to remember it and
// send the switch ahead of anything else. The peer can then start inflating after the first five
// bytes.
TEST_F(ClientCompression, AskedBeforeTheConnectionIsUpItIsTheFirstFrame) {
    ASSERT_EQ(api->connectService(scripted::kHost, peer.port(), 2), 1);
    ASSERT_EQ(api->enableCompression(), 1);
    auto connection = peer.accept();
    ASSERT_NE(connection, nullptr);
    std::string frame;
    ASSERT_TRUE(connection->readExact(5, &frame));
    EXPECT_EQ(frame, kEnableCompression);
    connection->startInflating();
    ASSERT_GE(events.waitForLine("onConnectionStatus status=4 tag=2"), 0);
    int tid = -1;
    ASSERT_EQ(api->createTransaction(&tid, 1), 1);
    ASSERT_EQ(api->submit(tid, "C", MIRELAPI_ASCII, "x", 1), 1);
    EXPECT_EQ(NextFrame(*connection), FrameBytes(4).i(tid).s("C").d().i(0).raw("x").str());
}

TEST_F(ClientCompression, WhatTheServerSendsIsInflatedAndDeliveredAtOnce) {
    auto connection = ConnectService(api, peer, events, 3);
    ASSERT_NE(connection, nullptr);
    events.clear();

    // The switch and the first compressed frame in one segment.
    std::string segment = kEnableCompression;
    // The peer's switch is plain and its deflate stream starts right behind it. With both in one
    // write, the client may read the two together and must pass the bytes left over after the
    // switch to its inflater instead of parsing them as a frame.
    connection->startDeflating();
    segment += connection->deflated(FrameBytes(20).i(1));
    ASSERT_TRUE(connection->writeRaw(segment));
    ASSERT_GE(events.waitForLine("onServiceConnectionStatus status=1"), 0);
    EXPECT_TRUE(traces.Has("[CMirelApiClientThreadTCP::OnCompressionEnabled()]", MIRELAPI_TRACE_DEBUG));

    // Several frames in one segment: all of them are read from the socket at
    // once, and all are delivered though nothing more arrives after them.
    std::string several;
    // Compressed frames can be inflated from a single read, after which the socket stays silent. A
    // client that waited for the socket to become readable again would leave the later ones
    // undelivered. These five statuses and the one before them make the six counted below.
    for (int status = 0; status <= 4; ++status)
        several += connection->deflated(FrameBytes(20).i(status));
    ASSERT_TRUE(connection->writeRaw(several));
    ASSERT_GE(events.waitForLine("onServiceConnectionStatus status=4"), 0);
    EXPECT_EQ(events.countLines("onServiceConnectionStatus"), 6);

    // One frame split over several segments.
    std::string data(50000, '\0');
    // Full-range random bytes hardly compress, so the deflated frame stays near 50000 bytes and
    // each third is a sizeable piece. The last substr takes whatever the division left over.
    std::mt19937 random(11);
    for (char& c : data)
        c = static_cast<char>(random());
    const std::string split = connection->deflated(FrameBytes(4).i(5).s("Split").d().i(1).raw(data));
    const size_t third = split.size() / 3;
    ASSERT_TRUE(connection->writeRaw(split.substr(0, third)));
    // The pauses make it likely that the client reads the pieces separately and has to hold an
    // incomplete frame between reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(connection->writeRaw(split.substr(third, third)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(connection->writeRaw(split.substr(2 * third)));
    const int at = events.waitForLine("onSubmitRequest");
    ASSERT_GE(at, 0);
    // Only the first 20 characters of the rendered data are compared; that the whole frame arrived
    // is checked through bytes=50000.
    EXPECT_NE(events.events()[at].line.find(" id=5 class=Split dataType=1 data=" +
                                            RecordingEventManager::Data(data.data(), 50000).substr(0, 20)),
              std::string::npos);
    EXPECT_NE(events.events()[at].line.find(" bytes=50000 tag=3"), std::string::npos);

    // A broken stream ends the connection.
    ASSERT_TRUE(connection->writeRaw(std::string(64, '\xff')));
    // In deflate, a block that starts with the bits of 0xff has the reserved block type 3, so zlib
    // rejects it. A stream that has failed cannot be picked up again, since later bytes depend on
    // earlier ones, which is why the connection is given up.
    EXPECT_GE(events.waitForLine("onConnectionStatus status=1 tag=3"), 0);
    EXPECT_TRUE(traces.Has("inflate() failed[", MIRELAPI_TRACE_ERROR));
}

// Each direction has its own switch and its own stream. Twenty alternating rounds would expose
// state shared between the two, because every exchange depends on all earlier ones in its
// direction.
TEST_F(ClientCompression, BothDirectionsAtOnce) {
    auto connection = ConnectService(api, peer, events, 4);
    ASSERT_NE(connection, nullptr);
    int tid = -1;
    ASSERT_EQ(api->createTransaction(&tid, 44), 1);
    ASSERT_EQ(api->enableCompression(), 1);
    std::string frame;
    ASSERT_TRUE(connection->readExact(5, &frame));
    connection->startInflating();
    ASSERT_TRUE(connection->writeRaw(kEnableCompression));
    // Comes after the peer's switch has been written, as that frame must go out uncompressed.
    connection->startDeflating();
    for (int round = 0; round < 20; ++round) {
        const std::string text = "round" + std::to_string(round);
        ASSERT_EQ(api->submit(tid, "Q", MIRELAPI_ASCII, text.c_str(), static_cast<int>(text.size())), 1);
        ASSERT_EQ(NextFrame(*connection), FrameBytes(4).i(tid).s("Q").d().i(0).raw(text).str());
        ASSERT_TRUE(connection->write(FrameBytes(5).i(tid).i(1).i(round).s("").s("").d().i(0).raw(text)));
        ASSERT_GE(events.waitForLine("onSubmitResponse TID=" + std::to_string(tid) +
                                     " reply=1 dataType=0 data=" + text),
                  0);
    }
}

}  // namespace
