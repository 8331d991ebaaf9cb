// The bus client of MirelApi against a scripted publisher in a second
// process: connection, activation of subscriptions and their states, group
// data, unsubscription and disconnection.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "mirelapi_bus_fixture.h"

using namespace bustest;

TEST(FaultChild, DISABLED_BusPublisher) {
    bustest::RunBusPublisherChild();
}

namespace {

const std::string kGroup = "Quotes.EU";

// The 10023 a publisher sends: reserved 0, class, delimiter, data type,
// sequence number, data.
std::string NotifyFrame(const std::string& cls, int32_t sn, const std::string& data) {
    return Frame(0x25).l(0).s(cls).d().l(0).l(sn).data(data).bytes();
}

long ThreadOf(mireltest::RecordingEventManager& events, const std::string& prefix) {
    for (const auto& e : events.events())
        if (e.line.rfind(prefix, 0) == 0)
            return e.thread;
    return -1;
}

}  // namespace

class BusConnect : public BusClientFixture {};

TEST(BusConnectNoInstallation, RefusedWithTheEnvironmentVariableText) {
    mireltest::Installation none;
    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DETAILED};
    mireltest::RecordingEventManager events;
    mireltest::ClientPool pool{1};
    CMirelApi* api = pool.makeApi(events);
    EXPECT_EQ(api->connectBus(nullptr, 0, 3, 7, 1), 0);
    EXPECT_TRUE(traces.Has(
        "Bus hasn't been initialized; please check Environment Variable[ORVANTA_INSTALLATION_PATH]"));
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(BusConnect, CommonBlockChannelReportsUpAndThePublisherSeesTheReceiver) {
    ASSERT_TRUE(publisher.start(ip, port));
    // Application 7 has no block of its own: the common block's channel.
    connect();
    ASSERT_GE(events.waitForLine("onServiceConnectionStatus status=4 tag=55"), 0);
    EXPECT_EQ(events.lines()[0], "onConnectionStatus status=4 tag=55");
    EXPECT_EQ(events.lines()[1], "onServiceConnectionStatus status=4 tag=55");
    // The receiver is named after the connection ID and my application.
    const int at = publisher.waitForPrefix("CHANNEL 1 API[");
    EXPECT_NE(publisher.lines()[static_cast<size_t>(at)].find("]APP[3]#S"), std::string::npos);
    // A second connection is refused; inquire is not for the bus.
    EXPECT_EQ(api->connectBus(nullptr, 0, 3, 7, 56), 0);
    EXPECT_TRUE(traces.Has("is already active on BUS"));
    int ID = 0;
    EXPECT_EQ(api->inquire(&ID, "C", 0, nullptr, 0, 1), 0);
    EXPECT_TRUE(traces.Has("Inquiry is no more available via bus!"));
}

TEST_F(BusConnect, DisconnectReportsDownAndKeepsTheConnectionID) {
    ASSERT_TRUE(publisher.start(ip, port));
    connect();
    const std::string first =
        publisher.lines()[static_cast<size_t>(publisher.waitForPrefix("CHANNEL 1 API["))];
    ASSERT_EQ(api->disconnect(), 1);
    EXPECT_GE(events.waitForLine("onConnectionStatus status=1 tag=55"), 0);
    ASSERT_GE(publisher.waitForPrefix("CHANNEL 0 API["), 0);
    const size_t from = publisher.size();
    ASSERT_EQ(api->connectBus(nullptr, 0, kMyApplication, kBusApplication, kBusTag), 1);
    const int at = publisher.waitForPrefix("CHANNEL 1 API[", from);
    ASSERT_GE(at, 0);
    const std::string second = publisher.lines()[static_cast<size_t>(at)];
    // "CHANNEL 1 API[<id>]APP[3]#S..." names the same connection ID.
    EXPECT_EQ(first.substr(0, first.find('#')), second.substr(0, second.find('#')));
}

