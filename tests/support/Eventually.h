// Polling with a deadline, for tests that wait for a condition another
// thread or process brings about.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace qwtest {

// Asks pred every 2 ms until it holds (true) or timeoutMs have passed (false).
inline bool eventually(const std::function<bool()>& pred, int64_t timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace qwtest
