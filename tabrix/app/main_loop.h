// MainLoop: what the main dialog needs of the thread that shows it: a queue
// of work for the main thread, window timers, the on-screen log's list, the
// window's attention request and the Yes/No question. The window layer
// implements it with the toolkit; HeadlessLoop (headless_loop.h) with a queue
// and timers of its own.
//
// Threads: Post may be called from any thread and after Quit (the work is
// then dropped); everything else runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Tabrix {

class MainLoop {
public:
    virtual ~MainLoop() = default;
    // Queues work for the main thread: false when the loop no longer runs.
    virtual bool Post(std::function<void()> work) = 0;
    // A window timer: onTick(id) on the main thread every periodMs until
    // killed; setting a running id again restarts it. False on failure.
    virtual bool SetTimer(int id, int32_t periodMs, std::function<void(int)> onTick) = 0;
    virtual void KillTimer(int id) = 0;
    // The on-screen log's list.
    virtual void AddLine(const std::string& line) = 0;
    virtual void ClearLines() = 0;
    virtual void Flash(bool on) = 0;
    // A question answered Yes (true) or No.
    virtual bool Confirm(const char* text) = 0;
    // Runs until Quit: the exit status given to Quit.
    virtual int Run() = 0;
    virtual void Quit(int status) = 0;
};

}  // namespace Tabrix
