// Shared pieces of the side-by-side benchmarks: the clock, latency
// percentiles, the payloads every implementation sends, pacing at a stated
// rate, loopback sockets, and the one result format the suite collects.
//
// Results go to standard output as CSV rows
//     scenario,variant,implementation,metric,value,note
// and progress goes to standard error. scripts/bench.sh gathers the rows of
// every program and prints the table.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double Seconds(int64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

// The sizes and counts of the suite, the same for every implementation.
// BENCH_SCALE (a factor, 1 unless set) shrinks or grows every count, for a
// quick look or a steadier figure.
inline long Scaled(long count) {
    const char* text = getenv("BENCH_SCALE");
    const double scale = text != nullptr ? atof(text) : 1.0;
    return std::max(100L, static_cast<long>(static_cast<double>(count) * (scale > 0 ? scale : 1.0)));
}

inline constexpr size_t kRequestSizes[] = {64, 1024};
inline long RequestWarmup() {
    return Scaled(2000);
}
// Enough samples for a p99.9 carried by 100 of them.
inline constexpr long kTailSamples = 100000;
inline long RequestCount() {
    return Scaled(kTailSamples);
}

inline constexpr size_t kStreamSizes[] = {64, 256, 4096};
inline long StreamCount(size_t size) {
    return Scaled(size >= 4096 ? 50000 : 200000);
}

inline constexpr int kFanOutClients = 16;
inline constexpr size_t kFanOutSize = 64;
inline long FanOutCount() {
    return Scaled(20000);
}  // per client

inline constexpr size_t kBusSize = 100;
inline constexpr double kBusRate = 50000;  // messages per second, published
inline long BusCount() {
    return Scaled(100000);
}
inline constexpr int kBusReceivers[] = {1, 4};
// The unpaced runs: as many messages as the sender publishes as fast as it
// can, so that a receiver that falls behind shows it in losses.
inline long BusCeilingCount() {
    return Scaled(1000000);
}
// How long an unpaced run may take to deliver, at the slowest receive rate
// worth a figure.
inline constexpr int kBusCeilingDrainMs = 30000;
// Scenario names, the keys on which the table lines figures up.
inline std::string RequestScenario(size_t size) {
    return "request/response " + std::to_string(size) + " B";
}
inline std::string StreamScenario(size_t size) {
    return "stream " + std::to_string(size) + " B";
}
inline std::string FanOutScenario() {
    return "fan-out " + std::to_string(kFanOutClients) + " x " + std::to_string(kFanOutSize) + " B";
}

// Pipelined request/response: K requests outstanding on one connection
// (one transaction), answers per second; and streaming from T producer
// threads on one connection, messages per second.
inline constexpr size_t kPipelineSizes[] = {64, 1024};
inline constexpr int kPipelineDepths[] = {1, 16, 128, 1024};
inline long PipelineCount(int depth) {
    return Scaled(depth == 1 ? 20000 : 200000);
}
inline std::string PipelineScenario(size_t size, int depth) {
    return "pipelined " + std::to_string(size) + " B K=" + std::to_string(depth);
}
inline constexpr int kProducerThreads[] = {1, 4, 8, 16};
inline long ProducerCount(size_t size) {
    return Scaled(size >= 1024 ? 100000 : 400000);
}
inline std::string ProducersScenario(size_t size, int producers) {
    return "stream " + std::to_string(size) + " B from T=" + std::to_string(producers);
}

// How long a bus receiver may still take, after the last publish, to deliver
// what it lost.
inline constexpr int kBusDrainMs = 5000;

// Latency samples in nanoseconds; percentiles by nearest rank, in µs.
class Samples {
public:
    void reserve(size_t n) { ns_.reserve(n); }
    void add(int64_t ns) { ns_.push_back(ns); }
    void append(const Samples& other) { ns_.insert(ns_.end(), other.ns_.begin(), other.ns_.end()); }
    size_t size() const { return ns_.size(); }
    double percentileUs(double p) {
        if (ns_.empty()) {
            return NAN;
        }
        if (!sorted_) {
            std::sort(ns_.begin(), ns_.end());
            sorted_ = true;
        }
        size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(ns_.size())));
        rank = std::clamp<size_t>(rank, 1, ns_.size());
        return static_cast<double>(ns_[rank - 1]) / 1000.0;
    }

private:
    std::vector<int64_t> ns_;
    bool sorted_ = false;
};