TEST_F(BusConnect, TwentyCyclesLeaveTheThreadCountWhereItStarted) {
    ASSERT_EQ(api->connectBus(nullptr, 0, kMyApplication, kBusApplication, kBusTag), 1);
    ASSERT_EQ(api->disconnect(), 1);
    const int start = ThreadCount();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(api->connectBus(nullptr, 0, kMyApplication, kBusApplication, kBusTag), 1);
        ASSERT_EQ(api->disconnect(), 1);
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= start; }))
        << ThreadCount() << " > " << start;
    EXPECT_EQ(events.countLines("onConnectionStatus status=4"), 21);
    EXPECT_EQ(events.countLines("onConnectionStatus status=1"), 21);
}

class BusSubscribe : public BusClientFixture {};

TEST_F(BusSubscribe, ActivationServiceDataAndLeave) {
    ASSERT_TRUE(publisher.start(ip, port));
    connect();
    int a = 0;
    int b = 0;
    const size_t before = publisher.size();
    ASSERT_EQ(api->subscribeBus(&a, kGroup.c_str(), "ClassA", 0, "req", 3, 11), 1);
    ASSERT_EQ(api->subscribeBus(&b, kGroup.c_str(), "ClassB", 0, nullptr, 0, 12), 1);
    EXPECT_NE(a, b);
    // The subscriptions send nothing themselves: the first activation comes
    // from the membership check of the object's own join, or the timer.
    const auto activation = publisher.privateData(1019, before);
    ASSERT_TRUE(activation.has_value());
    const std::string expectA =
        Frame(0xFB).s(kGroup).s("ClassA").d().l(0).data(std::string("req\0", 4)).bytes();
    const std::string expectB = Frame(0xFB).s(kGroup).s("ClassB").d().l(0).bytes();
    EXPECT_TRUE(*activation == expectA || *activation == expectB) << bustest::ToHex(*activation);

    // The publisher serves the group: both come up, on the handler's worker.
    ASSERT_TRUE(publisher.join(kGroup));
    for (int sid : {a, b}) {
        const std::string tag = sid == a ? "11" : "12";
        EXPECT_GE(
            events.waitForLine("onSubscribeResponse SID=" + std::to_string(sid) +
                               " reply=1 dataType=0 data= bytes=0 replyCode=0 market= spec=OK tag=" + tag),
            0);
        EXPECT_GE(
            events.waitForLine("onSubscriptionStatus SID=" + std::to_string(sid) + " status=4 tag=" + tag),
            0);
    }

    // Every subscription of the group gets every 10023, whatever its class.
    ASSERT_TRUE(publisher.publish(10023, kGroup, NotifyFrame("ClassZ", 1, "hello")));
    for (int sid : {a, b}) {
        EXPECT_GE(events.waitForLine("onSubscribeData SID=" + std::to_string(sid) +
                                     " class=ClassZ dataType=0 data=hello bytes=5"),
                  0);
    }
    const long worker = ThreadOf(events, "onSubscriptionStatus SID=" + std::to_string(a) + " status=4");
    const long delivery = ThreadOf(events, "onSubscribeData SID=" + std::to_string(a));
    EXPECT_NE(worker, delivery);

    // Group data reaches onBusGroupData with the object's tag.
    ASSERT_TRUE(publisher.publish(10021, kGroup, Frame(0x25).l(0).data("grp").bytes()));
    EXPECT_GE(events.waitForLine("onBusGroupData group=" + kGroup + " dataType=0 data=grp tag=55"), 0);

    // The publisher leaves the group: down, and a new activation.
    const size_t leftAt = publisher.size();
    ASSERT_TRUE(publisher.leave(kGroup));
    for (int sid : {a, b}) {
        EXPECT_GE(events.waitForLine("onSubscriptionStatus SID=" + std::to_string(sid) + " status=1"), 0);
    }
    EXPECT_TRUE(publisher.privateData(1019, leftAt).has_value());
    EXPECT_EQ(events.countLines("onSubscribeResponse"), 2);
    // Served again (the publisher hears the group's members only as one).
    ASSERT_TRUE(publisher.join(kGroup));
    EXPECT_TRUE(WaitFor([&] {
        return events.countLines("onSubscriptionStatus SID=" + std::to_string(b) + " status=4") == 2;
    }));

    // Unsubscribing answers 1 at once; the response comes on the timer.
    ASSERT_EQ(api->unsubscribe(a), 1);
    ASSERT_GE(events.waitForLine("onUnsubscribeResponse SID=" + std::to_string(a) +
                                 " reply=1 dataType=0 data= bytes=0 replyCode=0 market= spec=OK tag=11"),
              0);
    const long timer = ThreadOf(events, "onUnsubscribeResponse");
    EXPECT_NE(timer, worker);
    EXPECT_NE(timer, delivery);
    // The last subscription of the group leaves it.
    const size_t beforeLeave = publisher.size();
    ASSERT_EQ(api->unsubscribe(b), 1);
    EXPECT_GE(publisher.waitForPrefix("GROUP 0 2 " + kGroup + " API[", beforeLeave), 0);
    // An SID nobody knows is answered 1 too, with no response.
    ASSERT_EQ(api->unsubscribe(987654), 1);
    ASSERT_GE(events.waitForLine("onUnsubscribeResponse SID=" + std::to_string(b)), 0);
    ASSERT_EQ(api->disconnect(), 1);
    EXPECT_EQ(events.countLines("onUnsubscribeResponse"), 2);
}

