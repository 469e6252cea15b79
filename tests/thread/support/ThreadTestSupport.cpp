/*
 * Blocks test threads without busy loops: a poll that sleeps 1 ms between tries, and a gate whose
 * flag is guarded by a mutex.
 */
#include "thread/support/ThreadTestSupport.h"

#include <condition_variable>
#include <thread>

bool pollUntil(const std::function<bool()>& pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        // One last try, as pred may have turned true during the final sleep.
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Gate::open() {
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
    }
    cv_.notify_all();
}

void Gate::wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return open_; });
}

bool Gate::isOpen() const {
    std::lock_guard<std::mutex> g(m_);
    return open_;
}
