// CWaitTimer on real ticker threads. Timing is only ever checked as a lower
// bound (a call never starts before a full period has passed since the end of
// the previous one); everything else is order and overlap counters.
#include "kordo/wait_timer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kordo/platform.h"
#include "kordo/threads.h"
#include "wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;

// Room for clock reading granularity when a gap is compared with a period.
constexpr auto kSlack = std::chrono::microseconds(500);

struct Call {
    uint64_t id;
    unsigned long threadId;
    Clock::time_point start;
    Clock::time_point end;
};

// Records every OnTimer call; the hook runs inside it and gets the call's
// number, counted from 1.
class ProbeTimer : public Kordo::CWaitTimer {
public:
    ~ProbeTimer() override { StopTimer(1); }

    std::function<void(ProbeTimer&, int call)> onTick;

    void OnTimer(uint64_t id) override {
        const int inside = ++m_inside;
        int seen = m_maxInside;
        while (inside > seen && !m_maxInside.compare_exchange_weak(seen, inside)) {
        }
        Call call{id, Kordo::CurrentThreadID(), Clock::now(), {}};
        const int number = m_started.fetch_add(1) + 1;
        struct Leave {
            ProbeTimer& self;
            Call& call;
            ~Leave() {
                call.end = Clock::now();
                {
                    std::lock_guard lock(self.m_mutex);
                    self.m_calls.push_back(call);
                }
                --self.m_inside;
                ++self.m_finished;
            }
        } leave{*this, call};
        if (onTick) {
            onTick(*this, number);
        }
    }

    int Finished() const { return m_finished; }
    int Inside() const { return m_inside; }
    int MaxInside() const { return m_maxInside; }
    std::vector<Call> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    std::atomic<int> m_inside{0};
    std::atomic<int> m_maxInside{0};
    std::atomic<int> m_started{0};
    std::atomic<int> m_finished{0};
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// Every call after the first starts a full period after the previous ended.
void ExpectPeriodsFromEndOfCallback(const std::vector<Call>& calls, unsigned periodMs) {
    const auto period = std::chrono::milliseconds(periodMs) - kSlack;
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].start - calls[i - 1].end, period) << "call " << i + 1;
        EXPECT_GE(calls[i].start, calls[i - 1].end) << "call " << i + 1;
    }
}

TEST(CWaitTimer, RefusesBadArgumentsAndStopsWhenStopped) {
    ProbeTimer timer;
    EXPECT_EQ(timer.StartTimer(0, -1), 0u);
    EXPECT_EQ(timer.StopTimer(1), 0);
    for (const uint64_t id : {uint64_t{0}, uint64_t{2}, ~uint64_t{0}}) {
        EXPECT_EQ(timer.StopTimer(id), -1) << id;
    }
    ASSERT_EQ(timer.StartTimer(5, -1), 1u);
    EXPECT_EQ(timer.StopTimer(2), -1);
    ASSERT_TRUE(WaitFor([&] { return timer.Finished() >= 1; }));
    EXPECT_EQ(timer.StopTimer(1), 0);
    EXPECT_EQ(timer.StopTimer(1), 0);
    for (const Call& c : timer.Calls()) {
        EXPECT_EQ(c.id, 1u);
    }
}

// A slow first call (many periods long) is followed by one call a full period
// after it ended, not by a burst of the periods it covered.
TEST(CWaitTimer, PeriodsCountFromTheEndOfOnTimerNeverOverlapNeverMadeUp) {
    constexpr unsigned kPeriodMs = 20;
    ProbeTimer timer;
    timer.onTick = [](ProbeTimer&, int call) { Kordo::SleepMs(call == 1 ? 150 : 30); };
    const Clock::time_point started = Clock::now();
    ASSERT_EQ(timer.StartTimer(kPeriodMs, -1), 1u);
    ASSERT_TRUE(WaitFor([&] { return timer.Finished() >= 6; }));
    ASSERT_EQ(timer.StopTimer(1), 0);

    const std::vector<Call> calls = timer.Calls();
    EXPECT_EQ(timer.MaxInside(), 1);
    EXPECT_EQ(timer.Inside(), 0);
    EXPECT_GE(calls.front().start - started, std::chrono::milliseconds(kPeriodMs) - kSlack);
    ExpectPeriodsFromEndOfCallback(calls, kPeriodMs);
    for (const Call& c : calls) {
        EXPECT_EQ(c.id, 1u);
        EXPECT_EQ(c.threadId, calls.front().threadId);
    }
}

