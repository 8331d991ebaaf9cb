// Exact-count sends and receives on real loopback connections, frame reading
// with its length checks, and compression against a peer in the test that
// runs its own zlib streams.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compression.h"
#include "frame_parser.h"
#include "loopback_sockets.h"
#include "message.h"
#include "mirelapi_traces.h"
#include "stream.h"
#include "trace.h"

namespace {

using Bytes = std::vector<char>;
using mireltest::TraceLog;

// Used where a call should succeed or fail for a reason other than time. The timeout cases pass 50
// or 200 ms instead, so they end quickly.
constexpr unsigned long kGenerousMs = 20000;

// A connection whose "local" end is the library's (non-blocking, as the
// connection threads keep it) and whose "peer" end the test drives with plain
// blocking calls.
struct Connection {
    // The client end is held by value and the server end is reached through a pointer, which is
    // why the tests write pair.client and *pair.server.
    loopback::TcpPair pair;
    Kordo::CSocket& local() { return pair.client; }
    int peer() { return pair.server->Handle(); }
    // EXPECT_TRUE is used since an ASSERT macro returns from the function, which a constructor
    // cannot compile. Tests that also run library calls on the server end have to make that end
    // non-blocking themselves.
    Connection() { EXPECT_TRUE(pair.client.SetBlockingMode(false)); }
};

// send() may take only part of the bytes, so the loop moves p on and lowers n until nothing is
// left. The descriptor has to be blocking, as a would-block result would count as a failure here.
// A failed ASSERT leaves only this function, and the calling test goes on.
void PeerSend(int fd, const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    while (n > 0) {
        // Without MSG_NOSIGNAL, a send on a broken connection would raise SIGPIPE and end the
        // whole test process instead of returning an error.
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        ASSERT_GT(sent, 0) << errno;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
}

// Builds a frame by hand: a four-byte big-endian length, a type byte, then the body. The length
// counts the whole frame, itself included, so an empty body gives 5 and a four-byte body gives 9.
Bytes Frame(int type, const std::string& body) {
    Bytes frame(5 + body.size());
    PutInt32BE(frame.data(), static_cast<int32_t>(frame.size()));
    frame[4] = static_cast<char>(type);
    std::memcpy(frame.data() + 5, body.data(), body.size());
    return frame;
}

// Builds the frame with the library's own builder and copies it out, so the result does not depend
// on msg after the return. The size of data is passed explicitly, so random data containing zero
// bytes goes in whole.
Bytes RequestFrame(int32_t id, const std::string& cls, const std::string& data) {
    CMirelApiMessage msg;
    EXPECT_TRUE(BuildRequestFrame(msg, MIRELAPI_MSG_SUBSCRIBE_DATA, id, cls.c_str(), 1, data.data(),
                                  static_cast<int32_t>(data.size())));
    return Bytes(msg.getMessage(), msg.getMessage() + msg.getLength());
}

// The same size and seed give the same bytes, so a receiver can compute the expected data again
// instead of sharing it with the sender. With the same seed, a shorter string is a prefix of a
// longer one.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(random());
    }
    return s;
}

// The test's own zlib end: one deflate stream for all it sends and one
// inflate stream for all it receives, as a peer of the library keeps them.
class ZlibPeer {
public:
    // zlib reads the allocator fields during init, and inflateInit also looks at the input fields.
    // Zeroing makes zlib use its default allocator and start with no input.
    ZlibPeer() {
        std::memset(&m_deflate, 0, sizeof m_deflate);
        std::memset(&m_inflate, 0, sizeof m_inflate);
        EXPECT_EQ(deflateInit(&m_deflate, Z_DEFAULT_COMPRESSION), Z_OK);
        EXPECT_EQ(inflateInit(&m_inflate), Z_OK);
    }
    ~ZlibPeer() {
        deflateEnd(&m_deflate);
        inflateEnd(&m_inflate);
    }

