// Real client API objects against real listener objects on 127.0.0.1, made
// through the entry functions: every request and answer type in both
// directions with its callback arguments, many clients on a pool of
// selectors, the 64-connection limit, status broadcasts and compression
// switched on from either side.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "../pool/thread_pool_factory.h"
#include "../pool/thread_pool.h"
#include "mirelapi/mirelapi.h"
#include "mirelapi_listener_support.h"
#include "mirelapi_trace_recorder.h"

using namespace listenertest;

namespace {

// Passed when listening starts and reported back with the requests the listener receives. It
// differs from the tags the clients use, so a mixed-up tag shows in the comparisons.
constexpr int kListenTag = 70;

bool IsUp(const Event& e) {
    return e.status == MIRELAPI_STATUS_UP;
}

// Builds a listener and a number of clients for each test and owns what they need. Client() adds a
// recorder and an API object at the same index, so apis[i] reports to EventsOf(i). Tests that
// create an API object by hand push to both vectors to keep that pairing and to have TearDown
// destroy it.
class ListenerEndToEndTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The order matters: API objects go before the recorders they report to, and the listener
        // goes before the pools, since a pool in use by a listener can't be destroyed.
        for (CMirelApi* api : apis) {
            EXPECT_EQ(1, MirelApi_DestroyAPI(api));
        }
        apis.clear();
        clients.clear();
        if (listener != nullptr) {
            EXPECT_EQ(1, MirelApi_DestroyListener(listener));
        }
        for (int pool : pools) {
            EXPECT_EQ(1, MirelApi_DestroyThreadPool(pool));
        }
    }

    int Pool(int size) {
        int pool = -1;
        EXPECT_EQ(1, MirelApi_CreateThreadPool(size, &pool));
        // Remembered for TearDown. The newest pool is also reachable as pools.back(), which the
        // gateway client uses to share the first client's pool.
        pools.push_back(pool);
        return pool;
    }
    // A listener on its own pool, listening on a port the system picks.
    void Listen(int selectors) {
        listenerPoolId = Pool(selectors);
        // An ASSERT in this helper leaves the helper alone, not the calling test.
        ASSERT_EQ(1, MirelApi_CreateListener(listenerPoolId, &served, &listener));
        ASSERT_EQ(1, listener->startTCPListening(0, kListenTag));
        CMirelApiThreadPool* threadPool = nullptr;
        ASSERT_TRUE(MirelApiThreadPools().getThreadPool(listenerPoolId, &threadPool));
        // Kept for the tests that ask which selector a connection was placed on.
        listenerPool = threadPool;
        // Listening starts in the background, so the port picked by the system is polled until it
        // is no longer 0.
        ASSERT_TRUE(WaitUntil([&] { return (port = listenerPool->listeningPort(0)) != 0; }));
    }
    // A connected client API object on the pool, with its own recorder.
    CMirelApi* Client(int pool, int tag, bool waitUp = true) {
        // Each recorder is held by pointer, so its address stays valid for the API object when the
        // vector grows.
        clients.push_back(std::make_unique<Recorder>());
        Recorder& events = *clients.back();
        CMirelApi* api = nullptr;
        EXPECT_EQ(1, MirelApi_CreateAPI(pool, &events, &api));
        apis.push_back(api);
        // Counted before connecting. If it were read afterwards, the new connection could already
        // be included and the wait below would look for one more that never comes.
        const size_t accepted = served.UpConnections().size();
        EXPECT_EQ(1, api->connectService("127.0.0.1", port, tag));
        // Waiting here makes clients register one after another, so the listener's connection
        // order matches the order of the Client() calls. A client that is expected to be refused
        // passes false, as it would never register.
        if (waitUp) {
            // Both ends: the client's connect and the listener's registration.
            EXPECT_TRUE(events.WaitFor("onConnectionStatus"));
            EXPECT_EQ(MIRELAPI_STATUS_UP, events.Last("onConnectionStatus").status);
            EXPECT_TRUE(WaitUntil([&] { return served.UpConnections().size() > accepted; }));
        }
        return api;
    }
    Recorder& EventsOf(size_t client) { return *clients[client]; }
    // Gives the newest connection the listener reports as up, or -1 when there is none.
    int LastConn() { return served.UpConnections().empty() ? -1 : served.UpConnections().back(); }

    MirelApiTraceRecorder traces{MIRELAPI_TRACE_DEBUG};
    Recorder served;
    CMirelApiListener* listener = nullptr;
    CMirelApiListenerThreadPool* listenerPool = nullptr;
    int listenerPoolId = -1;
    int port = 0;
    std::vector<int> pools;
    std::vector<std::unique_ptr<Recorder>> clients;
    std::vector<CMirelApi*> apis;
};

}  // namespace

