// The receiver object and its entry functions: member names, bad arguments,
// what it refuses before and after connect, and the collection of a
// receiver destroyed while connected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus_fixture.h"

using namespace halvex_test;

namespace {

// First in the file: the library is not started yet in this process.
TEST(HalvexReceiverEntry, CreateAndDestroyNeedTheLibrary) {
    // The recorder is shared, so lines left by earlier tests go first; the checks below must see
    // only what these two calls trace.
    TraceRecorder::Instance().Clear();
    // A plain TEST has no fixture to set up tracing, so the callback and level are installed here;
    // the checks below read nothing but trace text.
    HalvexApi_SetTraceFunction(&TraceRecorder::Callback);
    HalvexApi_SetTraceLevel(4);
    BusReceiverHandler handler;
    CHalvexApi_ReceiverInterface* receiver = nullptr;
    EXPECT_EQ(HalvexApi_CreateReceiver("r", "239.255.1.1", 5000, &handler, &receiver), 0);
    EXPECT_EQ(HalvexApi_DestroyReceiver(nullptr), 0);
    if (!TraceRecorder::Instance().Has("API not initialized [HalvexApi_CreateReceiver]")) {
        GTEST_SKIP() << "the library was started by an earlier test of this process";
    }
    EXPECT_TRUE(TraceRecorder::Instance().Has("API not initialized [HalvexApi_CreateReceiver]", 1));
    EXPECT_TRUE(TraceRecorder::Instance().Has("API not initialized [HalvexApi_DestroyReceiver]", 1));
}

// Each test creates receivers on the group and port inherited from HalvexTest and destroys them
// itself; the fixture keeps no list of them.
class HalvexReceiver : public HalvexTest {
protected:
    // Gives null for any answer but 1, so a test can use it for an expected refusal as well as for
    // a receiver it needs.
    CHalvexApi_Receiver* Create(const char* name = "rx") {
        CHalvexApi_ReceiverInterface* created = nullptr;
        if (HalvexApi_CreateReceiver(name, group.c_str(), port, &handler, &created) != 1) {
            return nullptr;
        }
        // The cast reaches memberName() and the other calls of the concrete class. It is not
        // checked at run time, so it holds only while the library hands out CHalvexApi_Receiver
        // objects here.
        return static_cast<CHalvexApi_Receiver*>(created);
    }

