// Prints the table of one suite run from its CSV rows
//     scenario,variant,implementation,metric,value,note
// (bench_util.h): per scenario, variant and metric, this project's figure,
// each peer's figure and the ratio of this project's figure to the peer's.
// A row of this project without a metric carries, in its note, why the
// scenario has no figure (for example "not built yet").
//
//     bench_table results.csv
//     bench_table --scenarios tcp|bus   the names of this project's TCP or
//                                       bus scenarios, one a line
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bus_tally.h"

namespace {

// Reads every CSV row into memory, groups the rows into lists with one entry per round, and prints
// a line for each scenario, variant and metric. Split feeds the grouping in main, where AddOnce
// keeps scenarios, variants and metrics in order of first appearance. The printing loop then looks
// the lists up by a joined text key and passes them through MedianText and Number for figures and
// through Ratio for comparisons. Lists stay in round order until Median sorts its own copy,
// because Ratio pairs rounds by position. A separate mode only lists scenario names and reads no
// file.
constexpr const char* kProject = "project";
// The implementation names as they stand in the CSV. Their order is the column order, so it must
// match the header printed in main, and a new peer needs two more header columns.
const std::vector<std::string> kPeers = {"ZeroMQ", "floor", "physical", "hand-off"};

struct Row {
    std::string scenario, variant, impl, metric, value, note;
};

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) {
        fields.push_back(field);
    }
    // getline yields no field after a final comma, so the empty one is added here: "a,b," gives
    // three fields. A row with an empty note ends that way, and main would drop it for having only
    // five fields.
    if (!line.empty() && line.back() == ',') {
        fields.emplace_back();
    }
    return fields;
}

// A linear search keeps the order of first appearance, which a set would lose; the lists here are
// short.
template <typename T>
void AddOnce(std::vector<T>& list, const T& item) {
    for (const T& existing : list) {
        if (existing == item) {
            return;
        }
    }
    list.push_back(item);
}

// Drops decimals as figures grow: 1234.6 becomes "1235", 123.46 becomes "123.5", 3.14159 becomes
// "3.14", and whole numbers such as 12 stay "12". Empty text, meaning no figure, becomes "-".
std::string Number(const std::string& text) {
    if (text.empty()) {
        return "-";
    }
    const double v = std::stod(text);
    char buf[64];
    if (std::fabs(v) >= 1000 || v == std::floor(v)) {
        snprintf(buf, sizeof buf, "%.0f", v);
    } else if (std::fabs(v) >= 100) {
        snprintf(buf, sizeof buf, "%.1f", v);
    } else {
        snprintf(buf, sizeof buf, "%.2f", v);
    }
    return buf;
}

// Rates and latencies get a ratio, while counts such as "lost" do not. In "p50 us" the suffix is
// found at 3, which is the length 6 minus 3.
bool HasRatio(const std::string& metric) {
    return metric == "msg/s" || metric == "MB/s" || metric.rfind(" us") == metric.size() - 3;
}

// The figures of one implementation's metric, one per round, in the order
// of the rounds.
std::vector<double> Values(const std::vector<Row>& rows) {
    std::vector<double> values;
    for (const Row& r : rows) {
        // Report writes a non-finite value as an empty field, on which std::stod would throw.
        if (!r.value.empty() && r.value != "nan") {
            values.push_back(std::stod(r.value));
        }
    }
    return values;
}

// Takes a copy, so sorting leaves the caller's round order alone. The list must not be empty; both
// callers check first. 3, 1, 2 gives 2, and 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string MedianText(const std::vector<Row>& rows) {
    const std::vector<double> values = Values(rows);
    if (values.empty()) {
        return "";
    }
    char buf[64];
    // 17 significant digits carry a double through text unchanged, so rounding happens only in
    // Number.
    snprintf(buf, sizeof buf, "%.17g", Median(values));
    return buf;
}