    // Compresses one frame as the next part of the running stream. Later output can refer back to
    // earlier frames, so results must be inflated in the order of the calls, with none left out.
    Bytes Deflate(const Bytes& frame) {
        // Room for one deflate() call to finish, even when the data does not compress: a 5-byte
        // frame gets 69 bytes, a 20,000-byte one gets 20,264.
        Bytes out(frame.size() + 64 + frame.size() / 100);
        m_deflate.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame.data()));
        m_deflate.avail_in = static_cast<uInt>(frame.size());
        m_deflate.next_out = reinterpret_cast<Bytef*>(out.data());
        m_deflate.avail_out = static_cast<uInt>(out.size());
        // The sync flush pushes out all the input given so far and ends on a byte boundary, so the
        // receiver can decode the whole frame without waiting for more. Z_FINISH would end the
        // stream and rule out later frames.
        EXPECT_EQ(deflate(&m_deflate, Z_SYNC_FLUSH), Z_OK);
        // Space left over proves the flush is complete. A full output buffer could mean that zlib
        // still holds bytes for another call.
        EXPECT_GT(m_deflate.avail_out, 0u);
        out.resize(out.size() - m_deflate.avail_out);
        return out;
    }

    // Reads from fd until exactly n inflated bytes are there.
    Bytes Inflate(int fd, size_t n) {
        // Compressed bytes received beyond the n wanted stay in m_input, with next_in pointing at
        // them, and the next call starts there. The object must therefore not be copied or moved
        // between calls.
        Bytes out(n);
        size_t produced = 0;
        while (produced < n) {
            // Refilling is allowed only when all earlier input is used up, since recv() writes
            // over m_input from its start.
            if (m_inflate.avail_in == 0) {
                const ssize_t got = ::recv(fd, m_input, sizeof m_input, 0);
                if (got <= 0) {
                    ADD_FAILURE() << "peer lost the connection";
                    return {};
                }
                m_inflate.next_in = reinterpret_cast<Bytef*>(m_input);
                m_inflate.avail_in = static_cast<uInt>(got);
            }
            m_inflate.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            // Capping the output at what is still missing stops zlib from inflating into the next
            // frame's bytes and losing the frame boundary.
            m_inflate.avail_out = static_cast<uInt>(n - produced);
            const int rc = inflate(&m_inflate, Z_SYNC_FLUSH);
            // Z_STREAM_END is a failure here too, because the sender is to keep one stream open
            // across frames.
            if (rc != Z_OK) {
                ADD_FAILURE() << "inflate " << rc;
                return {};
            }
            // A call may use up input, such as a flush marker, and produce nothing. The count then
            // stays the same and the loop goes on.
            produced = n - m_inflate.avail_out;
        }
        return out;
    }

    // Takes the length first and then the rest. The length includes its own four bytes, so a
    // 5-byte frame leaves one more byte to inflate.
    Bytes InflateFrame(int fd) {
        Bytes frame = Inflate(fd, 4);
        // Inflate returns an empty vector on failure, and reading a length from that would run
        // past its end.
        if (frame.size() != 4) {
            return {};
        }
        const Bytes rest = Inflate(fd, static_cast<size_t>(GetInt32BE(frame.data())) - 4);
        frame.insert(frame.end(), rest.begin(), rest.end());
        return frame;
    }

private:
    z_stream m_deflate;
    z_stream m_inflate;
    char m_input[4096];
};

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        MirelApiStoreTraceCallback(&TraceLog::Callback);
        // Some tests look for entries at debug level, so the trace level has to let those through.
        MirelApiStoreTraceLevel(MIRELAPI_TRACE_DETAILED);
    }
    void TearDown() override { MirelApiStoreTraceCallback(nullptr); }

    // Reads one frame as an I/O thread does and returns it, or an empty one.
    static Bytes Read(Connection& c, CompressionContext* inflating, CMirelApiReceiveBuffer& buffer,
                      MirelApiFrameRead expected = MIRELAPI_FRAME_READ) {
        // Checks the result against the expected one and, for a frame that was read, returns a
        // copy. The copy matters because callers pass the same buffer to the next read. A caller
        // expecting a failure gets an empty vector.
        int32_t length = 0;
        EXPECT_EQ(receiveFrame(c.local(), inflating, buffer, kGenerousMs, &length), expected)
            << TraceLog::Instance().Dump();
        if (expected != MIRELAPI_FRAME_READ) {
            return {};
        }
        return Bytes(buffer.data(), buffer.data() + length);
    }
};

