// Loopback socket fixtures for tests: a listener on an ephemeral port of
// 127.0.0.1, connected TCP pairs, a port nothing listens on, and a socket
// closed with a reset. Everything stays on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>

#include "kordo/platform.h"

#include <gtest/gtest.h>

#include "kordo/socket.h"

namespace loopback {

inline constexpr const char* kHost = "127.0.0.1";

// The local port of a bound socket, 0 when it cannot be read.
inline int PortOf(Kordo::CSocket& s) {
    sockaddr_in sa{};
    return s.GetIPSockName(&sa) ? ntohs(sa.sin_port) : 0;
}

inline sockaddr_in Address(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kHost, &sa.sin_addr);
    return sa;
}

// Listens on an ephemeral port of 127.0.0.1.
struct Listener {
    Kordo::CSocket sock;
    int port = 0;
    Listener() {
        EXPECT_TRUE(sock.IPListen(0, true, kHost)) << sock.LastError();
        port = PortOf(sock);
        EXPECT_NE(port, 0);
    }
};

// A connected pair: client made by a blocking TCPConnect, server accepted.
struct TcpPair {
    Listener listener;
    Kordo::CSocket client;
    std::unique_ptr<Kordo::CSocket> server;
    TcpPair() {
        EXPECT_EQ(client.TCPConnect(kHost, listener.port, true), Kordo::SOCK_DONE) << client.LastError();
        Kordo::CSocket* accepted = nullptr;
        EXPECT_EQ(listener.sock.Accept(&accepted), Kordo::SOCK_DONE) << listener.sock.LastError();
        server.reset(accepted);
    }
};

// A TCP port that is bound but not listened on, so a connect to it is
// refused; the port stays reserved while the object lives.
struct ClosedPort {
    Kordo::CSocket sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    ClosedPort() {
        const sockaddr_in sa = Address(0);
        EXPECT_EQ(::bind(sock.Handle(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        port = PortOf(sock);
        EXPECT_NE(port, 0);
    }
};

// A listener whose accept queue is full: the system drops new handshakes,
// so a connect to it neither succeeds nor is refused until it gives up.
struct FullListener {
    Listener listener;
    Kordo::CSocket queued[2];
    FullListener() {
        EXPECT_EQ(::listen(listener.sock.Handle(), 1), 0);  // room for two
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(queued[i].TCPConnect(kHost, listener.port, true), Kordo::SOCK_DONE);
            WaitForQueueLength(i + 1);
        }
    }
    // A listening socket reports its accept-queue length as tcpi_unacked.
    void WaitForQueueLength(unsigned n) {
        for (int tries = 0; tries < 2000; ++tries) {
            tcp_info info{};
            socklen_t len = sizeof info;
            if (getsockopt(listener.sock.Handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                info.tcpi_unacked >= n) {
                return;
            }
            Kordo::SleepMs(10);
        }
        ADD_FAILURE() << "accept queue never reached " << n;
    }
};

// Closes s so that the peer sees a reset instead of an orderly end.
inline void CloseWithReset(Kordo::CSocket& s) {
    linger hard{1, 0};
    setsockopt(s.Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    s.Close(true);
}

}  // namespace loopback
