// The TCP client's requests and answers as a scripted peer reads them off the
// wire, byte for byte, and the refusals that send nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mirelapi/mirelapi.h"
#include "mirelapi_client_fixture.h"
#include "mirelapi_trace_recorder.h"

namespace {

using mireltest::ClientPool;
using mireltest::ConnectService;
using mireltest::Installation;
using mireltest::NextFrame;
using mireltest::RecordingEventManager;
using scripted::FrameBytes;
using scripted::Hex;
using scripted::ScriptedPeer;

// The explicit length keeps the final zero byte, which building from the literal alone would drop.
// The submit case passes "abc" with size 4, so the terminator counts as payload and the expected
// frame must end in it.
const std::string kAbcNul("abc\0", 4);

// One call and all that it must leave behind: the complete frame the peer reads, and a trace line
// of the given category at debug level. Every call is expected to return 1.
struct WireCase {
    const char* name;
    std::function<int(CMirelApi*)> call;
    std::string frame;
    const char* txCategory;
};

// All the cases share one connection, and each reads exactly one frame. A call that wrote two
// frames, or none, would therefore also upset the cases after it, so the first failure is the one
// to look at.
TEST(ClientWire, EveryRequestAndAnswerOnTheWire) {
    Installation installation;
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_DEBUG);
    ScriptedPeer peer;
    RecordingEventManager events;
    ClientPool pool(1);
    CMirelApi* api = pool.makeApi(events);
    auto connection = ConnectService(api, peer, events, 77);
    ASSERT_NE(connection, nullptr);

    int tid = -1;
    // No frame is read for this call, because creating a transaction is local to the client. If it
    // did write something, the comparison after the subscribe would meet those bytes first and
    // fail.
    ASSERT_EQ(api->createTransaction(&tid, 5), 1);
    int sid = -1;
    ASSERT_EQ(api->subscribe(&sid, "Subs", MIRELAPI_BINARY, "\x01\x02", 2, 6), 1);
    // The data type travels as a number right before the payload, 1 for binary and 0 for ASCII.
    // The last argument of subscribe, 6 here, stays with the client and is not in the frame.
    EXPECT_EQ(NextFrame(*connection), FrameBytes(8).i(sid).s("Subs").d().i(1).raw("\x01\x02").str());
    int iid = -1;
    ASSERT_EQ(api->inquire(&iid, "Inq", MIRELAPI_ASCII, nullptr, 0, 8), 1);
    EXPECT_EQ(NextFrame(*connection), FrameBytes(14).i(iid).s("Inq").d().i(0).str());
    EXPECT_NE(tid, sid);
    EXPECT_NE(sid, iid);

