// A Kordo worker and a Kordo timer at work: the worker handles queued
// messages in order on its own thread, the timer ticks on its ticker thread,
// and both are stopped cleanly before the program ends.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "kordo/wait_timer.h"
#include "kordo/worker.h"

namespace {

enum Message : int {
    kStop = 0,  // taken by the worker itself: it ends
    kGreet = 1,
    kReport = 2,
};

// Prints every message it is given; p1 carries the text.
class PrintingWorker : public Kordo::CInterThreadMsg {
public:
    ~PrintingWorker() override {
        QueueMessage(kStop, nullptr, nullptr);
        WaitForThreadTerm(10000);
    }

    void InitInstance() override { std::printf("worker: started\n"); }
    void ExitInstance() override { std::printf("worker: stopped\n"); }
    void ManageMessage(int id, void* p1, void*) override {
        std::printf("worker: message %d: %s\n", id, static_cast<const char*>(p1));
    }
};

// Counts its ticks and lets the main thread wait for a number of them.
class CountingTimer : public Kordo::CWaitTimer {
public:
    ~CountingTimer() override { StopTimer(1); }

    void OnTimer(uint64_t) override {
        std::lock_guard lock(m_mutex);
        ++m_ticks;
        std::printf("timer: tick %d\n", m_ticks);
        m_ticked.notify_all();
    }

    bool WaitForTicks(int ticks) {
        std::unique_lock lock(m_mutex);
        return m_ticked.wait_for(lock, std::chrono::seconds(10), [&] { return m_ticks >= ticks; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ticked;
    int m_ticks = 0;
};

}  // namespace

int main() {
    static char hello[] = "hello";
    static char queued[] = "queued before the start";
    static char world[] = "world";

    PrintingWorker worker;
    if (worker.QueueMessage(kGreet, queued, nullptr) != 0) {
        std::fprintf(stderr, "could not queue a message\n");
        return 1;
    }
    if (worker.StartThread() != 0) {
        std::fprintf(stderr, "could not start the worker\n");
        return 1;
    }
    worker.QueueMessage(kGreet, hello, nullptr);
    worker.QueueMessage(kReport, world, nullptr);

    CountingTimer timer;
    if (timer.StartTimer(200, -1) != 1) {
        std::fprintf(stderr, "could not start the timer\n");
        return 1;
    }
    const bool ticked = timer.WaitForTicks(3);
    timer.StopTimer(1);
    std::printf("timer: stopped\n");

    worker.QueueMessage(kStop, nullptr, nullptr);
    if (worker.WaitForThreadTerm(10000) != 0 || !ticked) {
        std::fprintf(stderr, "the worker or the timer did not finish in time\n");
        return 1;
    }
    std::printf("done\n");
    return 0;
}