TEST_F(StreamTest, PlainBytesCrossInBothDirectionsThroughWouldBlock) {
    Connection c;
    ASSERT_TRUE(c.pair.server->SetBlockingMode(false));
    const std::string data = RandomBytes(8 * 1024 * 1024, 1);
    std::string received(data.size(), '\0');
    // Receiving runs on its own thread because 8 MiB with nobody reading could fill the socket
    // buffers and leave the send waiting until its timeout.
    std::thread reader([&] {
        EXPECT_TRUE(
            receive_TCP(*c.pair.server, received.data(), static_cast<int>(received.size()), kGenerousMs));
    });
    EXPECT_TRUE(send_TCP(c.local(), data.data(), static_cast<int>(data.size()), kGenerousMs));
    reader.join();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 8 MiB strings, as EXPECT_EQ
    // would.
    EXPECT_TRUE(received == data);
    // Sending zero bytes counts as success.
    EXPECT_TRUE(send_TCP(c.local(), data.data(), 0, kGenerousMs));
}

TEST_F(StreamTest, ReceiveFailuresAreTracedAsTheirKind) {
    // Each row is one way for a peer to let a receive down, with the trace text and level that
    // must result. The lambdas capture nothing, so they convert to plain function pointers and
    // work only on the connection they are given.
    struct {
        const char* name;
        void (*peer)(Connection&);
        unsigned long timeoutMs;
        const char* trace;
        int level;
    } const cases[] = {
        {"orderly close", [](Connection& c) { c.pair.server->Close(false); }, kGenerousMs,
         "connection closed by remote peer! [receive_TCP()]", MIRELAPI_TRACE_DEBUG},
        {"reset", [](Connection& c) { loopback::CloseWithReset(*c.pair.server); }, kGenerousMs,
         "error[10054]. Connection has been closed hardly by remote peer [receive_TCP()]",
         MIRELAPI_TRACE_DEBUG},
        {"silence", [](Connection&) {}, 50, "receive_TCP() timed-out: Elasped[", MIRELAPI_TRACE_ERROR},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Entries from the previous row must not satisfy the search below.
        TraceLog::Instance().Clear();
        Connection c;
        // Two of the four bytes wanted are sent before the peer acts, so the receive cannot be
        // complete and has to fail in all three cases.
        PeerSend(c.peer(), "ab", 2);
        k.peer(c);
        char buffer[4];
        EXPECT_FALSE(receive_TCP(c.local(), buffer, sizeof buffer, k.timeoutMs));
        // Every matching entry must have the right level and category. The flag is needed as well,
        // since the loop would pass without checking anything if no entry matched.
        bool found = false;
        for (const auto& t : TraceLog::Instance().All()) {
            if (t.text.find(k.trace) != std::string::npos) {
                found = true;
                EXPECT_EQ(t.level, k.level);
                EXPECT_EQ(t.category, "MIRELAPI");
            }
        }
        EXPECT_TRUE(found) << TraceLog::Instance().Dump();
    }
}

TEST_F(StreamTest, SendToAPeerThatStopsReadingTimesOut) {
    Connection c;
    // A small send buffer makes this end fill up sooner once the peer's receive buffer is full.
    c.local().SetSendBufSize(4096);
    const std::string chunk = RandomBytes(1024 * 1024, 2);
    bool sent = true;
    // The first sends may succeed while the kernel still has room. Up to 64 MiB is offered, and
    // the loop stops at the first call that runs into its 200 ms limit.
    for (int i = 0; i < 64 && sent; ++i) {
        sent = send_TCP(c.local(), chunk.data(), static_cast<int>(chunk.size()), 200);
    }
    EXPECT_FALSE(sent);
    EXPECT_TRUE(TraceLog::Instance().Has("send_TCP() timed-out: Elasped[")) << TraceLog::Instance().Dump();
}

