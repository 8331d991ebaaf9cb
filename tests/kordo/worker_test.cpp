// CInterThreadMsg on real threads: order, stop by message 0, queuing before
// the start and after the end, node pooling and the handler's freedom to queue.
#include "kordo/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kordo/platform.h"
#include "wait_for.h"

namespace {

// Upper limit for every blocking wait below, so a worker that hangs fails an expectation after 20
// seconds instead of stalling the run. A passing test doesn't wait it out.
constexpr unsigned kLongWaitMs = 20000;

// A latch one thread opens and another waits on, with a generous limit.
class Gate {
public:
    // The flag is set under the mutex and nothing resets it, so an Open that comes before Wait
    // isn't lost: the later waiter finds m_open true and doesn't block.
    void Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // The predicate covers both spurious wake-ups and a gate opened earlier. Returns false only if
    // the gate is still closed when the limit runs out, so callers check the result.
    bool Wait() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kLongWaitMs), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

struct Handled {
    int id;
    void* p1;
    void* p2;
};

// Packs a small number into a message's pointer argument. The result is only compared or cast
// back, never dereferenced.
void* AsPtr(uintptr_t v) {
    return reinterpret_cast<void*>(v);
}

// Records what reaches the worker thread; the hook runs inside ManageMessage.
class RecordingWorker : public Kordo::CInterThreadMsg {
public:
    explicit RecordingWorker(int nodesPerBlock = 10) : CInterThreadMsg(nodesPerBlock) {}

    // As every derived worker does: message 0, then wait for the worker.
    ~RecordingWorker() override {
        // This has to happen in the derived destructor: the worker thread calls the overrides here
        // and uses m_mutex and the vectors, which are gone by the time the base destructor runs.
        // Both results are ignored, because many tests have already ended the worker and the queue
        // then answers -1.
        QueueMessage(0, nullptr, nullptr);
        WaitForThreadTerm(kLongWaitMs);
    }

    // The worker thread reads this without the lock, so tests assign it before StartThread. Left
    // empty, messages are just recorded.
    std::function<void(RecordingWorker&, int id)> onMessage;
    bool throwInInit = false;

    void InitInstance() override {
        // Recorded before the throw, so a failed start still shows "init" in the events.
        AddEvent("init");
        if (throwInInit) {
            throw std::runtime_error("init failed");
        }
    }
    void ExitInstance() override { AddEvent("exit"); }
    void ManageMessage(int id, void* p1, void* p2) override {
        // The hook runs before the lock is taken, so it may block or queue messages while the test
        // thread still reads the records. It also runs before the recording: a message whose hook
        // throws appears in neither m_handled nor m_events.
        if (onMessage) {
            onMessage(*this, id);
        }
        // One lock covers both vectors, so a test that sees HandledCount reach n also finds n
        // "msg" events.
        std::lock_guard lock(m_mutex);
        m_handled.push_back({id, p1, p2});
        m_events.push_back("msg");
    }

    // Returns a copy made under the lock, so the caller can walk it while the worker goes on
    // appending.
    std::vector<Handled> HandledMessages() {
        std::lock_guard lock(m_mutex);
        return m_handled;
    }
    size_t HandledCount() {
        std::lock_guard lock(m_mutex);
        return m_handled.size();
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    void AddEvent(const char* what) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(what);
    }

