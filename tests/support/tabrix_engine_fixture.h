// A fixture for the engine's tests: the program log and event log of
// TabrixLogTest, a post manager, a spreadsheet host and a configuration
// model over them, filled through the model's creation operations. The
// scan runs as the dialog's tick runs it (ScanTick).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/bounded_string.h"
#include "app/post_manager.h"
#include "engine/global_manager.h"
#include "engine/xl_book_interface.h"
#include "engine/xl_sheet_interface.h"
#include "tabrix_log_fixture.h"
#include "wait_for.h"

struct RangeConfig {
    std::string className;
    std::string fileName;
    std::string sheetName;
    int32_t firstRow;
    int32_t lastRow;
    int32_t lastColumn;
    std::vector<std::pair<std::string, int32_t>> fields;  // name → column; the first is the key
    int32_t rangeSeqNo = 1;
};

class EngineFixture : public TabrixLogTest {
protected:
    void SetUp() override {
        TabrixLogTest::SetUp();
        Tabrix::SetCacheMaxBufSize(Tabrix::kDefaultCacheMaxBufSize);
    }
    void TearDown() override {
        m_model.reset();
        TabrixLogTest::TearDown();
    }

    // The model over host, configured with the ranges and read.
    void MakeModel(Tabrix::Host::RunningTable& host, const std::vector<RangeConfig>& ranges,
                   Tabrix::EngineSettings settings = {}) {
        m_model = std::make_unique<Tabrix::CGlobalManager>(host, m_posts, settings);
        for (const RangeConfig& r : ranges) {
            m_model->CreateClassInfo(r.className, "SUB." + r.className, r.fileName);
            ASSERT_EQ(m_model->CreateClassRangeInfo(r.className, r.rangeSeqNo, r.sheetName, r.firstRow,
                                                    r.lastRow, 1, r.lastColumn),
                      1);
            for (size_t i = 0; i < r.fields.size(); ++i)
                ASSERT_EQ(m_model->CreateFieldInfo(r.className, r.rangeSeqNo, r.fields[i].first,
                                                   r.fields[i].second, i == 0 ? 2 : 0),
                          1);
        }
        ASSERT_EQ(m_model->ReadConfiguration(), 1);
    }

    // Runs f on the sheet interface, under the model's and book's locks:
    // false when the book or the sheet is not linked.
    template <class F>
    bool WithSheet(const std::string& book, const std::string& sheet, F f) {
        bool found = false;
        m_model->WithBookInterface(book, [&](Tabrix::CXlBookInterface& b) { found = b.WithSheet(sheet, f); });
        return found;
    }
    bool CacheBuilt(const std::string& book, const std::string& sheet) {
        bool built = false;
        WithSheet(book, sheet, [&](Tabrix::CXlSheetInterface& s) { built = s.IsCacheBuilt(); });
        return built;
    }
    // The cached text of a cell; "<none>" when it is not cached.
    std::string Cached(const std::string& book, const std::string& sheet, int32_t row, int32_t column) {
        std::string text = "<none>";
        WithSheet(book, sheet, [&](Tabrix::CXlSheetInterface& s) {
            if (!s.CachedText(row, column, &text))
                text = "<none>";
        });
        return text;
    }

    Tabrix::CPostManager m_posts;
    std::unique_ptr<Tabrix::CGlobalManager> m_model;
};
