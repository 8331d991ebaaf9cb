// The selector's side of the protocol, against raw TCP peers on 127.0.0.1:
// every request a client sends reaches its callback with its arguments, every
// answer the listener sends leaves with its fields, the answers to the
// listener's own requests come back only from the connection they went to,
// bad frames are refused while the other connections stay served, and one
// client that stops reading holds up no other.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <memory>
#include <thread>

#include "frame_parser.h"
#include "globals.h"
#include "message.h"
#include "mirelapi_listener_fixture.h"
#include "subscription_manager.h"
#include "transaction_manager.h"

using namespace listenertest;

namespace {

// The tag given when listening starts. Callbacks for a client's own requests carry it, while
// answers to the listener's requests carry the tag of that request (501 to 503 below), so this
// value has to differ from those to tell the two apart.
constexpr int kTag = 77;

// Runs each test on a listener with two selector threads and the fixed listen tag. A test that
// needs another number of threads calls Stop() and then Start() again. StillServed() doubles as a
// barrier: frames of one connection are handled in order, so once its request is answered by a
// callback, everything that peer sent earlier has been read.
class ListenerSelectorTest : public ListenerFixture {
protected:
    void SetUp() override { Start(2); }
    // Hides the base version with its extra tag argument, so a restart inside a test cannot change
    // the tag by accident.
    void Start(int threads) { ListenerFixture::Start(threads, kTag); }

    // Sends a subscribe request and waits for its callback: the connection
    // is still served.
    bool StillServed(RawPeer& peer, int SID) {
        CMirelApiMessage message;
        BuildRequestFrame(message, MIRELAPI_MSG_SUBSCRIBE_Q, SID, "Alive", 0, nullptr, 0);
        // Counted before the send, because the callback may come before the next line runs. The
        // SID comparison then ties the newest event to this request, so callers pass a SID they
        // have not used for another check.
        const size_t before = events.Count("onSubscribeRequest");
        return peer.SendFrame(message) && events.WaitFor("onSubscribeRequest", before + 1) &&
               events.Last("onSubscribeRequest").id == SID;
    }
};

// The frame's body decoded the way a client decodes it.
MirelApiFrameBody Decode(std::vector<char>& frame) {
    frame.push_back('\0');  // room for the NUL after the data
    MirelApiFrameBody body;
    // The length passed leaves out the NUL just added: a frame of 20 bytes grows to 21 and 20 is
    // given. The caller's vector itself grows, so a frame should be decoded once per read.
    EXPECT_EQ(MIRELAPI_FRAME_OK, ParseFrameBody(frame.data(), frame.size() - 1, &body));
    return body;
}

std::string DataOf(const MirelApiFrameBody& body) {
    // A std::string must not be built from a null pointer, hence the test first. The length comes
    // from the frame, so binary data with zero bytes inside stays whole.
    return body.data != nullptr ? std::string(body.data, static_cast<size_t>(body.bytes)) : std::string();
}

}  // namespace

