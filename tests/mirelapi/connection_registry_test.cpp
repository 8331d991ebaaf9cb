// The TCP connection registry on real loopback sockets: records registered,
// found, sent on and released from several threads, records held while they
// are removed, frames sent plain and compressed, the keep-alive arithmetic,
// the client's keep-alive sweep and the listener's keep-alive answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection_registry.h"
#include "id_generator.h"
#include "kordo/platform.h"
#include "kordo/socket.h"
#include "library.h"
#include "message.h"
#include "mirelapi_trace_recorder.h"
#include "stream.h"

namespace {

// Upper bound in milliseconds for one frame read, one send or one wait for a close. These waits
// end as soon as their event comes, so a passing case seldom spends it; it mainly keeps a failing
// case from hanging.
constexpr unsigned long kWaitMs = 10000;

// A listening socket on 127.0.0.1 that hands out connected pairs: the
// registry's end (non-blocking, owned by whoever stores it) and the test's
// peer end.
class Loopback {
public:
    // Port 0 lets the system pick a free port, which is read back from the bound socket, so cases
    // running side by side do not fight over a fixed one. The port comes in network byte order,
    // hence ntohs.
    Loopback() {
        EXPECT_TRUE(m_listener.IPListen(0, true, "127.0.0.1"));
        sockaddr_in addr{};
        EXPECT_TRUE(m_listener.GetIPSockName(&addr));
        m_port = ntohs(addr.sin_port);
    }

    // The connect can finish before Accept is called on the same thread, because the kernel
    // completes the handshake for a listening socket by itself. Both ends are switched to
    // non-blocking only once they are connected.
    std::pair<Kordo::CSocket*, std::unique_ptr<Kordo::CSocket>> connect() {
        auto ours = std::make_unique<Kordo::CSocket>();
        EXPECT_EQ(ours->TCPConnect("127.0.0.1", m_port, true), Kordo::SOCK_DONE);
        Kordo::CSocket* accepted = nullptr;
        EXPECT_EQ(m_listener.Accept(&accepted), Kordo::SOCK_DONE);
        std::unique_ptr<Kordo::CSocket> peer(accepted);
        EXPECT_TRUE(ours->SetBlockingMode(false));
        EXPECT_TRUE(peer->SetBlockingMode(false));
        // The registry's end leaves as a raw pointer because storeConnection takes it over when it
        // succeeds. The peer stays in a unique_ptr, so it lives as long as the test keeps it.
        return {ours.release(), std::move(peer)};
    }

private:
    Kordo::CSocket m_listener;
    int m_port = 0;
};

// Returns a copy of the frame's bytes, because the message that built them is gone when the
// function returns. The copy serves both as what to send and as what a peer is expected to read.
std::vector<char> LongFrame(int type, int32_t value) {
    CMirelApiMessage msg;
    EXPECT_TRUE(BuildLongFrame(msg, type, value));
    const char* frame = msg.getMessage();
    return {frame, frame + msg.getLength()};
}

std::vector<char> RequestFrame(int32_t id, const std::string& data) {
    CMirelApiMessage msg;
    EXPECT_TRUE(BuildRequestFrame(msg, MIRELAPI_MSG_SUBMIT_Q, id, "CLASS", MIRELAPI_BINARY, data.data(),
                                  static_cast<int32_t>(data.size())));
    const char* frame = msg.getMessage();
    return {frame, frame + msg.getLength()};
}

std::vector<char> EnableCompressionFrame() {
    CMirelApiMessage msg;
    EXPECT_TRUE(BuildEnableCompressionFrame(msg));
    const char* frame = msg.getMessage();
    return {frame, frame + msg.getLength()};
}

// Reads one whole frame from the peer (through its inflate stream when given).
std::vector<char> ReadFrame(Kordo::CSocket& peer, CompressionContext* inflating = nullptr) {
    // The buffer lives for one call, so frames that follow one another can be read only because
    // whatever comes after a frame stays in the socket or in the inflating context. For a
    // compressed stream the same context must therefore be passed for each frame, in order.
    CMirelApiReceiveBuffer buffer(true, 64u << 20, 4096);
    int32_t length = 0;
    // Any outcome other than a whole frame, a closed connection included, gives an empty vector.
    // No real frame is empty, as even a bare type takes 5 bytes, so callers can use emptiness as
    // the end of the stream.
    if (receiveFrame(peer, inflating, buffer, kWaitMs, &length) != MIRELAPI_FRAME_READ)
        return {};
    return {buffer.data(), buffer.data() + length};
}

// Whether the other end closed the connection (the record and its socket
// were deleted) within the wait.
bool PeerSeesClose(Kordo::CSocket& peer) {
    // Waits in slices of at most 100 ms and lets Recv decide, not poll. Data that arrived before
    // the close is read one byte at a time and dropped, so the peer must have read the frames it
    // cares about before this call.
    const int64_t deadline = Kordo::MonotonicMs() + kWaitMs;
    while (Kordo::MonotonicMs() < deadline) {
        pollfd entry{peer.Handle(), POLLIN, 0};
        ::poll(&entry, 1, 100);
        char byte;
        int len = 1;
        const Kordo::SockMethRes_t res = peer.Recv(&byte, &len);
        // An error counts as a close too: TCP answers with a reset instead of an orderly end when
        // a socket is closed with unread data in it.
        if (res == Kordo::SOCK_PEER_CLOSED || res == Kordo::SOCK_ERROR)
            return true;
    }
    return false;
}

// Nothing arrived and the connection is open.
bool PeerIsQuietAndOpen(Kordo::CSocket& peer) {
    // Looks once without waiting, so it speaks only for what has reached the peer by now. If there
    // is data, one byte of it is consumed.
    char byte;
    int len = 1;
    return peer.Recv(&byte, &len) == Kordo::SOCK_WOULD_BLOCK;
}

bool SendFrame(CMirelApiTCPConnection& record, const std::vector<char>& frame) {
    return record.sendFrame(frame.data(), static_cast<int32_t>(frame.size()), kWaitMs);
}

// A socket with a descriptor of its own and no connection.
Kordo::CSocket* UnconnectedSocket() {
    // The caller owns the result until storeConnection accepts it. The real descriptor lets the
    // bookkeeping cases fill poll sets and compare handles without a listener.
    return new Kordo::CSocket(::socket(AF_INET, SOCK_STREAM, 0));
}

class ConnectionRegistry : public ::testing::Test {
protected:
    // As a fixture member it is built before the test body and outlives the registries declared
    // there, so traces from a registry's destructor are still recorded. The detailed level lets
    // the cases count level 4 traces as well.
    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DETAILED};
    CMirelApiIDGenerator ids;
};