// One client sends each kind of request and the hook answers it at once. The test then compares
// the arguments recorded on both ends, and finally repeats the idea for a gateway connection.
TEST_F(ListenerEndToEndTest, EveryClientRequestAndItsAnswersRoundTrip) {
    Listen(2);
    // The listener answers from inside its callbacks.
    served.hook = [&](const Event& e) {
        if (e.kind == "onSubmitRequest") {
            listener->submitResponse(e.conn, e.id, 1, MIRELAPI_ASCII, "done", 4, 7, "MRC", "SPEC");
            listener->transactionStatus(e.conn, e.id, MIRELAPI_STATUS_UP);
        } else if (e.kind == "onSubscribeRequest") {
            listener->subscribeResponse(e.conn, e.id, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "Request solved");
            listener->notifyData(e.conn, e.id, e.className.c_str(), MIRELAPI_ASCII, "row", 3);
            listener->subscriptionStatus(e.conn, e.id, MIRELAPI_STATUS_WARNING);
        } else if (e.kind == "onUnsubscribeRequest") {
            listener->unsubscribeResponse(e.conn, e.id, 1, MIRELAPI_ASCII, nullptr, 0, 0, "", "bye");
        } else if (e.kind == "onInquireRequest") {
            listener->inquireResponse(e.conn, e.id, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "Request solved");
            // Two items make up one answer: the first is marked as continued and the second ends
            // the chain, which the client side checks below.
            listener->inquireData(e.conn, e.id, e.className.c_str(), MIRELAPI_ASCII, "i1", 2,
                                  MIRELAPI_CHAIN_CONTINUE);
            listener->inquireData(e.conn, e.id, e.className.c_str(), MIRELAPI_ASCII, "i2", 2,
                                  MIRELAPI_CHAIN_END);
        } else if (e.kind == "onContextActivationRequest") {
            listener->contextStatus(e.conn, "MKT", e.context.c_str(), MIRELAPI_STATUS_UP);
        }
    };
    CMirelApi* api = Client(Pool(1), 20);
    Recorder& got = EventsOf(0);
    const int conn = LastConn();
    // Addressed to this one connection; its arrival is checked after the other answers.
    ASSERT_EQ(1, listener->serviceConnectionStatus(conn, MIRELAPI_STATUS_UP));

    int TID = -1;
    int SID = -1;
    int ID = -1;
    // The explicit length is needed because the second byte is zero: without it the string would
    // end after one byte and the comparison with the received data would prove little.
    const std::string binary("\x01\x00\x1A\x02", 4);
    // The tag belongs to the transaction, not to the submit call, so 21 is what comes back with
    // the submit answer.
    ASSERT_EQ(1, api->createTransaction(&TID, 21));
    ASSERT_EQ(1, api->submit(TID, "Cls.Sub", MIRELAPI_BINARY, binary.data(), 4));
    ASSERT_EQ(1, api->subscribe(&SID, "Cls.Q", MIRELAPI_ASCII, "key", 3, 22));
    ASSERT_EQ(1, api->inquire(&ID, "Cls.I", MIRELAPI_ASCII, nullptr, 0, 23));
    // Waits for the last event of each answer sequence before unsubscribing, so the checks below
    // find them recorded. Two inquiry items are expected, which also makes items[0] and items[1]
    // valid later.
    ASSERT_TRUE(got.WaitFor("onInquireData", 2));
    ASSERT_TRUE(got.WaitFor("onSubscriptionStatus"));
    ASSERT_TRUE(got.WaitFor("onTransactionStatus"));
    ASSERT_EQ(1, api->unsubscribe(SID));
    ASSERT_TRUE(got.WaitFor("onUnsubscribeResponse"));
    ASSERT_EQ(1, api->destroyTransaction(TID));
    // The hook sends no answer to this request, so its arrival is awaited on the listener's side.
    ASSERT_TRUE(served.WaitFor("onDestroyTransactionRequest"));

    // What the listener saw.
    const Event submit = served.Last("onSubmitRequest");
    EXPECT_EQ(conn, submit.conn);
    EXPECT_EQ(TID, submit.id);
    EXPECT_EQ("Cls.Sub", submit.className);
    EXPECT_EQ(MIRELAPI_BINARY, submit.dataType);
    EXPECT_EQ(binary, submit.data);
    // The listener reports the tag it listens with, 70, and not the client's 21, which stays on
    // the client.
    EXPECT_EQ(kListenTag, submit.tag);
    EXPECT_EQ(SID, served.Last("onSubscribeRequest").id);
    EXPECT_EQ("key", served.Last("onSubscribeRequest").data);
    EXPECT_EQ(ID, served.Last("onInquireRequest").id);
    EXPECT_EQ("Cls.I", served.Last("onInquireRequest").className);
    EXPECT_EQ(SID, served.Last("onUnsubscribeRequest").id);
    EXPECT_EQ(TID, served.Last("onDestroyTransactionRequest").id);
    EXPECT_EQ(kListenTag, served.Last("onDestroyTransactionRequest").tag);

    // What the client saw.
    const Event answer = got.Last("onSubmitResponse");
    EXPECT_EQ(TID, answer.id);
    EXPECT_EQ(1, answer.reply);
    EXPECT_EQ("done", answer.data);
    EXPECT_EQ(7, answer.replyCode);
    EXPECT_EQ("MRC", answer.marketReplyCode);
    EXPECT_EQ("SPEC", answer.spec);
    EXPECT_EQ(21, answer.tag);
    EXPECT_EQ(MIRELAPI_STATUS_UP, got.Last("onTransactionStatus").status);
    EXPECT_EQ(22, got.Last("onSubscribeResponse").tag);
    EXPECT_EQ("Request solved", got.Last("onSubscribeResponse").spec);
    EXPECT_EQ("row", got.Last("onSubscribeData").data);
    EXPECT_EQ("Cls.Q", got.Last("onSubscribeData").className);
    EXPECT_EQ(MIRELAPI_STATUS_WARNING, got.Last("onSubscriptionStatus").status);
    // The tag given to subscribe, 22, comes with the later status too, not just with the response.
    EXPECT_EQ(22, got.Last("onSubscriptionStatus").tag);
    EXPECT_EQ(20, got.Last("onUnsubscribeResponse").tag);  // a client reports it with the connection's tag
    EXPECT_EQ("bye", got.Last("onUnsubscribeResponse").spec);
    EXPECT_EQ(23, got.Last("onInquireResponse").tag);
    const std::vector<Event> items = got.All("onInquireData");
    EXPECT_EQ("i1", items[0].data);
    EXPECT_EQ(MIRELAPI_CHAIN_CONTINUE, items[0].chain);
    EXPECT_EQ(MIRELAPI_CHAIN_END, items[1].chain);
    EXPECT_EQ(23, items[1].tag);
    ASSERT_TRUE(got.WaitFor("onServiceConnectionStatus"));
    EXPECT_EQ(MIRELAPI_STATUS_UP, got.Last("onServiceConnectionStatus").status);

    // A gateway client's context activation, and its password nowhere in the
    // traces.
    clients.push_back(std::make_unique<Recorder>());
    Recorder& gateway = *clients.back();
    CMirelApi* gatewayApi = nullptr;
    ASSERT_EQ(1, MirelApi_CreateAPI(pools.back(), &gateway, &gatewayApi));
    apis.push_back(gatewayApi);
    ASSERT_EQ(1, gatewayApi->connectGateway("127.0.0.1", port, "CTX", "bob", "pw-9f3", 41));
    ASSERT_TRUE(served.WaitFor("onContextActivationRequest"));
    const Event activation = served.Last("onContextActivationRequest");
    EXPECT_EQ("CTX", activation.context);
    EXPECT_EQ("bob", activation.user);
    // Shows the password really travelled to the listener, so its absence from the traces below
    // means something.
    EXPECT_EQ("pw-9f3", activation.password);
    ASSERT_TRUE(gateway.WaitFor("onGatewayContextStatus"));
    EXPECT_EQ(MIRELAPI_STATUS_UP, gateway.Last("onGatewayContextStatus").status);
    EXPECT_EQ(41, gateway.Last("onGatewayContextStatus").tag);
    EXPECT_FALSE(traces.Has("pw-9f3"));
}