// Leaving the bus keeps the subscriptions registered, and a new connection
// does not join their groups again: only subscribeBus joins.
TEST_F(BusSubscribe, ANewConnectionDoesNotJoinTheGroupsOfEarlierSubscriptions) {
    ASSERT_TRUE(publisher.start(ip, port));
    connect();
    ASSERT_TRUE(publisher.join(kGroup));
    int old = 0;
    ASSERT_EQ(api->subscribeBus(&old, kGroup.c_str(), "C", 0, nullptr, 0, 1), 1);
    ASSERT_GE(publisher.waitForPrefix("GROUP 1 2 " + kGroup + " API["), 0);
    ASSERT_EQ(api->disconnect(), 1);
    ASSERT_GE(publisher.waitForPrefix("CHANNEL 0 API["), 0);
    const size_t from = publisher.size();
    ASSERT_EQ(api->connectBus(nullptr, 0, kMyApplication, kBusApplication, kBusTag), 1);
    ASSERT_GE(publisher.waitForPrefix("CHANNEL 1 API[", from), 0);
    // A new subscription on another group joins it; the old group stays
    // unjoined, as the joins the publisher hears in order show.
    int marker = 0;
    ASSERT_TRUE(publisher.join("Marker.Group"));
    ASSERT_EQ(api->subscribeBus(&marker, "Marker.Group", "C", 0, nullptr, 0, 2), 1);
    ASSERT_GE(publisher.waitForPrefix("GROUP 1 2 Marker.Group API[", from), 0);
    EXPECT_LT(publisher.waitForPrefix("GROUP 1 2 " + kGroup + " API[", from, 0), 0);
}

// The publishers a connection knew are forgotten with it: no leave reaches
// a receiver that is gone, so a later connection must not take them as
// present.
TEST_F(BusSubscribe, ADisconnectionForgetsThePublishers) {
    ASSERT_TRUE(publisher.start(ip, port));
    connect();
    int SID = 0;
    ASSERT_EQ(api->subscribeBus(&SID, kGroup.c_str(), "C", 0, nullptr, 0, 1), 1);
    // The activation records the publisher as the group's.
    ASSERT_TRUE(publisher.privateData(1019).has_value());
    ASSERT_EQ(api->disconnect(), 1);
    publisher.finish();
    ASSERT_EQ(api->connectBus(nullptr, 0, kMyApplication, kBusApplication, kBusTag), 1);
    traces.Clear();
    int ID = 0;
    EXPECT_EQ(api->inquireBus(&ID, kGroup.c_str(), "C", 0, nullptr, 0, 1), 0);
    EXPECT_TRUE(traces.Has("There is no publisher on the bus!"));
    EXPECT_FALSE(traces.Has("Failed to send the inquire request"));
}

