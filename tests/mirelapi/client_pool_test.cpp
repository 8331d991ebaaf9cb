// Thread pools and API objects through the entry functions: where the client
// pool places connections, the limit of 64 connections per thread (one at a
// time and in a burst), and the refusals of the factories.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../client/api_factory.h"
#include "../client/api_instance.h"
#include "mirelapi/mirelapi.h"
#include "mirelapi_client_fixture.h"
#include "mirelapi_trace_recorder.h"

namespace {

using mireltest::ClientPool;
using mireltest::ConnectService;
using mireltest::Installation;
using mireltest::RecordingEventManager;
using scripted::ScriptedPeer;

// The thread count [1] is part of the expected text, so this message fits only a pool made with
// one thread.
const char* kLimitTrace =
    "The limit of 64 connections per thread have been reached. Extent the number of threads if you want to "
    "manage "
    "more connections. Corrent Pool thread count is [1] [CMirelApiClientThreadPool::connectTCP]";

// Shows which pool thread serves a connection by reading the thread of its connect report. Thread
// identities are only compared with each other, so the order in which the pool starts its threads
// doesn't matter.
TEST(ClientPool, ThreeThreadsSevenConnections) {
    Installation installation;
    ScriptedPeer peer;
    // Event managers outlive the objects that call them.
    std::vector<std::unique_ptr<RecordingEventManager>> events;
    ClientPool pool(3);
    std::vector<std::unique_ptr<scripted::PeerConnection>> connections;
    std::vector<long> threads;
    for (int i = 0; i < 7; ++i) {
        events.push_back(std::make_unique<RecordingEventManager>());
        CMirelApi* api = pool.makeApi(*events.back());
        connections.push_back(ConnectService(api, peer, *events.back(), i + 1));
        ASSERT_NE(connections.back(), nullptr);
        // Each object has its own event manager, so the last event recorded here belongs to this
        // connection and not to an earlier one.
        threads.push_back(events.back()->events().back().thread);
    }
    // A new thread for each of the first three, then in rotation.
    EXPECT_EQ(std::set<long>(threads.begin(), threads.begin() + 3).size(), 3u);
    // With three threads, connection i shares a thread with connection i - 3: index 3 returns to
    // the thread of index 0, and index 6 comes round to it again.
    EXPECT_EQ(threads[3], threads[0]);
    EXPECT_EQ(threads[4], threads[1]);
    EXPECT_EQ(threads[5], threads[2]);
    EXPECT_EQ(threads[6], threads[0]);
}

// 64 connections on the one thread of a pool: how they are asked for.
void FillOneThread(bool burst) {
    Installation installation;
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    ScriptedPeer peer;
    std::vector<std::unique_ptr<RecordingEventManager>> events;
    ClientPool pool(1);
    std::vector<CMirelApi*> apis;
    // The bound is inclusive and makes 65 objects: 0 to 63 fill the thread and 64 is the one
    // refused. Creating an object takes no place on the thread; asking for a connection does.
    for (int i = 0; i <= 64; ++i) {
        events.push_back(std::make_unique<RecordingEventManager>());
        apis.push_back(pool.makeApi(*events.back()));
    }
    int accepted = 0;
    for (int i = 0; i < 64; ++i) {
        // An accepted request returns 1, so the sum is the number accepted.
        accepted += apis[i]->connectService(scripted::kHost, peer.port(), i);
        if (!burst) {
            // Waiting here keeps at most one connect under way. A fatal assertion leaves only the
            // function it stands in, and needs that function to return void.
            ASSERT_GE(events[i]->waitForLine("onConnectionStatus status=4"), 0);
        }
    }
    EXPECT_EQ(accepted, 64);
    // Connects queued but not yet made count as well: the 65th is refused
    // at once, whether the 64 are up or still on their way.
    EXPECT_EQ(apis[64]->connectService(scripted::kHost, peer.port(), 64), 0);
    EXPECT_TRUE(traces.Has(kLimitTrace, MIRELAPI_TRACE_ERROR));
    std::set<long> threads;
    for (int i = 0; i < 64; ++i) {
        // In the burst case this is the first wait for the connections. In the other case the line
        // is already recorded and is simply found again.
        ASSERT_GE(events[i]->waitForLine("onConnectionStatus status=4"), 0);
        threads.insert(events[i]->events().back().thread);
    }
    EXPECT_EQ(threads.size(), 1u);
    // The refused object stays idle and may try again once there is room.
    ASSERT_EQ(apis[0]->disconnect(), 1);
    // Nothing waits between the disconnect and this request, so the place has to be free by the
    // time disconnect returns.
    EXPECT_EQ(apis[64]->connectService(scripted::kHost, peer.port(), 64), 1);
    EXPECT_GE(events[64]->waitForLine("onConnectionStatus status=4 tag=64"), 0);
}

TEST(ClientPool, SixtyFourOneAtATime) {
    FillOneThread(false);
}

TEST(ClientPool, SixtyFourInABurst) {
    FillOneThread(true);
}

// The identifiers are expected to start at 0, so no pool may exist in the process before this test
// begins.
TEST(ClientPool, PoolFactoryRefusals) {
    Installation installation;
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_INFO);
    int pool = -1;
    // 0 and 201 lie just outside the valid range; sizes 1 and 200, both accepted below, are its
    // two ends.
    EXPECT_EQ(MirelApi_CreateThreadPool(0, &pool), 0);
    EXPECT_EQ(MirelApi_CreateThreadPool(201, &pool), 0);
    EXPECT_TRUE(traces.Has(
        "Invalid pool size; valid range is [1,200]. [CMirelApiThreadPoolFactory::createThreadPool]",
        MIRELAPI_TRACE_ERROR));
    EXPECT_TRUE(
        traces.Has("reply[MIRELAPI_FAILED] poolSize[201] [MirelApi_CreateThreadPool]", MIRELAPI_TRACE_INFO));

