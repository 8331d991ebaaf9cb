// The bus-mode listener's publishing: one listener in this process serves
// one group to 1 or 4 bus client API objects, which subscribe to it, and
// publishes the suite's 100-byte payloads as fast as it can:
//
//   bus listener notify -> N clients     notifyBusData, one message per call
//   bus listener envelope -> N clients   envelopeBusData until the envelope
//                                        is full, then sendEnvelopedBusData
//   floor                                a plain HalvexApi sender publishes
//                                        the same 10023 frames to N plain
//                                        receivers
//
// Figures are messages per second per client, from the first delivery to
// the last, once every client has had every message. The channel is a
// random group on the loopback interface, set in a "MirelApi.cfg" of a
// temporary installation.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "bus_installation.h"
#include "bus_messages.h"
#include "delivery_tally.h"
#include "event_manager_base.h"
#include "halvexapi/halvexapi.h"
#include "message.h"
#include "mirelapi/mirelapi.h"

namespace {

constexpr int kClientCounts[] = {1, 4};
constexpr const char* kGroup = "Bench.Quotes";
constexpr int kApplication = 7;

using bench::Tally;

// Accepts the group's activation at once, from inside the callback.
class ListenerEvents : public EventManagerBase {
public:
    CMirelApiListener* listener = nullptr;
    std::atomic<int> conn{-1};
    std::atomic<int> SID{-1};
    void onListenerConnection(int c, int, int) override { conn.store(c); }
    void onSubscribeRequest(int c, int sid, const char*, int, const char*, int, int) override {
        listener->subscribeResponse(c, sid, 1, 0, nullptr, 0, 0, "", "");
        SID.store(sid);
    }
    // The group's last subscriber has left: the subscription ends.
    void onUnsubscribeRequest(int c, int sid, int) override {
        listener->unsubscribeResponse(c, sid, 1, 0, nullptr, 0, 0, "", "");
    }
};

class ClientEvents : public EventManagerBase {
public:
    explicit ClientEvents(Tally& tally) : m_tally(tally) {}
    std::atomic<bool> up{false};
    void onSubscriptionStatus(int, int status, int) override { up.store(status == MIRELAPI_STATUS_UP); }
    void onSubscribeData(int, const char*, int, const char*, int, int) override { m_tally.add(); }

private:
    Tally& m_tally;
};

using RawReceiver = bench::CountingReceiver;
using NoSenderEvents = bench::SilentSenderEvents;

bool WaitUntil(const std::function<bool()>& condition) {
    const int64_t deadline = bench::NowNs() + int64_t{bench::kBusCeilingDrainMs} * 1000000;
    while (!condition()) {
        if (bench::NowNs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The floor: count frames from a plain sender to `clients` plain receivers.
double RawRate(const bench::BusChannel& channel, int clients, long count,
               const std::vector<std::string>& payloads) {
    Tally tally;
    std::vector<std::unique_ptr<RawReceiver>> handlers;
    std::vector<CHalvexApi_ReceiverInterface*> receivers;
    for (int i = 0; i < clients; ++i) {
        handlers.push_back(std::make_unique<RawReceiver>(tally));
        CHalvexApi_ReceiverInterface* receiver = nullptr;
        if (HalvexApi_CreateReceiver("BENCH", channel.ip.c_str(), channel.port, handlers.back().get(),
                                     &receiver) != 1 ||
            receiver->addIncomingInterface("127.0.0.1") != 1 || receiver->connect() != 1 ||
            receiver->joinGroup(kGroup) != 1)
            bench::Fail("receiver");
        receivers.push_back(receiver);
    }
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
    NoSenderEvents events;
    CHalvexApi_SenderInterface* sender = nullptr;
    if (HalvexApi_CreateSender("RAW", channel.ip.c_str(), channel.port, 0, &events, &sender) != 1 ||
        sender->connect() != 1 || sender->addOutgoingInterface("127.0.0.1") != 1)
        bench::Fail("sender");
    // Receivers open their repair channels once they hear the sender's join
    // request (every second).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (long i = 0; i < count; ++i) {
        const std::string& frame = frames[static_cast<size_t>(i) % frames.size()];
        while (sender->publishOnGroup(kGroup, MIRELAPI_BUS_NOTIFY_DATA, frame.data(),
                                      static_cast<unsigned>(frame.size())) != 1)
            std::this_thread::yield();
    }
    const double rate = tally.rate(count * clients, clients);
    HalvexApi_DestroySender(sender);
    for (CHalvexApi_ReceiverInterface* receiver : receivers)
        HalvexApi_DestroyReceiver(receiver);
    return rate;
}

// One listener publishing to `clients` bus clients; enveloped or not.
double ListenerRate(int pool, int clients, long count, bool enveloped,
                    const std::vector<std::string>& payloads) {
    ListenerEvents events;
    CMirelApiListener* listener = nullptr;
    if (MirelApi_CreateListener(pool, &events, &listener) != 1)
        bench::Fail("listener");
    events.listener = listener;
    if (listener->startBusListening(0, 0, kApplication, 1) != 1)
        bench::Fail("startBusListening");
    Tally tally;
    std::vector<std::unique_ptr<ClientEvents>> clientEvents;
    std::vector<CMirelApi*> apis;
    for (int i = 0; i < clients; ++i) {
        clientEvents.push_back(std::make_unique<ClientEvents>(tally));
        CMirelApi* api = nullptr;
        int SID = -1;
        if (MirelApi_CreateAPI(pool, clientEvents.back().get(), &api) != 1 ||
            api->connectBus(nullptr, 0, 3, kApplication, i) != 1 ||
            api->subscribeBus(&SID, kGroup, "Quote", 1, nullptr, 0, i) != 1)
            bench::Fail("bus client");
        apis.push_back(api);
    }
    if (!WaitUntil([&] {
            for (const auto& c : clientEvents)
                if (!c->up.load())
                    return false;
            return true;
        }))
        bench::Fail("subscriptions did not come up");
    // The clients open their repair channels on the listener's join request.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int conn = events.conn.load();
    const int SID = events.SID.load();
    for (long i = 0; i < count; ++i) {
        const std::string& payload = payloads[static_cast<size_t>(i) % payloads.size()];
        const int sn = static_cast<int>(i + 1);
        const int size = static_cast<int>(payload.size());
        if (!enveloped) {
            while (listener->notifyBusData(conn, SID, sn, "Quote", 1, payload.data(), size) != 1)
                std::this_thread::yield();
            continue;
        }
        // A full envelope refuses the message: send it and envelope again.
        while (listener->envelopeBusData(conn, SID, sn, "Quote", 1, payload.data(), size, nullptr) != 1) {
            if (listener->sendEnvelopedBusData(conn) != 1)
                std::this_thread::yield();
        }
    }
    if (enveloped)
        listener->sendEnvelopedBusData(conn);
    const double rate = tally.rate(count * clients, clients);
    for (CMirelApi* api : apis)
        MirelApi_DestroyAPI(api);
    MirelApi_DestroyListener(listener);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        bench::RunFilter() = argv[1];
    bench::KeepStdoutForResults();
    const bench::BusChannel channel = bench::InstallBusChannel("mirel-bus-listener-bench", 251, 40000);
    int pool = -1;
    if (MirelApi_CreateThreadPool(4, &pool) != 1)
        bench::Fail("pool");
    const long count = bench::BusCount();
    const std::vector<std::string> payloads = bench::Payloads(bench::kBusSize);
    for (int clients : kClientCounts) {
        const std::string suffix = " -> " + std::to_string(clients) + " client" + (clients > 1 ? "s" : "");
        const std::string notify = "bus listener notify" + suffix;
        const std::string envelope = "bus listener envelope" + suffix;
        const bool wantNotify = bench::Selected(notify, "100 B");
        const bool wantEnvelope = bench::Selected(envelope, "100 B");
        if (!wantNotify && !wantEnvelope)
            continue;
        fprintf(stderr, "bus listener, %d client(s): the floor\n", clients);
        const double floor = RawRate(channel, clients, count, payloads);
        if (wantNotify) {
            fprintf(stderr, "%s\n", notify.c_str());
            bench::Report(notify, "100 B", "floor", "msg/s", floor, "HalvexApi sender and receivers");
            bench::Report(notify, "100 B", "project", "msg/s",
                          ListenerRate(pool, clients, count, false, payloads), "");
        }
        if (wantEnvelope) {
            fprintf(stderr, "%s\n", envelope.c_str());
            bench::Report(envelope, "100 B", "floor", "msg/s", floor, "HalvexApi sender and receivers");
            bench::Report(envelope, "100 B", "project", "msg/s",
                          ListenerRate(pool, clients, count, true, payloads), "");
        }
    }
    MirelApi_DestroyThreadPool(pool);
    return 0;
}
