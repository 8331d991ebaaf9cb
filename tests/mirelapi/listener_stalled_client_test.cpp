// One selector serving several clients while some stall: clients that leave
// a frame unfinished, plain or compressed, do not hold up a healthy client's
// submit on the same selector, and each is closed alone, with its own
// report, once its frame is overdue; and frames cut at any byte across
// reads, plain or compressed, are still delivered whole and in order.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../listener/selector.h"
#include "message.h"
#include "mirelapi_listener_fixture.h"

using namespace listenertest;

namespace {

constexpr int kTag = 31;

std::vector<char> SubmitRequest(int TID) {
    CMirelApiMessage message;
    BuildRequestFrame(message, MIRELAPI_MSG_SUBMIT_Q, TID, "Quote", MIRELAPI_ASCII, "q", 1);
    return Bytes(message);
}

std::vector<char> Concat(const std::vector<std::vector<char>>& parts) {
    std::vector<char> all;
    for (const std::vector<char>& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A running deflate stream with a sync flush per call, as a client sends.
class Deflater {
public:
    Deflater() { deflateInit(&m_stream, Z_DEFAULT_COMPRESSION); }
    ~Deflater() { deflateEnd(&m_stream); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    std::vector<char> operator()(const std::vector<char>& bytes) {
        std::vector<char> out;
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        m_stream.avail_in = static_cast<uInt>(bytes.size());
        do {
            char chunk[4096];
            m_stream.next_out = reinterpret_cast<Bytef*>(chunk);
            m_stream.avail_out = sizeof chunk;
            deflate(&m_stream, Z_SYNC_FLUSH);
            out.insert(out.end(), chunk, chunk + sizeof chunk - m_stream.avail_out);
        } while (m_stream.avail_out == 0);
        return out;
    }

private:
    z_stream m_stream{};
};

class ListenerStalledClientTest : public ListenerFixture {
protected:
    void SetUp() override { Start(1, kTag); }  // one selector for all

    // A submit request and its answer, through the listener.
    bool SubmitAnswered(RawPeer& peer, int conn, int TID) {
        const size_t before = events.Count("onSubmitRequest");
        if (!peer.SendFrame(SubmitRequest(TID)) || !events.WaitFor("onSubmitRequest", before + 1) ||
            events.Last("onSubmitRequest").id != TID) {
            return false;
        }
        if (listener->submitResponse(conn, TID, 1, MIRELAPI_ASCII, "ok", 2, 0, "", "") != 1) {
            return false;
        }
        std::vector<char> frame;
        return peer.ReadFrameOfType(MIRELAPI_MSG_SUBMIT_RESP, frame) && GetInt32BE(frame.data() + 5) == TID;
    }
};

TEST_F(ListenerStalledClientTest, ClientsThatLeaveAFrameUnfinishedAreClosedAloneAndHoldUpNoOther) {
    RawPeer healthy;
    const int healthyConn = Connect(healthy);
    struct Case {
        const char* name;
        bool compressed;
        std::vector<char> stall;  // sent after one whole frame
    };
    const std::vector<char> submit = SubmitRequest(1);
    const std::vector<Case> cases = {
        {"two bytes of a length", false, {submit.begin(), submit.begin() + 2}},
        {"a header whose body never comes", false, {submit.begin(), submit.begin() + 9}},
        {"two bytes of a length, compressed", true, {submit.begin(), submit.begin() + 2}},
        {"a header whose body never comes, compressed", true, {submit.begin(), submit.begin() + 9}},
    };
    std::vector<std::unique_ptr<RawPeer>> stalled;
    std::vector<int> stalledConns;
    CMirelApiMessage keepAlive;
    BuildLongFrame(keepAlive, MIRELAPI_MSG_KEEP_ALIVE_Q, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stalled.push_back(std::make_unique<RawPeer>());
        stalledConns.push_back(Connect(*stalled.back()));
        if (c.compressed) {
            ASSERT_TRUE(stalled.back()->EnableCompression());
        }
        ASSERT_TRUE(stalled.back()->SendFrame(Concat({Bytes(keepAlive), c.stall})));
    }

    // The healthy client's submits are answered while the others stall.
    for (int TID = 1; TID <= 5; ++TID) {
        EXPECT_TRUE(SubmitAnswered(healthy, healthyConn, TID));
    }
    EXPECT_EQ(0u, events.DownCount());

    // Each stalled client is closed alone, with its own report.
    ASSERT_TRUE(WaitUntil([&] { return events.DownCount() == cases.size(); }));
    std::vector<int> down;
    for (const Event& e : events.All("onListenerConnection")) {
        if (e.status == MIRELAPI_STATUS_DOWN) {
            EXPECT_EQ(kTag, e.tag);
            down.push_back(e.conn);
        }
    }
    std::sort(down.begin(), down.end());
    std::sort(stalledConns.begin(), stalledConns.end());
    EXPECT_EQ(stalledConns, down);
    for (const auto& peer : stalled) {
        EXPECT_TRUE(peer->WaitClosed());
    }
    EXPECT_TRUE(traces.Has("receive_TCP() timed-out"));
    EXPECT_EQ(5u, events.Count("onSubmitRequest"));  // no part of a stalled frame
    EXPECT_TRUE(SubmitAnswered(healthy, healthyConn, 6));
    EXPECT_EQ(cases.size(), events.DownCount());
}

TEST_F(ListenerStalledClientTest, FramesCutAtAnyByteAreDeliveredWholeAndInOrder) {
    const std::vector<char> three = Concat({SubmitRequest(1), SubmitRequest(2), SubmitRequest(3)});
    const size_t frameBytes = SubmitRequest(1).size();
    for (const bool compressed : {false, true}) {
        // The bytes on the wire: the three frames, deflated by a fresh
        // stream when compressing.
        const std::vector<char> wire = compressed ? Deflater()(three) : three;
        for (size_t cut = 1; cut < wire.size(); ++cut) {
            SCOPED_TRACE((compressed ? "compressed, cut at " : "plain, cut at ") + std::to_string(cut));
            RawPeer peer;
            const int conn = Connect(peer);
            if (compressed) {
                CMirelApiMessage enable;
                BuildEnableCompressionFrame(enable);
                ASSERT_TRUE(peer.SendFrame(enable));
            }
            const size_t before = events.Count("onSubmitRequest");
            ASSERT_TRUE(peer.SendBytes(wire.data(), cut));
            // Whole frames ahead of a plain cut arrive without its rest.
            if (!compressed && cut >= frameBytes) {
                ASSERT_TRUE(events.WaitFor("onSubmitRequest", before + cut / frameBytes));
            }
            ASSERT_TRUE(peer.SendBytes(wire.data() + cut, wire.size() - cut));
            ASSERT_TRUE(events.WaitFor("onSubmitRequest", before + 3));
            const std::vector<Event> delivered = events.All("onSubmitRequest");
            ASSERT_EQ(before + 3, delivered.size());
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(static_cast<int>(i) + 1, delivered[before + i].id);
                EXPECT_EQ(conn, delivered[before + i].conn);
            }
        }
    }
}

// The longest frame a client may send, 2,047,999 bytes, arrives over many
// passes of the selector, each bounded, between two short frames of another
// client, and is delivered whole.
TEST_F(ListenerStalledClientTest, TheLongestFrameIsDeliveredWholeBetweenAnotherClientsFrames) {
    RawPeer healthy;
    const int healthyConn = Connect(healthy);
    RawPeer big;
    const int bigConn = Connect(big);
    CMirelApiMessage message;
    const size_t overhead = SubmitRequest(7).size() - 1;  // the frame without its data byte
    const std::string data(CMirelApiListenerThreadSelector::kMaxFrameBytes - overhead, 'd');
    ASSERT_TRUE(BuildRequestFrame(message, MIRELAPI_MSG_SUBMIT_Q, 7, "Quote", MIRELAPI_ASCII, data.data(),
                                  static_cast<int32_t>(data.size())));
    ASSERT_EQ(CMirelApiListenerThreadSelector::kMaxFrameBytes, static_cast<size_t>(message.getLength()));
    // Half of it, then the neighbour's submit, then the rest.
    const std::vector<char> frame = Bytes(message);
    const size_t half = frame.size() / 2;
    ASSERT_TRUE(big.SendBytes(frame.data(), half));
    EXPECT_TRUE(SubmitAnswered(healthy, healthyConn, 1));
    ASSERT_TRUE(big.SendBytes(frame.data() + half, frame.size() - half));
    ASSERT_TRUE(events.WaitFor("onSubmitRequest", 2));
    const Event delivered = events.Last("onSubmitRequest");
    EXPECT_EQ(bigConn, delivered.conn);
    EXPECT_EQ(7, delivered.id);
    EXPECT_EQ(static_cast<int>(data.size()), delivered.bytes);
    EXPECT_TRUE(SubmitAnswered(healthy, healthyConn, 2));
    EXPECT_EQ(0u, events.DownCount());
}

}  // namespace