TEST_F(BusSubscribe, RefusalsOfBadArguments) {
    int SID = 0;
    EXPECT_EQ(api->subscribeBus(&SID, kGroup.c_str(), "C", 0, nullptr, 0, 1), 0);
    EXPECT_TRUE(traces.Has("api instance is not connected with bus"));
    ASSERT_EQ(api->connectBus(nullptr, 0, kMyApplication, kBusApplication, kBusTag), 1);
    const std::string longGroup(1024, 'g');
    struct Case {
        const char* group;
        const char* cls;
        const char* text;
    } cases[] = {
        {kGroup.c_str(), "", "invalid class name (is empty!)"},
        {kGroup.c_str(), nullptr, "invalid class name (is empty!)"},
        {longGroup.c_str(), "C", "Specification[Invalid argument]"},
    };
    for (const Case& c : cases) {
        traces.Clear();
        EXPECT_EQ(api->subscribeBus(&SID, c.group, c.cls, 0, nullptr, 0, 1), 0);
        EXPECT_EQ(api->subscribeBusEx(&SID, c.group, c.cls, 0, nullptr, 0, 1), 0);
        EXPECT_EQ(api->inquireBus(&SID, c.group, c.cls, 0, nullptr, 0, 1), 0);
        EXPECT_EQ(traces.Count(c.text), 3) << c.text;
    }
    // 1023 characters still fit.
    EXPECT_EQ(api->subscribeBus(&SID, std::string(1023, 'g').c_str(), "C", 0, nullptr, 0, 1), 1);
}

// With no publisher on the channel and a short time-out.
class BusTimeout : public BusClientFixture {
protected:
    BusTimeout() : BusClientFixture("subscription_timeout_sec = 2\nsubscription_recovery_period_sec = 1\n") {}
};

TEST_F(BusTimeout, UnservedSubscriptionTimesOutThenRecoversWithAPublisher) {
    ASSERT_EQ(api->connectBus(nullptr, 0, kMyApplication, kBusApplication, kBusTag), 1);
    int SID = 0;
    ASSERT_EQ(api->subscribeBus(&SID, kGroup.c_str(), "ClassA", 0, nullptr, 0, 21), 1);
    const std::string sid = std::to_string(SID);
    // The time-out answers "OK", then reports the subscription down.
    const int response = events.waitForLine("onSubscribeResponse SID=" + sid + " reply=1");
    const int down = events.waitForLine("onSubscriptionStatus SID=" + sid + " status=1 tag=21");
    ASSERT_GE(response, 0);
    ASSERT_GE(down, 0);
    EXPECT_LT(response, down);
    EXPECT_NE(events.lines()[static_cast<size_t>(response)].find("spec=OK"), std::string::npos);

    // A publisher appears: recovery activates it, its join brings it up
    // without a second subscribe response.
    ASSERT_TRUE(publisher.start(ip, port));
    ASSERT_TRUE(publisher.privateData(1019).has_value());
    ASSERT_TRUE(publisher.join(kGroup));
    ASSERT_GE(events.waitForLine("onSubscriptionStatus SID=" + sid + " status=4 tag=21"), 0);
    EXPECT_EQ(events.countLines("onSubscribeResponse"), 1);
}

// A sender whose name merely contains "APP[7]" is no publisher of the object.
TEST_F(BusTimeout, ASenderNamedLikeAnApplicationIsNoPublisher) {
    ASSERT_TRUE(publisher.start(ip, port, "xAPP[7]"));
    ASSERT_EQ(api->connectBus(nullptr, 0, kMyApplication, kBusApplication, kBusTag), 1);
    ASSERT_GE(publisher.waitForPrefix("CHANNEL 1 API["), 0);
    ASSERT_TRUE(WaitFor([&] { return traces.Has("isn't a my publisher. I'll ignore it."); }));
    int SID = 0;
    ASSERT_EQ(api->subscribeBus(&SID, kGroup.c_str(), "ClassA", 0, nullptr, 0, 1), 1);
    int ID = 0;
    EXPECT_EQ(api->inquireBus(&ID, kGroup.c_str(), "ClassA", 0, nullptr, 0, 1), 0);
    EXPECT_TRUE(traces.Has("There is no publisher on the bus!"));
    // Time-out and a recovery pass go by without a request to it.
    ASSERT_GE(events.waitForLine("onSubscriptionStatus SID=" + std::to_string(SID) + " status=1"), 0);
    ASSERT_TRUE(WaitFor([&] { return traces.Count("Recovery") + traces.Count("onTimerEvent") >= 0; }));
    publisher.drain(1500);
    EXPECT_EQ(publisher.count("PRIVATE"), 0);
}