TEST_F(StreamTest, SendToAResetPeerFailsWithoutASignal) {
    Connection c;
    loopback::CloseWithReset(*c.pair.server);
    const std::string chunk(65536, 'x');
    bool sent = true;
    // The reset may not be noticed by the first send, so the test repeats until one fails. A
    // SIGPIPE would kill the process, so reaching the checks below shows that none was raised.
    for (int i = 0; i < 100 && sent; ++i) {
        sent = send_TCP(c.local(), chunk.data(), static_cast<int>(chunk.size()), kGenerousMs);
    }
    EXPECT_FALSE(sent);
    // Only the function tag is checked, as the error number depends on when the reset is noticed.
    EXPECT_TRUE(TraceLog::Instance().Has("[send_TCP()]")) << TraceLog::Instance().Dump();
}

TEST_F(StreamTest, FrameLengthsAreCheckedBeforeTheBodyIsRead) {
    // The smallest valid length is 5, four length bytes and the type. The strings are built with
    // an explicit size of 4, because the literals contain zero bytes that would otherwise cut them
    // short.
    struct {
        const char* name;
        std::string header;
        bool growable;
        size_t maxFrame;
        MirelApiFrameRead result;
    } const cases[] = {
        {"length 4", std::string("\0\0\0\x04", 4), false, 2047999, MIRELAPI_FRAME_BAD_LENGTH},
        {"length 0", std::string("\0\0\0\0", 4), true, 1 << 26, MIRELAPI_FRAME_BAD_LENGTH},
        {"negative length", std::string("\xFF\xFF\xFF\xFF", 4), true, 1 << 26, MIRELAPI_FRAME_BAD_LENGTH},
        {"no room for the NUL at a listener", std::string("\x00\x1F\x40\x00", 4), false, 1 << 26,
         MIRELAPI_FRAME_TOO_LONG},  // 2,048,000
        {"above the client's maximum", std::string("\x04\x00\x00\x01", 4), true, 1 << 26,
         MIRELAPI_FRAME_TOO_LONG},  // 64 MiB + 1
        {"largest int32", std::string("\x7F\xFF\xFF\xFF", 4), true, 1 << 26, MIRELAPI_FRAME_TOO_LONG},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c;
        // No body ever follows and the connection stays open, so a reader that waited for one
        // before checking the length would run into the timeout instead of giving the expected
        // result.
        PeerSend(c.peer(), k.header.data(), k.header.size());
        CMirelApiReceiveBuffer buffer(k.growable, k.maxFrame);
        Read(c, nullptr, buffer, k.result);
    }
}

TEST_F(StreamTest, TheListenerBufferTakesItsLargestFrameAndTheClientBufferGrows) {
    Connection c;
    // The frames are larger than the sockets may hold, so sending and reading have to overlap.
    std::thread peer([&] {
        for (size_t size : {2047999u - 5, 3000000u, 2900000u, 5000000u}) {
            const Bytes frame = Frame(MIRELAPI_MSG_KEEP_ALIVE_A, RandomBytes(size, 3));
            PeerSend(c.peer(), frame.data(), frame.size());
        }
    });
    // The limit passed here is 64 MiB, yet 2,047,999 bytes is the largest frame this buffer takes.
    // The test above shows 2,048,000 being refused with the same settings, as the closing NUL
    // needs a byte too.
    CMirelApiReceiveBuffer fixed(false, 1 << 26);
    EXPECT_EQ(Read(c, nullptr, fixed).size(), 2047999u);
    CMirelApiReceiveBuffer growing(true, 1 << 26);
    for (size_t size : {3000000u, 2900000u, 5000000u}) {
        const Bytes frame = Read(c, nullptr, growing);
        ASSERT_EQ(frame.size(), size + 5);
        EXPECT_TRUE(std::string(frame.data() + 5, size) == RandomBytes(size, 3));
        // The NUL belongs directly after the frame and is not part of its length. The second size
        // tests this hardest: index 2,900,005 lay inside the 3,000,005-byte frame before it, so a
        // reused buffer would still hold an old byte there.
        EXPECT_EQ(growing.data()[size + 5], '\0');
    }
    peer.join();
}

