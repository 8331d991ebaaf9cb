// The shared-memory client and listener objects, created through the entry
// functions, between this test process and children that run this binary
// again in a role (fault_process.h). Every process reads its own
// "MirelApi.cfg" with a keep-alive time-out of 1500 ms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "../../mirelapi/sharedmem/api_instance_sm.h"
#include "../../mirelapi/sharedmem/listener_instance_sm.h"
#include "fault_process.h"
#include "library.h"
#include "mirelapi_listener_support.h"
#include "mirelapi_trace_recorder.h"
#include "sharedmem_objects.h"
#include "sharedmem_peers.h"
#include "wait_for.h"

using mireltest::RecordingEventManager;
using smobjects::AnsweringListener;

namespace {

// Carries the port from the parent to its child: Variables() sets it and the child's role reads it
// with EnvInt.
constexpr const char* kPortVariable = "MIREL_FAULT_PORT";
// Given to startTCPListening and expected back as "tag=9" in the onListenerConnection lines.
constexpr int kListenTag = 9;

// The configuration must be in place before MirelApiInit. A failing ASSERT only leaves this
// function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void InitLibrary() {
    listenertest::InstallConfiguration("mirelapi_keep_alive_timeout_ms = 1500\n");
    ASSERT_TRUE(MirelApiInit());
}

std::string Hostname() {
    char host[256] = "";
    ::gethostname(host, sizeof host);
    return host;
}

// How many mappings of this process belong to the named object.
int Mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    const std::string full = smtest::FullName(name);
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        // The object's path is the last field of a maps line. Linux appends " (deleted)" once the
        // name is unlinked, so a following space is accepted as well as the end of the line. A
        // longer name that merely begins with this one is not counted.
        count += line.find(full + " ") != std::string::npos || line.ends_with(full) ? 1 : 0;
    }
    return count;
}

// A client object of this process on "localhost".
struct Client {
    // A constructor cannot use ASSERT, so a failed creation is only recorded and the destructor
    // checks for null. Declare the event manager before the Client: locals are destroyed in
    // reverse order, so the API object then goes first while its event manager still exists.
    explicit Client(RecordingEventManager& events) {
        EXPECT_EQ(1, MirelApi_CreateAPIEx(0, &events, "localhost", &api));
    }
    ~Client() {
        if (api != nullptr) {
            MirelApi_DestroyAPI(api);
        }
    }
    CMirelApi* api = nullptr;
};

// A listener object of this process with two receiver threads.
struct Listener {
    explicit Listener(AnsweringListener& events, int port) {
        EXPECT_EQ(1, MirelApi_CreateListenerSM(2, &events, &listener));
        // The event manager needs the listener before startTCPListening, since from then on a
        // client may connect and a callback may have to answer through it.
        events.setListener(listener);
        EXPECT_EQ(1, listener->startTCPListening(port, kListenTag));
    }
    ~Listener() { MirelApi_DestroyListener(listener); }
    CMirelApiListener* listener = nullptr;
};

// ------------------------------------------------------------------ children

// A listener that answers every request and reports every callback. Each
// report of a submit carries what its traces showed so far.
TEST(FaultChild, DISABLED_SmObjectsListener) {
    // The DISABLED_ prefix keeps this role out of ordinary runs. The check also skips it when
    // disabled tests are run without the role being asked for.
    if (!faulttest::IsChild("SmObjectsListener")) {
        GTEST_SKIP();
    }
    ASSERT_NO_FATAL_FAILURE(InitLibrary());
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_DETAILED);
    AnsweringListener events;
    // Set before the listener exists, so that no callback goes unreported. The hook refers to
    // traces, which is declared earlier and therefore outlives the listener.
    events.setHook([&](const mireltest::CallbackEvent& e) {
        faulttest::Report(e.line);
        // rfind with position 0 can only match at the start, so this is a test for the prefix.
        if (e.line.rfind("onSubmitRequest", 0) == 0) {
            // The parent cannot see the traces of this process, so the counts travel to it in a
            // line that starts with "traces".
            faulttest::Report("traces unknown6=" + std::to_string(traces.Count("Unknown message type[6]")) +
                              " password=" + std::to_string(traces.Count("secret-pw")));
        }
    });
    Listener listener(events, faulttest::EnvInt(kPortVariable));
    // Reported only after startTCPListening has returned. The parent waits for this line before it
    // connects, as an earlier connect could find no listener.
    faulttest::Report("listening");
    // Keeps the test body open while the parent works. Returning would destroy the listener at the
    // end of the scope.
    faulttest::ParentClosed(faulttest::kChildWaitMs * 6);
}

