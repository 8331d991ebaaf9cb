// Fuzz target of a bus sender's side of the TCP retrieval channel: a
// connected sender of a group on 127.0.0.1 takes one channel per input on
// its retrieval port, from a receiver that greets it with a hello and then
// sends the input: keep-alive requests, re-requests, group memberships,
// private data and monitoring requests, each read by the channel's thread
// with its length checks. Messages 1 to 3 are stored, so that re-requests
// for them are answered. Once the stream ends the channel must be reported
// closed.
//
// Each input's receiver has a name of its own: a sender refuses a receiver
// whose last channel is still ending.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bus_support.h"
#include "kordo/locks.h"
#include "peer_io.h"
#include "sender.h"
#include "trace_sink.h"
#include "wire.h"

namespace {

constexpr const char* kTarget = "bus_sender_channel";

int SinkBusTrace(int level, const char* category, const char* text) {
    fuzzinput::SinkTrace(level, category, text);
    return 1;
}

// A connected sender whose multicast leaves by the loopback interface only.
struct Sender {
    Sender() {
        fuzzinput::StartBusLibrary(kTarget, SinkBusTrace);
        const std::string group = fuzzinput::RandomGroup();
        const int port = fuzzinput::FreeLoopbackPort(SOCK_DGRAM);
        CHalvexApi_SenderInterface* created = nullptr;
        if (port == 0 || HalvexApi_CreateSender(kTarget, group.c_str(), port, 0, &handler, &created) != 1) {
            fuzzinput::GiveUp(kTarget, "cannot create the sender");
        }
        sender = static_cast<CHalvexApi_Sender*>(created);
        bool connected = false;
        {
            // No join request may leave by another interface in between.
            Kordo::CMutexGuard guard(sender->lock());
            connected = sender->connect() == 1 && sender->addOutgoingInterface("127.0.0.1") == 1;
        }
        tcpPort = sender->listeningPort();
        if (!connected || tcpPort == 0) {
            fuzzinput::GiveUp(kTarget, "cannot connect the sender on 127.0.0.1");
        }
        // Stored messages 1 to 3, for re-requests to find.
        for (const char* text : {"first", "second", "third"}) {
            if (sender->publishOnChannel(10000, text, static_cast<unsigned>(std::strlen(text))) != 1) {
                fuzzinput::GiveUp(kTarget, "cannot publish");
            }
        }
    }
    ~Sender() {
        HalvexApi_DestroySender(sender);
        HalvexApi_Terminate();
    }
    fuzzinput::CheckingSenderHandler handler;
    CHalvexApi_Sender* sender = nullptr;
    int tcpPort = 0;
};

// A blocking connection to 127.0.0.1:port, or -1.
int ConnectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string Hello(const std::string& name) {
    std::string hello(HalvexWire::HEADER_SIZE + 4 + name.size() + 1 + 20, '\0');
    HalvexWire::WriteHello(hello.data(), name.c_str(), name.size() + 1);
    return hello;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Sender sender;
    static unsigned long inputs = 0;

    const int closed = sender.handler.closed();
    const int fd = ConnectTo(sender.tcpPort);
    if (fd < 0) {
        fuzzinput::GiveUp(kTarget, "the sender's retrieval port refused the connection");
    }
    const std::string name = "receiver" + std::to_string(++inputs) + "@127.0.0.1";
    const std::string stream = Hello(name) + std::string(reinterpret_cast<const char*>(data), size);
    const bool ended =
        fuzzinput::Exchange(fd, stream, [&](int ms) { return sender.handler.waitForClosed(closed + 1, ms); });
    ::close(fd);
    if (!ended) {
        fuzzinput::GiveUp(kTarget, "the end of the stream was never reported (no channel closed)");
    }
    return 0;
}