    std::mutex m_mutex;
    std::vector<Handled> m_handled;
    std::vector<std::string> m_events;
};

std::vector<int> Ids(const std::vector<Handled>& handled) {
    std::vector<int> ids;
    for (const Handled& h : handled) {
        ids.push_back(h.id);
    }
    return ids;
}

TEST(CInterThreadMsg, KeepsEachProducersOrderAcrossThreads) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    RecordingWorker worker;
    ASSERT_EQ(worker.StartThread(), 0);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&worker, p] {
            for (int k = 0; k < kPerProducer; ++k) {
                // The ID is k + 1 because ID 0 would stop the worker. p1 carries the producer and
                // p2 its running number, which the check below uses to tell the streams apart.
                EXPECT_EQ(worker.QueueMessage(k + 1, AsPtr(p), AsPtr(k)), 0);
            }
        });
    }
    // All producers must be done before message 0 goes in; anything queued behind it would stay
    // unhandled or be refused.
    for (std::thread& t : producers) {
        t.join();
    }
    ASSERT_EQ(worker.QueueMessage(0, nullptr, nullptr), 0);
    ASSERT_EQ(worker.WaitForThreadTerm(kLongWaitMs), 0);

    const std::vector<Handled> handled = worker.HandledMessages();
    ASSERT_EQ(handled.size(), static_cast<size_t>(kProducers * kPerProducer));
    // next[p] is the running number expected from producer p. Producers may interleave freely: the
    // (producer, number) pairs (0,0), (1,0), (0,1) move the first two entries from 0,0 to 1,0,
    // then 1,1, then 2,1, and all pass. A swap within one producer fails.
    std::vector<int> next(kProducers, 0);
    for (const Handled& h : handled) {
        const auto p = reinterpret_cast<uintptr_t>(h.p1);
        // Fatal on purpose, since p indexes next on the lines that follow.
        ASSERT_LT(p, static_cast<uintptr_t>(kProducers));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h.p2), static_cast<uintptr_t>(next[p]));
        EXPECT_EQ(h.id, next[p] + 1);
        ++next[p];
    }
    const std::vector<std::string> events = worker.Events();
    EXPECT_EQ(events.front(), "init");
    EXPECT_EQ(events.back(), "exit");
    EXPECT_EQ(std::count(events.begin(), events.end(), "exit"), 1);
    EXPECT_EQ(worker.QueuedMsgsNum(), 0);
}

TEST(CInterThreadMsg, HandlesMessagesQueuedBeforeStartInOrder) {
    RecordingWorker worker;
    int payloads[5] = {};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(worker.QueueMessage(i + 1, &payloads[i], AsPtr(100 + i)), 0);
    }
    // No thread is running yet, so the count is exact.
    EXPECT_EQ(worker.QueuedMsgsNum(), 5);
    ASSERT_EQ(worker.StartThread(), 0);
    ASSERT_TRUE(WaitFor([&] { return worker.HandledCount() == 5; }));

    const std::vector<Handled> handled = worker.HandledMessages();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(handled[i].id, i + 1);
        EXPECT_EQ(handled[i].p1, &payloads[i]);
        EXPECT_EQ(handled[i].p2, AsPtr(100 + i));
    }
    // The handler records a message as its last step, so a count of 0 here means the message left
    // the queue count before it was handled, not afterwards.
    EXPECT_EQ(worker.QueuedMsgsNum(), 0);
    EXPECT_EQ(worker.Events().front(), "init");
}

// Messages 1, 0, 2: 1 is handled, the worker ends, 2 stays queued for good.
TEST(CInterThreadMsg, MessageZeroStopsTheWorkerAndLeavesLaterMessagesQueued) {
    // The same order 1, 0, 2 is tried twice: with everything queued before the thread exists, and
    // with 0 and 2 arriving while the worker is held inside message 1.
    for (const bool queueWhileBusy : {false, true}) {
        SCOPED_TRACE(queueWhileBusy ? "queued while message 1 is handled" : "queued before the start");
        RecordingWorker worker;
        Gate inside, release;
        worker.onMessage = [&](RecordingWorker&, int id) {
            if (queueWhileBusy && id == 1) {
                inside.Open();
                // Holds the worker until 0 and 2 are both queued. Without this it could take 0 and
                // end first, and queuing 2 would then return -1.
                EXPECT_TRUE(release.Wait());
            }
        };
        ASSERT_EQ(worker.QueueMessage(1, nullptr, nullptr), 0);
        if (queueWhileBusy) {
            ASSERT_EQ(worker.StartThread(), 0);
            ASSERT_TRUE(inside.Wait());
        }
        ASSERT_EQ(worker.QueueMessage(0, nullptr, nullptr), 0);
        ASSERT_EQ(worker.QueueMessage(2, nullptr, nullptr), 0);
        if (queueWhileBusy) {
            release.Open();
        } else {
            ASSERT_EQ(worker.StartThread(), 0);
        }
        ASSERT_EQ(worker.WaitForThreadTerm(kLongWaitMs), 0);

        EXPECT_EQ(Ids(worker.HandledMessages()), std::vector<int>{1});
        // The one left is message 2; message 0 was taken off the queue although it never reached
        // ManageMessage.
        EXPECT_EQ(worker.QueuedMsgsNum(), 1);
        EXPECT_EQ(worker.Events(), (std::vector<std::string>{"init", "msg", "exit"}));
    }
}

