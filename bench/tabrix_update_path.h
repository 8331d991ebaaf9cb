// The spreadsheet engine's update path, on whichever host: the time from a
// cell write (one changed cell in every configured row) to the last
// notifyData of the pass that serves it, for 1,000 and 10,000 mapped cells
// (rows of 10 columns: a key, then nine numbers) and 1, 100 and 1,000 served
// requests spread over the rows (more requests than rows are linked to the
// first request of their row). The consumer only counts its data.
//
// A host's workbook (UpdateBook) fills its rows and makes the write; the
// engine binds it through the host, as the program does. Rows in the suite's
// CSV form (bench_util.h): p50 and p99 per variant, with the note
// "incomplete" when a pass was not served within a minute and "refused" when
// the workbook could not be bound (a host that is not there).
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/post_manager.h"
#include "bench_util.h"
#include "engine/global_manager.h"
#include "engine/host/a1_address.h"
#include "engine/host/host.h"
#include "engine/reply_connection.h"
#include "engine/xl_book_interface.h"
#include "engine/xl_sheet_interface.h"

namespace tabrix_bench {

inline constexpr int32_t kColumns = 10;
inline constexpr int32_t kCellCounts[] = {1000, 10000};
inline constexpr int kRequestCounts[] = {1, 100, 1000};
inline const std::string kUpdateScenario = "tabrix write -> last notifyData";
inline const std::string kCalcUpdateScenario = "tabrix calc write -> last notifyData";
inline constexpr auto kServeWait = std::chrono::seconds(60);

class CountingConsumer : public Tabrix::IReplyConnection {
public:
    int subscribeResponse(int32_t, int32_t, int32_t, const char*) override { return 1; }
    int subscriptionStatus(int32_t, int32_t) override { return 1; }
    int inquireResponse(int32_t, int32_t, int32_t, const char*) override { return 1; }
    int inquireData(int32_t, const char*, const char*, int32_t) override { return 1; }
    int notifyData(int32_t, const char*, const char*) override {
        std::lock_guard<std::mutex> held(m_mutex);
        if (--m_left == 0)
            m_done.notify_all();
        return 1;
    }
    void Expect(long count) {
        std::lock_guard<std::mutex> held(m_mutex);
        m_left = count;
    }
    bool Wait() {
        std::unique_lock<std::mutex> held(m_mutex);
        return m_done.wait_for(held, kServeWait, [&] { return m_left <= 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    long m_left = 0;
};

// "<prefix><n>": a row's key ("K1") or a field's name ("F2"). (Built by
// appending: GCC 12 warns falsely about "K" + std::to_string(n) here.)
inline std::string Numbered(const char* prefix, int32_t n) {
    std::string text = prefix;
    text += std::to_string(n);
    return text;
}
inline std::string RowKey(int32_t row) {
    return Numbered("K", row);
}

// One workbook of a host, with the sheet "Sheet1".
struct UpdateBook {
    Tabrix::Host::RunningTable& host;
    std::string fileName;  // as the configuration names it
    // Writes rows of kColumns: "K<row>" in column 1, numbers after it.
    std::function<void(int32_t rows)> fill;
    // Writes value into column 2 of rows 1..rows, and lets the host tell.
    std::function<void(int32_t rows, double value)> write;
};

inline std::string UpdateVariant(int32_t cells, int requests) {
    return std::to_string(cells / 1000) + "k cells " + std::to_string(requests) + " req";
}

inline void ReportUpdate(const std::string& scenario, const std::string& variant, double p50, double p99,
                         const char* note) {
    bench::Report(scenario, variant, "project", "p50 us", p50, note);
    bench::Report(scenario, variant, "project", "p99 us", p99, note);
}

// One variant of the scenario (the host's).
inline void UpdateRun(UpdateBook& book, int32_t cells, int requests, const std::string& scenario) {
    const int32_t rows = cells / kColumns;
    const std::string variant = UpdateVariant(cells, requests);
    if (!bench::Selected(scenario, variant))
        return;
    book.fill(rows);
    Tabrix::CPostManager posts;
    Tabrix::CGlobalManager model(book.host, posts, Tabrix::EngineSettings{});
    model.CreateClassInfo("Price", "Quote", book.fileName);
    model.CreateClassRangeInfo("Price", 1, "Sheet1", 1, rows, 1, kColumns);
    model.CreateFieldInfo("Price", 1, "KEY", 1, 2);
    for (int32_t column = 2; column <= kColumns; ++column)
        model.CreateFieldInfo("Price", 1, Numbered("F", column), column, 0);
    model.ReadConfiguration();
    const std::string upper = Tabrix::Host::AsciiUpper(book.fileName);
    const auto cacheBuilt = [&] {
        bool built = false;
        model.WithBookInterface(upper, [&](Tabrix::CXlBookInterface& bound) {
            bound.WithSheet("SHEET1",
                            [&](Tabrix::CXlSheetInterface& sheet) { built = sheet.IsCacheBuilt(); });
        });
        return built;
    };
    const int64_t deadline = bench::NowNs() + 60'000'000'000LL;
    while (!cacheBuilt() && bench::NowNs() < deadline) {
        model.ScanTick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!cacheBuilt()) {
        ReportUpdate(scenario, variant, NAN, NAN, "refused");
        return;
    }
    CountingConsumer consumer;
    constexpr int32_t kConnection = 1;
    Tabrix::ReplyConnections().Register(kConnection, consumer);
    consumer.Expect(requests);  // the whole rows of the subscriptions
    for (int i = 0; i < requests; ++i) {
        model.CreateRequest(kConnection, "Quote", i + 1, "\x1BKEY\x19" + RowKey(i % rows + 1) + "\x1B");
    }
    bool complete = consumer.Wait();

    const long passes = bench::Scaled(200) / 10;
    bench::Samples samples;
    for (long pass = 1; pass <= passes && complete; ++pass) {
        consumer.Expect(requests);
        const int64_t before = bench::NowNs();
        book.write(rows, static_cast<double>(pass));
        complete = consumer.Wait();
        samples.add(bench::NowNs() - before);
    }
    Tabrix::ReplyConnections().Unregister(kConnection);
    if (complete)
        ReportUpdate(scenario, variant, samples.percentileUs(50), samples.percentileUs(99), "");
    else
        ReportUpdate(scenario, variant, NAN, NAN, "incomplete");
}

}  // namespace tabrix_bench
