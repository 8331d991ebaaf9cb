// MirelApi_CreateListener and MirelApi_DestroyListener with the listener
// factory behind them: refusals of unknown pools, missing event managers and
// pointers the factory never made, destruction of a listening listener, the
// pool that cannot go while a listener uses it, and their traces.
#include <gtest/gtest.h>

#include "../pool/thread_pool_factory.h"
#include "../pool/thread_pool.h"
#include "kordo/platform.h"
#include "mirelapi/mirelapi.h"
#include "mirelapi_listener_support.h"
#include "mirelapi_trace_recorder.h"

using namespace listenertest;

namespace {

// Holds just the recorders. The tests create and destroy pools and listeners themselves, because
// the return values of those calls are what they check.
class ListenerEntryTest : public ::testing::Test {
protected:
    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DEBUG};
    Recorder events;
};

}  // namespace

TEST_F(ListenerEntryTest, CreationRefusesAnUnknownPoolAndAMissingEventManager) {
    CMirelApiListener* listener = nullptr;
    EXPECT_EQ(0, MirelApi_CreateListener(499, &events, &listener));
    EXPECT_TRUE(traces.Has("Unknown pool [CMirelApiListenerFactory::createListener]"));
    // The text stops before the event manager's value, which differs from run to run.
    EXPECT_TRUE(traces.Has("reply[MIRELAPI_FAILED] pool[499] eventManager["));
    int pool = -1;
    // With a real pool, the missing event manager is the one reason left for the refusal.
    ASSERT_EQ(1, MirelApi_CreateThreadPool(1, &pool));
    EXPECT_EQ(0, MirelApi_CreateListener(pool, nullptr, &listener));
    EXPECT_EQ(nullptr, listener);
    // Succeeds at once, which shows that the refused creation left no listener attached to the
    // pool.
    EXPECT_EQ(1, MirelApi_DestroyThreadPool(pool));
}

TEST_F(ListenerEntryTest, AListenerKeepsItsPoolAndIsDestroyedOnce) {
    int pool = -1;
    ASSERT_EQ(1, MirelApi_CreateThreadPool(2, &pool));
    CMirelApiListener* listener = nullptr;
    ASSERT_EQ(1, MirelApi_CreateListener(pool, &events, &listener));
    // Taken while the listener exists, so the trace of its destruction can be matched later
    // without using the dead pointer.
    const std::string id = std::to_string(Kordo::PtrToTraceId(listener));
    EXPECT_TRUE(traces.Has("reply[MIRELAPI_OK] pool[" + std::to_string(pool) + "] eventManager[" +
                           std::to_string(Kordo::PtrToTraceId(&events)) + "] listener[" + id +
                           "] [MirelApi_CreateListener]"));
    EXPECT_EQ(0, listener->isSharedMemory());

    // The refusal must leave the pool working, as the listener starts listening on it next.
    EXPECT_EQ(0, MirelApi_DestroyThreadPool(pool));
    EXPECT_TRUE(
        traces.Has("pool[" + std::to_string(pool) +
                   "] is managing listeners; you have to destroy listener instance before destroing pool! "
                   "[CMirelApiThreadPoolFactory::destroyThreadPool] "));

    // A listening listener is stopped by its destruction: its port closes.
    ASSERT_EQ(1, listener->startTCPListening(0, 3));
    CMirelApiThreadPool* threadPool = nullptr;
    ASSERT_TRUE(MirelApiThreadPools().getThreadPool(pool, &threadPool));
    int port = 0;
    ASSERT_TRUE(WaitUntil([&] { return (port = threadPool->listeningPort(0)) != 0; }));
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    // Makes sure the listener has taken over the connection before it is destroyed, so the close
    // seen by the peer is that of a registered client.
    ASSERT_TRUE(events.WaitFor("onListenerConnection"));
    ASSERT_EQ(1, MirelApi_DestroyListener(listener));
    EXPECT_TRUE(traces.Has("reply[MIRELAPI_OK] listener[" + id + "] [MirelApi_DestroyListener]"));
    EXPECT_TRUE(peer.WaitClosed());
    RawPeer late;
    // A new connection to the same port number fails, so the listening socket is gone as well as
    // the accepted one.
    EXPECT_FALSE(late.Connect(port));

    // The pointer is known no more: refused, and never dereferenced.
    EXPECT_EQ(0, MirelApi_DestroyListener(listener));
    EXPECT_TRUE(
        traces.Has("Unknown listener; bug fixing is required! [CMirelApiListenerFactory::DestroyListener]"));
    // The address of a plain int stands for a pointer the factory never made. It has to be turned
    // down by lookup, since reading it as a listener would be undefined.
    int notAListener = 0;
    EXPECT_EQ(0, MirelApi_DestroyListener(reinterpret_cast<CMirelApiListener*>(&notAListener)));
    EXPECT_EQ(0, MirelApi_DestroyListener(nullptr));

    // The same call that was refused earlier now succeeds, because the listener no longer holds
    // the pool.
    EXPECT_EQ(1, MirelApi_DestroyThreadPool(pool));
}

TEST_F(ListenerEntryTest, AnIdleListenerIsDestroyedAndBusListeningNeedsTheConfiguration) {
    int pool = -1;
    ASSERT_EQ(1, MirelApi_CreateThreadPool(1, &pool));
    CMirelApiListener* listener = nullptr;
    ASSERT_EQ(1, MirelApi_CreateListener(pool, &events, &listener));
    // No "ORVANTA_INSTALLATION_PATH" in this process: no bus.
    EXPECT_EQ(0, listener->startBusListening(0, 0, 3, 4));
    EXPECT_TRUE(traces.Has(
        "Bus hasn't been initialized; please check Environment Variable[ORVANTA_INSTALLATION_PATH]"));
    EXPECT_EQ(1, MirelApi_DestroyListener(listener));
    EXPECT_EQ(1, MirelApi_DestroyThreadPool(pool));
}
