// The bus end to end: one HalvexApi sender publishing the suite's 100-byte
// stamped messages on a group at its stated rate (bench_util.h) to one and
// to four receivers in this process, plain ('U', one datagram each),
// aggregated (envelopes sent when full or 1 ms after their first message)
// and compressed ('C'), with no loss and with 1% of the datagrams dropped on
// each receiver's receive path (the drop hook, fixed seed). Every datagram
// stays on the loopback interface.
//
// The ceiling runs publish 1,000,000 messages (BENCH_SCALE applies) as fast
// as the sender can, plain and aggregated, with no loss and with 1% dropped:
// what one receiver delivers in order when nothing paces the sender.
//
// Per run: delivered-in-order messages per second of all receivers together,
// publish-to-callback latency p50/p99, the messages lost (counted from each
// delivery window's first message: the bus never asks for what was published
// before a window existed) and the "too late" events, beside the count of
// datagrams the hook dropped. Publishing starts once every receiver has its
// retrieval channel and has joined the group.
//
//     halvex_bus_bench [filter]   (results as CSV rows on standard output;
//                                  filter: run only the matching scenarios)
#include <memory>
#include <mutex>

#include "bus_tally.h"
#include "drop_hook.h"
#include "halvexapi/halvexapi.h"
#include "kordo/locks.h"
#include "sender.h"

namespace {

using bench::BusTally;
using bench::NowNs;

constexpr const char* kGroup = "bench";
constexpr unsigned kDataType = 10000;
constexpr uint64_t kDropSeed = 20240611;
constexpr int kSetupMs = 15000;
constexpr int kEnvelopeLimit = 10239;  // bytes in one envelope

enum class Mode { Plain, Aggregated, Compressed };

const char* ModeName(Mode mode) {
    switch (mode) {
        case Mode::Plain:
            return "plain";
        case Mode::Aggregated:
            return "aggregated";
        default:
            return "compressed";
    }
}

// Level-1 traces: the too-late events are counted, the rest shown (a few).
std::atomic<long> g_tooLate{0};
std::atomic<int> g_errorsShown{0};

int Trace(int, const char* category, const char* text) {
    if (category != nullptr && strcmp(category, "HalvexApi ReceiverIsLate") == 0) {
        ++g_tooLate;
    } else if (g_errorsShown.fetch_add(1) < 20) {
        fprintf(stderr, "halvex: [%s] %s\n", category != nullptr ? category : "",
                text != nullptr ? text : "");
    }
    return 0;
}

class SenderHandler : public CHalvexApi_SenderEventHandler {
public:
    int onGroupMembership(const char*, const char*, HalvexApi_Role_t, int) override { return 0; }
    int onChannelMembership(const char*, HalvexApi_Role_t role, int membership) override {
        if (role == HalvexApi_Role_Subscriber) {
            channels += membership == 1 ? 1 : -1;
        }
        return 0;
    }
    int onPrivateData(const char*, int, const void*, int) override { return 0; }

    std::atomic<int> channels{0};
};

class ReceiverHandler : public CHalvexApi_ReceiverEventHandler {
public:
    explicit ReceiverHandler(uint64_t published) : tally(published) {}

    int onGroupMembership(const char* group, const char*, HalvexApi_Role_t role, int membership) override {
        if (role == HalvexApi_Role_Subscriber && membership == 1 && strcmp(group, kGroup) == 0) {
            joined = true;
        }
        return 0;
    }
    int onChannelMembership(const char*, HalvexApi_Role_t role, int membership) override {
        if (role == HalvexApi_Role_Publisher) {
            if (membership == 0) {
                // The window goes with the channel; the next one starts anew.
                tally.restartWindow();
            }
            channel = membership == 1;
        }
        return 0;
    }
    int onPrivateData(const char*, int, const void*, int) override { return 0; }
    int onChannelPublishedData(const char*, int, const void*, int) override { return 0; }
    int onGroupPublishedData(const char*, const char*, int, const void* data, int length) override {
        tally.deliver(data, static_cast<size_t>(length));
        return 0;
    }

    BusTally tally;
    std::atomic<bool> joined{false};
    std::atomic<bool> channel{false};
};

CHalvexApi_Sender* ConnectSender(const bench::Group& g, bool compressed, SenderHandler& handler) {
    CHalvexApi_SenderInterface* created = nullptr;
    if (HalvexApi_CreateSender("bench", g.address.c_str(), g.port, 0, &handler, &created) != 1) {
        return nullptr;
    }
    auto* sender = static_cast<CHalvexApi_Sender*>(created);
    if (compressed) {
        sender->enableCompression();
    }
    // Under the sender's lock, so that no join request leaves before the
    // loopback interface is added.
    Kordo::CMutexGuard guard(sender->lock());
    if (sender->connect() != 1 || sender->addOutgoingInterface("127.0.0.1") != 1) {
        return nullptr;
    }
    return sender;
}

struct Run {
    Mode mode;
    double dropRatio;
    int receivers;
    bool unpaced;
};

std::string Variant(const Run& run) {
    return std::string(ModeName(run.mode)) + (run.dropRatio > 0 ? " 1% drop" : " 0% drop");
}

void Publish(CHalvexApi_Sender* sender, Mode mode, uint64_t count, double rate, long* refused) {
    auto payloads = bench::Payloads(bench::kBusSize);
    const bench::Pacer pacer(rate);
    int64_t envelopeSinceNs = 0;
    bool envelopeEmpty = true;
    int envelopeBytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
        pacer.waitTurn(static_cast<long>(i));
        std::string& p = payloads[i % payloads.size()];
        const int64_t now = NowNs();
        bench::WriteStamp(p.data(), i, now);
        const auto length = static_cast<unsigned>(p.size());
        if (mode != Mode::Aggregated) {
            if (sender->publishOnGroup(kGroup, kDataType, p.data(), length) != 1) {
                ++*refused;
            }
            continue;
        }
        if (!envelopeEmpty && now - envelopeSinceNs >= 1'000'000) {
            sender->sendEnvelopedData();
            envelopeEmpty = true;
            envelopeBytes = 0;
        }
        int bytes = 0;
        if (sender->envelopGroupData(kGroup, kDataType, p.data(), length, &bytes) != 1) {
            ++*refused;
            continue;
        }
        if (envelopeEmpty) {
            envelopeEmpty = false;
            envelopeSinceNs = now;
        }
        // Every message has the same size: send before the next one would
        // not fit.
        const int messageBytes = bytes - envelopeBytes;
        envelopeBytes = bytes;
        if (envelopeBytes + messageBytes > kEnvelopeLimit) {
            sender->sendEnvelopedData();
            envelopeEmpty = true;
            envelopeBytes = 0;
        }
    }
    if (mode == Mode::Aggregated) {
        sender->sendEnvelopedData();
    }
}