    // The table has to come after the three requests above, since its frames are built here from
    // the ids they returned. Destroying the transaction stays last because the submit cases need
    // the TID alive. Answers do not keep the argument order on the wire: submitResponse(41, 1,
    // ASCII, "ok", 2, 3, "MRC", "SPEC") goes out as 41, 1, 3, both texts, then type 0 and "ok". A
    // null text goes out just like an empty one.
    const WireCase cases[] = {
        {"submit", [&](CMirelApi* a) { return a->submit(tid, "Cls", MIRELAPI_ASCII, "abc", 4); },
         FrameBytes(4).i(tid).s("Cls").d().i(0).raw(kAbcNul), "MIRELAPI_TX_SUBMIT_Q"},
        {"submit binary, no data",
         [&](CMirelApi* a) { return a->submit(tid, "C", MIRELAPI_BINARY, nullptr, 0); },
         FrameBytes(4).i(tid).s("C").d().i(1), "MIRELAPI_TX_SUBMIT_Q"},
        {"unsubscribe", [&](CMirelApi* a) { return a->unsubscribe(sid); }, FrameBytes(12).i(sid),
         "MIRELAPI_TX_UNSUBSCRIBE_Q"},
        {"submitResponse",
         [](CMirelApi* a) { return a->submitResponse(41, 1, MIRELAPI_ASCII, "ok", 2, 3, "MRC", "SPEC"); },
         FrameBytes(5).i(41).i(1).i(3).s("MRC").s("SPEC").d().i(0).raw("ok"), "MIRELAPI_TX_SUBMIT_RESP"},
        {"submitResponse empty texts",
         [](CMirelApi* a) { return a->submitResponse(41, 0, MIRELAPI_BINARY, nullptr, 0, -9, nullptr, ""); },
         FrameBytes(5).i(41).i(0).i(-9).s("").s("").d().i(1), "MIRELAPI_TX_SUBMIT_RESP"},
        {"subscribeResponse",
         [](CMirelApi* a) {
             // The payload starts with a zero byte, so only the size argument can tell its length.
             // The expected side needs std::string with length 2 for the same reason: taken as a C
             // string it would be empty.
             return a->subscribeResponse(42, 1, MIRELAPI_BINARY, "\x00\x07", 2, 0, "m", "s");
         },
         FrameBytes(9).i(42).i(1).i(0).s("m").s("s").d().i(1).raw(std::string("\x00\x07", 2)),
         "MIRELAPI_TX_SUBSCRIBE_RESP"},
        {"notifyData", [](CMirelApi* a) { return a->notifyData(43, "K", MIRELAPI_ASCII, "v", 1); },
         FrameBytes(10).i(43).s("K").d().i(0).raw("v"), "MIRELAPI_TX_NOTIFY_DATA"},
        {"unsubscribeResponse",
         [](CMirelApi* a) { return a->unsubscribeResponse(44, 1, MIRELAPI_ASCII, nullptr, 0, 2, "x", "y"); },
         FrameBytes(13).i(44).i(1).i(2).s("x").s("y").d().i(0), "MIRELAPI_TX_UNSUBSCRIBE_RESP"},
        {"inquireResponse",
         [](CMirelApi* a) { return a->inquireResponse(45, 0, MIRELAPI_ASCII, "no", 2, -1, "MR", "SP"); },
         FrameBytes(15).i(45).i(0).i(-1).s("MR").s("SP").d().i(0).raw("no"), "MIRELAPI_TX_INQUIRE_RESP"},
        {"inquireData",
         [](CMirelApi* a) {
             // The chain value goes out as 3 between the id and the class name, a field that
             // notifyData does not have, although both are traced under the same category.
             return a->inquireData(46, "Row", MIRELAPI_ASCII, "r1", 2, MIRELAPI_CHAIN_CONTINUE);
         },
         FrameBytes(16).i(46).i(3).s("Row").d().i(0).raw("r1"), "MIRELAPI_TX_NOTIFY_DATA"},
        {"transactionStatus", [](CMirelApi* a) { return a->transactionStatus(47, 4); },
         FrameBytes(7).i(47).i(4), "MIRELAPI_TX_TID_STATUS"},
        {"subscriptionStatus", [](CMirelApi* a) { return a->subscriptionStatus(48, 1); },
         FrameBytes(11).i(48).i(1), "MIRELAPI_TX_SID_STATUS"},
        // Answers go out as given, values the object never saw included.
        {"unchecked answer values", [](CMirelApi* a) { return a->transactionStatus(-5, 99); },
         FrameBytes(7).i(-5).i(99), "MIRELAPI_TX_TID_STATUS"},
        {"destroyTransaction", [&](CMirelApi* a) { return a->destroyTransaction(tid); }, FrameBytes(6).i(tid),
         "MIRELAPI_TX_DESTROY_TID_Q"},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases can share a category, as the two submits do. Without clearing, the line left by
        // the first would satisfy the check of the second.
        traces.Clear();
        ASSERT_EQ(c.call(api), 1);
        const std::string frame = NextFrame(*connection);
        EXPECT_EQ(frame, c.frame) << Hex(frame) << " / " << Hex(c.frame);
        bool traced = false;
        for (const auto& line : traces.Lines())
            traced = traced || (line.category == c.txCategory && line.level == MIRELAPI_TRACE_DEBUG);
        EXPECT_TRUE(traced) << c.txCategory;
    }
    // The TID is gone once destroyed: a submit on it is refused.
    EXPECT_EQ(api->submit(tid, "Cls", MIRELAPI_ASCII, "abc", 4), 0);
    // The recorder was last cleared before the destroy case, so a failure line left by an earlier
    // case cannot satisfy this.
    EXPECT_TRUE(traces.Has("reply[MIRELAPI_FAILED]", MIRELAPI_TRACE_ERROR));
}