// ---------------------------------------------------------------- threads and lifetimes

TEST_F(ConnectionRegistry, ConnectionsAreRegisteredFoundAndReleasedFromSeveralThreads) {
    // Four user threads take 12 connections each, 48 in all, through store, find, send, release
    // and remove, while one thread collects removed records and another sweeps the keep-alive
    // numbers.
    CMirelApiTCPConnectionManager registry;
    std::atomic<bool> stop{false};
    // The I/O thread: the only one that deletes records.
    std::thread io([&] {
        std::vector<pollfd> polled;
        std::vector<CMirelApiTCPConnection*> records;
        while (!stop) {
            // Called here for its side effect: a pass deletes records that were removed and are no
            // longer held. The sets themselves are not polled.
            registry.fillSelectSets(polled, records);
            EXPECT_LE(records.size(), CMirelApiTCPConnectionManager::kMaxPolledConnections);
            Kordo::SleepMs(1);
        }
        // The final close runs on this thread as well, so that deleting records stays with the I/O
        // thread to the end.
        EXPECT_TRUE(registry.closeAllConnections());
    });
    // A keep-alive timer that sweeps all the while.
    std::thread timer([&] {
        while (!stop) {
            std::map<int32_t, int32_t> numbers;
            registry.getConnectionsForKeepAlive(numbers);
            // The numbers are a snapshot. A user may remove a connection before the sweep reaches
            // it, so false is a legitimate answer here and the result is not checked.
            for (const auto& entry : numbers)
                registry.isKeepAliveTimedOut(entry.first);
            Kordo::SleepMs(1);
        }
    });

    constexpr int kThreads = 4;
    constexpr int kConnections = 12;
    std::vector<std::thread> users;
    for (int t = 0; t < kThreads; ++t)
        users.emplace_back([&, t] {
            Loopback loopback;
            // The address of this local serves as the owner pointer. It differs per thread, like
            // the tag 100 + t, so a lookup that returned another thread's record would show.
            int owner = t;
            for (int i = 0; i < kConnections; ++i) {
                auto [ours, peer] = loopback.connect();
                // The generator is shared by the user threads: a number handed out twice could
                // make storeConnection refuse the second connection as a duplicate.
                const int32_t connID = ids.getNextID();
                // A failed ASSERT leaves only this thread's lambda. The main thread still joins
                // it, sets stop and ends the other two.
                ASSERT_TRUE(registry.storeConnection(ours, "127.0.0.1", 100 + t, nullptr, connID, &owner));

                int32_t tag = 0;
                CMirelApiEventManager* eventManager = nullptr;
                void* foundOwner = nullptr;
                ASSERT_TRUE(registry.getEventManager(connID, &tag, &eventManager, &foundOwner));
                EXPECT_EQ(tag, 100 + t);
                EXPECT_EQ(foundOwner, &owner);

                CMirelApiTCPConnection* record = nullptr;
                ASSERT_TRUE(registry.getSendStream(connID, &record));
                EXPECT_EQ(record->connectionID(), connID);
                EXPECT_EQ(record->peerName(), "127.0.0.1");
                const std::vector<char> frame = LongFrame(MIRELAPI_MSG_KEEP_ALIVE_Q, connID);
                EXPECT_TRUE(SendFrame(*record, frame));
                // Gives back the hold taken by getSendStream. Without it the removed record could
                // not be deleted, and the wait for the close below would run out.
                EXPECT_TRUE(registry.resetSendStream(connID));
                EXPECT_EQ(ReadFrame(*peer), frame);

                ASSERT_TRUE(registry.removeConnection(connID));
                EXPECT_FALSE(registry.getSendStream(connID, &record)) << "removed: no longer handed out";
                EXPECT_TRUE(PeerSeesClose(*peer)) << "the I/O thread deleted the record";
            }
        });
    for (std::thread& user : users)
        user.join();
    // Set only after the users have ended, because they wait for the I/O thread to delete their
    // removed records.
    stop = true;
    timer.join();
    io.join();
    EXPECT_EQ(registry.getConnectionCount(), 0);
}