// A client that connects and then waits to be killed.
TEST(FaultChild, DISABLED_SmObjectsClient) {
    if (!faulttest::IsChild("SmObjectsClient")) {
        GTEST_SKIP();
    }
    ASSERT_NO_FATAL_FAILURE(InitLibrary());
    RecordingEventManager events;
    Client client(events);
    const int connected = client.api->connectService("127.0.0.1", faulttest::EnvInt(kPortVariable), 3);
    // The result is sent instead of asserted here, so the parent can check it: it expects " 1"
    // after "connected".
    faulttest::Report("connected " + std::to_string(connected));
    faulttest::ParentClosed(faulttest::kChildWaitMs * 6);
}

// ------------------------------------------------------------------ tests

class SmObjectsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(InitLibrary()); }

    std::map<std::string, std::string> Variables() const { return {{kPortVariable, std::to_string(port)}}; }

    const int port = smtest::TestPort();
    // More ports of this process's own: the port only names objects, and
    // the neighbours of port belong to the test processes of the next pids.
    const int otherPort = port + 100000;
    const int thirdPort = port + 200000;
};

TEST_F(SmObjectsTest, LocalNamesGiveSharedMemoryObjectsAndDestroyingRefusesUnknownPointers) {
    RecordingEventManager events;
    int pool = -1;
    ASSERT_EQ(1, MirelApi_CreateThreadPool(1, &pool));
    const std::string host = Hostname();
    struct {
        const char* server;
        int pool;
        int sharedMemory;
    } const cases[] = {
        {"localhost", 12345, 1}, {"127.0.0.1", -1, 1}, {host.c_str(), pool, 1}, {"LOCALHOST", pool, 0}};
    for (const auto& c : cases) {
        CMirelApi* api = nullptr;
        ASSERT_EQ(1, MirelApi_CreateAPIEx(c.pool, &events, c.server, &api)) << c.server;
        EXPECT_EQ(c.sharedMemory, api->isSharedMemory()) << c.server;
        EXPECT_EQ(1, MirelApi_DestroyAPI(api)) << c.server;
        // The second call passes a pointer that has already been destroyed and must be refused
        // with 0, not destroyed twice.
        EXPECT_EQ(0, MirelApi_DestroyAPI(api)) << c.server;
    }
    CMirelApi* api = nullptr;
    EXPECT_EQ(0, MirelApi_CreateAPIEx(0, nullptr, "localhost", &api));
    // Its address stands for a pointer that no create function returned. Both destroy functions
    // must refuse it.
    int notAnObject = 0;
    EXPECT_EQ(0, MirelApi_DestroyAPI(reinterpret_cast<CMirelApi*>(&notAnObject)));

    AnsweringListener listenerEvents;
    CMirelApiListener* listener = nullptr;
    EXPECT_EQ(0, MirelApi_CreateListenerSM(0, &listenerEvents, &listener));
    EXPECT_EQ(0, MirelApi_CreateListenerSM(-1, &listenerEvents, &listener));
    EXPECT_EQ(0, MirelApi_CreateListenerSM(2, nullptr, &listener));
    ASSERT_EQ(1, MirelApi_CreateListenerSM(2, &listenerEvents, &listener));
    EXPECT_EQ(1, listener->isSharedMemory());
    EXPECT_EQ(1, MirelApi_DestroyListener(listener));
    EXPECT_EQ(0, MirelApi_DestroyListener(listener));
    EXPECT_EQ(0, MirelApi_DestroyListener(reinterpret_cast<CMirelApiListener*>(&notAnObject)));
    EXPECT_EQ(1, MirelApi_DestroyThreadPool(pool));
}

