// Clients killed in the middle of a frame: a child process connects to a
// listener of this process, writes part of a frame and is killed with
// SIGKILL; or a real client process is killed while it streams submits. The
// listener reports the connection down once, lets its records go (the
// connection is routed nowhere and refuses sends) and keeps serving a real
// client of this process throughout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "../pool/thread_pool_factory.h"
#include "../pool/thread_pool.h"
#include "fault_fixture.h"
#include "fault_process.h"
#include "message.h"
#include "mirelapi/mirelapi.h"
#include "mirelapi_listener_support.h"

using namespace listenertest;

namespace {

// A forked child that waits for a port on a pipe, connects to it, writes
// the given bytes, tells the parent, and waits to be killed. It makes nothing
// but system calls on memory prepared before the fork, so it is safe to fork
// from a process with threads; the test forks before it starts any anyway.
class HalfFrameWriter {
public:
    explicit HalfFrameWriter(std::vector<char> bytes) : m_bytes(std::move(bytes)) {
        int portPipe[2];
        int sentPipe[2];
        if (::pipe(portPipe) != 0 || ::pipe(sentPipe) != 0) {
            return;
        }
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(portPipe[1]);
            ::close(sentPipe[0]);
            Run(portPipe[0], sentPipe[1], parent);
        }
        ::close(portPipe[0]);
        ::close(sentPipe[1]);
        m_portPipe = portPipe[1];
        m_sentPipe = sentPipe[0];
    }
    ~HalfFrameWriter() {
        Kill();
        ::close(m_portPipe);
        ::close(m_sentPipe);
    }
    HalfFrameWriter(const HalfFrameWriter&) = delete;
    HalfFrameWriter& operator=(const HalfFrameWriter&) = delete;

    bool Started() const { return m_pid > 0; }
    void Connect(int port) {
        const int32_t value = port;
        EXPECT_EQ(static_cast<ssize_t>(sizeof value), ::write(m_portPipe, &value, sizeof value));
    }
    // True once the child's bytes are all in its socket.
    bool WaitSent() {
        pollfd entry{m_sentPipe, POLLIN, 0};
        char byte = 0;
        return ::poll(&entry, 1, kWaitMs) == 1 && ::read(m_sentPipe, &byte, 1) == 1 && byte == 'S';
    }
    bool Kill() {
        if (m_pid <= 0) {
            return false;
        }
        ::kill(m_pid, SIGKILL);
        int status = 0;
        const bool reaped = ::waitpid(m_pid, &status, 0) == m_pid;
        m_pid = -1;
        return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    [[noreturn]] void Run(int portPipe, int sentPipe, pid_t parent) {
        // Later children hold this pipe's writing end too: the parent's
        // death, not the end of the pipe, ends this child.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        int32_t port = 0;
        if (::read(portPipe, &port, sizeof port) != sizeof port) {
            ::_exit(1);
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(1);
        }
        size_t sent = 0;
        while (sent < m_bytes.size()) {
            const ssize_t n = ::send(fd, m_bytes.data() + sent, m_bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                ::_exit(1);
            }
            sent += static_cast<size_t>(n);
        }
        const char byte = 'S';
        if (::write(sentPipe, &byte, 1) != 1) {
            ::_exit(1);
        }
        for (;;) {
            ::pause();
        }
    }

    std::vector<char> m_bytes;
    pid_t m_pid = -1;
    int m_portPipe = -1;
    int m_sentPipe = -1;
};

std::vector<char> SubscribeFrame(int SID, size_t dataBytes) {
    const std::string data(dataBytes, 'x');
    CMirelApiMessage message;
    EXPECT_TRUE(BuildRequestFrame(message, MIRELAPI_MSG_SUBSCRIBE_Q, SID, "Fault.Quotes", MIRELAPI_ASCII,
                                  data.data(), static_cast<int32_t>(data.size())));
    return Bytes(message);
}

std::vector<char> Cut(std::vector<char> bytes, size_t keep) {
    bytes.resize(keep);
    return bytes;
}

std::vector<char> Joined(std::vector<char> a, const std::vector<char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Type 37 plain, then the frame through a deflate stream flushed once, as a
// compressing client writes it.
std::vector<char> CompressedStream(const std::vector<char>& frame) {
    CMirelApiMessage enable;
    EXPECT_TRUE(BuildEnableCompressionFrame(enable));
    std::vector<char> stream = Bytes(enable);
    z_stream deflater{};
    EXPECT_EQ(Z_OK, deflateInit(&deflater, Z_DEFAULT_COMPRESSION));
    std::vector<unsigned char> out(compressBound(static_cast<uLong>(frame.size())) + 64);
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame.data()));
    deflater.avail_in = static_cast<uInt>(frame.size());
    deflater.next_out = out.data();
    deflater.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_OK, deflate(&deflater, Z_SYNC_FLUSH));
    stream.insert(stream.end(), out.data(), out.data() + (out.size() - deflater.avail_out));
    deflateEnd(&deflater);
    return stream;
}