TEST_F(StreamTest, SeveralCompressedFramesInOneSegment) {
    Connection c;
    ZlibPeer zpeer;
    std::vector<Bytes> frames;
    Bytes segment;
    for (int i = 0; i < 6; ++i) {
        frames.push_back(
            RequestFrame(i, "class" + std::to_string(i), std::string(static_cast<size_t>(i) * 50, 'q')));
        // All six frames go through one deflate stream in order, matching the single inflate
        // stream that reads them back.
        const Bytes deflated = zpeer.Deflate(frames.back());
        segment.insert(segment.end(), deflated.begin(), deflated.end());
    }
    // The whole segment has to fit in one input buffer, so that one receive can pick up several
    // frames. Later reads must then be served from input the context already holds, not from the
    // socket.
    ASSERT_LT(segment.size(), CompressionContext::INPUT_BUFFER_BYTES);
    PeerSend(c.peer(), segment.data(), segment.size());

    CompressionContext context;
    ASSERT_TRUE(context.startInflate());
    CMirelApiReceiveBuffer buffer(true, 1 << 26);
    for (const Bytes& frame : frames) {
        const Bytes got = Read(c, &context, buffer);
        ASSERT_EQ(got, frame);
        MirelApiFrameBody body;
        Bytes copy = got;
        // Read leaves out the NUL that the receive buffer keeps after a frame, so it is put back
        // before parsing. The size passed on still excludes it.
        copy.push_back(0);
        EXPECT_EQ(ParseFrameBody(copy.data(), got.size(), &body), MIRELAPI_FRAME_OK);
    }
}

TEST_F(StreamTest, ACompressedFrameSplitAcrossSegments) {
    Connection c;
    ZlibPeer zpeer;
    // Random data barely compresses: the big frame spans many input buffers.
    const Bytes big = RequestFrame(1, "big", RandomBytes(20000, 4));
    const Bytes small = RequestFrame(2, "small", "xyz");
    const Bytes bigDeflated = zpeer.Deflate(big);
    const Bytes smallDeflated = zpeer.Deflate(small);
    // Ensures that one frame needs several refills of the input buffer, with the inflate state
    // carried across them.
    ASSERT_GT(bigDeflated.size(), 4 * CompressionContext::INPUT_BUFFER_BYTES);
    std::thread peer([&] {
        // The big frame goes out in about 29 pieces of up to 700 bytes, with pauses that let them
        // arrive separately. The small frame then follows one byte at a time.
        for (size_t at = 0; at < bigDeflated.size(); at += 700) {
            PeerSend(c.peer(), bigDeflated.data() + at, std::min<size_t>(700, bigDeflated.size() - at));
            Kordo::SleepMs(1);
        }
        for (char byte : smallDeflated) {
            PeerSend(c.peer(), &byte, 1);
        }
    });
    CompressionContext context;
    ASSERT_TRUE(context.startInflate());
    CMirelApiReceiveBuffer buffer(true, 1 << 26);
    EXPECT_EQ(Read(c, &context, buffer), big);
    EXPECT_EQ(Read(c, &context, buffer), small);
    peer.join();
}