    // The library is given this object's address, so it has to outlive the receivers; as a fixture
    // member it lasts past the end of the test body.
    BusReceiverHandler handler;
};

// The sender is created first on purpose: with one count for both kinds, the first receiver would
// be number 2.
TEST_F(HalvexReceiver, MemberNamesCountReceiversApartFromSenders) {
    BusSenderHandler senderHandler;
    CHalvexApi_SenderInterface* sender = nullptr;
    ASSERT_EQ(HalvexApi_CreateSender("tx", group.c_str(), port, 0, &senderHandler, &sender), 1);
    CHalvexApi_Receiver* first = Create("app");
    CHalvexApi_Receiver* second = Create("app");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const std::string suffix = "_" + std::to_string(getpid()) + "@127.0.0.1";
    EXPECT_EQ(first->memberName(), "app#S1" + suffix);
    EXPECT_EQ(second->memberName(), "app#S2" + suffix);
    EXPECT_TRUE(trace.Has("reply[HalvexApi_Ok] udp_ip[" + group + "]", 2));
    EXPECT_EQ(HalvexApi_DestroyReceiver(first), 1);
    EXPECT_EQ(HalvexApi_DestroyReceiver(second), 1);
    // The pointer is stale by now. The library answers 0 and traces it as unknown, so destroying
    // twice is a refused call.
    EXPECT_EQ(HalvexApi_DestroyReceiver(second), 0) << "destroyed already";
    EXPECT_TRUE(trace.Has("Unknown receiver[0x", 1));
    EXPECT_EQ(HalvexApi_DestroySender(sender), 1);
}

TEST_F(HalvexReceiver, ANameOf255CharactersIsRefused) {
    // The limit is on the whole member name, and the process id varies in length, so the suffix is
    // measured. With id 4321 it has 18 characters: 237 letters make 255 and are refused, 236 make
    // 254 and pass.
    const size_t suffix = ("#S1_" + std::to_string(getpid()) + "@127.0.0.1").size();
    const std::string tooLong(255 - suffix, 'n');
    EXPECT_EQ(Create(tooLong.c_str()), nullptr);
    EXPECT_TRUE(trace.Has("Name is too long [CHalvexApi_ReceiverFactory::create()]", 1));
    const std::string fits(254 - suffix, 'n');  // "#S2" now, as long as "#S1"
    CHalvexApi_Receiver* receiver = Create(fits.c_str());
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(receiver->memberName().size(), 254u);
    EXPECT_EQ(HalvexApi_DestroyReceiver(receiver), 1);
}

// Each row spoils one argument of an otherwise good call, so a wrong answer points to the check
// for that argument.
TEST_F(HalvexReceiver, CreateRefusesBadArguments) {
    struct Case {
        const char* name;
        const char* group;
        // An int can hold 65536; a 16-bit field would wrap it to 0 and test the lower bound twice.
        int port;
        // These two are flags because the pointers they stand for are chosen in the loop, where a
        // new output variable exists for each case.
        bool handler;
        bool out;
    };
    const Case cases[] = {
        {nullptr, "239.255.1.1", 5000, true, true}, {"r", nullptr, 5000, true, true},
        {"r", "127.0.0.2", 5000, true, true},       {"r", "239.1.2", 5000, true, true},
        {"r", "239.255.1.256", 5000, true, true},   {"r", "239.255.1.1", 0, true, true},
        {"r", "239.255.1.1", 65536, true, true},    {"r", "239.255.1.1", 5000, false, true},
        {"r", "239.255.1.1", 5000, true, false},
    };
    for (const Case& c : cases) {
        CHalvexApi_ReceiverInterface* created = nullptr;
        EXPECT_EQ(HalvexApi_CreateReceiver(c.name, c.group, c.port, c.handler ? &handler : nullptr,
                                           c.out ? &created : nullptr),
                  0)
            << (c.group != nullptr ? c.group : "null") << " " << c.port;
        // A refused call leaves the caller's pointer as it was, so a caller that starts with null
        // can test for null.
        EXPECT_EQ(created, nullptr);
    }
    // Nine rows must give nine failure replies: no refusal goes untraced and none is traced twice.
    EXPECT_EQ(trace.Count("reply[HalvexApi_Failed]", 1), static_cast<int>(std::size(cases)));
}

TEST_F(HalvexReceiver, WhatItRefusesBeforeAndAfterConnect) {
    CHalvexApi_Receiver* receiver = Create();
    ASSERT_NE(receiver, nullptr);
    // The same call with the same group answers 1 further down, after connect(); only the state of
    // the receiver differs.
    EXPECT_EQ(receiver->joinGroup("g"), 0);
    EXPECT_TRUE(trace.Has("(m_pReceiverDispatcher == NULL) [CHalvexApi_Receiver::joinGroup()]", 1));
    EXPECT_EQ(receiver->disconnect(), 0);
    EXPECT_TRUE(trace.Has("has been not connected. [CHalvexApi_Receiver::disconnect()]", 1));
    EXPECT_EQ(receiver->removeOutgoingInterface("127.0.0.1"), 0);
    // Three parts, five parts, a part above 255, a host name and no text at all. This runs before
    // connect() because afterwards even a good address is refused, which would hide the check of
    // the text.
    for (const char* bad : {"1.2.3", "127.0.0.1.1", "256.0.0.1", "localhost", ""}) {
        EXPECT_EQ(receiver->addIncomingInterface(bad), 0) << bad;
    }
    EXPECT_EQ(receiver->addIncomingInterface(nullptr), 0);
    EXPECT_EQ(receiver->addIncomingInterface("127.0.0.1"), 1);
    ASSERT_EQ(receiver->connect(), 1);
    EXPECT_EQ(receiver->connect(), 0);
    EXPECT_TRUE(trace.Has("has been already connected. [CHalvexApi_Receiver::connect()]", 1));
    EXPECT_EQ(receiver->addIncomingInterface("127.0.0.1"), 0);
    EXPECT_TRUE(trace.Has("This method must be called  before invoking the connect() method", 1));

    // Types: 1000 is not private data; the others pass the check and then
    // find no channel.
    EXPECT_EQ(receiver->sendPrivateDataToPublisher("s", 1000, "x", 1), 0);
    EXPECT_TRUE(trace.Has("Invalid data type. [CHalvexApi_Receiver::sendPrivateDataToPublisher()]", 1));
    for (unsigned type : {1001u, 108u, 110u, 111u, 10000u}) {
        // Without this, the line traced for the first type would satisfy the check for the later
        // ones.
        trace.Clear();
        EXPECT_EQ(receiver->sendPrivateDataToPublisher("s", type, "x", 1), 0);
        EXPECT_TRUE(trace.Has("Unknown Member[s] [CHalvexApi_Receiver::sendPrivateDataToPublisher()]", 1))
            << type;
    }
    EXPECT_EQ(receiver->sendPrivateDataToPublisher("s", 1001, nullptr, 1), 0);
    EXPECT_EQ(receiver->sendPrivateDataToPublisher("s", 1001, "x", -1), 0);
    EXPECT_EQ(receiver->sendPrivateDataToPublisher(nullptr, 1001, "x", 1), 0);
    EXPECT_EQ(receiver->leaveGroup("never"), 0);
    EXPECT_EQ(receiver->joinGroup(""), 0);
    EXPECT_EQ(receiver->joinGroup(nullptr), 0);

    // joinGroup answers before the join is made; the receiver itself is then
    // reported as the group's member, on the delivery thread.
    ASSERT_EQ(receiver->joinGroup("g"), 1);
    // The report comes from another thread, so the test has to wait; it also makes front() below
    // valid, which needs at least one recorded call.
    ASSERT_TRUE(handler.calls.WaitGroup("g", receiver->memberName(), 1));
    const MembershipCall self = handler.calls.Groups().front();
    EXPECT_EQ(self.role, HalvexApi_Role_Subscriber);
    // A sender reports its own join on the calling thread, a receiver does not, so a receiver's
    // handler must expect calls while the application's thread is running.
    EXPECT_NE(self.thread, std::this_thread::get_id());
    EXPECT_EQ(HalvexApi_DestroyReceiver(receiver), 1);
}

TEST_F(HalvexReceiver, AConnectedReceiverThatIsDestroyedStopsAndIsCollected) {
    CHalvexApi_Receiver* receiver = Create();
    ASSERT_NE(receiver, nullptr);
    ASSERT_EQ(receiver->addIncomingInterface("127.0.0.1"), 1);
    ASSERT_EQ(receiver->connect(), 1);
    // Waiting for the start makes the later "stopped" line speak of a thread that really ran. The
    // text must match the trace letter for letter, "disatcher" included.
    ASSERT_TRUE(trace.WaitFor("UDP disatcher thread started"));
    char address[64];
    // The address is noted while the receiver still exists. It is that of the base object, which
    // can differ from the receiver's own, and the collector's trace lines are matched against it.
    snprintf(address, sizeof address, "%p",
             static_cast<void*>(static_cast<CHalvexApi_GarbageObject*>(receiver)));
    ASSERT_EQ(HalvexApi_DestroyReceiver(receiver), 1);
    // Its threads were stopped and waited for before it went to the collector.
    EXPECT_TRUE(trace.Has("UDP disatcher thread stopped"));
    EXPECT_TRUE(trace.Has("ReceiverDispatcher stopped"));
    EXPECT_TRUE(trace.Has(std::string("New object[") + address + "] to manage. RefCount[0]"));
    // Collection happens some time after the destroy call has returned, so this line is waited
    // for, while those above must be there already.
    EXPECT_TRUE(trace.WaitFor(std::string("Garbaging object[") + address + "]", 20000));
}

// The receive buffer is as large as the host allows a socket, and at least
// 256 KB (which a privileged process gets beyond the host's limit); the size
// reached is traced once.
TEST_F(HalvexReceiver, TheReceiveBufferIsAsLargeAsTheHostAllows) {
    // Stays 0 when the file cannot be opened or read; then only the effective user id decides
    // which branch is checked.
    long limit = 0;
    if (FILE* file = fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (fscanf(file, "%ld", &limit) != 1) {
            limit = 0;
        }
        fclose(file);
    }
    // Two receivers connect so that a line traced for each of them would be counted as two.
    CHalvexApi_Receiver* first = Create("rx1");
    CHalvexApi_Receiver* second = Create("rx2");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(first->addIncomingInterface("127.0.0.1"), 1);
    ASSERT_EQ(second->addIncomingInterface("127.0.0.1"), 1);
    ASSERT_EQ(first->connect(), 1);
    ASSERT_EQ(second->connect(), 1);
    std::vector<TraceLine> lines;
    for (const TraceLine& line : trace.Lines()) {
        // A find at position 0 only: the text has to begin with these words.
        if (line.text.rfind("UDP receive buffer: [", 0) == 0) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 1u) << "traced once";
    // atol stops at the closing bracket, so "[262144]" gives 262144.
    const long reached = atol(lines[0].text.c_str() + strlen("UDP receive buffer: ["));
    // A limit of 1048576 requires at least that much. A limit of 212992 requires 262144 from a
    // privileged process, while any other process goes to the branch below, where only the level
    // is checked.
    if (limit >= 262144 || geteuid() == 0) {
        EXPECT_GE(reached, std::max(limit, 262144L));
        EXPECT_EQ(lines[0].level, 3);
    } else {
        EXPECT_EQ(lines[0].level, 1) << "a buffer below 256 KB is reported";
    }
    EXPECT_EQ(HalvexApi_DestroyReceiver(first), 1);
    EXPECT_EQ(HalvexApi_DestroyReceiver(second), 1);
}

}  // namespace
