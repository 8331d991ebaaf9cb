// Plain frames as the client reads them when one receive takes more than a
// frame: bursts, frames cut anywhere across segments, frames longer than
// what one receive takes, and endings right behind whole frames.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mirelapi/mirelapi.h"
#include "mirelapi_client_fixture.h"
#include "mirelapi_trace_recorder.h"

namespace {

using mireltest::ConnectService;
using mireltest::RecordingEventManager;
using scripted::FrameBytes;

class ClientReadAhead : public mireltest::ClientTest {};

// A submit request carrying id and a payload of the given length (the
// frame is 18 bytes long with a payload of 1), seen as
// "onSubmitRequest conn=... id=<id> ... bytes=<length> tag=<tag>".
std::string Request(int id, size_t length = 1) {
    std::string data(length, '\0');
    std::mt19937 random(static_cast<unsigned>(id));
    for (char& c : data) {
        c = static_cast<char>(random());
    }
    return FrameBytes(4).i(id).s("C").d().i(1).raw(data).str();
}

std::string Requests(int from, int to) {
    std::string bytes;
    for (int id = from; id <= to; ++id) {
        bytes += Request(id);
    }
    return bytes;
}

// The ids of the submit requests delivered so far, in order; any other
// event as -1.
std::vector<int> DeliveredIds(RecordingEventManager& events) {
    std::vector<int> ids;
    for (const std::string& line : events.lines()) {
        const size_t at = line.find(" id=");
        ids.push_back(line.rfind("onSubmitRequest ", 0) == 0 && at != std::string::npos
                          ? std::stoi(line.substr(at + 4))
                          : -1);
    }
    return ids;
}

std::vector<int> Range(int from, int to) {
    std::vector<int> ids;
    for (int id = from; id <= to; ++id) {
        ids.push_back(id);
    }
    return ids;
}

TEST_F(ClientReadAhead, FramesAreDeliveredWholeAndInOrderHoweverTheyArrive) {
    const std::string three = Requests(0, 2);
    const size_t frameBytes = Request(0).size();
    struct Case {
        std::string name;
        std::vector<std::string> segments;  // written in turn
        std::vector<int> ids;               // delivered, in this order
        size_t wholeFirst;                  // frames whole in the first segment
    };
    std::vector<Case> cases = {
        {"two thousand frames in one segment", {Requests(0, 1999)}, Range(0, 1999), 2000},
        {"a burst ending in a cut length",
         {Requests(0, 1) + Request(2).substr(0, 2), Request(2).substr(2)},
         Range(0, 2),
         2},
        {"a burst ending in a cut body",
         {Requests(0, 1) + Request(2).substr(0, 7), Request(2).substr(7)},
         Range(0, 2),
         2},
        {"frames longer than one receive takes, between short ones",
         {Request(0) + Request(1, 50000) + Request(2) + Request(3, 16384 - 17) + Request(4)},
         Range(0, 4),
         5},
    };
    // Every cut of three frames into two segments.
    for (size_t cut = 1; cut < three.size(); ++cut) {
        cases.push_back({"cut at " + std::to_string(cut),
                         {three.substr(0, cut), three.substr(cut)},
                         Range(0, 2),
                         cut / frameBytes});
    }
    int tag = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++tag;
        auto connection = ConnectService(api, peer, events, tag);
        ASSERT_NE(connection, nullptr);
        events.clear();
        ASSERT_TRUE(connection->writeRaw(c.segments[0]));
        if (c.segments.size() > 1) {
            // The whole frames ahead of the cut arrive without its rest.
            if (c.wholeFirst > 0) {
                ASSERT_TRUE(events.waitFor(c.wholeFirst));
            }
            ASSERT_TRUE(connection->writeRaw(c.segments[1]));
        }
        ASSERT_TRUE(events.waitFor(c.ids.size()));
        EXPECT_EQ(DeliveredIds(events), c.ids);
        ASSERT_EQ(api->disconnect(), 1);
    }
}

// The compressed stream cut at every byte: a frame's pieces are inflated as
// they come and the frame is delivered once its last byte is in.
TEST_F(ClientReadAhead, CompressedFramesCutAnywhereAreDeliveredWholeAndInOrder) {
    const std::string three = Requests(0, 2);
    int tag = 100;
    size_t wireBytes = 0;
    for (size_t cut = 1; wireBytes == 0 || cut < wireBytes; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ++tag;
        auto connection = ConnectService(api, peer, events, tag);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(connection->write(FrameBytes(37)));
        connection->startDeflating();
        // Each connection's stream starts fresh: the same bytes every time.
        const std::string wire = connection->deflated(three);
        wireBytes = wire.size();
        events.clear();
        ASSERT_TRUE(connection->writeRaw(wire.substr(0, cut)));
        ASSERT_TRUE(connection->writeRaw(wire.substr(cut)));
        ASSERT_TRUE(events.waitFor(3));
        EXPECT_EQ(DeliveredIds(events), Range(0, 2));
        ASSERT_EQ(api->disconnect(), 1);
    }
}

// Whatever ends the connection right behind whole frames, in the same
// segment, comes after them: the frames are delivered, then the loss is
// reported once.
TEST_F(ClientReadAhead, AnEndBehindWholeFramesComesAfterThem) {
    struct Case {
        const char* name;
        std::string after;  // behind the frames, in the same segment
        bool close;         // the peer closes right after writing
        const char* trace;  // an error trace the end leaves, or null
    };
    const Case cases[] = {
        {"close", "", true, nullptr},
        {"close mid-frame", Request(9).substr(0, 6), true, nullptr},
        {"length 4", FrameBytes::Length(4), false, nullptr},
        {"negative length", FrameBytes::Length(-7), false, nullptr},
        {"length above the maximum", FrameBytes::Length(0x7FFFFFF0) + "x", false, "is above the maximum"},
    };
    int tag = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        traces.Clear();
        ++tag;
        auto connection = ConnectService(api, peer, events, tag);
        ASSERT_NE(connection, nullptr);
        events.clear();
        ASSERT_TRUE(connection->writeRaw(Requests(0, 4) + c.after));
        if (c.close) {
            connection->close();
        }
        ASSERT_GE(events.waitForLine("onConnectionStatus status=1 tag=" + std::to_string(tag)), 0);
        std::vector<int> expected = Range(0, 4);
        expected.push_back(-1);
        EXPECT_EQ(DeliveredIds(events), expected);
        EXPECT_EQ(events.countLines("onConnectionStatus"), 1);
        if (c.trace != nullptr) {
            EXPECT_TRUE(traces.Has(c.trace, MIRELAPI_TRACE_ERROR)) << c.trace;
        }
    }
}

}  // namespace
