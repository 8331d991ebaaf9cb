// HeadlessLoop: the main loop of the program when no window is shown. Work
// and timers run on the thread that calls Run, in order; timers keep their
// period on the monotonic clock. The on-screen log goes to standard output,
// questions are answered Yes, and SIGINT and SIGTERM become the given close
// request (the dialog's WM_CLOSE).
//
// Threads: Post from any thread; the rest on the Run thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "app/main_loop.h"
#include "app/platform/close_signals.h"

namespace Tabrix {

class HeadlessLoop : public MainLoop {
public:
    explicit HeadlessLoop(std::function<void()> onCloseRequest);
    ~HeadlessLoop() override;

    bool Post(std::function<void()> work) override;
    bool SetTimer(int id, int32_t periodMs, std::function<void(int)> onTick) override;
    void KillTimer(int id) override;
    void AddLine(const std::string& line) override;
    void ClearLines() override {}
    void Flash(bool) override {}
    bool Confirm(const char* text) override;
    int Run() override;
    void Quit(int status) override;

private:
    using Clock = std::chrono::steady_clock;
    struct WindowTimer {
        std::chrono::milliseconds period;
        Clock::time_point due;
        std::function<void(int)> onTick;
    };

    std::function<void()> m_onCloseRequest;
    Platform::CloseSignals m_signals;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_work;
    std::map<int, WindowTimer> m_timers;
    bool m_running = true;
    int m_status = 0;
};

}  // namespace Tabrix
