// The test-only datagram drop.
#include "drop_hook.h"

#include <atomic>
#include <mutex>

namespace HalvexDropHook {
namespace {

std::atomic<bool> g_on{false};
std::atomic<Observer> g_observer{nullptr};
std::atomic<uint64_t> g_seen{0};
std::atomic<uint64_t> g_dropped{0};

// The sequence and its settings, only touched while dropping is on.
std::mutex g_lock;
uint64_t g_state = 0;
uint64_t g_threshold = 0;  // a draw below it drops
uint64_t g_maxDrops = 0;

// splitmix64: small, fast and with no bad seeds.
uint64_t NextDraw() {
    uint64_t z = (g_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

void Set(double ratio, uint64_t seed, uint64_t maxDrops) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_state = seed;
    g_maxDrops = maxDrops;
    g_seen = 0;
    g_dropped = 0;
    if (!(ratio > 0.0)) {
        g_threshold = 0;
        g_on = false;
        return;
    }
    // Draws are 53-bit; ratio 1 drops every one.
    constexpr double SCALE = 9007199254740992.0;  // 2^53
    g_threshold = ratio >= 1.0 ? (uint64_t{1} << 53) : static_cast<uint64_t>(ratio * SCALE);
    g_on = true;
}

void Off() {
    Set(0.0, 0, 0);
}

void SetObserver(Observer observer) {
    g_observer = observer;
}

uint64_t Seen() {
    return g_seen.load();
}

uint64_t Dropped() {
    return g_dropped.load();
}

bool ShouldDrop(const unsigned char* datagram, size_t size) {
    if (!g_on.load(std::memory_order_relaxed)) {
        return false;
    }
    bool drop;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ++g_seen;
        if (g_threshold == 0 || (g_maxDrops != 0 && g_dropped >= g_maxDrops)) {
            return false;
        }
        drop = (NextDraw() >> 11) < g_threshold;
        if (drop) {
            ++g_dropped;
        }
    }
    if (drop) {
        if (Observer observer = g_observer.load()) {
            observer(datagram, size);
        }
    }
    return drop;
}

}  // namespace HalvexDropHook