// The roles are swapped: the listener asks and the client answers from its hook. Both sides use
// the same request kinds as the test above, but the listener's calls also name the connection.
TEST_F(ListenerEndToEndTest, EveryListenerRequestAndItsAnswersRoundTrip) {
    Listen(1);
    clients.push_back(std::make_unique<Recorder>());
    Recorder& got = *clients.back();
    CMirelApi* api = nullptr;
    // The client answers what the listener asks, from inside its callbacks.
    got.hook = [&](const Event& e) {
        if (e.kind == "onSubmitRequest") {
            api->submitResponse(e.id, 1, MIRELAPI_ASCII, "ok", 2, 3, "M", "S");
            api->transactionStatus(e.id, MIRELAPI_STATUS_UP);
        } else if (e.kind == "onSubscribeRequest") {
            api->subscribeResponse(e.id, 1, MIRELAPI_ASCII, nullptr, 0, 0, "", "");
            api->notifyData(e.id, e.className.c_str(), MIRELAPI_ASCII, "v", 1);
            api->subscriptionStatus(e.id, MIRELAPI_STATUS_UP);
        } else if (e.kind == "onUnsubscribeRequest") {
            api->unsubscribeResponse(e.id, 1, MIRELAPI_ASCII, nullptr, 0, 0, "", "");
        } else if (e.kind == "onInquireRequest") {
            api->inquireResponse(e.id, 1, MIRELAPI_ASCII, nullptr, 0, 0, "", "");
            api->inquireData(e.id, e.className.c_str(), MIRELAPI_ASCII, "x", 1, MIRELAPI_CHAIN_END);
        }
    };
    ASSERT_EQ(1, MirelApi_CreateAPI(Pool(1), &got, &api));
    apis.push_back(api);
    ASSERT_EQ(1, api->connectService("127.0.0.1", port, 30));
    // The listener can't address the client until the connection is registered, so its number is
    // read after this event.
    ASSERT_TRUE(served.WaitFor("onListenerConnection"));
    const int conn = LastConn();

    int TID = -1;
    int SID = -1;
    int ID = -1;
    // A transaction is created without a connection; submit then binds the id to one by passing
    // conn.
    ASSERT_EQ(1, listener->createTransaction(&TID, 31));
    ASSERT_EQ(1, listener->submit(conn, TID, "L.Sub", MIRELAPI_ASCII, "q", 1));
    ASSERT_EQ(1, listener->subscribe(conn, &SID, "L.Q", MIRELAPI_ASCII, "k", 1, 32));
    ASSERT_EQ(1, listener->inquire(conn, &ID, "L.I", MIRELAPI_ASCII, nullptr, 0, 33));
    ASSERT_TRUE(served.WaitFor("onTransactionStatus"));
    ASSERT_TRUE(served.WaitFor("onSubscriptionStatus"));
    ASSERT_TRUE(served.WaitFor("onInquireData"));
    // No connection is passed here: the subscription id alone has to lead to the right client.
    ASSERT_EQ(1, listener->unsubscribe(SID));
    ASSERT_TRUE(served.WaitFor("onUnsubscribeResponse"));

    EXPECT_EQ(TID, got.Last("onSubmitRequest").id);
    EXPECT_EQ("L.Sub", got.Last("onSubmitRequest").className);
    EXPECT_EQ("k", got.Last("onSubscribeRequest").data);
    EXPECT_EQ(ID, got.Last("onInquireRequest").id);
    EXPECT_EQ(SID, got.Last("onUnsubscribeRequest").id);

    const Event submitted = served.Last("onSubmitResponse");
    EXPECT_EQ(TID, submitted.id);
    EXPECT_EQ("ok", submitted.data);
    EXPECT_EQ(3, submitted.replyCode);
    EXPECT_EQ("M", submitted.marketReplyCode);
    EXPECT_EQ(31, submitted.tag);
    EXPECT_EQ(31, served.Last("onTransactionStatus").tag);
    EXPECT_EQ(32, served.Last("onSubscribeResponse").tag);
    EXPECT_EQ("v", served.Last("onSubscribeData").data);
    EXPECT_EQ(MIRELAPI_STATUS_UP, served.Last("onSubscriptionStatus").status);
    // The listener reports the subscription's own tag here, 32, whereas a client reports its
    // connection's tag for the same answer.
    EXPECT_EQ(32, served.Last("onUnsubscribeResponse").tag);
    EXPECT_EQ(33, served.Last("onInquireResponse").tag);
    EXPECT_EQ("x", served.Last("onInquireData").data);
    EXPECT_EQ(MIRELAPI_CHAIN_END, served.Last("onInquireData").chain);
}

