// Fuzz target of the listener side's reading and dispatch: a selector of a
// listener thread pool serves one connection per input, handed to it as a
// broker hands an accepted socket, and the whole input (see
// stream_input.h) reaches it as a client's stream. The selector reads it
// with its own plain and inflating readers into its fixed receive buffer,
// decodes every request and answer and calls the event manager; once the
// stream ends it must report the connection lost, exactly once.
//
// The connection is a TCP connection over 127.0.0.1 that this target makes
// to itself; the listener's acceptor, which would listen on every
// interface, is left out. Bit 0 of the flags is not used here.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "checking_events.h"
#include "library.h"
#include "listener_thread_pool.h"
#include "mirelapi/mirelapi.h"
#include "peer_io.h"
#include "selector.h"
#include "stream_input.h"
#include "trace_sink.h"

namespace {

constexpr const char* kTarget = "listener_frames";
constexpr int kTag = 13;

// A pool that listens on no port, and one selector of it, made once per
// process and stopped at exit.
struct Listener {
    Listener() {
        // No installation folder: the library runs with its default settings.
        ::unsetenv("ORVANTA_INSTALLATION_PATH");
        MirelApi_SetTraceFunction(fuzzinput::SinkTrace);
        MirelApi_SetTraceLevel(MIRELAPI_TRACE_DETAILED);
        MirelApiInit();
        if (!selector.startThread()) {
            fuzzinput::GiveUp(kTarget, "cannot start the selector");
        }
    }
    ~Listener() {
        selector.stop();
        selector.WaitForThreadTerm();
    }
    fuzzinput::CheckingEvents events;
    fuzzinput::LoopbackServer server;
    CMirelApiListenerThreadPool pool{1};
    CMirelApiListenerThreadSelector selector{pool, 0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Listener listener;

    fuzzinput::StreamInput input;
    if (!fuzzinput::Decode(data, size, &input)) {
        return 0;
    }
    const int peer = listener.server.connect();
    const int accepted = peer >= 0 ? listener.server.accept() : -1;
    if (accepted < 0) {
        fuzzinput::GiveUp(kTarget, "no loopback connection");
    }
    auto socket = std::make_unique<Kordo::CSocket>(accepted);
    // As the broker leaves every accepted socket.
    socket->SetBlockingMode(false);
    socket->SetTCPNoDelay(true);
    const int ups = listener.events.ups();
    const int downs = listener.events.downs();
    CMirelApiSelectorMessage message;
    message.type = CMirelApiSelectorMessage::NEW_CONNECTION;
    message.connection = std::make_unique<CMirelApiNewConnection>();
    message.connection->socket = std::move(socket);
    message.connection->address = "127.0.0.1";
    message.connection->tag = kTag;
    message.connection->eventManager = &listener.events;
    if (!listener.selector.areThereFDAvailable() || !listener.selector.enqueueMessage(std::move(message))) {
        fuzzinput::GiveUp(kTarget, "the selector refused the connection");
    }
    if (!listener.events.waitForUps(ups + 1, fuzzinput::kReportWaitMs)) {
        fuzzinput::GiveUp(kTarget, "no UP report");
    }
    const bool ended = fuzzinput::Exchange(
        peer, input.wire, [&](int ms) { return listener.events.waitForDowns(downs + 1, ms); });
    ::close(peer);
    if (!ended) {
        fuzzinput::GiveUp(kTarget, "the end of the stream was never reported (no DOWN)");
    }
    if (listener.events.downs() != downs + 1) {
        fuzzinput::GiveUp(kTarget, "the loss was reported more than once");
    }
    return 0;
}
