// The sender object: member names, connect and its retrieval port, group
// membership and its callbacks, private data without a channel, and a
// process that exits with live senders.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "halvex_support.h"

using namespace halvex_test;
using HalvexWire::GetU32;

namespace {

// As for receivers, tests destroy the senders they create; the recording handler lives in the
// fixture because senders keep reporting to it during the test.
class HalvexSender : public HalvexTest {
protected:
    // Several connected senders can pass port 0, as the exit test at the end does, but a given
    // port serves one connected sender at a time.
    CHalvexApi_Sender* Create(const char* name, int tcpPort = 0) {
        CHalvexApi_SenderInterface* created = nullptr;
        if (HalvexApi_CreateSender(name, group.c_str(), port, tcpPort, &handler, &created) != 1) {
            return nullptr;
        }
        return static_cast<CHalvexApi_Sender*>(created);
    }

    RecordingSenderHandler handler;
};

// The running number does not restart for a new name, so "other" gets 3. The letter is P here and
// S for receivers.
TEST_F(HalvexSender, MemberNamesAreUnique) {
    CHalvexApi_Sender* first = Create("app");
    CHalvexApi_Sender* second = Create("app");
    CHalvexApi_Sender* third = Create("other");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    const std::string suffix = "_" + std::to_string(getpid()) + "@127.0.0.1";
    EXPECT_EQ(first->memberName(), "app#P1" + suffix);
    EXPECT_EQ(second->memberName(), "app#P2" + suffix);
    EXPECT_EQ(third->memberName(), "other#P3" + suffix);
    for (CHalvexApi_Sender* s : {first, second, third}) {
        EXPECT_EQ(HalvexApi_DestroySender(s), 1);
    }
}

TEST_F(HalvexSender, MemberNamesStayShorterThan255Characters) {
    // "#P1_<pid>@127.0.0.1" follows the application's name.
    const size_t suffix = ("#P1_" + std::to_string(getpid()) + "@127.0.0.1").size();
    // With process id 4321 the suffix has 18 characters: 236 letters make a name of 254, and 237
    // make 255.
    const std::string fits(254 - suffix, 'n');
    const std::string tooLong(255 - suffix, 'n');  // running number 2: a suffix as long
    CHalvexApi_Sender* sender = Create(fits.c_str());
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->memberName().size(), 254u);
    EXPECT_EQ(Create(tooLong.c_str()), nullptr);
    EXPECT_TRUE(trace.Has("Name is too long [CHalvexApi_SenderFactory::create()]", 1));
    EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
}

TEST_F(HalvexSender, ConnectOpensTheRetrievalPortOnce) {
    const int tcpPort = FreePort(SOCK_STREAM);
    CHalvexApi_Sender* sender = Create("conn", tcpPort);
    ASSERT_NE(sender, nullptr);
    // Creating a sender does not open its port; connect() does.
    EXPECT_FALSE(TcpConnects(tcpPort));
    EXPECT_EQ(sender->disconnect(), 0);
    EXPECT_TRUE(trace.Has("has been not connected. [CHalvexApi_Sender::disconnect()]", 1));
    ASSERT_TRUE(ConnectOnLoopback(sender));
    EXPECT_EQ(sender->listeningPort(), tcpPort);
    EXPECT_TRUE(TcpConnects(tcpPort));
    // A second connect() is refused and leaves the connection as it is; the disconnect below still
    // answers 1.
    EXPECT_EQ(sender->connect(), 0);
    EXPECT_TRUE(trace.Has("has been already connected. [CHalvexApi_Sender::connect()]", 1));

    // A second sender on the same port cannot connect.
    CHalvexApi_Sender* clash = Create("clash", tcpPort);
    // Creation succeeds although the port is taken, because the clash shows only when connect()
    // tries to listen.
    ASSERT_NE(clash, nullptr);
    EXPECT_EQ(clash->connect(), 0);
    EXPECT_TRUE(trace.Has("IPListen failed on TCP port[" + std::to_string(tcpPort) + "]", 1));
    // A failed connect() leaves the sender unconnected, so the same object can try again below
    // once the port is free.
    EXPECT_FALSE(clash->isConnected());

    {
        // The inner block drops the lock straight after disconnect(), so it is not held during the
        // port check and the destroy call that follow.
        Kordo::CMutexGuard guard(sender->lock());
        ASSERT_EQ(sender->disconnect(), 1);
    }
    EXPECT_FALSE(TcpConnects(tcpPort));
    ASSERT_TRUE(ConnectOnLoopback(clash)) << "the port is free again";
    EXPECT_EQ(HalvexApi_DestroySender(clash), 1);
    EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
}

