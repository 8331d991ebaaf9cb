// The common steps of the tests of MirelApi's bus client: an installation
// whose "MirelApi.cfg" puts the bus channel on a random multicast group with
// every interface on 127.0.0.1 (so no datagram leaves the loopback
// interface), an API object on a pool, and a scripted publisher process
// (bus_publisher_peer.h) on the same channel. Traces are recorded in full.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bus_publisher_peer.h"
#include "mirelapi_client_fixture.h"
#include "thread_count.h"
#include "wait_for.h"

namespace bustest {

inline constexpr int kMyApplication = 3;
inline constexpr int kBusApplication = 7;
inline constexpr int kBusTag = 55;

// A group in 239.254.0.0/16 and a port that no other test is likely to use.
inline std::string RandomChannelIP() {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> part(1, 254);
    return "239.254." + std::to_string(part(random)) + "." + std::to_string(part(random));
}
inline int RandomChannelPort() {
    static std::mt19937 random(std::random_device{}());
    return std::uniform_int_distribution<int>(20000, 29999)(random);
}

inline std::string ChannelLines(const std::string& ip, int port, const std::string& extra) {
    return "udp_IP = " + ip + "\nudp_port = " + std::to_string(port) +
           "\ntcp_rerequest_port = " + std::to_string(port + 1) +
           "\ntcp_interface = 127.0.0.1\nudp_incoming_interface = 127.0.0.1\n"
           "udp_outgoing_interface = 127.0.0.1\n" +
           extra;
}

// The onSubscribeData payloads of SID, in order.
inline std::vector<std::string> DataOf(mireltest::RecordingEventManager& events, int SID) {
    std::vector<std::string> out;
    const std::string prefix = "onSubscribeData SID=" + std::to_string(SID) + " ";
    for (const std::string& line : events.lines()) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        const size_t at = line.find(" data=") + 6;
        out.push_back(line.substr(at, line.find(" bytes=") - at));
    }
    return out;
}

// Extra lines go into the common block (for example a short
// "subscription_timeout_sec").
class BusClientFixture : public ::testing::Test {
protected:
    explicit BusClientFixture(const std::string& extra = "") : installation(ChannelLines(ip, port, extra)) {}

    // Connects the object to the bus and waits until the publisher has a
    // channel to it.
    void connect() {
        ASSERT_EQ(api->connectBus(nullptr, 0, kMyApplication, kBusApplication, kBusTag), 1);
        ASSERT_GE(publisher.waitForPrefix("CHANNEL 1 API["), 0) << "no channel at the publisher";
        ASSERT_TRUE(WaitFor([&] { return traces.Has("is active on channel."); })) << "publisher not seen";
    }

    const std::string ip = RandomChannelIP();
    const int port = RandomChannelPort();
    mireltest::Installation installation;
    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DETAILED};
    mireltest::RecordingEventManager events;
    mireltest::ClientPool pool{1};
    CMirelApi* api = pool.makeApi(events);
    BusPublisher publisher;
};

}  // namespace bustest
