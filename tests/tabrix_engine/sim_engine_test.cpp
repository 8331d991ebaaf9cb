// The configuration model, the workbook and worksheet interfaces on the
// stand-in host: the scan and the binding, the cell texts of the cache, the
// linking of sheets that are not active, a busy host, the passes on the
// sheet's worker, and the teardown while workers are busy.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/sim_host.h"
#include "tabrix_engine_fixture.h"

using namespace Tabrix;
using Host::SimHost;
using Host::SimOp;
using Host::Variant;

namespace {

constexpr const char* kBook = "PRICES.XLS";

// 2024-01-01 is day 45292 after 1899-12-30.
double Days(int hours, int minutes, int seconds) {
    // Days(9, 5, 3) is 45292 + 32703 / 86400, about 45292.3785; the fraction is the part of the
    // day gone by.
    return 45292.0 + (hours * 3600 + minutes * 60 + seconds) / 86400.0;
}

// Gives the tests one host and short ways to describe a range and to ask for the binding. A test
// fills the host first, then makes the model with MakeModel, then calls ScanTick(), which binds
// synchronously, while the cells are read later on a worker and have to be waited for.
class SimEngineTest : public EngineFixture {
protected:
    // One class on one sheet: rows first..last, key in column 1 and a value
    // in column 2.
    RangeConfig Range(const std::string& className, const std::string& sheet, int32_t first, int32_t last,
                      int32_t lastColumn = 2) {
        RangeConfig r{className, kBook, sheet, first, last, lastColumn, {{"KEY", 1}}};
        // Columns after the key get the names F2, F3 and so on: a lastColumn of 3 gives KEY, F2
        // and F3.
        for (int32_t c = 2; c <= lastColumn; ++c)
            r.fields.push_back({"F" + std::to_string(c), c});
        return r;
    }
    // The flag is 1 for a bound workbook, 0 for one that is configured but not bound, and -1 once
    // FreeGMMaps has emptied the maps.
    bool Bound() { return m_model->ConnectionFlag(kBook) == 1; }