// Ten clients on two client threads are spread over three listener selectors. The test checks the
// placement, then one status broadcast and a separate subscription for each client.
TEST_F(ListenerEndToEndTest, ManyClientsSpreadOverTheSelectorsAndAllHearTheStatus) {
    Listen(3);
    served.hook = [&](const Event& e) {
        if (e.kind == "onSubscribeRequest") {
            listener->subscribeResponse(e.conn, e.id, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "");
            // Echoes the subscription key as data, so each client can tell its own answer from
            // another's.
            listener->notifyData(e.conn, e.id, e.className.c_str(), MIRELAPI_ASCII, e.data.c_str(),
                                 static_cast<int>(e.data.size()));
        }
    };
    const int clientPool = Pool(2);
    constexpr int kClients = 10;
    for (int i = 0; i < kClients; ++i) {
        Client(clientPool, 100 + i);
    }
    ASSERT_TRUE(WaitUntil([&] { return served.UpConnections().size() == kClients; }));
    std::vector<int> placed;
    for (int conn : served.UpConnections()) {
        placed.push_back(listenerPool->selectorOf(conn));
    }
    // Connections are placed in turn: the client at index i lands on selector i % 3. With ten
    // clients, selector 0 gets four and the other two get three each.
    EXPECT_EQ((std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0}), placed);

    // A single call without a connection number, sent before the subscriptions; the loop checks
    // that it reached each client, whichever selector serves it.
    ASSERT_EQ(1, listener->serviceOperationalStatus(12, "MEMB", "MARK", MIRELAPI_STATUS_UP));
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        int SID = -1;
        // A different key per client makes an answer delivered to the wrong connection fail the
        // comparison.
        const std::string key = "key" + std::to_string(i);
        ASSERT_EQ(1,
                  apis[i]->subscribe(&SID, "Q", MIRELAPI_ASCII, key.data(), static_cast<int>(key.size()), i));
        ASSERT_TRUE(EventsOf(i).WaitFor("onSubscribeData"));
        EXPECT_EQ(key, EventsOf(i).Last("onSubscribeData").data);
        ASSERT_TRUE(EventsOf(i).WaitFor("onServiceOperationalStatus"));
        const Event status = EventsOf(i).Last("onServiceOperationalStatus");
        EXPECT_EQ(12, status.appID);
        EXPECT_EQ("MARK", status.market);
        EXPECT_EQ("MEMB", status.member);
        EXPECT_EQ(MIRELAPI_STATUS_UP, status.status);
    }
}