// The peer is not read while the refusals run. Bytes that one of them let through would wait in
// the stream ahead of the final submit and make that last comparison fail, so no timed wait for
// silence is needed.
TEST(ClientWire, RefusedRequestsSendNothing) {
    Installation installation;
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_INFO);
    ScriptedPeer peer;
    RecordingEventManager events;
    RecordingEventManager otherEvents;
    ClientPool pool(1);
    CMirelApi* api = pool.makeApi(events);

    // Not connected yet.
    int id = -1;
    EXPECT_EQ(api->createTransaction(&id, 1), 0);
    EXPECT_TRUE(traces.Has(
        "reply[MIRELAPI_FAILED] api instance is not connected; [CMirelApiInstance::createTransaction]",
        MIRELAPI_TRACE_ERROR));
    EXPECT_EQ(api->disconnect(), 0);
    EXPECT_EQ(api->enableCompression(), 0);
    EXPECT_EQ(api->notifyData(1, "K", MIRELAPI_ASCII, "v", 1), 0);

    auto connection = ConnectService(api, peer, events, 3);
    ASSERT_NE(connection, nullptr);
    int tid = -1;
    ASSERT_EQ(api->createTransaction(&tid, 1), 1);
    int sid = -1;
    const std::string longHost(256, 'h');

    // The trace is a piece of the expected error line, not all of it. Some cases give only the
    // method in brackets, which leaves the wording of the reason open.
    struct Refusal {
        const char* name;
        std::function<int()> call;
        const char* trace;
    };
    // The submit, subscribe and inquire cases each spoil one argument and keep the others valid,
    // so that the refusal has a single cause. Only one transaction exists here, which makes tid +
    // 1000 an id that was never handed out.
    const Refusal refusals[] = {
        {"submit unknown TID", [&] { return api->submit(tid + 1000, "C", 0, nullptr, 0); },
         "Specification[Invalid transaction] [CMirelApiInstance::submit]"},
        {"submit empty class", [&] { return api->submit(tid, "", 0, nullptr, 0); },
         "invalid class name (it's empty!); [CMirelApiInstance::submit]"},
        {"subscribe null class", [&] { return api->subscribe(&sid, nullptr, 0, nullptr, 0, 0); },
         "invalid class name (is empty!); [CMirelApiInstance::subscribe]"},
        {"inquire empty class", [&] { return api->inquire(&sid, "", 0, nullptr, 0, 0); },
         "invalid class name (is empty!); [CMirelApiInstance::inquire]"},
        {"subscribe without out SID", [&] { return api->subscribe(nullptr, "C", 0, nullptr, 0, 0); },
         "[CMirelApiInstance::subscribe]"},
        {"negative size", [&] { return api->submit(tid, "C", 0, "x", -1); }, "[CMirelApiInstance::submit]"},
        {"data missing", [&] { return api->subscribe(&sid, "C", 0, nullptr, 5, 0); },
         "[CMirelApiInstance::subscribe]"},
        {"unsubscribe unknown SID", [&] { return api->unsubscribe(123456); },
         "Specification[checkForUnsubscribe() failed] [CMirelApiInstance::unsubscribe]"},
        {"destroy unknown TID", [&] { return api->destroyTransaction(tid + 1000); },
         "Specification[Failed to create transaction] [CMirelApiInstance::destroyTransaction]"},
        {"gateway TID on a service", [&] { return api->createGatewayTransaction(900, 0); },
         "api instance is not connected; [CMirelApiInstance::createGatewayTransaction]"},
        {"second connect", [&] { return api->connectService(scripted::kHost, peer.port(), 9); },
         "is already connected with service; IP[127.0.0.1]"},
        {"field marker in a class",
         [&] {
             // The literal is split because a hex escape takes in every hex digit that follows:
             // written in one piece, the b would become part of the escape.
             return api->submit(tid,
                                "a\x1A"
                                "b",
                                0, nullptr, 0);
         },
         "Specification[Failed to send request] [CMirelApiInstance::submit]"},
        {"bus request", [&] { return api->subscribeBus(&sid, "G", "C", 0, nullptr, 0, 0); },
         "reply[MIRELAPI_FAILED] api instance is not connected with bus; [CMirelApiInstance::subscribeBus]"},
        {"bus snapshot request", [&] { return api->subscribeBusEx(&sid, "G", "C", 0, nullptr, 0, 0); },
         "reply[MIRELAPI_FAILED] api instance is not connected with bus; [CMirelApiInstance::subscribeBus]"},
        {"bus inquiry", [&] { return api->inquireBus(&sid, "G", "C", 0, nullptr, 0, 0); },
         "reply[MIRELAPI_FAILED] api instance is not connected with bus; [CMirelApiInstance::inquireBus]"},
        {"joinBusGroup", [&] { return api->joinBusGroup(0); },
         "reply[MIRELAPI_FAILED] This request is no more managed [CMirelApiInstance::joinBusGroup]"},
        {"leaveBusGroup", [&] { return api->leaveBusGroup(0); },
         "reply[MIRELAPI_FAILED] This request is no more managed [CMirelApiInstance::leaveBusGroup]"},
        {"sendBusGroupData", [&] { return api->sendBusGroupData(0, 0, 0, 0); },
         "reply[MIRELAPI_FAILED] This request is no more managed [CMirelApiInstance::sendBusGroupData]"},
        {"sendBusPrivateData", [&] { return api->sendBusPrivateData(0, 0, 0, 0, 0); },
         "reply[MIRELAPI_FAILED] This request is no more managed. [CMirelApiInstance::sendBusPrivateData]"},
        {"connectBus without configuration", [&] { return api->connectBus("x", 1, 2, 3, 4); },
         "Bus hasn't been initialized; please check Environment Variable[ORVANTA_INSTALLATION_PATH];  "
         "[CMirelApiInstance::connectBus]"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Needed because both bus subscribe cases expect the same text: subscribeBusEx reports
        // itself under the name subscribeBus.
        traces.Clear();
        EXPECT_EQ(r.call(), 0);
        EXPECT_TRUE(traces.Has(r.trace, MIRELAPI_TRACE_ERROR)) << r.trace;
    }
    EXPECT_EQ(api->isSharedMemory(), 0);

    // A host that does not fit whole is refused on an idle object.
    CMirelApi* other = pool.makeApi(otherEvents);
    // The two calls spoil different arguments. Here the 256 characters are the host; in
    // connectGateway the host is good and the long text is the context name, the first field of
    // the activation frame.
    EXPECT_EQ(other->connectService(longHost.c_str(), peer.port(), 1), 0);
    EXPECT_EQ(other->connectGateway(scripted::kHost, peer.port(), longHost.c_str(), "u", "p", 1), 0);
    EXPECT_EQ(other->connectService(nullptr, peer.port(), 1), 0);

    // None of them reached the wire: the next frame is this one.
    ASSERT_EQ(api->submit(tid, "Last", MIRELAPI_ASCII, nullptr, 0), 1);
    EXPECT_EQ(NextFrame(*connection), FrameBytes(4).i(tid).s("Last").d().i(0).str());
}