TEST_F(ListenerSelectorTest, RequestsReachTheirCallbacksWithConnectionAndTag) {
    RawPeer peer;
    const int conn = Connect(peer);
    EXPECT_EQ(kTag, events.Last("onListenerConnection").tag);

    CMirelApiMessage m;
    BuildContextActivationFrame(m, "CTX", "alice", "s3cret-pw");
    ASSERT_TRUE(peer.SendFrame(m));
    // This frame has to follow the activation directly. Its callback proves that the activation
    // callback has returned, and it is short enough not to overwrite the place where the password
    // stood.
    BuildLongFrame(m, MIRELAPI_MSG_DESTROY_TID, 11);
    ASSERT_TRUE(peer.SendFrame(m));
    // The larger frames are sent only after the loop below has looked at the buffer; sent earlier,
    // they could overwrite the password bytes and the check would prove nothing.
    ASSERT_TRUE(events.WaitFor("onDestroyTransactionRequest"));
    // The password went to the application and nowhere else: the receive
    // buffer no longer holds it once the callback returned (the shorter frame
    // read after it left its place untouched).
    ASSERT_NE(nullptr, events.lastPassword);
    for (size_t i = 0; i < std::strlen("s3cret-pw"); ++i) {
        EXPECT_EQ('\0', events.lastPassword[i]) << "byte " << i;
    }
    // The length 4 is given because the first byte is zero and would end a plain C string. The
    // data also holds 0x1A, the field marker refused in class names, to show that data is taken by
    // its size and not searched for separators.
    const std::string binary("\x00\x01\x1A\xFF", 4);
    BuildRequestFrame(m, MIRELAPI_MSG_SUBMIT_Q, 11, "Submit.Cls", MIRELAPI_BINARY, binary.data(), 4);
    ASSERT_TRUE(peer.SendFrame(m));
    // An empty class name from a client is passed on to the application, although the listener's
    // own subscribe() refuses one.
    BuildRequestFrame(m, MIRELAPI_MSG_SUBSCRIBE_Q, 12, "", MIRELAPI_ASCII, "key", 3);
    ASSERT_TRUE(peer.SendFrame(m));
    BuildLongFrame(m, MIRELAPI_MSG_UNSUBSCRIBE_Q, 12);
    ASSERT_TRUE(peer.SendFrame(m));
    BuildRequestFrame(m, MIRELAPI_MSG_INQUIRE_Q, 13, "Inq", MIRELAPI_ASCII, nullptr, 0);
    ASSERT_TRUE(peer.SendFrame(m));
    // Waiting for the last request is enough: the submit, subscribe and unsubscribe sent before it
    // on the same connection have been handled by then.
    ASSERT_TRUE(events.WaitFor("onInquireRequest"));

    const Event context = events.Last("onContextActivationRequest");
    EXPECT_EQ(conn, context.conn);
    EXPECT_EQ("CTX", context.context);
    EXPECT_EQ("alice", context.user);
    // The recorder's copy still has the text; only the receive buffer, reached through
    // lastPassword, was wiped.
    EXPECT_EQ("s3cret-pw", context.password);
    EXPECT_EQ(kTag, context.tag);

    const Event submit = events.Last("onSubmitRequest");
    EXPECT_EQ(conn, submit.conn);
    EXPECT_EQ(11, submit.id);
    EXPECT_EQ("Submit.Cls", submit.className);
    EXPECT_EQ(MIRELAPI_BINARY, submit.dataType);
    EXPECT_EQ(binary, submit.data);
    EXPECT_EQ(kTag, submit.tag);

    const Event destroy = events.Last("onDestroyTransactionRequest");
    EXPECT_EQ(conn, destroy.conn);
    // The destroy request named TID 11 before any submit had used it. It reaches the application
    // all the same: the client's IDs are handed over as they came.
    EXPECT_EQ(11, destroy.id);
    EXPECT_EQ(kTag, destroy.tag);

    const Event subscribe = events.Last("onSubscribeRequest");
    EXPECT_EQ(12, subscribe.id);
    EXPECT_EQ("", subscribe.className);
    EXPECT_EQ("key", subscribe.data);
    EXPECT_EQ(3, subscribe.bytes);

    EXPECT_EQ(12, events.Last("onUnsubscribeRequest").id);

    const Event inquire = events.Last("onInquireRequest");
    EXPECT_EQ(13, inquire.id);
    EXPECT_EQ("Inq", inquire.className);
    EXPECT_EQ(0, inquire.bytes);
    EXPECT_EQ("", inquire.data);

    // No trace carries the password.
    EXPECT_FALSE(traces.Has("s3cret-pw"));
    EXPECT_TRUE(traces.Has("calling [onSubmitRequest] conn[" + std::to_string(conn) +
                           "] TID[11] class[Submit.Cls] dataType[1] dataSize[4] tag[77]"));
}

