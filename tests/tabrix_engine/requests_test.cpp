// Subscriptions, unsubscriptions, lost connections, linking, updates and
// the instruments inquiry on the stand-in host, with the consumers' side of
// the reply interface recording every answer and datum.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/post_records.h"
#include "engine/host/sim_host.h"
#include "recording_reply_connection.h"
#include "tabrix_engine_fixture.h"

using namespace Tabrix;
using Host::SimHost;
using Host::Variant;

namespace {

constexpr const char* kBook = "PRICES.XLS";
// Logged when a pass over the sheet ends, with INIZIO in place of FINE when it begins. Sheet and
// book names appear here in upper case although the sheet is opened as "Sheet1", so a search for
// the original spelling would never match.
constexpr const char* kPass = "Processing update on sheet SHEET1 book PRICES.XLS FINE";

// Builds the record a consumer sends: each field starts with 0x1B, 0x19 divides its name from its
// value, and a last 0x1B closes the record. "EURUSD" becomes 0x1B KEY 0x19 EURUSD 0x1B.
std::string KeyRecord(const std::string& key) {
    return "\x1BKEY\x19" + key + "\x1B";
}

// Picks the recorded lines whose second word is the given SID. The number has to stand right after
// the first space: for SID 1, "answer 2 1 1 Request solved" contains " 1 " too, but further on, so
// it is left out.
std::vector<std::string> LinesOf(RecordingReplyConnection& c, int32_t sid) {
    std::vector<std::string> lines;
    const std::string tail = " " + std::to_string(sid) + " ";
    for (const std::string& line : c.Lines())
        if (line.find(tail) != std::string::npos && line.find(tail) == line.find(' '))
            lines.push_back(line);
    return lines;
}

// Common ground for the request tests: cells are set on m_host, a scan binds the workbook to the
// model, and what the model sends ends up in the recorders, which are addressed by their
// connection id. A request is known by connection id and SID together, so two consumers may use
// the same SID.
class RequestsTest : public EngineFixture {
protected:
    // Rows 1-3 hold three instruments, row 4 a price without a key; class C
    // serves rows 1-4 of Sheet1 with KEY, BID and ASK. Class D lives in a
    // workbook that is not open.
    void SetUp() override {
        EngineFixture::SetUp();
        m_doc = m_host.OpenWorkbook("/data/" + std::string(kBook), {"Sheet1"});
        const char* keys[] = {"EURUSD", "GBPUSD", "USDJPY"};
        // The values tell the rows apart: row 1 has BID 1.5 and ASK 1.75, row 2 has 2.5 and 2.75,
        // row 3 has 3.5 and 3.75.
        for (int32_t r = 1; r <= 3; ++r) {
            m_host.SetCell(m_doc, "Sheet1", r, 1, Variant::Text(keys[r - 1]));
            m_host.SetCell(m_doc, "Sheet1", r, 2, Variant::Number(r + 0.5));
            m_host.SetCell(m_doc, "Sheet1", r, 3, Variant::Number(r + 0.75));
        }
        m_host.SetCell(m_doc, "Sheet1", 4, 2, Variant::Number(9));
        // A class entry gives name, workbook, sheet, first row, last row, last column and the
        // fields with their columns. Consumers ask for class C under the name SUB.C.
        MakeModel(m_host, {{"C", kBook, "Sheet1", 1, 4, 3, {{"KEY", 1}, {"BID", 2}, {"ASK", 3}}},
                           {"D", "CLOSED.XLS", "Sheet1", 1, 2, 2, {{"KEY", 1}, {"BID", 2}}}});
        m_model->ScanTick();
        ASSERT_EQ(m_model->ConnectionFlag(kBook), 1);
        // The scan sets the flag before it returns, but the cells are read later on the sheet's
        // worker. Without this wait a subscription could still be answered with -12, source not
        // available.
        ASSERT_TRUE(WaitFor([&] { return CacheBuilt(kBook, "SHEET1"); }));
    }
    void TearDown() override {
        // The model goes first because it works on m_host. Members of a derived class are
        // destroyed before those of its base, so if left to the destructors the host would go
        // before the model.
        m_model.reset();
        EngineFixture::TearDown();
    }