TEST_F(ConnectionRegistry, ARecordInUseIsNeverFreedUnderItsUser) {
    CMirelApiTCPConnectionManager registry;
    Loopback loopback;
    auto [ours, peer] = loopback.connect();
    ASSERT_TRUE(registry.storeConnection(ours, "peer", 0, nullptr, 7, nullptr));

    // The flags fix the order across the two threads: the sender takes the record, this thread
    // removes it and runs I/O passes, and only then does the sender use the record and give it
    // back.
    std::atomic<bool> taken{false};
    std::atomic<bool> collected{false};
    std::atomic<bool> released{false};
    std::thread sender([&] {
        CMirelApiTCPConnection* record = nullptr;
        EXPECT_TRUE(registry.getSendStream(7, &record));
        taken = true;
        while (!collected) {
            Kordo::SleepMs(1);
        }
        // Removed and collected while held: the record must still work.
        EXPECT_TRUE(SendFrame(*record, LongFrame(MIRELAPI_MSG_KEEP_ALIVE_Q, 99)));
        // The removed connection is still found by its number here, while getSendStream would
        // refuse it. A holder can therefore release a record that was removed in the meantime.
        EXPECT_TRUE(registry.resetSendStream(7));
        released = true;
    });
    while (!taken) {
        Kordo::SleepMs(1);
    }
    ASSERT_TRUE(registry.removeConnection(7));
    std::vector<pollfd> polled;
    std::vector<CMirelApiTCPConnection*> records;
    // False means there is nothing to poll: the removed record is left out of the sets, yet it
    // must survive the passes because the sender holds it.
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_FALSE(registry.fillSelectSets(polled, records));
    collected = true;
    EXPECT_EQ(ReadFrame(*peer), LongFrame(MIRELAPI_MSG_KEEP_ALIVE_Q, 99));
    sender.join();
    ASSERT_TRUE(released);
    // Checked before the next pass on purpose: giving the record back does not delete it, even
    // though it was the last hold on a removed record. That keeps the deletion on the I/O thread.
    EXPECT_TRUE(PeerIsQuietAndOpen(*peer)) << "deleted only at the next I/O pass";
    registry.fillSelectSets(polled, records);
    EXPECT_TRUE(PeerSeesClose(*peer));
}

TEST_F(ConnectionRegistry, CloseAllWaitsForThreadsStillHoldingARecord) {
    auto registry = std::make_unique<CMirelApiTCPConnectionManager>();
    Loopback loopback;
    auto [heldSocket, heldPeer] = loopback.connect();
    auto [freeSocket, freePeer] = loopback.connect();
    ASSERT_TRUE(registry->storeConnection(heldSocket, "held", 0, nullptr, 1, nullptr));
    ASSERT_TRUE(registry->storeConnection(freeSocket, "free", 0, nullptr, 2, nullptr));
    CMirelApiTCPConnection* record = nullptr;
    ASSERT_TRUE(registry->getSendStream(1, &record));

    // The close needs a thread of its own because this one holds record 1, which the close has to
    // wait for. Called from here, it would wait for its own caller.
    std::thread closer([&] { EXPECT_TRUE(registry->closeAllConnections()); });
    // The holder goes on using its record after the close began: once its
    // socket is shut down, its send fails; then it gives the record back.
    pollfd entry{record->socket().Handle(), POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(kWaitMs));
    // poll reports POLLHUP without being asked for it. For a connected TCP socket it means both
    // directions are shut down, so the close has already reached this record while it is still
    // held.
    EXPECT_NE(entry.revents & POLLHUP, 0);
    EXPECT_FALSE(SendFrame(*record, LongFrame(MIRELAPI_MSG_KEEP_ALIVE_Q, 1)));
    EXPECT_TRUE(registry->resetSendStream(1));
    closer.join();
    EXPECT_EQ(registry->getConnectionCount(), 0);
    EXPECT_TRUE(PeerSeesClose(*heldPeer));
    EXPECT_TRUE(PeerSeesClose(*freePeer));
    registry.reset();
}

TEST_F(ConnectionRegistry, DestroyingTheRegistryLeavesAHeldRecordAlone) {
    auto registry = std::make_unique<CMirelApiTCPConnectionManager>();
    ASSERT_TRUE(registry->storeConnection(UnconnectedSocket(), "", 0, nullptr, 1, nullptr));
    CMirelApiTCPConnection* record = nullptr;
    ASSERT_TRUE(registry->getSendStream(1, &record));
    // The registry is destroyed with one hold outstanding. It traces that at level 1 and leaves
    // the record, and the test then has to delete it.
    registry.reset();
    EXPECT_TRUE(traces.Has("connID[1] is still in use; its record is left alone", 1));
    EXPECT_EQ(record->connectionID(), 1) << "still readable";
    delete record;  // what the registry refused to do under its user
}