TEST_F(StreamTest, EnableCompressionAndACompressedFrameInOneSegment) {
    Connection c;
    ZlibPeer zpeer;
    const Bytes enable = Frame(MIRELAPI_MSG_ENABLE_COMPRESSION, "");
    const Bytes next = RequestFrame(3, "after", "compressed");
    Bytes segment = enable;
    // Only the second frame goes through deflate, so the compressed stream starts right after the
    // 5 plain bytes. A read that took even one byte too many would remove the start of the zlib
    // header and make the inflate below fail.
    const Bytes deflated = zpeer.Deflate(next);
    segment.insert(segment.end(), deflated.begin(), deflated.end());
    PeerSend(c.peer(), segment.data(), segment.size());

    // The type 37 frame is read plain with exact counts, so not one
    // compressed byte is taken from the socket before the switch.
    CMirelApiReceiveBuffer buffer(false, 2047999);
    const Bytes first = Read(c, nullptr, buffer);
    ASSERT_EQ(first, enable);
    ASSERT_EQ(FrameType(first.data()), MIRELAPI_MSG_ENABLE_COMPRESSION);
    CompressionContext context;
    ASSERT_TRUE(context.startInflate());
    EXPECT_EQ(Read(c, &context, buffer), next);
}

TEST_F(StreamTest, EveryCompressedFrameIsWholeBeforeTheNextIsSent) {
    Connection c;
    ZlibPeer zpeer;
    CompressionContext context;
    ASSERT_TRUE(context.startDeflate());
    ASSERT_TRUE(context.startDeflate());  // a second start keeps the running stream
    std::vector<Bytes> frames = {Frame(MIRELAPI_MSG_ENABLE_COMPRESSION, ""), RequestFrame(1, "a", "b"),
                                 RequestFrame(2, "big", RandomBytes(300000, 5)),
                                 RequestFrame(3, "text", std::string(100000, 'z')), Frame(18, "\0\0\0\x01")};
    for (const Bytes& frame : frames) {
        // Sending and decoding share this thread, so each compressed frame has to fit in the
        // socket buffers before the peer reads any of it. Much larger frames here could make the
        // send time out.
        ASSERT_TRUE(
            sendTCPCompressed(c.local(), frame.data(), static_cast<int>(frame.size()), context, kGenerousMs));
        // Nothing else is sent until the peer has decoded this frame whole.
        EXPECT_EQ(zpeer.InflateFrame(c.peer()), frame);
    }
}

TEST_F(StreamTest, CompressedRoundTripOfManyFramesOnOneStream) {
    Connection c;
    // The library sends from the server end in this test, so that end must be non-blocking as
    // well.
    ASSERT_TRUE(c.pair.server->SetBlockingMode(false));
    CompressionContext sending;
    CompressionContext receiving;
    ASSERT_TRUE(sending.startDeflate());
    ASSERT_TRUE(receiving.startInflate());
    std::vector<Bytes> frames;
    std::mt19937 random(6);
    for (int i = 0; i < 300; ++i) {
        // About a third of the frames have up to 29,999 data bytes and the others fewer than 200,
        // which mixes frames that share an input buffer with frames that span several. The fixed
        // seed gives the same sizes on each run.
        const size_t size = random() % 3 == 0 ? random() % 30000 : random() % 200;
        // Only four data seeds are used, so frames repeat each other's bytes and deflate can refer
        // back to earlier frames. Decoding then depends on both streams keeping their history.
        frames.push_back(
            RequestFrame(i, "c" + std::to_string(i), RandomBytes(size, static_cast<unsigned>(i) % 4)));
    }
    std::thread sender([&] {
        for (const Bytes& frame : frames) {
            ASSERT_TRUE(sendTCPCompressed(*c.pair.server, frame.data(), static_cast<int>(frame.size()),
                                          sending, kGenerousMs));
        }
    });
    CMirelApiReceiveBuffer buffer(true, 1 << 26);
    for (const Bytes& frame : frames) {
        ASSERT_EQ(Read(c, &receiving, buffer), frame);
    }
    sender.join();
}