TEST_F(ListenerSelectorTest, AnswersAndStatusesLeaveWithTheirFields) {
    RawPeer peer;
    const int conn = Connect(peer);
    std::vector<char> frame;
    MirelApiFrameBody body;

    // One answer or status per entry: the call that sends it, the frame type the peer must see,
    // and a check of the decoded fields. A new sending method needs one more entry here and no
    // other change.
    struct Case {
        const char* name;
        std::function<int()> send;
        int type;
        std::function<void(const MirelApiFrameBody&)> check;
    };
    const std::vector<Case> cases = {
        {"submitResponse",
         [&] { return listener->submitResponse(conn, 5, 1, MIRELAPI_ASCII, "ok", 2, 42, "MRC", "spec"); },
         MIRELAPI_MSG_SUBMIT_RESP,
         [](const MirelApiFrameBody& b) {
             // Each argument has its own value (5, 1, 42), so two fields swapped in the frame
             // would be noticed. The texts stand in the order of the call: market reply code
             // first, then the specification.
             EXPECT_EQ(5, b.id);
             EXPECT_EQ(1, b.reply);
             EXPECT_EQ(42, b.replyCode);
             EXPECT_STREQ("MRC", b.strings[0]);
             EXPECT_STREQ("spec", b.strings[1]);
             EXPECT_EQ("ok", DataOf(b));
         }},
        {"subscribeResponse",
         [&] { return listener->subscribeResponse(conn, 6, 0, MIRELAPI_BINARY, nullptr, 0, -3, "", ""); },
         MIRELAPI_MSG_SUBSCRIBE_RESP,
         [](const MirelApiFrameBody& b) {
             // A refusal with a negative code: 0 and -3 must arrive unchanged, and the data type
             // is kept even though no data goes with it.
             EXPECT_EQ(6, b.id);
             EXPECT_EQ(0, b.reply);
             EXPECT_EQ(-3, b.replyCode);
             EXPECT_EQ(MIRELAPI_BINARY, b.dataType);
             EXPECT_EQ(nullptr, b.data);
         }},
        {"unsubscribeResponse",
         [&] { return listener->unsubscribeResponse(conn, 7, 1, MIRELAPI_ASCII, "x", -5, 0, "m", "s"); },
         MIRELAPI_MSG_UNSUBSCRIBE_RESP,
         [](const MirelApiFrameBody& b) {
             EXPECT_EQ(7, b.id);
             EXPECT_EQ(nullptr, b.data);  // a size of 0 or less sends no data
         }},
        {"inquireResponse",
         [&] { return listener->inquireResponse(conn, 8, 1, MIRELAPI_ASCII, "abc", 3, 9, "m", "s"); },
         MIRELAPI_MSG_INQUIRE_RESP,
         [](const MirelApiFrameBody& b) {
             EXPECT_EQ(8, b.id);
             EXPECT_EQ(9, b.replyCode);
             EXPECT_EQ("abc", DataOf(b));
         }},
        {"notifyData", [&] { return listener->notifyData(conn, 9, "Cls", MIRELAPI_ASCII, "row", 3); },
         MIRELAPI_MSG_SUBSCRIBE_DATA,
         [](const MirelApiFrameBody& b) {
             EXPECT_EQ(9, b.id);
             EXPECT_STREQ("Cls", b.strings[0]);
             EXPECT_EQ("row", DataOf(b));
         }},
        {"inquireData",
         [&] {
             // The chain argument comes last in the call, but the decoded body has it in a field
             // of its own, apart from the data.
             return listener->inquireData(conn, 10, "Cls", MIRELAPI_ASCII, "item", 4,
                                          MIRELAPI_CHAIN_CONTINUE);
         },
         MIRELAPI_MSG_INQUIRE_DATA,
         [](const MirelApiFrameBody& b) {
             EXPECT_EQ(10, b.id);
             EXPECT_EQ(MIRELAPI_CHAIN_CONTINUE, b.chain);
             EXPECT_EQ("item", DataOf(b));
         }},
        {"transactionStatus", [&] { return listener->transactionStatus(conn, 11, MIRELAPI_STATUS_WARNING); },
         MIRELAPI_MSG_TID_STATUS,
         [](const MirelApiFrameBody& b) {
             EXPECT_EQ(11, b.id);
             EXPECT_EQ(MIRELAPI_STATUS_WARNING, b.status);
         }},
        {"subscriptionStatus", [&] { return listener->subscriptionStatus(conn, 12, MIRELAPI_STATUS_DOWN); },
         MIRELAPI_MSG_SID_STATUS,
         [](const MirelApiFrameBody& b) {
             EXPECT_EQ(12, b.id);
             EXPECT_EQ(MIRELAPI_STATUS_DOWN, b.status);
         }},
        {"serviceConnectionStatus",
         [&] { return listener->serviceConnectionStatus(conn, MIRELAPI_STATUS_UP); },
         MIRELAPI_MSG_SERVICE_CONN_STATUS,
         [](const MirelApiFrameBody& b) { EXPECT_EQ(MIRELAPI_STATUS_UP, b.status); }},
        {"contextStatus", [&] { return listener->contextStatus(conn, "MKT", "CTX", MIRELAPI_STATUS_READY); },
         MIRELAPI_MSG_CONTEXT_STATUS,
         [](const MirelApiFrameBody& b) {
             // Market first, context second, as in the call; two different texts make an exchange
             // of them visible.
             EXPECT_STREQ("MKT", b.strings[0]);
             EXPECT_STREQ("CTX", b.strings[1]);
             EXPECT_EQ(MIRELAPI_STATUS_READY, b.status);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(1, c.send());
        // One frame is read for each call, so the next case starts with nothing left over from
        // this one.
        ASSERT_TRUE(peer.ReadFrameOfType(c.type, frame));
        body = Decode(frame);
        c.check(body);
    }
    // Nothing goes to a connection the pool does not know.
    EXPECT_EQ(0, listener->notifyData(conn + 1000, 9, "Cls", MIRELAPI_ASCII, "row", 3));
    EXPECT_TRUE(traces.Has("Unknown connID[" + std::to_string(conn + 1000) +
                           "] [CMirelApiListenerThreadPool::notifyData]"));
}

TEST_F(ListenerSelectorTest, AnswersToTheListenersOwnRequestsReachItsCallbacks) {
    RawPeer peer;
    const int conn = Connect(peer);
    std::vector<char> frame;
    CMirelApiMessage m;

    int TID = -1;
    // The three requests in this test get the tags 501, 502 and 503. Each callback must bring back
    // the tag of its own request, so a mix-up between them or with the listen tag shows at once.
    ASSERT_EQ(1, listener->createTransaction(&TID, 501));
    ASSERT_EQ(1, listener->submit(conn, TID, "Req.Submit", MIRELAPI_ASCII, "s", 1));
    ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_SUBMIT_Q, frame));
    // The peer plays the client: it sees the same TID that the listener's caller got, and puts it
    // into its answers below.
    EXPECT_EQ(TID, Decode(frame).id);
    BuildResponseFrame(m, MIRELAPI_MSG_SUBMIT_RESP, TID, 1, 3, "mrc", "sp", MIRELAPI_ASCII, "ans", 3);
    ASSERT_TRUE(peer.SendFrame(m));
    BuildLongPairFrame(m, MIRELAPI_MSG_TID_STATUS, TID, MIRELAPI_STATUS_UP);
    ASSERT_TRUE(peer.SendFrame(m));
    // The status was sent after the response, so once it has arrived the response has been
    // recorded too and can be read without another wait.
    ASSERT_TRUE(events.WaitFor("onTransactionStatus"));
    const Event submitted = events.Last("onSubmitResponse");
    EXPECT_EQ(TID, submitted.id);
    EXPECT_EQ(1, submitted.reply);
    EXPECT_EQ(3, submitted.replyCode);
    EXPECT_EQ("mrc", submitted.marketReplyCode);
    EXPECT_EQ("sp", submitted.spec);
    EXPECT_EQ("ans", submitted.data);
    // submit() takes no tag; the 501 was given to createTransaction() and is found again through
    // the TID.
    EXPECT_EQ(501, submitted.tag);
    EXPECT_EQ(501, events.Last("onTransactionStatus").tag);

    int SID = -1;
    ASSERT_EQ(1, listener->subscribe(conn, &SID, "Req.Sub", MIRELAPI_ASCII, "k", 1, 502));
    ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_SUBSCRIBE_Q, frame));
    EXPECT_EQ(SID, Decode(frame).id);
    BuildResponseFrame(m, MIRELAPI_MSG_SUBSCRIBE_RESP, SID, 1, 0, "", "", MIRELAPI_ASCII, nullptr, 0);
    ASSERT_TRUE(peer.SendFrame(m));
    BuildRequestFrame(m, MIRELAPI_MSG_SUBSCRIBE_DATA, SID, "Req.Sub", MIRELAPI_ASCII, "v1", 2);
    ASSERT_TRUE(peer.SendFrame(m));
    BuildLongPairFrame(m, MIRELAPI_MSG_SID_STATUS, SID, MIRELAPI_STATUS_UP);
    ASSERT_TRUE(peer.SendFrame(m));
    ASSERT_TRUE(events.WaitFor("onSubscriptionStatus"));
    EXPECT_EQ(502, events.Last("onSubscribeResponse").tag);
    EXPECT_EQ("v1", events.Last("onSubscribeData").data);
    EXPECT_EQ("Req.Sub", events.Last("onSubscribeData").className);
    EXPECT_EQ(MIRELAPI_STATUS_UP, events.Last("onSubscriptionStatus").status);

    // Only the SID is passed. The connection to send to has to be found from the subscription made
    // earlier, and the request must arrive at this same peer.
    ASSERT_EQ(1, listener->unsubscribe(SID));
    ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_UNSUBSCRIBE_Q, frame));
    BuildResponseFrame(m, MIRELAPI_MSG_UNSUBSCRIBE_RESP, SID, 1, 0, "", "", MIRELAPI_ASCII, nullptr, 0);
    ASSERT_TRUE(peer.SendFrame(m));
    ASSERT_TRUE(events.WaitFor("onUnsubscribeResponse"));
    // The answer that ends the subscription still carries its tag, so the tag has to be looked up
    // before the SID is released.
    EXPECT_EQ(502, events.Last("onUnsubscribeResponse").tag);
    // Accepted: the SID is gone, later data for it is dropped.
    BuildRequestFrame(m, MIRELAPI_MSG_SUBSCRIBE_DATA, SID, "Req.Sub", MIRELAPI_ASCII, "late", 4);
    // Dropped data causes no callback that could be waited for, so the trace is the sign that the
    // frame was read.
    ASSERT_TRUE(peer.SendFrame(m));
    ASSERT_TRUE(WaitUntil([&] {
        return traces.Has(
            "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID "
            "[CMirelApiListenerThreadSelector::onSubscribeData]");
    }));

    int ID = -1;
    ASSERT_EQ(1, listener->inquire(conn, &ID, "Req.Inq", MIRELAPI_ASCII, nullptr, 0, 503));
    ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_INQUIRE_Q, frame));
    EXPECT_EQ(ID, Decode(frame).id);
    BuildResponseFrame(m, MIRELAPI_MSG_INQUIRE_RESP, ID, 1, 0, "", "", MIRELAPI_ASCII, nullptr, 0);
    ASSERT_TRUE(peer.SendFrame(m));
    // CONTINUE keeps the inquiry open for more items. The END in the next frame closes it, and
    // after that the lookup of its tag fails.
    BuildInquireDataFrame(m, ID, MIRELAPI_CHAIN_CONTINUE, "Req.Inq", MIRELAPI_ASCII, "a", 1);
    ASSERT_TRUE(peer.SendFrame(m));
    BuildInquireDataFrame(m, ID, MIRELAPI_CHAIN_END, "Req.Inq", MIRELAPI_ASCII, "b", 1);
    ASSERT_TRUE(peer.SendFrame(m));
    // Two items are expected, so the wait is for the second; waiting for one could let items[1] be
    // read before it exists.
    ASSERT_TRUE(events.WaitFor("onInquireData", 2));
    EXPECT_EQ(503, events.Last("onInquireResponse").tag);
    const std::vector<Event> items = events.All("onInquireData");
    EXPECT_EQ("a", items[0].data);
    EXPECT_EQ(MIRELAPI_CHAIN_CONTINUE, items[0].chain);
    EXPECT_EQ(MIRELAPI_CHAIN_END, items[1].chain);
    int32_t tag = 0;
    EXPECT_FALSE(MirelApiListenerSubscriptions().getInquiryTag(ID, &tag));  // the chain ended
}

