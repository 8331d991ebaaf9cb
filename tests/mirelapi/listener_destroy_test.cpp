// Destroying one listener of a pool whose other listener keeps its port: the
// connections accepted for the destroyed listener are closed with it, what it
// opened on them is released without callbacks, and its event manager (freed
// by the application right after the destruction) is never called again.
// The other listener and its connections go on undisturbed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "../pool/thread_pool_factory.h"
#include "../pool/thread_pool.h"
#include "../listener/listener_thread_pool.h"
#include "globals.h"
#include "message.h"
#include "mirelapi/mirelapi.h"
#include "mirelapi_listener_support.h"
#include "mirelapi_trace_recorder.h"
#include "subscription_manager.h"
#include "transaction_manager.h"

using namespace listenertest;

namespace {

struct DestroyCase {
    const char* name;
    bool stopFirst;     // stopListening before the destruction, or only the destruction
    bool fromCallback;  // destroyed inside a callback of the other listener
};

void PrintTo(const DestroyCase& value, std::ostream* os) {
    *os << value.name;
}

class ListenerDestroyTest : public ::testing::TestWithParam<DestroyCase> {
protected:
    void TearDown() override {
        if (a != nullptr) {
            MirelApi_DestroyListener(a);
        }
        if (b != nullptr) {
            MirelApi_DestroyListener(b);
        }
        if (pool >= 0) {
            MirelApi_DestroyThreadPool(pool);
        }
    }

    int ListenedPort(int port) {
        CMirelApiThreadPool* threadPool = nullptr;
        EXPECT_TRUE(MirelApiThreadPools().getThreadPool(pool, &threadPool));
        int bound = 0;
        EXPECT_TRUE(WaitUntil([&] { return (bound = threadPool->listeningPort(port)) != 0; }));
        return bound;
    }

    static int Connect(RawPeer& peer, int port, Recorder& events) {
        const size_t before = events.UpConnections().size();
        EXPECT_TRUE(peer.Connect(port));
        EXPECT_TRUE(WaitUntil([&] { return events.UpConnections().size() > before; }));
        return events.UpConnections().empty() ? -1 : events.UpConnections().back();
    }

    static std::vector<char> SubmitRequest(int TID, const char* data) {
        CMirelApiMessage message;
        BuildRequestFrame(message, MIRELAPI_MSG_SUBMIT_Q, TID, "Cls", MIRELAPI_ASCII, data,
                          static_cast<int32_t>(std::strlen(data)));
        return Bytes(message);
    }

    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DEBUG};
    int pool = -1;
    CMirelApiListener* a = nullptr;
    CMirelApiListener* b = nullptr;
    Recorder eventsB;
    static constexpr int kDestroyRequest = 40;
    std::atomic<int> destroyedInCallback{-1};
};

}  // namespace