    int ids[3];
    ASSERT_EQ(MirelApi_CreateThreadPool(1, &ids[0]), 1);
    ASSERT_EQ(MirelApi_CreateThreadPool(200, &ids[1]), 1);
    ASSERT_EQ(MirelApi_CreateThreadPool(5, &ids[2]), 1);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 2);
    EXPECT_TRUE(traces.Has("reply[MIRELAPI_OK] pool[1] poolSize[200] [MirelApi_CreateThreadPool]"));
    ASSERT_EQ(MirelApi_DestroyThreadPool(1), 1);
    // Pools 0 and 2 are still in use, so the new pool gets the freed identifier 1 and not 3.
    ASSERT_EQ(MirelApi_CreateThreadPool(3, &pool), 1);
    EXPECT_EQ(pool, 1);

    // Up to 500 pools, then the table is full.
    for (int i = 3; i < 500; ++i) {
        int id = -1;
        ASSERT_EQ(MirelApi_CreateThreadPool(1, &id), 1);
        EXPECT_EQ(id, i);
    }
    EXPECT_EQ(MirelApi_CreateThreadPool(1, &pool), 0);
    EXPECT_TRUE(traces.Has("m_arrPools[] is full; maximum allowed thread-pools count is [500]",
                           MIRELAPI_TRACE_ERROR));
    // The process ends with the others alive, as an application may leave
    // them.
    EXPECT_EQ(MirelApi_DestroyThreadPool(7), 1);

    // 500 is one past the last identifier and is refused as out of range. 7 is in range, but its
    // pool was destroyed just above, so it gets a different message.
    EXPECT_EQ(MirelApi_DestroyThreadPool(500), 0);
    EXPECT_TRUE(traces.Has("Invalid pool identifier [500] [CMirelApiThreadPoolFactory::destroyThreadPool] "));
    EXPECT_EQ(MirelApi_DestroyThreadPool(7), 0);
    EXPECT_TRUE(
        traces.Has("There is no pool with identifier [7] [CMirelApiThreadPoolFactory::destroyThreadPool] "));

    // A pool that serves an object is kept until the object goes.
    RecordingEventManager events;
    CMirelApi* api = nullptr;
    ASSERT_EQ(MirelApi_CreateAPI(0, &events, &api), 1);
    EXPECT_EQ(MirelApi_DestroyThreadPool(0), 0);
    EXPECT_TRUE(
        traces.Has("pool[0] is managing api; you have to destroy api instance before destroing pool! "
                   "[CMirelApiThreadPoolFactory::destroyThreadPool] "));
    // The object has to go first: the same destroy call on pool 0 that was refused above succeeds
    // once it is gone.
    ASSERT_EQ(MirelApi_DestroyAPI(api), 1);
    EXPECT_EQ(MirelApi_DestroyThreadPool(0), 1);
    EXPECT_EQ(MirelApi_DestroyThreadPool(1), 1);
    EXPECT_EQ(MirelApi_DestroyThreadPool(2), 1);
}

