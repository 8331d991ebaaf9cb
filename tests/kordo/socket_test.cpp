// CSocket on real loopback sockets: TCP streams against peers that close or
// reset, non-blocking results, refused and bounded connects, UDP datagrams,
// truncation, multicast kept on the loopback interface, and bad input.
#include "kordo/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kordo/poll.h"
#include "loopback_sockets.h"

using namespace Kordo;
using loopback::kHost;

namespace {

// This limit is for events that must come. It is reached when a test is about to fail.
constexpr unsigned long kWaitMs = 20000;

// Receives exactly n bytes on a blocking socket.
std::string RecvExactly(CSocket& s, size_t n) {
    // TCP keeps no message borders, so one receive may give any part of what was sent. The loop
    // gathers the parts until n bytes are there.
    std::string got;
    char buf[4096];
    while (got.size() < n) {
        // Asking for no more than what is still missing leaves later bytes in the socket for the
        // next call. For n = 13 the first receive asks for 13 bytes, not 4096.
        int len = static_cast<int>(std::min(sizeof buf, n - got.size()));
        const SockMethRes_t r = s.Recv(buf, &len);
        // An early close by the peer ends the loop too. The short text is still returned, so the
        // caller's comparison fails as well. ADD_FAILURE is used because the ASSERT macros need a
        // function that returns void.
        if (r != SOCK_DONE) {
            ADD_FAILURE() << "Recv gave " << r << " error " << s.LastError();
            break;
        }
        got.append(buf, static_cast<size_t>(len));
    }
    return got;
}

void SendAll(CSocket& s, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // Each call offers all that is left and gets back in len how much was taken, so a partial
        // send continues from the right place.
        int len = static_cast<int>(data.size() - sent);
        ASSERT_EQ(s.Send(data.data() + sent, &len), SOCK_DONE) << s.LastError();
        sent += static_cast<size_t>(len);
    }
}

// For a listening socket, readable means that a connection is waiting to be accepted. A time-out
// gives false.
bool WaitReadable(CSocket& s) {
    CPollSet set;
    set.Add(s.Handle(), CPollSet::READABLE);
    return set.Wait(kWaitMs) == 1;
}

}  // namespace

TEST(SocketTcp, SendAndReceiveBothWays) {
    loopback::TcpPair pair;
    ASSERT_TRUE(pair.server);
    SendAll(pair.client, "hello, server");
    EXPECT_EQ(RecvExactly(*pair.server, 13), "hello, server");
    const std::string big(300000, 'x');  // more than one send buffer's worth
    // The send needs its own thread. If the data does not fit into the socket buffers, a blocking
    // send waits for the peer to read, and on one thread nobody would.
    std::thread writer([&] { SendAll(*pair.server, big); });
    EXPECT_EQ(RecvExactly(pair.client, big.size()), big);
    writer.join();
}

TEST(SocketTcp, HostNameIsResolved) {
    loopback::Listener listener;
    CSocket client;
    // Nobody accepts here. The system completes the handshake for a listening socket by itself, so
    // a blocking connect still succeeds.
    ASSERT_EQ(client.TCPConnect("localhost", listener.port, true), SOCK_DONE) << client.LastError();
}

TEST(SocketTcp, PeerCloseIsReportedWithLengthZeroAndNoError) {
    loopback::TcpPair pair;
    ASSERT_TRUE(pair.server->Close(false));
    char buf[16];
    int len = sizeof buf;
    // An orderly close has its own result and leaves the error at 0, which lets a caller tell the
    // end of the stream from a failure without looking at the length.
    EXPECT_EQ(pair.client.Recv(buf, &len), SOCK_PEER_CLOSED);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(pair.client.LastError(), 0);
}

