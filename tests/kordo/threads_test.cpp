// Thread creation through the handle table, waits, and the thread utilities.
#include "kordo/threads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "kordo/events.h"
#include "kordo/platform.h"
#include "wait_for.h"

namespace {

// Runs real threads through the creation, wait and scheduling functions, using a Gate as the state
// shared with each one. The thread publishes its identifier, reports that it has entered and then
// loops until the test sets release, so the test can examine it while it is certainly alive. A
// Gate lives on the test's stack, so the thread has to be released and waited for before the test
// returns.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<unsigned long> tid{0};
};

unsigned WaitForRelease(void* arg) {
    Gate* g = static_cast<Gate*>(arg);
    // Stored before entered is set, so a test that has seen entered can rely on the identifier.
    g->tid = Kordo::CurrentThreadID();
    g->entered = true;
    while (!g->release)
        Kordo::SleepMs(1);
    return 7;
}

// Adapts the procedure to the signature without a result that the self-releasing creation
// functions take.
void WaitForRelease2(void* arg) {
    WaitForRelease(arg);
}

// Gives up after 20000 sleeps of 1 ms, so a thread that never starts fails the test instead of
// hanging it.
bool WaitUntil(const std::atomic<bool>& flag) {
    for (int i = 0; i < 20000 && !flag; ++i)
        Kordo::SleepMs(1);
    return flag;
}

}  // namespace

TEST(Threads, SyncCreateReturnsOnlyOnceTheProcedureRuns) {
    // Repeated because a race between creation and start may not show in one run.
    for (int i = 0; i < 20; ++i) {
        Gate g;
        unsigned handle = 0;
        unsigned long tid = 0;
        ASSERT_EQ(Kordo::ThreadSyncCreate(WaitForRelease, &g, &handle, &tid), 0);
        EXPECT_NE(tid, 0u);
        // The trampoline has started; the procedure follows without a wait.
        EXPECT_TRUE(WaitUntil(g.entered));
        EXPECT_EQ(g.tid.load(), tid);
        g.release = true;
        EXPECT_EQ(Kordo::WaitForThreadTerm(handle, 20000), 0);
    }
}

TEST(Threads, TimedOutWaitLeavesTheHandleValid) {
    Gate g;
    unsigned handle = 0;
    ASSERT_EQ(Kordo::ThreadCreate(WaitForRelease, &g, &handle), 0);
    // Cannot succeed, as release is still false and the thread keeps looping.
    EXPECT_EQ(Kordo::WaitForThreadTerm(handle, 10), Kordo::KORDO_WAIT_TIMEOUT);
    g.release = true;
    EXPECT_EQ(Kordo::WaitForThreadTerm(handle, 20000), 0);
    // Released now: the same handle no longer names a thread.
    EXPECT_NE(Kordo::WaitForThreadTerm(handle, 0), 0);
}

TEST(Threads, StaleHandleNeverNamesANewerThread) {
    Gate first;
    first.release = true;
    unsigned old_handle = 0;
    ASSERT_EQ(Kordo::ThreadCreate(WaitForRelease, &first, &old_handle), 0);
    ASSERT_EQ(Kordo::WaitForThreadTerm(old_handle, 20000), 0);
    // Created only after the first handle was released, when its place could be given out again.
    Gate second;
    unsigned new_handle = 0;
    ASSERT_EQ(Kordo::ThreadCreate(WaitForRelease, &second, &new_handle), 0);
    EXPECT_NE(new_handle, old_handle);
    EXPECT_NE(Kordo::WaitForThreadTerm(old_handle, 0), 0);
    EXPECT_EQ(Kordo::WaitForThreadTerm(new_handle, 0), Kordo::KORDO_WAIT_TIMEOUT);
    second.release = true;
    EXPECT_EQ(Kordo::WaitForThreadTerm(new_handle, 20000), 0);
}

TEST(Threads, SelfReleasingThreadsWaitAndEnd) {
    Gate g;
    unsigned handle = 0;
    ASSERT_EQ(Kordo::ThreadSyncCreate2(WaitForRelease2, &g, &handle), 0);
    EXPECT_EQ(Kordo::WaitForThreadTerm2(handle, 10), Kordo::KORDO_WAIT_TIMEOUT);
    g.release = true;
    EXPECT_EQ(Kordo::WaitForThreadTerm2(handle, 20000), 0);
    // Ended and released: waiting again still reports it ended.
    EXPECT_EQ(Kordo::WaitForThreadTerm2(handle, 0), 0);
}

