// The listener object's own rules: its state guards, the refusals that come
// before anything is sent, the requests it sends to clients and what is left
// of them when a send fails, and the operations that only a bus listener
// offers.
#include <gtest/gtest.h>

#include <memory>

#include "../listener/listener_instance.h"
#include "../listener/listener_thread_pool.h"
#include "globals.h"
#include "library.h"
#include "message.h"
#include "mirelapi_listener_support.h"
#include "mirelapi_trace_recorder.h"
#include "subscription_manager.h"
#include "transaction_manager.h"

using namespace listenertest;

namespace {

// One listener on a pool of one thread, not yet listening when a test starts, so the idle state
// can be tested too. The listener is handed raw pointers to the pool and the event recorder, so
// both have to outlive it: TearDown releases the listener before the pool, and the recorder,
// declared earlier, is destroyed later.
class ListenerObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        MirelApiInit();
        pool = std::make_unique<CMirelApiListenerThreadPool>(1);
        listener = std::make_unique<CMirelApiListenerInstance>(pool.get(), &events);
    }
    void TearDown() override {
        // Runs even when the test has stopped the listener itself, which works because stopping an
        // idle one succeeds.
        listener->stop();
        listener.reset();
        pool.reset();
    }
    void Listen() {
        // Port 0 lets the system pick a free port, and the pool is still asked under the requested
        // number: listeningPort(0) gives the real port. The result goes into a member instead of a
        // return value because ASSERT macros need a void function.
        ASSERT_EQ(1, listener->startTCPListening(0, 1));
        ASSERT_TRUE(WaitUntil([&] { return (port = pool->listeningPort(0)) != 0; }));
    }
    int Connect(RawPeer& peer) {
        EXPECT_TRUE(peer.Connect(port));
        EXPECT_TRUE(events.WaitFor("onListenerConnection"));
        // The ID is taken from the newest event, so peers have to be connected one after another
        // for it to belong to this one.
        return events.Last("onListenerConnection").conn;
    }
    // Trace texts name a listener by a number made from its address; the tests build the same
    // number to match this object's lines.
    std::string Id() const { return std::to_string(Kordo::PtrToTraceId(listener.get())); }

    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DETAILED};
    Recorder events;
    std::unique_ptr<CMirelApiListenerThreadPool> pool;
    std::unique_ptr<CMirelApiListenerInstance> listener;
    int port = 0;
};

}  // namespace

TEST_F(ListenerObjectTest, AnIdleListenerRefusesEveryOperation) {
    int id = -1;
    // Both the 0 and the trace are checked, and the texts are matched to the character:
    // stopListening writes a semicolon before the method name, submitResponse does not.
    EXPECT_EQ(0, listener->stopListening());
    EXPECT_TRUE(traces.Has("reply[MIRELAPI_FAILED] listener[" + Id() +
                           "] is not active; [CMirelApiListenerInstance::stopListening]"));
    EXPECT_EQ(0, listener->submitResponse(1, 1, 1, 0, nullptr, 0, 0, "", ""));
    EXPECT_TRUE(traces.Has("reply[MIRELAPI_FAILED] listener[" + Id() +
                           "] is not active [CMirelApiListenerInstance::submitResponse]"));
    EXPECT_EQ(0, listener->serviceOperationalStatus(1, "m", "k", 1));
    EXPECT_EQ(0, listener->createTransaction(&id, 1));
    EXPECT_EQ(0, listener->enableCompression());
    EXPECT_EQ(0, listener->isSharedMemory());
    // The factory's stop of an idle listener succeeds.
    EXPECT_TRUE(listener->stop());
}

TEST_F(ListenerObjectTest, StartingTwiceLeavesTheRunningPortAlone) {
    Listen();
    // The refused call passes another port and another tag, so taking over either would show. The
    // trace mixes the two calls: port[0] is what the running listener was started with, tag[2] is
    // the value just passed.
    EXPECT_EQ(0, listener->startTCPListening(FreePort(), 2));
    EXPECT_TRUE(
        traces.Has("reply[MIRELAPI_FAILED] listener[" + Id() + "] is already active on TCP; port[0] tag[2]"));
    RawPeer peer;
    Connect(peer);
    EXPECT_EQ(1, events.Last("onListenerConnection").tag);
    ASSERT_EQ(1, listener->stopListening());
    // And it can be started again.
    Listen();
    RawPeer again;
    EXPECT_TRUE(again.Connect(port));
}

// A client that connects as soon as the start returned is accepted: the
// port is open by then, not opened later by the acceptor's thread.
TEST_F(ListenerObjectTest, APortIsOpenWhenTheStartReturns) {
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(1, listener->startTCPListening(0, 1)) << round;
        // Read once, without polling: waiting as Listen() does would hide a port that opens late.
        port = pool->listeningPort(0);
        ASSERT_NE(port, 0) << round;
        RawPeer peer;
        EXPECT_TRUE(peer.Connect(port)) << round;
        ASSERT_EQ(1, listener->stopListening());
    }
}

