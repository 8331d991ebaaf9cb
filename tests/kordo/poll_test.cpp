// CPollSet and CWakeup on real loopback sockets: readable, writable, a
// refused non-blocking connect, time-outs, wake-ups from another thread, and
// more descriptors than the old 64-socket sets held.
#include "kordo/poll.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kordo/socket.h"
#include "loopback_sockets.h"

using namespace Kordo;
using loopback::kHost;

namespace {

// Waits that should find something get this long limit, so a slow machine does not fail them.
// Waits that should find nothing use 0 or 100 instead.
constexpr unsigned long kWaitMs = 20000;

// The length goes in as the size offered and comes back as the size sent, so the second check
// proves that one call took the whole text. A failed ASSERT here leaves just this helper; the
// calling test runs on.
void SendText(CSocket& s, const std::string& text) {
    int len = static_cast<int>(text.size());
    ASSERT_EQ(s.Send(text.data(), &len), SOCK_DONE);
    ASSERT_EQ(len, static_cast<int>(text.size()));
}

}  // namespace

TEST(Poll, ReadableOnlyOnceDataArrives) {
    loopback::TcpPair pair;
    CPollSet set;
    const int i = set.Add(pair.client.Handle(), CPollSet::READABLE);
    ASSERT_EQ(i, 0);
    // A time-out of 0 looks once and returns, which shows that the set starts with nothing ready.
    EXPECT_EQ(set.Wait(0), 0);
    EXPECT_EQ(set.Ready(i), 0u);
    SendText(*pair.server, "ping");
    ASSERT_EQ(set.Wait(kWaitMs), 1);
    EXPECT_EQ(set.Ready(i), CPollSet::READABLE);
    EXPECT_EQ(set.Fd(i), pair.client.Handle());
    EXPECT_FALSE(set.Woken());
}

TEST(Poll, ConnectedSocketIsWritable) {
    loopback::TcpPair pair;
    CPollSet set;
    set.Add(pair.client.Handle(), CPollSet::READABLE | CPollSet::WRITABLE);
    ASSERT_EQ(set.Wait(kWaitMs), 1);
    // Both events were asked for, but the peer has sent nothing, so the result holds the writable
    // bit alone.
    EXPECT_EQ(set.Ready(0), CPollSet::WRITABLE);
    EXPECT_EQ(set.Error(0), 0);
}

TEST(Poll, RefusedNonBlockingConnectIsAFailure) {
    loopback::ClosedPort closed;
    CSocket client;
    // The refusal must not surface here. The non-blocking call reports that it would block, and
    // the set delivers the outcome later.
    ASSERT_EQ(client.TCPConnect(kHost, closed.port, false), SOCK_WOULD_BLOCK) << client.LastError();
    CPollSet set;
    set.Add(client.Handle(), CPollSet::WRITABLE);
    ASSERT_EQ(set.Wait(kWaitMs), 1);
    // FAILED comes back although WRITABLE was asked for, and without the writable bit, so a caller
    // cannot take a refused connect for a finished one. The reason is read through Error().
    EXPECT_EQ(set.Ready(0), CPollSet::FAILED);
    EXPECT_EQ(set.Error(0), KORDO_WSAECONNREFUSED);
}

TEST(Poll, ConnectThatIsNotAnsweredTimesOut) {
    loopback::FullListener full;
    CSocket client;
    ASSERT_EQ(client.TCPConnect(kHost, full.listener.port, false), SOCK_WOULD_BLOCK);
    CPollSet set;
    set.Add(client.Handle(), CPollSet::WRITABLE);
    EXPECT_EQ(set.Wait(100), 0);
    EXPECT_EQ(set.Ready(0), 0u);
    EXPECT_FALSE(set.Woken());
}

TEST(Poll, PeerCloseAndResetAreReadable) {
    loopback::TcpPair closedPair, resetPair;
    ASSERT_TRUE(closedPair.server->Close(false));
    loopback::CloseWithReset(*resetPair.server);
    // A close and a reset both count as readable, not as FAILED, because a receive would return at
    // once in either case. The receives below then tell the two apart.
    for (CSocket* s : {&closedPair.client, &resetPair.client}) {
        CPollSet set;
        set.Add(s->Handle(), CPollSet::READABLE);
        ASSERT_EQ(set.Wait(kWaitMs), 1);
        EXPECT_EQ(set.Ready(0), CPollSet::READABLE);
    }
    // The wait left the pending reset for the receive to report.
    char buf[8];
    int len = sizeof buf;
    EXPECT_EQ(closedPair.client.Recv(buf, &len), SOCK_PEER_CLOSED);
    len = sizeof buf;
    EXPECT_EQ(resetPair.client.Recv(buf, &len), SOCK_ERROR);
    EXPECT_EQ(resetPair.client.LastError(), KORDO_WSAECONNRESET);
}

