// SIGINT and SIGTERM as a request to close the program: while a
// CloseSignals object lives the two signals only set a flag, which the main
// loop takes between its waits and turns into the dialog's close request.
//
// Threads: one object at a time, made and taken on the main thread; the
// flag is set by the signal handler on whatever thread the signal arrives.
#pragma once

namespace Tabrix::Platform {

class CloseSignals {
public:
    CloseSignals();
    // The signals' default actions come back.
    ~CloseSignals();
    CloseSignals(const CloseSignals&) = delete;
    CloseSignals& operator=(const CloseSignals&) = delete;

    // True when a signal arrived since the last call.
    bool Take();
};

}  // namespace Tabrix::Platform