// One selector takes 64 connections, so a pool of one is full after the first loop. The extra
// client must be refused without disturbing the others.
TEST_F(ListenerEndToEndTest, TheSixtyFifthClientOfAOneSelectorPoolIsTurnedAway) {
    Listen(1);
    const int clientPool = Pool(2);
    for (int i = 0; i < 64; ++i) {
        Client(clientPool, i);
    }
    // No waiting for UP here, since the listener won't register this client and the wait would
    // fail.
    CMirelApi* extra = Client(clientPool, 64, false);
    (void)extra;
    Recorder& turnedAway = EventsOf(64);
    // Searches the whole record for a DOWN, because the client may first see its connection come
    // up before the listener turns it away.
    ASSERT_TRUE(WaitUntil([&] {
        for (const Event& e : turnedAway.All("onConnectionStatus")) {
            if (e.status == MIRELAPI_STATUS_DOWN) {
                return true;
            }
        }
        return false;
    }));
    // The refused client never counts as an up connection on the listener's side.
    EXPECT_EQ(64u, served.UpConnections().size());
    EXPECT_TRUE(traces.Has("Corrent Pool thread count is [1]"));
    // The newest status of each accepted client is still UP, so the refusal cost none of them
    // their connection.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(IsUp(EventsOf(i).Last("onConnectionStatus")));
    }
}

