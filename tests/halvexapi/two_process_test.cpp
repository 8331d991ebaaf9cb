// A sender in one process and a receiver in another, on the loopback
// interface: every message arrives once and in order, and when the sender's
// process ends, the receiver reports the channel lost on the channel's own
// thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "bus_fixture.h"

using namespace halvex_test;

namespace {

constexpr int COUNT = 3000;
constexpr unsigned DATA_TYPE = 10002;

// One byte through a pipe, waiting at most timeoutMs.
bool ReadByte(int fd, char& byte, int timeoutMs = WAIT_MS) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && read(fd, &byte, 1) == 1;
}
bool WriteAll(int fd, const std::string& text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// The sender's process: tells its member name, waits until the receiver's
// channel is up on both sides, publishes, and ends without disconnecting
// once the parent has everything. The exit code says how far it got.
[[noreturn]] void RunSender(const std::string& group, int port, int toParent, int fromParent) {
    HalvexApi_SetTraceLevel(0);
    if (HalvexApi_Init() != 1 || HalvexApi_SetTcpInterface("127.0.0.1") != 1) {
        _exit(10);
    }
    BusSenderHandler handler;
    CHalvexApi_SenderInterface* created = nullptr;
    if (HalvexApi_CreateSender("far", group.c_str(), port, 0, &handler, &created) != 1) {
        _exit(11);
    }
    auto* sender = static_cast<CHalvexApi_Sender*>(created);
    if (!ConnectOnLoopback(sender) || !WriteAll(toParent, sender->memberName() + "\n")) {
        _exit(12);
    }
    ChannelCall channel;
    char go = 0;
    if (!handler.calls.WaitAnyChannel(1, channel) || !ReadByte(fromParent, go) || go != 'g') {
        _exit(13);
    }
    for (int i = 0; i < COUNT; ++i) {
        const std::string payload = Payload(i);
        if (sender->publishOnChannel(DATA_TYPE, payload.data(), static_cast<unsigned>(payload.size())) != 1) {
            _exit(14);
        }
        if (i % 10 == 9) {
            usleep(1000);
        }
    }
    char done = 0;
    if (!ReadByte(fromParent, done) || done != 'd') {
        _exit(15);
    }
    _exit(0);
}

TEST(HalvexTwoProcess, EveryMessageArrivesAndTheEndOfTheSendersProcessIsALostChannel) {
    const std::string group = RandomGroup();
    const int port = FreePort();
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    // Forked before this process starts the library: the child has no
    // threads to lose, and starts its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toParent[0]);
        close(toChild[1]);
        RunSender(group, port, toParent[1], toChild[0]);
    }
    close(toParent[1]);
    close(toChild[0]);

    std::string senderName;
    char c = 0;
    while (ReadByte(toParent[0], c) && c != '\n') {
        senderName += c;
    }
    ASSERT_FALSE(senderName.empty());
    EXPECT_NE(senderName.find("far#P1_" + std::to_string(child) + "@127.0.0.1"), std::string::npos);

    TraceRecorder::Instance().Clear();
    ASSERT_TRUE(StartLibrary(1));
    BusReceiverHandler handler;
    CHalvexApi_Receiver* receiver = ConnectReceiver("near", group, port, handler);
    ASSERT_NE(receiver, nullptr);
    ASSERT_TRUE(handler.calls.WaitChannel(senderName, 1));
    ASSERT_TRUE(WriteAll(toChild[1], "g"));

    ASSERT_TRUE(handler.calls.WaitData(COUNT)) << handler.calls.DataCount();
    std::vector<int> indexes;
    std::set<std::thread::id> deliveryThreads;
    for (const DataCall& call : handler.calls.Data()) {
        EXPECT_EQ(call.sender, senderName);
        indexes.push_back(IndexOf(call.data));
        deliveryThreads.insert(call.thread);
    }
    std::vector<int> expected(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        expected[static_cast<size_t>(i)] = i;
    }
    EXPECT_EQ(indexes, expected);

    ASSERT_TRUE(WriteAll(toChild[1], "d"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sender exit " << WEXITSTATUS(status);

    ASSERT_TRUE(handler.calls.WaitChannel(senderName, 0));
    const std::vector<ChannelCall> channels = handler.calls.Channels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[1].thread, channels[0].thread);
    EXPECT_EQ(deliveryThreads.count(channels[1].thread), 0u);
    EXPECT_EQ(HalvexApi_DestroyReceiver(receiver), 1);
    close(toParent[0]);
    close(toChild[1]);
}

}  // namespace
