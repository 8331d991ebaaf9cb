// The submit round trip of MirelApi through shared memory and through TCP on
// 127.0.0.1, in the same run and through the public interface only: client
// submit -> listener onSubmitRequest -> submitResponse (the request's 64
// bytes echoed) -> client onSubmitResponse, one request outstanding:
// p50, p99 and p99.9. Listener and client live in this process for both
// transports, so the two differ by their transport alone.
//
//     mirel_submit_bench [filter]   (results as CSV rows on standard output)
#include <unistd.h>

#include <atomic>
#include <string>

#include "bench_util.h"
#include "event_manager_base.h"
#include "mirelapi/mirelapi.h"

namespace {

using bench::NowNs;
using bench::Report;

constexpr const char* kScenario = "submit round trip 64 B";
constexpr size_t kSize = 64;
// Counted in nominal 10 ms sleeps by WaitUp, so it gives 2000 polls; the real limit is somewhat
// longer because usleep may oversleep.
constexpr int kSetupMs = 20000;

// The listener's side echoes every submit; the client's counts the answers.
// Every other callback is ignored.
class Events : public EventManagerBase {
public:
    // Any status other than up clears the flag again, so it shows the latest state and not merely
    // that a connection once existed.
    void onConnectionStatus(int status, int) override { up = status == MIRELAPI_STATUS_UP; }
    void onSubmitRequest(int conn, int tid, const char*, int dataType, const char* data, int bytes,
                         int) override {
        // Answers from inside the callback with the request's own data pointer and length. The
        // listener pointer must be filled in before a client can submit; both set-ups do so by
        // creating the listener before they connect.
        listener->submitResponse(conn, tid, MIRELAPI_OK, dataType, data, bytes, 0, "", "");
    }
    void onSubmitResponse(int, int, int, const char*, int bytes, int, const char*, const char*,
                          int) override {
        // Stored before the count goes up, so a thread that sees the new count also sees the size
        // belonging to that reply.
        lastReplyBytes = bytes;
        responses.fetch_add(1);
        // One wake-up is enough because Measure is the only waiter.
        responses.notify_one();
    }

    CMirelApiListener* listener = nullptr;
    std::atomic<bool> up{false};
    std::atomic<long> responses{0};
    std::atomic<int> lastReplyBytes{0};
};

bool WaitUp(Events& events) {
    for (int ms = 0; ms < kSetupMs && !events.up; ms += 10) {
        usleep(10000);
    }
    // Read once more, so a connection that comes up during the last sleep still counts.
    return events.up;
}

// Needs a connected api and an Events object that has counted no responses yet, since the loop
// compares the count with its own index from zero.
void Measure(const std::string& variant, CMirelApi* api, Events& events) {
    int tid = 0;
    if (api->createTransaction(&tid, 0) != MIRELAPI_OK) {
        Report(kScenario, variant, "project", "p50 us", NAN, "set-up failed");
        return;
    }
    const auto payloads = bench::Payloads(kSize);
    const long warmup = bench::RequestWarmup();
    const long count = bench::RequestCount();
    bench::Samples samples;
    samples.reserve(static_cast<size_t>(count));
    // Warm-up and measured requests share one index, which keeps it in step with the running
    // response count.
    for (long i = 0; i < warmup + count; ++i) {
        const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
        const int64_t start = NowNs();
        if (api->submit(tid, "BENCH", MIRELAPI_BINARY, p.data(), static_cast<int>(p.size())) != MIRELAPI_OK) {
            Report(kScenario, variant, "project", "p50 us", NAN, "submit failed");
            return;
        }
        // Request i is answered once the count reaches i + 1: for i = 0, seen = 0 waits and seen =
        // 1 leaves. The wait returns at once if the count has already moved past seen, so a reply
        // arriving between load and wait is not missed.
        for (long seen = events.responses.load(); seen <= i; seen = events.responses.load()) {
            events.responses.wait(seen);
        }
        if (i >= warmup) {
            samples.add(NowNs() - start);
        }
    }
    // Checked after the loop to keep it out of the timed section; it looks at the last reply's
    // size.
    if (events.lastReplyBytes != static_cast<int>(kSize)) {
        bench::Fail("a reply of the wrong size");
    }
    Report(kScenario, variant, "project", "p50 us", samples.percentileUs(50));
    Report(kScenario, variant, "project", "p99 us", samples.percentileUs(99));
    Report(kScenario, variant, "project", "p99.9 us", samples.percentileUs(99.9));
}

void SharedMemory() {
    if (!bench::Selected(kScenario, "shared memory")) {
        return;
    }
    // Both event objects are declared ahead of the API and listener pointers' use and outlive the
    // destroy calls below, so callbacks keep a valid target.
    Events server;
    Events client;
    CMirelApi* api = nullptr;
    // The port only names the rendezvous's objects.
    const int port = 30000 + static_cast<int>(::getpid() % 30000);
    // The chain stops at the first failure, leaving later pointers null, which is what the
    // clean-up tests rely on.
    if (MirelApi_CreateListenerSM(1, &server, &server.listener) != MIRELAPI_OK ||
        server.listener->startTCPListening(port, 7) != MIRELAPI_OK ||
        MirelApi_CreateAPIEx(0, &client, "localhost", &api) != MIRELAPI_OK ||
        api->connectService("127.0.0.1", port, 1) != MIRELAPI_OK || !WaitUp(client)) {
        Report(kScenario, "shared memory", "project", "p50 us", NAN, "set-up failed");
    } else {
        Measure("shared memory", api, client);
    }
    if (api != nullptr) {
        MirelApi_DestroyAPI(api);
    }
    if (server.listener != nullptr) {
        MirelApi_DestroyListener(server.listener);
    }
}

void Tcp() {
    if (!bench::Selected(kScenario, "tcp")) {
        return;
    }
    Events server;
    Events client;
    CMirelApi* api = nullptr;
    int serverPool = -1;
    int clientPool = -1;
    const int port = bench::FreeTcpPort();
    // Listener and client each get a pool of their own, so the two sides' work is not queued on a
    // shared one.
    if (MirelApi_CreateThreadPool(1, &serverPool) != MIRELAPI_OK ||
        MirelApi_CreateListener(serverPool, &server, &server.listener) != MIRELAPI_OK ||
        server.listener->startTCPListening(port, 7) != MIRELAPI_OK ||
        MirelApi_CreateThreadPool(1, &clientPool) != MIRELAPI_OK ||
        MirelApi_CreateAPI(clientPool, &client, &api) != MIRELAPI_OK ||
        api->connectService("127.0.0.1", port, 1) != MIRELAPI_OK || !WaitUp(client)) {
        Report(kScenario, "tcp", "project", "p50 us", NAN, "set-up failed");
    } else {
        Measure("tcp", api, client);
    }
    if (api != nullptr) {
        MirelApi_DestroyAPI(api);
    }
    if (server.listener != nullptr) {
        MirelApi_DestroyListener(server.listener);
    }
    // The pools go last, after the API and the listener that were created on them.
    MirelApi_DestroyThreadPool(clientPool);
    MirelApi_DestroyThreadPool(serverPool);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        // Must be set before the scenarios run, as each consults the filter first.
        bench::RunFilter() = argv[1];
    }
    bench::KeepStdoutForResults();
    // Tears down its listener and client before returning, so the two transports are measured one
    // after the other.
    SharedMemory();
    Tcp();
    return 0;
}