TEST(CWaitTimer, SecondStartKeepsTheFirstPeriod) {
    ProbeTimer timer;
    ASSERT_EQ(timer.StartTimer(10, -1), 1u);
    EXPECT_EQ(timer.StartTimer(600000, -1), 1u);
    // With the second period the ticker would not call for ten minutes.
    ASSERT_TRUE(WaitFor([&] { return timer.Finished() >= 3; }));
    EXPECT_EQ(timer.StopTimer(1), 0);
    ExpectPeriodsFromEndOfCallback(timer.Calls(), 10);
}

TEST(CWaitTimer, StopFromInsideOnTimerReturnsAtOnceAndEndsTheTicker) {
    ProbeTimer timer;
    std::atomic<int> stopResult{1};
    std::atomic<bool> stopReturned{false};
    timer.onTick = [&](ProbeTimer& self, int call) {
        if (call == 3) {
            stopResult = self.StopTimer(1);
            stopReturned = true;
            Kordo::SleepMs(50);  // a stop from another thread now has to wait for this call
        }
    };
    ASSERT_EQ(timer.StartTimer(5, -1), 1u);
    ASSERT_TRUE(WaitFor([&] { return stopReturned.load(); }));
    EXPECT_EQ(stopResult, 0);
    // Once this stop returns the stopped ticker has left OnTimer and ended.
    EXPECT_EQ(timer.StopTimer(1), 0);
    EXPECT_EQ(timer.Finished(), 3);
    EXPECT_EQ(timer.Inside(), 0);

    ASSERT_EQ(timer.StartTimer(5, -1), 1u);
    ASSERT_TRUE(WaitFor([&] { return timer.Finished() >= 5; }));
    EXPECT_EQ(timer.StopTimer(1), 0);
    const std::vector<Call> calls = timer.Calls();
    EXPECT_NE(calls[3].threadId, calls[2].threadId);
    EXPECT_EQ(timer.MaxInside(), 1);
}

// Each call restarts the timer from inside OnTimer and then stays in it for
// longer than the 1 ms period: the new ticker must wait for the old call.
TEST(CWaitTimer, RestartFromInsideOnTimerNeverOverlaps) {
    constexpr int kRestarts = 30;
    ProbeTimer timer;
    std::atomic<int> badResults{0};
    timer.onTick = [&](ProbeTimer& self, int call) {
        if (self.StopTimer(1) != 0) {
            ++badResults;
        }
        if (call < kRestarts) {
            if (self.StartTimer(1, -1) != 1) {
                ++badResults;
            }
            Kordo::SleepMs(3);
        }
    };
    ASSERT_EQ(timer.StartTimer(1, -1), 1u);
    ASSERT_TRUE(WaitFor([&] { return timer.Finished() >= kRestarts; }));
    EXPECT_EQ(timer.StopTimer(1), 0);

    EXPECT_EQ(badResults, 0);
    EXPECT_EQ(timer.MaxInside(), 1);
    EXPECT_EQ(timer.Finished(), kRestarts);
    const std::vector<Call> calls = timer.Calls();
    ExpectPeriodsFromEndOfCallback(calls, 1);
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_NE(calls[i].threadId, calls[i - 1].threadId) << "call " << i + 1;
    }
}