    SimHost m_host;
};

TEST_F(SimEngineTest, CellsOfEveryKindAreCachedAsTheirTexts) {
    // 255 characters, the longest text that is cached whole; one more is cut off.
    const std::string longText(kDefaultCacheMaxBufSize - 1, 'x');
    // 254 bytes and a two-byte character: the cut may not split it.
    const std::string utf8 = std::string(kDefaultCacheMaxBufSize - 2, 'u') + "\xC3\xA9";
    // Dates are rounded to the second: 0.4 s more changes nothing, while 0.6 s after 23:59:59
    // gives the next day. In -1.25 the day is -1 and the quarter counts forward, hence 06:00 on
    // 1899/12/29; 2958466 lies one day past the end of year 9999. Numbers keep 15 significant
    // digits. "=" and ";" become 0x0E and 0x0F, and the record separators 0x1B and 0x19 become
    // "?", so that a cell cannot forge a field.
    const struct {
        Variant value;
        std::string text;
    } cases[] = {
        {Variant::Text("a=b;c"),
         "a\x0E"
         "b\x0F"
         "c"},
        {Variant::Date(Days(9, 5, 3)), "2024/01/01 09:05:03.000"},
        {Variant::Date(Days(9, 5, 3) + 0.4 / 86400), "2024/01/01 09:05:03.000"},
        {Variant::Date(Days(23, 59, 59) + 0.6 / 86400), "2024/01/02 00:00:00.000"},
        {Variant::Date(-1.25), "1899/12/29 06:00:00.000"},
        {Variant::Date(2958466.0), "Data Source Error"},
        {Variant::Number(0.1), "0.1"},
        {Variant::Number(1.0 / 3), "0.333333333333333"},
        {Variant::Number(-1e20), "-1e+20"},
        {Variant::Number(std::numeric_limits<double>::quiet_NaN()), "Data Source Error"},
        {Variant::Number(std::numeric_limits<double>::infinity()), "Data Source Error"},
        {Variant(), ""},
        {Variant::Error(2042), "Data Source Error"},
        {Variant::Logical(true), "TRUE"},
        {Variant::Logical(false), "FALSE"},
        {Variant::Other("12.5", true), "12.5"},
        {Variant::Other("", false), "Data Source Error"},
        {Variant::Text(longText), longText},
        {Variant::Text(longText + "y"), longText},
        {Variant::Text(utf8), std::string(kDefaultCacheMaxBufSize - 2, 'u')},
        {Variant::Text("p\x1B"
                       "PRICE\x19"
                       "9"),
         "p?PRICE?9"},
    };
    const int32_t rows = static_cast<int32_t>(std::size(cases));
    const int doc = m_host.OpenWorkbook("/data/" + std::string(kBook), {"Sheet1"});
    // One row per case, with the value in column 2, so row r belongs to cases[r - 1].
    for (int32_t r = 1; r <= rows; ++r) {
        m_host.SetCell(doc, "Sheet1", r, 1, Variant::Text("K" + std::to_string(r)));
        m_host.SetCell(doc, "Sheet1", r, 2, cases[r - 1].value);
    }
    MakeModel(m_host, {Range("C", "Sheet1", 1, rows)});
    m_model->ScanTick();
    ASSERT_TRUE(Bound());
    ASSERT_TRUE(WaitFor([&] { return CacheBuilt(kBook, "SHEET1"); }));
    for (int32_t r = 1; r <= rows; ++r)
        EXPECT_EQ(Cached(kBook, "SHEET1", r, 2), cases[r - 1].text) << "row " << r;

    // Each long text warns, each time it is read; the separators once per cell.
    m_host.FireCalculate(doc, "Sheet1");
    // The first read of the cells logs no such line, so the count reaches 1 with the pass of the
    // event just fired.
    ASSERT_TRUE(WaitFor(
        [&] { return CountOf(LogText(), "Processing update on sheet SHEET1 book PRICES.XLS FINE") == 1; }));
    const std::string log = LogText();
    // Three long texts, read twice: once for the first cache and once in the pass. The text of
    // exactly 255 bytes is among them, although it is stored whole.
    EXPECT_EQ(CountOf(log, "Cell size exceed maximum cache cell size"), 3u * 2);
    // The cell with the separators was read twice as well, but it warns the first time only.
    EXPECT_EQ(CountOf(log, "holds field separators"), 1u);
    EXPECT_NE(log.find("[ERR]: CXlSheetInterface::GetCellValue failed: varValue.vt == VT_ERROR"),
              std::string::npos);
}

TEST_F(SimEngineTest, CellAddressesUseOneToThreeLetters) {
    // Letters count without a zero: Z is 26, AA is 27, ZZ is 26 * 26 + 26 = 702. XFD is 24 * 676 +
    // 6 * 26 + 4 = 16384. ZZZ, column 18278, is the last with three letters; beyond it, and for
    // row 0, the address is empty.
    const struct {
        int32_t row, column;
        const char* address;
    } cases[] = {{1, 1, "A1"},
                 {1, 26, "Z1"},
                 {1, 27, "AA1"},
                 {1, 702, "ZZ1"},
                 {1, 703, "AAA1"},
                 {5, 28, "AB5"},
                 {1048576, 16384, "XFD1048576"},
                 {1, 18278, "ZZZ1"},
                 {1, 18279, ""},
                 {0, 1, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(CXlSheetInterface::GetCellAddress(c.row, c.column), c.address) << c.row << "," << c.column;
}

TEST_F(SimEngineTest, TheScanKeepsSpreadsheetFilesAndReconcilesClosedOnes) {
    const int xlsx = m_host.OpenWorkbook("/data/Book.xlsx", {"S"});
    m_host.OpenWorkbook("/data/report.ods", {"S"});
    m_host.OpenWorkbook("/data/notes.txt", {"S"});
    // The extension would do, but the document is registered with another kind of moniker, so the
    // scan passes over it just like the text file.
    m_host.OpenWorkbook("/data/mail.xls", {"S"}, Host::MonikerKind::Other);
    MakeModel(m_host, {});
    ASSERT_EQ(m_model->LeggiListaFileDallaROT(), 0);
    std::string log = LogText();
    EXPECT_NE(log.find("Workbook /DATA/BOOK.XLSX found in ROT"), std::string::npos);
    EXPECT_NE(log.find("Workbook /DATA/REPORT.ODS found in ROT"), std::string::npos);
    // The log is searched as a whole, so 2 means that neither notes.txt nor mail.xls was taken.
    EXPECT_EQ(CountOf(log, "found in ROT"), 2u);
    EXPECT_NE(log.find("There are 2 files in m_pTmpListaFileExcelInROT list"), std::string::npos);
    m_host.CloseWorkbook(xlsx);
    ASSERT_EQ(m_model->LeggiListaFileDallaROT(), 0);
    EXPECT_EQ(CountOf(LogText(), "found in ROT"), 2u);  // the known one is not found again
}

TEST_F(SimEngineTest, OnlyTheConfiguredFileNameItselfIsBound) {
    // A longer name and a folder of that name hold the configured name, too.
    const int other = m_host.OpenWorkbook("/data/OLD" + std::string(kBook), {"Sheet1"});
    // Here the configured name is a folder; a search anywhere in the path would take list.xls for
    // the workbook.
    const int folder = m_host.OpenWorkbook("/data/" + std::string(kBook) + "/list.xls", {"Sheet1"});
    MakeModel(m_host, {Range("C", "Sheet1", 1, 2)});
    m_model->ScanTick();
    EXPECT_EQ(m_model->ConnectionFlag(kBook), 0);
    EXPECT_EQ(m_model->BookInterfaceCount(), 0u);
    // Neither document may have been given an event sink, not even for a moment that left one
    // behind.
    EXPECT_EQ(m_host.SinkCount(other) + m_host.SinkCount(folder), 0);

    m_host.OpenWorkbook("/data/prices.xls", {"sheet1"});  // any letter case
    m_model->ScanTick();
    EXPECT_TRUE(Bound());
    EXPECT_NE(LogText().find("Message=\"Connected to workbook: PRICES.XLS\""), std::string::npos);
}

TEST_F(SimEngineTest, AFailedBindingGoesOnToTheNextDocumentOfThatName) {
    m_host.OpenWorkbook("/a/" + std::string(kBook), {"Sheet1"});
    m_host.OpenWorkbook("/b/" + std::string(kBook), {"Sheet1"});
    MakeModel(m_host, {Range("C", "Sheet1", 1, 2)});
    // A single failure is queued, so the second document of that name is free to bind within the
    // same tick.
    m_host.MakeBusy(1, Host::kHostFailure, SimOp::GetApplication);  // the first document fails
    m_model->ScanTick();
    // Shows that the queued failure was really met; otherwise the binding could have succeeded
    // without ever trying a failing document.
    EXPECT_EQ(m_host.BusyLeft(), 0);
    EXPECT_TRUE(Bound());
}

TEST_F(SimEngineTest, AWorkbookWithOneSheetIsReadWithoutActivation) {
    const int doc = m_host.OpenWorkbook("/data/" + std::string(kBook), {"Only"});
    m_host.SetCell(doc, "Only", 1, 1, Variant::Text("K"));
    m_host.SetCell(doc, "Only", 1, 2, Variant::Number(7));
    MakeModel(m_host, {Range("C", "Only", 1, 1)});
    m_model->ScanTick();
    ASSERT_TRUE(Bound());
    ASSERT_TRUE(WaitFor([&] { return CacheBuilt(kBook, "ONLY"); }));
    EXPECT_EQ(Cached(kBook, "ONLY", 1, 2), "7");
    // The only sheet is the active one already, so the user's view must not be touched.
    EXPECT_TRUE(m_host.Activations().empty());
}

TEST_F(SimEngineTest, SheetsThatAreNotActiveAreActivatedReadAndTheFirstIsActiveAgain) {
    // The first sheet, Intro, is active and not configured. The two configured ones have to be
    // activated to be linked.
    const int doc = m_host.OpenWorkbook("/data/" + std::string(kBook), {"Intro", "Prices", "Rates"});
    m_host.SetCell(doc, "Prices", 1, 2, Variant::Number(1.5));
    m_host.SetCell(doc, "Rates", 2, 2, Variant::Number(2.5));
    MakeModel(m_host, {Range("P", "Prices", 1, 2), Range("R", "Rates", 1, 2)});
    m_model->ScanTick();
    ASSERT_TRUE(Bound());
    ASSERT_TRUE(WaitFor([&] { return CacheBuilt(kBook, "PRICES") && CacheBuilt(kBook, "RATES"); }));
    EXPECT_EQ(Cached(kBook, "PRICES", 1, 2), "1.5");
    EXPECT_EQ(Cached(kBook, "RATES", 2, 2), "2.5");
    // The configured sheets in turn, then the sheet that was active before, so that the user finds
    // the workbook as it was.
    const std::vector<std::string> expected = {"PRICES.XLS!Prices", "PRICES.XLS!Rates", "PRICES.XLS!Intro"};
    EXPECT_EQ(m_host.Activations(), expected);
    EXPECT_EQ(m_host.ActiveSheetName(doc), "Intro");
    // The host delivers each activation's event later, on its own thread.
    EXPECT_TRUE(WaitFor([&] {
        // Three events, one for each activation in the list above, the return to Intro included.
        return CountOf(LogText(), "CXlBookInterface::SheetActivate workbook=PRICES.XLS,sheet=") == 3u;
    })) << LogText();
}

TEST_F(SimEngineTest, ABusyApplicationIsAskedAgainUntilItAnswers) {
    for (const int32_t code : {Host::kRetryLater, Host::kCallRejected}) {
        const int doc = m_host.OpenWorkbook("/data/" + std::string(kBook), {"Sheet1"});
        MakeModel(m_host, {Range("C", "Sheet1", 1, 2)});
        // The event log carries over from the first code to the second, so the lines are counted
        // as a difference.
        const size_t before = CountOf(EventLogText(), "Applicazione occupata");
        // Three refusals, then the host answers: one tick must outlast them all, with one log line
        // for each.
        m_host.MakeBusy(3, code, SimOp::GetApplication);
        m_model->ScanTick();
        EXPECT_TRUE(Bound()) << code;
        EXPECT_EQ(CountOf(EventLogText(), "Applicazione occupata") - before, 3u) << code;
        // The model goes before its workbook is closed, and closing keeps the next round from
        // finding two documents of the same name.
        m_model.reset();
        m_host.CloseWorkbook(doc);
    }
}

TEST_F(SimEngineTest, ALinkingThatStaysBusyIsRetriedOnceThenGivenUp) {
    m_host.OpenWorkbook("/data/" + std::string(kBook), {"Sheet1"});
    EngineSettings settings;
    // One retry after one second, which keeps the test short and fixes the number of warnings
    // expected below.
    settings.maxNumAttempConnexc = 1;
    settings.waitConnexcTime = 1;
    MakeModel(m_host, {Range("C", "Sheet1", 1, 2)}, settings);
    // Far more refusals than one linking with a single retry uses up, so the host stays busy to
    // the end of the tick.
    m_host.MakeBusy(1000, Host::kCallRejected, SimOp::Range);
    m_model->ScanTick();
    const std::string log = LogText();
    EXPECT_EQ(CountOf(log,
                      "[WRN]: CXlBookInterface::InitializeClassLinkEX(). Application probably is busy. "
                      "Riconnecting after 1 seconds!"),
              1u);
    EXPECT_EQ(CountOf(log, "No more attempts to connect available!"), 1u);
    // A linking given up leaves no half-made book interface behind, so the workbook counts as not
    // bound.
    EXPECT_EQ(m_model->BookInterfaceCount(), 0u);
    EXPECT_EQ(m_model->ConnectionFlag(kBook), 0);

    // Clears the refusals that are left.
    m_host.MakeBusy(0, Host::kCallRejected);
    m_model->ScanTick();  // the next tick, with a full count, binds it
    EXPECT_TRUE(Bound());
}

TEST_F(SimEngineTest, ABurstOfCalculateEventsRunsPassesInOrderOnTheSheetsWorker) {
    const int doc = m_host.OpenWorkbook("/data/" + std::string(kBook), {"Sheet1", "Sheet2"});
    constexpr int32_t kRows = 20;
    // The second sheet takes no part in the events; it is there so that its worker can be compared
    // with the first one's.
    MakeModel(m_host, {Range("C", "Sheet1", 1, kRows, 3), Range("D", "Sheet2", 1, 1)});
    m_model->ScanTick();
    ASSERT_TRUE(WaitFor([&] { return CacheBuilt(kBook, "SHEET1") && CacheBuilt(kBook, "SHEET2"); }));
    constexpr int kEvents = 60;
    // Event e writes e * 1000 + r to column 2 of every row and one text to column 3. Event 60 thus
    // leaves 60001 to 60020, and its text "t60" goes to row 60 % 20 + 1 = 1. Change and Calculate
    // events alternate, and the last one is a Calculate.
    for (int e = 1; e <= kEvents; ++e) {
        for (int32_t r = 1; r <= kRows; ++r)
            m_host.SetCell(doc, "Sheet1", r, 2, Variant::Number(e * 1000 + r));
        m_host.SetCell(doc, "Sheet1", e % kRows + 1, 3, Variant::Text("t" + std::to_string(e)));
        if (e % 2 == 0)
            m_host.FireCalculate(doc, "Sheet1");
        else
            m_host.FireChange(doc, "Sheet1", 1);
    }
    // This covers the delivery of the events; the passes they caused run on the worker and are
    // waited for separately.
    ASSERT_TRUE(m_host.WaitIdle(kTestWaitMs));
    ASSERT_TRUE(
        WaitFor([&] { return Cached(kBook, "SHEET1", kRows, 2) == std::to_string(kEvents * 1000 + kRows); }));
    for (int32_t r = 1; r <= kRows; ++r)
        EXPECT_EQ(Cached(kBook, "SHEET1", r, 2), std::to_string(kEvents * 1000 + r));
    // The last 20 events, 41 to 60, hit each of the 20 rows once, so their texts are the final
    // ones; earlier texts in the same rows have been overwritten.
    for (int e = kEvents - kRows + 1; e <= kEvents; ++e)
        EXPECT_EQ(Cached(kBook, "SHEET1", e % kRows + 1, 3), "t" + std::to_string(e));

    uint32_t worker1 = 0, worker2 = 0;
    WithSheet(kBook, "SHEET1", [&](CXlSheetInterface& s) { worker1 = s.GetExcelThreadID(); });
    WithSheet(kBook, "SHEET2", [&](CXlSheetInterface& s) { worker2 = s.GetExcelThreadID(); });
    EXPECT_NE(worker1, 0u);
    EXPECT_NE(worker1, worker2);
    // The event thread must stay free: it hands the work over and does no pass itself.
    EXPECT_NE(worker1, m_host.EventThreadId());
    EXPECT_NE(worker2, m_host.EventThreadId());

    // Every pass on the worker, each ended before the next began.
    m_model.reset();
    // Captures the thread id in hex and whether the line marks the start or the end of a pass.
    const std::regex pass(
        R"(\[0x([0-9a-f]+)\]\[DBG\]: Processing update on sheet SHEET1 book PRICES.XLS (INIZIO|FINE))");
    // open may be only 0 or 1: a start while it is 1 would mean overlapping passes, an end while
    // it is 0 an end without a start.
    int open = 0, passes = 0;
    std::set<uint32_t> threads;
    for (const std::string& line : SplitLines(LogText())) {
        std::smatch m;
        if (!std::regex_search(line, m, pass))
            continue;
        threads.insert(static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16)));
        if (m[2] == "INIZIO") {
            EXPECT_EQ(open, 0);
            ++open;
            ++passes;
        } else {
            EXPECT_EQ(open, 1);
            --open;
        }
    }
    // How many events share one pass depends on timing, so no exact count is expected, just that
    // there was a pass at all.
    EXPECT_GE(passes, 1);
    EXPECT_EQ(threads, std::set<uint32_t>{worker1});
}

TEST_F(SimEngineTest, AClosedWorkbookIsUnavailableAndBindsAgainWhenReopened) {
    const int doc = m_host.OpenWorkbook("/data/" + std::string(kBook), {"Sheet1"});
    m_host.SetCell(doc, "Sheet1", 1, 2, Variant::Number(1));
    MakeModel(m_host, {Range("C", "Sheet1", 1, 1)});
    m_model->ScanTick();
    ASSERT_TRUE(Bound());
    // The binding has connected at least one event sink to the document.
    EXPECT_GT(m_host.SinkCount(doc), 0);
    m_host.CloseWorkbook(doc);
    m_model->ScanTick();
    EXPECT_EQ(m_model->ConnectionFlag(kBook), 0);
    EXPECT_EQ(m_model->BookInterfaceCount(), 0u);
    EXPECT_NE(EventLogText().find("Workbook /DATA/PRICES.XLS not available"), std::string::npos);
    // Changed while the workbook is closed: the cache must show 2 after the return, which proves
    // that the cells were read again and the old 1 was not kept.
    m_host.SetCell(doc, "Sheet1", 1, 2, Variant::Number(2));
    m_host.ReopenWorkbook(doc);
    m_model->ScanTick();
    ASSERT_TRUE(Bound());
    ASSERT_TRUE(WaitFor([&] { return Cached(kBook, "SHEET1", 1, 2) == "2"; }));
}

TEST_F(SimEngineTest, FreeGMMapsWhileWorkersAreMidPassStopsEverythingFirst) {
    const int doc = m_host.OpenWorkbook("/data/" + std::string(kBook), {"A", "B"});
    // 2000 rows by 6 columns make a pass long enough for FreeGMMaps to fall into the middle of
    // one.
    MakeModel(m_host, {Range("CA", "A", 1, 2000, 6), Range("CB", "B", 1, 2000, 6)});
    m_model->ScanTick();
    ASSERT_TRUE(WaitFor([&] { return CacheBuilt(kBook, "A") && CacheBuilt(kBook, "B"); }));
    std::atomic<bool> stop{false};
    // Keeps firing events at both sheets in turn, even e for A and odd e for B, also while the
    // maps are being freed.
    std::thread events([&] {
        for (int e = 0; !stop.load(); ++e) {
            m_host.SetCell(doc, e % 2 == 0 ? "A" : "B", e % 2000 + 1, 2, Variant::Number(e));
            m_host.FireCalculate(doc, e % 2 == 0 ? "A" : "B");
            std::this_thread::yield();
        }
    });
    // Three starts on sheet A show that passes are under way before the teardown begins.
    ASSERT_TRUE(WaitFor(
        [&] { return CountOf(LogText(), "Processing update on sheet A book PRICES.XLS INIZIO") >= 3; }));
    m_model->FreeGMMaps();
    // The events are stopped after FreeGMMaps has returned, not before, so the teardown has to
    // cope with them still arriving.
    stop.store(true);
    events.join();
    EXPECT_EQ(m_model->BookInterfaceCount(), 0u);
    // With no sink left on the document, events fired after the teardown have no receiver in the
    // engine.
    EXPECT_EQ(m_host.SinkCount(doc), 0);
    EXPECT_EQ(m_model->ConnectionFlag(kBook), -1);
    EXPECT_NE(LogText().find("(CGlobalManager). Eseguita FreeGMMaps"), std::string::npos);
}

TEST_F(SimEngineTest, RecordsOutsideTheSheetsBoundsAreRefused) {
    MakeModel(m_host, {});
    ASSERT_EQ(m_model->CreateClassInfo("C", "SUB.C", "F.XLS"), 1);
    EXPECT_EQ(m_model->CreateClassInfo("", "SUB.C", "F.XLS"), 0);
    EXPECT_EQ(m_model->CreateClassInfo("D", "SUB.D", ""), 0);
    // Rows may run from 1 to 1048576 and columns to 16384, but the area is limited too: 1048576 x
    // 4 is accepted, while 1048576 x 16384 is refused although both bounds are allowed on their
    // own. A first row after the last is refused as well.
    const struct {
        int32_t firstRow, lastRow, lastColumn;
        int expected;
    } ranges[] = {{1, 1, 1, 1},           {0, 5, 2, 0},   {6, 5, 2, 0},        {1, 1048576, 4, 1},
                  {1, 1048577, 1, 0},     {1, 5, 0, 0},   {1, 5, 16384, 1},    {1, 5, 16385, 0},
                  {1, 1048576, 16384, 0}, {-5, -1, 2, 0}, {1, INT32_MAX, 2, 0}};
    // Counts through the table, so range 2 is the one starting at row 0, which the log line at the
    // end names.
    int32_t seqNo = 0;
    for (const auto& r : ranges)
        EXPECT_EQ(m_model->CreateClassRangeInfo("C", ++seqNo, "S", r.firstRow, r.lastRow, 1, r.lastColumn),
                  r.expected)
            << r.firstRow << ".." << r.lastRow << " x " << r.lastColumn;
    // A range needs an existing class, and the next line shows that it needs a sheet name too.
    EXPECT_EQ(m_model->CreateClassRangeInfo("NONE", 1, "S", 1, 1, 1, 1), 0);
    EXPECT_EQ(m_model->CreateClassRangeInfo("C", 99, "", 1, 1, 1, 1), 0);
    // Range 1 has one column, so column 1 is the only one a field can take; 0 and 2 are refused
    // below.
    EXPECT_EQ(m_model->CreateFieldInfo("C", 1, "K", 1, 2), 1);
    EXPECT_EQ(m_model->CreateFieldInfo("C", 1, "K", 0, 2), 0);
    EXPECT_EQ(m_model->CreateFieldInfo("C", 1, "K", 2, 2), 0);  // beyond the range's last column
    EXPECT_EQ(m_model->CreateFieldInfo("C", 42, "K", 1, 2), 0);
    // A replaced class and a replaced range go (the leak check sees them).
    EXPECT_EQ(m_model->CreateClassRangeInfo("C", 1, "S", 1, 3, 1, 2), 1);
    // Class C still owns ranges and a field at this point, so replacing it has to release those
    // along with it.
    EXPECT_EQ(m_model->CreateClassInfo("C", "SUB.C", "G.XLS"), 1);
    EXPECT_NE(LogText().find("CGlobalManager::CreateClassRangeInfo: range 2 of class [C] refused"),
              std::string::npos);
}

TEST_F(SimEngineTest, LinkingSettingsAreClampedBelowTheLockLimit) {
    // The wait is raised to at least 1 and cut at the limit, and negative attempts become 0. Then
    // the attempts are cut until wait times attempts fits: 2 and 1000 become 2 and 2, a pause of 4
    // seconds in all.
    const struct {
        int32_t wait, attempts, wantWait, wantAttempts;
    } cases[] = {{1, 1, 1, 1},    {0, 1, 1, 1}, {-5, 3, 1, 3}, {100, 1, kMaxLinkPauseSeconds, 1},
                 {2, 1000, 2, 2}, {1, -1, 1, 0}};
    for (const auto& c : cases) {
        EngineSettings s;
        s.waitConnexcTime = c.wait;
        s.maxNumAttempConnexc = c.attempts;
        s.Clamp();
        EXPECT_EQ(s.waitConnexcTime, c.wantWait) << c.wait << "," << c.attempts;
        EXPECT_EQ(s.maxNumAttempConnexc, c.wantAttempts) << c.wait << "," << c.attempts;
        // The rule behind the single values: all the pauses of one linking together stay within
        // the limit.
        EXPECT_LE(s.waitConnexcTime * s.maxNumAttempConnexc, kMaxLinkPauseSeconds);
    }
}

}  // namespace