TEST_F(ListenerSelectorTest, AnswersFromAnotherConnectionAreDropped) {
    RawPeer owner;
    RawPeer intruder;
    const int conn = Connect(owner);
    Connect(intruder);
    std::vector<char> frame;
    CMirelApiMessage m;

    int TID = -1;
    int SID = -1;
    int ID = -1;
    ASSERT_EQ(1, listener->createTransaction(&TID, 1));
    ASSERT_EQ(1, listener->submit(conn, TID, "S", MIRELAPI_ASCII, nullptr, 0));
    ASSERT_EQ(1, listener->subscribe(conn, &SID, "S", MIRELAPI_ASCII, nullptr, 0, 2));
    ASSERT_EQ(1, listener->inquire(conn, &ID, "I", MIRELAPI_ASCII, nullptr, 0, 3));

    // Everything the other client claims about them is dropped.
    const std::vector<std::vector<char>> forged = [&] {
        // The message object is used again for each frame, so the bytes are copied out before the
        // next build replaces them. The IDs are the real, open ones: the connection the frames
        // come from is the only thing wrong with them.
        std::vector<std::vector<char>> frames;
        BuildResponseFrame(m, MIRELAPI_MSG_SUBMIT_RESP, TID, 1, 0, "", "", 0, nullptr, 0);
        frames.push_back(Bytes(m));
        BuildRequestFrame(m, MIRELAPI_MSG_SUBSCRIBE_DATA, SID, "S", 0, "forged", 6);
        frames.push_back(Bytes(m));
        // If this were accepted, the SID would be released and the owner's data further down would
        // be dropped. The later check therefore also proves that the forged answer changed no
        // state.
        BuildResponseFrame(m, MIRELAPI_MSG_UNSUBSCRIBE_RESP, SID, 1, 0, "", "", 0, nullptr, 0);
        frames.push_back(Bytes(m));
        BuildResponseFrame(m, MIRELAPI_MSG_INQUIRE_RESP, ID, 0, 0, "", "", 0, nullptr, 0);
        frames.push_back(Bytes(m));
        // The same holds here: an accepted END would close the inquiry, and the owner's real item
        // could no longer be delivered.
        BuildInquireDataFrame(m, ID, MIRELAPI_CHAIN_END, "I", 0, "forged", 6);
        frames.push_back(Bytes(m));
        return frames;
    }();
    for (const std::vector<char>& bytes : forged) {
        ASSERT_TRUE(intruder.SendFrame(bytes));
    }
    ASSERT_TRUE(StillServed(intruder, 900));  // all were read before this
    EXPECT_EQ(0u, events.Count("onSubmitResponse"));
    EXPECT_EQ(0u, events.Count("onSubscribeData"));
    EXPECT_EQ(0u, events.Count("onUnsubscribeResponse"));
    EXPECT_EQ(0u, events.Count("onInquireResponse"));
    EXPECT_EQ(0u, events.Count("onInquireData"));
    EXPECT_TRUE(traces.Has("Unknown TID! [CMirelApiListenerThreadSelector::onSubmitResponse]"));
    EXPECT_TRUE(traces.Has("Unknown SID [CMirelApiListenerThreadSelector::onSubscribeData]"));
    EXPECT_TRUE(traces.Has("Unknown ID [CMirelApiListenerThreadSelector::onInquireData]"));

    // The real answers still arrive.
    BuildRequestFrame(m, MIRELAPI_MSG_SUBSCRIBE_DATA, SID, "S", 0, "real", 4);
    ASSERT_TRUE(owner.SendFrame(m));
    BuildInquireDataFrame(m, ID, MIRELAPI_CHAIN_END, "I", 0, "real", 4);
    ASSERT_TRUE(owner.SendFrame(m));
    BuildResponseFrame(m, MIRELAPI_MSG_SUBMIT_RESP, TID, 1, 0, "", "", 0, nullptr, 0);
    ASSERT_TRUE(owner.SendFrame(m));
    // The submit response was sent last of the three, so the subscription data, which has no wait
    // of its own, is recorded by the time this returns.
    ASSERT_TRUE(events.WaitFor("onSubmitResponse"));
    ASSERT_TRUE(events.WaitFor("onInquireData"));
    EXPECT_EQ("real", events.Last("onSubscribeData").data);
    EXPECT_EQ("real", events.Last("onInquireData").data);
}

