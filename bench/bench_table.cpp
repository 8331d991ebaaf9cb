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
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bus_tally.h"

namespace {

constexpr const char* kProject = "project";
const std::vector<std::string> kPeers = {"ZeroMQ", "floor", "physical"};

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
    if (!line.empty() && line.back() == ',') {
        fields.emplace_back();
    }
    return fields;
}

template <typename T>
void AddOnce(std::vector<T>& list, const T& item) {
    for (const T& existing : list) {
        if (existing == item) {
            return;
        }
    }
    list.push_back(item);
}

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

bool HasRatio(const std::string& metric) {
    return metric == "msg/s" || metric == "MB/s" || metric.rfind(" us") == metric.size() - 3;
}

std::string Ratio(const std::string& metric, const std::string& mine, const std::string& peer) {
    if (!HasRatio(metric) || mine.empty() || peer.empty() || std::stod(peer) == 0) {
        return "";
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.2fx", std::stod(mine) / std::stod(peer));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--scenarios") {
        const std::string which = argv[2];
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
    std::map<std::string, Row> figures;
    auto key = [](const std::string& s, const std::string& v, const std::string& i, const std::string& m) {
        return s + '\x1f' + v + '\x1f' + i + '\x1f' + m;
    };
    for (const Row& r : rows) {
        AddOnce(scenarios, r.scenario);
        if (r.impl == kProject) {
            if (r.metric.empty()) {
                projectNote[r.scenario] = r.note;
                continue;
            }
            AddOnce(variants[r.scenario], r.variant);
        } else if (!r.note.empty()) {
            peerNotes[r.scenario][r.impl] = r.note;
        }
        if (!r.metric.empty()) {
            AddOnce(metrics[r.scenario], r.metric);
            figures[key(r.scenario, r.impl == kProject ? r.variant : "", r.impl, r.metric)] = r;
        }
    }

    printf("%-36s %-18s %-17s %17s %14s %9s %14s %9s %14s %9s\n", "scenario", "variant", "metric",
           "this project", "ZeroMQ", "ratio", "floor", "ratio", "physical", "ratio");
    for (const std::string& s : scenarios) {
        std::vector<std::string> vs = variants[s];
        if (vs.empty()) {
            vs.push_back("");
        }
        for (const std::string& v : vs) {
            for (const std::string& m : metrics[s]) {
                std::string mine;
                std::string shown;
                const auto own = figures.find(key(s, v, kProject, m));
                if (own != figures.end()) {
                    mine = own->second.value;
                    shown = mine.empty() && !own->second.note.empty() ? own->second.note : Number(mine);
                } else {
                    shown = projectNote.count(s) ? projectNote[s] : "-";
                }
                printf("%-36s %-18s %-17s %17s", s.c_str(), v.empty() ? "-" : v.c_str(), m.c_str(),
                       shown.c_str());
                for (const std::string& peer : kPeers) {
                    const auto p = figures.find(key(s, "", peer, m));
                    const std::string value = p != figures.end() ? p->second.value : "";
                    printf(" %14s %9s", Number(value).c_str(), Ratio(m, mine, value).c_str());
                }
                printf("\n");
            }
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
        "\nratio = this project's figure / the peer's (rates: above 1 is faster; latencies: above 1 is "
        "slower)\n");
    return 0;
}