// The retrieval port listens on the address the sender announces, not on
// every address of the host: found among the process's own sockets.
TEST_F(HalvexSender, TheRetrievalPortListensOnTheAnnouncedAddressOnly) {
    CHalvexApi_Sender* sender = Create("bound", FreePort(SOCK_STREAM));
    ASSERT_NE(sender, nullptr);
    ASSERT_TRUE(ConnectOnLoopback(sender));
    const int tcpPort = sender->listeningPort();
    std::vector<std::string> listening;
    // On Linux this directory has one entry for each open descriptor of the process, named by its
    // number.
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* entry = readdir(fds)) {
        const int fd = atoi(entry->d_name);
        int accepting = 0;
        // Both lengths are read and overwritten by the socket calls, so they are set again for
        // each descriptor.
        socklen_t length = sizeof accepting;
        sockaddr_in address{};
        socklen_t addressLength = sizeof address;
        // The order matters. The entries "." and ".." would turn into descriptor 0 through atoi;
        // getsockopt fails for what is not a socket; the address is looked at only after
        // getsockname has filled it, and the port only once the family is known to be IPv4.
        if (entry->d_name[0] == '.' || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 ||
            accepting == 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != tcpPort) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        listening.push_back(text);
    }
    closedir(fds);
    EXPECT_EQ(listening, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
}

TEST_F(HalvexSender, JoinGroupReportsTheMembersOnTheCallingThread) {
    // The capture is opened before the join, so the first datagram the sender puts out is not
    // missed.
    McastCapture capture(group, port);
    ASSERT_TRUE(capture.Ok());
    CHalvexApi_Sender* sender = Create("member");
    ASSERT_NE(sender, nullptr);
    ASSERT_TRUE(ConnectOnLoopback(sender));

    ASSERT_EQ(sender->joinGroup("news"), 1);
    // No wait is needed, because the sender reports the members before joinGroup() returns.
    auto calls = handler.Memberships();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].group, "news");
    EXPECT_EQ(calls[0].member, sender->memberName());
    EXPECT_EQ(calls[0].role, HalvexApi_Role_Publisher);
    EXPECT_EQ(calls[0].membership, 1);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(trace.Has("group[news] member[" + sender->memberName() + "] role[1] membership[1]", 2));

    // Joined already: no second 105, but the members are reported again.
    ASSERT_EQ(sender->joinGroup("news"), 1);
    EXPECT_EQ(handler.Memberships().size(), 2u);
    // This message is a marker. Instead of waiting for silence, the test shows by its number that
    // the second join sent nothing: the join took SN 1 and the marker takes SN 2. Another 105
    // would have taken SN 2 and arrived first.
    ASSERT_EQ(sender->publishOnChannel(10000, "x", 1), 1);
    Datagram d;
    ASSERT_TRUE(capture.NextData(d));
    EXPECT_EQ(GetU32(&d[4]), 105u);
    ASSERT_TRUE(capture.NextData(d));
    EXPECT_EQ(GetU32(&d[0]), 2u) << "the second join sent nothing";
    EXPECT_EQ(GetU32(&d[4]), 10000u);

    EXPECT_EQ(sender->leaveGroup("sports"), 0);
    EXPECT_TRUE(trace.Has("You aren't joined to group[sports] [CHalvexApi_Sender::leaveGroup()]", 1));
    EXPECT_EQ(sender->leaveGroup("news"), 1);
    EXPECT_EQ(handler.Memberships().size(), 2u) << "no report of its own leaving";
    // The first leave removed the membership, so the second is refused like that of a group never
    // joined.
    EXPECT_EQ(sender->leaveGroup("news"), 0);
    EXPECT_EQ(sender->joinGroup(nullptr), 0);
    EXPECT_EQ(sender->joinGroup(""), 0);
    EXPECT_EQ(sender->leaveGroup(nullptr), 0);
    EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
}

TEST_F(HalvexSender, NoMembershipCallbacksWhileNotConnected) {
    CHalvexApi_Sender* sender = Create("idle");
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(sender->joinGroup("g"), 1);
    // The same call on a connected sender gives one report at once, so it is the missing
    // connection that keeps the handler silent.
    EXPECT_TRUE(handler.Memberships().empty());
    EXPECT_EQ(sender->lastSN(), 1u) << "the membership is numbered and kept all the same";
    EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
}