TEST_F(ListenerSelectorTest, BadFramesAreRefusedAndTheOtherConnectionsStayServed) {
    struct Case {
        const char* name;
        std::vector<char> frame;
        // Whether the connection is lost is stated for each case, as it does not follow from the
        // trace text: an activation without password closes it, a destroy without its TID is
        // dropped and the client stays connected.
        bool closes;
        std::string trace;
    };
    std::vector<char> huge(4);
    // These three cases send nothing but the four length bytes, high byte first: 2048000 goes out
    // as 00 1F 40 00 and -1 as FF FF FF FF. The refusal has to come from the length alone, before
    // a body is waited for.
    PutInt32BE(huge.data(), 2048000);
    std::vector<char> negative(4);
    PutInt32BE(negative.data(), -1);
    std::vector<char> four(4);
    PutInt32BE(four.data(), 4);
    // The expected texts show numbers as the selector prints them. The type byte is printed
    // signed, so 0xF0, which is 240, appears as 240 - 256 = -16.
    const std::vector<Case> cases = {
        {"subscribe without delimiter", RawFrame(MIRELAPI_MSG_SUBSCRIBE_Q, Long(1) + Str("Cls")), true,
         "Invalid message [CMirelApiListenerThreadSelector::onSubscribeRequest]"},
        {"subscribe with data type 2",
         RawFrame(MIRELAPI_MSG_SUBSCRIBE_Q, Long(1) + Str("Cls") + kDelimiter + Long(2)), false,
         "Invalid dataType! [CMirelApiListenerThreadSelector::onSubscribeRequest]"},
        {"submit cut after the delimiter", RawFrame(MIRELAPI_MSG_SUBMIT_Q, Long(1) + Str("Cls") + kDelimiter),
         true, "Invalid message [CMirelApiListenerThreadSelector::onSubmitRequest]"},
        {"activation without password",
         RawFrame(MIRELAPI_MSG_CONTEXT_ACTIV_Q, Str("ctx") + Str("user") + kDelimiter), true,
         "Invalid message. [CMirelApiListenerThreadSelector::onGatewayContextActivationRequest]"},
        {"destroy without its TID", RawFrame(MIRELAPI_MSG_DESTROY_TID, ""), false,
         "Invalid message [CMirelApiListenerThreadSelector::onDestroyTransactionRequest]"},
        {"service status from a client", RawFrame(MIRELAPI_MSG_SERVICE_OP_STATUS, Long(1)), false,
         "Unknowm message. MessageType[2] [CMirelApiListenerThreadSelector::receiveFrom]"},
        {"keep-alive answer from a client", RawFrame(MIRELAPI_MSG_KEEP_ALIVE_A, Long(1)), false,
         "Unknowm message. MessageType[18]"},
        {"type byte 0xF0", RawFrame(0xF0, ""), false, "Unknowm message. MessageType[-16]"},
        {"answer with reply 7",
         RawFrame(MIRELAPI_MSG_SUBMIT_RESP,
                  Long(1) + Long(7) + Long(0) + Str("") + Str("") + kDelimiter + Long(0)),
         false, "Invalid reply! [CMirelApiListenerThreadSelector::onSubmitResponse]"},
        {"length 4", four, true, "Invalid message length[4]"},
        {"length 2,048,000", huge, true, "Invalid message length[2048000]"},
        {"negative length", negative, true, "Invalid message length[-1]"},
    };
    RawPeer neighbour;
    Connect(neighbour);
    // Raised before each use, so no two checks share a SID. The first case closes its peer and
    // uses 101 for the neighbour; the second keeps its peer and uses 102 for it and 103 for the
    // neighbour.
    int SID = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that a text found below was written for this frame and not for
        // an earlier one.
        traces.Clear();
        RawPeer peer;
        const int conn = Connect(peer);
        // Taken before the bad frame is sent, since the connection may be gone before the next
        // line runs.
        const size_t downBefore = events.DownCount();
        ASSERT_TRUE(peer.SendFrame(c.frame));
        if (c.closes) {
            EXPECT_TRUE(peer.WaitClosed());
            ASSERT_TRUE(WaitUntil([&] { return events.DownCount() > downBefore; }));
            const Event down = events.Last("onListenerConnection");
            EXPECT_EQ(conn, down.conn);
            EXPECT_EQ(MIRELAPI_STATUS_DOWN, down.status);
            EXPECT_EQ(kTag, down.tag);
        } else {
            EXPECT_TRUE(StillServed(peer, ++SID));
        }
        EXPECT_TRUE(traces.Has(c.trace)) << mireltest::TraceLog::Instance().Dump();
        // Checked after every bad frame, not once at the end, so a failure names the case that
        // disturbed the neighbour.
        EXPECT_TRUE(StillServed(neighbour, ++SID));
    }
}