// ---------------------------------------------------------------- frames

TEST_F(ConnectionRegistry, FramesLeavePlainThenCompressedAfterTheSwitch) {
    CMirelApiTCPConnectionManager registry;
    Loopback loopback;
    auto [ours, peer] = loopback.connect();
    ASSERT_TRUE(registry.storeConnection(ours, "peer", 0, nullptr, 3, nullptr));
    CMirelApiTCPConnection* record = nullptr;
    // One hold covers the whole case and is given back in its last line, so the record stays
    // usable through the switch.
    ASSERT_TRUE(registry.getSendStream(3, &record));

    const std::vector<char> plain = LongFrame(MIRELAPI_MSG_KEEP_ALIVE_Q, 1);
    ASSERT_TRUE(SendFrame(*record, plain));
    EXPECT_EQ(ReadFrame(*peer), plain);

    const std::vector<char> enable = EnableCompressionFrame();
    ASSERT_TRUE(
        record->sendFrameAndEnableCompression(enable.data(), static_cast<int32_t>(enable.size()), kWaitMs));
    // The first four bytes are the length in big-endian order, counting itself: 4 + 1 = 5. The
    // fifth byte is the type, and there is no body. It is read without a context because
    // compression starts with the frame after it.
    EXPECT_EQ(ReadFrame(*peer), (std::vector<char>{0, 0, 0, 5, 37})) << "type 37 itself leaves plain";

    // One context serves all later frames, because they form a single deflate stream whose state
    // runs on from frame to frame. A fresh context for the second frame would lack that state.
    CompressionContext inflate;
    ASSERT_TRUE(inflate.startInflate());
    // The middle frame carries 200004 data bytes that shrink to very little, so it inflates over
    // many output steps, and the word at its end shows that the last bytes arrive too.
    const std::vector<char> frames[] = {
        LongFrame(MIRELAPI_MSG_KEEP_ALIVE_Q, 2),
        RequestFrame(10, std::string(200000, 'z') + "tail"),
        RequestFrame(11, "short"),
    };
    // All three are sent before any is read, so they lie back to back in the socket and the reader
    // has to find the frame borders in the inflated data. They compress well enough not to fill
    // the socket while nobody reads.
    for (const std::vector<char>& frame : frames)
        ASSERT_TRUE(SendFrame(*record, frame));
    for (const std::vector<char>& frame : frames)
        EXPECT_EQ(ReadFrame(*peer, &inflate), frame);

    // Asking again changes nothing: no second type 37 reaches the stream.
    traces.Clear();
    ASSERT_TRUE(
        record->sendFrameAndEnableCompression(enable.data(), static_cast<int32_t>(enable.size()), kWaitMs));
    EXPECT_TRUE(registry.enableCompressionSend(3));
    // One trace from each of the two calls above. The next frame the peer reads is the short
    // request, which proves that neither call put anything into the stream.
    EXPECT_EQ(traces.Count("Compression has been already enabled. connID[3]", 2), 2);
    ASSERT_TRUE(SendFrame(*record, frames[2]));
    EXPECT_EQ(ReadFrame(*peer, &inflate), frames[2]);
    EXPECT_TRUE(registry.resetSendStream(3));
}

TEST_F(ConnectionRegistry, CompressedFramesFromThePeerAreReadThroughTheRecordsInflateStream) {
    CMirelApiTCPConnectionManager registry;
    Loopback loopback;
    auto [ours, peer] = loopback.connect();
    ASSERT_TRUE(registry.storeConnection(ours, "peer", 0, nullptr, 4, nullptr));
    std::vector<pollfd> polled;
    std::vector<CMirelApiTCPConnection*> records;
    // The record comes from the poll sets and is used without a hold. That works because this
    // thread plays the I/O thread: nobody else makes the pass that could delete it.
    ASSERT_TRUE(registry.fillSelectSets(polled, records));
    ASSERT_EQ(records.size(), 1u);
    CMirelApiTCPConnection& record = *records[0];
    EXPECT_EQ(record.inflating(), nullptr);
    ASSERT_TRUE(registry.enableCompressionReceive(4));
    ASSERT_NE(record.inflating(), nullptr);
    EXPECT_TRUE(registry.enableCompressionReceive(4));
    EXPECT_TRUE(traces.Has("Compression has been already enabled. connID[4]", 2));

    CompressionContext deflate;
    ASSERT_TRUE(deflate.startDeflate());
    const std::vector<char> frames[] = {RequestFrame(1, std::string(50000, 'q')), LongFrame(18, 1)};
    for (const std::vector<char>& frame : frames)
        ASSERT_TRUE(sendTCPCompressed(*peer, frame.data(), static_cast<int>(frame.size()), deflate, kWaitMs));
    // The roles are reversed here: the test's end deflates, and the registry's end is read through
    // the context that enableCompressionReceive created. Until that call inflating() is null,
    // which means plain frames.
    for (const std::vector<char>& frame : frames)
        EXPECT_EQ(ReadFrame(record.socket(), record.inflating()), frame);
}

