// The smallest useful MirelApi client: it connects to 127.0.0.1:port,
// subscribes to "Demo.Quotes" for the key "ACME", prints three updates and
// tears down. Run it against mirel_demo_listener.
//
//     mirel_consumer port
//
// Exit status 0 when three updates arrived within 10 s.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <mirelapi/mirelapi.h>

#include "event_manager_base.h"

namespace {

// Callbacks run on the library's connection thread; main waits on `changed`.
class Quotes : public EventManagerBase {
public:
    std::mutex lock;
    std::condition_variable changed;
    bool up = false;
    bool down = false;
    int updates = 0;

    void onConnectionStatus(int status, int) override {
        std::lock_guard<std::mutex> guard(lock);
        (status == MIRELAPI_STATUS_UP ? up : down) = true;
        changed.notify_all();
    }
    void onSubscribeData(int SID, const char* className, int, const char* data, int bytes, int) override {
        std::printf("SID %d %s: %.*s\n", SID, className, bytes, data);
        std::fflush(stdout);
        std::lock_guard<std::mutex> guard(lock);
        ++updates;
        changed.notify_all();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s port\n", argv[0]);
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);

    Quotes quotes;
    int pool = -1;
    CMirelApi* api = nullptr;
    if (MirelApi_CreateThreadPool(1, &pool) != MIRELAPI_OK) {
        return 1;
    }
    bool ok = MirelApi_CreateAPI(pool, &quotes, &api) == MIRELAPI_OK &&
              api->connectService("127.0.0.1", std::atoi(argv[1]), 0) == MIRELAPI_OK;
    {
        std::unique_lock<std::mutex> guard(quotes.lock);
        ok = ok && quotes.changed.wait_until(guard, deadline, [&] { return quotes.up || quotes.down; }) &&
             quotes.up;
    }
    int SID = -1;
    ok = ok && api->subscribe(&SID, "Demo.Quotes", MIRELAPI_ASCII, "ACME", 4, 0) == MIRELAPI_OK;
    {
        std::unique_lock<std::mutex> guard(quotes.lock);
        ok = ok && quotes.changed.wait_until(guard, deadline, [&] { return quotes.updates >= 3; });
    }

    if (api != nullptr) {
        api->disconnect();
        MirelApi_DestroyAPI(api);
    }
    MirelApi_DestroyThreadPool(pool);
    std::printf(ok ? "three updates arrived\n" : "no three updates within 10 s\n");
    return ok ? 0 : 1;
}