TEST_F(HalvexSender, PrivateDataNeedsAKnownReceiver) {
    CHalvexApi_Sender* sender = Create("priv");
    ASSERT_NE(sender, nullptr);
    ASSERT_TRUE(ConnectOnLoopback(sender));
    // 1000 and 10001 lie just outside the range whose ends, 1001 and 10000, pass below. 108 is
    // accepted from a receiver but not from a sender, which has 109 instead.
    for (unsigned type : {1000u, 10001u, 108u, 0u}) {
        trace.Clear();
        EXPECT_EQ(sender->sendPrivateDataToReceiver("r#S1_1@127.0.0.1", type, "x", 1), 0) << type;
        EXPECT_TRUE(trace.Has("Invalid data type. [CHalvexApi_Sender::sendPrivateDataToReceiver()]", 1));
    }
    EXPECT_EQ(sender->sendPrivateDataToReceiver("r", 1001, "x", -1), 0);
    EXPECT_EQ(sender->sendPrivateDataToReceiver("r", 1001, nullptr, 4), 0);
    EXPECT_EQ(sender->sendPrivateDataToReceiver(nullptr, 1001, "x", 1), 0);
    // The limit itself is already too large. The text behind the pointer is far shorter than the
    // length given, so the call has to be refused before any data is read.
    EXPECT_EQ(sender->sendPrivateDataToReceiver("r", 1001, "x", HalvexWire::MAX_TCP_LENGTH), 0);
    EXPECT_TRUE(trace.Has("Message too large", 1));
    // These types pass the check and fail only when the member is looked up; the different trace
    // text proves which step refused them.
    for (unsigned type : {1001u, 10000u, 109u}) {
        trace.Clear();
        EXPECT_EQ(sender->sendPrivateDataToReceiver("r#S1_1@127.0.0.1", type, "x", 1), 0);
        EXPECT_TRUE(trace.Has(
            "Unknown Member[r#S1_1@127.0.0.1] [CHalvexApi_Sender::sendPrivateDataToReceiver()]", 1));
    }
    EXPECT_EQ(sender->lastSN(), 0u) << "private data is never numbered";
    EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
}

TEST_F(HalvexSender, KeepAliveTimeoutIsWholeSecondsOfAtLeastOne) {
    CHalvexApi_Sender* sender = Create("ka");
    ASSERT_NE(sender, nullptr);
    // The value before any call to the setter.
    EXPECT_EQ(sender->keepAliveSeconds(), 30u);
    // Milliseconds are cut down to whole seconds: 2500 gives 2. 10 would give 0 and is raised to
    // 1.
    EXPECT_EQ(sender->setKeepAliveTimeout_ms(2500), 1);
    EXPECT_EQ(sender->keepAliveSeconds(), 2u);
    EXPECT_EQ(sender->setKeepAliveTimeout_ms(10), 1);
    EXPECT_EQ(sender->keepAliveSeconds(), 1u);
    // The trace shows the value passed in, not the one second that is kept.
    EXPECT_TRUE(trace.Has("timeout[10] [CHalvexApi_Sender::setKeepAliveTimeout_ms()]", 3));
    EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
}

// Static destructors run while the library's threads and the senders'
// timers still run; the process must end cleanly all the same.
TEST_F(HalvexSender, ProcessExitsWithLiveSenders) {
    // The child runs this test again from its start, with threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process and must end it. One sender is destroyed just before the
    // exit and the other is left connected, so both states meet the static destructors.
    EXPECT_EXIT(
        {
            CHalvexApi_Sender* plain = Create("live");
            CHalvexApi_Sender* zipped = Create("zipped");
            if (plain == nullptr || zipped == nullptr || zipped->enableCompression() != 1 ||
                !ConnectOnLoopback(plain) || !ConnectOnLoopback(zipped)) {
                // Leaves at once, without static destructors, so a failed setup shows as code 2
                // and is not mistaken for a failed exit.
                _exit(2);
            }
            for (int i = 0; i < 100; ++i) {
                // Both senders, one of them compressing, are given messages right before the exit,
                // so that it does not begin with idle senders.
                plain->publishOnChannel(10000, "p", 1);
                zipped->publishOnChannel(10000, "z", 1);
            }
            HalvexApi_DestroySender(plain);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