TEST(ClientWire, GatewayActivationAndTransactions) {
    Installation installation;
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_DETAILED);
    ScriptedPeer peer;
    RecordingEventManager events;
    ClientPool pool(1);
    CMirelApi* api = pool.makeApi(events);
    // A result of 1 only says that the attempt has begun. How it ended arrives later as
    // onConnectionStatus with the tag given here, 31.
    ASSERT_EQ(api->connectGateway(scripted::kHost, peer.port(), "CTX", "user1", "s3cr3t!", 31), 1);
    auto connection = peer.accept();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(NextFrame(*connection), FrameBytes(1).s("CTX").s("user1").s("s3cr3t!").d().str());
    // The peer has written nothing so far, so status 4 is reported without waiting for an answer
    // to the activation frame.
    ASSERT_GE(events.waitForLine("onConnectionStatus status=4 tag=31"), 0);

    EXPECT_EQ(api->connectService(scripted::kHost, peer.port(), 1), 0);
    EXPECT_TRUE(traces.Has("is already connected with gateway; IP[127.0.0.1]"));

    // The caller chooses this id, unlike createTransaction, which hands one out. Using 900 a
    // second time is refused, and neither call writes a frame: the next one read is the submit.
    ASSERT_EQ(api->createGatewayTransaction(900, 12), 1);
    EXPECT_EQ(api->createGatewayTransaction(900, 12), 0);
    ASSERT_EQ(api->submit(900, "Order", MIRELAPI_ASCII, "q", 1), 1);
    EXPECT_EQ(NextFrame(*connection), FrameBytes(4).i(900).s("Order").d().i(0).raw("q").str());

    // The context status comes back with the connection's tag.
    ASSERT_TRUE(connection->write(FrameBytes(3).s("MKT").s("CTX").d().i(4)));
    EXPECT_GE(events.waitForLine("onGatewayContextStatus status=4 tag=31"), 0);

    // The recorder is not cleared in this test, so the search covers every recorded line from the
    // connect on, at the detailed level.
    for (const auto& line : traces.Lines()) {
        EXPECT_EQ(line.text.find("s3cr3t!"), std::string::npos) << line.category << ": " << line.text;
    }
}

