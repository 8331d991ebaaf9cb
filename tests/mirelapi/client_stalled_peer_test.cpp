// One connection thread serving several connections while one peer stalls:
// a server that leaves a frame unfinished, plain or compressed, does not
// hold up the other connections of the thread, which keep their frames and
// their keep-alives, and is closed alone once its frame is overdue; a
// connect to a server that never answers does not hold them up either; and
// lost-connection callbacks on two threads that each send on the other's
// connection complete; and a server that stops reading one connection holds
// up no send or keep-alive of the others. Each case has a configuration of
// its own and so runs in a process of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mirelapi/mirelapi.h"
#include "mirelapi_client_fixture.h"
#include "mirelapi_trace_recorder.h"
#include "wait_for.h"

namespace {

using mireltest::ClientPool;
using mireltest::ConnectService;
using mireltest::Installation;
using mireltest::RecordingEventManager;
using scripted::FrameBytes;
using scripted::PeerConnection;
using scripted::ScriptedPeer;

const std::string kDown = "onConnectionStatus status=1";

std::string Request(int id) {
    return FrameBytes(4).i(id).s("C").d().i(1).raw("x").str();
}

// A healthy server: answers with type 18 every 100 ms from a thread of its
// own, and writes the test's frames between them.
class AnsweringServer {
public:
    explicit AnsweringServer(PeerConnection& connection) : m_connection(connection) {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                write(FrameBytes(18).i(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~AnsweringServer() {
        m_stop.store(true);
        m_thread.join();
    }
    bool write(const std::string& frame) {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_connection.write(frame);
    }

private:
    PeerConnection& m_connection;
    std::mutex m_lock;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Sends requests one at a time, each waited for: true when all arrived, in
// order.
bool RoundTrips(AnsweringServer& server, RecordingEventManager& events, int from, int to) {
    const size_t before = events.count();
    for (int id = from; id <= to; ++id) {
        if (!server.write(Request(id)) || !events.waitFor(before + static_cast<size_t>(id - from + 1)))
            return false;
        const std::string last = events.lines().back();
        if (last.find("onSubmitRequest conn=") != 0 ||
            last.find(" id=" + std::to_string(id) + " ") == std::string::npos)
            return false;
    }
    return true;
}

TEST(ClientStalledPeer, AServerThatLeavesAFrameUnfinishedIsClosedAloneAndHoldsUpNoOther) {
    Installation installation(
        "mirelapi_keep_alive_period_ms = 250\n"
        "mirelapi_keep_alive_timeout_ms = 3000\n");
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_INFO);
    struct Case {
        const char* name;
        bool compressed;
        std::string stall;  // written after one whole frame
    };
    const std::vector<Case> cases = {
        {"two bytes of a length", false, FrameBytes::Length(18).substr(0, 2)},
        {"a header whose body never comes", false, Request(99).substr(0, 8)},
        {"two bytes of a length, compressed", true, FrameBytes::Length(18).substr(0, 2)},
        {"a header whose body never comes, compressed", true, Request(99).substr(0, 8)},
    };
    int tag = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        RecordingEventManager healthyEvents;
        RecordingEventManager stalledEvents;
        ClientPool pool(1);
        CMirelApi* healthyApi = pool.makeApi(healthyEvents);
        CMirelApi* stalledApi = pool.makeApi(stalledEvents);
        auto healthy = ConnectService(healthyApi, peer, healthyEvents, ++tag);
        auto stalled = ConnectService(stalledApi, peer, stalledEvents, ++tag);
        ASSERT_NE(healthy, nullptr);
        ASSERT_NE(stalled, nullptr);
        AnsweringServer server(*healthy);
        if (c.compressed) {
            ASSERT_TRUE(stalled->write(FrameBytes(37)));
            stalled->startDeflating();
        }
        ASSERT_TRUE(stalled->write(FrameBytes(18).i(1).str() + c.stall));

        // The neighbour's frames are delivered while the stalled server is
        // still connected.
        EXPECT_TRUE(RoundTrips(server, healthyEvents, 1, 5));
        EXPECT_EQ(stalledEvents.countLines(kDown), 0);

        // The stalled server alone is closed, with its own report.
        ASSERT_GE(stalledEvents.waitForLine(kDown + " tag=" + std::to_string(tag)), 0);
        EXPECT_TRUE(stalled->waitClosed());
        EXPECT_TRUE(traces.Has("receive_TCP() timed-out", MIRELAPI_TRACE_ERROR));
        // Longer than the keep-alive time-out after the stall began, the
        // neighbour still has its connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(RoundTrips(server, healthyEvents, 6, 7));
        EXPECT_EQ(healthyEvents.countLines(kDown), 0);
        EXPECT_EQ(stalledEvents.countLines(kDown), 1);
    }
}

// A listening socket on 127.0.0.1 whose accept queue is full: a further
// connect is never answered.
class FullBacklog {
public:
    FullBacklog() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(m_listener, 0), 0);
        EXPECT_EQ(::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
        m_port = ntohs(address.sin_port);
        // The one connection a backlog of 0 queues, completed before anything else comes.
        m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~FullBacklog() {
        ::close(m_filler);
        ::close(m_listener);
    }
    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_filler = -1;
    int m_port = 0;
};

TEST(ClientStalledPeer, AConnectThatIsNeverAnsweredHoldsUpNoOtherConnection) {
    Installation installation(
        "mirelapi_keep_alive_period_ms = 250\n"
        "mirelapi_keep_alive_timeout_ms = 2000\n");
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_INFO);
    ScriptedPeer peer;
    FullBacklog unanswered;
    RecordingEventManager healthyEvents;
    RecordingEventManager connectingEvents;
    ClientPool pool(1);
    CMirelApi* healthyApi = pool.makeApi(healthyEvents);
    CMirelApi* connectingApi = pool.makeApi(connectingEvents);
    auto healthy = ConnectService(healthyApi, peer, healthyEvents, 1);
    ASSERT_NE(healthy, nullptr);
    AnsweringServer server(*healthy);

    ASSERT_EQ(connectingApi->connectService(scripted::kHost, unanswered.port(), 2), 1);
    EXPECT_TRUE(RoundTrips(server, healthyEvents, 1, 5));
    // Past the keep-alive time-out, with the connect still under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_TRUE(RoundTrips(server, healthyEvents, 6, 7));
    EXPECT_EQ(connectingEvents.count(), 0u);
    EXPECT_EQ(healthyEvents.countLines(kDown), 0);

    // Giving the connect up reports it failed, once.
    EXPECT_EQ(connectingApi->disconnect(), 1);
    EXPECT_GE(connectingEvents.waitForLine(kDown + " tag=2"), 0);
    EXPECT_EQ(connectingEvents.count(), 1u);
    EXPECT_EQ(healthyEvents.countLines(kDown), 0);
}

// Bytes that arrived at the peer's end and that it has not read.
int Unread(const PeerConnection& connection) {
    int bytes = 0;
    return ::ioctl(connection.fd(), FIONREAD, &bytes) == 0 ? bytes : -1;
}

TEST(ClientStalledPeer, AServerThatStopsReadingHoldsUpNoSendOrKeepAliveOfAnotherConnection) {
    Installation installation(
        "mirelapi_keep_alive_period_ms = 250\n"
        "mirelapi_keep_alive_timeout_ms = 30000\n");
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_INFO);
    ScriptedPeer stalledPeer(4096);
    ScriptedPeer readingPeer;
    RecordingEventManager stalledEvents;
    RecordingEventManager readingEvents;
    ClientPool pool(1);
    CMirelApi* stalledApi = pool.makeApi(stalledEvents);
    CMirelApi* readingApi = pool.makeApi(readingEvents);
    auto stalled = ConnectService(stalledApi, stalledPeer, stalledEvents, 1);
    auto reading = ConnectService(readingApi, readingPeer, readingEvents, 2);
    ASSERT_NE(stalled, nullptr);
    ASSERT_NE(reading, nullptr);
    int stalledTID = -1;
    int readingTID = -1;
    ASSERT_EQ(stalledApi->createTransaction(&stalledTID, 10), 1);
    ASSERT_EQ(readingApi->createTransaction(&readingTID, 20), 1);

