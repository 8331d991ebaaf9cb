// Publish throughput of one sender, in messages per second, for 100- and
// 1000-byte messages: plain ('U', one datagram each), aggregated (envelopes
// of up to 10,239 bytes) and compressed ('C'), beside the floor: the same
// plain datagrams sent again in a loop on the same socket, without numbering,
// storing or building them. Everything goes to a group on the loopback
// interface, with no member joined.
//
//     halvex_publish_bench [messages per run]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "halvexapi/halvexapi.h"
#include "kordo/locks.h"
#include "sender.h"

namespace {

// Callbacks that do nothing, so no handler work mixes into the measured rates. Run keeps the
// handler on its stack and hands the sender its address, so the sender must be destroyed before
// Run returns.
class QuietHandler : public CHalvexApi_SenderEventHandler {
public:
    int onGroupMembership(const char*, const char*, HalvexApi_Role_t, int) override { return 0; }
    int onChannelMembership(const char*, HalvexApi_Role_t, int) override { return 0; }
    int onPrivateData(const char*, int, const void*, int) override { return 0; }
};

enum class Mode { Floor, Plain, Aggregated, Compressed };

// The default branch stands for Compressed, so a mode added to the enum prints as "compressed"
// until it gets a case of its own.
const char* Name(Mode mode) {
    switch (mode) {
        case Mode::Floor:
            return "raw send";
        case Mode::Plain:
            return "plain";
        case Mode::Aggregated:
            return "aggregated";
        default:
            return "compressed";
    }
}

// Market-data-like payloads: a few changing numbers in a fixed layout.
std::vector<std::string> Payloads(size_t size) {
    // The seed is fixed, so the modes compared at one size publish identical bytes.
    std::mt19937 random(11);
    std::vector<std::string> payloads;
    for (int i = 0; i < 64; ++i) {
        std::string p;
        // Whole records are appended until the size is reached, and the resize below cuts the
        // surplus. With 33-byte records and size 100, three give 99 bytes, a fourth makes 132, and
        // the cut leaves exactly 100.
        while (p.size() < size) {
            p += "SYM" + std::to_string(i) + " bid=" + std::to_string(100 + random() % 50) + "." +
                 std::to_string(random() % 100) + " ask=" + std::to_string(100 + random() % 50) +
                 " qty=" + std::to_string(random() % 10000) + ";";
        }
        p.resize(size);
        payloads.push_back(p);
    }
    return payloads;
}

struct Result {
    double seconds = 0;
    long messages = 0;
};

// Returns a connected sender, or nullptr when a step does not return 1. The handler must outlive
// the sender.
CHalvexApi_Sender* Connect(const std::string& group, int port, bool compressed, QuietHandler& handler) {
    CHalvexApi_SenderInterface* created = nullptr;
    if (HalvexApi_CreateSender("bench", group.c_str(), port, 0, &handler, &created) != 1) {
        return nullptr;
    }
    // The cast is unchecked: it relies on the factory creating a CHalvexApi_Sender.
    auto* sender = static_cast<CHalvexApi_Sender*>(created);
    if (compressed) {
        sender->enableCompression();
    }
    // Under the sender's lock, so no join request leaves before the
    // loopback interface is added.
    Kordo::CMutexGuard guard(sender->lock());
    if (sender->connect() != 1 || sender->addOutgoingInterface("127.0.0.1") != 1) {
        return nullptr;
    }
    return sender;
}

Result Run(Mode mode, size_t size, long count, const std::string& group, int port) {
    QuietHandler handler;
    CHalvexApi_Sender* sender = Connect(group, port, mode == Mode::Compressed, handler);
    if (sender == nullptr) {
        fprintf(stderr, "cannot connect a sender on %s:%d\n", group.c_str(), port);
        exit(1);
    }
    const std::vector<std::string> payloads = Payloads(size);
    std::vector<char> datagram;
    // The floor needs a real datagram to repeat. One message is published on the new sender and
    // message 1 is taken back from its store, all before the clock starts.
    if (mode == Mode::Floor) {
        sender->publishOnChannel(10000, payloads[0].data(), static_cast<unsigned>(size));
        sender->multicast().store().GetMessage(1, datagram);
    }

    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        // Cycles through the 64 payloads: message 70 uses payload 6.
        const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
        const auto length = static_cast<unsigned>(p.size());
        switch (mode) {
            case Mode::Floor: {
                // The lock is taken for each datagram, so its cost is part of the floor.
                Kordo::CMutexGuard guard(sender->multicast().lock());
                sender->multicast().sendUdp(datagram.data(), datagram.size());
                break;
            }
            // Both modes make the same call; what differs is that Connect enabled compression on
            // the sender.
            case Mode::Plain:
            case Mode::Compressed:
                sender->publishOnChannel(10000, p.data(), length);
                break;
            case Mode::Aggregated:
                // Any result but 1 means the message was not added. The envelope is then sent and
                // the same message offered again; without the second call it would be missing from
                // the run.
                if (sender->envelopGroupData("bench", 10000, p.data(), length, nullptr) != 1) {
                    sender->sendEnvelopedData();
                    sender->envelopGroupData("bench", 10000, p.data(), length, nullptr);
                }
                break;
        }
    }
    // The last envelope is usually only partly filled. It is sent inside the timed span, because
    // its messages are in the count.
    if (mode == Mode::Aggregated) {
        sender->sendEnvelopedData();
    }
    if (mode == Mode::Compressed) {
        // What is still pending leaves within the flush period.
        sender->disconnect();
    }
    // Taken before the sender is destroyed, so teardown is not timed.
    const auto end = std::chrono::steady_clock::now();
    HalvexApi_DestroySender(sender);
    return {std::chrono::duration<double>(end - start).count(), count};
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 200000;
    // atol gives 0 for text that is not a number, so such an argument ends here too.
    if (count <= 0) {
        fprintf(stderr, "usage: %s [messages per run]\n", argv[0]);
        return 2;
    }
    HalvexApi_SetTraceFunction(nullptr);
    if (HalvexApi_Init() != 1 || HalvexApi_SetTcpInterface("127.0.0.1") != 1) {
        fprintf(stderr, "cannot start the library on 127.0.0.1\n");
        return 1;
    }
    std::mt19937 random(std::random_device{}());
    const std::string group =
        "239.255." + std::to_string(1 + random() % 254) + "." + std::to_string(1 + random() % 254);
    // Ports run from 20000 to 49999. Group and port are drawn once and shared by all runs of the
    // process.
    const int port = 20000 + static_cast<int>(random() % 30000);

    printf("%-6s %-11s %10s %9s %13s %9s %8s\n", "bytes", "mode", "messages", "seconds", "messages/s", "MB/s",
           "floor");
    // Floor has to come first for each size, since the other modes are divided by its rate. With a
    // floor of 500,000 messages/s, a mode reaching 400,000 prints 0.80x.
    for (size_t size : {size_t{100}, size_t{1000}}) {
        double floorRate = 0;
        for (Mode mode : {Mode::Floor, Mode::Plain, Mode::Aggregated, Mode::Compressed}) {
            const Result r = Run(mode, size, count, group, port);
            const double rate = r.messages / r.seconds;
            if (mode == Mode::Floor) {
                floorRate = rate;
            }
            // MB/s counts payload bytes only, in units of 10^6: 1,000,000 messages/s of 100 bytes
            // is 100.0.
            printf("%-6zu %-11s %10ld %9.3f %13.0f %9.1f %7.2fx\n", size, Name(mode), r.messages, r.seconds,
                   rate, rate * static_cast<double>(size) / 1e6, rate / floorRate);
        }
    }
    HalvexApi_Terminate();
    return 0;
}
