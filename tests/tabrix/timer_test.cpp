// Ticker timers with real threads: the spacing and order of ticks, stop and
// restart from inside a tick, and the destruction of a timer from its own
// tick or while its tick is blocked.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/platform/event.h"
#include "app/platform/system_info.h"
#include "app/timer.h"
#include "kordo/platform.h"
#include "tabrix_log_fixture.h"
#include "wait_for.h"

using namespace Tabrix;

namespace {

// Sets the event once the calling thread has ended: the destructor of a
// thread-local object runs as its thread exits, after the ticker returned.
struct ExitNotice {
    // Shared, so that the event outlives both the test and the timer if the thread ends after
    // them.
    std::shared_ptr<Platform::Event> ended;
    ~ExitNotice() {
        if (ended)
            ended->Set();
    }
};

// The thread-local object is created by the first call on a thread. Later calls on that thread,
// one per tick, only assign the event again, so the notice is still given once, at thread exit.
void NoticeThreadExit(const std::shared_ptr<Platform::Event>& ended) {
    thread_local ExitNotice notice;
    notice.ended = ended;
}

struct Tick {
    int64_t startMs;
    int64_t endMs;
    uint32_t thread;
};

// Records every tick; a tick may take a while, or run an action first.
class RecordingTimer : public Timer {
public:
    explicit RecordingTimer(const char* name, unsigned tickMs = 0) : Timer(name), m_tickMs(tickMs) {}
    // Stops here and not only in the base class: by the time the base destructor runs, the vector,
    // the lock and the action that a tick uses are already destroyed.
    ~RecordingTimer() override { stop(); }

    // Hands out a copy made under the lock, since the ticker thread may append while the test
    // reads.
    std::vector<Tick> Ticks() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_ticks;
    }
    size_t TickCount() { return Ticks().size(); }
    int MaxConcurrent() const { return m_maxConcurrent.load(); }

    std::function<void(RecordingTimer&, size_t)> m_action;  // set before start

protected:
    // Runs on the ticker thread. The tick is appended last, after the action, so a count seen by
    // the test covers finished ticks only. The index given to the action is the number of ticks
    // recorded before it, 0 for the first.
    void OnTimerEvent() override {
        const int now = ++m_concurrent;
        if (now > m_maxConcurrent.load())
            m_maxConcurrent = now;
        Tick tick{Kordo::MonotonicMs(), 0, Platform::CurrentThreadId()};
        if (m_tickMs > 0)
            Kordo::SleepMs(m_tickMs);
        size_t index;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            index = m_ticks.size();
        }
        tick.endMs = Kordo::MonotonicMs();
        // Leaves the concurrency count before the action, because an action may restart the timer,
        // and a tick of the new ticker must not count as overlapping this one.
        --m_concurrent;
        // Called with the lock released: the mutex is not recursive, so an action that asked for
        // Ticks() or TickCount() would otherwise block on itself.
        if (m_action)
            m_action(*this, index);
        std::lock_guard<std::mutex> lock(m_lock);
        m_ticks.push_back(tick);
    }

private:
    const unsigned m_tickMs;
    std::mutex m_lock;
    std::vector<Tick> m_ticks;
    std::atomic<int> m_concurrent{0};
    std::atomic<int> m_maxConcurrent{0};
};

class TimerTest : public TabrixLogTest {};

TEST_F(TimerTest, EachTickComesAPeriodAfterTheEndOfThePrevious) {
    constexpr int32_t kPeriod = 30;
    // A tick takes 90 ms against a period of 30. Were the period counted from the start of a tick,
    // the next would follow with no gap; the test demands 30 ms between one end and the next
    // start.
    RecordingTimer timer("Spacing", 3 * kPeriod);  // every tick outlasts the period
    const int64_t started = Kordo::MonotonicMs();
    timer.start(kPeriod);
    ASSERT_TRUE(WaitFor([&] { return timer.TickCount() >= 4; }));
    timer.stop();
    const std::vector<Tick> ticks = timer.Ticks();
    EXPECT_GE(ticks[0].startMs - started, kPeriod);
    for (size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i].startMs - ticks[i - 1].endMs, kPeriod) << "tick " << i;
        EXPECT_EQ(ticks[i].thread, ticks[0].thread);
    }
    EXPECT_EQ(timer.MaxConcurrent(), 1);
    // Stopped: no tick follows.
    const size_t count = timer.TickCount();
    // The second timer serves as a clock: its three ticks take at least 90 ms, time in which a
    // ticker still running could show itself.
    RecordingTimer witness("Witness");
    witness.start(kPeriod);
    ASSERT_TRUE(WaitFor([&] { return witness.TickCount() >= 3; }));
    EXPECT_EQ(timer.TickCount(), count);
}