// Three clients cover compression asked for by the client, by the listener, and by both. Large
// texts then go in both directions and must arrive unchanged.
TEST_F(ListenerEndToEndTest, CompressionSwitchedOnFromEitherSide) {
    Listen(2);
    const std::string big(20000, 'b');
    served.hook = [&](const Event& e) {
        if (e.kind == "onSubscribeRequest") {
            listener->subscribeResponse(e.conn, e.id, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "");
            listener->notifyData(e.conn, e.id, e.className.c_str(), MIRELAPI_ASCII, big.data(),
                                 static_cast<int>(big.size()));
        }
    };
    const int clientPool = Pool(1);
    // The order of connecting and enabling matters. The listener's call comes when the first two
    // clients are connected, and the third connects after it and then enables compression itself.
    CMirelApi* clientSide = Client(clientPool, 1);
    ASSERT_EQ(1, clientSide->enableCompression());
    CMirelApi* listenerSide = Client(clientPool, 2);
    ASSERT_EQ(1, listener->enableCompression());
    CMirelApi* both = Client(clientPool, 3);
    ASSERT_EQ(1, both->enableCompression());

    const std::string key(15000, 'k');
    int i = 0;
    for (CMirelApi* api : {clientSide, listenerSide, both}) {
        SCOPED_TRACE(i);
        // The three rounds send the same key, so an old request would pass the comparison. Waiting
        // for one more than the earlier count makes sure the new one is checked.
        const size_t before = served.Count("onSubscribeRequest");
        int SID = -1;
        ASSERT_EQ(1, api->subscribe(&SID, "Z", MIRELAPI_ASCII, key.data(), static_cast<int>(key.size()), 5));
        ASSERT_TRUE(served.WaitFor("onSubscribeRequest", before + 1));
        EXPECT_EQ(key, served.Last("onSubscribeRequest").data);
        // No count is needed here: each client has its own recorder and subscribes once. The loop
        // follows the order of creation, so i picks the matching recorder.
        ASSERT_TRUE(EventsOf(i).WaitFor("onSubscribeData"));
        EXPECT_EQ(big, EventsOf(i).Last("onSubscribeData").data);
        ++i;
    }
    EXPECT_TRUE(traces.Has("[CMirelApiListenerThreadSelector::OnCompressionEnabled()]"));
}
