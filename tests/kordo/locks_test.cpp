// CMutex, CCS and CRWLock on real threads: re-entrancy, time-out and
// abandonment codes with their log lines, reader/writer exclusion.
#include "kordo/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "recording_log.h"

using Kordo::CMutex;
using Kordo::CRWLock;

namespace {

// Runs f on another thread and waits for it.
template <typename F>
void OnOtherThread(F f) {
    // join makes f's writes to captured locals visible to the caller, so plain variables do for
    // the results. An exception that left f would end the process, so any code that f may throw
    // has to be caught inside it.
    std::thread t(f);
    t.join();
}

// Turns the outcome of Lock into a value that can be compared: 0 if the lock was taken, otherwise
// the code thrown. After a 0 the calling thread holds m and has to unlock it itself.
unsigned long LockResult(CMutex& m, unsigned long ms) {
    try {
        m.Lock(ms);
        return 0;
    } catch (unsigned long code) {
        return code;
    }
}

// ThreadSanitizer reports a dead owner's mutex and a non-owner's unlock by
// design; those two cases run in the other builds.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "deliberately misuses the mutex, which ThreadSanitizer reports"
#else
#define SKIP_UNDER_TSAN()
#endif

}  // namespace

TEST(CMutex, IsReentrantForItsHolder) {
    CMutex m;
    m.Lock(Kordo::INFINITE);
    // The holder gets in again at once, so neither the zero time-out here nor the 100 ms below may
    // throw. The count is now to reach three, and two unlocks leave one hold.
    m.Lock(0);
    m.Lock(100);
    m.Unlock();
    m.Unlock();
    unsigned long other = 0;
    // The probe needs another thread, because the holder itself would simply re-enter.
    OnOtherThread([&] { other = LockResult(m, 0); });
    EXPECT_EQ(other, 0x102u) << "still held once";
    m.Unlock();
    OnOtherThread([&] {
        other = LockResult(m, 0);
        if (other == 0)
            m.Unlock();
    });
    EXPECT_EQ(other, 0u);
}

TEST(CMutex, TimeOutThrows0x102AndLogsProbableDeadlock) {
    RecordingLog log;
    CMutex m(&log);
    m.Lock(Kordo::INFINITE);
    unsigned long immediate = 0, timed = 0;
    // Both waits run while the main thread keeps m: the first checks a single try without waiting,
    // the second a wait that really runs out.
    OnOtherThread([&] {
        immediate = LockResult(m, 0);
        timed = LockResult(m, 50);
    });
    m.Unlock();
    EXPECT_EQ(immediate, 0x102u);
    EXPECT_EQ(timed, 0x102u);
    EXPECT_TRUE(log.Has("LogError", "probable deadlock"));
    EXPECT_EQ(log.Lines().front().where, "Kordo::CMutex::Lock");
}

TEST(CMutex, AbandonedByDeadOwnerThrows0x80ThenIsFree) {
    SKIP_UNDER_TSAN();
    RecordingLog log;
    CMutex m(&log);
    OnOtherThread([&] { m.Lock(Kordo::INFINITE); });  // ends holding it
    // The dead thread can never unlock, so the next Lock reports the abandonment with 0x80 instead
    // of waiting out its 1000 ms.
    EXPECT_EQ(LockResult(m, 1000), 0x80u);
    EXPECT_TRUE(log.Has("LogWarning", "wait abandoned"));
    // The failed Lock left nothing held: another thread gets it at once.
    unsigned long other = 1;
    OnOtherThread([&] {
        other = LockResult(m, 0);
        if (other == 0)
            m.Unlock();
    });
    EXPECT_EQ(other, 0u);
}

TEST(CMutex, UnlockByNonHolderChangesNothing) {
    SKIP_UNDER_TSAN();
    RecordingLog log;
    CMutex m(&log);
    m.Lock(Kordo::INFINITE);
    OnOtherThread([&] { m.Unlock(); });
    unsigned long other = 0;
    // If the stray Unlock had released the main thread's hold, this probe would return 0 instead
    // of timing out.
    OnOtherThread([&] { other = LockResult(m, 0); });
    EXPECT_EQ(other, 0x102u);
    m.Unlock();
    EXPECT_FALSE(log.Has("LogError", "wait failed"));
}