    // Returns what CreateRequest returns: 1 when the request is kept, 0 when it is refused.
    int Subscribe(RecordingReplyConnection& c, int32_t sid, const std::string& key,
                  const std::string& className = "SUB.C") {
        return m_model->CreateRequest(c.Id(), className, sid, KeyRecord(key));
    }
    // Sets a cell and waits for the pass of its Calculate event.
    void Change(int32_t row, int32_t column, const Variant& value) {
        // Counted before the event is fired, since a quick pass could otherwise end before the
        // count and the wait below would run into its timeout. An earlier pass still running would
        // be taken for this one, so the sheet should be at rest when this is called.
        const size_t passes = CountOf(LogText(), kPass);
        m_host.SetCell(m_doc, "Sheet1", row, column, value);
        m_host.FireCalculate(m_doc, "Sheet1");
        // A failed ASSERT leaves just this helper, not the test that called it, so the test's own
        // expectations still run and fail as well.
        ASSERT_TRUE(WaitFor([&] { return CountOf(LogText(), kPass) > passes; }));
    }

    SimHost m_host;
    int m_doc = 0;
    RecordingReplyConnection m_a{101};
    RecordingReplyConnection m_b{102};
};

TEST_F(RequestsTest, EachSubscriptionIsAnsweredAsItsKeyAndClassAllow) {
    // An expected answer reads: SID, result, code, text. An accepted subscription has a second
    // line with the whole row, its fields sorted by name and not in the configured order. Key and
    // field name match in any letter case, but the row carries the spelling of the cell: "gbpUSD"
    // is answered with KEY=GBPUSD.
    const struct {
        const char* className;
        std::string request;
        std::vector<std::string> lines;
    } cases[] = {
        {"SUB.C",
         KeyRecord("EURUSD"),
         {"answer 1 1 1 Request solved", "data 1 C |ASK=1.75|BID=1.5|KEY=EURUSD|"}},
        {"SUB.C",
         KeyRecord("gbpUSD"),
         {"answer 2 1 1 Request solved", "data 2 C |ASK=2.75|BID=2.5|KEY=GBPUSD|"}},
        {"SUB.C",
         "\x1Bkey\x19usdjpy\x1B",
         {"answer 3 1 1 Request solved", "data 3 C |ASK=3.75|BID=3.5|KEY=USDJPY|"}},
        {"SUB.C", KeyRecord("AUDUSD"), {"answer 4 0 -10 Key not found on source"}},
        {"SUB.D", KeyRecord("EURUSD"), {"answer 5 0 -12 Source not available"}},
        {"SUB.C", "\x1BOTHER\x19x\x1B", {"answer 6 0 -11 Missing key Field"}},
        {"SUB.X", KeyRecord("EURUSD"), {"answer 7 0 -99 Class not managed by current user"}},
    };
    int32_t sid = 0;
    size_t kept = 0;
    for (const auto& c : cases) {
        // SIDs run from 1 in table order, which is why the expected lines can name them outright.
        ++sid;
        const int result = m_model->CreateRequest(m_a.Id(), c.className, sid, c.request);
        // Two expected lines, answer and row, mean the request was accepted; a refusal has the
        // answer alone.
        EXPECT_EQ(result, c.lines.size() == 2 ? 1 : 0) << sid;
        kept += static_cast<size_t>(result);
        EXPECT_EQ(LinesOf(m_a, sid), c.lines) << sid;
    }
    // Refused requests leave nothing behind: of the seven, the first three are kept.
    EXPECT_EQ(m_model->RequestCount(), kept);

    // The same SID again: logged, kept once, not answered again.
    const size_t before = m_a.Lines().size();
    // The repeated SID still returns 1 because the request exists, although nothing new is stored
    // or sent.
    EXPECT_EQ(Subscribe(m_a, 1, "EURUSD"), 1);
    EXPECT_EQ(m_a.Lines().size(), before);
    EXPECT_EQ(m_model->RequestCount(), kept);
    EXPECT_EQ(CountOf(LogText(), "subscriptionid [1] already managed"), 1u);
}

// The key exists and the class is available, so the closed connection is the one reason left for
// the refusal.
TEST_F(RequestsTest, ARequestWhoseConnectionIsGoneIsNotKept) {
    RecordingReplyConnection gone(103);
    gone.Gone();
    EXPECT_EQ(Subscribe(gone, 1, "EURUSD"), 0);
    EXPECT_EQ(m_model->RequestCount(), 0u);
    EXPECT_TRUE(gone.Lines().empty());
}

TEST_F(RequestsTest, OneChangedCellGoesAloneToTheRequestsOfItsRow) {
    ASSERT_EQ(Subscribe(m_a, 1, "EURUSD"), 1);
    ASSERT_EQ(Subscribe(m_a, 2, "GBPUSD"), 1);
    ASSERT_EQ(Subscribe(m_b, 7, "eurusd"), 1);  // linked to SID 1
    // A linked request gets the same full answer as the first one, under its own SID.
    EXPECT_EQ(LinesOf(m_b, 7), (std::vector<std::string>{"answer 7 1 1 Request solved",
                                                         "data 7 C |ASK=1.75|BID=1.5|KEY=EURUSD|"}));
    m_a.Clear();
    m_b.Clear();
    Change(1, 2, Variant::Number(1.25));
    // The whole recording is compared, so this also shows that SID 2 on row 2 received nothing and
    // that the unchanged ASK was not sent along.
    EXPECT_EQ(m_a.Lines(), std::vector<std::string>{"data 1 C |BID=1.25|"});
    EXPECT_EQ(m_b.Lines(), std::vector<std::string>{"data 7 C |BID=1.25|"});

    // A change of letter case alone is no change.
    m_a.Clear();
    m_b.Clear();
    Change(1, 1, Variant::Text("eurUSD"));
    // Change() has already waited for the end of the pass, so an empty recording means that the
    // pass found nothing to send, not that it is still to come.
    EXPECT_TRUE(m_a.Lines().empty());
    EXPECT_TRUE(m_b.Lines().empty());
}

TEST_F(RequestsTest, AKeyThatMovesToAnotherRowGoesDownAndComesUpThere) {
    ASSERT_EQ(Subscribe(m_a, 1, "GBPUSD"), 1);
    m_a.Clear();
    // Overwriting the key in row 2 leaves no row with GBPUSD, so the request goes DOWN but is kept
    // and waits for its key to turn up again.
    Change(2, 1, Variant::Text("CHFJPY"));
    EXPECT_EQ(m_a.Lines(), std::vector<std::string>{"status 1 DOWN"});
    m_a.Clear();
    Change(4, 1, Variant::Text("GBPUSD"));
    // After UP the full row follows, since the values known to the consumer belong to another row.
    // ASK is empty because column 3 of row 4 was never set.
    EXPECT_EQ(m_a.Lines(), (std::vector<std::string>{"status 1 UP", "data 1 C |ASK=|BID=9|KEY=GBPUSD|"}));
}

TEST_F(RequestsTest, AnUnreadableCellGivesDownOnceAndItsValueUpAndTheWholeRow) {
    ASSERT_EQ(Subscribe(m_a, 1, "EURUSD"), 1);
    ASSERT_EQ(Subscribe(m_b, 7, "EURUSD"), 1);
    m_a.Clear();
    m_b.Clear();
    Change(1, 3, Variant::Error(2042));
    // The row is still unreadable because of ASK, so the new BID is not sent now and no second
    // DOWN follows. The value is not lost: it comes with the whole row after the UP.
    Change(1, 2, Variant::Number(1.0));
    EXPECT_EQ(m_a.Lines(), std::vector<std::string>{"status 1 DOWN"});
    EXPECT_EQ(m_b.Lines(), std::vector<std::string>{"status 7 DOWN"});

    // Linked while the row cannot be read: solved, then its own DOWN.
    RecordingReplyConnection c(103);
    ASSERT_EQ(Subscribe(c, 9, "EURUSD"), 1);
    EXPECT_EQ(c.Lines(), (std::vector<std::string>{"answer 9 1 1 Request solved", "status 9 DOWN"}));
    // The late link leaves the consumers already DOWN alone; they are not told again.
    EXPECT_EQ(m_a.Lines(), std::vector<std::string>{"status 1 DOWN"});

    m_a.Clear();
    m_b.Clear();
    c.Clear();
    Change(1, 3, Variant::Number(2.0));
    // BID=1 is the value set while the row was unreadable, and ASK=2 the one that made it readable
    // again.
    const std::string row = "|ASK=2|BID=1|KEY=EURUSD|";
    EXPECT_EQ(m_a.Lines(), (std::vector<std::string>{"status 1 UP", "data 1 C " + row}));
    EXPECT_EQ(m_b.Lines(), (std::vector<std::string>{"status 7 UP", "data 7 C " + row}));
    EXPECT_EQ(c.Lines(), (std::vector<std::string>{"status 9 UP", "data 9 C " + row}));
}

TEST_F(RequestsTest, AClosedWorkbookGivesDownAndItsReturnUpAndTheWholeRow) {
    ASSERT_EQ(Subscribe(m_a, 1, "EURUSD"), 1);
    m_a.Clear();
    // Closing alone is not enough: it is the next scan that misses the workbook and sends DOWN.
    m_host.CloseWorkbook(m_doc);
    m_model->ScanTick();
    EXPECT_EQ(m_a.Lines(), std::vector<std::string>{"status 1 DOWN"});
    EXPECT_NE(LogText().find("Workbook /DATA/PRICES.XLS not available"), std::string::npos);

    m_a.Clear();
    m_host.ReopenWorkbook(m_doc);
    m_model->ScanTick();
    ASSERT_EQ(m_model->ConnectionFlag(kBook), 1);
    ASSERT_TRUE(WaitFor([&] { return CacheBuilt(kBook, "SHEET1"); }));
    // Row 3 is not the row of SID 1. The change serves to get a complete pass that can be waited
    // for, and by its end the request on row 1 must have had its UP and its row.
    Change(3, 2, Variant::Number(3.25));
    EXPECT_EQ(m_a.Lines(),
              (std::vector<std::string>{"status 1 UP", "data 1 C |ASK=1.75|BID=1.5|KEY=EURUSD|"}));
}

// The linked consumer is served on when the first one goes, either way.
TEST_F(RequestsTest, TheLinkedConsumerIsServedWhenTheFirstGoes) {
    // Both ways of leaving must give the same outcome, so they run through the same steps; the
    // trace names the round in a failure.
    for (const bool unsubscribe : {true, false}) {
        SCOPED_TRACE(unsubscribe ? "unsubscription" : "connection loss");
        RecordingReplyConnection first(110);
        ASSERT_EQ(Subscribe(first, 1, "USDJPY"), 1);
        ASSERT_EQ(Subscribe(m_b, 8, "USDJPY"), 1);
        ASSERT_EQ(m_model->RequestCount(), 2u);
        if (unsubscribe) {
            m_model->DeleteRequestLink(RequestKey(first.Id(), 1));
        } else {
            // The connection is marked as gone before its requests are removed, the order of a
            // real loss.
            first.Gone();
            m_model->DeleteConnectionRequests(first.Id());
        }
        EXPECT_EQ(m_model->RequestCount(), 1u);
        first.Clear();
        m_b.Clear();
        // The two rounds use different numbers, 30 and 31, because the cell keeps its value
        // between them and an equal value would be no change.
        Change(3, 2, Variant::Number(unsubscribe ? 30 : 31));
        EXPECT_EQ(m_b.Lines(),
                  std::vector<std::string>{"data 8 C |BID=" + std::string(unsubscribe ? "30" : "31") + "|"});
        EXPECT_TRUE(first.Lines().empty());
        // Removes the last request so that the next round starts from none; otherwise SID 8 of m_b
        // would count as already managed.
        m_model->DeleteRequestLink(RequestKey(m_b.Id(), 8));
        EXPECT_EQ(m_model->RequestCount(), 0u);
    }
}

// A reload empties the file index while requests stay: an unsubscription
// and a lost connection still remove them.
TEST_F(RequestsTest, RequestsGoWithoutAFileIndex) {
    ASSERT_EQ(Subscribe(m_a, 1, "EURUSD"), 1);
    ASSERT_EQ(Subscribe(m_a, 2, "GBPUSD"), 1);
    // Shares GBPUSD with SID 2 of the other connection, so the removals below also meet a linked
    // pair.
    ASSERT_EQ(Subscribe(m_b, 3, "GBPUSD"), 1);
    m_a.Clear();
    m_model->FreeGMMaps();
    // FreeGMMaps is followed by this call so that the remaining requests are checked against the
    // emptied index and told DOWN.
    m_model->UpdateRequestStatus();
    EXPECT_EQ(m_a.Lines(), (std::vector<std::string>{"status 1 DOWN", "status 2 DOWN"}));
    m_model->DeleteRequestLink(RequestKey(m_a.Id(), 1));
    EXPECT_EQ(m_model->RequestCount(), 2u);
    // Takes SID 2, the last one of m_a, while SID 3 on the same key stays because it belongs to
    // m_b.
    m_model->DeleteConnectionRequests(m_a.Id());
    EXPECT_EQ(m_model->RequestCount(), 1u);
    m_model->DeleteConnectionRequests(m_b.Id());
    EXPECT_EQ(m_model->RequestCount(), 0u);
}

TEST_F(RequestsTest, TheInstrumentsInquirySendsTheKeysOfTheFilledRowsEveryTime) {
    // The second inquiry must list all the keys again, so nothing may be remembered as already
    // sent from the first.
    for (const int32_t id : {5, 6}) {
        CInquireRequestRecord record;
        record.m_connectionId = m_a.Id();
        record.m_inquiryId = id;
        record.m_dataClass = "Notify.XLS.Instruments";
        record.m_subscribeClassName = "SUB.C";
        std::string text;
        EXPECT_EQ(m_model->ManageInquire(record, &text), 1);
        const std::string n = std::to_string(id);
        // Row 4 lies in the class's range but has no key, so it is not listed. The closing line
        // carries no record and ends in 2 where the lines with keys end in 3.
        EXPECT_EQ(m_a.Lines(), (std::vector<std::string>{
                                   "inquire " + n + " 1 1 Ready to send data",
                                   "inquire-data " + n + " Notify.XLS.Instruments |KEY=EURUSD| 3",
                                   "inquire-data " + n + " Notify.XLS.Instruments |KEY=GBPUSD| 3",
                                   "inquire-data " + n + " Notify.XLS.Instruments |KEY=USDJPY| 3",
                                   "inquire-data " + n + " Notify.XLS.Instruments  2",
                               }));
        m_a.Clear();
    }
    const struct {
        const char* subscribeClass;
        const char* text;
    } refused[] = {{"SUB.X", "class not found"}, {"SUB.D", "Source Excel not available"}};
    // A refused inquiry returns 0 and its reason through the text argument; the check after the
    // loop shows that the consumer itself is sent nothing.
    for (const auto& r : refused) {
        CInquireRequestRecord record;
        record.m_connectionId = m_a.Id();
        record.m_subscribeClassName = r.subscribeClass;
        std::string text;
        EXPECT_EQ(m_model->ManageInquire(record, &text), 0);
        EXPECT_EQ(text, r.text);
    }
    EXPECT_TRUE(m_a.Lines().empty());
}

// An event while a pass is held inside a consumer's send: the pass that
// follows serves the last snapshot.
TEST_F(RequestsTest, AnEventDuringAPassIsServedByTheNextPass) {
    ASSERT_EQ(Subscribe(m_a, 1, "EURUSD"), 1);
    // From here the recorder blocks in a send, which keeps the pass that delivers BID=2 open until
    // Release().
    m_a.Hold();
    m_host.SetCell(m_doc, "Sheet1", 1, 2, Variant::Number(2));
    m_host.FireCalculate(m_doc, "Sheet1");
    // Without this wait the next events could be fired before the pass has reached the send, and
    // they would not fall into it.
    ASSERT_TRUE(m_a.WaitHeld());
    // Both events arrive during the held pass. Whether 3 is ever sent is left open; what counts is
    // that 4 comes last.
    for (const double value : {3.0, 4.0}) {
        m_host.SetCell(m_doc, "Sheet1", 1, 2, Variant::Number(value));
        m_host.FireCalculate(m_doc, "Sheet1");
    }
    m_a.Release();
    // Calling back() is sound because the recording was not cleared, so the answer and the first
    // row are in it from the start.
    ASSERT_TRUE(WaitFor([&] { return LinesOf(m_a, 1).back() == "data 1 C |BID=4|"; }));
    ASSERT_TRUE(m_host.WaitIdle(kTestWaitMs));
    // As many starts as ends means that no pass is running. The check after it then shows that no
    // older value was sent behind the last one.
    ASSERT_TRUE(WaitFor([&] {
        return CountOf(LogText(), "Processing update on sheet SHEET1 book PRICES.XLS INIZIO") ==
               CountOf(LogText(), kPass);
    }));
    EXPECT_EQ(LinesOf(m_a, 1).back(), "data 1 C |BID=4|");
}

// Passes of two sheets while another thread subscribes and unsubscribes.
class RequestsRaceTest : public EngineFixture {};

// A subscription that arrives while a just-bound workbook's sheet is still
// reading its cells is told the source is not available yet, never that
// its key is not there.
TEST_F(RequestsRaceTest, ASubscriptionRightAfterTheBindingIsNeverToldItsKeyIsMissing) {
    size_t solved = 0;
    // Many short rounds, as the outcome depends on whether the subscription or the worker's first
    // read is quicker.
    for (int round = 1; round <= 30; ++round) {
        // A new host per round, so the cells have to be read anew. The model is reset at the end
        // of the round, before this host goes out of scope.
        SimHost host;
        const int doc = host.OpenWorkbook("/data/" + std::string(kBook), {"Sheet1"});
        host.SetCell(doc, "Sheet1", 1, 1, Variant::Text("EURUSD"));
        host.SetCell(doc, "Sheet1", 1, 2, Variant::Number(1.5));
        MakeModel(host, {{"C", kBook, "Sheet1", 1, 1, 2, {{"KEY", 1}, {"BID", 2}}}});
        m_model->ScanTick();
        // The workbook is bound, but the cache is deliberately not waited for: that gap is what
        // the test is about.
        ASSERT_EQ(m_model->ConnectionFlag(kBook), 1);
        RecordingReplyConnection consumer(300 + round);
        const int result = m_model->CreateRequest(consumer.Id(), "SUB.C", 1, KeyRecord("EURUSD"));
        const std::vector<std::string> lines = LinesOf(consumer, 1);
        ASSERT_FALSE(lines.empty()) << round;
        // Both outcomes are allowed. An answer of -10, key not found, would match neither branch
        // and fail.
        if (result == 1) {
            EXPECT_EQ(lines[0], "answer 1 1 1 Request solved") << round;
            ++solved;
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{"answer 1 0 -12 Source not available"}) << round;
        }
        m_model.reset();
    }
    // The number of solved rounds varies with timing, so it goes into the test report and is not
    // checked.
    RecordProperty("solved", static_cast<int>(solved));
}