TEST(Threads, BadArgumentsAreRefused) {
    unsigned handle = 0;
    EXPECT_NE(Kordo::ThreadCreate(nullptr, nullptr, &handle), 0);
    EXPECT_NE(Kordo::ThreadCreate2(WaitForRelease2, nullptr, nullptr), 0);
    EXPECT_NE(Kordo::WaitForThreadTerm(0x12345, 0), 0);
    EXPECT_NE(Kordo::GetProcessCPUsNum(nullptr), 0);
    EXPECT_NE(Kordo::SetThreadCPUAffinity(0x12345, 0), 0);
}

TEST(Threads, IdentifiersOfTheCallingThread) {
    EXPECT_EQ(Kordo::ProcessID(), static_cast<unsigned long>(getpid()));
    // The kernel's thread number; the affinity and priority tests pass it to system calls.
    EXPECT_EQ(Kordo::CurrentThreadID(), static_cast<unsigned long>(gettid()));
    EXPECT_EQ(Kordo::CurrentThreadHandle(), Kordo::KORDO_CURRENT_THREAD);
}

TEST(Threads, ProcessCpuCountIsTheAffinityMaskSize) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    if (!CPU_ISSET(0, &saved) || !CPU_ISSET(2, &saved) || !CPU_ISSET(3, &saved))
        GTEST_SKIP() << "processors 0, 2 and 3 are not all available here";
    cpu_set_t three;
    CPU_ZERO(&three);
    CPU_SET(0, &three);
    CPU_SET(2, &three);
    // Leaving out processor 1 makes the count, 3, differ from the highest number plus one, 4.
    CPU_SET(3, &three);
    ASSERT_EQ(sched_setaffinity(0, sizeof(three), &three), 0);
    int count = 0;
    EXPECT_EQ(Kordo::GetProcessCPUsNum(&count), 0);
    // Restored before the count is checked, and no ASSERT stands between, so a failure cannot
    // leave the narrowed mask to later tests.
    sched_setaffinity(0, sizeof(saved), &saved);
    EXPECT_EQ(count, 3);
}

TEST(Threads, AffinityUsesTheProcessorNumberModulo32) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (!CPU_ISSET(1, &allowed))
        GTEST_SKIP() << "processor 1 is not available here";
    Gate g;
    unsigned handle = 0;
    ASSERT_EQ(Kordo::ThreadSyncCreate(WaitForRelease, &g, &handle), 0);
    ASSERT_TRUE(WaitUntil(g.entered));
    // 33 modulo 32 is 1, hence the check for processor 1 above.
    EXPECT_EQ(Kordo::SetThreadCPUAffinity(handle, 33), 0);
    cpu_set_t now;
    CPU_ZERO(&now);
    // Asks the kernel by thread number, independently of the handle functions.
    ASSERT_EQ(sched_getaffinity(static_cast<pid_t>(g.tid.load()), sizeof(now), &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(1, &now));
    g.release = true;
    EXPECT_EQ(Kordo::WaitForThreadTerm(handle, 20000), 0);
}

TEST(Threads, PriorityMinusOneIsTimeCritical) {
    Gate g;
    unsigned handle = 0;
    ASSERT_EQ(Kordo::ThreadSyncCreate(WaitForRelease, &g, &handle), 0);
    ASSERT_TRUE(WaitUntil(g.entered));
    // Differs from the expected 0, so the check below shows that the call wrote the old level,
    // even when it was denied.
    int old_priority = 99;
    long rc = Kordo::SetThreadSchedPriority(handle, -1, &old_priority);
    EXPECT_EQ(old_priority, 0);
    if (rc == Kordo::KORDO_ERROR_ACCESS_DENIED) {
        // Skipping returns from the test, so the thread must end first or it would go on using a
        // dead Gate.
        g.release = true;
        Kordo::WaitForThreadTerm(handle, 20000);
        GTEST_SKIP() << "raising a thread's priority needs privileges this run lacks";
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(g.tid.load())), -20);
    EXPECT_EQ(Kordo::SetThreadSchedPriority(handle, -2, &old_priority), 0);
    // The level set with -1 reads back as 15, not as -1.
    EXPECT_EQ(old_priority, 15);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(g.tid.load())), 19) << "-2 is the idle level";
    EXPECT_EQ(Kordo::SetThreadSchedPriority(handle, 7), Kordo::KORDO_ERROR_INVALID_PARAMETER);
    g.release = true;
    EXPECT_EQ(Kordo::WaitForThreadTerm(handle, 20000), 0);
}