// The median of the per-round ratios and, with more than one round, their
// spread (lowest-highest): rounds alternate the implementations, so each
// ratio compares figures taken moments apart.
std::string Ratio(const std::string& metric, const std::vector<Row>& mine, const std::vector<Row>& peer) {
    const std::vector<double> a = Values(mine);
    const std::vector<double> b = Values(peer);
    if (!HasRatio(metric) || a.empty() || b.empty()) {
        return "";
    }
    std::vector<double> ratios;
    // Pairs figures by position and stops at the shorter list. With 200, 300, 100 against 100,
    // 100, 100 the ratios are 2, 3 and 1, printed as "2.00x 1.00-3.00".
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        // A peer figure of zero has no ratio, so that round is left out of both the median and the
        // spread.
        if (b[i] != 0) {
            ratios.push_back(a[i] / b[i]);
        }
    }
    if (ratios.empty()) {
        return "";
    }
    char buf[64];
    if (ratios.size() == 1) {
        snprintf(buf, sizeof buf, "%.2fx", ratios[0]);
    } else {
        snprintf(buf, sizeof buf, "%.2fx %.2f-%.2f", Median(ratios),
                 *std::min_element(ratios.begin(), ratios.end()),
                 *std::max_element(ratios.begin(), ratios.end()));
    }
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--scenarios") {
        const std::string which = argv[2];
        // The names come from the same functions the benchmarks use for their rows, so they match
        // the CSV text exactly.
        if (which == "tcp") {
            for (size_t size : bench::kRequestSizes) {
                printf("%s\n", bench::RequestScenario(size).c_str());
            }
            for (size_t size : bench::kStreamSizes) {
                printf("%s\n", bench::StreamScenario(size).c_str());
            }
            printf("%s\n", bench::FanOutScenario().c_str());
            for (size_t size : bench::kPipelineSizes) {
                for (int depth : bench::kPipelineDepths) {
                    printf("%s\n", bench::PipelineScenario(size, depth).c_str());
                }
                for (int producers : bench::kProducerThreads) {
                    printf("%s\n", bench::ProducersScenario(size, producers).c_str());
                }
            }
        } else if (which == "bus") {
            for (int receivers : bench::kBusReceivers) {
                printf("%s\n", bench::BusScenario(receivers).c_str());
            }
            for (int receivers : bench::kBusReceivers) {
                printf("%s\n", bench::BusCeilingScenario(receivers).c_str());
            }
        }
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: %s results.csv | --scenarios tcp|bus\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        const auto f = Split(line);
        // Skips header lines, wherever they occur in the file, and lines with too few fields.
        if (f.size() >= 6 && f[0] != "scenario") {
            rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
        }
    }

    // Order of first appearance; the project's variants per scenario, the
    // metrics per scenario, figures by (scenario, variant, impl, metric).
    std::vector<std::string> scenarios;
    std::map<std::string, std::vector<std::string>> variants, metrics;
    std::map<std::string, std::string> projectNote;
    std::map<std::string, std::map<std::string, std::string>> peerNotes;
    std::map<std::string, std::vector<Row>> figures;  // one per round
    // The separator keeps neighbouring parts from running together: without it "a" + "bc" and "ab"
    // + "c" would be the same key.
    auto key = [](const std::string& s, const std::string& v, const std::string& i, const std::string& m) {
        return s + '\x1f' + v + '\x1f' + i + '\x1f' + m;
    };
    for (const Row& r : rows) {
        AddOnce(scenarios, r.scenario);
        if (r.impl == kProject) {
            if (r.metric.empty()) {
                projectNote[r.scenario] = r.note;
                // Skipping the rest keeps a row without a figure from adding a variant; its note
                // is used where a figure would stand.
                continue;
            }
            AddOnce(variants[r.scenario], r.variant);
        } else if (!r.note.empty()) {
            peerNotes[r.scenario][r.impl] = r.note;
        }
        if (!r.metric.empty()) {
            AddOnce(metrics[r.scenario], r.metric);
            // Peers are filed under an empty variant, so one peer figure stands beside each of the
            // project's variants.
            figures[key(r.scenario, r.impl == kProject ? r.variant : "", r.impl, r.metric)].push_back(r);
        }
    }

    printf("%-36s %-18s %-17s %14s %14s %18s %14s %18s %14s %18s %14s %18s\n", "scenario", "variant",
           "metric", "this project", "ZeroMQ", "ratio", "floor", "ratio", "physical", "ratio", "hand-off",
           "ratio");
    // Stands in for a list that was not found, so lookups need not insert empty entries into the
    // map.
    const std::vector<Row> none;
    for (const std::string& s : scenarios) {
        std::vector<std::string> vs = variants[s];
        if (vs.empty()) {
            // One blank variant still gives the peers' figures a line when the project has none.
            vs.push_back("");
        }
        std::vector<std::string> ownNotes;
        for (const std::string& v : vs) {
            for (const std::string& m : metrics[s]) {
                const auto own = figures.find(key(s, v, kProject, m));
                const std::vector<Row>& mine = own != figures.end() ? own->second : none;
                std::string shown = Number(MedianText(mine));
                for (const Row& r : mine) {
                    if (!r.note.empty()) {
                        // The same note can come back with each metric and round, so it is kept
                        // once per variant, prefixed with the variant's name.
                        AddOnce(ownNotes, (v.empty() ? "" : v + ": ") + r.note);
                    }
                }
                if (mine.empty()) {
                    // The note takes the place of the figure; a text longer than the column widens
                    // the line rather than being cut.
                    shown = projectNote.count(s) ? projectNote[s] : "-";
                }
                printf("%-36s %-18s %-17s %14s", s.c_str(), v.empty() ? "-" : v.c_str(), m.c_str(),
                       shown.c_str());
                for (const std::string& peer : kPeers) {
                    const auto p = figures.find(key(s, "", peer, m));
                    const std::vector<Row>& theirs = p != figures.end() ? p->second : none;
                    printf(" %14s %18s", Number(MedianText(theirs)).c_str(), Ratio(m, mine, theirs).c_str());
                }
                printf("\n");
            }
        }
        for (const std::string& note : ownNotes) {
            printf("%-36s   this project: %s\n", "", note.c_str());
        }
        for (const std::string& peer : kPeers) {
            const auto& notes = peerNotes[s];
            const auto n = notes.find(peer);
            if (n != notes.end()) {
                printf("%-36s   %s: %s\n", "", peer.c_str(), n->second.c_str());
            }
        }
    }
    printf(
        "\nfigures: the median over the rounds; ratio = this project's figure / the peer's, the median of "
        "the rounds' ratios and their spread (lowest-highest); rates: above 1 is faster; latencies: above 1 "
        "is slower\n");
    return 0;
}