TEST_F(StreamTest, CompressedReceiveFailures) {
    // The numbers in the traces are zlib's return codes. Eight 0xFF bytes give -3, a data error,
    // since a zlib header read as a 16-bit number must be divisible by 31 and 65,535 leaves 1. The
    // code 1 is the normal end of a stream, which counts as a failure on a connection.
    struct {
        const char* name;
        void (*peer)(Connection&);
        const char* trace;
    } const cases[] = {
        {"garbage in the stream",
         [](Connection& c) { PeerSend(c.peer(), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8); },
         "inflate() failed[-3] [receiveTCP_PartiallyInflate()]"},
        {"a whole zlib stream ended by its peer",
         [](Connection& c) {
             Bytes frame = Frame(MIRELAPI_MSG_KEEP_ALIVE_A, std::string("\0\0\0\x01", 4));
             Bytes out(256);
             uLongf outLength = out.size();
             // compress() makes a complete stream with its end marker, unlike the sync flushes
             // elsewhere. outLength goes in as the room available and comes back as the bytes
             // written.
             compress(reinterpret_cast<Bytef*>(out.data()), &outLength,
                      reinterpret_cast<Bytef*>(frame.data()), frame.size());
             PeerSend(c.peer(), out.data(), outLength);
             // The second copy leaves more input waiting after the end of the first stream.
             PeerSend(c.peer(), out.data(), outLength);
         },
         "inflate() failed[1] [receiveTCP_PartiallyInflate()]"},
        {"peer closes", [](Connection& c) { c.pair.server->Close(false); },
         "connection closed by remote peer! [receiveTCP_PartiallyInflate()]"},
        {"peer resets", [](Connection& c) { loopback::CloseWithReset(*c.pair.server); },
         "Connection has been closed hardly by remote peer [receiveTCP_PartiallyInflate()]"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TraceLog::Instance().Clear();
        Connection c;
        k.peer(c);
        CompressionContext context;
        ASSERT_TRUE(context.startInflate());
        CMirelApiReceiveBuffer buffer(true, 1 << 26);
        // The first frame of the ended stream may come through; its end may not.
        int32_t length = 0;
        MirelApiFrameRead result = receiveFrame(c.local(), &context, buffer, kGenerousMs, &length);
        if (result == MIRELAPI_FRAME_READ) {
            result = receiveFrame(c.local(), &context, buffer, kGenerousMs, &length);
        }
        EXPECT_EQ(result, MIRELAPI_FRAME_READ_FAILED);
        EXPECT_TRUE(TraceLog::Instance().Has(k.trace)) << TraceLog::Instance().Dump();
    }
}

TEST_F(StreamTest, CompressedSendHonoursTheCallersTimeout) {
    Connection c;
    c.local().SetSendBufSize(4096);
    CompressionContext context;
    ASSERT_TRUE(context.startDeflate());
    // Random data does not shrink, and deflate's 32 KiB window cannot reach back to the previous 1
    // MiB copy, so sending the same frame again still produces about 1 MiB each time.
    const Bytes frame = RequestFrame(1, "noise", RandomBytes(1024 * 1024, 7));
    bool sent = true;
    for (int i = 0; i < 64 && sent; ++i) {
        sent = sendTCPCompressed(c.local(), frame.data(), static_cast<int>(frame.size()), context, 200);
    }
    EXPECT_FALSE(sent);
    // The trace names send_TCP, which shows that the compressed path sends through it and passes
    // on the caller's 200 ms limit.
    EXPECT_TRUE(TraceLog::Instance().Has("send_TCP() timed-out")) << TraceLog::Instance().Dump();
}

TEST_F(StreamTest, DeflateWithoutAStartedStreamFails) {
    Connection c;
    // startDeflate is left out on purpose of the case: sendTCPCompressed does not start the stream
    // itself, and deflate() answers with -2, zlib's stream error.
    CompressionContext context;
    const Bytes frame = Frame(MIRELAPI_MSG_ENABLE_COMPRESSION, "");
    EXPECT_FALSE(
        sendTCPCompressed(c.local(), frame.data(), static_cast<int>(frame.size()), context, kGenerousMs));
    EXPECT_TRUE(TraceLog::Instance().Has("deflate() failed[-2] [sendTCPCompressed()]"));
}

}  // namespace