TEST(SocketTcp, PeerResetIsReportedAs10054AndSendsRaiseNoSignal) {
    loopback::TcpPair pair;
    loopback::CloseWithReset(*pair.server);
    char buf[16];
    int len = sizeof buf;
    EXPECT_EQ(pair.client.Recv(buf, &len), SOCK_ERROR);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(pair.client.LastError(), KORDO_WSAECONNRESET);
    // The static call gives the same code as the object does, read straight after the failing
    // receive.
    EXPECT_EQ(CSocket::GetLastError(), KORDO_WSAECONNRESET);
    // A send on the dead connection fails; without MSG_NOSIGNAL it would
    // end the process with SIGPIPE.
    int n = 4;
    EXPECT_EQ(pair.client.Send("data", &n), SOCK_ERROR);
    EXPECT_EQ(n, 0);
    // The receive has already collected the reset, so the system now fails the send with EPIPE.
    // The socket translation maps EPIPE and ECONNRESET to the same 10054, and callers see one code
    // for a dead connection.
    EXPECT_EQ(pair.client.LastError(), KORDO_WSAECONNRESET);
}

TEST(SocketTcp, NonBlockingReceiveWithoutDataWouldBlock) {
    loopback::TcpPair pair;
    ASSERT_TRUE(pair.client.SetBlockingMode(false));
    char buf[16];
    int len = sizeof buf;
    EXPECT_EQ(pair.client.Recv(buf, &len), SOCK_WOULD_BLOCK);
    // The length is set to 0 although 16 went in, so a caller that uses it without checking the
    // result reads no stale bytes.
    EXPECT_EQ(len, 0);
    EXPECT_EQ(pair.client.LastError(), KORDO_WSAEWOULDBLOCK);
    EXPECT_TRUE(CSocket::IsEWouldBlock(pair.client.LastError()));
    EXPECT_EQ(CSocket::GetLastError(), KORDO_WSAEWOULDBLOCK);
    // Back in blocking mode the same socket waits for the data.
    ASSERT_TRUE(pair.client.SetBlockingMode(true));
    // Had the mode not been switched back, the receive below could report that it would block
    // instead of waiting.
    SendAll(*pair.server, "late");
    EXPECT_EQ(RecvExactly(pair.client, 4), "late");
}

TEST(SocketTcp, NonBlockingSendFillsUpAndWouldBlock) {
    loopback::TcpPair pair;
    ASSERT_TRUE(pair.client.SetBlockingMode(false));
    const std::vector<char> chunk(65536, 'y');
    SockMethRes_t r = SOCK_DONE;
    // The peer does not read, so the buffers on both sides must fill up in the end. The count
    // keeps a socket that accepts everything from looping forever: it would leave with SOCK_DONE
    // and fail the check after the loop.
    for (int i = 0; i < 100000 && r == SOCK_DONE; ++i) {
        int len = static_cast<int>(chunk.size());
        r = pair.client.Send(chunk.data(), &len);
        if (r == SOCK_WOULD_BLOCK) {
            // Would-block means that nothing of this chunk was taken, so the caller may offer the
            // same chunk again in full.
            EXPECT_EQ(len, 0);
        }
    }
    EXPECT_EQ(r, SOCK_WOULD_BLOCK);
    EXPECT_EQ(pair.client.LastError(), KORDO_WSAEWOULDBLOCK);
}

TEST(SocketTcp, NonBlockingConnectWouldBlockUntilMade) {
    loopback::Listener listener;
    CSocket client;
    const SockMethRes_t r = client.TCPConnect(kHost, listener.port, false);
    // Loopback connects can finish at once, so both results are right. The wait is needed just
    // when the connect is still under way.
    ASSERT_TRUE(r == SOCK_WOULD_BLOCK || r == SOCK_DONE) << r;
    if (r == SOCK_WOULD_BLOCK) {
        EXPECT_EQ(client.LastError(), KORDO_WSAEWOULDBLOCK);
        CPollSet set;
        set.Add(client.Handle(), CPollSet::WRITABLE);
        ASSERT_EQ(set.Wait(kWaitMs), 1);
        // WRITABLE without FAILED is the sign that the connect was made. A refused one would show
        // FAILED here.
        EXPECT_EQ(set.Ready(0), CPollSet::WRITABLE);
    }
    CSocket* accepted = nullptr;
    ASSERT_EQ(listener.sock.Accept(&accepted), SOCK_DONE);
    // Accept() hands over a new object that the caller must delete.
    std::unique_ptr<CSocket> server(accepted);
    SendAll(client, "ok");
    EXPECT_EQ(RecvExactly(*server, 2), "ok");
}

