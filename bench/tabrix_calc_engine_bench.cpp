// The spreadsheet engine's update path (tabrix_update_path.h) on a real
// LibreOffice Calc, started here headless through the "soffice" wrapper with
// a fresh profile, on a pipe of its own. The workbook is made and written
// through a second UNO connection, as a user's edits reach the office: the
// changed column in one call (setDataArray), whose modify event the engine
// takes as a Calculate. Without an office every row says "refused".
#include <unistd.h>

#include <functional>
#include <string>

#include "calc_office.h"
#include "engine/calc/calc_host.h"
#include "tabrix_update_path.h"

namespace {

namespace css = com::sun::star;
using calc_test::Reference;
using calc_test::UNO_QUERY_THROW;

// Writes rows x columns from column firstColumn (0-based) of row 1, each cell
// the value of at(row, column) (1-based), in one call.
void WriteBlock(const Reference<css::frame::XModel>& book, int32_t rows, int32_t firstColumn, int32_t columns,
                const std::function<css::uno::Any(int32_t, int32_t)>& at) {
    Reference<css::sheet::XSpreadsheet> sheet(
        Reference<css::sheet::XSpreadsheetDocument>(book, UNO_QUERY_THROW)
            ->getSheets()
            ->getByName(calc_test::U("Sheet1")),
        UNO_QUERY_THROW);
    css::uno::Sequence<css::uno::Sequence<css::uno::Any>> data(rows);
    for (int32_t r = 0; r < rows; ++r) {
        css::uno::Sequence<css::uno::Any> row(columns);
        for (int32_t c = 0; c < columns; ++c)
            row.getArray()[c] = at(r + 1, firstColumn + c + 1);
        data.getArray()[r] = row;
    }
    Reference<css::sheet::XCellRangeData>(
        sheet->getCellRangeByPosition(firstColumn, 0, firstColumn + columns - 1, rows - 1), UNO_QUERY_THROW)
        ->setDataArray(data);
}

void RefuseAll(const char* why) {
    fprintf(stderr, "calc: %s\n", why);
    for (const int32_t cells : tabrix_bench::kCellCounts)
        for (const int requests : tabrix_bench::kRequestCounts)
            tabrix_bench::ReportUpdate(tabrix_bench::kCalcUpdateScenario,
                                       tabrix_bench::UpdateVariant(cells, requests), NAN, NAN, "refused");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        bench::RunFilter() = argv[1];
    ::setenv("TABRIX_EVENT_LOG_FILE", "/dev/null", 1);
    const std::string pipe = "tabrix-update-bench-" + std::to_string(getpid());
    calc_test::CalcOffice office(pipe);
    calc_test::CalcDriver driver;
    calc_test::ScratchFolder folder("tabrix-update-bench");
    if (!office.Started() || !driver.Connect(pipe)) {
        RefuseAll(("no office answered on pipe " + pipe).c_str());
        return 0;
    }
    try {
        Tabrix::Host::CalcHost host(pipe);
        for (const int32_t cells : tabrix_bench::kCellCounts)
            for (const int requests : tabrix_bench::kRequestCounts) {
                // A workbook of its own for each variant, closed after it.
                const std::string file =
                    "prices" + std::to_string(cells) + "_" + std::to_string(requests) + ".ods";
                Reference<css::frame::XModel> book = driver.Create(folder / file, {"Sheet1"});
                tabrix_bench::UpdateBook update{
                    host, file,
                    [&](int32_t rows) {
                        WriteBlock(book, rows, 0, tabrix_bench::kColumns, [](int32_t row, int32_t column) {
                            return column == 1 ? css::uno::Any(calc_test::U(tabrix_bench::RowKey(row)))
                                               : css::uno::Any(static_cast<double>(column));
                        });
                    },
                    [&](int32_t rows, double value) {
                        WriteBlock(book, rows, 1, 1,
                                   [value](int32_t, int32_t) { return css::uno::Any(value); });
                    }};
                tabrix_bench::UpdateRun(update, cells, requests, tabrix_bench::kCalcUpdateScenario);
                driver.Close(book);
            }
    } catch (const css::uno::Exception& e) {
        fprintf(stderr, "calc: %s\n", rtl::OUStringToOString(e.Message, RTL_TEXTENCODING_UTF8).getStr());
    }
    office.End(&driver);
    return 0;
}
