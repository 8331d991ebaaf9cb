// The bus client's delivery of subscription data: one HalvexApi sender in
// this process publishes the suite's 100-byte payloads as 10023 messages on
// one group as fast as it can, and
//
//   bus client 10023, 1 subscription      a MirelApi object on the bus with
//   bus client 10023, 100 subscriptions   1 or 100 subscriptions of the group
//                                         takes them: messages per second
//                                         from the first delivery to the last
//   floor                                 a plain HalvexApi receiver joined
//                                         to the group takes the same
//                                         messages, in the same run
//
// Each run has its own sender, so every receiver starts with the run's first
// message. The channel is a random group on the loopback interface, set in a
// "MirelApi.cfg" of a temporary installation.
#include <atomic>

#include "bench_util.h"
#include "bus_installation.h"
#include "delivery_tally.h"
#include "bus_messages.h"
#include "event_manager_base.h"
#include "halvexapi/halvexapi.h"
#include "message.h"
#include "mirelapi/mirelapi.h"

namespace {

constexpr int kSubscriptionCounts[] = {1, 100};
constexpr const char* kGroup = "Bench.Quotes";

using Channel = bench::BusChannel;

// The temporary installation, before the library's first call.
Channel Install() {
    return bench::InstallBusChannel("mirel-bus-bench", 253, 30000);
}

using bench::Tally;

// Only the data is counted; the base ignores every other callback.
class ClientEvents : public EventManagerBase {
public:
    explicit ClientEvents(Tally& tally) : m_tally(tally) {}
    void onSubscribeData(int, const char*, int, const char*, int, int) override { m_tally.add(); }

private:
    Tally& m_tally;
};

using RawReceiver = bench::CountingReceiver;
using NoSenderEvents = bench::SilentSenderEvents;

// Publishes count 10023 messages on the group from a sender of its own.
void Publish(const Channel& channel, long count) {
    NoSenderEvents events;
    CHalvexApi_SenderInterface* sender = nullptr;
    if (HalvexApi_CreateSender("LISTENER[1]APP[7]", channel.ip.c_str(), channel.port, 0, &events, &sender) !=
            1 ||
        sender->connect() != 1 || sender->addOutgoingInterface("127.0.0.1") != 1)
        bench::Fail("sender");
    const std::vector<std::string> payloads = bench::Payloads(bench::kBusSize);
    std::vector<std::string> frames;
    CMirelApiMessage msg;
    for (size_t i = 0; i < payloads.size(); ++i) {
        MirelApiBusMessage message;
        message.cls = "Quote";
        message.dataType = 1;
        message.sequenceNumber = static_cast<int32_t>(i + 1);
        message.data = payloads[i].data();
        message.bytes = static_cast<int32_t>(payloads[i].size());
        BuildBusMessage(msg, MIRELAPI_BUS_NOTIFY_DATA, message);
        frames.emplace_back(msg.getMessage(), static_cast<size_t>(msg.getLength()));
    }
    // A receiver opens its channel to the sender, through which it repairs
    // losses, once it hears the sender's join request (every second).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (long i = 0; i < count; ++i) {
        const std::string& frame = frames[static_cast<size_t>(i) % frames.size()];
        while (sender->publishOnGroup(kGroup, MIRELAPI_BUS_NOTIFY_DATA, frame.data(),
                                      static_cast<unsigned>(frame.size())) != 1)
            std::this_thread::yield();
    }
    // The sender stays until its receivers had the time to repair losses.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HalvexApi_DestroySender(sender);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        bench::RunFilter() = argv[1];
    bench::KeepStdoutForResults();
    const Channel channel = Install();
    int pool = -1;
    if (MirelApi_CreateThreadPool(1, &pool) != 1)
        bench::Fail("pool");
    const long count = bench::BusCount();
    for (int subscriptions : kSubscriptionCounts) {
        const std::string scenario = "bus client 10023, " + std::to_string(subscriptions) + " subscription" +
                                     (subscriptions > 1 ? "s" : "");
        if (!bench::Selected(scenario, "100 B"))
            continue;
        fprintf(stderr, "%s\n", scenario.c_str());
        // The floor: a plain receiver of the same messages.
        {
            Tally tally;
            RawReceiver handler(tally);
            CHalvexApi_ReceiverInterface* receiver = nullptr;
            if (HalvexApi_CreateReceiver("BENCH", channel.ip.c_str(), channel.port, &handler, &receiver) !=
                    1 ||
                receiver->addIncomingInterface("127.0.0.1") != 1 || receiver->connect() != 1 ||
                receiver->joinGroup(kGroup) != 1)
                bench::Fail("receiver");
            std::thread publisher(Publish, channel, count);
            const double rate = tally.rate(count, 1);
            publisher.join();
            HalvexApi_DestroyReceiver(receiver);
            bench::Report(scenario, "100 B", "floor", "msg/s", rate, "HalvexApi receiver");
        }
        {
            Tally tally;
            ClientEvents events(tally);
            CMirelApi* api = nullptr;
            if (MirelApi_CreateAPI(pool, &events, &api) != 1 || api->connectBus(nullptr, 0, 3, 7, 1) != 1)
                bench::Fail("bus client");
            for (int i = 0; i < subscriptions; ++i) {
                int SID = 0;
                if (api->subscribeBus(&SID, kGroup, "Quote", 1, nullptr, 0, i) != 1)
                    bench::Fail("subscribeBus");
            }
            std::thread publisher(Publish, channel, count);
            const double rate = tally.rate(count * subscriptions, subscriptions);
            publisher.join();
            MirelApi_DestroyAPI(api);
            bench::Report(scenario, "100 B", "project", "msg/s", rate, "MirelApi subscriptions");
        }
    }
    MirelApi_DestroyThreadPool(pool);
    return 0;
}
