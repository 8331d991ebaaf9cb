// The Java bridge against MirelApi used directly from C++, in one run: submit
// calls per second from 1, 2, 4 and 8 threads on one and on four API objects,
// and onSubscribeData callbacks per second for a burst of 100-byte items.
// This program serves both sides from a MirelApi listener of its own on
// 127.0.0.1, measures the C++ figures itself (the "floor" column), then runs
// the Java side (JniBench, on a JVM that loads the bridge) against the same
// listener and passes its rows on as this project's figures.
//
//     mirel_jni_bench
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "mirelapi/mirelapi.h"
#include "event_manager_base.h"

namespace {

constexpr int kThreadCounts[] = {1, 2, 4, 8};
constexpr int kApiCounts[] = {1, 4};
constexpr int kItemBytes = 100;  // with the text's NUL
constexpr const char* kFloorNote = "the same from C++ (MirelApi directly)";

long SubmitCount() {
    return bench::Scaled(200000);
}
long FloodCount() {
    return bench::Scaled(200000);
}

std::string SubmitScenario(int threads, int apis) {
    return "Java submit " + std::to_string(threads) + (threads == 1 ? " thread on " : " threads on ") +
           std::to_string(apis) + (apis == 1 ? " api" : " apis");
}
const char* kCallbackScenario = "Java onSubscribeData 100 B";


// The listener: takes submits, and answers each subscription with a burst
// of floodCount items sent from a thread of its own.
class Server : public EventManagerBase {
public:
    CMirelApiListener* listener = nullptr;
    long floodCount = 0;

    Server() : m_flooder([this] { Flood(); }) {}
    ~Server() override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_flooder.join();
    }

    void onSubscribeRequest(int conn, int SID, const char*, int, const char*, int, int) override {
        listener->subscribeResponse(conn, SID, 1, MIRELAPI_ASCII, nullptr, 0, 1, "", "Request solved");
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_pending.push_back({conn, SID});
        }
        m_wake.notify_all();
    }

private:
    void Flood() {
        const std::string item(kItemBytes - 1, 'x');
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_pending.empty(); });
            if (m_stop) {
                return;
            }
            const auto [conn, SID] = m_pending.front();
            m_pending.pop_front();
            lock.unlock();
            for (long i = 0; i < floodCount; ++i) {
                listener->notifyData(conn, SID, "Flood", MIRELAPI_ASCII, item.c_str(), kItemBytes);
            }
            lock.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::pair<int, int>> m_pending;
    bool m_stop = false;
    std::thread m_flooder;
};

// A client API object that counts its connection and its data items.
class Client : public EventManagerBase {
public:
    std::atomic<bool> up{false};
    std::atomic<long> items{0};
    std::atomic<int64_t> firstNs{0};
    std::atomic<int64_t> lastNs{0};

    void onConnectionStatus(int status, int) override { up = status == MIRELAPI_STATUS_UP; }
    void onSubscribeData(int, const char*, int, const char*, int, int) override {
        const int64_t now = bench::NowNs();
        if (items.fetch_add(1) == 0) {
            firstNs = now;
        }
        lastNs = now;
    }
};

struct Connected {
    Client events;
    CMirelApi* api = nullptr;
};

// Connects count API objects on the pool; false when one does not come up.
bool ConnectAll(int pool, int port, std::vector<std::unique_ptr<Connected>>& clients, int count) {
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<Connected>();
        if (MirelApi_CreateAPI(pool, &client->events, &client->api) != 1 ||
            client->api->connectService("127.0.0.1", port, i) != 1 ||
            !bench::WaitFor([&] { return client->events.up.load(); }, 20000)) {
            return false;
        }
        clients.push_back(std::move(client));
    }
    return true;
}

void DestroyAll(std::vector<std::unique_ptr<Connected>>& clients) {
    for (auto& client : clients) {
        client->api->disconnect();
        MirelApi_DestroyAPI(client->api);
    }
    clients.clear();
}