TEST_P(ListenerDestroyTest, ItsConnectionsCloseAndItsEventManagerIsNeverCalledAgain) {
    ASSERT_EQ(1, MirelApi_CreateThreadPool(2, &pool));
    eventsB.hook = [this](const Event& e) {
        if (GetParam().fromCallback && e.kind == "onSubmitRequest" && e.id == kDestroyRequest) {
            destroyedInCallback.store(MirelApi_DestroyListener(a));
        }
    };
    // Freed by the application as soon as its listener is destroyed: under
    // the address sanitizer any later call into it is caught.
    auto* eventsA = new Recorder();
    ASSERT_EQ(1, MirelApi_CreateListener(pool, eventsA, &a));
    ASSERT_EQ(1, MirelApi_CreateListener(pool, &eventsB, &b));
    ASSERT_EQ(1, a->startTCPListening(0, 1));
    const int portA = ListenedPort(0);
    const int portB = FreePort();
    ASSERT_EQ(1, b->startTCPListening(portB, 2));
    ASSERT_EQ(portB, ListenedPort(portB));

    RawPeer onA;
    RawPeer onB;
    const int connA = Connect(onA, portA, *eventsA);
    const int connB = Connect(onB, portB, eventsB);
    ASSERT_GE(connA, 0);
    ASSERT_GE(connB, 0);

    // What listener A opened on its connection: a transaction, a
    // subscription and an inquiry.
    int TID = -1;
    int SID = -1;
    int ID = -1;
    ASSERT_EQ(1, a->createTransaction(&TID, 7));
    ASSERT_EQ(1, a->submit(connA, TID, "S", MIRELAPI_ASCII, nullptr, 0));
    ASSERT_EQ(1, a->subscribe(connA, &SID, "S", MIRELAPI_ASCII, nullptr, 0, 8));
    ASSERT_EQ(1, a->inquire(connA, &ID, "I", MIRELAPI_ASCII, nullptr, 0, 9));
    ASSERT_TRUE(MirelApiTransactionManager().isValid(connA, TID));

    if (GetParam().stopFirst) {
        ASSERT_EQ(1, a->stopListening());
        // A mere stop of a port that is not the last keeps its connection
        // served, with A's event manager.
        ASSERT_TRUE(onA.SendFrame(SubmitRequest(41, "before")));
        ASSERT_TRUE(eventsA->WaitFor("onSubmitRequest"));
        EXPECT_EQ(connA, eventsA->Last("onSubmitRequest").conn);
    }
    if (GetParam().fromCallback) {
        // On the selector thread of B's connection, which is not the one
        // serving A's.
        ASSERT_TRUE(onB.SendFrame(SubmitRequest(kDestroyRequest, "destroy")));
        ASSERT_TRUE(WaitUntil([&] { return destroyedInCallback.load() != -1; }));
        ASSERT_EQ(1, destroyedInCallback.load());
    } else {
        ASSERT_EQ(1, MirelApi_DestroyListener(a));
    }
    a = nullptr;
    const size_t callsBeforeDestroy = eventsA->All().size();
    EXPECT_EQ(0u, eventsA->DownCount());
    EXPECT_EQ(0u, eventsA->Count("onTransactionStatus"));
    EXPECT_EQ(0u, eventsA->Count("onSubscriptionStatus"));
    EXPECT_EQ(0u, eventsA->Count("onInquireData"));
    EXPECT_GT(callsBeforeDestroy, 0u);
    delete eventsA;
    eventsA = nullptr;

    // Traffic on the connection after the destruction: a request and the
    // answers to A's own requests. None may reach the freed event manager;
    // the client finds its connection lost.
    onA.SendFrame(SubmitRequest(42, "after"));
    {
        CMirelApiMessage answer;
        BuildResponseFrame(answer, MIRELAPI_MSG_SUBSCRIBE_RESP, SID, MIRELAPI_OK, 0, "", "", MIRELAPI_ASCII,
                           "x", 1);
        onA.SendFrame(answer);
    }
    EXPECT_TRUE(onA.WaitClosed());
    onA.Close();

    // Everything A opened on the connection is gone, and the connection has
    // left the pool: B cannot send on it either.
    EXPECT_FALSE(MirelApiTransactionManager().isValid(connA, TID));
    int32_t tag = 0;
    EXPECT_FALSE(MirelApiListenerSubscriptions().getSubscribeTag(SID, &tag));
    EXPECT_FALSE(MirelApiListenerSubscriptions().getInquiryTag(ID, &tag));
    EXPECT_EQ(0, b->notifyData(connA, 1, "Cls", MIRELAPI_ASCII, "late", 4));
    EXPECT_TRUE(traces.Has("its listener has been destroyed"));

    // B and its connection keep working, and a new client of B is accepted.
    const size_t requestsOfB = eventsB.Count("onSubmitRequest");
    ASSERT_TRUE(onB.SendFrame(SubmitRequest(43, "still")));
    ASSERT_TRUE(eventsB.WaitFor("onSubmitRequest", requestsOfB + 1));
    const Event request = eventsB.Last("onSubmitRequest");
    EXPECT_EQ(connB, request.conn);
    EXPECT_EQ(2, request.tag);
    ASSERT_EQ(1, b->submitResponse(connB, 43, MIRELAPI_OK, MIRELAPI_ASCII, "ok", 2, 0, "", ""));
    std::vector<char> frame;
    EXPECT_TRUE(onB.ReadFrameOfType(MIRELAPI_MSG_SUBMIT_RESP, frame));
    RawPeer another;
    EXPECT_GE(Connect(another, portB, eventsB), 0);
    EXPECT_EQ(0u, eventsB.DownCount());

    ASSERT_EQ(1, MirelApi_DestroyListener(b));
    b = nullptr;
    EXPECT_TRUE(onB.WaitClosed());
    ASSERT_EQ(1, MirelApi_DestroyThreadPool(pool));
    pool = -1;
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenerDestroyTest,
                         ::testing::Values(DestroyCase{"StoppedThenDestroyed", true, false},
                                           DestroyCase{"DestroyedWhileListening", false, false},
                                           DestroyCase{"DestroyedFromAnotherListenersCallback", false, true}),
                         [](const ::testing::TestParamInfo<DestroyCase>& info) {
                             return std::string(info.param.name);
                         });