// ---------------------------------------------------------------- bookkeeping

TEST_F(ConnectionRegistry, KeepAliveArithmeticWithTheDefaultTimeOut) {
    // The clock counts whole seconds and is moved by hand. It is declared before the registry,
    // whose clock function refers to it.
    std::atomic<int64_t> now{5000};
    CMirelApiTCPConnectionManager registry([&] { return now.load(); });
    ASSERT_TRUE(registry.storeConnection(UnconnectedSocket(), "", 0, nullptr, 1, nullptr));
    struct Step {
        int64_t silentFor;
        bool alive;
    };
    for (const Step step :
         {Step{0, true}, Step{29, true}, Step{30, true}, Step{31, false}, Step{600, false}}) {
        now = 5000 + step.silentFor;
        // The result is true while the connection is alive, the reverse of what the name suggests.
        // At 5030 the silence is 30 s and still allowed; at 5031 it is 31 s and over. Checking
        // does not renew the stamp: had the check at 5030 done so, 5031 would count as 1 s.
        EXPECT_EQ(registry.isKeepAliveTimedOut(1), step.alive) << step.silentFor << " s";
    }
    EXPECT_TRUE(
        traces.Has("TCP connection keep-alive timed out. elasped time[31.000000]sec "
                   "[CMirelApiTCPConnectionManager::isKeepAliveTimedOut()]",
                   1));
    // The clock stands at 5600 after the last step, so this stamps 5600 and the silence is 0.
    // Moving it to 5631 would again be 31 s, but keepAlive(1) renews the stamp as well.
    ASSERT_TRUE(registry.updateKeepAliveTime(1));
    EXPECT_TRUE(registry.isKeepAliveTimedOut(1));
    now += 31;
    ASSERT_TRUE(registry.keepAlive(1));
    EXPECT_TRUE(registry.isKeepAliveTimedOut(1));
}

TEST_F(ConnectionRegistry, KeepAliveNumbersCountUpPerConnection) {
    CMirelApiTCPConnectionManager registry;
    ASSERT_TRUE(registry.storeConnection(UnconnectedSocket(), "", 0, nullptr, 1, nullptr));
    std::map<int32_t, int32_t> numbers;
    ASSERT_TRUE(registry.getConnectionsForKeepAlive(numbers));
    EXPECT_EQ(numbers, (std::map<int32_t, int32_t>{{1, 1}}));
    ASSERT_TRUE(registry.storeConnection(UnconnectedSocket(), "", 0, nullptr, 2, nullptr));
    // The map still holds the first answer. Connection 1 must go from 1 to 2, so an old entry has
    // to be replaced, while connection 2 starts its own count at 1.
    ASSERT_TRUE(registry.getConnectionsForKeepAlive(numbers));
    EXPECT_EQ(numbers, (std::map<int32_t, int32_t>{{1, 2}, {2, 1}}));
}

TEST_F(ConnectionRegistry, PollSetsHoldAtMostSixtyFourConnections) {
    CMirelApiTCPConnectionManager registry;
    // Numbers 0 to 64 make 65 connections, one more than a pass takes. Number 64 is left out of
    // the sets but still counts as registered. Zero is a valid connection number.
    for (int32_t id = 0; id < 65; ++id)
        ASSERT_TRUE(registry.storeConnection(UnconnectedSocket(), "", 0, nullptr, id, nullptr));
    std::vector<pollfd> polled;
    std::vector<CMirelApiTCPConnection*> records;
    ASSERT_TRUE(registry.fillSelectSets(polled, records));
    ASSERT_EQ(polled.size(), 64u);
    ASSERT_EQ(records.size(), 64u);
    // Entry i of both vectors belongs to the same connection, and an I/O loop relies on that to
    // get from a ready descriptor to its record. The order is by connection number.
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]->connectionID(), static_cast<int32_t>(i));
        EXPECT_EQ(polled[i].fd, records[i]->socket().Handle());
        EXPECT_EQ(polled[i].events, POLLIN);
    }
    EXPECT_EQ(registry.getConnectionCount(), 65);
}

TEST_F(ConnectionRegistry, AllSendStreamsStopAtTheCapacityWithATrace) {
    CMirelApiTCPConnectionManager registry;
    for (int32_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(registry.storeConnection(UnconnectedSocket(), "", 0, nullptr, id, nullptr));
    std::vector<int32_t> connIDs;
    // With room for 2 of the 3 connections the call still returns true. The trace is the only sign
    // that number 3 was left out, so a caller that needs them all must pass a large enough
    // capacity.
    EXPECT_TRUE(registry.getAllSendStreams(connIDs, 2));
    EXPECT_EQ(connIDs, (std::vector<int32_t>{1, 2}));
    const auto lines = traces.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, "MIRELAPI_EXCEPTION");
    EXPECT_EQ(lines[0].text,
              "Buffer too small. Probable data loss! [CMirelApiTCPConnectionManager::getAllSendStreams]");
}