TEST(ClientPool, ApiFactoryRefusals) {
    Installation installation;
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_INFO);
    RecordingEventManager events;
    CMirelApi* api = nullptr;
    // -1 is outside the table, while 3 is a possible identifier with no pool behind it. The pool
    // lookup traces which of the two it was, and createApi adds its own line.
    EXPECT_EQ(MirelApi_CreateAPI(-1, &events, &api), 0);
    EXPECT_TRUE(traces.Has("Invalid pool identifier [-1] [CMirelApiThreadPoolFactory::getThreadPool] "));
    EXPECT_TRUE(traces.Has("Unknown pool [CMirelApiFactory::createApi]"));
    EXPECT_EQ(MirelApi_CreateAPI(3, &events, &api), 0);
    EXPECT_TRUE(
        traces.Has("There is no pool with identifier [3] [CMirelApiThreadPoolFactory::getThreadPool] "));

    ClientPool pool(1);
    // The pool is valid here, so only the null argument can cause each refusal.
    EXPECT_EQ(MirelApi_CreateAPI(pool.id(), nullptr, &api), 0);
    EXPECT_EQ(MirelApi_CreateAPI(pool.id(), &events, nullptr), 0);

    RecordingEventManager unknownEvents;
    // Built directly on the stack, so the factory has no record of it. The destroy must refuse it
    // without deleting it, since its storage isn't from the heap.
    CMirelApiInstance notMade(nullptr, &unknownEvents);
    EXPECT_EQ(MirelApi_DestroyAPI(&notMade), 0);
    EXPECT_EQ(MirelApi_DestroyAPI(nullptr), 0);
    EXPECT_TRUE(traces.Has("Unknown api! [CMirelApiFactory::destroyApi]", MIRELAPI_TRACE_ERROR));

    CMirelApi* made = pool.makeApi(events);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->isSharedMemory(), 0);
    EXPECT_TRUE(traces.Has("reply[MIRELAPI_OK] pool[" + std::to_string(pool.id()) + "] eventManager[",
                           MIRELAPI_TRACE_INFO));
}

// The lock is granted for one particular connection of an object, and the first successful call
// uses it up.
TEST(ClientPool, LossLockIsTakenOncePerConnection) {
    Installation installation;
    ScriptedPeer peer;
    RecordingEventManager events;
    ClientPool pool(1);
    // lockApi and connectionID work on the implementation class, while makeApi hands out the
    // interface. The cast is unchecked and relies on the pool's objects being of that class.
    auto* api = static_cast<CMirelApiInstance*>(pool.makeApi(events));
    EXPECT_FALSE(MirelApiApiFactory().lockApi(api, -1));
    auto connection = ConnectService(api, peer, events, 1);
    ASSERT_NE(connection, nullptr);
    const int32_t connID = api->connectionID();
    // A wrong connection number is refused and doesn't use up the grant, as the next call with the
    // right number shows.
    EXPECT_FALSE(MirelApiApiFactory().lockApi(api, connID + 1));
    EXPECT_TRUE(MirelApiApiFactory().lockApi(api, connID));
    EXPECT_FALSE(MirelApiApiFactory().lockApi(api, connID));
    // Taking the lock leaves the object registered with the factory.
    EXPECT_TRUE(MirelApiApiFactory().isValid(api));
}

}  // namespace