TEST_F(ListenerSelectorTest, ClientGoneMidFrameIsReportedDownAndNeighboursStayServed) {
    RawPeer neighbour;
    Connect(neighbour);
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        RawPeer peer;
        const int conn = Connect(peer);
        const size_t downBefore = events.DownCount();
        CMirelApiMessage m;
        const std::string data(200, 'x');
        BuildRequestFrame(m, MIRELAPI_MSG_SUBMIT_Q, 1, "Half", MIRELAPI_ASCII, data.data(), 200);
        // The frame holds 200 bytes of data plus its fields, but only the first 50 bytes are sent.
        // The selector is left with a started frame when the connection ends.
        ASSERT_TRUE(peer.SendBytes(m.getMessage(), 50));
        if (reset) {
            // Linger switched on with a time of 0 makes close() send a reset instead of the normal
            // end of stream, so the selector meets a read error and not an orderly end.
            linger hard{1, 0};
            ::setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        peer.Close();
        ASSERT_TRUE(WaitUntil([&] { return events.DownCount() > downBefore; }));
        EXPECT_EQ(conn, events.Last("onListenerConnection").conn);
        EXPECT_EQ(0u, events.Count("onSubmitRequest"));
        // The two rounds use SID 1 and SID 2, so the event of the first round cannot pass for that
        // of the second.
        EXPECT_TRUE(StillServed(neighbour, reset ? 2 : 1));
    }
}

