// Every message type a client accepts, sent by a scripted peer, reaching the
// right callback with the right arguments on the connection thread; the
// validity rules that drop a frame or close the connection; callbacks that
// call back into the library.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "mirelapi/mirelapi.h"
#include "mirelapi_client_fixture.h"
#include "mirelapi_trace_recorder.h"

namespace {

using mireltest::ConnectService;
using mireltest::NextFrame;
using scripted::FrameBytes;

// A frame the client answers with a status that ends every wait: what comes
// after a dropped frame.
const std::string kProbe = FrameBytes(20).i(3);
// Must agree with the frame above and with the tag 77 that SetUp connects with; dropped compares
// the whole line with it.
const char* kProbeLine = "onServiceConnectionStatus status=3 tag=77";

// The connection's conn value in a forwarded request's line, replaced by "#".
std::string WithoutConn(const std::string& line) {
    // Turns "conn=5 id=11" into "conn=# id=11", so that the expected lines can be constants. It
    // relies on another field following conn, as is the case in the request lines; lines without
    // conn are returned unchanged.
    const size_t at = line.find("conn=");
    if (at == std::string::npos)
        return line;
    const size_t end = line.find(' ', at);
    return line.substr(0, at) + "conn=#" + line.substr(end);
}

// Opens one connection, transaction, subscription and inquiry for each test. Their tags 77, 5, 6
// and 8 all differ, so a callback that looked up its tag in the wrong place shows in its line. The
// detailed trace level is needed for the keep-alive trace.
class ClientDispatch : public mireltest::ClientTestAt<MIRELAPI_TRACE_DETAILED> {
protected:
    void SetUp() override {
        connection = ConnectService(api, peer, events, 77);
        ASSERT_NE(connection, nullptr);
        // The last event so far is the connection-up callback; its thread is the one that all
        // later callbacks have to use.
        upThread = events.events().back().thread;
        ASSERT_EQ(api->createTransaction(&tid, 5), 1);
        ASSERT_EQ(api->subscribe(&sid, "S", MIRELAPI_ASCII, nullptr, 0, 6), 1);
        ASSERT_EQ(api->inquire(&iid, "I", MIRELAPI_ASCII, nullptr, 0, 8), 1);
        // Takes the subscription and inquiry requests off the wire, so that a later NextFrame
        // returns what the test itself caused. Creating a transaction sends no frame, hence two
        // reads for three calls.
        ASSERT_FALSE(NextFrame(*connection).empty());
        ASSERT_FALSE(NextFrame(*connection).empty());
        events.clear();
    }
    // Hooks see the test's locals: none runs after the test.
    void TearDown() override { events.setHook(nullptr); }

    // Sends the frame and returns the line of the next callback.
    std::string deliver(const std::string& frame) {
        // The number of events before the write is also the index of the next one, so an older
        // callback cannot be returned by mistake. A test whose hook adds notes has to wait for
        // them before calling this again.
        const size_t before = events.count();
        EXPECT_TRUE(connection->write(frame));
        if (!events.waitFor(before + 1))
            return "<none>";
        return events.events()[before].line;
    }
    // Sends the frame, then the probe: true when the probe's callback is the
    // next one, so the frame made none.
    bool dropped(const std::string& frame) {
        // Frame and probe leave in one write and are handled in order, so no waiting time is
        // needed to prove that a callback did not come. A frame that closed the connection gives
        // false too, because the lost connection is reported where the probe's line is expected.
        const size_t before = events.count();
        EXPECT_TRUE(connection->write(frame + kProbe));
        if (!events.waitFor(before + 1))
            return false;
        return events.events()[before].line == kProbeLine;
    }