TEST(CInterThreadMsg, QueueAfterTheWorkerEndedFailsAndQueuesNothing) {
    RecordingWorker worker;
    ASSERT_EQ(worker.StartThread(), 0);
    ASSERT_EQ(worker.QueueMessage(0, nullptr, nullptr), 0);
    ASSERT_EQ(worker.WaitForThreadTerm(kLongWaitMs), 0);

    EXPECT_EQ(worker.QueueMessage(5, nullptr, nullptr), -1);
    EXPECT_EQ(worker.QueueMessage(0, nullptr, nullptr), -1);
    EXPECT_EQ(worker.QueuedMsgsNum(), 0);
    EXPECT_TRUE(worker.HandledMessages().empty());
    // Waiting again for an ended worker still succeeds.
    EXPECT_EQ(worker.WaitForThreadTerm(0), 0);
}

TEST(CInterThreadMsg, AnExceptionFromTheHandlerEndsTheWorkerLikeMessageZero) {
    RecordingWorker worker;
    worker.onMessage = [](RecordingWorker&, int id) {
        if (id == 7) {
            throw std::runtime_error("handler failed");
        }
    };
    ASSERT_EQ(worker.QueueMessage(6, nullptr, nullptr), 0);
    ASSERT_EQ(worker.QueueMessage(7, nullptr, nullptr), 0);
    ASSERT_EQ(worker.QueueMessage(8, nullptr, nullptr), 0);
    ASSERT_EQ(worker.StartThread(), 0);
    ASSERT_EQ(worker.WaitForThreadTerm(kLongWaitMs), 0);

    // Message 7 is consumed but not recorded, because its hook throws before the recording. That
    // leaves 6 as handled and 8 as the single queued message, and ExitInstance still runs.
    EXPECT_EQ(Ids(worker.HandledMessages()), std::vector<int>{6});
    EXPECT_EQ(worker.Events(), (std::vector<std::string>{"init", "msg", "exit"}));
    EXPECT_EQ(worker.QueuedMsgsNum(), 1);
    EXPECT_EQ(worker.QueueMessage(9, nullptr, nullptr), -1);
    EXPECT_EQ(worker.QueuedMsgsNum(), 1);
}

TEST(CInterThreadMsg, AnExceptionFromInitInstanceEndsTheThreadQuietly) {
    RecordingWorker worker;
    worker.throwInInit = true;
    ASSERT_EQ(worker.QueueMessage(1, nullptr, nullptr), 0);
    // The start itself succeeds; the exception is raised in InitInstance and shows only in what
    // follows: no "exit" event, message 1 still queued, and later messages refused.
    ASSERT_EQ(worker.StartThread(), 0);
    ASSERT_EQ(worker.WaitForThreadTerm(kLongWaitMs), 0);

    EXPECT_EQ(worker.Events(), std::vector<std::string>{"init"});
    EXPECT_EQ(worker.QueuedMsgsNum(), 1);
    EXPECT_EQ(worker.QueueMessage(2, nullptr, nullptr), -1);
}

TEST(CInterThreadMsg, SecondStartThreadFails) {
    RecordingWorker worker;
    ASSERT_EQ(worker.StartThread(), 0);
    EXPECT_EQ(worker.StartThread(), -1);
    ASSERT_EQ(worker.QueueMessage(0, nullptr, nullptr), 0);
    ASSERT_EQ(worker.WaitForThreadTerm(kLongWaitMs), 0);
    // A worker object runs once: a start is refused while the thread runs and also after it has
    // ended. The single "init" confirms that no second thread got going.
    EXPECT_EQ(worker.StartThread(), -1);
    const std::vector<std::string> events = worker.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "init"), 1);
}