TEST_F(SmObjectsTest, EveryRequestReachesTheListenerAndEveryAnswerTheClientWithTheirTags) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_DETAILED);
    faulttest::ChildProcess child;
    ASSERT_TRUE(child.Start("SmObjectsListener", Variables()));
    ASSERT_TRUE(child.ReadLine("listening").has_value());
    RecordingEventManager events;
    Client client(events);

    ASSERT_EQ(1, client.api->connectService("127.0.0.1", port, 11));
    // ReadLine returns what follows the given prefix, so the expected text starts with the space
    // after the callback's name.
    EXPECT_EQ(" conn=1 status=4 tag=9", child.ReadLine("onListenerConnection"));
    int tid = 0;
    int sid = 0;
    ASSERT_EQ(1, client.api->createTransaction(&tid, 21));
    struct Row {
        std::function<int()> request;
        std::string listenerSees;
        std::vector<std::string> clientSees;
    };
    const std::string t = std::to_string(tid);
    // Transactions and subscriptions draw their ids from one counter, so the subscribe that
    // follows gets tid + 1. It is worked out here because the expected texts are built before any
    // row runs.
    const std::string s = std::to_string(tid + 1);
    // The rows depend on their order: the second fills sid, which the third reads through its
    // by-reference capture, and the last destroys the transaction the first used. For a submit the
    // listener sees the connection's tag 11, while the client's callback carries the transaction's
    // own tag 21. A subscription uses its tag 31 on both sides.
    const Row rows[] = {
        {[&] { return client.api->submit(tid, "CLS", 0, "hello", 5); },
         "onSubmitRequest conn=1 id=" + t + " class=CLS dataType=0 data=hello bytes=5 tag=11",
         {"onSubmitResponse TID=" + t +
          " reply=0 dataType=0 data=hello bytes=5 replyCode=5 market=mkt "
          "spec=spec tag=21"}},
        {[&] { return client.api->subscribe(&sid, "SUB", 1, "abc", 3, 31); },
         "onSubscribeRequest conn=1 id=" + s + " class=SUB dataType=1 data=abc bytes=3 tag=31",
         {"onSubscribeResponse SID=" + s +
              " reply=0 dataType=1 data=abc bytes=3 replyCode=6 market=m spec=s "
              "tag=31",
          "onSubscribeData SID=" + s + " class=SUB dataType=1 data=abc bytes=3 tag=31"}},
        {[&] { return client.api->unsubscribe(sid); },
         "onUnsubscribeRequest conn=1 SID=" + s + " tag=31",
         {"onUnsubscribeResponse SID=" + s +
              " reply=0 dataType=0 data= bytes=0 replyCode=7 market= spec= "
              "tag=31",
          "onSubscriptionStatus SID=" + s + " status=2 tag=31"}},
        {[&] { return client.api->destroyTransaction(tid); },
         "onDestroyTransactionRequest conn=1 TID=" + t + " tag=11",
         // The TID is gone once its destruction is sent.
         {"onTransactionStatus TID=" + t + " status=3 tag=0"}},
    };
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ("onConnectionStatus status=4 tag=11", events.lines()[0]);
    // The callback comes from a thread other than the one that called connectService, so results
    // have to be waited for.
    EXPECT_NE(mireltest::ThreadId(), events.events()[0].thread);
    for (const Row& row : rows) {
        // Emptied before the request is sent, so that lines() afterwards holds the answers to this
        // row alone and can be compared as a whole, order included.
        events.clear();
        ASSERT_EQ(1, row.request()) << row.listenerSees;
        // Splits the expected line at its first space. For "onSubmitRequest conn=1 ..." the name
        // selects the child's line, and the rest, with its space put back, is compared with what
        // ReadLine returns.
        EXPECT_EQ(" " + row.listenerSees.substr(row.listenerSees.find(' ') + 1),
                  child.ReadLine(row.listenerSees.substr(0, row.listenerSees.find(' '))));
        ASSERT_TRUE(events.waitFor(row.clientSees.size())) << row.listenerSees;
        EXPECT_EQ(row.clientSees, events.lines());
    }

    events.clear();
    ASSERT_EQ(1, client.api->disconnect());
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ("onConnectionStatus status=1 tag=11", events.lines()[0]);
    // The listener finds the client gone once it no longer stamps its ring.
    EXPECT_EQ(" conn=1 status=1 tag=9", child.ReadLine("onListenerConnection"));

    events.clear();
    // The same client object connects again after its disconnect, and the listener counts it as a
    // new connection, conn=2.
    ASSERT_EQ(1, client.api->connectGateway("127.0.0.1", port, "CTX", "USER", "secret-pw", 41));
    EXPECT_EQ(" conn=2 status=4 tag=9", child.ReadLine("onListenerConnection"));
    EXPECT_EQ(" conn=2 context=CTX user=USER tag=41", child.ReadLine("onContextActivationRequest"));
    ASSERT_TRUE(events.waitFor(3));
    // One connectGateway leads to three callbacks in this order, all with its tag 41: connection,
    // gateway context, service connection.
    EXPECT_EQ((std::vector<std::string>{"onConnectionStatus status=4 tag=41",
                                        "onGatewayContextStatus status=4 tag=41",
                                        "onServiceConnectionStatus status=4 tag=41"}),
              events.lines());
    // The child reports its trace counts on each submit, so this empty one asks for them again,
    // now that the gateway request has carried the password to it.
    ASSERT_EQ(1, client.api->submit(0, "CLS", 0, "", 0));
    // The connect-service record is no request of the listener's, and the
    // password shows in no trace of either process.
    EXPECT_EQ(" unknown6=1 password=0", child.ReadLine("traces"));
    EXPECT_FALSE(traces.Has("secret-pw"));
    EXPECT_EQ(0, child.Finish());
}