TEST_F(ConnectionRegistry, ADuplicateConnectionIdIsRefusedAndTheCallerKeepsItsSocket) {
    CMirelApiTCPConnectionManager registry;
    ASSERT_TRUE(registry.storeConnection(UnconnectedSocket(), "", 1, nullptr, 9, nullptr));
    // Kept in a unique_ptr and passed with get(), because a refused socket stays with the caller.
    // With release() it would leak here.
    std::unique_ptr<Kordo::CSocket> second(UnconnectedSocket());
    EXPECT_FALSE(registry.storeConnection(second.get(), "", 2, nullptr, 9, nullptr));
    EXPECT_TRUE(traces.Has("Duplicated connID[9]", 1));
    int32_t tag = 0;
    // The tag is still 1, so the refused call did not touch the first record. The event manager
    // output may be null when the caller does not want it.
    ASSERT_TRUE(registry.getEventManager(9, &tag, nullptr));
    EXPECT_EQ(tag, 1);
}

TEST_F(ConnectionRegistry, UnknownConnectionsAreTracedAtTheirLevels) {
    CMirelApiTCPConnectionManager registry;
    int32_t tag = 0;
    struct Case {
        bool result;
        int level;
        const char* trace;
    };
    // The calls run while the array is being built, in the order written, so all the traces exist
    // before the loop counts them. Each text ends in its method's name, which keeps near-identical
    // messages apart; the two getEventManager overloads differ by "(1)".
    const Case cases[] = {
        {registry.removeConnection(5), 3,
         "Unknown connID[5]. Probably it has already been removed "
         "[CMirelApiTCPConnectionManager::removeConnection]"},
        {registry.resetSendStream(5), 1,
         "Unknown connID; bug fixing is required! [CMirelApiTCPConnectionManager::resetSendStream]"},
        {registry.getEventManager(5, &tag, nullptr), 1,
         "Unknown connID; [CMirelApiTCPConnectionManager::getEventManager]"},
        {registry.getEventManager(5, &tag, nullptr, nullptr), 1,
         "Unknown connID; [CMirelApiTCPConnectionManager::getEventManager(1)]"},
        {registry.keepAlive(5), 1,
         "Unknown connID; bug fixing is required! [CMirelApiTCPConnectionManager::keepAlive]"},
        {registry.updateKeepAliveTime(5), 3,
         "Unknown connID[5]. Probably it has already been removed "
         "[CMirelApiTCPConnectionManager::updateKeepAliveTime]"},
        {registry.isKeepAliveTimedOut(5), 3,
         "Unknown connID[5]. Probably it has already been removed "
         "[CMirelApiTCPConnectionManager::isKeepAliveTimedOut]"},
        {registry.connectionDown(5), 1,
         "Unknown connID[5]; bug fixing is required! [CMirelApiTCPConnectionManager::connectionDown]"},
        {registry.enableCompressionSend(5), 1,
         "Unknown connID[5]; bug fixing is required! [CMirelApiTCPConnectionManager::enableCompressionSend]"},
        {registry.enableCompressionReceive(5), 1,
         "Unknown connID[5]; bug fixing is required! "
         "[CMirelApiTCPConnectionManager::enableCompressionReceive]"},
    };
    // All of them return false. For isKeepAliveTimedOut that is the same answer as for a
    // connection silent too long, so a caller that acts on false must still find out whether the
    // connection exists.
    for (const Case& c : cases) {
        EXPECT_FALSE(c.result) << c.trace;
        EXPECT_EQ(traces.Count(c.trace, c.level), 1) << c.trace;
    }
}

TEST_F(ConnectionRegistry, ConnectionDownClearsTheAliveFlagOnly) {
    CMirelApiTCPConnectionManager registry;
    ASSERT_TRUE(registry.storeConnection(UnconnectedSocket(), "", 0, nullptr, 1, nullptr));
    CMirelApiTCPConnection* record = nullptr;
    ASSERT_TRUE(registry.getSendStream(1, &record));
    EXPECT_TRUE(record->isAlive());
    // The record is neither removed nor closed by this: it stays registered and held, and it still
    // needs its resetSendStream.
    ASSERT_TRUE(registry.connectionDown(1));
    EXPECT_FALSE(record->isAlive());
    EXPECT_EQ(registry.getConnectionCount(), 1);
    EXPECT_TRUE(registry.resetSendStream(1));
}

// ---------------------------------------------------------------- listener keep-alive

