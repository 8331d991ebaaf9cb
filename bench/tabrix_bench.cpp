// The spreadsheet listener's two shared funnels under load:
//   - the program log: 8 threads writing DEBUG lines through one CLog (one
//     lock, one flush per line), lines per second and CLog::Log latency;
//   - the post manager: 4 posting threads and one message thread that
//     acknowledges each message first, as every handler does, messages per
//     second end to end, and the messages that arrived out of their
//     poster's order (always 0).
// Rows in the suite's CSV form (bench_util.h); the log file goes to a
// temporary folder that is removed afterwards.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "app/platform/message_thread.h"
#include "app/post_manager.h"
#include "app/post_records.h"
#include "bench_util.h"

namespace {

constexpr int kLogThreads = 8;
// Sets the number of posting threads, the size of m_next and the message total the consumer waits
// for, so these change together.
constexpr int kPosters = 4;
// Main passes this same string to Selected and LogBench to Report, so the filter and the printed
// rows use one name.
const std::string kLogScenario = "tabrix log 8 threads";
const std::string kPostScenario = "tabrix posts 4 -> 1 thread";

void LogBench(const std::string& dir) {
    const long perThread = bench::Scaled(50000);
    Tabrix::CLog log;
    const std::string path = dir + "/Tabrix.log";
    if (log.Initialize(Tabrix::kLogDebug, Tabrix::kLogModeOverwrite, path.c_str(), 0) != 1) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return;
    }
    const std::string text =
        "[MIRELAPI-LOG]: MIRELAPI_RX_SUBSCRIBE_DATA: conn[12] sid[345] class[Bonds.Euro] bytes[96] chain[3]";
    // Each thread adds to its own element, so recording a latency needs no lock. The vector has
    // its full size before the threads start and is not resized while they run.
    std::vector<bench::Samples> samples(kLogThreads);
    std::vector<std::thread> threads;
    const int64_t start = bench::NowNs();
    for (int t = 0; t < kLogThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the other captures are
        // references, valid because the joins come before the function returns.
        threads.emplace_back([&, t] {
            // Reserving ahead keeps the vector's growth out of the logging loop.
            samples[t].reserve(static_cast<size_t>(perThread));
            for (long i = 0; i < perThread; ++i) {
                const int64_t before = bench::NowNs();
                log.Log(Tabrix::kLogDebug, text.c_str(), Tabrix::kEventIdNone);
                samples[t].add(bench::NowNs() - before);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    const int64_t elapsed = bench::NowNs() - start;
    bench::Samples all;
    // Percentiles are taken over the merged samples, since percentiles of separate threads cannot
    // simply be averaged.
    for (const bench::Samples& s : samples)
        all.append(s);
    // With 50000 lines per thread this is 400000 lines; an elapsed time of 2 s would give 200000
    // lines/s.
    const double lines = static_cast<double>(perThread) * kLogThreads;
    bench::Report(kLogScenario, "DEBUG", "project", "lines/s", lines / bench::Seconds(elapsed));
    bench::Report(kLogScenario, "DEBUG", "project", "p50 us", all.percentileUs(50));
    bench::Report(kLogScenario, "DEBUG", "project", "p99 us", all.percentileUs(99));
}

// Acknowledges first, then checks each poster's order.
class Consumer : public Tabrix::Platform::MessageThread {
public:
    Consumer(Tabrix::CPostManager& manager, long expected) : m_manager(manager), m_expected(expected) {}

    std::atomic<long> m_received{0};
    std::atomic<long> m_outOfOrder{0};
    // The last message may arrive before PostBench reaches its Wait, so completion is held in an
    // event.
    Tabrix::Platform::Event m_done{true, false};

protected:
    void OnMessage(uint32_t, uintptr_t wParam, uintptr_t) override {
        m_manager.ReceivedPostThread(ThreadId());
        const uint64_t tag = wParam;
        // Undoes the packing in PostBench: tag 0x200000005 is poster 2, index 5.
        const size_t poster = static_cast<size_t>(tag >> 32);
        const uint64_t index = tag & 0xFFFFFFFFu;
        // Keeps the index into m_next in range; a message with another tag still counts as
        // received.
        if (poster < kPosters) {
            // Expectation restarts from whatever arrived, so a single gap counts once, but
            // arrivals 0, 2, 1, 3 count three times: at 2, at 1 and at 3.
            if (index != m_next[poster])
                ++m_outOfOrder;
            m_next[poster] = index + 1;
        }
        if (++m_received == m_expected)
            m_done.Set();
    }

private:
    Tabrix::CPostManager& m_manager;
    const long m_expected;
    // Next index expected from each poster. It needs no lock because only OnMessage uses it.
    uint64_t m_next[kPosters] = {};
};

void PostBench() {
    const long perPoster = bench::Scaled(100000);
    Tabrix::CPostManager manager;
    Consumer consumer(manager, perPoster * kPosters);
    if (!consumer.Start()) {
        fprintf(stderr, "cannot start the consumer\n");
        return;
    }
    const uint32_t target = consumer.ThreadId();
    std::atomic<long> refused{0};
    std::vector<std::thread> posters;
    const int64_t start = bench::NowNs();
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (long i = 0; i < perPoster; ++i) {
                // Poster number in the high half, index in the low 32 bits. This needs a 64-bit
                // uintptr_t and fewer than 2^32 messages per poster.
                const uintptr_t tag = static_cast<uintptr_t>(p) << 32 | static_cast<uintptr_t>(i);
                if (manager.SendPostThread(target, Tabrix::WM_SUBSCRIBE_REQUEST, tag, 0) != 1)
                    ++refused;
            }
        });
    }
    for (std::thread& t : posters)
        t.join();
    // A refused post leaves the received count short of the expected total, so the wait then ends
    // by timeout and the rate is reported as NAN, marked incomplete.
    const bool complete = consumer.m_done.Wait(600000) == Tabrix::Platform::WAIT_OBJECT_0;
    const int64_t elapsed = bench::NowNs() - start;
    // Posted directly to the thread, outside the manager. The counters are read after WaitForEnd,
    // once the consumer has been asked to stop.
    Tabrix::Platform::PostThreadMessage(target, Tabrix::Platform::WM_QUIT, 0, 0);
    consumer.WaitForEnd(0xFFFFFFFF);
    const double total = static_cast<double>(perPoster) * kPosters;
    bench::Report(kPostScenario, "1000 in flight", "project", "msg/s",
                  complete ? total / bench::Seconds(elapsed) : NAN, complete ? "" : "incomplete");
    bench::Report(kPostScenario, "1000 in flight", "project", "out of order",
                  static_cast<double>(consumer.m_outOfOrder.load()));
    bench::Report(kPostScenario, "1000 in flight", "project", "refused", static_cast<double>(refused.load()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        bench::RunFilter() = argv[1];
    // mkdtemp overwrites the six trailing X characters in place, so the string must be writable
    // and keep that ending.
    std::string dir = (std::filesystem::temp_directory_path() / "tabrix-bench-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    if (bench::Selected(kLogScenario, "DEBUG")) {
        fprintf(stderr, "%s\n", kLogScenario.c_str());
        LogBench(dir);
    }
    if (bench::Selected(kPostScenario, "1000 in flight")) {
        fprintf(stderr, "%s\n", kPostScenario.c_str());
        PostBench();
    }
    std::error_code ignored;
    // The error_code overload does not throw, so a folder that cannot be removed leaves the exit
    // code at 0. LogBench's log object is already destroyed here.
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
