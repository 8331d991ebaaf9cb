#include "app/platform/close_signals.h"

#include <signal.h>

#include <atomic>

namespace Tabrix::Platform {

namespace {

// Set by the handler on whichever thread the signal arrives, taken by the
// main thread: a lock-free atomic, which a handler may use.
std::atomic<bool> g_closeSignal{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnCloseSignal(int) {
    g_closeSignal.store(true);
}

void SetAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

CloseSignals::CloseSignals() {
    g_closeSignal.store(false);
    SetAction(OnCloseSignal);
}

CloseSignals::~CloseSignals() {
    SetAction(SIG_DFL);
}

bool CloseSignals::Take() {
    return g_closeSignal.exchange(false);
}

}  // namespace Tabrix::Platform
