#include "app/platform/close_signals.h"

#include <signal.h>

namespace Tabrix::Platform {

namespace {

volatile sig_atomic_t g_closeSignal = 0;

void OnCloseSignal(int) {
    g_closeSignal = 1;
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
    g_closeSignal = 0;
    SetAction(OnCloseSignal);
}

CloseSignals::~CloseSignals() {
    SetAction(SIG_DFL);
}

bool CloseSignals::Take() {
    if (g_closeSignal == 0)
        return false;
    g_closeSignal = 0;
    return true;
}

}  // namespace Tabrix::Platform
