// The spreadsheet engine's update path (tabrix_update_path.h) on the
// stand-in host: the write sets the cells, then fires the sheet's Calculate
// event, as a recalculating workbook does.
#include <stdlib.h>

#include "engine/host/sim_host.h"
#include "tabrix_update_path.h"

// Runs one measurement for each pairing of cell count and request count, six in all, each on a new
// host.
int main(int argc, char** argv) {
    using Tabrix::Host::Variant;
    if (argc > 1)
        bench::RunFilter() = argv[1];
    ::setenv("TABRIX_EVENT_LOG_FILE", "/dev/null", 1);
    for (const int32_t cells : tabrix_bench::kCellCounts)
        for (const int requests : tabrix_bench::kRequestCounts) {
            Tabrix::Host::SimHost host;
            const int doc = host.OpenWorkbook("/data/PRICES.XLS", {"Sheet1"});
            // Both callbacks hold host and doc by reference; UpdateRun is done with them before
            // this loop turn ends.
            tabrix_bench::UpdateBook book{
                host, "PRICES.XLS",
                [&](int32_t rows) {
                    for (int32_t row = 1; row <= rows; ++row) {
                        // 1,000 cells arrive here as 100 rows. The key must come from RowKey, as
                        // UpdateRun's requests name their rows by it.
                        host.SetCell(doc, "Sheet1", row, 1, Variant::Text(tabrix_bench::RowKey(row)));
                        for (int32_t column = 2; column <= tabrix_bench::kColumns; ++column)
                            host.SetCell(doc, "Sheet1", row, column, Variant::Number(column));
                    }
                },
                [&](int32_t rows, double value) {
                    // Column 2 starts as 2 and the passes write 1, 2, 3 and so on, so each pass
                    // changes every row.
                    for (int32_t row = 1; row <= rows; ++row)
                        host.SetCell(doc, "Sheet1", row, 2, Variant::Number(value));
                    // Fired once, after the last row, so the event finds all the new values in
                    // place.
                    host.FireCalculate(doc, "Sheet1");
                }};
            tabrix_bench::UpdateRun(book, cells, requests, tabrix_bench::kUpdateScenario);
        }
    return 0;
}
