// What one bus receiver got in a run: the stamped messages (bench_util.h)
// it delivered, in which order, how late, and how many it lost.
//
// Losses are counted from the first message of each delivery window: a
// receiver is never asked to deliver what was published before it had a
// window, nor, after its window was restarted, what lies between the end of
// the old window and the start of the new one. A window that should restart
// is announced with restartWindow() before its first message arrives.
#pragma once

#include <mutex>

#include "bench_util.h"

namespace bench {

class BusTally {
public:
    explicit BusTally(uint64_t published) : published_(published) {}

    // Called on the receiver's delivery thread for every message.
    void deliver(const void* data, size_t length) {
        const int64_t now = NowNs();
        std::lock_guard guard(lock_);
        if (length < sizeof(Stamp)) {
            ++foreign_;
            return;
        }
        const Stamp s = ReadStamp(data);
        if (s.index >= published_) {
            ++foreign_;
            return;
        }
        if (newWindow_) {
            if (windows_ > 0) {
                closedLost_ += (last_ - first_ + 1) - inWindow_;
            }
            newWindow_ = false;
            ++windows_;
            first_ = s.index;
            inWindow_ = 0;
        } else if (s.index <= last_) {
            ++disorder_;  // a duplicate or a message behind its successor
            return;
        }
        last_ = s.index;
        ++inWindow_;
        ++delivered_;
        lastNs_ = now;
        latency_.add(now - s.sentNs);
    }

    void restartWindow() {
        std::lock_guard guard(lock_);
        newWindow_ = true;
    }

    uint64_t delivered() const {
        std::lock_guard guard(lock_);
        return delivered_;
    }
    bool complete() const {
        std::lock_guard guard(lock_);
        return windows_ > 0 && !newWindow_ && last_ + 1 == published_;
    }
    uint64_t lost() const {
        std::lock_guard guard(lock_);
        if (windows_ == 0) {
            return published_;
        }
        return closedLost_ + (published_ - first_) - inWindow_;
    }
    uint64_t disorder() const {
        std::lock_guard guard(lock_);
        return disorder_ + foreign_;
    }
    int64_t lastNs() const {
        std::lock_guard guard(lock_);
        return lastNs_;
    }
    Samples latency() const {
        std::lock_guard guard(lock_);
        return latency_;
    }

private:
    mutable std::mutex lock_;
    const uint64_t published_;
    bool newWindow_ = true;
    uint64_t windows_ = 0;
    uint64_t first_ = 0;
    uint64_t last_ = 0;
    uint64_t inWindow_ = 0;
    uint64_t closedLost_ = 0;
    uint64_t delivered_ = 0;
    uint64_t disorder_ = 0;
    uint64_t foreign_ = 0;
    int64_t lastNs_ = 0;
    Samples latency_;
};

// Rows of one bus run: delivered-in-order messages per second of all
// receivers together, from the first publish to the last delivery (or to the
// last publish, when deliveries stopped before it), latency percentiles over
// every delivery, and the losses and disorder summed.
inline void ReportBus(const std::string& scenario, const std::string& variant, const std::string& impl,
                      const std::vector<const BusTally*>& tallies, int64_t startNs, int64_t publishEndNs,
                      const std::string& note, double tooLate) {
    Samples all;
    double delivered = 0;
    double lost = 0;
    double disorder = 0;
    int64_t endNs = publishEndNs;
    for (const BusTally* t : tallies) {
        all.append(t->latency());
        delivered += static_cast<double>(t->delivered());
        lost += static_cast<double>(t->lost());
        disorder += static_cast<double>(t->disorder());
        endNs = std::max(endNs, t->lastNs());
    }
    Report(scenario, variant, impl, "msg/s", endNs > startNs ? delivered / Seconds(endNs - startNs) : NAN,
           note);
    Report(scenario, variant, impl, "p50 us", all.percentileUs(50), note);
    Report(scenario, variant, impl, "p99 us", all.percentileUs(99), note);
    Report(scenario, variant, impl, "lost", lost, note);
    Report(scenario, variant, impl, "out of order", disorder, note);
    Report(scenario, variant, impl, "too late", tooLate, note);
}

// The name states the publish rate of the scenario.
inline std::string BusScenario(int receivers) {
    return "bus 1 -> " + std::to_string(receivers) + (receivers == 1 ? " receiver" : " receivers") + " at " +
           std::to_string(static_cast<long>(kBusRate)) + " msg/s";
}

// The unpaced runs: the sender publishes as fast as it can.
inline std::string BusCeilingScenario(int receivers) {
    return "bus ceiling 1 -> " + std::to_string(receivers) + (receivers == 1 ? " receiver" : " receivers") +
           " (unpaced)";
}

}  // namespace bench