// A real client that submits 8 KiB orders, one a millisecond, until it is
// killed.
TEST(FaultChild, DISABLED_Submitter) {
    if (!faulttest::IsChild("Submitter")) {
        GTEST_SKIP();
    }
    faulttest::ChildClient client;
    ASSERT_NO_FATAL_FAILURE(client.Connect());
    int TID = -1;
    ASSERT_EQ(1, client.api->createTransaction(&TID, 2));
    const std::string order(8192, 'o');
    faulttest::Report("submitting");
    while (!faulttest::ParentClosed(1)) {
        ASSERT_EQ(1, client.api->submit(TID, "Fault.Order", MIRELAPI_ASCII, order.data(),
                                        static_cast<int>(order.size())));
    }
    client.Finish();
}

struct CutCase {
    const char* name;
    std::vector<char> bytes;
};

std::vector<CutCase> Cases() {
    const std::vector<char> small = SubscribeFrame(1, 100);
    const std::vector<char> large = SubscribeFrame(2, 200000);
    const std::vector<char> compressed = CompressedStream(SubscribeFrame(3, 50000));
    return {
        {"inside the length field", Cut(small, 2)},
        {"after the header", Cut(small, 5)},
        {"inside a large body", Cut(large, large.size() / 2)},
        {"inside the second frame", Joined(small, Cut(large, 1000))},
        {"inside a compressed frame", Cut(compressed, compressed.size() / 2)},
    };
}

// A listener of this process, and a client of this process that it must
// serve throughout, subscribed once.
class FaultClientKilled : public ::testing::Test {
protected:
    void StartListenerAndClient() {
        ASSERT_NO_FATAL_FAILURE(serving.Start());
        ASSERT_EQ(1, MirelApi_CreateThreadPool(1, &clientPool));
        ASSERT_EQ(1, MirelApi_CreateAPI(clientPool, &client, &api));
        ASSERT_EQ(1, api->connectService("127.0.0.1", serving.port, 5));
        ASSERT_TRUE(serving.served.WaitFor("onListenerConnection"));
        goodConn = serving.served.Last("onListenerConnection").conn;
        // The listener may see the connection before the client does.
        ASSERT_TRUE(client.WaitFor("onConnectionStatus"));
        ASSERT_EQ(1, api->subscribe(&SID, "Fault.Quotes", MIRELAPI_ASCII, "ACME", 4, 6));
        ASSERT_TRUE(client.WaitFor("onSubscribeResponse"));
    }
    void StopListenerAndClient() {
        EXPECT_EQ(1, api->disconnect());
        EXPECT_EQ(1, MirelApi_DestroyAPI(api));
        serving.Finish();
        EXPECT_EQ(1, MirelApi_DestroyThreadPool(clientPool));
    }

    faulttest::ServingListener serving;
    int clientPool = -1;
    Recorder client;
    CMirelApi* api = nullptr;
    int goodConn = -1;
    int SID = -1;
};

