// CTimer on its real timer thread: several timers with distinct ids, starts
// and stops from inside OnTimer, the thread's end and restart, and destruction.
// Timing is only ever checked as a lower bound.
#include "kordo/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kordo/platform.h"
#include "kordo/threads.h"
#include "wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSlack = std::chrono::microseconds(500);

struct Call {
    uint64_t id;
    unsigned long threadId;
    Clock::time_point start;
    Clock::time_point end;
};

// Records every call; the hook runs inside OnTimer. Stops what it started in
// its own destructor, as a derived class must.
class ProbeTimer : public Kordo::CTimer {
public:
    ~ProbeTimer() override {
        for (const uint64_t id : Started()) {
            StopTimer(id);
        }
    }

    std::function<void(ProbeTimer&, uint64_t id, int callOfId)> onTick;

    uint64_t Start(unsigned ms) { return Keep(StartTimer(ms)); }
    uint64_t StartHR(uint64_t us) { return Keep(StartHRTimer(us)); }
    uint64_t Keep(uint64_t id) {
        std::lock_guard lock(m_mutex);
        if (id != 0) {
            m_started.push_back(id);
        }
        return id;
    }

    void OnTimer(uint64_t id) override {
        const int inside = ++m_inside;
        int seen = m_maxInside;
        while (inside > seen && !m_maxInside.compare_exchange_weak(seen, inside)) {
        }
        Call call{id, Kordo::CurrentThreadID(), Clock::now(), {}};
        int callOfId;
        {
            std::lock_guard lock(m_mutex);
            callOfId = ++m_begun[id];
        }
        if (onTick) {
            onTick(*this, id, callOfId);
        }
        call.end = Clock::now();
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(call);
            ++m_perId[id];
        }
        --m_inside;
    }

    int CallsOf(uint64_t id) {
        std::lock_guard lock(m_mutex);
        return m_perId[id];
    }
    std::vector<Call> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::vector<uint64_t> Started() {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    int Inside() const { return m_inside; }
    int MaxInside() const { return m_maxInside; }

private:
    std::atomic<int> m_inside{0};
    std::atomic<int> m_maxInside{0};
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::map<uint64_t, int> m_begun;
    std::map<uint64_t, int> m_perId;
    std::vector<uint64_t> m_started;
};

// A timer comes due a period after its previous call began, and that call
// began after the one before had returned: so every call starts at least a
// period after the end of the last call but one, however late the thread
// runs. A burst of made-up periods, or a period that spins, breaks it.
void ExpectPeriodBetweenCalls(const std::vector<Call>& calls, uint64_t id, unsigned periodMs) {
    std::vector<Call> ofId;
    for (const Call& c : calls) {
        if (c.id == id) {
            ofId.push_back(c);
        }
    }
    for (size_t k = 2; k < ofId.size(); ++k) {
        EXPECT_GE(ofId[k].start - ofId[k - 2].end, std::chrono::milliseconds(periodMs) - kSlack)
            << "timer " << id << " call " << k + 1;
    }
}

TEST(CTimer, SeveralTimersRunWithDistinctIdsOnOneThread) {
    ProbeTimer timer;
    const std::vector<std::pair<uint64_t, unsigned>> timers = {
        {timer.Start(5), 5}, {timer.Start(7), 7}, {timer.Start(11), 11}, {timer.StartHR(2500), 2}};
    std::set<uint64_t> ids;
    for (const auto& [id, period] : timers) {
        EXPECT_NE(id, 0u);
        ids.insert(id);
    }
    ASSERT_EQ(ids.size(), timers.size());

    ASSERT_TRUE(WaitFor([&] {
        return std::all_of(timers.begin(), timers.end(),
                           [&](const auto& t) { return timer.CallsOf(t.first) >= 3; });
    }));
    for (const auto& [id, period] : timers) {
        EXPECT_EQ(timer.StopTimer(id), 0);
    }
    for (const auto& [id, period] : timers) {
        EXPECT_NE(timer.StopTimer(id), 0);
    }

    const std::vector<Call> calls = timer.Calls();
    EXPECT_EQ(timer.MaxInside(), 1);
    for (const Call& c : calls) {
        EXPECT_EQ(ids.count(c.id), 1u);
        EXPECT_EQ(c.threadId, calls.front().threadId);
    }
    for (const auto& [id, period] : timers) {
        ExpectPeriodBetweenCalls(calls, id, period);
    }
}

TEST(CTimer, StopResults) {
    ProbeTimer timer;
    EXPECT_EQ(timer.StopTimer(1), -1);  // no timer thread
    const uint64_t id = timer.Start(600000);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(timer.StopTimer(id + 100), Kordo::KORDO_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(timer.StopTimer(0), Kordo::KORDO_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(timer.StopTimer(id), 0);
}

// Periods below a millisecond run as 1 ms timers and never spin.
TEST(CTimer, SubMillisecondPeriodsAreClampedToOneMillisecond) {
    ProbeTimer timer;
    const uint64_t hr = timer.StartHR(500);
    const uint64_t zero = timer.Start(0);
    ASSERT_NE(hr, 0u);
    ASSERT_NE(zero, 0u);
    ASSERT_TRUE(WaitFor([&] { return timer.CallsOf(hr) >= 10 && timer.CallsOf(zero) >= 10; }));
    EXPECT_EQ(timer.StopTimer(hr), 0);
    EXPECT_EQ(timer.StopTimer(zero), 0);
    const std::vector<Call> calls = timer.Calls();
    ExpectPeriodBetweenCalls(calls, hr, 1);
    ExpectPeriodBetweenCalls(calls, zero, 1);
}

// A first call twenty periods long is followed by calls a period apart, not by
// a burst of the periods it covered.
TEST(CTimer, NoBurstAfterASlowCallback) {
    ProbeTimer timer;
    timer.onTick = [](ProbeTimer&, uint64_t, int call) {
        if (call == 1) {
            Kordo::SleepMs(100);
        }
    };
    const uint64_t id = timer.Start(5);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return timer.CallsOf(id) >= 5; }));
    EXPECT_EQ(timer.StopTimer(id), 0);
    ExpectPeriodBetweenCalls(timer.Calls(), id, 5);
}