TEST_F(ConnectionRegistry, ListenerKeepAliveAnswersEveryPeerAndSkipsOneThatDoesNotRead) {
    CMirelApiTCPConnectionManager registry;
    Loopback loopback;
    std::vector<std::unique_ptr<Kordo::CSocket>> peers;
    for (int32_t id = 1; id <= 3; ++id) {
        auto [ours, peer] = loopback.connect();
        ASSERT_TRUE(registry.storeConnection(ours, "peer", 0, nullptr, id, nullptr));
        peers.push_back(std::move(peer));
    }
    // Compression is switched on without a type 37 frame, so peer 2 has to inflate from the very
    // first byte it receives.
    ASSERT_TRUE(registry.enableCompressionSend(2));
    CompressionContext inflate2;
    ASSERT_TRUE(inflate2.startInflate());

    // Peer 3 stops reading while a large frame is being sent to it.
    CMirelApiTCPConnection* stuck = nullptr;
    ASSERT_TRUE(registry.getSendStream(3, &stuck));
    // Starts as true so that the false checked later can only come from the send itself.
    std::atomic<bool> stuckResult{true};
    std::thread stuckSender([&] {
        // 32 MiB is far more than the socket buffers take, and nobody reads peer 3, so this send
        // stays in progress until the connection is shut down or the wait runs out.
        const std::vector<char> big = RequestFrame(3, std::string(32u << 20, 'b'));
        stuckResult = SendFrame(*stuck, big);
    });
    {
        const int64_t deadline = Kordo::MonotonicMs() + kWaitMs;
        pollfd entry{stuck->socket().Handle(), POLLOUT, 0};
        // With a zero time-out poll returns 0 only when the socket has no room left. The loop
        // therefore ends once the big send has filled it, and the check below tells that from a
        // loop that ran into its deadline.
        while (::poll(&entry, 1, 0) != 0 && Kordo::MonotonicMs() < deadline) {
            Kordo::SleepMs(1);
            entry.revents = 0;
        }
        ASSERT_EQ(::poll(&entry, 1, 0), 0) << "the big send fills the socket";
    }

    ASSERT_TRUE(registry.keepAlive());
    // Length 9 in four bytes (4 for itself, 1 for the type, 4 for the value), then type 18, then
    // the value 1 in big-endian order.
    const std::vector<char> answer{0, 0, 0, 9, 18, 0, 0, 0, 1};
    EXPECT_EQ(ReadFrame(*peers[0]), answer);
    EXPECT_EQ(ReadFrame(*peers[1], &inflate2), answer) << "deflated on a compressing connection";
    EXPECT_EQ(traces.Count("connID[3] is busy; keep-alive skipped", 4), 1);
    EXPECT_EQ(traces.Count("connID[", 4), 3);  // two answers and the skip

    // Shutting the socket down from this thread makes the blocked send fail at once instead of
    // waiting out its time. The hold is given back only after the sender has ended, since it uses
    // the record until then.
    stuck->shutdownSocket();
    stuckSender.join();
    EXPECT_FALSE(stuckResult);
    EXPECT_TRUE(registry.resetSendStream(3));
    ASSERT_TRUE(registry.removeConnection(3));

    // A send that fails marks the connection not alive; the pass goes on.
    CMirelApiTCPConnection* failing = nullptr;
    ASSERT_TRUE(registry.getSendStream(1, &failing));
    failing->shutdownSocket();
    EXPECT_TRUE(registry.resetSendStream(1));
    traces.Clear();
    ASSERT_TRUE(registry.keepAlive());
    EXPECT_TRUE(traces.Has("send() failed. connID[1] [CMirelApiTCPConnectionManager::keepAlive]", 1));
    // The record is read after its hold was given back. That is possible here because the
    // connection was not removed and no thread makes the I/O passes that delete records.
    EXPECT_FALSE(failing->isAlive());
    EXPECT_EQ(ReadFrame(*peers[1], &inflate2), answer);
}

TEST_F(ConnectionRegistry, KeepAliveCheckWithoutASelectorDoesNothing) {
    std::atomic<int64_t> now{0};
    CMirelApiTCPConnectionManager registry([&] { return now.load(); });
    Loopback loopback;
    auto [ours, peer] = loopback.connect();
    ASSERT_TRUE(registry.storeConnection(ours, "peer", 0, nullptr, 1, nullptr));
    // 1000 s of silence is far beyond the default 30 s, so a working check would have had a reason
    // to act on this connection.
    now = 1000;
    EXPECT_FALSE(registry.checkKeepAlive());
    EXPECT_TRUE(traces.Has("m_pThreadSelector is NULL. [CMirelApiTCPConnectionManager::checkKeepAlive]", 1));
    EXPECT_EQ(registry.getConnectionCount(), 1);
    EXPECT_TRUE(PeerIsQuietAndOpen(*peer)) << "the silent connection was left as it was";
}

// ---------------------------------------------------------------- client keep-alive sweep

// Loads a configuration with a keep-alive time-out of timeoutMs into this
// test process (each test case runs in a process of its own).
void LoadKeepAliveTimeout(int timeoutMs) {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. A failed
    // ASSERT in here leaves only this helper, not the test that called it.
    char dir[] = "/tmp/mirelbook-cfg-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/MirelApi.cfg";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file,
                 "begin_common_configuration\n"
                 "udp_IP = 239.1.1.1\n"
                 "udp_port = 5000\n"
                 "tcp_rerequest_port = 5001\n"
                 "mirelapi_keep_alive_timeout_ms = %d\n"
                 "end_common_configuration\n",
                 timeoutMs);
    std::fclose(file);
    EXPECT_TRUE(MirelApiConfiguration().load(path.c_str()));
    ::unlink(path.c_str());
    ::rmdir(dir);
    // Read back to make sure the key was recognised. Otherwise the sweep case would run with the
    // default of 30 s and reach its 20 s deadline first.
    ASSERT_EQ(MirelApiConfiguration().getMirelApiKeepAliveTimeoutMs(), timeoutMs);
}