TEST(CMutex, NullLogStaysSilent) {
    CMutex m(nullptr);
    m.Lock(Kordo::INFINITE);
    unsigned long other = 0;
    OnOtherThread([&] { other = LockResult(m, 0); });
    m.Unlock();
    EXPECT_EQ(other, 0x102u);
}

TEST(CCS, IsReentrantAndExcludesOthers) {
    Kordo::CCS cs;
    std::atomic<int> inside{0};
    // A plain int is enough because it is touched only between Lock and Unlock, and read at the
    // end after the joins.
    int max_inside = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                cs.Lock();
                // The second Lock would block its own thread if the section were not re-entrant.
                // Both unlocks are needed before another thread can enter.
                cs.Lock();
                int now = ++inside;
                if (now > max_inside)
                    max_inside = now;
                --inside;
                cs.Unlock();
                cs.Unlock();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(max_inside, 1);
}

TEST(CRWLock, ReadersShareWritersExclude) {
    CRWLock rw;
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> max_readers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Of the six threads, 0 and 3 write and 1, 2, 4 and 5 read.
                if (t % 3 == 0) {
                    rw.WrLock(Kordo::INFINITE);
                    // Each side raises its own counter first and then looks at the other's, so an
                    // overlap is seen from at least one side.
                    if (++writers != 1 || readers != 0)
                        overlap = true;
                    // The counter goes down before the lock is released; the other way round, the
                    // next holder could still see it raised and report an overlap that never
                    // happened.
                    --writers;
                    rw.WrUnlock();
                } else {
                    rw.RdLock(Kordo::INFINITE);
                    int now = ++readers;
                    if (writers != 0)
                        overlap = true;
                    if (now > max_readers)
                        max_readers = now;
                    --readers;
                    rw.RdUnlock();
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(overlap);
}

TEST(CRWLock, SecondReaderEntersWhileFirstHolds) {
    CRWLock rw;
    rw.RdLock(Kordo::INFINITE);
    bool entered = false;
    OnOtherThread([&] {
        // The time-out keeps the test from hanging if readers excluded each other.
        rw.RdLock(1000);
        entered = true;
        rw.RdUnlock();
    });
    rw.RdUnlock();
    EXPECT_TRUE(entered);
}

TEST(CRWLock, TimeOutsThrowTimeoutWithTheirMethodNames) {
    RecordingLog log;
    CRWLock rw(&log);
    rw.RdLock(Kordo::INFINITE);
    // A reader asking to write waits for itself until its time-out.
    EXPECT_THROW(
        {
            try {
                rw.WrLock(30);
            } catch (Kordo::RWLockExceptions_t e) {
                EXPECT_EQ(e, Kordo::RWLOCK_EXC_TIMEOUT);
                // Thrown again so that EXPECT_THROW sees it; the inner catch is there only to
                // check the value.
                throw;
            }
        },
        Kordo::RWLockExceptions_t);
    // The read hold must go first, or the endless WrLock below would wait for its own thread.
    rw.RdUnlock();
    rw.WrLock(Kordo::INFINITE);
    // Starts with a different code, so the check passes only if RdLock really threw the time-out.
    Kordo::RWLockExceptions_t reader = Kordo::RWLOCK_EXC_FAILED;
    OnOtherThread([&] {
        try {
            rw.RdLock(30);
        } catch (Kordo::RWLockExceptions_t e) {
            reader = e;
        }
    });
    rw.WrUnlock();
    EXPECT_EQ(reader, Kordo::RWLOCK_EXC_TIMEOUT);
    auto lines = log.Lines();
    // One line for each time-out, in the order they happened. ASSERT stops the test before the
    // indexing if a line is missing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].where, "CRWLock::WrLock");
    EXPECT_EQ(lines[1].where, "CRWLock::RdLock");
    EXPECT_EQ(lines[1].text, "probable deadlock");
}
