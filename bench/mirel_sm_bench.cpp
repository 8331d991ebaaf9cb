// The shared-memory transport between two processes: a listener process
// (rendezvous, one receiver thread, echoing every record into the client's
// server ring) and this process as its clients.
//
//   shared memory round trip   one 8-byte record client ring -> listener ->
//                              server ring -> client, one at a time: p50 and
//                              p99; the floor is a futex ping-pong between
//                              two processes over one shared mapping
//   shared memory 4000 B       records of 4000 bytes sent as fast as the
//                              rings take them and echoed back, with 1 and
//                              with 32 connections on the one receiver
//                              thread: records per second, round trip
//
// Rings of 1024 slots (4 MB each) keep 32 connections within a small
// /dev/shm; the slot count does not enter the per-record path.
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "library.h"
#include "sharedmem_peers.h"

namespace {

constexpr unsigned kSlots = 1024;
constexpr const char* kRoundTrip = "shared memory round trip 8 B";
constexpr const char* kStream = "shared memory 4000 B";

// The listener's process: serves until its parent asks it to end (SIGTERM),
// then removes its objects.
[[noreturn]] void RunListener(int port, int ready) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);  // before any thread starts
    MirelApiInit();
    {
        smtest::EchoListener listener(false);
        const char ok = listener.Start(port, 1, kSlots) ? 1 : 0;
        if (::write(ready, &ok, 1) != 1 || ok == 0) {
            ::_exit(1);
        }
        int signal = 0;
        sigwait(&term, &signal);
    }
    ::_exit(0);
}

// A client that counts the echoes it gets.
class Counting : public smtest::RecordingClient {
public:
    Counting() : smtest::RecordingClient(false) {}
    ~Counting() override { Disconnect(); }
    void ProcessServerData(int, const void*, int) override { echoes.fetch_add(1, std::memory_order_release); }
    std::atomic<long> echoes{0};
};

void WaitForEchoes(Counting& client, long count) {
    while (client.echoes.load(std::memory_order_acquire) < count) {
        std::this_thread::yield();
    }
}

void RoundTrip(int port) {
    Counting client;
    if (client.Connect(port, kSlots) == 0) {
        bench::Report(kRoundTrip, "idle", "project", "p50 us", NAN, "connect failed");
        return;
    }
    const char record[8] = {};
    const long warmup = bench::RequestWarmup();
    const long count = bench::RequestCount();
    bench::Samples samples;
    samples.reserve(static_cast<size_t>(count));
    for (long i = 0; i < warmup + count; ++i) {
        const int64_t start = bench::NowNs();
        while (client.Send(SM_REC_DESTROY_TRANSACTION, record, sizeof record) == -2) {
        }
        WaitForEchoes(client, i + 1);
        if (i >= warmup) {
            samples.add(bench::NowNs() - start);
        }
    }
    bench::Report(kRoundTrip, "idle", "project", "p50 us", samples.percentileUs(50));
    bench::Report(kRoundTrip, "idle", "project", "p99 us", samples.percentileUs(99));
}

void Stream(int port, int connections) {
    const std::string variant =
        std::to_string(connections) + (connections == 1 ? " connection" : " connections");
    std::vector<std::unique_ptr<Counting>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<Counting>());
        if (clients.back()->Connect(port, kSlots) == 0) {
            bench::Report(kStream, variant, "project", "records/s", NAN, "connect failed");
            return;
        }
    }
    const std::vector<char> record(SM_RECORD_MAX_BYTES, 'r');
    const long perClient = std::max(100L, bench::Scaled(200000) / connections);
    const int64_t start = bench::NowNs();
    for (long sent = 0; sent < perClient; ++sent) {
        for (auto& client : clients) {
            while (client->Send(SM_REC_SUBMIT, record.data(), SM_RECORD_MAX_BYTES) == -2) {
                std::this_thread::yield();
            }
        }
    }
    for (auto& client : clients) {
        WaitForEchoes(*client, perClient);
    }
    const double seconds = bench::Seconds(bench::NowNs() - start);
    bench::Report(kStream, variant, "project", "records/s",
                  static_cast<double>(perClient * connections) / seconds);
}

// Two processes pass one word back and forth through a shared mapping,
// each sleeping in the kernel until its turn.
void FutexFloor() {
    auto* words = static_cast<std::atomic<uint32_t>*>(
        ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (words == MAP_FAILED) {
        return;
    }
    new (&words[0]) std::atomic<uint32_t>(0);
    new (&words[1]) std::atomic<uint32_t>(0);
    auto wait = [](std::atomic<uint32_t>& word) {
        uint32_t expected = 1;
        while (!word.compare_exchange_strong(expected, 0)) {
            ::syscall(SYS_futex, &word, FUTEX_WAIT, 0, nullptr, nullptr, 0);
            expected = 1;
        }
    };
    auto set = [](std::atomic<uint32_t>& word) {
        word.store(1);
        ::syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    };
    const long warmup = bench::RequestWarmup();
    const long count = bench::RequestCount();
    const pid_t child = ::fork();
    if (child == 0) {
        for (long i = 0; i < warmup + count; ++i) {
            wait(words[0]);
            set(words[1]);
        }
        ::_exit(0);
    }
    bench::Samples samples;
    samples.reserve(static_cast<size_t>(count));
    for (long i = 0; i < warmup + count; ++i) {
        const int64_t start = bench::NowNs();
        set(words[0]);
        wait(words[1]);
        if (i >= warmup) {
            samples.add(bench::NowNs() - start);
        }
    }
    ::waitpid(child, nullptr, 0);
    ::munmap(words, 64);
    bench::Report(kRoundTrip, "", "floor", "p50 us", samples.percentileUs(50),
                  "futex ping-pong of 2 processes");
    bench::Report(kRoundTrip, "", "floor", "p99 us", samples.percentileUs(99),
                  "futex ping-pong of 2 processes");
}

// A listener process for each scenario, so that the connections of one
// (which its listener drops only after their keep-alive time-out) do not
// count on the receiver thread of the next.
struct Listener {
    pid_t pid = -1;
    int port = 0;
};

bool StartListener(Listener& listener, int port) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return false;
    }
    listener.port = port;
    listener.pid = ::fork();
    if (listener.pid == 0) {
        RunListener(port, ready[1]);
    }
    char ok = 0;
    const bool started = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    return started;
}

}  // namespace

int main() {
    // Processes first, threads after: the floor and the listeners fork.
    FutexFloor();
    Listener listeners[3];
    bool started = true;
    for (int i = 0; i < 3; ++i) {
        started = StartListener(listeners[i], smtest::TestPort() + i) && started;
    }
    if (started) {
        MirelApiInit();
        std::fprintf(stderr, "round trip\n");
        RoundTrip(listeners[0].port);
        std::fprintf(stderr, "stream, 1 connection\n");
        Stream(listeners[1].port, 1);
        std::fprintf(stderr, "stream, 32 connections\n");
        Stream(listeners[2].port, 32);
    } else {
        std::fprintf(stderr, "a listener did not start\n");
    }
    for (Listener& listener : listeners) {
        if (listener.pid > 0) {
            ::kill(listener.pid, SIGTERM);
            ::waitpid(listener.pid, nullptr, 0);
        }
    }
    return started ? 0 : 1;
}
