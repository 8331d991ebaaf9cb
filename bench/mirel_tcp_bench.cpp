// MirelApi over TCP on 127.0.0.1, through its public interface only, with
// the sizes and counts of the suite (bench_util.h):
//   request/response  client submit -> listener onSubmitRequest ->
//                     submitResponse (the request's bytes echoed) -> client
//                     onSubmitResponse, one request outstanding: round-trip
//                     p50, p99 and p99.9;
//   stream            listener notifyData -> client onSubscribeData on one
//                     subscription, plain and with the listener compressing:
//                     messages and MB per second, from the first notifyData
//                     to the last callback;
//   fan-out           one listener notifying 16 subscribed clients in turn,
//                     each client on a connection thread of its own;
//   pipelined         K submits outstanding on one transaction: answers
//                     per second;
//   stream from T     T listener threads calling notifyData on one
//                     subscription of one connection: messages per second.
// Every run has its own thread pools, listener and clients.
//
//     mirel_tcp_bench [filter]   (results as CSV rows on standard output;
//                                 filter: run only the matching scenarios)
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "mirelapi/mirelapi.h"
#include "event_manager_base.h"

namespace {

using bench::NowNs;
using bench::Report;

constexpr const char* kProject = "project";
constexpr const char* kClass = "BENCH";
constexpr int kListenTag = 7;
constexpr int kSetupMs = 20000;
constexpr int kStreamTimeoutMs = 120000;

std::atomic<int> g_errorsShown{0};

void Trace(int, const char* category, const char* text) {
    if (g_errorsShown.fetch_add(1) < 20) {
        fprintf(stderr, "mirel: [%s] %s\n", category != nullptr ? category : "", text != nullptr ? text : "");
    }
}


// The listener's application: echoes every submit and accepts every
// subscription, remembering where to send its data.
class ServerEvents : public EventManagerBase {
public:
    struct Subscription {
        int conn;
        int sid;
    };

    void onSubmitRequest(int conn, int tid, const char*, int dataType, const char* data, int bytes,
                         int) override {
        listener->submitResponse(conn, tid, MIRELAPI_OK, dataType, data, bytes, 0, "", "");
    }
    void onSubscribeRequest(int conn, int sid, const char*, int, const char*, int, int) override {
        listener->subscribeResponse(conn, sid, MIRELAPI_OK, MIRELAPI_BINARY, nullptr, 0, 0, "", "");
        std::lock_guard guard(lock);
        subscriptions.push_back({conn, sid});
    }
    size_t subscriptionCount() {
        std::lock_guard guard(lock);
        return subscriptions.size();
    }

    CMirelApiListener* listener = nullptr;
    std::mutex lock;
    std::vector<Subscription> subscriptions;
};

// A client: counts answers and data.
class ClientEvents : public EventManagerBase {
public:
    void onConnectionStatus(int status, int) override {
        up = status == MIRELAPI_STATUS_UP;
        if (status == MIRELAPI_STATUS_DOWN) {
            refused = true;
        }
    }
    void onSubmitResponse(int, int, int, const char*, int bytes, int, const char*, const char*,
                          int) override {
        lastReplyBytes = bytes;
        responses.fetch_add(1);
        responses.notify_one();
    }
    void onSubscribeResponse(int, int reply, int, const char*, int, int, const char*, const char*,
                             int) override {
        subscribed = reply == MIRELAPI_OK;
    }
    // The time goes first, so that whoever sees the last count sees its time.
    void onSubscribeData(int, const char*, int, const char*, int, int) override {
        lastNs = NowNs();
        received.fetch_add(1);
    }