TEST_F(SmObjectsTest, DataUpToTheRecordsLimitIsSentAndLongerIsRefusedWithNothingWritten) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    AnsweringListener listenerEvents;
    Listener listener(listenerEvents, port);
    RecordingEventManager events;
    Client client(events);
    ASSERT_EQ(1, client.api->connectService("127.0.0.1", port, 1));
    ASSERT_GE(listenerEvents.waitForLine("onListenerConnection conn=1 status=4"), 0);
    // Longer than the largest count tried, 3888, so that even a call expected to be refused is
    // given a buffer that really holds that many bytes.
    const std::vector<char> data(4000, 'x');
    CMirelApiListener* l = listener.listener;
    // Each case: the longest data that is sent, arriving at its receiver;
    // one byte more and a negative count are refused.
    struct {
        const char* what;
        std::function<int(int)> send;
        int limit;
        // The side where the data arrives: the listener's events for what the client sends, the
        // client's events for what the listener sends.
        RecordingEventManager& receiver;
    } const cases[] = {
        {"submit", [&](int n) { return client.api->submit(1, "C", 0, data.data(), n); }, 3883,
         listenerEvents},
        {"subscribe",
         [&](int n) {
             // Only the return value matters here, so the id is thrown away.
             int sid = 0;
             return client.api->subscribe(&sid, "C", 0, data.data(), n, 0);
         },
         3883, listenerEvents},
        {"notifyData", [&](int n) { return l->notifyData(1, 1, "C", 0, data.data(), n); }, 3887, events},
        {"submitResponse", [&](int n) { return l->submitResponse(1, 1, 0, 0, data.data(), n, 0, "", ""); },
         2955, events},
        {"subscribeResponse",
         [&](int n) { return l->subscribeResponse(1, 1, 0, 0, data.data(), n, 0, "", ""); }, 2955, events},
        {"unsubscribeResponse",
         [&](int n) { return l->unsubscribeResponse(1, 1, 0, 0, data.data(), n, 0, "", ""); }, 2955, events},
    };
    for (const auto& c : cases) {
        // The trailing space ends the number, so that a longer number starting with the same
        // digits does not match.
        const std::string limit = "bytes=" + std::to_string(c.limit) + " ";
        const std::string refusal = std::string(c.what) + " failed: data field is too long.";
        // Rows share limits, for example 2955 for all three responses. The search therefore starts
        // at the lines added after this point, or an earlier row's arrival would satisfy it.
        const size_t before = c.receiver.count();
        EXPECT_EQ(1, c.send(c.limit)) << c.what;
        // Delivery happens on another thread, so the receiver's lines are polled until one with
        // the full length shows up.
        ASSERT_TRUE(WaitFor([&] {
            const std::vector<std::string> lines = c.receiver.lines();
            for (size_t i = before; i < lines.size(); ++i) {
                if (lines[i].find(limit) != std::string::npos) {
                    return true;
                }
            }
            return false;
        })) << c.what;
        const int refusals = traces.Count(refusal);
        EXPECT_EQ(0, c.send(c.limit + 1)) << c.what;
        EXPECT_EQ(0, c.send(-1)) << c.what;
        // One trace for the byte too many and one for the negative count.
        EXPECT_EQ(refusals + 2, traces.Count(refusal)) << c.what;
    }
    // Null data with a count is refused before anything is written.
    EXPECT_EQ(0, client.api->submit(1, "C", 0, nullptr, 1));
    EXPECT_EQ(0, l->notifyData(1, 1, "C", 0, nullptr, 1));
    // Markers behind everything refused: nothing refused arrived before them.
    ASSERT_EQ(1, client.api->submit(1, "C", 0, "m", 1));
    ASSERT_EQ(1, l->serviceConnectionStatus(1, 4));
    ASSERT_GE(events.waitForLine("onServiceConnectionStatus"), 0);
    ASSERT_GE(listenerEvents.waitForLine("onSubmitRequest conn=1 id=1 class=C dataType=0 data=m "), 0);
    // Both pointers need the same type for the braced list, hence the cast to the base class.
    for (RecordingEventManager* side : {&events, static_cast<RecordingEventManager*>(&listenerEvents)}) {
        for (const std::string& line : side->lines()) {
            // These are the texts a refused call would have left: each limit plus one, the
            // negative count, and null data.
            for (const char* refused : {"bytes=3884 ", "bytes=3888 ", "bytes=2956 ", "bytes=-1 ", "<null>"}) {
                EXPECT_EQ(std::string::npos, line.find(refused)) << line;
            }
        }
    }
}