void RunOnce(const Run& run) {
    const std::string scenario =
        run.unpaced ? bench::BusCeilingScenario(run.receivers) : bench::BusScenario(run.receivers);
    const std::string variant = Variant(run);
    if (!bench::Selected(scenario, variant)) {
        return;
    }
    fprintf(stderr, "halvex: %s, %s\n", scenario.c_str(), variant.c_str());
    const uint64_t count = static_cast<uint64_t>(run.unpaced ? bench::BusCeilingCount() : bench::BusCount());
    const bench::Group group = bench::RandomGroup();
    HalvexDropHook::Off();

    SenderHandler senderHandler;
    CHalvexApi_Sender* sender = ConnectSender(group, run.mode == Mode::Compressed, senderHandler);
    if (sender == nullptr) {
        bench::Fail("cannot connect a sender on the loopback interface");
    }
    std::vector<std::unique_ptr<ReceiverHandler>> handlers;
    std::vector<CHalvexApi_ReceiverInterface*> receivers;
    for (int r = 0; r < run.receivers; ++r) {
        handlers.push_back(std::make_unique<ReceiverHandler>(count));
        CHalvexApi_ReceiverInterface* rx = nullptr;
        if (HalvexApi_CreateReceiver("bench", group.address.c_str(), group.port, handlers.back().get(),
                                     &rx) != 1 ||
            rx->addIncomingInterface("127.0.0.1") != 1 || rx->connect() != 1 || rx->joinGroup(kGroup) != 1) {
            bench::Fail("cannot connect a receiver on the loopback interface");
        }
        receivers.push_back(rx);
    }
    const bool ready = bench::WaitFor(
        [&] {
            if (senderHandler.channels < run.receivers) {
                return false;
            }
            for (auto& h : handlers) {
                if (!h->channel || !h->joined) {
                    return false;
                }
            }
            return true;
        },
        kSetupMs);

    if (ready) {
        g_tooLate = 0;
        HalvexDropHook::Set(run.dropRatio, kDropSeed);
        long refused = 0;
        const int64_t start = NowNs();
        Publish(sender, run.mode, count, run.unpaced ? 0 : bench::kBusRate, &refused);
        const int64_t published = NowNs();
        bench::WaitFor(
            [&] {
                for (auto& h : handlers) {
                    if (!h->tally.complete()) {
                        return false;
                    }
                }
                return true;
            },
            run.unpaced ? bench::kBusCeilingDrainMs : bench::kBusDrainMs);
        const double dropped = static_cast<double>(HalvexDropHook::Dropped());
        HalvexDropHook::Off();
        std::vector<const BusTally*> view;
        for (auto& h : handlers) {
            view.push_back(&h->tally);
        }
        const std::string note = refused > 0 ? std::to_string(refused) + " publishes refused" : "";
        bench::ReportBus(scenario, variant, "project", view, start, published, note,
                         static_cast<double>(g_tooLate));
        bench::Report(scenario, variant, "project", "dropped datagrams", dropped, note);
    } else {
        fprintf(stderr, "halvex: the receivers were not ready within %d ms\n", kSetupMs);
        bench::Report(scenario, variant, "project", "msg/s", NAN, "receivers not ready");
    }

    for (auto* rx : receivers) {
        rx->disconnect();
        HalvexApi_DestroyReceiver(rx);
    }
    sender->disconnect();
    HalvexApi_DestroySender(sender);
}

}  // namespace

int main(int argc, char** argv) {
    bench::KeepStdoutForResults();
    if (argc > 1) {
        bench::RunFilter() = argv[1];
    }
    HalvexApi_SetTraceFunction(Trace);
    HalvexApi_SetTraceLevel(1);
    if (HalvexApi_Init() != 1 || HalvexApi_SetTcpInterface("127.0.0.1") != 1) {
        bench::Fail("cannot start the library on 127.0.0.1");
    }
    for (int receivers : bench::kBusReceivers) {
        for (Mode mode : {Mode::Plain, Mode::Aggregated, Mode::Compressed}) {
            for (double drop : {0.0, 0.01}) {
                RunOnce({mode, drop, receivers, false});
            }
        }
    }
    for (int receivers : bench::kBusReceivers) {
        for (Mode mode : {Mode::Plain, Mode::Aggregated}) {
            for (double drop : {0.0, 0.01}) {
                RunOnce({mode, drop, receivers, true});
            }
        }
    }
    HalvexApi_Terminate();
    return 0;
}
