// Fuzz target of a bus receiver's TCP retrieval channel: for every input
// the receiver is told of a sender on 127.0.0.1, as a join request tells
// it, and its channel thread connects to this target, greets it and then
// reads the input as that sender's stream: keep-alive responses, messages
// sent again, private data and monitoring messages, each with its length
// checks, queued to the dispatcher or handed to the application. The input
// goes out once the channel is reported open (a sender that closes before
// that only fails the channel's setup); once the stream ends the channel
// must be reported closed.
//
// The sender is always "publisher@127.0.0.1", so that the seeds can carry
// messages under its name.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus_support.h"
#include "peer_io.h"
#include "receiver.h"
#include "trace_sink.h"

namespace {

constexpr const char* kTarget = "bus_retrieval";
constexpr const char* kSender = "publisher@127.0.0.1";

int SinkBusTrace(int level, const char* category, const char* text) {
    fuzzinput::SinkTrace(level, category, text);
    return 1;
}

struct Channel {
    Channel() : receiver(static_cast<CHalvexApi_Receiver*>(bus.receiver)) {}
    fuzzinput::LoopbackReceiver bus{kTarget, SinkBusTrace};
    fuzzinput::LoopbackServer server;
    CHalvexApi_Receiver* receiver;
};

// Waits for the open report of the channel accepted on fd; false when the
// receiver closed its end first, having given up the channel's setup.
bool WaitOpen(Channel& channel, int fd, int opened, std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
        if (channel.bus.handler.waitForOpened(opened + 1, 5)) {
            return true;
        }
        char hello[512];
        const ssize_t n = ::recv(fd, hello, sizeof hello, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return channel.bus.handler.waitForOpened(opened + 1, 0);
        }
    }
    return false;
}

// The channel's connection, once reported open: what the receiver does on a
// join request of the sender, asked again while the last channel of that
// sender is still being retired, or when a setup failed.
int Connect(Channel& channel) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(fuzzinput::kReportWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const int opened = channel.bus.handler.opened();
        channel.receiver->manageSender(kSender, channel.server.port(), "127.0.0.1");
        const int fd = channel.server.acceptWithin(1);
        if (fd < 0) {
            continue;
        }
        if (WaitOpen(channel, fd, opened, deadline)) {
            return fd;
        }
        // Left visible in the log: a setup that fails on the loopback
        // interface is worth a look, though the receiver may try again.
        std::fprintf(stderr, "%s: the receiver gave up a channel it had connected; connecting again\n",
                     kTarget);
        ::close(fd);
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Channel channel;

    const int closed = channel.bus.handler.closed();
    const int fd = Connect(channel);
    if (fd < 0) {
        fuzzinput::GiveUp(kTarget, "the receiver never opened a channel");
    }
    const std::string stream(reinterpret_cast<const char*>(data), size);
    const bool ended = fuzzinput::Exchange(
        fd, stream, [&](int ms) { return channel.bus.handler.waitForClosed(closed + 1, ms); });
    ::close(fd);
    if (!ended) {
        fuzzinput::GiveUp(kTarget, "the end of the stream was never reported (no channel closed)");
    }
    return 0;
}