TEST_F(ListenerSelectorTest, CallbackMayAnswerFromInside) {
    // The hook calls the listener's sending methods while the callback is still running. The
    // selector therefore must not hold a lock that those methods need when it calls the
    // application, or this test would hang.
    events.hook = [&](const Event& e) {
        if (e.kind == "onSubscribeRequest") {
            listener->subscribeResponse(e.conn, e.id, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "Request solved");
            listener->notifyData(e.conn, e.id, e.className.c_str(), MIRELAPI_ASCII, "first", 5);
        }
    };
    RawPeer peer;
    Connect(peer);
    CMirelApiMessage m;
    BuildRequestFrame(m, MIRELAPI_MSG_SUBSCRIBE_Q, 31, "Quote", MIRELAPI_ASCII, "ISIN", 4);
    ASSERT_TRUE(peer.SendFrame(m));
    std::vector<char> frame;
    ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_SUBSCRIBE_RESP, frame));
    EXPECT_STREQ("Request solved", Decode(frame).strings[1]);
    // The frames are read in the order the hook sent them: first the response, then the data.
    ASSERT_TRUE(peer.ReadFrameOfType(MIRELAPI_MSG_SUBSCRIBE_DATA, frame));
    EXPECT_EQ("first", DataOf(Decode(frame)));
}

TEST_F(ListenerSelectorTest, LostConnectionReportsTheListenersOpenRequestsBroken) {
    RawPeer peer;
    const int conn = Connect(peer);
    int TID1 = -1;
    int TID2 = -1;
    int SID = -1;
    int ID = -1;
    ASSERT_EQ(1, listener->createTransaction(&TID1, 61));
    ASSERT_EQ(1, listener->createTransaction(&TID2, 62));
    ASSERT_EQ(1, listener->submit(conn, TID1, "S", MIRELAPI_ASCII, nullptr, 0));
    ASSERT_EQ(1, listener->submit(conn, TID2, "S", MIRELAPI_ASCII, nullptr, 0));
    ASSERT_EQ(1, listener->subscribe(conn, &SID, "S", MIRELAPI_ASCII, nullptr, 0, 63));
    ASSERT_EQ(1, listener->inquire(conn, &ID, "I", MIRELAPI_ASCII, nullptr, 0, 64));
    peer.Close();
    // The connection's down report is the last callback, so when it has been counted the reports
    // for the open requests are all recorded and can be counted exactly.
    ASSERT_TRUE(WaitUntil([&] { return events.DownCount() == 1; }));

    const std::vector<Event> tids = events.All("onTransactionStatus");
    ASSERT_EQ(2u, tids.size());
    EXPECT_EQ(MIRELAPI_STATUS_CRASH, tids[0].status);
    // Transactions are reported in the order they were made: tag 61 first, then 62.
    EXPECT_EQ(61, tids[0].tag);
    EXPECT_EQ(62, tids[1].tag);
    ASSERT_EQ(1u, events.Count("onSubscriptionStatus"));
    EXPECT_EQ(MIRELAPI_STATUS_CRASH, events.Last("onSubscriptionStatus").status);
    EXPECT_EQ(63, events.Last("onSubscriptionStatus").tag);
    ASSERT_EQ(1u, events.Count("onInquireData"));
    // A broken inquiry is reported through the data callback, with the chain value telling that no
    // more items will come.
    EXPECT_EQ(MIRELAPI_CHAIN_BROKEN, events.Last("onInquireData").chain);
    EXPECT_EQ(64, events.Last("onInquireData").tag);
    // The connection's own report comes last, with the listen tag.
    const std::vector<Event> all = events.All();
    EXPECT_EQ("onListenerConnection", all.back().kind);
    EXPECT_EQ(kTag, all.back().tag);
    EXPECT_FALSE(MirelApiTransactionManager().isValid(conn, TID1));
}

