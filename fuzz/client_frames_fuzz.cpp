// Fuzz target of the client side's reading and dispatch: one TCP client
// API object on a pool of one connection thread connects to this target
// over 127.0.0.1 for every input, and the whole input (see stream_input.h)
// reaches it as its server's stream. The connection thread reads it with
// its own plain and inflating readers, growing its receive buffer, decodes
// every frame and calls the event manager; once the stream ends it must
// report the connection lost.
//
// Bit 0 of the flags connects as a gateway, with transaction 7 registered,
// so that answers about it find a transaction; otherwise as a service.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "checking_events.h"
#include "mirelapi/mirelapi.h"
#include "peer_io.h"
#include "stream_input.h"
#include "trace_sink.h"

namespace {

constexpr int kGatewayTID = 7;
constexpr const char* kTarget = "client_frames";
constexpr int kTag = 11;

// The library objects, made once per process like an application makes
// them, and destroyed at exit.
struct Client {
    Client() {
        // No installation folder: the library runs with its default settings.
        ::unsetenv("ORVANTA_INSTALLATION_PATH");
        MirelApi_SetTraceFunction(fuzzinput::SinkTrace);
        MirelApi_SetTraceLevel(MIRELAPI_TRACE_DETAILED);
        if (MirelApi_CreateThreadPool(1, &pool) != 1 || MirelApi_CreateAPI(pool, &events, &api) != 1) {
            fuzzinput::GiveUp(kTarget, "cannot create the pool and the API object");
        }
    }
    ~Client() {
        MirelApi_DestroyAPI(api);
        MirelApi_DestroyThreadPool(pool);
    }
    fuzzinput::CheckingEvents events;
    fuzzinput::LoopbackServer server;
    int pool = -1;
    CMirelApi* api = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Client client;

    fuzzinput::StreamInput input;
    if (!fuzzinput::Decode(data, size, &input)) {
        return 0;
    }
    const bool gateway = input.listenerSide;
    const int ups = client.events.ups();
    const int downs = client.events.downs();
    // The object takes a new connection once the loss of the last one is
    // complete, which may be a moment after its report.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(fuzzinput::kReportWaitMs);
    while ((gateway ? client.api->connectGateway("127.0.0.1", client.server.port(), "context", "user",
                                                 "password", kTag)
                    : client.api->connectService("127.0.0.1", client.server.port(), kTag)) != 1) {
        if (std::chrono::steady_clock::now() > deadline) {
            fuzzinput::GiveUp(kTarget, "connect refused: the last connection was never reset");
        }
        ::usleep(1000);
    }
    const int fd = client.server.accept();
    if (fd < 0) {
        fuzzinput::GiveUp(kTarget, "the client never connected");
    }
    if (!client.events.waitForUps(ups + 1, fuzzinput::kReportWaitMs)) {
        fuzzinput::GiveUp(kTarget, "no UP report");
    }
    if (gateway && client.api->createGatewayTransaction(kGatewayTID, kTag) != 1) {
        fuzzinput::GiveUp(kTarget, "cannot register the gateway transaction");
    }
    const bool ended = fuzzinput::Exchange(fd, input.wire,
                                           [&](int ms) { return client.events.waitForDowns(downs + 1, ms); });
    ::close(fd);
    if (!ended) {
        fuzzinput::GiveUp(kTarget, "the end of the stream was never reported (no DOWN)");
    }
    if (client.events.downs() != downs + 1) {
        fuzzinput::GiveUp(kTarget, "the loss was reported more than once");
    }
    return 0;
}
