// Timer and its ticker thread. The state a ticker uses lives in Shared,
// which the ticker holds a reference to; the timer only ever waits for a
// ticker with a time-out, then lets it go.
#include "app/timer.h"

#include <mutex>

#include "app/log.h"
#include "app/platform/system_info.h"
#include "kordo/platform.h"

namespace Tabrix {

namespace {

// Limits how long stop() waits, so a longer tick is still running when stop() returns.
constexpr uint32_t kStopWaitMs = 1000;
// Applies to each stopped ticker in turn: one stuck ticker of an active timer costs 1000 ms in
// stop(), 500 here and the 100 ms pause, 1600 in all.
constexpr uint32_t kDestructorWaitMs = 500;
constexpr unsigned kDestructorPauseMs = 100;

const char* Flag(bool value) {
    return value ? "TRUE" : "FALSE";
}

}  // namespace

struct Timer::Shared {
    std::mutex lock;
    uint64_t run = 0;        // bumped by every start and stop; a ticker of an older run ends
    Timer* owner = nullptr;  // null once the timer is going
    SyncHandle threadDone;   // the stop signal, manual reset
};

struct Timer::Ticker {
    std::thread thread;
    std::atomic<uint32_t> threadId{0};
    // std::thread::join has no time limit, so stop() and the destructor wait on this event
    // instead. It stays set, since ReapTickers tests it again after such a wait.
    Platform::Event ended{true, false};
};

Timer::Timer(const char* name) : m_name(name != nullptr ? name : ""), m_shared(std::make_shared<Shared>()) {
    try {
        m_shared->owner = this;
        m_shared->threadDone = CreateSyncEvent(true, true, "Timer::Timer", "m_hThreadDone", kEventIdTimer);
        LogFormatted(kLogDebug, kEventIdNone, "Timer::Timer(): Created new timer. Timer name=\"%s\"",
                     m_name.c_str());
    } catch (...) {
        LogFormatted(kLogError, kEventIdTimer, "Exception handled in Timer::Timer(). Timer name=\"%s\"",
                     m_name.c_str());
    }
}

Timer::~Timer() {
    try {
        LogFormatted(kLogDebug, kEventIdNone, "Timer::~Timer(): Enter. Timer name=\"%s\"", m_name.c_str());
        // The derived part is already destroyed here, so a derived class must call stop() in its
        // own destructor, as the dialog's timers do; this call then finds the timer inactive and
        // returns early.
        stop();
        std::vector<std::shared_ptr<Ticker>> stopped;
        {
            std::lock_guard<std::mutex> lock(m_shared->lock);
            m_shared->owner = nullptr;
            // Copied so that the waits below run without the lock, which a ticker needs after its
            // tick before it can end.
            stopped = m_stopped;
        }
        const uint32_t self = Platform::CurrentThreadId();
        for (const std::shared_ptr<Ticker>& ticker : stopped) {
            // A thread cannot wait for its own end.
            if (ticker->threadId.load() == self)
                continue;
            if (ticker->ended.Wait(kDestructorWaitMs) == Platform::WAIT_TIMEOUT) {
                LogFormatted(
                    kLogWarning, kEventIdNone,
                    "Timer::~Timer(): WaitForSingleObject(500) returned WAIT_TIMEOUT. Timer name=\"%s\"",
                    m_name.c_str());
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_shared->lock);
            // Tickers still running are detached, because destroying a joinable std::thread would
            // terminate the program.
            ReapTickers(true);
            CloseSyncHandle(m_shared->threadDone, "Timer::~Timer", "m_hThreadDone", kEventIdTimer);
        }
        Kordo::SleepMs(kDestructorPauseMs);
        LogFormatted(kLogDebug, kEventIdNone, "Timer::~Timer(): Exit. Timer name=\"%s\"", m_name.c_str());
    } catch (...) {
        LogFormatted(kLogError, kEventIdTimer, "Exception handled in Timer::~Timer(). Timer name=\"%s\"",
                     m_name.c_str());
    }
}

void Timer::start(int32_t periodMs) {
    try {
        LogFormatted(kLogDebug, kEventIdNone, "Timer::start(): Period=%d. Active=%s. Timer name=\"%s\"",
                     periodMs, Flag(m_active.load()), m_name.c_str());
        std::lock_guard<std::mutex> lock(m_shared->lock);
        // A running timer keeps its period: start(500) on one ticking every 2000 ms changes
        // nothing.
        if (m_active.load())
            return;
        ReapTickers(false);
        const uint64_t run = ++m_shared->run;
        m_period = periodMs;
        // Must come before the thread exists: with the signal of the last stop() still set, the
        // ticker's first wait would end it without a tick.
        ResetSyncEvent(m_shared->threadDone, "Timer::start", "m_hThreadDone", kEventIdTimer);
        auto ticker = std::make_shared<Ticker>();
        ticker->thread = std::thread(&Timer::TickerThread, m_shared, ticker, run, periodMs);
        m_current = std::move(ticker);
        // Set last, so that a failed thread creation leaves the timer inactive and a later start()
        // can try again.
        m_active = true;
    } catch (...) {
        LogFormatted(kLogError, kEventIdTimer,
                     "Exception handled in Timer::start(). Period=%d. Active=%s. Timer name=\"%s\"", periodMs,
                     Flag(m_active.load()), m_name.c_str());
    }
}

void Timer::stop() {
    try {
        std::shared_ptr<Ticker> ticker;
        bool onTicker = false;
        {
            std::lock_guard<std::mutex> lock(m_shared->lock);
            onTicker = m_current != nullptr && m_current->threadId.load() == Platform::CurrentThreadId();
            LogFormatted(kLogDebug, kEventIdNone,
                         "Timer::stop(): Enter. Active=%s. Ticker thread=%s. Timer name=\"%s\"",
                         Flag(m_active.load()), Flag(onTicker), m_name.c_str());
            if (!m_active.load())
                return;
            m_active = false;
            // Ends an old ticker even if a restart resets the signal before it looks: started as
            // run 1, stopped to 2 and restarted as 3, it compares 1 with 3 and leaves.
            ++m_shared->run;
            SetSyncEvent(m_shared->threadDone, "Timer::stop", "m_hThreadDone", kEventIdTimer);
            ticker = std::move(m_current);
            m_current.reset();
            if (ticker != nullptr)
                m_stopped.push_back(ticker);
        }
        // Waited for without the lock, which the ticker takes after its tick. A stop() called from
        // inside a tick skips the wait, which could only time out.
        if (ticker != nullptr && !onTicker && ticker->ended.Wait(kStopWaitMs) == Platform::WAIT_TIMEOUT) {
            LogFormatted(
                kLogWarning, kEventIdNone,
                "Timer::stop(): Timeout elapsed waiting thread [0x%04x]. Timeout=%d. Timer name=\"%s\"",
                ticker->threadId.load(), static_cast<int>(kStopWaitMs), m_name.c_str());
        }
        {
            std::lock_guard<std::mutex> lock(m_shared->lock);
            ReapTickers(false);
        }
        LogFormatted(kLogDebug, kEventIdNone, "Timer::stop(): Exit. Timer name=\"%s\"", m_name.c_str());
    } catch (...) {
        LogFormatted(kLogError, kEventIdTimer,
                     "Exception handled in Timer::stop(). Active=%s. Timer name=\"%s\"",
                     Flag(m_active.load()), m_name.c_str());
    }
}

// Empties m_stopped of the tickers it can join or detach and keeps the rest for a later call; the
// caller holds the lock.
void Timer::ReapTickers(bool detachRunning) {
    const uint32_t self = Platform::CurrentThreadId();
    std::vector<std::shared_ptr<Ticker>> kept;
    for (std::shared_ptr<Ticker>& ticker : m_stopped) {
        if (ticker->threadId.load() == self) {
            ticker->thread.detach();  // the caller's own ticker ends once its tick returns
        } else if (ticker->ended.Wait(0) == Platform::WAIT_OBJECT_0) {
            // Returns promptly although the lock is held, since setting the event is the last step
            // of TickerThread and takes no lock.
            ticker->thread.join();
        } else if (detachRunning) {
            ticker->thread.detach();
        } else {
            kept.push_back(std::move(ticker));
        }
    }
    m_stopped = std::move(kept);
}

void Timer::TickerThread(std::shared_ptr<Shared> shared, std::shared_ptr<Ticker> ticker, uint64_t run,
                         int32_t periodMs) {
    ticker->threadId = Platform::CurrentThreadId();
    SyncHandle stopSignal;
    {
        std::lock_guard<std::mutex> lock(shared->lock);
        stopSignal = shared->threadDone;
    }
    // A negative period would turn into a huge wait, -1 into 4294967295, so it becomes 0 and ticks
    // follow each other without pause.
    const uint32_t wait = periodMs < 0 ? 0 : static_cast<uint32_t>(periodMs);
    Timer* owner = nullptr;
    try {
        // Every tick, the first included, follows a full wait, so its own duration adds to the
        // interval: 2000 ms with a 300 ms tick gives about 2300.
        while (stopSignal != nullptr && stopSignal->Wait(wait) == Platform::WAIT_TIMEOUT) {
            {
                std::lock_guard<std::mutex> lock(shared->lock);
                if (shared->run != run || shared->owner == nullptr)
                    break;
                owner = shared->owner;
            }
            // Called without the lock, because a tick may stop or start this timer and both take
            // that lock, which is not recursive.
            owner->OnTimerEvent();
            // A tick that stopped (and perhaps restarted) its own timer ends
            // this ticker here, before the reset event could keep it waiting.
            std::lock_guard<std::mutex> lock(shared->lock);
            if (shared->run != run)
                break;
        }
    } catch (...) {
        LogFormatted(kLogError, kEventIdTimer, "Exception handled in Timer::TickerThread(). Param=%lld",
                     Kordo::PtrToTraceId(owner));
    }
    ticker->ended.Set();
}

}  // namespace Tabrix