TEST_F(ListenerObjectTest, RefusalsComeBeforeAnythingIsSent) {
    Listen();
    RawPeer peer;
    // A live connection is used so that a 0 below comes from the argument check and not from an
    // unknown connection.
    const int conn = Connect(peer);
    int id = -1;
    struct Case {
        const char* name;
        std::function<int()> call;
        std::string trace;
    };
    const std::vector<Case> cases = {
        {"empty market", [&] { return listener->contextStatus(conn, "", "CTX", 1); }, "Invalid market name"},
        {"null context", [&] { return listener->contextStatus(conn, "MKT", nullptr, 1); },
         "Invalid context name"},
        {"submit without class", [&] { return listener->submit(conn, 1, "", 0, nullptr, 0); },
         "invalid class name (it's empty!); [CMirelApiListenerInstance::submit]"},
        {"submit on a transaction never made",
         [&] { return listener->submit(conn, 999999, "C", 0, nullptr, 0); },
         "Specification[Invalid transaction] [CMirelApiListenerInstance::submit]"},
        {"subscribe without class", [&] { return listener->subscribe(conn, &id, nullptr, 0, nullptr, 0, 1); },
         "invalid class name (it's empty!); [CMirelApiListenerInstance::subscribe]"},
        {"inquire without class", [&] { return listener->inquire(conn, &id, "", 0, nullptr, 0, 1); },
         "invalid class name (it's empty!); [CMirelApiListenerInstance::inquire]"},
        {"unsubscribe unknown", [&] { return listener->unsubscribe(987654); },
         "Specification[checkForUnsubscribe() failed] [CMirelApiListenerInstance::unsubscribe]"},
        {"null data with a size", [&] { return listener->notifyData(conn, 1, "C", 0, nullptr, 5); },
         "Null data with a length above 0; refused."},
        {"class with the field marker",
         [&] {
             // The literal is split because a hex escape takes every hex digit that follows:
             // written in one piece, the D would become part of the character code.
             return listener->notifyData(conn, 1,
                                         "C\x1A"
                                         "D",
                                         0, nullptr, 0);
         },
         "String contains the field marker 0x1A; refused."},
    };
    // Traces are not cleared between cases, so each expected text must differ from those of the
    // cases before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, c.call());
        EXPECT_TRUE(traces.Has(c.trace));
    }
    // Nothing of it reached the client, and the connection is still up.
    ASSERT_EQ(1, listener->notifyData(conn, 1, "Marker", 0, "end", 3));
    std::vector<char> frame;
    ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_SUBSCRIBE_DATA, frame));
    // Two of the refused calls were notifyData with other class names; had one been sent, its
    // frame would have arrived ahead of this one and the name would not match.
    EXPECT_NE(std::string::npos, std::string(frame.begin(), frame.end()).find("Marker"));
    EXPECT_EQ(0u, events.DownCount());
}

TEST_F(ListenerObjectTest, ARequestWhoseSendFailsLeavesNothingBehind) {
    Listen();
    const int gone = 123456;  // no connection of the pool
    int SID = -1;
    int ID = -1;
    EXPECT_EQ(0, listener->subscribe(gone, &SID, "C", 0, nullptr, 0, 1));
    EXPECT_TRUE(traces.Has("Specification[Failed to send request] [CMirelApiListenerInstance::subscribe]"));
    int32_t tag = 0;
    // Whatever subscribe() left in SID, the lookup must find nothing: no connection exists whose
    // answer or loss could release a leftover entry.
    EXPECT_FALSE(MirelApiListenerSubscriptions().getSubscribeTag(SID, &tag));
    EXPECT_EQ(0, listener->inquire(gone, &ID, "C", 0, nullptr, 0, 1));
    EXPECT_FALSE(MirelApiListenerSubscriptions().getInquiryTag(ID, &tag));
}

TEST_F(ListenerObjectTest, DestroyingATransactionSendsNothing) {
    Listen();
    RawPeer peer;
    const int conn = Connect(peer);
    int TID = -1;
    ASSERT_EQ(1, listener->createTransaction(&TID, 4));
    ASSERT_EQ(1, listener->submit(conn, TID, "C", 0, nullptr, 0));
    EXPECT_TRUE(MirelApiTransactionManager().isValid(conn, TID));
    // Only the TID is given here. A frame sent because of it would travel on the same connection
    // ahead of the status sent next.
    ASSERT_EQ(1, listener->destroyTransaction(TID));
    ASSERT_EQ(1, listener->transactionStatus(conn, 1, 1));  // a marker after it
    std::vector<char> frame;
    ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_SUBMIT_Q, frame));
    ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_TID_STATUS, frame));  // no type 6 between them
}

TEST_F(ListenerObjectTest, BusOperationsRefuseOnATCPListener) {
    EXPECT_EQ(0, listener->startBusListening(0, 0, 7, 1));
    EXPECT_TRUE(traces.Has(
        "Bus hasn't been initialized; please check Environment Variable[ORVANTA_INSTALLATION_PATH]"));
    Listen();
    int bytes = 0;
    EXPECT_EQ(0, listener->startBusListening(0, 0, 7, 1));
    EXPECT_EQ(0, listener->notifyBusData(1, 1, 1, "C", 0, nullptr, 0));
    // notifyBusData() reports itself under the name notifyData, and its text shows appID[-1] and
    // tag[0], not the arguments or the listen tag 1.
    EXPECT_TRUE(traces.Has("Specification[This method is available for bus interface only] listener[" + Id() +
                           "] appID[-1] tag[0] [CMirelApiListenerInstance::notifyData]"));
    EXPECT_EQ(0, listener->inquireResponseEx(1, 1, 1, "C", 0, 1, nullptr, 0, 0, "", ""));
    EXPECT_EQ(0, listener->inquireResponseEnh(1, 1, 1, "C", 0, 1, nullptr, 0, 0, "", "", 2));
    EXPECT_TRUE(
        traces.Has("Specification[This method is available for bus interface only] "
                   "[CMirelApiListenerInstance::inquireResponseEnh]"));
    EXPECT_EQ(0, listener->inquireDataEnh(1, 1, "C", 0, nullptr, 0, 2));
    EXPECT_EQ(0, listener->envelopeBusData(1, 1, 1, "C", 0, nullptr, 0, &bytes));
    EXPECT_EQ(0, listener->sendEnvelopedBusData(1));
}