// calls submits from threads threads spread over the objects; calls per second.
double SubmitRate(std::vector<std::unique_ptr<Connected>>& clients, int threads, long calls) {
    const std::string text(kItemBytes - 1, 's');
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    const long each = calls / threads;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            CMirelApi* api = clients[static_cast<size_t>(t) % clients.size()]->api;
            int TID = 0;
            api->createTransaction(&TID, t);
            ++ready;
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (long i = 0; i < each; ++i) {
                api->submit(TID, "Bench", MIRELAPI_ASCII, text.c_str(), kItemBytes);
            }
        });
    }
    bench::WaitFor([&] { return ready.load() == threads; }, 20000);
    const int64_t start = bench::NowNs();
    go = true;
    for (std::thread& worker : workers) {
        worker.join();
    }
    return static_cast<double>(each * threads) / bench::Seconds(bench::NowNs() - start);
}

double CallbackRate(Server& server, int pool, int port, long count) {
    std::vector<std::unique_ptr<Connected>> clients;
    if (!ConnectAll(pool, port, clients, 1)) {
        bench::Fail("the C++ client does not connect");
    }
    server.floodCount = count;
    Client& events = clients[0]->events;
    int SID = 0;
    clients[0]->api->subscribe(&SID, "Flood", MIRELAPI_ASCII, "x", 2, 0);
    const bool all = bench::WaitFor([&] { return events.items.load() >= count; }, 120000);
    const double rate =
        all ? static_cast<double>(count - 1) / bench::Seconds(events.lastNs - events.firstNs) : NAN;
    DestroyAll(clients);
    return rate;
}

// Runs the Java side and passes its rows on; false when it failed.
bool RunJava(int port) {
    const std::string command = std::string(MIREL_JAVA) + " -Djava.library.path=" + MIREL_JNI_DIR + " -cp " +
                                MIREL_JAVA_CLASSPATH + " JniBench " + MIREL_LIBRARY_DIR + " " +
                                std::to_string(port) + " " + std::to_string(SubmitCount()) + " " +
                                std::to_string(FloodCount());
    FILE* java = popen(command.c_str(), "r");
    if (java == nullptr) {
        return false;
    }
    char line[512];
    while (fgets(line, sizeof line, java) != nullptr) {
        fputs(line, bench::ResultStream());
    }
    fflush(bench::ResultStream());
    return pclose(java) == 0;
}

}  // namespace

int main() {
    int pool = -1;
    if (MirelApi_CreateThreadPool(4, &pool) != 1) {
        bench::Fail("cannot create the thread pool");
    }
    Server server;
    if (MirelApi_CreateListener(pool, &server, &server.listener) != 1) {
        bench::Fail("cannot create the listener");
    }
    const int port = bench::FreeTcpPort();
    if (server.listener->startTCPListening(port, 1) != 1) {
        bench::Fail("cannot listen");
    }

    for (int apis : kApiCounts) {
        std::vector<std::unique_ptr<Connected>> clients;
        if (!ConnectAll(pool, port, clients, apis)) {
            bench::Fail("the C++ clients do not connect");
        }
        SubmitRate(clients, 1, SubmitCount() / 10);  // warm-up
        for (int threads : kThreadCounts) {
            fprintf(stderr, "C++ submit, %d threads on %d api objects\n", threads, apis);
            bench::Report(SubmitScenario(threads, apis), "", "floor", "msg/s",
                          SubmitRate(clients, threads, SubmitCount()), kFloorNote);
        }
        DestroyAll(clients);
    }
    fprintf(stderr, "C++ onSubscribeData\n");
    bench::Report(kCallbackScenario, "", "floor", "msg/s", CallbackRate(server, pool, port, FloodCount()),
                  kFloorNote);

    fprintf(stderr, "Java side\n");
    server.floodCount = FloodCount();
    const bool javaRan = RunJava(port);

    server.listener->stopListening();
    MirelApi_DestroyListener(server.listener);
    MirelApi_DestroyThreadPool(pool);
    if (!javaRan) {
        bench::Fail("the Java side failed");
    }
    return 0;
}