TEST_F(SmObjectsTest, IdsComeFromOneCounterAndConnectionsAreSpreadOverTheReceiverThreads) {
    RecordingEventManager events;
    Client first(events);
    Client second(events);
    int ids[5] = {};
    // Unconnected, the subscriptions are not sent, but their numbers are given.
    EXPECT_EQ(0, first.api->subscribe(&ids[0], "C", 0, "", 0, 0));
    EXPECT_EQ(0, second.api->subscribe(&ids[1], "C", 0, "", 0, 0));
    EXPECT_EQ(0, first.api->subscribe(&ids[2], "C", 0, "", 0, 0));
    EXPECT_EQ(0, second.api->subscribe(&ids[3], "C", 0, "", 0, 0));
    // Unlike subscribe, creating a transaction succeeds without a connection. Its id continues the
    // same sequence, ids[0] + 4.
    EXPECT_EQ(1, first.api->createTransaction(&ids[4], 0));
    // From 1 in a process of its own, as under ctest.
    for (int k = 1; k < 5; ++k) {
        // Compared with the first id and not with fixed numbers, so the test also holds when
        // earlier tests in this process have used up some ids.
        EXPECT_EQ(ids[0] + k, ids[k]) << k;
    }

    AnsweringListener listenerEvents;
    Listener listener(listenerEvents, port);
    // ThreadOf belongs to the concrete class, not to the interface. The cast is valid because
    // MirelApi_CreateListenerSM made the object.
    auto* sm = static_cast<CMirelApiListenerInstanceSM*>(listener.listener);
    // Held by pointer because a Client owns its API object but has an implicit copy. A vector that
    // moved its elements while growing would copy them and destroy the same API object twice.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(events));
        ASSERT_EQ(1, clients.back()->api->connectService("127.0.0.1", port, i));
    }
    // Connections 1 to 4 go to the two receiver threads in turn, so the thread indexes read 0, 1,
    // 0, 1.
    EXPECT_EQ((std::vector<int>{0, 1, 0, 1}),
              (std::vector<int>{sm->ThreadOf(1), sm->ThreadOf(2), sm->ThreadOf(3), sm->ThreadOf(4)}));
}