TEST_F(TimerTest, StartOnAnActiveTimerKeepsItsPeriodAndStopOnAnIdleOneOnlyLogs) {
    RecordingTimer timer("Idle");
    // -1 is the period of a timer that was never started.
    EXPECT_EQ(timer.Period(), -1);
    timer.stop();
    EXPECT_EQ(
        CountOf(LogText(), "Timer::stop(): Enter. Active=FALSE. Ticker thread=FALSE. Timer name=\"Idle\""),
        1u);
    // An idle stop logs its entry but returns before the exit entry.
    EXPECT_EQ(CountOf(LogText(), "Timer::stop(): Exit. Timer name=\"Idle\""), 0u);
    // A minute is long enough that no tick interferes. The second start logs the 2000 it was asked
    // for, yet the period stays 60000.
    timer.start(60000);
    timer.start(2000);
    EXPECT_EQ(timer.Period(), 60000);
    EXPECT_TRUE(timer.IsActive());
    EXPECT_EQ(CountOf(LogText(), "Timer::start(): Period=2000. Active=TRUE. Timer name=\"Idle\""), 1u);
}

TEST_F(TimerTest, StopFromAnotherThreadEndsALongPeriodAtOnce) {
    RecordingTimer timer("Long");
    timer.start(60000);
    std::thread stopper([&] { timer.stop(); });
    stopper.join();
    EXPECT_FALSE(timer.IsActive());
    EXPECT_EQ(timer.TickCount(), 0u);
    // This entry would mean that stop() gave up waiting for the ticker. Its absence shows that the
    // ticker was woken from its 60-second wait.
    EXPECT_EQ(CountOf(LogText(), "Timeout elapsed"), 0u);
    EXPECT_EQ(CountOf(LogText(), "Timer::stop(): Exit. Timer name=\"Long\""), 1u);
}

TEST_F(TimerTest, ATickThatRestartsItsTimerLeavesOneTickerWithTheNewPeriod) {
    RecordingTimer timer("Restart");
    // Only the first tick restarts the timer, from the ticker thread itself. The period goes from
    // 20 to 10, and later ticks leave it alone.
    timer.m_action = [](RecordingTimer& self, size_t index) {
        if (index == 0) {
            self.stop();
            self.start(10);
        }
    };
    timer.start(20);
    ASSERT_TRUE(WaitFor([&] { return timer.TickCount() >= 8; }));
    timer.stop();
    EXPECT_EQ(timer.Period(), 10);
    const std::vector<Tick> ticks = timer.Ticks();
    // Every tick after the restart comes from the one new ticker.
    for (size_t i = 2; i < ticks.size(); ++i)
        EXPECT_EQ(ticks[i].thread, ticks[1].thread) << "tick " << i;
    // Tick 0 ran on the ticker that was stopped from within, tick 1 on the one made by the
    // restart.
    EXPECT_NE(ticks[1].thread, ticks[0].thread);
    EXPECT_EQ(timer.MaxConcurrent(), 1);
    // Only the stop() called inside the tick reports the ticker thread as its caller; the one from
    // the test thread does not.
    EXPECT_EQ(CountOf(LogText(), "Ticker thread=TRUE. Timer name=\"Restart\""), 1u);
}

// A tick that blocks until the test lets it go, touching only state it
// shares with the test, since its timer is gone by then.
struct Gate {
    Platform::Event entered{true, false};
    Platform::Event release{true, false};
    std::atomic<bool> returning{false};
    std::shared_ptr<Platform::Event> tickerEnded = std::make_shared<Platform::Event>(true, false);
};

class BlockingTimer : public Timer {
public:
    BlockingTimer(std::shared_ptr<Gate> gate) : Timer("Blocked"), m_gate(std::move(gate)) {}

protected:
    void OnTimerEvent() override {
        // The local copy keeps the gate alive. The member goes away with the timer while this
        // function is still blocked, so nothing after the wait may touch the object.
        const std::shared_ptr<Gate> gate = m_gate;
        NoticeThreadExit(gate->tickerEnded);
        gate->entered.Set();
        gate->release.Wait(0xFFFFFFFF);
        gate->returning = true;
    }

private:
    std::shared_ptr<Gate> m_gate;
};