// A client that stops reading delays only the frames for itself: another
// client of the same selector receives its frames while a send to the first
// one is stuck.
TEST_F(ListenerSelectorTest, ClientThatStopsReadingHoldsUpNoOtherConnection) {
    // SetUp started two selectors, which could put the two clients on different threads. With a
    // single one they must share it, and only then does the test say anything.
    Stop();
    Start(1);
    RawPeer stuck;
    RawPeer reader;
    ASSERT_TRUE(stuck.Connect(port, 4096));
    ASSERT_TRUE(WaitUntil([&] { return events.UpConnections().size() == 1; }));
    const int stuckConn = events.UpConnections()[0];
    const int readerConn = Connect(reader);
    ASSERT_EQ(pool->selectorOf(stuckConn), pool->selectorOf(readerConn));

    // 64 KB in each frame fills the socket buffers of a peer that never reads within few calls,
    // and the next send then has to wait.
    const std::string big(64 * 1024, 'z');
    std::atomic<int> floodCalls{0};
    std::atomic<bool> floodEnded{false};
    // Runs on its own thread because the call is meant to block. The loop ends when notifyData()
    // returns something other than 1, and floodEnded then tells the test that the send is no
    // longer stuck.
    std::thread flood([&] {
        while (listener->notifyData(stuckConn, 1, "Big", MIRELAPI_ASCII, big.data(),
                                    static_cast<int>(big.size())) == 1) {
            ++floodCalls;
        }
        floodEnded.store(true);
    });
    ASSERT_TRUE(WaitUntil([&] { return floodCalls.load() > 0; }));

    constexpr int kFrames = 50;
    // A second thread sends while the test thread reads, so frames are taken from the reader's
    // socket as they come.
    std::thread sender([&] {
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(1, listener->notifyData(readerConn, 2, "Small", MIRELAPI_ASCII, "tick", 4));
        }
    });
    std::vector<char> frame;
    int received = 0;
    // Stops at the first failed read as well, so a missing frame ends the loop and appears as a
    // lower count below.
    while (received < kFrames && reader.ReadFrameOfType(MIRELAPI_MSG_SUBSCRIBE_DATA, frame)) {
        ++received;
    }
    sender.join();
    EXPECT_EQ(kFrames, received);
    // The stuck send gives up only after its send time-out (half the
    // keep-alive time-out), long after the other client was served.
    EXPECT_FALSE(floodEnded.load());
    // Receiving is checked as well as sending: a request from the reader must get through the
    // shared selector while the other client's send is still waiting.
    EXPECT_TRUE(StillServed(reader, 5));

    // Has to come before the join: closing the peer makes the blocked send fail, which ends the
    // loop. Without it the join would last until the send time-out.
    stuck.Close();
    flood.join();
    ASSERT_TRUE(WaitUntil([&] { return events.DownCount() == 1; }));
    EXPECT_EQ(stuckConn, events.Last("onListenerConnection").conn);
    EXPECT_TRUE(traces.Has("m_peer.send() failed. connID[" + std::to_string(stuckConn) +
                           "] [CMirelApiListenerThreadSelector::notifyData]"));
    EXPECT_TRUE(StillServed(reader, 6));
}

// Stopping the last port while an application thread is stuck in a send:
// the send fails at once, and neither its connection's record nor its
// selector is freed under it.
TEST_F(ListenerSelectorTest, StoppingWhileASendIsStuckFreesNothingUnderIt) {
    RawPeer stuck;
    ASSERT_TRUE(stuck.Connect(port, 4096));
    ASSERT_TRUE(WaitUntil([&] { return events.UpConnections().size() == 1; }));
    const int conn = events.UpConnections()[0];
    const std::string big(64 * 1024, 'z');
    std::atomic<int> calls{0};
    // Keeps sending until a call fails, so this thread is inside notifyData(), or about to enter
    // it again, when the test thread stops the port.
    std::thread flood([&] {
        while (listener->notifyData(conn, 1, "Big", MIRELAPI_ASCII, big.data(),
                                    static_cast<int>(big.size())) == 1) {
            ++calls;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return calls.load() > 0; }));
    ASSERT_EQ(1, listener->stopListening());
    // Returns only once notifyData() has failed, so it also shows that the stop releases a waiting
    // sender.
    flood.join();
    EXPECT_TRUE(stuck.WaitClosed());
    // Stopping the last port closes its connections without a down report, unlike a client that
    // leaves.
    EXPECT_EQ(0u, events.DownCount());
    // The listener object outlives the stop, and a later call with the old connection ID is
    // answered with 0.
    EXPECT_EQ(0, listener->notifyData(conn, 1, "Big", MIRELAPI_ASCII, "x", 1));
}
