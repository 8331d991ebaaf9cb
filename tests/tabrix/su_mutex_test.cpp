// SUMutex and SUMutexGuard against real threads: re-entrance, a time-out
// against another thread's hold, and a holder that ends without unlocking.
#include <gtest/gtest.h>

#include <thread>

#include "app/platform/event.h"
#include "app/su_mutex.h"
#include "tabrix_log_fixture.h"
#include "wait_for.h"

using namespace Tabrix;

namespace {

class SUMutexTest : public TabrixLogTest {};

// Holds the mutex on a thread of its own until released.
class Holder {
public:
    // Returns only once the new thread has reported its hold, so a test can rely on the mutex
    // being taken from the next statement on.
    explicit Holder(SUMutex& mutex)
        : m_thread([this, &mutex] {
              mutex.Lock(kGuardTimeoutMs);
              m_held.Set();
              m_release.Wait(0xFFFFFFFF);
              mutex.Unlock();
          }) {
        EXPECT_EQ(m_held.Wait(kTestWaitMs), Platform::WAIT_OBJECT_0);
    }
    ~Holder() {
        m_release.Set();
        m_thread.join();
    }

private:
    // Members are initialised in declaration order, so both events must stay above the thread,
    // whose function uses them as soon as it starts.
    Platform::Event m_held{true, false};
    Platform::Event m_release{true, false};
    std::thread m_thread;
};

// Tries from a fresh thread, because a re-entrant mutex would grant the lock to a caller that
// already holds it. A zero time-out makes the try immediate, and a refusal arrives as a thrown
// uint32_t. The join comes before the result is read, so a plain bool is enough.
bool LockedElsewhere(SUMutex& mutex) {
    bool acquired = false;
    std::thread other([&] {
        try {
            mutex.Lock(0);
            acquired = true;
            mutex.Unlock();
        } catch (uint32_t) {
        }
    });
    other.join();
    return !acquired;
}

TEST_F(SUMutexTest, IsReentrantForItsHolder) {
    SUMutex mutex;
    mutex.Lock(200);
    mutex.Lock(200);
    {
        SUMutexGuard guard(mutex, 200);
        EXPECT_TRUE(LockedElsewhere(mutex));
    }
    // Three locks were taken and the guard gave one back at the end of its block. This unlock
    // leaves one hold, and the next frees the mutex.
    mutex.Unlock();
    EXPECT_TRUE(LockedElsewhere(mutex));
    mutex.Unlock();
    EXPECT_FALSE(LockedElsewhere(mutex));
}

TEST_F(SUMutexTest, TimesOutAgainstAnotherThreadsHold) {
    SUMutex mutex;
    {
        Holder holder(mutex);
        uint32_t thrown = 0;
        try {
            mutex.Lock(200);
        } catch (uint32_t code) {
            thrown = code;
        }
        EXPECT_EQ(thrown, 258u);
        try {
            // The constructor has to throw here. An object whose constructor throws is never
            // destroyed, so no unlock follows for a lock that was not obtained.
            SUMutexGuard guard(mutex, 200);
            ADD_FAILURE() << "the guard was made without the mutex";
        } catch (uint32_t code) {
            EXPECT_EQ(code, 258u);
        }
    }
    EXPECT_EQ(CountOf(LogText(), "][ERR]: SUMutex::Lock: probable deadlock"), 2u);
    // The failed waits left nothing held.
    EXPECT_FALSE(LockedElsewhere(mutex));
}

TEST_F(SUMutexTest, AHolderThatEndsLeavesTheMutexToTheNextLock) {
    SUMutex mutex;
    std::thread quitter([&] { mutex.Lock(kGuardTimeoutMs); });
    // The join makes sure the thread has ended with the mutex still held before this thread asks
    // for it.
    quitter.join();
    mutex.Lock(kGuardTimeoutMs);
    EXPECT_EQ(CountOf(LogText(), "][ERR]: SUMutex::Lock: wait abandoned"), 1u);
    // The abandoned wait still made this thread the owner, so others are refused and an unlock is
    // due.
    EXPECT_TRUE(LockedElsewhere(mutex));
    mutex.Unlock();
    // Recovered: the next holder takes it plainly.
    mutex.Lock(kGuardTimeoutMs);
    mutex.Unlock();
    EXPECT_EQ(CountOf(LogText(), "wait abandoned"), 1u);
    EXPECT_FALSE(LockedElsewhere(mutex));
}

}  // namespace