TEST(Poll, WakeUpFromAnotherThread) {
    CWakeup wakeup;
    ASSERT_TRUE(wakeup.IsValid()) << wakeup.LastError();
    loopback::TcpPair pair;
    CPollSet set;
    set.Add(pair.client.Handle(), CPollSet::READABLE);
    std::thread waker([&] { EXPECT_TRUE(wakeup.Wake()); });
    // The result holds whether the other thread wakes before or after this wait begins. A lost
    // wake-up would hang the test, since the wait has no limit. The 0 counts ready descriptors,
    // and a wake-up is not one.
    EXPECT_EQ(set.Wait(INFINITE, &wakeup), 0);
    EXPECT_TRUE(set.Woken());
    waker.join();
    // The wake was consumed.
    EXPECT_EQ(set.Wait(0, &wakeup), 0);
    EXPECT_FALSE(set.Woken());
}

TEST(Poll, WakesBeforeTheWaitAreKeptAndNotCounted) {
    CWakeup wakeup;
    CPollSet set;
    EXPECT_TRUE(wakeup.Wake());
    // Two wakes before a wait merge into one: the first wait reports and uses up both, the second
    // finds none.
    EXPECT_TRUE(wakeup.Wake());
    EXPECT_EQ(set.Wait(kWaitMs, &wakeup), 0);
    EXPECT_TRUE(set.Woken());
    EXPECT_EQ(set.Wait(0, &wakeup), 0);
    EXPECT_FALSE(set.Woken());
}

TEST(Poll, ReadyDescriptorAndWakeUpTogether) {
    CWakeup wakeup;
    loopback::TcpPair pair;
    SendText(*pair.server, "x");
    CPollSet set;
    set.Add(pair.client.Handle(), CPollSet::READABLE);
    ASSERT_EQ(set.Wait(kWaitMs), 1);  // the data is there
    wakeup.Wake();
    // The wait above made sure the data had arrived. Without it this wait could return for the
    // wake-up alone, with a count of 0.
    EXPECT_EQ(set.Wait(kWaitMs, &wakeup), 1);
    EXPECT_TRUE(set.Woken());
    EXPECT_EQ(set.Ready(0), CPollSet::READABLE);
}

TEST(Poll, MoreThanSixtyFourDescriptors) {
    constexpr int kCount = 80;
    std::vector<std::unique_ptr<CSocket>> sockets;
    CPollSet set;
    for (int i = 0; i < kCount; ++i) {
        sockets.push_back(std::make_unique<CSocket>());
        ASSERT_TRUE(sockets.back()->CreateLocalUDP(0, kHost, false));
        // Add() hands out indexes from 0 upwards, so i names the same socket in the vector and in
        // the set.
        ASSERT_EQ(set.Add(sockets.back()->Handle(), CPollSet::READABLE), i);
    }
    CSocket sender;
    ASSERT_TRUE(sender.CreateLocalUDP(0, kHost, false));
    // An index above 63 puts the one ready socket beyond the first 64 entries.
    const int target = 70;
    const sockaddr_in to = loopback::Address(loopback::PortOf(*sockets[target]));
    int len = 2;
    ASSERT_EQ(sender.SendTo("hi", &len, &to), SOCK_DONE);
    ASSERT_EQ(set.Wait(kWaitMs), 1);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(set.Ready(i), i == target ? CPollSet::READABLE : 0u) << i;
    }
}

TEST(Poll, ClosedDescriptorIsAFailure) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    CPollSet set;
    // Nothing may open a descriptor between the close and the wait: the system would hand out the
    // same number again and the entry would be valid.
    set.Add(fd, CPollSet::READABLE);
    ASSERT_EQ(set.Wait(kWaitMs), 1);
    EXPECT_EQ(set.Ready(0), CPollSet::FAILED);
    EXPECT_EQ(set.Error(0), KORDO_WSAENOTSOCK);
}

TEST(Poll, BadEntriesAndIndexes) {
    CPollSet set;
    EXPECT_EQ(set.Add(-1, CPollSet::READABLE), -1);
    EXPECT_EQ(set.Add(0, 0), -1);
    // FAILED is a result that the set reports, not an event to ask for. Refused entries are not
    // stored, so the size stays 0.
    EXPECT_EQ(set.Add(0, CPollSet::FAILED), -1);
    EXPECT_EQ(set.Size(), 0);
    // Indexes outside the set give neutral values instead of reading past the entries.
    EXPECT_EQ(set.Ready(-1), 0u);
    EXPECT_EQ(set.Ready(5), 0u);
    EXPECT_EQ(set.Error(5), 0);
    EXPECT_EQ(set.Fd(5), INVALID_SOCKET);
    EXPECT_EQ(set.Wait(0), 0);  // an empty set only waits
    loopback::TcpPair pair;
    set.Add(pair.client.Handle(), CPollSet::WRITABLE);
    // The connected client is writable at once, so the wait below would return 1 if Clear() had
    // left its entry behind.
    set.Clear();
    EXPECT_EQ(set.Size(), 0);
    EXPECT_EQ(set.Wait(0), 0);
}
