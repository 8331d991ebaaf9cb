// The engine on a real LibreOffice Calc: one headless office for this test
// process, workbooks made by the test through its own UNO connection in a
// temporary folder, and the model bound to them through the Calc host. The
// cases run in order and the last one kills the office.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "calc_office.h"
#include "engine/calc/calc_host.h"
#include "engine/host/a1_address.h"
#include "tabrix_engine_fixture.h"

using namespace Tabrix;

namespace {

// 2024-01-01 09:05:03 in days after 1899-12-30.
constexpr double kDate = 45292.0 + (9 * 3600 + 5 * 60 + 3) / 86400.0;

class CalcHostTest : public EngineFixture {
protected:
    static void SetUpTestSuite() { s_suite = new calc_test::SuiteOffice("tabrix-test-", "tabrix-books"); }
    static void TearDownTestSuite() {
        delete s_suite;
        s_suite = nullptr;
    }
    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_TRUE(s_suite->office->Started());
        ASSERT_TRUE(s_suite->driver->Connect(s_suite->pipe)) << "no office on pipe " << s_suite->pipe;
        m_host = std::make_unique<Host::CalcHost>(s_suite->pipe);
    }
    void TearDown() override {
        EngineFixture::TearDown();
        m_host.reset();
    }

    std::string Path(const std::string& name) { return *s_suite->folder / name; }
    bool Bound(const std::string& file) { return m_model->ConnectionFlag(file) == 1; }
    // The prices workbook: a key column, the cell table in column 2.
    RangeConfig Prices(const std::string& file, int32_t rows) {
        return RangeConfig{"C", file, "Prices", 1, rows, 2, {{"KEY", 1}, {"VALUE", 2}}};
    }
    // Scans until the file is bound and its sheet cached.
    bool ScanUntilCached(const std::string& file, const std::string& sheet) {
        return WaitFor([&] {
            m_model->ScanTick();
            return Bound(file) && CacheBuilt(file, sheet);
        });
    }

    static inline calc_test::SuiteOffice* s_suite = nullptr;
    std::unique_ptr<Host::CalcHost> m_host;
};

TEST_F(CalcHostTest, AWorkbookOpenedAfterTheScanStartedIsFoundBoundAndCached) {
    const std::string file = "CELLS.ODS";
    MakeModel(*m_host, {Prices(file, 6)});
    m_model->ScanTick();
    EXPECT_EQ(m_model->ConnectionFlag(file), 0);

    auto book = s_suite->driver->Create(Path("cells.ods"), {"Intro", "Prices"});
    s_suite->driver->SetFormula(book, "Prices", 1, 2, "a=b;c");
    s_suite->driver->SetNumber(book, "Prices", 2, 2, 0.1);
    s_suite->driver->SetDate(book, "Prices", 3, 2, kDate);
    s_suite->driver->SetFormula(book, "Prices", 4, 2, "=TRUE()");
    s_suite->driver->SetFormula(book, "Prices", 5, 2, "=NA()");
    s_suite->driver->Store(book, Path("cells.ods"));
    ASSERT_TRUE(ScanUntilCached(file, "PRICES"));

    EXPECT_EQ(Cached(file, "PRICES", 1, 2),
              "a\x0E"
              "b\x0F"
              "c");
    EXPECT_EQ(Cached(file, "PRICES", 2, 2), "0.1");
    EXPECT_EQ(Cached(file, "PRICES", 3, 2), "2024/01/01 09:05:03.000");
    EXPECT_EQ(Cached(file, "PRICES", 4, 2), "TRUE");
    EXPECT_EQ(Cached(file, "PRICES", 5, 2), "Data Source Error");
    EXPECT_EQ(Cached(file, "PRICES", 6, 2), "");
    const std::string log = LogText();
    EXPECT_NE(log.find("Workbook " + Host::AsciiUpper(Path("cells.ods")) + " found in ROT"),
              std::string::npos);
    EXPECT_NE(log.find("Message=\"Connected to workbook: CELLS.ODS\""), std::string::npos);
    s_suite->driver->Close(book);
}

