// The common steps of the tests of MirelApi's bus-mode listener: an
// installation whose "MirelApi.cfg" puts the bus channel on a random
// multicast group with every interface on 127.0.0.1, a pool with a listener
// and bus client API objects on it, each with an event manager of its own,
// and the values a test reads back from the recorded callbacks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mirelapi_bus_fixture.h"

namespace buslistenertest {

inline constexpr int kListenTag = 77;

// The number after "key=" in a recorded callback line; -1 without one.
inline int Field(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size() + 2);
}

// A client API object on the bus with its own event manager.
struct BusClient {
    mireltest::RecordingEventManager events;
    CMirelApi* api = nullptr;
};

class BusListenerFixture : public ::testing::Test {
protected:
    // The block of application 7 that a test adds after the common one, made
    // from the common channel's group and port; none by default.
    using ApplicationBlock = std::string (*)(const std::string& ip, int port);
    explicit BusListenerFixture(const std::string& extra = "", ApplicationBlock application = nullptr)
        : installation(bustest::ChannelLines(ip, port, extra),
                       application != nullptr ? application(ip, port) : "") {
        EXPECT_EQ(MirelApi_CreateListener(pool.id(), &listenerEvents, &listener), 1);
    }
    // The objects go before the event managers they call.
    ~BusListenerFixture() override {
        if (listener != nullptr)
            MirelApi_DestroyListener(listener);
        for (auto& client : clients) {
            MirelApi_DestroyAPI(client->api);
            pool.forget(client->api);
        }
        clients.clear();
    }

    // Application 7 on a channel of its own (the port after the common
    // block's two), with lines added.
    static std::string ApplicationChannel(const std::string& ip, int port, const std::string& lines) {
        return "begin_application_configuration " + std::to_string(bustest::kBusApplication) +
               "\nudp_IP = " + ip + "\nudp_port = " + std::to_string(port + 2) +
               "\ntcp_rerequest_port = " + std::to_string(port + 3) + "\n" + lines +
               "end_application_configuration\n";
    }

    // Starts the listener on the bus; the bus connection ID it reports.
    int start() {
        const size_t before = listenerEvents.count();
        EXPECT_EQ(listener->startBusListening(0, 0, bustest::kBusApplication, kListenTag), 1);
        EXPECT_TRUE(listenerEvents.waitFor(before + 1));
        const std::string line = listenerEvents.lines().back();
        EXPECT_EQ(line.rfind("onListenerConnection", 0), 0u) << line;
        EXPECT_EQ(Field(line, "status"), MIRELAPI_STATUS_UP);
        EXPECT_EQ(Field(line, "tag"), kListenTag);
        return conn = Field(line, "conn");
    }

    // A client connected to the bus, once it has seen the listener.
    BusClient& connectClient() {
        auto client = std::make_unique<BusClient>();
        client->api = pool.makeApi(client->events);
        const int seen = traces.Count("is active on channel.");
        EXPECT_EQ(client->api->connectBus(nullptr, 0, bustest::kMyApplication, bustest::kBusApplication,
                                          bustest::kBusTag),
                  1);
        EXPECT_TRUE(WaitFor([&] { return traces.Count("is active on channel.") > seen; }))
            << "the client did not see the listener";
        clients.push_back(std::move(client));
        return *clients.back();
    }

    // The SID of the next onSubscribeRequest after index from.
    int waitForSubscribeRequest(size_t from = 0) { return waitForRequest("onSubscribeRequest", from); }
    int waitForRequest(const std::string& callback, size_t from = 0) {
        int found = -1;
        WaitFor([&] {
            const auto lines = listenerEvents.lines();
            for (size_t i = from; i < lines.size(); ++i) {
                if (lines[i].rfind(callback + " ", 0) == 0) {
                    found = Field(lines[i], "id");
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Subscribes the client to the group and brings the subscription up:
    // the listener's SID for the group.
    int subscribeUp(BusClient& client, const std::string& group, int* clientSID, int tag = 11) {
        const size_t from = listenerEvents.count();
        EXPECT_EQ(client.api->subscribeBus(clientSID, group.c_str(), "ClassA", 0, "req", 3, tag), 1);
        const int SID = waitForSubscribeRequest(from);
        EXPECT_GE(SID, 0) << "no activation reached the listener";
        EXPECT_EQ(listener->subscribeResponse(conn, SID, 1, 0, nullptr, 0, 0, "", ""), 1);
        EXPECT_GE(
            client.events.waitForLine("onSubscriptionStatus SID=" + std::to_string(*clientSID) + " status=4"),
            0);
        return SID;
    }

    const std::string ip = bustest::RandomChannelIP();
    const int port = bustest::RandomChannelPort();
    mireltest::Installation installation;
    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DETAILED};
    mireltest::RecordingEventManager listenerEvents;
    mireltest::ClientPool pool{1};
    CMirelApiListener* listener = nullptr;
    std::vector<std::unique_ptr<BusClient>> clients;
    int conn = -1;
};

}  // namespace buslistenertest