    std::atomic<bool> up{false};
    std::atomic<bool> refused{false};
    std::atomic<bool> subscribed{false};
    std::atomic<long> responses{0};
    std::atomic<int> lastReplyBytes{0};
    std::atomic<long> received{0};
    std::atomic<int64_t> lastNs{0};
};

// One listener on its own pool and a number of clients on another, each
// client connected (and, when asked, subscribed); torn down in reverse.
class Setup {
public:
    Setup(int clients, int listenerThreads, bool subscribe, bool compressed) {
        if (MirelApi_CreateThreadPool(listenerThreads, &serverPool_) != MIRELAPI_OK ||
            MirelApi_CreateListener(serverPool_, &server_, &listener_) != MIRELAPI_OK) {
            bench::Fail("cannot create a MirelApi listener");
        }
        server_.listener = listener_;
        const int port = bench::FreeTcpPort();
        if (listener_->startTCPListening(port, kListenTag) != MIRELAPI_OK) {
            bench::Fail("cannot start listening on 127.0.0.1");
        }
        if (compressed && listener_->enableCompression() != MIRELAPI_OK) {
            bench::Fail("the listener cannot compress");
        }
        if (MirelApi_CreateThreadPool(clients, &clientPool_) != MIRELAPI_OK) {
            bench::Fail("cannot create a client thread pool");
        }
        for (int c = 0; c < clients; ++c) {
            events_.push_back(std::make_unique<ClientEvents>());
            CMirelApi* api = nullptr;
            if (MirelApi_CreateAPI(clientPool_, events_.back().get(), &api) != MIRELAPI_OK ||
                api->connectService("127.0.0.1", port, c) != MIRELAPI_OK) {
                bench::Fail("cannot connect a MirelApi client");
            }
            apis_.push_back(api);
        }
        // The listener opens its port on a thread of its own, so an early
        // connect may be refused; such a client connects again.
        ready_ = bench::WaitFor(
            [&] {
                bool all = true;
                for (size_t c = 0; c < apis_.size(); ++c) {
                    if (events_[c]->refused.exchange(false)) {
                        apis_[c]->connectService("127.0.0.1", port, static_cast<int>(c));
                    }
                    all = all && events_[c]->up;
                }
                return all;
            },
            kSetupMs);
        if (ready_ && subscribe) {
            for (size_t c = 0; c < apis_.size(); ++c) {
                int sid = 0;
                if (apis_[c]->subscribe(&sid, kClass, MIRELAPI_BINARY, nullptr, 0, 0) != MIRELAPI_OK) {
                    bench::Fail("subscribe failed");
                }
            }
            ready_ = bench::WaitFor(
                [&] {
                    for (auto& e : events_) {
                        if (!e->subscribed) {
                            return false;
                        }
                    }
                    return server_.subscriptionCount() == apis_.size();
                },
                kSetupMs);
        }
        if (!ready_) {
            fprintf(stderr, "mirel: the clients were not ready within %d ms\n", kSetupMs);
        }
    }

    ~Setup() {
        for (CMirelApi* api : apis_) {
            MirelApi_DestroyAPI(api);
        }
        MirelApi_DestroyListener(listener_);
        MirelApi_DestroyThreadPool(clientPool_);
        MirelApi_DestroyThreadPool(serverPool_);
    }