TEST_F(ConnectionRegistry, ClientSweepClosesTheSilentServerAndKeepsTheTalkingOne) {
    LoadKeepAliveTimeout(3000);
    CMirelApiTCPConnectionManager registry;
    Loopback loopback;
    auto [talkingSocket, talkingPeer] = loopback.connect();
    auto [silentSocket, silentPeer] = loopback.connect();
    ASSERT_TRUE(registry.storeConnection(talkingSocket, "talking", 0, nullptr, 1, nullptr));
    ASSERT_TRUE(registry.storeConnection(silentSocket, "silent", 0, nullptr, 2, nullptr));

    std::atomic<bool> stop{false};
    // The talking server answers on its own timer, as a listener does.
    std::thread server([&, peer = talkingPeer.get()] {
        // The peer comes in as an init-capture because a C++17 lambda cannot capture a structured
        // binding. The pointer stays valid, as this thread is joined before the owner goes out of
        // scope.
        const std::vector<char> answer = LongFrame(MIRELAPI_MSG_KEEP_ALIVE_A, 1);
        while (!stop) {
            if (!send_TCP(*peer, answer.data(), static_cast<int>(answer.size()), kWaitMs))
                break;
            Kordo::SleepMs(100);
        }
    });
    // The client's I/O thread: every whole frame stamps its connection.
    std::thread io([&] {
        std::vector<pollfd> polled;
        std::vector<CMirelApiTCPConnection*> records;
        CMirelApiReceiveBuffer buffer(true, 1 << 20, 4096);
        while (!stop) {
            // False means no connection to poll, so the thread sleeps instead of spinning. The
            // short poll time-out below likewise lets it notice stop and changes to the registry.
            if (!registry.fillSelectSets(polled, records)) {
                Kordo::SleepMs(10);
                continue;
            }
            if (::poll(polled.data(), polled.size(), 50) <= 0)
                continue;
            // The record pointers stay valid for this whole round even if the timer removes a
            // connection meanwhile, because records are deleted by fillSelectSets, which only this
            // thread calls.
            for (size_t i = 0; i < polled.size(); ++i) {
                if ((polled[i].revents & POLLIN) == 0)
                    continue;
                int32_t length = 0;
                if (receiveFrame(records[i]->socket(), records[i]->inflating(), buffer, kWaitMs, &length) ==
                    MIRELAPI_FRAME_READ)
                    registry.updateKeepAliveTime(records[i]->connectionID());
                else
                    registry.removeConnection(records[i]->connectionID());
            }
        }
    });

    // The keep-alive timer: numbered keep-alives, and a close for every
    // connection silent for too long.
    std::vector<int32_t> closed;
    // Well above the 3 s time-out, so a sweep that never closes anything fails the case instead of
    // looping for ever.
    const int64_t deadline = Kordo::MonotonicMs() + 20000;
    while (closed.empty() && Kordo::MonotonicMs() < deadline) {
        std::map<int32_t, int32_t> numbers;
        ASSERT_TRUE(registry.getConnectionsForKeepAlive(numbers));
        for (const auto& [connID, number] : numbers) {
            CMirelApiTCPConnection* record = nullptr;
            if (!registry.isKeepAliveTimedOut(connID)) {
                // False above may also mean that the I/O thread removed the connection, and then
                // this call fails and nothing is recorded. The hold must be taken before
                // removeConnection, since a removed record is no longer handed out, and it keeps
                // the record from being deleted until the last step here.
                if (registry.getSendStream(connID, &record)) {
                    record->shutdownSocket();
                    registry.removeConnection(connID);
                    registry.resetSendStream(connID);
                    closed.push_back(connID);
                }
                continue;
            }
            ASSERT_TRUE(registry.getSendStream(connID, &record));
            EXPECT_TRUE(SendFrame(*record, LongFrame(MIRELAPI_MSG_KEEP_ALIVE_Q, number)));
            registry.resetSendStream(connID);
        }
        Kordo::SleepMs(200);
    }
    stop = true;
    server.join();
    io.join();

    EXPECT_EQ(closed, (std::vector<int32_t>{2}));
    EXPECT_TRUE(traces.Has("TCP connection keep-alive timed out. elasped time[", 1));
    EXPECT_EQ(registry.getConnectionCount(), 1);
    EXPECT_TRUE(registry.isKeepAliveTimedOut(1)) << "the talking server is still alive";

    // The silent server saw keep-alives numbered 1, 2, 3, ... and then the close.
    int32_t expected = 1;
    // The keep-alives have been waiting unread in the silent peer's socket. The shutdown's end of
    // stream comes after them, so all of them can be read before the empty result ends the loop.
    for (std::vector<char> frame = ReadFrame(*silentPeer); !frame.empty(); frame = ReadFrame(*silentPeer)) {
        ASSERT_EQ(frame, LongFrame(MIRELAPI_MSG_KEEP_ALIVE_Q, expected));
        ++expected;
    }
    // expected is one past the last number seen, so more than 3 means at least 1, 2 and 3 arrived.
    // Sweeps 200 ms apart over a 3 s time-out leave room for about 15.
    EXPECT_GT(expected, 3);
}

}  // namespace