TEST_F(TimerTest, DestroyingATimerWhoseTickIsBlockedReturnsAfterTheWaits) {
    auto gate = std::make_shared<Gate>();
    auto timer = std::make_unique<BlockingTimer>(gate);
    timer->start(10);
    ASSERT_EQ(gate->entered.Wait(kTestWaitMs), Platform::WAIT_OBJECT_0);
    // The tick cannot end yet, so destruction runs through both waits, 1000 ms in stop() and 500
    // ms in the base destructor, and then returns with the ticker still alive.
    timer.reset();
    const std::string log = LogText();
    EXPECT_EQ(CountOf(log, "[WRN]: Timer::stop(): Timeout elapsed waiting thread [0x"), 1u);
    EXPECT_EQ(CountOf(log, "]. Timeout=1000. Timer name=\"Blocked\""), 1u);
    EXPECT_EQ(CountOf(log,
                      "[WRN]: Timer::~Timer(): WaitForSingleObject(500) returned WAIT_TIMEOUT. Timer "
                      "name=\"Blocked\""),
              1u);
    EXPECT_EQ(CountOf(log, "Timer::~Timer(): Exit. Timer name=\"Blocked\""), 1u);
    EXPECT_FALSE(gate->returning.load());
    // The tick returns into a ticker whose timer is gone, which then ends.
    gate->release.Set();
    // Waits for the thread's exit and not just for the tick's return, so the ticker's own code
    // after the tick has run as well.
    EXPECT_EQ(gate->tickerEnded->Wait(kTestWaitMs), Platform::WAIT_OBJECT_0);
    EXPECT_TRUE(gate->returning.load());
}

class SelfDeletingTimer : public Timer {
public:
    explicit SelfDeletingTimer(std::shared_ptr<Gate> gate) : Timer("SelfDeleting"), m_gate(std::move(gate)) {}

protected:
    void OnTimerEvent() override {
        // Taken before the delete, after which the member no longer exists and only this copy may
        // be used.
        const std::shared_ptr<Gate> gate = m_gate;
        NoticeThreadExit(gate->tickerEnded);
        delete this;
        gate->returning = true;
    }

private:
    std::shared_ptr<Gate> m_gate;
};

TEST_F(TimerTest, ATimerDeletedFromItsOwnTickEndsCleanly) {
    auto gate = std::make_shared<Gate>();
    (new SelfDeletingTimer(gate))->start(10);
    // The test keeps no pointer to the timer, which deletes itself; the gate alone tells when the
    // ticker has ended.
    ASSERT_EQ(gate->tickerEnded->Wait(kTestWaitMs), Platform::WAIT_OBJECT_0);
    EXPECT_TRUE(gate->returning.load());
    const std::string log = LogText();
    EXPECT_EQ(CountOf(log, "Ticker thread=TRUE. Timer name=\"SelfDeleting\""), 1u);
    EXPECT_EQ(CountOf(log, "Timer::~Timer(): Exit. Timer name=\"SelfDeleting\""), 1u);
    // On the ticker's own thread the destructor must not wait for that thread to end, so neither
    // wait may time out.
    EXPECT_EQ(CountOf(log, "WAIT_TIMEOUT"), 0u);
    EXPECT_EQ(CountOf(log, "Timeout elapsed"), 0u);
}

class ThrowingTimer : public Timer {
public:
    ThrowingTimer() : Timer("Throwing") {}
    ~ThrowingTimer() override { stop(); }
    std::atomic<int> m_ticks{0};
    std::shared_ptr<Platform::Event> m_tickerEnded = std::make_shared<Platform::Event>(true, false);

protected:
    void OnTimerEvent() override {
        // Registered before the throw, so the thread's end is reported although the tick never
        // returns normally.
        NoticeThreadExit(m_tickerEnded);
        ++m_ticks;
        throw std::runtime_error("tick failed");
    }
};

TEST_F(TimerTest, AnExceptionFromATickIsLoggedAndEndsTheTicker) {
    auto timer = std::make_unique<ThrowingTimer>();
    timer->start(5);
    ASSERT_EQ(timer->m_tickerEnded->Wait(kTestWaitMs), Platform::WAIT_OBJECT_0);
    // The thread has ended, so the count is final: with a period of 5 ms, one tick shows that the
    // exception stopped the ticker.
    EXPECT_EQ(timer->m_ticks.load(), 1);
    // Built while the timer still exists, since its address is part of the text. The same text is
    // expected in the program log and in the event log.
    const std::string expected = "Exception handled in Timer::TickerThread(). Param=" +
                                 std::to_string(Kordo::PtrToTraceId(timer.get()));
    EXPECT_EQ(CountOf(LogText(), "[ERR]: " + expected), 1u);
    EXPECT_EQ(CountOf(EventLogText(), "ERROR [220] " + expected), 1u);
    // The ticker is already gone, so destroying the timer must find nothing to wait for.
    timer.reset();
    EXPECT_EQ(CountOf(LogText(), "Timeout"), 0u);
}

TEST_F(TimerTest, TimersWorkWithoutAProgramLog) {
    // Closed before the timer is made, so its whole life passes without a log. The event log must
    // stay empty too.
    CloseLog();
    RecordingTimer timer("Quiet");
    timer.start(5);
    ASSERT_TRUE(WaitFor([&] { return timer.TickCount() >= 2; }));
    timer.stop();
    EXPECT_EQ(EventLogText(), "");
}

}  // namespace
