// The spreadsheet engine on its two hosts, a real headless LibreOffice Calc
// (started here through the "soffice" wrapper with a fresh profile, on a
// pipe of its own) and the in-process stand-in:
//   - one block read (the host's range value from A1) of 10x4, 1000x10 and
//     10,000x10 numbers, milliseconds per read;
//   - from a write of one cell to the refreshed cell cache: the engine bound
//     to the workbook, the write made (through a second UNO connection on
//     Calc), milliseconds until the cache holds the new text.
// Rows in the suite's CSV form (bench_util.h); medians over the rounds.
#include <unistd.h>

#include <memory>
#include <string>

#include "app/post_manager.h"
#include "bench_util.h"
#include "calc_office.h"
#include "engine/calc/calc_host.h"
#include "engine/global_manager.h"
#include "engine/host/a1_address.h"
#include "engine/host/sim_host.h"
#include "engine/xl_book_interface.h"
#include "engine/xl_sheet_interface.h"

namespace {

using Tabrix::Host::Variant;

const struct {
    int rows, columns;
    const char* variant;
} kBlocks[] = {{10, 4, "10x4"}, {1000, 10, "1000x10"}, {10000, 10, "10000x10"}};

const std::string kReadScenario = "tabrix block read";
const std::string kWriteScenario = "tabrix write to cache";

// The sheet "Data" of the open workbook of that file name.
std::shared_ptr<Tabrix::Host::Worksheet> DataSheet(Tabrix::Host::RunningTable& host,
                                                   const std::string& file) {
    for (const auto& moniker : host.Enumerate())
        if (moniker->DisplayName().ends_with("/" + file))
            return moniker->Bind()->GetApplication()->OpenWorkbook(file)->Sheet("Data");
    return nullptr;
}

void ReadBench(Tabrix::Host::RunningTable& host, const std::string& file, const char* implementation) {
    auto sheet = DataSheet(host, file);
    if (!sheet) {
        fprintf(stderr, "%s: no sheet to read\n", implementation);
        return;
    }
    for (const auto& block : kBlocks) {
        const std::string to = Tabrix::CXlSheetInterface::GetCellAddress(block.rows, block.columns);
        const long rounds = bench::Scaled(block.rows > 1000 ? 20 : 100);
        bench::Samples samples;
        for (long i = 0; i < rounds; ++i) {
            const int64_t before = bench::NowNs();
            sheet->Range("A1", to);
            samples.add(bench::NowNs() - before);
        }
        bench::Report(kReadScenario, std::string(block.variant) + " " + implementation, "project", "p50 ms",
                      samples.percentileUs(50) / 1000.0);
    }
}

// The engine bound to the file's sheet "Data" (rows 1..10, two columns).
struct Engine {
    Engine(Tabrix::Host::RunningTable& host, const std::string& file)
        : model(std::make_unique<Tabrix::CGlobalManager>(host, posts, Tabrix::EngineSettings{})) {
        model->CreateClassInfo("C", "SUB.C", file);
        model->CreateClassRangeInfo("C", 1, "Data", 1, 10, 1, 2);
        model->CreateFieldInfo("C", 1, "KEY", 1, 2);
        model->CreateFieldInfo("C", 1, "VALUE", 2, 0);
        model->ReadConfiguration();
        upper = Tabrix::Host::AsciiUpper(file);
    }
    std::string Cached() {
        std::string text;
        model->WithBookInterface(upper, [&](Tabrix::CXlBookInterface& book) {
            book.WithSheet("DATA", [&](Tabrix::CXlSheetInterface& sheet) { sheet.CachedText(1, 2, &text); });
        });
        return text;
    }
    bool Bind() {
        return WaitFor([&] {
            model->ScanTick();
            return model->ConnectionFlag(upper) == 1 && !Cached().empty();
        });
    }

    Tabrix::CPostManager posts;
    std::unique_ptr<Tabrix::CGlobalManager> model;
    std::string upper;
};

template <class Write>
void WriteBench(Engine& engine, const char* implementation, Write write) {
    const long rounds = bench::Scaled(100);
    bench::Samples samples;
    for (long i = 1; i <= rounds; ++i) {
        const int64_t before = bench::NowNs();
        write(static_cast<double>(i));
        const std::string want = std::to_string(i);
        if (!WaitFor([&] { return engine.Cached() == want; })) {
            fprintf(stderr, "%s: the cache did not follow the write %ld\n", implementation, i);
            return;
        }
        samples.add(bench::NowNs() - before);
    }
    bench::Report(kWriteScenario, implementation, "project", "p50 ms", samples.percentileUs(50) / 1000.0);
    bench::Report(kWriteScenario, implementation, "project", "p99 ms", samples.percentileUs(99) / 1000.0);
}

void StandIn() {
    Tabrix::Host::SimHost host;
    const int doc = host.OpenWorkbook("/bench/block.xls", {"Data"});
    for (int r = 1; r <= 10000; ++r)
        for (int c = 1; c <= 10; ++c)
            host.SetCell(doc, "Data", r, c, Variant::Number(r * 1000 + c));
    ReadBench(host, "block.xls", "stand-in");
    Engine engine(host, "block.xls");
    if (!engine.Bind()) {
        fprintf(stderr, "stand-in: the workbook was not bound\n");
        return;
    }
    WriteBench(engine, "stand-in", [&](double v) {
        host.SetCell(doc, "Data", 1, 2, Variant::Number(v));
        host.FireCalculate(doc, "Data");
    });
}

void Calc() {
    const std::string pipe = "tabrix-bench-" + std::to_string(getpid());
    calc_test::CalcOffice office(pipe);
    calc_test::CalcDriver driver;
    calc_test::ScratchFolder folder("tabrix-bench");
    if (!office.Started() || !driver.Connect(pipe)) {
        fprintf(stderr, "calc: no office answered on pipe %s\n", pipe.c_str());
        return;
    }
    try {
        auto book = driver.Create(folder / "block.ods", {"Data"});
        driver.SetBlock(book, "Data", 10000, 10);
        {
            Tabrix::Host::CalcHost host(pipe);
            ReadBench(host, "block.ods", "calc");
            Engine engine(host, "block.ods");
            if (engine.Bind())
                WriteBench(engine, "calc", [&](double v) { driver.SetNumber(book, "Data", 1, 2, v); });
            else
                fprintf(stderr, "calc: the workbook was not bound\n");
        }
        driver.Close(book);
    } catch (const com::sun::star::uno::Exception& e) {
        fprintf(stderr, "calc: %s\n", rtl::OUStringToOString(e.Message, RTL_TEXTENCODING_UTF8).getStr());
    }
    office.End(&driver);
}

}  // namespace

int main() {
    StandIn();
    Calc();
    return 0;
}
