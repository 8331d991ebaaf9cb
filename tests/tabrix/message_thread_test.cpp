// Message threads and posting by thread id, with real threads.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/platform/event.h"
#include "app/platform/message_thread.h"
#include "app/platform/system_info.h"
#include "wait_for.h"

using namespace Tabrix::Platform;

namespace {

// Records what its thread sees, in order.
class RecordingThread : public MessageThread {
public:
    // With initResult false, InitInstance refuses, which lets a test follow a thread that ends
    // before it handles a message.
    explicit RecordingThread(bool initResult = true) : m_initResult(initResult) {}
    // The handlers use m_lock and m_seen, so a thread still running is told to quit and waited for
    // before those members go. A thread id of 0 means it was never started; WaitForEnd(0) only
    // polls.
    ~RecordingThread() override {
        if (ThreadId() != 0 && WaitForEnd(0) != WAIT_OBJECT_0) {
            PostThreadMessage(ThreadId(), WM_QUIT, 0, 0);
            WaitForEnd(kTestWaitMs);
        }
    }

    // Returns a copy taken under the lock, so a test can look while the thread is still adding
    // entries.
    std::vector<std::string> Seen() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen;
    }
    uint32_t HandlerThread() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_handlerThread;
    }

    Event m_release{true, true};  // reset to hold the handler

protected:
    bool InitInstance() override {
        Add("init");
        return m_initResult;
    }
    void OnMessage(uint32_t message, uintptr_t wParam, uintptr_t lParam) override {
        // Waits before taking m_lock, so Seen() and HandlerThread() do not block while a message
        // is held here.
        m_release.Wait(0xFFFFFFFF);
        {
            // The inner scope frees m_lock before Add takes it again; std::mutex is not recursive,
            // so holding it across that call would deadlock.
            std::lock_guard<std::mutex> lock(m_lock);
            m_handlerThread = CurrentThreadId();
        }
        Add(std::to_string(message) + ":" + std::to_string(wParam) + ":" + std::to_string(lParam));
    }
    void ExitInstance() override { Add("exit"); }

private:
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_seen.push_back(entry);
    }

    const bool m_initResult;
    std::mutex m_lock;
    std::vector<std::string> m_seen;
    uint32_t m_handlerThread = 0;
};

TEST(MessageThread, HandlesPostsInOrderOnItsOwnThreadUntilQuit) {
    RecordingThread thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_NE(thread.ThreadId(), 0u);
    EXPECT_FALSE(thread.Start());
    // Pointer-sized parameters arrive whole.
    const uintptr_t wide = static_cast<uintptr_t>(0x1234567890ABCDEFull);
    EXPECT_EQ(PostThreadMessage(thread.ThreadId(), WM_APP + 1, 1, 2), 0u);
    // On a 64-bit build, a wParam cut to 32 bits would be recorded as 2427178479 (0x90ABCDEF) and
    // fail the comparison below.
    EXPECT_EQ(PostThreadMessage(thread.ThreadId(), WM_APP + 2, wide, 0), 0u);
    // The quit queues behind both posts, so they are handled before the thread ends.
    EXPECT_EQ(PostThreadMessage(thread.ThreadId(), WM_QUIT, 0, 0), 0u);
    ASSERT_EQ(thread.WaitForEnd(kTestWaitMs), WAIT_OBJECT_0);
    const std::vector<std::string> expected = {"init", std::to_string(WM_APP + 1) + ":1:2",
                                               std::to_string(WM_APP + 2) + ":" + std::to_string(wide) + ":0",
                                               "exit"};
    EXPECT_EQ(thread.Seen(), expected);
    EXPECT_EQ(thread.HandlerThread(), thread.ThreadId());
    EXPECT_NE(thread.ThreadId(), CurrentThreadId());
}

TEST(MessageThread, PostsToAnEndedOrUnknownThreadFail) {
    // The test's own thread runs no MessageThread, so its valid id is still refused as a target.
    EXPECT_EQ(PostThreadMessage(CurrentThreadId(), WM_APP, 0, 0), ERROR_INVALID_THREAD_ID);
    RecordingThread thread;
    ASSERT_TRUE(thread.Start());
    const uint32_t id = thread.ThreadId();
    // Holding the handler inside the first message keeps the thread alive while the quit and the
    // later post are queued. Otherwise it could end first and the third post would fail.
    thread.m_release.Reset();
    EXPECT_EQ(PostThreadMessage(id, WM_APP + 1, 0, 0), 0u);
    EXPECT_EQ(PostThreadMessage(id, WM_QUIT, 0, 0), 0u);
    EXPECT_EQ(PostThreadMessage(id, WM_APP + 2, 0, 0), 0u);  // behind the quit: never handled
    thread.m_release.Set();
    ASSERT_EQ(thread.WaitForEnd(kTestWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(PostThreadMessage(id, WM_APP + 3, 0, 0), ERROR_INVALID_THREAD_ID);
    const std::vector<std::string> expected = {"init", std::to_string(WM_APP + 1) + ":0:0", "exit"};
    EXPECT_EQ(thread.Seen(), expected);
}

TEST(MessageThread, AFailedInitInstanceEndsTheThread) {
    RecordingThread thread(false);
    // Start succeeds even though InitInstance will return false; the refusal shows only in the
    // thread's end, and ExitInstance still runs.
    ASSERT_TRUE(thread.Start());
    ASSERT_EQ(thread.WaitForEnd(kTestWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(PostThreadMessage(thread.ThreadId(), WM_APP, 0, 0), ERROR_INVALID_THREAD_ID);
    const std::vector<std::string> expected = {"init", "exit"};
    EXPECT_EQ(thread.Seen(), expected);
}

// Threads that each wait once for the event and count a release.
std::vector<std::thread> StartWaiters(Event& event, std::atomic<int>& released, int count) {
    std::vector<std::thread> waiters;
    for (int i = 0; i < count; ++i)
        waiters.emplace_back([&] {
            // The wait is bounded, so a missing release fails the test instead of hanging the
            // join.
            if (event.Wait(kTestWaitMs) == WAIT_OBJECT_0)
                ++released;
        });
    return waiters;
}

TEST(Event, AutomaticResetReleasesOneWaiterPerSet) {
    Event event(false, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters = StartWaiters(event, released, 3);
    for (int i = 1; i <= 3; ++i) {
        event.Set();
        // Waits for each release before the next Set, because setting an event that is still set
        // would merge two releases into one.
        EXPECT_TRUE(WaitFor([&] { return released.load() == i; }));
    }
    for (std::thread& t : waiters)
        t.join();
    // Three sets were used up by three waiters, so nothing is left signalled.
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, ManualResetReleasesEveryWaiter) {
    Event event(true, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters = StartWaiters(event, released, 3);
    // One Set is enough even for waiters that have not reached Wait yet, since the event stays
    // set.
    event.Set();
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
}

TEST(SystemInfo, ReportsTheProgramAndItsFolder) {
    EXPECT_NE(ProgramPath().find("tabrix_message_thread_test"), std::string::npos);
    std::string dir;
    int error = 0;
    ASSERT_TRUE(WorkingDirectory(&dir, &error));
    EXPECT_FALSE(dir.empty());
    const LocalTime now = LocalTimeNow();
    EXPECT_LT(now.millisecond, 1000);
    char text[32];
    FormatLocalTime(now, text, sizeof text);
    // 23 characters and the terminator fit the 32-byte buffer.
    EXPECT_EQ(std::string(text).size(), 23u);
    EXPECT_STRNE(FileVersion(), "");
}

}  // namespace