TEST_F(SmObjectsTest, OperationsWithoutTheirObjectOrConnectionAreRefusedWithTheirTexts) {
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_ERROR);
    AnsweringListener listenerEvents;
    Listener listener(listenerEvents, port);
    RecordingEventManager events;
    Client client(events);
    CMirelApi* api = client.api;
    int id = 0;
    // Nothing listens on this port. The refusal must leave the object usable, since the next
    // connect on it has to succeed.
    EXPECT_EQ(0, api->connectService("127.0.0.1", otherPort, 1));
    EXPECT_TRUE(traces.Has("Connect failed. port[" + std::to_string(otherPort) + "]"));
    ASSERT_EQ(1, api->connectService("127.0.0.1", port, 1));
    // A second connect would leave the first connection's reader running.
    EXPECT_EQ(0, api->connectService("127.0.0.1", port, 2));
    EXPECT_TRUE(traces.Has("Connect failed: already connected."));

    EXPECT_EQ(0, api->unsubscribe(99));
    EXPECT_TRUE(traces.Has("unsubscribe failed: the object holds no such subscription. subscription[99]"));
    // The calls run while the array is being built, with the client connected, so a missing
    // connection is not what makes them return 0.
    const int refused[] = {
        api->connectBus("x", 1, 1, 1, 1),
        api->inquire(&id, "C", 0, "", 0, 0),
        api->subscribeBus(&id, "G", "C", 0, "", 0, 0),
        api->joinBusGroup(0),
        api->leaveBusGroup(0),
        api->sendBusGroupData(0, 0, 0, 0),
        api->sendBusPrivateData(0, 0, 0, 0, 0),
        api->subscribeBusEx(&id, "G", "C", 0, "", 0, 0),
        api->inquireBus(&id, "G", "C", 0, "", 0, 0),
        api->submitResponse(1, 0, 0, "", 0, 0, "", ""),
        api->subscribeResponse(1, 0, 0, "", 0, 0, "", ""),
        api->notifyData(1, "C", 0, "", 0),
        api->unsubscribeResponse(1, 0, 0, "", 0, 0, "", ""),
        api->inquireResponse(1, 0, 0, "", 0, 0, "", ""),
        api->inquireData(1, "C", 0, "", 0, 0),
        api->transactionStatus(1, 0),
        api->subscriptionStatus(1, 0),
        api->enableCompression(),
    };
    for (int r : refused) {
        EXPECT_EQ(0, r);
    }
    CMirelApiListener* l = listener.listener;
    // Connection 77 was never given out: this listener has only connection 1. The calls run as the
    // array is filled, and each trace is then looked up by its text. The texts name the connection
    // and, where there is one, the transaction, subscription or market.
    const struct {
        int result;
        const char* text;
    } unknown[] = {
        {l->contextStatus(77, "M", "C", 1), "contextStatus failed: unknown connection. conn[77]. market[M]"},
        {l->submitResponse(77, 5, 0, 0, "", 0, 0, "", ""),
         "submitResponse failed: unknown connection. conn[77]. transaction[5]"},
        {l->subscribeResponse(77, 5, 0, 0, "", 0, 0, "", ""),
         "subscribeResponse failed: unknown connection. conn[77]. subscription[5]"},
        {l->unsubscribeResponse(77, 5, 0, 0, "", 0, 0, "", ""),
         "unsubscribeResponse failed: unknown connection. conn[77]. subscription[5]"},
        {l->notifyData(77, 5, "C", 0, "", 0),
         "notifyData failed: unknown connection. conn[77]. subscription[5]"},
        {l->transactionStatus(77, 5, 1),
         "transactionStatus failed: unknown connection. conn[77]. transaction[5]"},
        {l->subscriptionStatus(77, 5, 1),
         "subscriptionStatus failed: unknown connection. conn[77]. subscription[5]"},
        {l->serviceConnectionStatus(77, 1), "serviceConnectionStatus failed: unknown connection. conn[77]"},
    };
    for (const auto& u : unknown) {
        EXPECT_EQ(0, u.result) << u.text;
        EXPECT_TRUE(traces.Has(u.text)) << u.text;
    }
    // Connection 1 does exist, so here the operation itself is refused. serviceOperationalStatus
    // in contrast returns 1.
    EXPECT_EQ(0, l->inquireResponse(1, 1, 0, 0, "", 0, 0, "", ""));
    EXPECT_EQ(0, l->submit(1, 1, "C", 0, "", 0));
    EXPECT_EQ(1, l->serviceOperationalStatus(1, "M", "K", 1));

    EXPECT_EQ(1, api->disconnect());
    // The first disconnect ended the connection, so the second finds none and fails with its own
    // text.
    EXPECT_EQ(0, api->disconnect());
    EXPECT_TRUE(traces.Has("disconnect failed: connection not active."));
}

TEST_F(SmObjectsTest, AnotherPortMeansAnotherRendezvousOnBothSides) {
    const int other = otherPort;
    AnsweringListener firstEvents;
    Listener first(firstEvents, port);
    AnsweringListener secondEvents;
    Listener second(secondEvents, other);
    RecordingEventManager events;
    Client client(events);
    ASSERT_EQ(1, client.api->connectService("127.0.0.1", port, 1));
    // The client must let go of the first port before it may connect to the second, as a connected
    // object refuses another connect.
    ASSERT_EQ(1, client.api->disconnect());
    // The second port's listener numbers its own connections.
    ASSERT_EQ(1, client.api->connectService("127.0.0.1", other, 2));
    EXPECT_GE(secondEvents.waitForLine("onListenerConnection conn=1 status=4 tag=9"), 0);
    ASSERT_EQ(1, client.api->disconnect());

    // A listener started on another port no longer serves the first one.
    ASSERT_EQ(1, first.listener->startTCPListening(thirdPort, kListenTag));
    // A fresh client shows both effects of the move: the old port is refused and the new one
    // accepts.
    RecordingEventManager lateEvents;
    Client late(lateEvents);
    EXPECT_EQ(0, late.api->connectService("127.0.0.1", port, 3));
    EXPECT_EQ(1, late.api->connectService("127.0.0.1", thirdPort, 4));
}