    // Far more than the socket buffers hold, to a peer that reads none of
    // it: the submit waits for the socket.
    const std::string big(16 * 1024 * 1024, 'x');
    std::atomic<bool> bigReturned{false};
    std::thread blocked([&] {
        stalledApi->submit(stalledTID, "Big", MIRELAPI_BINARY, big.data(), static_cast<int>(big.size()));
        bigReturned = true;
    });
    // On every path: the stalled server goes, which ends the submit.
    struct Ending {
        std::unique_ptr<PeerConnection>& server;
        std::thread& submitter;
        ~Ending() {
            server.reset();
            submitter.join();
        }
    } ending{stalled, blocked};
    ASSERT_TRUE(WaitFor([&] { return Unread(*stalled) >= 2048; }));

    // The other connection of the thread takes every submit, in order, and
    // its keep-alives keep coming.
    constexpr int kSubmits = 200;
    int submits = 0;
    int keepAlives = 0;
    for (int n = 0; n < kSubmits; ++n) {
        const std::string data = "n" + std::to_string(n);
        ASSERT_EQ(
            readingApi->submit(readingTID, "C", MIRELAPI_ASCII, data.data(), static_cast<int>(data.size())),
            1);
    }
    std::string frame;
    while (submits < kSubmits || keepAlives < 3) {
        ASSERT_TRUE(reading->readFrame(&frame)) << submits << " submits, " << keepAlives << " keep-alives";
        ASSERT_GT(frame.size(), 4u);
        if (frame[4] == 17) {
            ++keepAlives;
            continue;
        }
        const std::string data = "n" + std::to_string(submits);
        ASSERT_GE(frame.size(), data.size());
        EXPECT_EQ(scripted::ReadInt32(frame, 5), readingTID);
        EXPECT_EQ(frame.substr(frame.size() - data.size()), data) << "submit " << submits;
        ++submits;
    }
    EXPECT_EQ(submits, kSubmits);
    // All of it while the stalled submit still waited.
    EXPECT_FALSE(bigReturned.load());
    EXPECT_EQ(readingEvents.countLines(kDown), 0);

