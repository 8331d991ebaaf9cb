// The spreadsheet engine's update path on the stand-in host: the time from a
// cell write (one changed cell in every configured row, then the sheet's
// Calculate event) to the last notifyData of the pass that serves it, for
// 1,000 and 10,000 mapped cells (rows of 10 columns) and 1, 100 and 1,000
// served requests spread over the rows (more requests than rows are linked
// to the first request of their row). The consumer only counts its data.
// Rows in the suite's CSV form (bench_util.h).
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/post_manager.h"
#include "bench_util.h"
#include "engine/global_manager.h"
#include "engine/host/sim_host.h"
#include "engine/reply_connection.h"
#include "engine/xl_book_interface.h"
#include "engine/xl_sheet_interface.h"

namespace {

using Tabrix::Host::Variant;

constexpr int32_t kColumns = 10;
constexpr int32_t kCellCounts[] = {1000, 10000};
constexpr int kRequestCounts[] = {1, 100, 1000};
const std::string kScenario = "tabrix write -> last notifyData";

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
        return m_done.wait_for(held, std::chrono::seconds(60), [&] { return m_left <= 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    long m_left = 0;
};

bool CacheBuilt(Tabrix::CGlobalManager& model) {
    bool built = false;
    model.WithBookInterface("PRICES.XLS", [&](Tabrix::CXlBookInterface& book) {
        book.WithSheet("SHEET1", [&](Tabrix::CXlSheetInterface& sheet) { built = sheet.IsCacheBuilt(); });
    });
    return built;
}

void UpdateBench(int32_t cells, int requests) {
    const int32_t rows = cells / kColumns;
    const std::string variant = std::to_string(cells / 1000) + "k cells " + std::to_string(requests) + " req";
    if (!bench::Selected(kScenario, variant))
        return;
    Tabrix::Host::SimHost host;
    const int doc = host.OpenWorkbook("/data/PRICES.XLS", {"Sheet1"});
    for (int32_t row = 1; row <= rows; ++row) {
        host.SetCell(doc, "Sheet1", row, 1, Variant::Text("K" + std::to_string(row)));
        for (int32_t column = 2; column <= kColumns; ++column)
            host.SetCell(doc, "Sheet1", row, column, Variant::Number(column));
    }
    Tabrix::CPostManager posts;
    Tabrix::CGlobalManager model(host, posts, Tabrix::EngineSettings{});
    model.CreateClassInfo("Price", "Quote", "PRICES.XLS");
    model.CreateClassRangeInfo("Price", 1, "Sheet1", 1, rows, 1, kColumns);
    model.CreateFieldInfo("Price", 1, "KEY", 1, 2);
    for (int32_t column = 2; column <= kColumns; ++column)
        model.CreateFieldInfo("Price", 1, "F" + std::to_string(column), column, 0);
    model.ReadConfiguration();
    model.ScanTick();
    const int64_t deadline = bench::NowNs() + 60'000'000'000LL;
    while (!CacheBuilt(model) && bench::NowNs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CountingConsumer consumer;
    constexpr int32_t kConnection = 1;
    Tabrix::ReplyConnections().Register(kConnection, consumer);
    consumer.Expect(requests);  // the whole rows of the subscriptions
    for (int i = 0; i < requests; ++i) {
        const std::string key = "K" + std::to_string(i % rows + 1);
        model.CreateRequest(kConnection, "Quote", i + 1, "\x1BKEY\x19" + key + "\x1B");
    }
    consumer.Wait();

    const long passes = bench::Scaled(200) / 10;
    bench::Samples samples;
    bool complete = true;
    for (long pass = 1; pass <= passes && complete; ++pass) {
        const int64_t before = bench::NowNs();
        for (int32_t row = 1; row <= rows; ++row)
            host.SetCell(doc, "Sheet1", row, 2, Variant::Number(static_cast<double>(pass)));
        consumer.Expect(requests);
        host.FireCalculate(doc, "Sheet1");
        complete = consumer.Wait();
        samples.add(bench::NowNs() - before);
    }
    Tabrix::ReplyConnections().Unregister(kConnection);
    bench::Report(kScenario, variant, "project", "p50 us", complete ? samples.percentileUs(50) : NAN,
                  complete ? "" : "incomplete");
    bench::Report(kScenario, variant, "project", "p99 us", complete ? samples.percentileUs(99) : NAN,
                  complete ? "" : "incomplete");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        bench::RunFilter() = argv[1];
    ::setenv("TABRIX_EVENT_LOG_FILE", "/dev/null", 1);
    for (const int32_t cells : kCellCounts)
        for (const int requests : kRequestCounts)
            UpdateBench(cells, requests);
    return 0;
}