// The derived destructor stops the timer while the ticker is inside OnTimer;
// the call finishes on a live object before anything is freed.
TEST(CWaitTimer, DestructionWhileTheTickerIsInsideOnTimer) {
    struct Outcome {
        std::atomic<bool> inside{false};
        std::atomic<int> insideAfterStop{-1};
        std::atomic<int> calls{0};
    } outcome;

    class BusyTimer : public Kordo::CWaitTimer {
    public:
        explicit BusyTimer(Outcome& o) : m_outcome(o) {}
        ~BusyTimer() override {
            StopTimer(1);
            m_outcome.insideAfterStop = m_inside.load();
        }
        void OnTimer(uint64_t) override {
            ++m_inside;
            m_outcome.inside = true;
            Kordo::SleepMs(100);
            m_samples.push_back(m_outcome.calls.load());  // touches the object after the sleep
            ++m_outcome.calls;
            --m_inside;
        }

    private:
        Outcome& m_outcome;
        std::atomic<int> m_inside{0};
        std::vector<int> m_samples;
    };

    auto* timer = new BusyTimer(outcome);
    ASSERT_EQ(timer->StartTimer(5, -1), 1u);
    ASSERT_TRUE(WaitFor([&] { return outcome.inside.load(); }));
    delete timer;
    EXPECT_EQ(outcome.insideAfterStop, 0);
    EXPECT_GE(outcome.calls, 1);
}

// Deleting the timer from inside its own OnTimer would send the ticker back
// into freed memory: the process stops with the reason instead.
TEST(CWaitTimerDeathTest, DestroyedFromInsideItsOwnOnTimerAbortsWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    class SelfDeletingTimer : public Kordo::CWaitTimer {
    public:
        ~SelfDeletingTimer() override { StopTimer(1); }
        void OnTimer(uint64_t) override { delete this; }
    };
    EXPECT_DEATH(
        {
            auto* timer = new SelfDeletingTimer;
            timer->StartTimer(1, -1);
            Kordo::SleepMs(20000);
        },
        "destroyed from inside its own OnTimer");
}

// A derived class that forgets to stop: the base destructor still ends the
// ticker (which never called) and returns.
TEST(CWaitTimer, BaseDestructorEndsATickerLeftRunning) {
    class ForgetfulTimer : public Kordo::CWaitTimer {
    public:
        void OnTimer(uint64_t) override { ADD_FAILURE() << "no period elapsed"; }
    };
    auto* timer = new ForgetfulTimer;
    ASSERT_EQ(timer->StartTimer(600000, -1), 1u);
    delete timer;
}

TEST(CWaitTimer, AnExceptionFromOnTimerEndsTheTickerWhileTheTimerStaysRunning) {
    ProbeTimer timer;
    timer.onTick = [](ProbeTimer&, int call) {
        if (call == 1) {
            throw std::runtime_error("tick failed");
        }
    };
    ASSERT_EQ(timer.StartTimer(2, -1), 1u);
    ASSERT_TRUE(WaitFor([&] { return timer.Finished() >= 1; }));
    EXPECT_EQ(timer.StartTimer(2, -1), 1u);  // still counts as running
    EXPECT_EQ(timer.StopTimer(1), 0);
    EXPECT_EQ(timer.Finished(), 1);

    ASSERT_EQ(timer.StartTimer(2, -1), 1u);
    ASSERT_TRUE(WaitFor([&] { return timer.Finished() >= 3; }));
    EXPECT_EQ(timer.StopTimer(1), 0);
}

TEST(CWaitTimer, PinsTheTickerToTheRequestedProcessor) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = -1;
    for (int c = 0; c < 32 && cpu < 0; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            cpu = c;
        }
    }
    ASSERT_GE(cpu, 0);

    ProbeTimer timer;
    std::atomic<int> ranOn{-2};
    timer.onTick = [&](ProbeTimer&, int) { ranOn = sched_getcpu(); };
    ASSERT_EQ(timer.StartTimer(5, cpu), 1u);
    ASSERT_TRUE(WaitFor([&] { return timer.Finished() >= 1; }));
    EXPECT_EQ(timer.StopTimer(1), 0);
    EXPECT_EQ(ranOn, cpu);
}

TEST(CWaitTimer, AFailedPinningStopsTheTimerAgain) {
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    if (configured >= 32) {
        GTEST_SKIP() << "every processor number below 32 exists here";
    }
    ProbeTimer timer;
    EXPECT_EQ(timer.StartTimer(1, 31), 0u);
    EXPECT_EQ(timer.StopTimer(1), 0);
    EXPECT_EQ(timer.Finished(), 0);
    ASSERT_EQ(timer.StartTimer(1, -1), 1u);
    ASSERT_TRUE(WaitFor([&] { return timer.Finished() >= 1; }));
    EXPECT_EQ(timer.StopTimer(1), 0);
}

}  // namespace