TEST(SocketTcp, ConnectToClosedPortIsRefused) {
    loopback::ClosedPort closed;
    CSocket client;
    // In blocking mode the refusal is the result of the call itself. In non-blocking mode the same
    // refusal comes later, through a poll set.
    EXPECT_EQ(client.TCPConnect(kHost, closed.port, true), SOCK_CONNECT_FAILED);
    EXPECT_EQ(client.LastError(), KORDO_WSAECONNREFUSED);
}

TEST(SocketTcp, BlockingConnectEndsAtItsTimeOut) {
    loopback::FullListener full;
    CSocket late;
    // The fourth argument is the time limit in this form of the call. In the longer form with a
    // local host it is the local port, so the two are easily mixed up.
    EXPECT_EQ(late.TCPConnect(kHost, full.listener.port, true, 300), SOCK_CONNECT_FAILED);
    EXPECT_EQ(late.LastError(), KORDO_WSAETIMEDOUT);
    // The socket is left in blocking mode, as asked.
    EXPECT_EQ(fcntl(late.Handle(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(SocketTcp, LocalBindBeforeConnect) {
    loopback::Listener listener;
    CSocket client;
    // Local port 0 lets the system choose a free one, which the next check reads back as a number
    // other than 0.
    ASSERT_EQ(client.TCPConnect(kHost, listener.port, true, 0, kHost, true), SOCK_DONE) << client.LastError();
    EXPECT_NE(loopback::PortOf(client), 0);
    loopback::Listener busy;
    CSocket other;
    // The local port already belongs to a listener and reuse is off, so the call fails at the
    // bind. That has its own result, distinct from a failed connect, although the remote port is
    // open.
    EXPECT_EQ(other.TCPConnect(kHost, listener.port, true, busy.port, kHost, false), SOCK_BIND_FAILED);
    EXPECT_EQ(other.LastError(), KORDO_WSAEADDRINUSE);
}

TEST(SocketTcp, AcceptWithNullOutputAcceptsNothing) {
    loopback::Listener listener;
    CSocket client;
    ASSERT_EQ(client.TCPConnect(kHost, listener.port, true), SOCK_DONE);
    // The missing output is refused before a connection is taken from the queue. Taking it first
    // would lose the connection, since nobody could be given the object.
    EXPECT_EQ(listener.sock.Accept(nullptr), SOCK_ERROR);
    EXPECT_EQ(listener.sock.LastError(), KORDO_WSAEINVAL);
    CSocket* accepted = nullptr;
    ASSERT_EQ(listener.sock.Accept(&accepted), SOCK_DONE);  // still pending
    delete accepted;
}

TEST(SocketTcp, AcceptedSocketsTakeTheListenersMode) {
    loopback::Listener listener;
    CSocket c1, c2;
    ASSERT_EQ(c1.TCPConnect(kHost, listener.port, true), SOCK_DONE);
    CSocket* accepted = nullptr;
    ASSERT_EQ(listener.sock.Accept(&accepted), SOCK_DONE);
    // Ownership moves here because the same pointer variable is passed to Accept() again below.
    std::unique_ptr<CSocket> blocking(accepted);
    // The listener is in blocking mode, so the non-blocking flag must be clear on the new socket.
    EXPECT_EQ(fcntl(blocking->Handle(), F_GETFL) & O_NONBLOCK, 0);

    ASSERT_TRUE(listener.sock.SetBlockingMode(false));
    EXPECT_EQ(listener.sock.Accept(&accepted), SOCK_WOULD_BLOCK);
    // The variable still held the first socket, which is owned elsewhere. Clearing it on failure
    // keeps a caller from taking that old pointer for a new connection and deleting it twice.
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(listener.sock.LastError(), KORDO_WSAEWOULDBLOCK);
    ASSERT_EQ(c2.TCPConnect(kHost, listener.port, true), SOCK_DONE);
    // The listener no longer waits by itself, so the test waits until the connection is ready to
    // be accepted.
    ASSERT_TRUE(WaitReadable(listener.sock));
    ASSERT_EQ(listener.sock.Accept(&accepted), SOCK_DONE);
    std::unique_ptr<CSocket> nonBlocking(accepted);
    char buf[4];
    int len = sizeof buf;
    // No data was sent, so would-block proves the mode. On Linux an accepted socket does not
    // inherit the non-blocking flag, so it has to be set on purpose; without that this receive
    // would hang.
    EXPECT_EQ(nonBlocking->Recv(buf, &len), SOCK_WOULD_BLOCK);
}

TEST(SocketTcp, ListenOnAPortInUseFails) {
    loopback::Listener first;
    // Address reuse does not let two sockets listen on one port. The first listener has the option
    // set, as checked after the loop, so the second pass covers reuse on both sides.
    for (bool reuse : {false, true}) {
        CSocket second;
        EXPECT_FALSE(second.IPListen(first.port, reuse, kHost));
        EXPECT_EQ(second.LastError(), KORDO_WSAEADDRINUSE);
    }
    EXPECT_TRUE(first.sock.GetBoolSockOpt(SO_REUSEADDR));
}

TEST(SocketTcp, CloseTwiceAndWithoutShutdown) {
    loopback::TcpPair pair;
    EXPECT_TRUE(pair.client.Close(true));
    EXPECT_FALSE(pair.client.IsValid());
    EXPECT_EQ(pair.client.Handle(), INVALID_SOCKET);
    // Closing an already closed socket succeeds and records no error, so clean-up code may call it
    // without checking first.
    EXPECT_TRUE(pair.client.Close(false));
    EXPECT_EQ(pair.client.LastError(), 0);
}

TEST(SocketTcp, OptionsAreSetAndRead) {
    loopback::TcpPair pair;
    EXPECT_TRUE(pair.client.SetTCPNoDelay(true));
    EXPECT_TRUE(pair.client.SetBoolSockOpt(SO_KEEPALIVE, true));
    EXPECT_TRUE(pair.client.GetBoolSockOpt(SO_KEEPALIVE));
    EXPECT_TRUE(pair.client.SetBoolSockOpt(SO_KEEPALIVE, false));
    EXPECT_FALSE(pair.client.GetBoolSockOpt(SO_KEEPALIVE));
    EXPECT_TRUE(pair.client.SetRecvBufSize(65536));
    EXPECT_TRUE(pair.client.SetSendBufSize(65536));
    // The check is "at least" because the system may grant more than was asked for.
    EXPECT_GE(pair.client.GetIntSockOpt(SO_RCVBUF), 65536);  // the system doubles it
    EXPECT_EQ(pair.client.GetIntSockOpt(SO_TYPE), SOCK_STREAM);
}

// One thread sends while another receives on the same object, as the
// connection threads of the libraries do.
TEST(SocketTcp, ConcurrentSendAndReceiveOnOneObject) {
    loopback::TcpPair pair;
    const std::string data(200000, 'z');
    // The echo collects all the data before it answers, so the reader can be waiting on the client
    // while the main thread is still sending on it.
    std::thread echo([&] {
        const std::string got = RecvExactly(*pair.server, data.size());
        SendAll(*pair.server, got);
    });
    std::thread reader([&] { EXPECT_EQ(RecvExactly(pair.client, data.size()), data); });
    SendAll(pair.client, data);
    // The reader can finish only after the echo has sent everything back. Both threads use locals
    // of this test and must be joined before it returns.
    reader.join();
    echo.join();
}

// A receive that would block says so while another thread sends on the same
// object: each call's result comes from its own error, never from one the
// other thread has just recorded or cleared.
TEST(SocketTcp, WouldBlockReceiveStaysWouldBlockWhileAnotherThreadSends) {
    loopback::TcpPair pair;
    // Only the client side is non-blocking. The server end keeps waiting for data in the drain
    // thread.
    ASSERT_TRUE(pair.client.SetBlockingMode(false));
    std::atomic<bool> stop{false};
    // Emptying the server end keeps room in the buffers, so the sender goes on making real sends
    // instead of soon being stuck at would-block.
    std::thread drain([&] {
        char buf[65536];
        while (!stop.load()) {
            int len = sizeof buf;
            if (pair.server->Recv(buf, &len) != SOCK_DONE) {
                break;
            }
        }
    });
    std::thread sender([&] {
        while (!stop.load()) {
            int len = 1;
            // The result is ignored on purpose. These calls exist to record and clear errors on
            // the shared object while the main thread receives.
            pair.client.Send("s", &len);
        }
    });
    int errors = 0;
    for (int i = 0; i < 200000; ++i) {
        char buf[16];
        int len = sizeof buf;
        const SockMethRes_t r = pair.client.Recv(buf, &len);
        // The server sends nothing, so would-block is the one right answer in all 200000 rounds.
        errors += r == SOCK_WOULD_BLOCK ? 0 : 1;
    }
    // The order matters: the flag stops both loops, the sender is joined while the connection is
    // still up, and then the shutdown frees a drain that may be waiting for data that will not
    // come.
    stop.store(true);
    sender.join();
    ::shutdown(pair.client.Handle(), SHUT_RDWR);  // ends the drain's wait
    drain.join();
    EXPECT_EQ(errors, 0);
}

TEST(SocketUdp, DatagramsWithSenderAndEmptyOnes) {
    CSocket receiver, sender;
    ASSERT_TRUE(receiver.CreateLocalUDP(0, kHost, false));
    ASSERT_TRUE(sender.CreateLocalUDP(0, kHost, false));
    const sockaddr_in to = loopback::Address(loopback::PortOf(receiver));

    int len = 5;
    ASSERT_EQ(sender.SendTo("hello", &len, &to), SOCK_DONE);
    EXPECT_EQ(len, 5);
    char buf[64];
    sockaddr_in from{};
    len = sizeof buf;
    ASSERT_EQ(receiver.RecvFrom(buf, &len, &from), SOCK_DONE) << receiver.LastError();
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "hello");
    EXPECT_EQ(ntohs(from.sin_port), loopback::PortOf(sender));
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    // An empty datagram is a real message. It must arrive as SOCK_DONE with length 0, whereas on a
    // stream length 0 comes with SOCK_PEER_CLOSED.
    len = 0;
    ASSERT_EQ(sender.SendTo(buf, &len, &to), SOCK_DONE);
    len = sizeof buf;
    EXPECT_EQ(receiver.RecvFrom(buf, &len, &from), SOCK_DONE);
    EXPECT_EQ(len, 0);

    ASSERT_TRUE(receiver.SetBlockingMode(false));
    len = sizeof buf;
    EXPECT_EQ(receiver.RecvFrom(buf, &len, &from), SOCK_WOULD_BLOCK);
    EXPECT_EQ(receiver.LastError(), KORDO_WSAEWOULDBLOCK);
}

TEST(SocketUdp, ConnectedDatagramSocket) {
    CSocket receiver, sender;
    ASSERT_TRUE(receiver.CreateLocalUDP(0, kHost, false));
    ASSERT_TRUE(sender.CreateLocalUDP(0, kHost, false));
    // This fixes the destination, so the plain Send() below needs no address.
    ASSERT_EQ(sender.SetUDPDestAddress(kHost, loopback::PortOf(receiver)), SOCK_DONE);
    int len = 3;
    ASSERT_EQ(sender.Send("abc", &len), SOCK_DONE);
    char buf[16];
    len = sizeof buf;
    ASSERT_EQ(receiver.Recv(buf, &len), SOCK_DONE);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "abc");
}

TEST(SocketUdp, TruncatedDatagramIsAnErrorAndDropped) {
    CSocket receiver, sender;
    ASSERT_TRUE(receiver.CreateLocalUDP(0, kHost, false));
    ASSERT_TRUE(sender.CreateLocalUDP(0, kHost, false));
    const sockaddr_in to = loopback::Address(loopback::PortOf(receiver));
    const std::string big(100, 'b');
    // Two datagrams of 100 bytes are queued so that RecvFrom() and Recv() each meet one that is
    // too long for the 10-byte buffer.
    for (int i = 0; i < 2; ++i) {
        int len = static_cast<int>(big.size());
        ASSERT_EQ(sender.SendTo(big.data(), &len, &to), SOCK_DONE);
    }
    int len = 5;
    ASSERT_EQ(sender.SendTo("whole", &len, &to), SOCK_DONE);

    char small[10];
    sockaddr_in from{};
    len = sizeof small;
    EXPECT_EQ(receiver.RecvFrom(small, &len, &from), SOCK_ERROR);
    // The length is 0, not 10, so the part that did fit cannot be mistaken for a whole message.
    EXPECT_EQ(len, 0);
    EXPECT_EQ(receiver.LastError(), KORDO_WSAEMSGSIZE);
    len = sizeof small;
    EXPECT_EQ(receiver.Recv(small, &len), SOCK_ERROR);
    EXPECT_EQ(receiver.LastError(), KORDO_WSAEMSGSIZE);
    // The cut datagrams are gone; the next one arrives whole.
    len = sizeof small;
    ASSERT_EQ(receiver.RecvFrom(small, &len, &from), SOCK_DONE);
    EXPECT_EQ(std::string(small, static_cast<size_t>(len)), "whole");
}

// Multicast stays on the loopback interface: the sender leaves by 127.0.0.1
// and the receiver joins on 127.0.0.1.
TEST(SocketMulticast, SentAndJoinedOnLoopbackOnly) {
    const char* group = "239.255.77.41";
    CSocket receiver;
    // Port 0 lets the system choose, and the sender and the bystander use the number read back.
    // Reuse must be on, because the bystander binds the same port later.
    ASSERT_TRUE(receiver.CreateLocalMCastUDP(0, group, kHost, true)) << receiver.LastError();
    const int port = loopback::PortOf(receiver);
    ASSERT_TRUE(receiver.JoinMCastGroup(group, kHost)) << receiver.LastError();
    // A socket on the same port that did not join receives none of it.
    CSocket bystander;
    // On Linux a socket bound to the wildcard address is by default also handed groups that other
    // sockets on the host joined. An empty bystander shows that this does not happen here.
    ASSERT_TRUE(bystander.CreateLocalUDP(port, nullptr, true));
    ASSERT_TRUE(bystander.SetBlockingMode(false));

    CSocket sender;
    ASSERT_TRUE(sender.CreateLocalUDP(0, kHost, false));
    // The interface is chosen before the first send, or the routing table would decide where the
    // datagrams leave.
    ASSERT_TRUE(sender.SetMCastInterface(kHost));
    ASSERT_TRUE(sender.SetMCastTTL(1));
    ASSERT_EQ(sender.SetUDPDestAddress(group, port), SOCK_DONE);
    char buf[64];
    sockaddr_in from{};
    for (const std::string text : {"first", "second"}) {
        int len = static_cast<int>(text.size());
        ASSERT_EQ(sender.Send(text.data(), &len), SOCK_DONE) << sender.LastError();
        len = sizeof buf;
        ASSERT_EQ(receiver.RecvFrom(buf, &len, &from), SOCK_DONE) << receiver.LastError();
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), text);
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
    int len = sizeof buf;
    // The receiver has both datagrams by now, so would-block means that none was delivered here,
    // not that they are late.
    EXPECT_EQ(bystander.RecvFrom(buf, &len, &from), SOCK_WOULD_BLOCK);

    EXPECT_TRUE(receiver.LeaveMCastGroup(group, kHost));
    EXPECT_FALSE(receiver.LeaveMCastGroup(group, kHost));  // no longer a member
}

TEST(SocketMulticast, GroupsMustBeMulticastAddresses) {
    CSocket s;
    ASSERT_TRUE(s.CreateLocalUDP(0, kHost, true));
    for (const char* bad : {static_cast<const char*>(nullptr), "127.0.0.1", "not an address", "239.255.1"}) {
        EXPECT_FALSE(s.JoinMCastGroup(bad, kHost)) << (bad ? bad : "null");
        EXPECT_EQ(s.LastError(), KORDO_WSAEINVAL);
    }
    // The group is valid here; the interface is what must be refused.
    EXPECT_FALSE(s.JoinMCastGroup("239.255.77.42", "no interface"));
    CSocket r;
    EXPECT_FALSE(r.CreateLocalMCastUDP(0, "127.0.0.2", kHost, true));
    EXPECT_EQ(r.LastError(), KORDO_WSAEINVAL);
    EXPECT_FALSE(s.SetMCastInterface(nullptr));
    // The hop limit is one byte in the IP header, so -1 and 256 are the nearest values outside its
    // range of 0 to 255.
    EXPECT_FALSE(s.SetMCastTTL(-1));
    EXPECT_FALSE(s.SetMCastTTL(256));
}

TEST(SocketBadInput, TransfersRefuseBadBuffersAndSizes) {
    loopback::TcpPair pair;
    char buf[8];
    struct Case {
        char* buf;
        int len;
    };
    // A receive of size 0 is refused along with negative ones. A stream would answer it with 0
    // bytes, which looks like a close by the peer.
    for (const Case c : {Case{nullptr, 8}, Case{buf, 0}, Case{buf, -1}, Case{buf, INT_MIN}}) {
        int len = c.len;
        EXPECT_EQ(pair.client.Recv(c.buf, &len), SOCK_ERROR);
        EXPECT_EQ(len, 0);
        EXPECT_EQ(pair.client.LastError(), KORDO_WSAEINVAL);
        // The failed call has set the length to 0, so the bad value is put back before the next
        // call.
        len = c.len;
        sockaddr_in from{};
        EXPECT_EQ(pair.client.RecvFrom(c.buf, &len, &from), SOCK_ERROR);
        EXPECT_EQ(len, 0);
    }
    EXPECT_EQ(pair.client.Recv(buf, nullptr), SOCK_ERROR);
    EXPECT_EQ(pair.client.RecvFrom(buf, nullptr, nullptr), SOCK_ERROR);
    // Size 0 is not in this list, because sending an empty datagram is allowed.
    for (const Case c : {Case{nullptr, 8}, Case{buf, -1}}) {
        int len = c.len;
        EXPECT_EQ(pair.client.Send(c.buf, &len), SOCK_ERROR);
        EXPECT_EQ(len, 0);
        EXPECT_EQ(pair.client.LastError(), KORDO_WSAEINVAL);
    }
    EXPECT_EQ(pair.client.Send(buf, nullptr), SOCK_ERROR);
    int len = 1;
    // A missing address is refused even on this connected socket; it does not fall back to the
    // peer.
    EXPECT_EQ(pair.client.SendTo(buf, &len, nullptr), SOCK_ERROR);
    EXPECT_EQ(len, 0);
    // A refused receive leaves the connection as it was.
    SendAll(*pair.server, "still");
    EXPECT_EQ(RecvExactly(pair.client, 5), "still");
}

TEST(SocketBadInput, ArgumentsOutOfRange) {
    CSocket s;
    // A missing host counts as a name that could not be resolved, while the bad ports below count
    // as failed connects.
    EXPECT_EQ(s.TCPConnect(nullptr, 80, true), SOCK_HOST_NOT_RESOLVED);
    EXPECT_EQ(s.LastError(), KORDO_WSAHOST_NOT_FOUND);
    // The port must be checked before it is cut to 16 bits: 70000 would become 4464, a valid port
    // that nobody asked for.
    EXPECT_EQ(s.TCPConnect(kHost, 70000, true), SOCK_CONNECT_FAILED);
    EXPECT_EQ(s.LastError(), KORDO_WSAEINVAL);
    EXPECT_EQ(s.TCPConnect(kHost, -1, true), SOCK_CONNECT_FAILED);
    CSocket b;
    // A bad local port is reported as a bind failure, which tells it from a bad remote port.
    EXPECT_EQ(b.TCPConnect(kHost, 1, true, 70000, kHost, false), SOCK_BIND_FAILED);
    EXPECT_EQ(b.LastError(), KORDO_WSAEINVAL);
    CSocket l;
    // Cut to 16 bits, 65536 would be 0, and the listener would open on a port of the system's
    // choice.
    EXPECT_FALSE(l.IPListen(65536, true, kHost));
    EXPECT_EQ(l.LastError(), KORDO_WSAEINVAL);
    CSocket u;
    EXPECT_FALSE(u.CreateLocalUDP(-5, kHost, true));
    EXPECT_EQ(u.LastError(), KORDO_WSAEINVAL);
    EXPECT_EQ(u.SetUDPDestAddress(nullptr, 1), SOCK_HOST_NOT_RESOLVED);
    EXPECT_EQ(u.SetUDPDestAddress(kHost, 99999), SOCK_CONNECT_FAILED);
    // The system takes buffer sizes as int. INT_MAX + 1 would not fit, so larger values are
    // refused instead of being narrowed.
    for (long size : {0L, -1L, static_cast<long>(INT_MAX) + 1, LONG_MAX}) {
        EXPECT_FALSE(u.SetRecvBufSize(size));
        EXPECT_EQ(u.LastError(), KORDO_WSAEINVAL);
        EXPECT_FALSE(u.SetSendBufSize(size));
    }
    EXPECT_FALSE(u.GetIPSockName(nullptr));
}

TEST(SocketBadInput, OperationsWithoutASocket) {
    CSocket none;
    EXPECT_FALSE(none.IsValid());
    char buf[8];
    int len = sizeof buf;
    EXPECT_EQ(none.Recv(buf, &len), SOCK_ERROR);
    EXPECT_EQ(none.LastError(), KORDO_WSAENOTSOCK);
    len = sizeof buf;
    EXPECT_EQ(none.Send(buf, &len), SOCK_ERROR);
    EXPECT_FALSE(none.SetTCPNoDelay(true));
    EXPECT_FALSE(none.SetBlockingMode(false));
    // A failed read of an option gives 0, so the value alone does not tell a failure from an
    // option that is 0.
    EXPECT_EQ(none.GetIntSockOpt(SO_TYPE), 0);
    // The pointer starts as a value other than null to show that Accept() clears it even when
    // there is no socket to accept on.
    CSocket* accepted = reinterpret_cast<CSocket*>(1);
    EXPECT_EQ(none.Accept(&accepted), SOCK_ERROR);
    EXPECT_EQ(accepted, nullptr);
    EXPECT_TRUE(none.Close(false));
}

TEST(SocketHost, HostNameAndLocalAddress) {
    utsname names;
    ASSERT_EQ(uname(&names), 0);
    char name[256];
    ASSERT_EQ(CSocket::GetHostName(name, sizeof name), 0);
    EXPECT_STREQ(name, names.nodename);
    // Two bytes hold one character and the NUL. The name is cut, still ended, and the call says so
    // by its error code.
    char cut[2];
    EXPECT_EQ(CSocket::GetHostName(cut, sizeof cut), KORDO_WSAEFAULT);
    EXPECT_EQ(cut[0], names.nodename[0]);
    EXPECT_EQ(cut[1], '\0');

    char addr[64];
    ASSERT_EQ(CSocket::GetLocalIPAddress(addr, sizeof addr), 0);
    in_addr parsed;
    EXPECT_EQ(inet_pton(AF_INET, addr, &parsed), 1) << addr;
    const size_t full = strlen(addr);
    char small[8];
    if (full + 1 > sizeof small) {
        EXPECT_EQ(CSocket::GetLocalIPAddress(small, sizeof small), -1);
        EXPECT_EQ(std::string(small), std::string(addr, sizeof small - 1));
    }
}

TEST(SocketHost, BadBuffersAreRefusedAndNotWritten) {
    char buf[4] = {'k', 'e', 'e', 'p'};
    // With no room even for a NUL the buffer must stay untouched, unlike the cut results for small
    // buffers. The text "keep" has no NUL of its own, so it is compared by length below.
    for (int len : {0, -1, INT_MIN}) {
        EXPECT_EQ(CSocket::GetHostName(buf, len), -1);
        EXPECT_EQ(CSocket::GetLocalIPAddress(buf, len), -1);
    }
    EXPECT_EQ(std::string(buf, 4), "keep");
    EXPECT_EQ(CSocket::GetHostName(nullptr, 16), -1);
    EXPECT_EQ(CSocket::GetLocalIPAddress(nullptr, 16), -1);
}
