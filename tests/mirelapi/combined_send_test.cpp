// Combined sends on one connection, on real loopback sockets: many threads
// sending numbered frames through one record's send queue, a peer that stops
// reading, frames queued behind a failing write, and the answers a listener's
// callbacks make while it dispatches one burst of requests.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection_registry.h"
#include "kordo/platform.h"
#include "loopback_sockets.h"
#include "message.h"
#include "mirelapi_listener_fixture.h"
#include "mirelapi_trace_recorder.h"
#include "stream.h"

namespace {

constexpr unsigned long kWaitMs = 20000;

int32_t Int32At(const char* bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
                                uint32_t{p[3]});
}

// A record on our end of a loopback pair (non-blocking, as the I/O threads
// keep theirs) and the peer's end.
struct RecordPair {
    loopback::TcpPair pair;
    std::unique_ptr<CMirelApiTCPConnection> record;

    RecordPair() {
        EXPECT_TRUE(pair.server->SetBlockingMode(false));
        EXPECT_TRUE(pair.client.SetBlockingMode(false));
        record = std::make_unique<CMirelApiTCPConnection>(pair.server.release(), "127.0.0.1", 0, nullptr, 1,
                                                          nullptr, 0);
    }
    Kordo::CSocket& peer() { return pair.client; }
};

// Sender s's frame number n: a submit whose TID names both and whose data,
// of a length that varies with n, repeats a byte derived from them.
std::vector<char> NumberedFrame(int sender, int number) {
    const std::string data(static_cast<size_t>(number % 97 + 1),
                           static_cast<char>('a' + (sender + number) % 26));
    CMirelApiMessage message;
    EXPECT_TRUE(BuildRequestFrame(message, MIRELAPI_MSG_SUBMIT_Q, sender * 1000000 + number, "C",
                                  MIRELAPI_BINARY, data.data(), static_cast<int32_t>(data.size())));
    return {message.getMessage(), message.getMessage() + message.getLength()};
}

// Whether the stalled peer's socket takes no more bytes from our end.
bool Unwritable(Kordo::CSocket& socket) {
    pollfd entry{socket.Handle(), POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 0;
}

class CombinedSend : public ::testing::Test {
protected:
    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DETAILED};
};

TEST_F(CombinedSend, EveryFrameOfManySendersArrivesWholeOnceAndInEachSendersOrder) {
    constexpr int kSenders = 8;
    constexpr int kFrames = 3000;
    RecordPair pair;
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int n = 0; n < kFrames; ++n) {
                const std::vector<char> frame = NumberedFrame(s, n);
                if (!pair.record->sendFrame(frame.data(), static_cast<int32_t>(frame.size()), kWaitMs)) {
                    ++failed;
                }
            }
        });
    }
    // The peer checks each frame against what its sender built.
    std::vector<int> next(kSenders, 0);
    int wrong = 0;
    CMirelApiReceiveBuffer buffer(true, 1u << 20, 4096);
    for (int i = 0; i < kSenders * kFrames; ++i) {
        int32_t length = 0;
        ASSERT_EQ(receiveFrame(pair.peer(), nullptr, buffer, kWaitMs, &length), MIRELAPI_FRAME_READ) << i;
        const int32_t tid = Int32At(buffer.data() + 5);
        const int sender = tid / 1000000;
        ASSERT_TRUE(sender >= 0 && sender < kSenders) << tid;
        const std::vector<char> expected = NumberedFrame(sender, next[sender]++);
        if (static_cast<size_t>(length) != expected.size() ||
            std::memcmp(buffer.data(), expected.data(), expected.size()) != 0) {
            ++wrong;
        }
    }
    for (std::thread& t : senders) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong, 0);
    for (int s = 0; s < kSenders; ++s) {
        EXPECT_EQ(next[s], kFrames) << s;
    }
    char byte;
    int len = 1;
    EXPECT_EQ(pair.peer().Recv(&byte, &len), Kordo::SOCK_WOULD_BLOCK);  // nothing twice
}