    std::unique_ptr<scripted::PeerConnection> connection;
    long upThread = 0;
    int tid = -1;
    int sid = -1;
    int iid = -1;
};

TEST_F(ClientDispatch, EveryAcceptedTypeReachesItsCallback) {
    const std::string T = std::to_string(tid);
    const std::string S = std::to_string(sid);
    const std::string I = std::to_string(iid);
    struct Case {
        std::string frame;
        std::string line;
    };
    // The order matters: the accepted unsubscribe and the final inquiry part stand last because
    // they retire sid and iid, which earlier rows still use. An appID that is not a number, such
    // as "abc", is reported as 0, and a frame without data gives a null pointer rather than an
    // empty string.
    const Case cases[] = {
        {FrameBytes(2).s("42").s("").s("RES").s("MEM").s("*").d().i(4),
         "onServiceOperationalStatus status=4 appID=42 market=RES member=MEM tag=77"},
        {FrameBytes(2).s("abc").s("").s("R").s("M").s("*").d().i(0),
         "onServiceOperationalStatus status=0 appID=0 market=R member=M tag=77"},
        {FrameBytes(3).s("MKT").s("CTX").d().i(2), "onGatewayContextStatus status=2 tag=77"},
        {FrameBytes(5).i(tid).i(1).i(7).s("M").s("S").d().i(0).raw("hi"),
         "onSubmitResponse TID=" + T +
             " reply=1 dataType=0 data=hi bytes=2 replyCode=7 market=M spec=S tag=5"},
        // The TID stays open: a second answer for it arrives as well.
        {FrameBytes(5).i(tid).i(0).i(-3).s("").s("").d().i(1),
         "onSubmitResponse TID=" + T +
             " reply=0 dataType=1 data=<null> bytes=0 replyCode=-3 market= spec= tag=5"},
        {FrameBytes(7).i(tid).i(2), "onTransactionStatus TID=" + T + " status=2 tag=5"},
        {FrameBytes(9).i(sid).i(1).i(0).s("ok").s("").d().i(0),
         "onSubscribeResponse SID=" + S +
             " reply=1 dataType=0 data=<null> bytes=0 replyCode=0 market=ok spec= tag=6"},
        {FrameBytes(10).i(sid).s("Cls").d().i(1).raw(std::string("\x00\x01\xff", 3)),
         "onSubscribeData SID=" + S + " class=Cls dataType=1 data=\\x00\\x01\\xff bytes=3 tag=6"},
        {FrameBytes(11).i(sid).i(3), "onSubscriptionStatus SID=" + S + " status=3 tag=6"},
        {FrameBytes(15).i(iid).i(1).i(4).s("mr").s("sp").d().i(0).raw("a"),
         "onInquireResponse ID=" + I +
             " reply=1 dataType=0 data=a bytes=1 replyCode=4 market=mr spec=sp tag=8"},
        {FrameBytes(16).i(iid).i(3).s("Row").d().i(0).raw("r1"),
         "onInquireData ID=" + I + " class=Row dataType=0 data=r1 bytes=2 chain=3 tag=8"},
        {FrameBytes(16).i(iid).i(3).s("").d().i(0),
         "onInquireData ID=" + I + " class= dataType=0 data=<null> bytes=0 chain=3 tag=8"},
        {FrameBytes(20).i(4), "onServiceConnectionStatus status=4 tag=77"},
        // Requests the server forwards from its own clients.
        {FrameBytes(4).i(11).s("K").d().i(0).raw("q"),
         "onSubmitRequest conn=# id=11 class=K dataType=0 data=q bytes=1 tag=77"},
        {FrameBytes(6).i(12), "onDestroyTransactionRequest conn=# TID=12 tag=77"},
        {FrameBytes(8).i(13).s("K").d().i(1),
         "onSubscribeRequest conn=# id=13 class=K dataType=1 data=<null> bytes=0 tag=77"},
        {FrameBytes(12).i(14), "onUnsubscribeRequest conn=# SID=14 tag=77"},
        {FrameBytes(14).i(15).s("").d().i(0).raw("z"),
         "onInquireRequest conn=# id=15 class= dataType=0 data=z bytes=1 tag=77"},
        // An unsubscribe answer carries the connection's tag.
        {FrameBytes(13).i(sid).i(1).i(0).s("").s("").d().i(0),
         "onUnsubscribeResponse SID=" + S +
             " reply=1 dataType=0 data=<null> bytes=0 replyCode=0 market= spec= tag=77"},
        // The inquiry ends with a chain other than CONTINUE.
        {FrameBytes(16).i(iid).i(2).s("Row").d().i(0).raw("r2"),
         "onInquireData ID=" + I + " class=Row dataType=0 data=r2 bytes=2 chain=2 tag=8"},
    };
    // Each frame is sent after the callback of the previous one has come, so a failure points to a
    // single row.
    for (const Case& c : cases) {
        EXPECT_EQ(WithoutConn(deliver(c.frame)), c.line);
    }
    // Every callback came on the connection thread.
    for (const auto& e : events.events()) {
        // Checks the whole run at once: the callbacks share the thread seen at connection time,
        // and it is not the thread of the test.
        EXPECT_EQ(e.thread, upThread) << e.line;
        EXPECT_NE(e.thread, mireltest::ThreadId());
    }
    // The SID ended with the accepted unsubscribe, the inquiry with END:
    // their late frames are dropped.
    EXPECT_TRUE(dropped(FrameBytes(10).i(sid).s("C").d().i(0)));
    // The trace names the failed lookup, which shows that the frame was dropped because the SID is
    // unknown and not for its format.
    EXPECT_TRUE(
        traces.Has("m_SubscriptionManager.getSubscribeTag() failed. Unknown SID "
                   "[CMirelApiClientThreadTCP::onSubscribeData]"));
    EXPECT_TRUE(dropped(FrameBytes(16).i(iid).i(3).s("C").d().i(0)));
    EXPECT_TRUE(
        traces.Has("m_SubscriptionManager.getInquiryTag() failed. Unknown ID "
                   "[CMirelApiClientThreadTCP::onInquireData]"));
    // A keep-alive answer makes no callback.
    EXPECT_TRUE(dropped(FrameBytes(18).i(1)));
    // The answer is silent towards the application, so the trace is the one sign that it was read.
    EXPECT_TRUE(traces.Has("ID[1]", MIRELAPI_TRACE_DETAILED));

    // Traces of a delivered answer at their levels.
    EXPECT_TRUE(traces.Has("calling [onSubmitResponse] Api[", MIRELAPI_TRACE_DEBUG));
    bool cb = false;
    bool rx = false;
    // Category and level are tested on the same line, so a trace with the right category at
    // another level does not count.
    for (const auto& l : traces.Lines()) {
        cb = cb || (l.category == "MIRELAPI_CB_SUBMIT_A" && l.level == MIRELAPI_TRACE_INFO);
        rx = rx || (l.category == "MIRELAPI_RX_SUBMIT_A" && l.level == MIRELAPI_TRACE_DEBUG);
    }
    EXPECT_TRUE(cb);
    EXPECT_TRUE(rx);
}

TEST_F(ClientDispatch, RefusedAnswersRemoveTheirIdentifierFirst) {
    // A refused subscription is gone before its callback runs.
    std::atomic<int> found{-1};
    // Calls unsubscribe from inside the refusal's own callback. The result 0 shows that the SID
    // was removed before the application was told, so application code cannot act on an identifier
    // that is about to disappear.
    events.setHook([&](const mireltest::CallbackEvent& e) {
        if (e.line.rfind("onSubscribeResponse", 0) == 0) {
            found = api->unsubscribe(sid);
            events.note("hook done");
        }
    });
    EXPECT_EQ(deliver(FrameBytes(9).i(sid).i(0).i(-10).s("m").s("no").d().i(0)),
              "onSubscribeResponse SID=" + std::to_string(sid) +
                  " reply=0 dataType=0 data=<null> bytes=0 replyCode=-10 market=m spec=no tag=6");
    // deliver can return while the hook is still running. Waiting here makes found final and also
    // keeps the note from landing at the index that the next call watches.
    ASSERT_GE(events.waitForLine("hook done"), 0);
    EXPECT_EQ(found.load(), 0);
    EXPECT_TRUE(dropped(FrameBytes(10).i(sid).s("C").d().i(0)));
    EXPECT_TRUE(
        traces.Has("Server rejected subscription request; I remove SID[" + std::to_string(sid) + "]"));

    // A refused inquiry ends in the same way: the following data frame, valid in itself, finds no
    // ID.
    EXPECT_EQ(deliver(FrameBytes(15).i(iid).i(0).i(0).s("").s("").d().i(0)),
              "onInquireResponse ID=" + std::to_string(iid) +
                  " reply=0 dataType=0 data=<null> bytes=0 replyCode=0 market= spec= tag=8");
    EXPECT_TRUE(dropped(FrameBytes(16).i(iid).i(2).s("C").d().i(0)));
}

// These frames can be read to the end but hold a value out of range, a type the client does not
// take or an identifier it does not know. Their boundaries are clear, so the client can skip them
// and go on with the next frame.
TEST_F(ClientDispatch, FramesDroppedByTheRulesLeaveTheConnection) {
    struct Case {
        std::string frame;
        const char* trace;
    };
    // Replies are 0 or 1 and data types 0 or 1, so 2, -1 and 7 are refused. The type byte is
    // traced as a signed char: 0x90 is 144, which reads as 144 - 256 = -112. Adding 1000 to an
    // open identifier gives one that this test has not opened.
    const Case cases[] = {
        {FrameBytes(5).i(tid).i(2).i(0).s("").s("").d().i(0),
         "Invalid reply! [CMirelApiClientThreadTCP::onSubmitResponse]"},
        {FrameBytes(9).i(sid).i(-1).i(0).s("").s("").d().i(0),
         "Invalid reply! [CMirelApiClientThreadTCP::onSubscribeResponse]"},
        {FrameBytes(10).i(sid).s("C").d().i(2),
         "Invalid dataType! [CMirelApiClientThreadTCP::OnSubscribeData]"},
        {FrameBytes(5).i(tid).i(1).i(0).s("").s("").d().i(7),
         "Invalid dataType! [CMirelApiClientThreadTCP::onSubmitResponse]"},
        {FrameBytes(7).i(tid).i(5), "Invalid status! [CMirelApiClientThreadTCP::onTransactionStatus]"},
        {FrameBytes(11).i(sid).i(-1), "Invalid status! [CMirelApiClientThreadTCP::onSubscriptionStatus]"},
        {FrameBytes(20).i(9), "Invalid status! [CMirelApiClientThreadTCP::onServiceConnectionStatus]"},
        {FrameBytes(2).s("1").s("").s("R").s("M").s("*").d().i(5),
         "Invalid status! [CMirelApiClientThreadTCP::OnServiceOperationalStatus]"},
        {FrameBytes(16).i(iid).i(4).s("C").d().i(0),
         "Invalid chain! [CMirelApiClientThreadTCP::onInquireData]"},
        {FrameBytes(17).i(1), "Unknowm message. MessageType[17] [CMirelApiClientThreadTCP::receiveFrom]"},
        {FrameBytes(19), "Unknowm message. MessageType[19] [CMirelApiClientThreadTCP::receiveFrom]"},
        {FrameBytes(0x90).i(1), "Unknowm message. MessageType[-112] [CMirelApiClientThreadTCP::receiveFrom]"},
        {FrameBytes(5).i(tid + 1000).i(1).i(0).s("").s("").d().i(0),
         "m_ConnectionManager.getTag() failed. Unknown TID! [CMirelApiClientThreadTCP::onSubmitResponse]"},
        {FrameBytes(7).i(tid + 1000).i(1),
         "g_MirelApiTransactionManager.getTag() failed. Unknown ID "
         "[CMirelApiClientThreadTCP::onTransactionStatus]"},
        {FrameBytes(11).i(sid + 1000).i(1),
         "m_SubscriptionManager.getTag() failed. Unknown ID "
         "[CMirelApiClientThreadTCP::onSubscriptionStatus]"},
        {FrameBytes(9).i(sid + 1000).i(1).i(0).s("").s("").d().i(0),
         "m_SubscriptionManager.getSubscribeTag() failed. Unknown SID "
         "[CMirelApiClientThreadTCP::onSubscribeResponse]"},
        {FrameBytes(15).i(iid + 1000).i(1).i(0).s("").s("").d().i(0),
         "m_SubscriptionManager.getInquiryTag() failed. Unknown ID "
         "[CMirelApiClientThreadTCP::onInquireResponse]"},
        // Bytes after the last field of a type without data are ignored.
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        // Starts each case with an empty record, so the trace that is found belongs to this frame.
        traces.Clear();
        EXPECT_TRUE(dropped(c.frame));
        EXPECT_TRUE(traces.Has(c.trace, MIRELAPI_TRACE_ERROR));
    }
    EXPECT_EQ(deliver(FrameBytes(7).i(tid).i(1).raw("extra")),
              "onTransactionStatus TID=" + std::to_string(tid) + " status=1 tag=5");
    // Events were cleared after connecting, so a count of zero means that none of the frames cost
    // the connection.
    EXPECT_EQ(events.countLines("onConnectionStatus"), 0);
}

TEST_F(ClientDispatch, CallbacksMayCallBackIntoTheLibrary) {
    // From inside a callback on the connection thread: a send on the same
    // connection, and a send from another thread that the callback waits
    // for, both go through.
    std::atomic<int> inner{-1};
    std::atomic<int> fromOther{-1};
    std::atomic<int> entryFromOther{-1};
    // The callback waits for a thread that itself uses the library. If the connection thread held
    // a lock that a send or a pool call needs, the join would never return.
    events.setHook([&](const mireltest::CallbackEvent& e) {
        if (e.line.rfind("onSubmitResponse", 0) != 0)
            return;
        // Has returned before the other thread starts, which fixes the order of the two frames
        // read from the peer below.
        inner = api->submit(tid, "Again", MIRELAPI_ASCII, nullptr, 0);
        // The other thread also takes the library mutex: the connection
        // thread holds no library lock while it calls back.
        std::thread other([&] {
            // No request with the identifier 99 was ever forwarded here; the call still succeeds
            // and sends its frame.
            fromOther = api->submitResponse(99, 1, MIRELAPI_ASCII, nullptr, 0, 0, "", "");
            int extra = -1;
            if (MirelApi_CreateThreadPool(1, &extra) == 1) {
                entryFromOther = MirelApi_DestroyThreadPool(extra);
            }
        });
        other.join();
        events.note("hook done");
    });
    deliver(FrameBytes(5).i(tid).i(1).i(0).s("").s("").d().i(0));
    // The results are read after the hook has finished, as deliver returns once the callback is
    // recorded and possibly before the join.
    ASSERT_GE(events.waitForLine("hook done"), 0);
    EXPECT_EQ(inner.load(), 1);
    EXPECT_EQ(fromOther.load(), 1);
    EXPECT_EQ(entryFromOther.load(), 1);
    EXPECT_EQ(NextFrame(*connection), FrameBytes(4).i(tid).s("Again").d().i(0).str());
    EXPECT_EQ(NextFrame(*connection), FrameBytes(5).i(99).i(1).i(0).s("").s("").d().i(0).str());

    // A forwarded request answered from inside its own callback.
    events.setHook([&](const mireltest::CallbackEvent& e) {
        if (e.line.rfind("onSubscribeRequest", 0) != 0)
            return;
        // The response is sent before the data, and the peer must see them in that order. The
        // length 4 for "row" includes its terminating null, and the frame carries exactly the
        // bytes that were asked for.
        api->subscribeResponse(21, 1, MIRELAPI_ASCII, nullptr, 0, 1, "OK", "");
        api->notifyData(21, "K", MIRELAPI_ASCII, "row", 4);
    });
    deliver(FrameBytes(8).i(21).s("K").d().i(0));
    EXPECT_EQ(NextFrame(*connection), FrameBytes(9).i(21).i(1).i(1).s("OK").s("").d().i(0).str());
    EXPECT_EQ(NextFrame(*connection),
              FrameBytes(10).i(21).s("K").d().i(0).raw(std::string("row\0", 4)).str());
}

// The hook throws from two callbacks that are guarded in different places, as the two trace names
// show. An exception that escaped would end the connection thread and with it the process.
TEST_F(ClientDispatch, AnExceptionFromTheApplicationStopsAtTheLibrary) {
    events.setHook([&](const mireltest::CallbackEvent& e) {
        if (e.line.rfind("onSubscribeResponse", 0) == 0 || e.line.rfind("onTransactionStatus", 0) == 0)
            throw std::runtime_error("application");
    });
    deliver(FrameBytes(9).i(sid).i(1).i(0).s("").s("").d().i(0));
    deliver(FrameBytes(7).i(tid).i(4));
    events.setHook(nullptr);
    // The probe runs through the same thread after both exceptions, so its callback shows that the
    // thread is still reading and the connection is still up.
    EXPECT_EQ(deliver(kProbe), kProbeLine);
    EXPECT_TRUE(traces.Has("callBackSubscribeResponse", MIRELAPI_TRACE_ERROR));
    EXPECT_TRUE(traces.Has("CMirelApiClientThreadTCP::onTransactionStatus", MIRELAPI_TRACE_ERROR));
}

// Opens no connection of its own, because each case below uses one up.
class ClientDispatchClose : public mireltest::ClientTest {};

// Faults that close the connection: each is reported lost, once.
TEST_F(ClientDispatchClose, FaultsThatCloseTheConnection) {
    // bytes is written exactly as given, since some cases are not whole frames. A null trace means
    // that only the closing is checked.
    struct Case {
        const char* name;
        std::string bytes;
        const char* trace;
    };
    // Here the frame itself cannot be read: a field or the delimiter is missing, or the length is
    // impossible. The smallest frame has a length of 5, so 4 and -7 cannot be right, and
    // 0x7FFFFFF0 must be refused from the length alone, with one byte following. The identifiers
    // need not exist, as parsing fails first.
    const Case cases[] = {
        {"request without delimiter", FrameBytes(4).i(1).s("class-without-end"),
         "Invalid message [CMirelApiClientThreadTCP::onSubmitRequest]"},
        {"data frame without delimiter", FrameBytes(10).i(1).s("C"),
         "Invalid message. [CMirelApiClientThreadTCP::onSubscribeData]"},
        {"status frame without its longs", FrameBytes(7),
         "Invalid message [CMirelApiClientThreadTCP::onTransactionStatus]"},
        {"dataType cut after the delimiter",
         FrameBytes(5).i(1).i(1).i(0).s("").s("").d().raw(std::string("\x00\x00", 2)),
         "Invalid message [CMirelApiClientThreadTCP::onSubmitResponse]"},
        {"length 4", FrameBytes::Length(4), nullptr},
        {"negative length", FrameBytes::Length(-7), nullptr},
        {"length above the maximum", FrameBytes::Length(0x7FFFFFF0) + "x", "is above the maximum"},
    };
    // Raised before each connection, giving the tags 101 to 107, so a late report from an earlier
    // case cannot satisfy the wait of the current one.
    int tag = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        traces.Clear();
        // The count at the end of the loop covers this connection alone because the record is
        // emptied here.
        events.clear();
        ++tag;
        auto connection = ConnectService(api, peer, events, tag);
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(connection->writeRaw(c.bytes));
        EXPECT_GE(events.waitForLine("onConnectionStatus status=1 tag=" + std::to_string(tag)), 0);
        // The peer must see the socket closed too, not just the application being told. After that
        // the loss may have been reported exactly once.
        EXPECT_TRUE(connection->waitClosed());
        if (c.trace != nullptr) {
            EXPECT_TRUE(traces.Has(c.trace, MIRELAPI_TRACE_ERROR)) << c.trace;
        }
        EXPECT_EQ(events.countLines("onConnectionStatus status=1"), 1);
    }
}

}  // namespace
