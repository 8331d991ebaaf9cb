// The manual-reset event functions, including a terminate under a waiter.
#include "kordo/events.h"

#include <gtest/gtest.h>

#include <thread>

#include "kordo/platform.h"

// Exercises a manual-reset event held in a plain `void*`: calls take the handle's address, return
// 0 on success and report an expired wait as KORDO_WAIT_TIMEOUT. The handle is null before
// EventInitialize and again after EventTerminate, and a null one gets an error code. The threaded
// tests cover one signal releasing several waiters, and a terminate during a wait.
TEST(Events, LifecycleAndManualReset) {
    void* ev;
    Kordo::EventNullify(&ev);
    EXPECT_TRUE(Kordo::IsEventNull(&ev));
    ASSERT_EQ(Kordo::EventInitialize(&ev), 0);
    EXPECT_FALSE(Kordo::IsEventNull(&ev));
    EXPECT_EQ(Kordo::WaitForEvent(&ev, 0), Kordo::KORDO_WAIT_TIMEOUT);
    EXPECT_EQ(Kordo::SignalEvent(&ev), 0);
    // Manual reset: stays set for every wait until unsignalled.
    EXPECT_EQ(Kordo::WaitForEvent(&ev, 0), 0);
    EXPECT_EQ(Kordo::WaitForEvent(&ev, Kordo::INFINITE), 0);
    EXPECT_EQ(Kordo::UnsignalEvent(&ev), 0);
    EXPECT_EQ(Kordo::WaitForEvent(&ev, 20), Kordo::KORDO_WAIT_TIMEOUT);
    EXPECT_EQ(Kordo::EventTerminate(&ev), 0);
    EXPECT_TRUE(Kordo::IsEventNull(&ev));
}

TEST(Events, NullHandlesAreRefusedNotDereferenced) {
    void* ev = nullptr;
    EXPECT_NE(Kordo::SignalEvent(&ev), 0);
    EXPECT_NE(Kordo::UnsignalEvent(&ev), 0);
    EXPECT_NE(Kordo::WaitForEvent(&ev, 0), 0);
    EXPECT_NE(Kordo::EventTerminate(&ev), 0);
    EXPECT_NE(Kordo::EventInitialize(nullptr), 0);
    EXPECT_TRUE(Kordo::IsEventNull(nullptr));
}

TEST(Events, SignalWakesEveryWaiter) {
    void* ev;
    ASSERT_EQ(Kordo::EventInitialize(&ev), 0);
    long results[3] = {-1, -1, -1};
    std::vector<std::thread> waiters;
    for (long& r : results)
        waiters.emplace_back([&ev, &r] { r = Kordo::WaitForEvent(&ev, 20000); });
    // A thread that begins its wait after the signal still gets 0, because the event stays set.
    Kordo::SleepMs(20);
    Kordo::SignalEvent(&ev);
    for (auto& t : waiters)
        t.join();
    for (long r : results)
        EXPECT_EQ(r, 0);
    Kordo::EventTerminate(&ev);
}

TEST(Events, TerminateUnderAWaiterKeepsItAliveUntilTheWaitEnds) {
    void* ev;
    ASSERT_EQ(Kordo::EventInitialize(&ev), 0);
    // EventTerminate nulls `ev`, so the waiter needs its own pointer. Terminating at about 20 ms
    // does not signal: the wait runs out its 300 ms.
    void* copy = ev;  // the waiter's view of the handle
    long result = -1;
    std::thread waiter([&] { result = Kordo::WaitForEvent(&copy, 300); });
    Kordo::SleepMs(20);
    EXPECT_EQ(Kordo::EventTerminate(&ev), 0);
    waiter.join();
    EXPECT_EQ(result, Kordo::KORDO_WAIT_TIMEOUT);
}