TEST_F(SmObjectsTest, AKilledClientIsReportedAndItsRingsReleased) {
    AnsweringListener listenerEvents;
    Listener listener(listenerEvents, port);
    faulttest::ChildProcess child;
    ASSERT_TRUE(child.Start("SmObjectsClient", Variables()));
    ASSERT_EQ(" 1", child.ReadLine("connected"));
    ASSERT_GE(listenerEvents.waitForLine("onListenerConnection conn=1 status=4"), 0);
    // Ring names are made of the port, the connection number and the side. With port 5000 the
    // first connection would have "5000_1_client" and "5000_1_server".
    const std::string ring = std::to_string(port) + "_1_client";
    // Counts only the mapping of the listener, since the client's own mapping is in the child
    // process.
    EXPECT_EQ(1, Mapped(ring));
    // A killed process cannot say goodbye, so the listener has to notice for itself that the
    // client is gone.
    ASSERT_TRUE(child.Kill());
    ASSERT_GE(listenerEvents.waitForLine("onListenerConnection conn=1 status=1 tag=9"), 0);
    // Polled because the mappings may still be there at the moment the status callback is seen.
    // Both rings have to go.
    EXPECT_TRUE(
        WaitFor([&] { return Mapped(ring) == 0 && Mapped(std::to_string(port) + "_1_server") == 0; }));
}

TEST_F(SmObjectsTest, AKilledListenerIsReportedAndTheClientConnectsToTheNextOne) {
    RecordingEventManager events;
    Client client(events);
    {
        faulttest::ChildProcess child;
        ASSERT_TRUE(child.Start("SmObjectsListener", Variables()));
        ASSERT_TRUE(child.ReadLine("listening").has_value());
        ASSERT_EQ(1, client.api->connectService("127.0.0.1", port, 5));
        // Waits until the listener has taken up the connection, so the kill hits an established
        // one.
        ASSERT_TRUE(child.ReadLine("onListenerConnection").has_value());
        ASSERT_TRUE(child.Kill());
    }
    ASSERT_GE(events.waitForLine("onConnectionStatus status=1 tag=5"), 0);
    faulttest::ChildProcess next;
    ASSERT_TRUE(next.Start("SmObjectsListener", Variables()));
    ASSERT_TRUE(next.ReadLine("listening").has_value());
    events.clear();
    // The same object connects again without a disconnect in between: once the loss is reported,
    // the old connection no longer counts as active.
    ASSERT_EQ(1, client.api->connectService("127.0.0.1", port, 6));
    ASSERT_TRUE(events.waitFor(1));
    EXPECT_EQ("onConnectionStatus status=4 tag=6", events.lines()[0]);
    // The new process continues with conn=2, so the numbering outlives the killed listener and
    // does not restart with the process.
    EXPECT_EQ(" conn=2 status=4 tag=9", next.ReadLine("onListenerConnection"));
    EXPECT_EQ(0, next.Finish());
}

TEST_F(SmObjectsTest, AfterStopListeningNewConnectsFailAndConnectedClientsAreStillAnswered) {
    AnsweringListener listenerEvents;
    Listener listener(listenerEvents, port);
    RecordingEventManager events;
    Client connected(events);
    ASSERT_EQ(1, connected.api->connectService("127.0.0.1", port, 1));
    ASSERT_EQ(1, listener.listener->stopListening());
    // Sent directly after the stop, because the connection is only served for a while: the last
    // check of this test expects the client to report it lost.
    ASSERT_EQ(1, connected.api->submit(1, "C", 0, "x", 1));
    EXPECT_GE(events.waitForLine("onSubmitResponse TID=1"), 0);
    RecordingEventManager lateEvents;
    Client late(lateEvents);
    EXPECT_EQ(0, late.api->connectService("127.0.0.1", port, 2));
    // Its server ring no longer stamped, the client finds the listener lost.
    EXPECT_GE(events.waitForLine("onConnectionStatus status=1 tag=1"), 0);
}