TEST_F(FaultClientKilled, TheListenerLetsEachKilledClientGoAndServesTheOthers) {
    // Forked before the library starts its threads.
    std::vector<CutCase> cases = Cases();
    std::vector<std::unique_ptr<HalfFrameWriter>> writers;
    for (CutCase& c : cases) {
        writers.push_back(std::make_unique<HalfFrameWriter>(c.bytes));
        ASSERT_TRUE(writers.back()->Started()) << c.name;
    }

    ASSERT_NO_FATAL_FAILURE(StartListenerAndClient());
    Recorder& served = serving.served;
    CMirelApiListener* listener = serving.listener;
    CMirelApiThreadPool* threads = serving.threads;
    const int port = serving.port;

    size_t downs = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        writers[i]->Connect(port);
        ASSERT_TRUE(served.WaitFor("onListenerConnection", 2 + 2 * i));
        const int conn = served.UpConnections().back();
        ASSERT_NE(goodConn, conn);
        ASSERT_TRUE(writers[i]->WaitSent());
        ASSERT_TRUE(writers[i]->Kill());

        ++downs;
        ASSERT_TRUE(WaitUntil([&] { return served.DownCount() == downs; }));
        EXPECT_EQ(conn, served.All("onListenerConnection").back().conn);
        EXPECT_TRUE(WaitUntil([&] { return threads->selectorOf(conn) < 0; }));
        EXPECT_EQ(0, listener->notifyData(conn, 1, "Fault.Quotes", MIRELAPI_ASCII, "gone", 4));

        // The other client is still served, both ways.
        const std::string row = std::string("after ") + cases[i].name;
        ASSERT_EQ(1, listener->notifyData(goodConn, SID, "Fault.Quotes", MIRELAPI_ASCII, row.data(),
                                          static_cast<int>(row.size())));
        ASSERT_TRUE(client.WaitFor("onSubscribeData", i + 1));
        EXPECT_EQ(row, client.Last("onSubscribeData").data);
        int again = -1;
        ASSERT_EQ(1, api->subscribe(&again, "Fault.Quotes", MIRELAPI_ASCII, "ACME", 4, 7));
        ASSERT_TRUE(client.WaitFor("onSubscribeResponse", i + 2));
    }
    // The only whole frames the listener received came from the good client,
    // and the one whole frame a killed client wrote first.
    size_t fromKilled = 0;
    for (const Event& e : served.All("onSubscribeRequest")) {
        fromKilled += e.conn != goodConn ? 1 : 0;
    }
    EXPECT_EQ(1u, fromKilled);
    EXPECT_EQ(1u, client.Count("onConnectionStatus"));

    StopListenerAndClient();
}

}  // namespace

namespace {

TEST_F(FaultClientKilled, AClientProcessKilledWhileItSubmitsIsLetGo) {
    ASSERT_NO_FATAL_FAILURE(StartListenerAndClient());
    Recorder& served = serving.served;
    CMirelApiListener* listener = serving.listener;
    CMirelApiThreadPool* threads = serving.threads;
    const int port = serving.port;

    faulttest::ChildProcess submitter;
    ASSERT_TRUE(submitter.Start("Submitter", {{"MIREL_FAULT_PORT", std::to_string(port)}}));
    ASSERT_TRUE(submitter.ReadLine("submitting"));
    ASSERT_TRUE(served.WaitFor("onSubmitRequest", 50));
    const int conn = served.Last("onSubmitRequest").conn;
    ASSERT_NE(goodConn, conn);
    ASSERT_TRUE(submitter.Kill());

    ASSERT_TRUE(WaitUntil([&] { return served.DownCount() == 1; }));
    EXPECT_EQ(conn, served.All("onListenerConnection").back().conn);
    EXPECT_TRUE(WaitUntil([&] { return threads->selectorOf(conn) < 0; }));
    EXPECT_EQ(0, listener->notifyData(conn, 1, "Fault.Quotes", MIRELAPI_ASCII, "gone", 4));
    for (const Event& e : served.All("onSubmitRequest")) {
        EXPECT_EQ(8192, e.bytes) << "only whole orders are handed on";
    }

    ASSERT_EQ(1, listener->notifyData(goodConn, SID, "Fault.Quotes", MIRELAPI_ASCII, "still here", 10));
    ASSERT_TRUE(client.WaitFor("onSubscribeData"));
    EXPECT_EQ("still here", client.Last("onSubscribeData").data);
    EXPECT_EQ(1u, client.Count("onConnectionStatus"));

    StopListenerAndClient();
}

}  // namespace