    bool ready() const { return ready_; }
    CMirelApi* api(size_t c) { return apis_[c]; }
    ClientEvents& events(size_t c) { return *events_[c]; }
    CMirelApiListener* listener() { return listener_; }
    std::vector<ServerEvents::Subscription> subscriptions() {
        std::lock_guard guard(server_.lock);
        return server_.subscriptions;
    }

private:
    int serverPool_ = 0;
    int clientPool_ = 0;
    ServerEvents server_;
    CMirelApiListener* listener_ = nullptr;
    std::vector<std::unique_ptr<ClientEvents>> events_;
    std::vector<CMirelApi*> apis_;
    bool ready_ = false;
};

void RunFailed(const std::string& scenario, const std::string& variant, const char* why) {
    Report(scenario, variant, kProject, "msg/s", NAN, why);
}

void RequestResponse(size_t size) {
    const std::string scenario = bench::RequestScenario(size);
    if (!bench::Selected(scenario, "plain")) {
        return;
    }
    fprintf(stderr, "mirel: %s\n", scenario.c_str());
    Setup setup(1, 1, false, false);
    int tid = 0;
    if (!setup.ready() || setup.api(0)->createTransaction(&tid, 0) != MIRELAPI_OK) {
        Report(scenario, "plain", kProject, "p50 us", NAN, "set-up failed");
        return;
    }
    CMirelApi* api = setup.api(0);
    ClientEvents& events = setup.events(0);
    const auto payloads = bench::Payloads(size);
    const long warmup = bench::RequestWarmup();
    const long count = bench::RequestCount();
    bench::Samples samples;
    samples.reserve(static_cast<size_t>(count));
    for (long i = 0; i < warmup + count; ++i) {
        const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
        const int64_t start = NowNs();
        if (api->submit(tid, kClass, MIRELAPI_BINARY, p.data(), static_cast<int>(p.size())) != MIRELAPI_OK) {
            Report(scenario, "plain", kProject, "p50 us", NAN, "submit failed");
            return;
        }
        // One outstanding: wait for this request's answer.
        for (long seen = events.responses.load(); seen <= i; seen = events.responses.load()) {
            events.responses.wait(seen);
        }
        if (i >= warmup) {
            samples.add(NowNs() - start);
        }
    }
    if (events.lastReplyBytes != static_cast<int>(size)) {
        bench::Fail("a MirelApi reply of the wrong size");
    }
    Report(scenario, "plain", kProject, "p50 us", samples.percentileUs(50));
    Report(scenario, "plain", kProject, "p99 us", samples.percentileUs(99));
    Report(scenario, "plain", kProject, "p99.9 us", samples.percentileUs(99.9),
           static_cast<long>(samples.size()) < bench::kTailSamples
               ? "p99.9 from " + std::to_string(samples.size()) + " samples"
               : "");
}

// depth requests outstanding on one transaction: a new submit as soon as
// an answer makes room; answers per second from the first submit to the
// last answer.
void Pipelined(size_t size, int depth) {
    const std::string scenario = bench::PipelineScenario(size, depth);
    if (!bench::Selected(scenario, "plain")) {
        return;
    }
    fprintf(stderr, "mirel: %s\n", scenario.c_str());
    Setup setup(1, 1, false, false);
    int tid = 0;
    if (!setup.ready() || setup.api(0)->createTransaction(&tid, 0) != MIRELAPI_OK) {
        RunFailed(scenario, "plain", "set-up failed");
        return;
    }
    CMirelApi* api = setup.api(0);
    ClientEvents& events = setup.events(0);
    const auto payloads = bench::Payloads(size);
    const long count = bench::PipelineCount(depth);
    const int64_t start = NowNs();
    for (long i = 0; i < count; ++i) {
        for (long seen = events.responses.load(); i - seen >= depth; seen = events.responses.load()) {
            events.responses.wait(seen);
        }
        const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
        if (api->submit(tid, kClass, MIRELAPI_BINARY, p.data(), static_cast<int>(p.size())) != MIRELAPI_OK) {
            RunFailed(scenario, "plain", "submit failed");
            return;
        }
    }
    const bool complete = bench::WaitFor([&] { return events.responses.load() >= count; }, kStreamTimeoutMs);
    const double rate = static_cast<double>(events.responses.load()) / bench::Seconds(NowNs() - start);
    Report(scenario, "plain", kProject, "msg/s", rate, complete ? "" : "incomplete");
}

// count messages to every subscription of the set-up, in turn.
void Stream(const std::string& scenario, int clients, size_t size, long count, bool compressed,
            int producers = 1) {
    const std::string variant = compressed ? "compressed" : "plain";
    if (!bench::Selected(scenario, variant)) {
        return;
    }
    fprintf(stderr, "mirel: %s, %s\n", scenario.c_str(), variant.c_str());
    Setup setup(clients, clients > 1 ? 4 : 1, true, compressed);
    if (!setup.ready()) {
        RunFailed(scenario, variant, "set-up failed");
        return;
    }
    const auto subscriptions = setup.subscriptions();
    CMirelApiListener* listener = setup.listener();
    auto payloads = bench::Payloads(size);
    // Each producer thread sends its share of the messages to every
    // subscription in turn.
    std::atomic<bool> failed{false};
    auto produce = [&](long first, long end) {
        for (long i = first; i < end && !failed; ++i) {
            const std::string& p = payloads[static_cast<size_t>(i) % payloads.size()];
            for (const auto& s : subscriptions) {
                if (listener->notifyData(s.conn, s.sid, kClass, MIRELAPI_BINARY, p.data(),
                                         static_cast<int>(p.size())) != MIRELAPI_OK) {
                    failed = true;
                }
            }
        }
    };
    const int64_t start = NowNs();
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t) {
        threads.emplace_back(produce, count * t / producers, count * (t + 1) / producers);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    if (failed) {
        RunFailed(scenario, variant, "notifyData failed");
        return;
    }
    const bool complete = bench::WaitFor(
        [&] {
            for (int c = 0; c < clients; ++c) {
                if (setup.events(static_cast<size_t>(c)).received < count) {
                    return false;
                }
            }
            return true;
        },
        kStreamTimeoutMs);
    double delivered = 0;
    int64_t end = start;
    for (int c = 0; c < clients; ++c) {
        ClientEvents& e = setup.events(static_cast<size_t>(c));
        delivered += static_cast<double>(std::min(e.received.load(), count));
        end = std::max(end, e.lastNs.load());
    }
    if (!complete) {
        end = NowNs();
    }
    const std::string note = complete ? "" : "incomplete";
    const double rate = delivered / bench::Seconds(end - start);
    Report(scenario, variant, kProject, "msg/s", rate, note);
    Report(scenario, variant, kProject, "MB/s", rate * static_cast<double>(size) / 1e6, note);
}

}  // namespace

int main(int argc, char** argv) {
    bench::KeepStdoutForResults();
    if (argc > 1) {
        bench::RunFilter() = argv[1];
    }
    MirelApi_SetTraceFunction(Trace);
    MirelApi_SetTraceLevel(MIRELAPI_TRACE_ERROR);
    for (size_t size : bench::kRequestSizes) {
        RequestResponse(size);
    }
    for (size_t size : bench::kStreamSizes) {
        const std::string scenario = bench::StreamScenario(size);
        for (bool compressed : {false, true}) {
            Stream(scenario, 1, size, bench::StreamCount(size), compressed);
        }
    }
    const std::string fanOut = bench::FanOutScenario();
    for (bool compressed : {false, true}) {
        Stream(fanOut, bench::kFanOutClients, bench::kFanOutSize, bench::FanOutCount(), compressed);
    }
    for (size_t size : bench::kPipelineSizes) {
        for (int depth : bench::kPipelineDepths) {
            Pipelined(size, depth);
        }
        for (int producers : bench::kProducerThreads) {
            Stream(bench::ProducersScenario(size, producers), 1, size, bench::ProducerCount(size), false,
                   producers);
        }
    }
    return 0;
}
