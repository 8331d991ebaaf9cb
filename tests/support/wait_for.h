// Waiting in tests: poll a condition until it holds, or give up after a limit
// generous enough for a loaded machine. Never a measure of speed.
#pragma once

#include <chrono>
#include <thread>

inline constexpr int kTestWaitMs = 20000;

template <class Pred>
bool WaitFor(Pred pred, int timeoutMs = kTestWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
