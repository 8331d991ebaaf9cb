// Counts the deliveries of a run and stamps the first and the last, on any
// number of delivery threads at once; a plain HalvexApi receiver that counts
// what it is given, and the events of a sender that wants none.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "bench_util.h"
#include "halvexapi/halvexapi.h"

namespace bench {

// Counts deliveries and stamps the first and the last.
struct Tally {
    std::atomic<long> count{0};
    std::atomic<int64_t> firstNs{0};
    std::atomic<int64_t> lastNs{0};
    void add() {
        const int64_t now = NowNs();
        if (count.fetch_add(1) == 0)
            firstNs.store(now);
        lastNs.store(now);
    }
    // Messages per second once `expected` deliveries were seen; NaN when
    // they did not all come within the drain time.
    double rate(long expected, long perMessage) {
        const int64_t deadline = NowNs() + int64_t{kBusCeilingDrainMs} * 1000000;
        while (count.load() < expected && NowNs() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (count.load() < expected)
            return NAN;
        return static_cast<double>(expected / perMessage) / Seconds(lastNs.load() - firstNs.load());
    }
};

class CountingReceiver : public CHalvexApi_ReceiverEventHandler {
public:
    explicit CountingReceiver(Tally& tally) : m_tally(tally) {}
    int onGroupMembership(const char*, const char*, HalvexApi_Role_t, int) override { return 1; }
    int onChannelMembership(const char*, HalvexApi_Role_t, int) override { return 1; }
    int onPrivateData(const char*, int, const void*, int) override { return 1; }
    int onChannelPublishedData(const char*, int, const void*, int) override { return 1; }
    int onGroupPublishedData(const char*, const char*, int, const void*, int) override {
        m_tally.add();
        return 1;
    }

private:
    Tally& m_tally;
};

class SilentSenderEvents : public CHalvexApi_SenderEventHandler {
    int onGroupMembership(const char*, const char*, HalvexApi_Role_t, int) override { return 1; }
    int onChannelMembership(const char*, HalvexApi_Role_t, int) override { return 1; }
    int onPrivateData(const char*, int, const void*, int) override { return 1; }
};

}  // namespace bench