TEST_F(SmObjectsTest, ADisconnectRightAfterABurstOfAnswersStillReportsDown) {
    AnsweringListener listenerEvents;
    Listener listener(listenerEvents, port);
    RecordingEventManager events;
    Client client(events);
    // The round number is the connection's tag, which ties each status line to its round. The
    // rounds repeat because the outcome depends on how the threads happen to interleave.
    for (int round = 0; round < 20; ++round) {
        events.clear();
        ASSERT_EQ(1, client.api->connectService("127.0.0.1", port, round));
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(1, client.api->submit(i, "C", 0, "x", 1));
        }
        // Called without waiting for the answers, so some of the 20 may still be on their way when
        // the connection ends.
        ASSERT_EQ(1, client.api->disconnect());
        const std::string down = "onConnectionStatus status=1 tag=" + std::to_string(round);
        ASSERT_GE(events.waitForLine(down), 0) << round;
        EXPECT_EQ("onConnectionStatus status=4 tag=" + std::to_string(round), events.lines().front());
        // The down report has to be the last line: no answer may be delivered after it.
        EXPECT_EQ(down, events.lines().back());
    }
}

TEST_F(SmObjectsTest, AClientDestroyedInsideItsOwnCallbackReturns) {
    AnsweringListener listenerEvents;
    Listener listener(listenerEvents, port);
    // The reader thread leaves the callback after the test has seen the
    // destruction return: the event manager outlives the test.
    static RecordingEventManager events;
    static CMirelApi* api = nullptr;
    // Starts at -1, which differs from both results of MirelApi_DestroyAPI, so the wait below can
    // tell "not yet run" from a refusal.
    static std::atomic<int> destroyed{-1};
    ASSERT_EQ(1, MirelApi_CreateAPIEx(0, &events, "localhost", &api));
    // The lambda captures nothing and uses only statics, so it stays valid if the reader thread is
    // still inside it when the test returns.
    events.setHook([](const mireltest::CallbackEvent& e) {
        if (e.line.rfind("onSubmitResponse", 0) == 0) {
            // Runs on the thread that delivers the callbacks. If the destruction waited for that
            // thread to end, it would wait for itself and never return.
            destroyed = MirelApi_DestroyAPI(api);
        }
    });
    ASSERT_EQ(1, api->connectService("127.0.0.1", port, 1));
    ASSERT_EQ(1, api->submit(1, "C", 0, "x", 1));
    EXPECT_TRUE(WaitFor([&] { return destroyed.load() != -1; }));
    EXPECT_EQ(1, destroyed.load());
    EXPECT_EQ(0, MirelApi_DestroyAPI(api));
}

TEST_F(SmObjectsTest, ClientsConnectingAndDisconnectingOnManyThreadsNeverHang) {
    AnsweringListener listenerEvents;
    Listener listener(listenerEvents, port);
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::vector<std::thread> threads;
    // Eight threads share one listener, each with an event manager and client of its own. t is
    // captured by value, as the loop changes it while the threads run.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            RecordingEventManager events;
            Client client(events);
            auto* sm = static_cast<CMirelApiInstanceSM*>(client.api);
            while (!stop.load()) {
                if (client.api->connectService("127.0.0.1", port, t) != 1) {
                    // A refused connect is no failure here. The thread tries again, and stop is
                    // still checked each time round.
                    continue;
                }
                // Taken while connected, so that the wait below looks for the end of exactly this
                // connection and not of another thread's.
                const int n = sm->ConnectionNumber();
                client.api->submit(t, "C", 0, "x", 1);
                client.api->disconnect();
                ++rounds;
                // Each thread holds one connection of the listener at most:
                // the next connect waits for the listener to drop this one.
                listenerEvents.waitForLine("onListenerConnection conn=" + std::to_string(n) + " status=1 ");
            }
        });
    }
    // The watchdog: the threads must end soon after they are told.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    stop = true;
    std::atomic<int> joined{0};
    // join has no time limit, so a hung thread would block the test for good. This thread allows
    // 600 waits of 100 ms, about 60 seconds, for all eight joins.
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && joined.load() < 8; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (joined.load() < 8) {
            ADD_FAILURE() << "hung";
            // A blocked thread cannot be ended from outside, so the whole process is stopped after
            // the failure is recorded.
            std::abort();
        }
    });
    for (std::thread& t : threads) {
        t.join();
        // Counted after each join. At 8 the watchdog leaves its loop within about 100 ms and can
        // be joined itself.
        ++joined;
    }
    watchdog.join();
    // More than eight rounds among eight threads means that at least one thread connected again
    // after a disconnect, so the run was not idle.
    EXPECT_GT(rounds.load(), 8);
}

}  // namespace
