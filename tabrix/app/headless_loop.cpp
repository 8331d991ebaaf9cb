/*
 * Runs posted work and timers one at a time on the thread inside Run. Each pass takes a close
 * signal first, then the oldest posted work, then one due timer, and sleeps only when none is
 * ready. m_lock guards the queue, the timers and the running state, but is released around each
 * callback, so a callback can itself call Post, SetTimer, KillTimer or Quit.
 */
#include "app/headless_loop.h"

#include <atomic>
#include <cstdio>

#include "app/log.h"

namespace Tabrix {

namespace {

// How often the loop looks at the signal flag while idle.
constexpr std::chrono::milliseconds kSignalPoll{100};

}  // namespace

HeadlessLoop::HeadlessLoop(std::function<void()> onCloseRequest)
    : m_onCloseRequest(std::move(onCloseRequest)) {}

HeadlessLoop::~HeadlessLoop() = default;

bool HeadlessLoop::Post(std::function<void()> work) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running)
        return false;
    m_work.push_back(std::move(work));
    m_wake.notify_one();
    return true;
}

bool HeadlessLoop::SetTimer(int id, int32_t periodMs, std::function<void(int)> onTick) {
    if (periodMs <= 0)
        return false;
    std::lock_guard<std::mutex> hold(m_lock);
    const std::chrono::milliseconds period(periodMs);
    // An id already in use gets the new period and callback, and its wait starts again.
    m_timers[id] = WindowTimer{period, Clock::now() + period, std::move(onTick)};
    m_wake.notify_one();
    return true;
}

void HeadlessLoop::KillTimer(int id) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_timers.erase(id);
}

void HeadlessLoop::AddLine(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

bool HeadlessLoop::Confirm(const char* text) {
    LogFormatted(kLogInfo, kEventIdNone, "Headless: \"%s\" answered Yes", text);
    return true;
}

void HeadlessLoop::Quit(int status) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Run tests this only between callbacks: the current one finishes, then work still queued is
    // dropped unrun.
    m_running = false;
    m_status = status;
    m_wake.notify_one();
}

int HeadlessLoop::Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    while (m_running) {
        if (m_signals.Take()) {
            hold.unlock();
            m_onCloseRequest();
            hold.lock();
            continue;
        }
        if (!m_work.empty()) {
            std::function<void()> work = std::move(m_work.front());
            m_work.pop_front();
            hold.unlock();
            work();
            hold.lock();
            continue;
        }
        Clock::time_point wakeAt = Clock::now() + kSignalPoll;
        int dueId = 0;
        bool due = false;
        for (auto& [id, timer] : m_timers) {
            if (timer.due <= Clock::now()) {
                dueId = id;
                due = true;
                break;
            }
            wakeAt = std::min(wakeAt, timer.due);
        }
        if (due) {
            WindowTimer& timer = m_timers[dueId];
            // Counting from now means missed ticks are not made up: a 2000 ms timer due at 2000
            // but reached at 5000 fires once and is next due at 7000.
            timer.due = Clock::now() + timer.period;
            // Called through a copy, because the callback may kill or replace its own timer and so
            // destroy the stored function while it runs.
            std::function<void(int)> onTick = timer.onTick;
            hold.unlock();
            onTick(dueId);
            hold.lock();
            continue;
        }
        // An early or spurious wake-up does no harm, as the loop checks everything again.
        m_wake.wait_until(hold, wakeAt);
    }
    m_work.clear();
    m_timers.clear();
    return m_status;
}

}  // namespace Tabrix