TEST(ClientWire, CredentialsThatWouldShiftTheFieldsAreNeverSent) {
    Installation installation;
    MirelApiTraceRecorder traces(MIRELAPI_TRACE_DETAILED);
    ScriptedPeer peer;
    RecordingEventManager events;
    ClientPool pool(1);
    CMirelApi* api = pool.makeApi(events);
    // The marker byte is not refused by the return value, as it is for a class name in submit. The
    // call returns 1, and the failure shows afterwards as a closed connection and status 1.
    ASSERT_EQ(api->connectGateway(scripted::kHost, peer.port(), "CTX", "user", "pass\x1Aword", 32), 1);
    auto connection = peer.accept();
    ASSERT_NE(connection, nullptr);
    // The client closes without a byte: the peer sees the end at once.
    std::string nothing;
    EXPECT_FALSE(connection->readExact(1, &nothing));
    ASSERT_GE(events.waitForLine("onConnectionStatus status=1 tag=32"), 0);
    EXPECT_TRUE(traces.Has("0x1A", MIRELAPI_TRACE_ERROR));
    // Idle again: the object may connect anew.
    auto next = ConnectService(api, peer, events, 33);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(events.countLines("onConnectionStatus status=4 tag=32"), 0);
    // Looks for the part of the password behind the marker. The search also matches inside longer
    // words, so a trace text that merely contains "password" in lower case would fail here.
    for (const auto& line : traces.Lines()) {
        EXPECT_EQ(line.text.find("word"), std::string::npos) << line.text;
    }
}

}  // namespace