    // The stalled server goes: its submit fails, and its loss is its own.
    stalled.reset();
    EXPECT_TRUE(WaitFor([&] { return bigReturned.load(); }));
    EXPECT_GE(stalledEvents.waitForLine(kDown + " tag=1"), 0);
    EXPECT_EQ(readingEvents.countLines(kDown), 0);
}

TEST(ClientStalledPeer, LossCallbacksOnTwoThreadsThatSendOnEachOthersConnectionComplete) {
    Installation installation(
        "mirelapi_keep_alive_period_ms = 100\n"
        "mirelapi_keep_alive_timeout_ms = 1000\n");
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    ScriptedPeer peer;
    RecordingEventManager firstEvents;
    RecordingEventManager secondEvents;
    ClientPool pool(2);
    CMirelApi* first = pool.makeApi(firstEvents);
    CMirelApi* second = pool.makeApi(secondEvents);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        firstEvents.clear();
        secondEvents.clear();
        // One connection on each thread of the pool.
        auto firstServer = ConnectService(first, peer, firstEvents, 1);
        auto secondServer = ConnectService(second, peer, secondEvents, 2);
        ASSERT_NE(firstServer, nullptr);
        ASSERT_NE(secondServer, nullptr);
        int firstTID = -1;
        int secondTID = -1;
        ASSERT_EQ(first->createTransaction(&firstTID, 11), 1);
        ASSERT_EQ(second->createTransaction(&secondTID, 12), 1);
        // Fail-over: each one's DOWN sends on the other's connection, then
        // notes that the send has returned.
        auto failOver = [](RecordingEventManager& own, CMirelApi* other, int TID) {
            return [&own, other, TID](const mireltest::CallbackEvent& e) {
                if (e.line.rfind("onConnectionStatus status=1", 0) == 0) {
                    other->submit(TID, "FailOver", MIRELAPI_ASCII, "x", 1);
                    own.note("fail-over sent");
                }
            };
        };
        firstEvents.setHook(failOver(firstEvents, second, secondTID));
        secondEvents.setHook(failOver(secondEvents, first, firstTID));
        // Both servers fall silent: each loss is found on its own thread's
        // keep-alive timer, and both callbacks complete.
        ASSERT_GE(firstEvents.waitForLine("fail-over sent", 30000), 0);
        ASSERT_GE(secondEvents.waitForLine("fail-over sent", 30000), 0);
        EXPECT_GE(firstEvents.waitForLine("onConnectionStatus status=1 tag=1"), 0);
        EXPECT_GE(secondEvents.waitForLine("onConnectionStatus status=1 tag=2"), 0);
        EXPECT_TRUE(firstServer->waitClosed());
        EXPECT_TRUE(secondServer->waitClosed());
        EXPECT_EQ(firstEvents.countLines(kDown), 1);
        EXPECT_EQ(secondEvents.countLines(kDown), 1);
        firstEvents.setHook(nullptr);
        secondEvents.setHook(nullptr);
    }
}

}  // namespace