TEST_F(RequestsRaceTest, PassesOfTwoSheetsAndSubscriptionsRunTogether) {
    SimHost host;
    const int doc = host.OpenWorkbook("/data/" + std::string(kBook), {"A", "B"});
    for (const char* sheet : {"A", "B"})
        for (int32_t r = 1; r <= 5; ++r) {
            host.SetCell(doc, sheet, r, 1, Variant::Text("K" + std::to_string(r)));
            host.SetCell(doc, sheet, r, 2, Variant::Number(0));
        }
    MakeModel(host, {{"CA", kBook, "A", 1, 5, 2, {{"KEY", 1}, {"V", 2}}},
                     {"CB", kBook, "B", 1, 5, 2, {{"KEY", 1}, {"V", 2}}}});
    m_model->ScanTick();
    ASSERT_TRUE(WaitFor([&] { return CacheBuilt(kBook, "A") && CacheBuilt(kBook, "B"); }));
    RecordingReplyConnection a(201), b(202);
    ASSERT_EQ(m_model->CreateRequest(a.Id(), "SUB.CA", 1, KeyRecord("K1")), 1);
    ASSERT_EQ(m_model->CreateRequest(b.Id(), "SUB.CB", 1, KeyRecord("K1")), 1);
    std::atomic<bool> stop{false};
    // Subscribes and unsubscribes on b without pause, odd SIDs on sheet A and even ones on sheet
    // B. SIDs start at 10 to keep clear of SID 1, and a request is removed in the turn that made
    // it, so none of them is left at the end.
    std::thread consumers([&] {
        for (int32_t sid = 10; !stop.load(); ++sid) {
            m_model->CreateRequest(b.Id(), sid % 2 ? "SUB.CA" : "SUB.CB", sid, KeyRecord("K2"));
            m_model->DeleteRequestLink(RequestKey(b.Id(), sid));
        }
    });
    for (int i = 1; i <= 40; ++i)
        for (const char* sheet : {"A", "B"}) {
            host.SetCell(doc, sheet, 1, 2, Variant::Number(i));
            host.FireCalculate(doc, sheet);
        }
    // Consumer a has just SID 1, so its final value must be the last line. Consumer b also gets
    // the lines of the thread's requests in between, so there the final value is counted, and it
    // must have come exactly once.
    const bool served = WaitFor([&] {
        const auto la = a.Lines();
        const auto lb = b.Lines();
        return !la.empty() && la.back() == "data 1 CA |V=40|" &&
               std::count(lb.begin(), lb.end(), "data 1 CB |V=40|") == 1;
    });
    // The result is held in a variable until the thread is joined: leaving the test with a
    // joinable std::thread would end the whole program.
    stop.store(true);
    consumers.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(m_model->RequestCount(), 2u);
    // The host and both consumers are local to this test, so the model has to go while they still
    // exist.
    m_model.reset();
}

}  // namespace