TEST(CTimer, StartAndStopFromInsideOnTimer) {
    ProbeTimer timer;
    std::atomic<uint64_t> second{0};
    std::atomic<uint64_t> stopped{0};
    std::atomic<int> stopResult{1};
    // The first call can only be the first timer's: it is the only one yet.
    timer.onTick = [&](ProbeTimer& self, uint64_t id, int call) {
        if (call == 1 && stopped == 0) {
            second = self.Start(5);
            stopResult = self.StopTimer(id);
            stopped = id;
        }
    };
    const uint64_t first = timer.Start(5);
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(WaitFor([&] { return second != 0 && timer.CallsOf(second) >= 3; }));
    EXPECT_EQ(stopped, first);
    EXPECT_EQ(stopResult, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(timer.StopTimer(second), 0);
    EXPECT_EQ(timer.CallsOf(first), 1);
}

// The thread ends with the last timer; starts right after a stop must neither
// be lost nor wait for ever.
TEST(CTimer, StartsAfterTheLastStopRunOnANewThread) {
    ProbeTimer timer;
    std::set<uint64_t> ids;
    for (int round = 0; round < 50; ++round) {
        const uint64_t id = timer.Start(1);
        ASSERT_NE(id, 0u);
        ids.insert(id);
        if (round % 2 == 0) {
            ASSERT_TRUE(WaitFor([&] { return timer.CallsOf(id) >= 1; }));
        }
        ASSERT_EQ(timer.StopTimer(id), 0);
    }
    EXPECT_EQ(ids.size(), 50u);
    const uint64_t last = timer.Start(1);
    ASSERT_TRUE(WaitFor([&] { return timer.CallsOf(last) >= 1; }));
    EXPECT_EQ(timer.StopTimer(last), 0);
}

TEST(CTimer, StopWaitsForACallbackInProgress) {
    ProbeTimer timer;
    std::atomic<bool> entered{false};
    timer.onTick = [&](ProbeTimer&, uint64_t, int call) {
        if (call == 1) {
            entered = true;
            Kordo::SleepMs(100);
        }
    };
    const uint64_t id = timer.Start(5);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    EXPECT_EQ(timer.StopTimer(id), 0);
    EXPECT_EQ(timer.Inside(), 0);
    EXPECT_EQ(timer.CallsOf(id), 1);
}

struct DeleteOutcome {
    std::atomic<int> calls{0};
    std::atomic<bool> deleted{false};
};

class SelfDeletingTimer : public Kordo::CTimer {
public:
    explicit SelfDeletingTimer(DeleteOutcome& o) : m_outcome(o) {}
    ~SelfDeletingTimer() override { StopTimer(m_id); }
    void Begin() { m_id = StartTimer(2); }
    void OnTimer(uint64_t) override {
        DeleteOutcome& outcome = m_outcome;
        ++outcome.calls;
        delete this;
        outcome.deleted = true;
    }

private:
    DeleteOutcome& m_outcome;
    std::atomic<uint64_t> m_id{0};
};

TEST(CTimer, DeletedFromInsideItsOwnOnTimer) {
    DeleteOutcome outcome;
    auto* timer = new SelfDeletingTimer(outcome);
    timer->Begin();
    ASSERT_TRUE(WaitFor([&] { return outcome.deleted.load(); }));
    EXPECT_EQ(outcome.calls, 1);
}

TEST(CTimer, DestroyedWhileTheThreadIsInsideOnTimer) {
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
    auto* timer = new ProbeTimer;
    timer->onTick = [&](ProbeTimer&, uint64_t, int) {
        entered = true;
        Kordo::SleepMs(100);
        left = true;
    };
    ASSERT_NE(timer->Start(5), 0u);
    ASSERT_NE(timer->Start(600000), 0u);
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    delete timer;
    EXPECT_TRUE(left);
}

// A derived class that forgets to stop: the base destructor still ends the
// thread without another call.
TEST(CTimer, BaseDestructorEndsTheThreadOfTimersLeftRunning) {
    class ForgetfulTimer : public Kordo::CTimer {
    public:
        void OnTimer(uint64_t) override { ADD_FAILURE() << "no period elapsed"; }
    };
    auto* timer = new ForgetfulTimer;
    ASSERT_NE(timer->StartTimer(600000), 0u);
    ASSERT_NE(timer->StartHRTimer(uint64_t{600000} * 1000), 0u);
    delete timer;
}

}  // namespace