TEST_F(CombinedSend, FramesQueuedBehindAFailingWriteFailAndNothingFollowsThePartialFrame) {
    RecordPair pair;
    // A frame far larger than both socket buffers: its write stalls.
    const std::string big(16u << 20, 'B');
    CMirelApiMessage large;
    ASSERT_TRUE(BuildRequestFrame(large, MIRELAPI_MSG_SUBMIT_Q, 1, "C", MIRELAPI_BINARY, big.data(),
                                  static_cast<int32_t>(big.size())));
    std::atomic<int> bigResult{-1};
    std::thread writer(
        [&] { bigResult = pair.record->sendFrame(large.getMessage(), large.getLength(), kWaitMs) ? 1 : 0; });
    ASSERT_TRUE(listenertest::WaitUntil([&] { return Unwritable(pair.record->socket()); }));
    constexpr int kQueued = 4;
    std::atomic<int> queuedSucceeded{0};
    std::atomic<int> queuedReturned{0};
    std::vector<std::thread> queued;
    for (int q = 0; q < kQueued; ++q) {
        queued.emplace_back([&, q] {
            const std::vector<char> frame = NumberedFrame(q, 0);
            if (pair.record->sendFrame(frame.data(), static_cast<int32_t>(frame.size()), kWaitMs)) {
                ++queuedSucceeded;
            }
            ++queuedReturned;
        });
    }
    // The stalled write is ended the way the keep-alive sweep ends it.
    EXPECT_EQ(queuedReturned.load(), 0);
    pair.record->shutdownSocket();
    writer.join();
    for (std::thread& t : queued) {
        t.join();
    }
    EXPECT_EQ(bigResult.load(), 0);
    EXPECT_EQ(queuedSucceeded.load(), 0);
    EXPECT_FALSE(pair.record->isAlive());
    const std::vector<char> later = NumberedFrame(9, 9);
    EXPECT_FALSE(pair.record->sendFrame(later.data(), static_cast<int32_t>(later.size()), kWaitMs));
    // The peer holds a part of the large frame and nothing else.
    std::string received;
    char chunk[65536];
    for (;;) {
        int len = sizeof chunk;
        const Kordo::SockMethRes_t res = pair.peer().Recv(chunk, &len);
        if (res != Kordo::SOCK_DONE) {
            break;
        }
        received.append(chunk, static_cast<size_t>(len));
    }
    ASSERT_GT(received.size(), 4u);
    EXPECT_LT(received.size(), static_cast<size_t>(large.getLength()));
    EXPECT_EQ(std::memcmp(received.data(), large.getMessage(), received.size()), 0);
}

TEST_F(CombinedSend, ASenderWhosePeerStoppedReadingHoldsNoOtherConnection) {
    RecordPair stalled;
    RecordPair reading;
    const std::string big(16u << 20, 'S');
    CMirelApiMessage large;
    ASSERT_TRUE(BuildRequestFrame(large, MIRELAPI_MSG_SUBMIT_Q, 1, "C", MIRELAPI_BINARY, big.data(),
                                  static_cast<int32_t>(big.size())));
    std::atomic<bool> stalledReturned{false};
    std::atomic<bool> stalledSent{true};
    std::thread blocked([&] {
        stalledSent = stalled.record->sendFrame(large.getMessage(), large.getLength(), kWaitMs);
        stalledReturned = true;
    });
    ASSERT_TRUE(listenertest::WaitUntil([&] { return Unwritable(stalled.record->socket()); }));
    constexpr int kFrames = 2000;
    std::thread other([&] {
        for (int n = 0; n < kFrames; ++n) {
            const std::vector<char> frame = NumberedFrame(1, n);
            EXPECT_TRUE(reading.record->sendFrame(frame.data(), static_cast<int32_t>(frame.size()), kWaitMs));
        }
    });
    CMirelApiReceiveBuffer buffer(true, 1u << 20, 4096);
    for (int n = 0; n < kFrames; ++n) {
        int32_t length = 0;
        ASSERT_EQ(receiveFrame(reading.peer(), nullptr, buffer, kWaitMs, &length), MIRELAPI_FRAME_READ);
        EXPECT_EQ(Int32At(buffer.data() + 5), 1000000 + n);
    }
    other.join();
    // Every frame of the other connection went while the stalled one waited.
    EXPECT_FALSE(stalledReturned.load());
    stalled.record->shutdownSocket();
    blocked.join();
    EXPECT_FALSE(stalledSent.load());
}

// ---------------------------------------------------------------- dispatch pass

class CombinedAnswers : public listenertest::ListenerFixture {};

TEST_F(CombinedAnswers, AnswersMadeInOneDispatchPassArriveWholeAndInOrder) {
    constexpr int kRequests = 200;
    Start(1, 7);
    // Each request is answered from inside its callback, on the selector
    // thread, with data naming it.
    events.hook = [&](const listenertest::Event& e) {
        if (e.kind == "onSubmitRequest") {
            const std::string data = "answer-" + std::to_string(e.id);
            listener->submitResponse(e.conn, e.id, 1, MIRELAPI_ASCII, data.data(),
                                     static_cast<int32_t>(data.size()), 0, "", "");
        }
    };
    listenertest::RawPeer peer;
    Connect(peer);
    // One write carries every request, so the selector reads and dispatches
    // them in few passes.
    std::vector<char> burst;
    for (int tid = 1; tid <= kRequests; ++tid) {
        CMirelApiMessage message;
        ASSERT_TRUE(BuildRequestFrame(message, MIRELAPI_MSG_SUBMIT_Q, tid, "C", MIRELAPI_BINARY, "q", 1));
        burst.insert(burst.end(), message.getMessage(), message.getMessage() + message.getLength());
    }
    ASSERT_TRUE(peer.SendBytes(burst.data(), burst.size()));
    for (int tid = 1; tid <= kRequests; ++tid) {
        std::vector<char> frame;
        ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_SUBMIT_RESP, frame)) << tid;
        ASSERT_GE(frame.size(), 9u);
        EXPECT_EQ(Int32At(frame.data() + 5), tid);
        const std::string data = "answer-" + std::to_string(tid);
        ASSERT_GE(frame.size(), data.size());
        EXPECT_EQ(std::string(frame.end() - static_cast<long>(data.size()), frame.end()), data);
    }
}

}  // namespace