TEST_F(CalcHostTest, WritesAndTypedValuesReachTheCacheWhileTheOfficeNeverWaits) {
    const std::string file = "LIVE.ODS";
    auto book = s_suite->driver->Create(Path("live.ods"), {"Prices"});
    s_suite->driver->SetNumber(book, "Prices", 1, 2, 1);
    MakeModel(*m_host, {Prices(file, 2)});
    ASSERT_TRUE(ScanUntilCached(file, "PRICES"));
    ASSERT_TRUE(WaitFor([&] { return Cached(file, "PRICES", 1, 2) == "1"; }));

    // A write through another connection: Calculate, from the modify event.
    // The sheet is held meanwhile: the write returns all the same.
    WithSheet(file, "PRICES",
              [&](CXlSheetInterface&) { s_suite->driver->SetNumber(book, "Prices", 1, 2, 2.5); });
    EXPECT_TRUE(WaitFor([&] { return Cached(file, "PRICES", 1, 2) == "2.5"; }));
    EXPECT_NE(LogText().find("OnCalculate on sheet PRICES book LIVE.ODS"), std::string::npos);

    // Typed through the view: Change, from the changes event.
    s_suite->driver->TypeInto(book, "B2", "42");
    EXPECT_TRUE(WaitFor([&] { return Cached(file, "PRICES", 2, 2) == "42"; }));
    EXPECT_TRUE(WaitFor([&] { return LogText().find("Onchange on sheet PRICES") != std::string::npos; }));
    s_suite->driver->Close(book);
}

TEST_F(CalcHostTest, AClosedWorkbookIsUnavailableAndBindsAgainWhenOpened) {
    const std::string file = "CLOSED.ODS";
    auto book = s_suite->driver->Create(Path("closed.ods"), {"Prices"});
    s_suite->driver->SetNumber(book, "Prices", 1, 2, 7);
    s_suite->driver->Store(book, Path("closed.ods"));
    MakeModel(*m_host, {Prices(file, 1)});
    ASSERT_TRUE(ScanUntilCached(file, "PRICES"));
    s_suite->driver->Close(book);
    m_model->ScanTick();
    EXPECT_EQ(m_model->ConnectionFlag(file), 0);
    EXPECT_NE(LogText().find("Workbook " + Host::AsciiUpper(Path("closed.ods")) + " not available"),
              std::string::npos);
    book = s_suite->driver->Open(Path("closed.ods"));
    ASSERT_TRUE(ScanUntilCached(file, "PRICES"));
    EXPECT_EQ(Cached(file, "PRICES", 1, 2), "7");
    s_suite->driver->Close(book);
}

// Last: it ends the suite's office.
TEST_F(CalcHostTest, AKilledOfficeLeavesItsWorkbooksUnavailableAndANewOneBindsThemAgain) {
    const std::string file = "KILLED.ODS";
    auto book = s_suite->driver->Create(Path("killed.ods"), {"Prices"});
    s_suite->driver->SetNumber(book, "Prices", 1, 2, 3);
    s_suite->driver->Store(book, Path("killed.ods"));
    MakeModel(*m_host, {Prices(file, 1)});
    ASSERT_TRUE(ScanUntilCached(file, "PRICES"));
    book.clear();
    s_suite->driver->Drop();
    s_suite->office->Kill();
    m_model->ScanTick();
    EXPECT_EQ(m_model->ConnectionFlag(file), 0);
    EXPECT_EQ(m_model->BookInterfaceCount(), 0u);
    EXPECT_NE(LogText().find("Workbook " + Host::AsciiUpper(Path("killed.ods")) + " not available"),
              std::string::npos);

    s_suite->Restart();
    ASSERT_TRUE(s_suite->driver->Connect(s_suite->pipe));
    // The killed office left its lock file, which would stop the opening.
    std::filesystem::remove(Path(".~lock.killed.ods#"));
    book = s_suite->driver->Open(Path("killed.ods"));
    ASSERT_TRUE(ScanUntilCached(file, "PRICES"));
    EXPECT_EQ(Cached(file, "PRICES", 1, 2), "3");
    s_suite->driver->Close(book);
}

}  // namespace