// Market-data-like payloads: a few changing numbers in a fixed layout, so
// that compression has the kind of text it meets in practice. Every
// implementation sends the same payloads.
inline std::vector<std::string> Payloads(size_t size, int count = 64) {
    std::mt19937 random(11);
    std::vector<std::string> payloads;
    for (int i = 0; i < count; ++i) {
        std::string p;
        while (p.size() < size) {
            p += "SYM" + std::to_string(i) + " bid=" + std::to_string(100 + random() % 50) + "." +
                 std::to_string(random() % 100) + " ask=" + std::to_string(100 + random() % 50) +
                 " qty=" + std::to_string(random() % 10000) + ";";
        }
        p.resize(size);
        payloads.push_back(p);
    }
    return payloads;
}

// A message stamped for the streaming and bus scenarios: its index and the
// moment it was sent live in the first 16 bytes of the payload. Every
// payload of these scenarios is at least 64 bytes long.
struct Stamp {
    uint64_t index;
    int64_t sentNs;
};
static_assert(sizeof(Stamp) == 16);

inline void WriteStamp(char* payload, uint64_t index, int64_t sentNs) {
    const Stamp s{index, sentNs};
    memcpy(payload, &s, sizeof s);
}

inline Stamp ReadStamp(const void* payload) {
    Stamp s;
    memcpy(&s, payload, sizeof s);
    return s;
}

// Releases message i at start + i / rate. It spins, because the gaps are a
// few microseconds, but yields the CPU on every turn of the spin: the
// scheduler often wakes a receiving thread on the CPU the publisher spins on,
// and a pure spin would keep that thread waiting for the rest of the
// publisher's time slice (milliseconds), which the figures would then count
// as the library's latency.
class Pacer {
public:
    // A rate of 0 releases every message at once (an unpaced run).
    explicit Pacer(double ratePerSecond)
        : intervalNs_(ratePerSecond > 0 ? 1e9 / ratePerSecond : 0), startNs_(NowNs()) {}
    void waitTurn(long i) const {
        if (intervalNs_ == 0) {
            return;
        }
        const int64_t due = startNs_ + static_cast<int64_t>(intervalNs_ * static_cast<double>(i));
        while (NowNs() < due) {
            sched_yield();
        }
    }
    int64_t startNs() const { return startNs_; }

private:
    double intervalNs_;
    int64_t startNs_;
};

// A program's runs may be narrowed to those whose "scenario, variant" text
// contains the program's argument, for profiling one of them.
inline std::string& RunFilter() {
    static std::string filter;
    return filter;
}

inline bool Selected(const std::string& scenario, const std::string& variant) {
    return (scenario + ", " + variant).find(RunFilter()) != std::string::npos;
}

// Where the result rows go: standard output as the program found it. A
// program whose libraries print on standard output calls
// KeepStdoutForResults() first, which sends everything else written there
// to standard error.
inline FILE*& ResultStream() {
    static FILE* stream = stdout;
    return stream;
}

inline void KeepStdoutForResults() {
    fflush(stdout);
    const int results = dup(STDOUT_FILENO);
    FILE* stream = results >= 0 ? fdopen(results, "w") : nullptr;
    if (stream != nullptr && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
        ResultStream() = stream;
    }
}

// One result row. Non-finite values become an empty field.
inline void Report(const std::string& scenario, const std::string& variant, const std::string& impl,
                   const std::string& metric, double value, const std::string& note = "") {
    FILE* out = ResultStream();
    if (std::isfinite(value)) {
        fprintf(out, "%s,%s,%s,%s,%.6g,%s\n", scenario.c_str(), variant.c_str(), impl.c_str(), metric.c_str(),
                value, note.c_str());
    } else {
        fprintf(out, "%s,%s,%s,%s,,%s\n", scenario.c_str(), variant.c_str(), impl.c_str(), metric.c_str(),
                note.c_str());
    }
    fflush(out);
}

[[noreturn]] inline void Fail(const char* what) {
    fprintf(stderr, "bench: %s\n", what);
    exit(1);
}

// Loopback TCP helpers for the raw floors and for finding a port.
inline sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline int ListenLoopback(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        Fail("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A port that was free a moment ago, for libraries that take a port number
// rather than a bound socket.
inline int FreeTcpPort() {
    int port = 0;
    close(ListenLoopback(&port));
    return port;
}

inline int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Fail("cannot connect to 127.0.0.1");
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

inline int AcceptNoDelay(int listenFd) {
    const int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0) {
        Fail("accept failed");
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

inline bool SendAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

inline bool ReceiveAll(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// A random administratively scoped group and port, so that runs do not see
// each other's datagrams.
struct Group {
    std::string address;
    int port;
};

inline Group RandomGroup() {
    static std::mt19937 random(std::random_device{}());
    return {"239.255." + std::to_string(1 + random() % 254) + "." + std::to_string(1 + random() % 254),
            static_cast<int>(20000 + random() % 30000)};
}

// Waits until pred() holds or timeoutMs pass; true when it held.
template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs) {
    const int64_t end = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    while (!pred()) {
        if (NowNs() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace bench