// With 10 nodes per block, 25 messages take two blocks beyond the first.
TEST(CInterThreadMsg, TwentyFiveMessagesWithTenNodesPerBlock) {
    RecordingWorker worker(10);
    for (int i = 1; i <= 25; ++i) {
        ASSERT_EQ(worker.QueueMessage(i, nullptr, nullptr), 0);
    }
    EXPECT_EQ(worker.QueuedMsgsNum(), 25);
    ASSERT_EQ(worker.StartThread(), 0);
    ASSERT_TRUE(WaitFor([&] { return worker.HandledCount() == 25; }));
    EXPECT_EQ(worker.QueuedMsgsNum(), 0);

    // The pooled nodes serve a second round.
    for (int i = 26; i <= 50; ++i) {
        ASSERT_EQ(worker.QueueMessage(i, nullptr, nullptr), 0);
    }
    // HandledCount is cumulative, so the second round is complete at 50, not 25.
    ASSERT_TRUE(WaitFor([&] { return worker.HandledCount() == 50; }));
    std::vector<int> expected;
    for (int i = 1; i <= 50; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(Ids(worker.HandledMessages()), expected);
}

TEST(CInterThreadMsg, NodesPerBlockBelowOneStillQueues) {
    // Three messages are more than a block of one node can hold, so each of these sizes also has
    // to grow the pool.
    for (const int nodes : {0, -5, 1}) {
        SCOPED_TRACE(nodes);
        RecordingWorker worker(nodes);
        for (int i = 1; i <= 3; ++i) {
            ASSERT_EQ(worker.QueueMessage(i, nullptr, nullptr), 0);
        }
        EXPECT_EQ(worker.QueuedMsgsNum(), 3);
        ASSERT_EQ(worker.StartThread(), 0);
        ASSERT_TRUE(WaitFor([&] { return worker.HandledCount() == 3; }));
        EXPECT_EQ(Ids(worker.HandledMessages()), (std::vector<int>{1, 2, 3}));
    }
}

// The queue lock is not held while a message is handled: another thread
// queues while the handler waits for it.
TEST(CInterThreadMsg, OtherThreadsQueueWhileAMessageIsHandled) {
    RecordingWorker worker;
    Gate inside, queued;
    worker.onMessage = [&](RecordingWorker&, int id) {
        if (id == 1) {
            inside.Open();
            // If the queue lock were held here, the producer would block in QueueMessage and never
            // open the gate; this wait would then time out and fail the expectation instead of
            // deadlocking.
            EXPECT_TRUE(queued.Wait());
        }
    };
    ASSERT_EQ(worker.StartThread(), 0);
    ASSERT_EQ(worker.QueueMessage(1, nullptr, nullptr), 0);
    ASSERT_TRUE(inside.Wait());
    std::thread producer([&] {
        EXPECT_EQ(worker.QueueMessage(2, nullptr, nullptr), 0);
        queued.Open();
    });
    producer.join();
    ASSERT_TRUE(WaitFor([&] { return worker.HandledCount() == 2; }));
    EXPECT_EQ(Ids(worker.HandledMessages()), (std::vector<int>{1, 2}));
}

TEST(CInterThreadMsg, HandlerQueuesToItsOwnWorker) {
    RecordingWorker worker;
    worker.onMessage = [](RecordingWorker& self, int id) {
        // Each message queues its successor from inside the handler: 1 queues 2, and so on until
        // 99 queues 100, which queues nothing. The chain therefore ends at exactly 100 handled
        // messages.
        if (id < 100) {
            EXPECT_EQ(self.QueueMessage(id + 1, nullptr, nullptr), 0);
        }
    };
    ASSERT_EQ(worker.QueueMessage(1, nullptr, nullptr), 0);
    ASSERT_EQ(worker.StartThread(), 0);
    ASSERT_TRUE(WaitFor([&] { return worker.HandledCount() == 100; }));
    const std::vector<int> ids = Ids(worker.HandledMessages());
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ids[i], i + 1);
    }
}

TEST(CInterThreadMsg, WaitForThreadTermTimesOutWhileTheWorkerRuns) {
    RecordingWorker worker;
    EXPECT_NE(worker.WaitForThreadTerm(0), 0);  // never started

    Gate inside, release;
    worker.onMessage = [&](RecordingWorker&, int) {
        inside.Open();
        EXPECT_TRUE(release.Wait());
    };
    ASSERT_EQ(worker.StartThread(), 0);
    ASSERT_EQ(worker.QueueMessage(1, nullptr, nullptr), 0);
    // Once this gate is open the worker is known to be inside the handler, so the 10 ms wait below
    // must time out however the threads are scheduled.
    ASSERT_TRUE(inside.Wait());
    EXPECT_EQ(worker.WaitForThreadTerm(10), Kordo::KORDO_WAIT_TIMEOUT);
    release.Open();
    // The hook ignores the ID, but message 0 doesn't reach it, so the worker ends once message 1
    // returns.
    ASSERT_EQ(worker.QueueMessage(0, nullptr, nullptr), 0);
    EXPECT_EQ(worker.WaitForThreadTerm(kLongWaitMs), 0);
    EXPECT_EQ(worker.WaitForThreadTerm(kLongWaitMs), 0);
}

}  // namespace
