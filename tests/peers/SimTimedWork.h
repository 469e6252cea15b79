// Timed work for the simulated peers: a few threads that run small tasks
// when they are due, earliest first, so that a peer playing thousands of
// steps at once needs neither a thread per step nor a poll per step. A task
// may take its time (a conversation with the central manager); the others
// wait for a free thread, not for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace qwpeers {

class SimTimedWork {
  public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    explicit SimTimedWork(int threads = 8);
    // Stops: what is not yet due is dropped, what runs is waited for.
    ~SimTimedWork();
    SimTimedWork(const SimTimedWork&) = delete;
    SimTimedWork& operator=(const SimTimedWork&) = delete;

    // Runs task once at, or soon after, due; false once stopped.
    bool at(Clock::time_point due, Task task);
    bool after(int64_t ms, Task task) { return at(Clock::now() + std::chrono::milliseconds(ms), std::move(task)); }
    // Tasks waiting or running.
    size_t pending() const;
    // Drops what waits, waits for what runs; later tasks are refused.
    void stop();

  private:
    struct Entry {
        Clock::time_point due;
        uint64_t order;  // equal times keep the order they came in
        Task task;
        bool operator>(const Entry& o) const {
            return due != o.due ? due > o.due : order > o.order;
        }
    };
    void work();

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
    uint64_t next_ = 0;
    size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qwpeers
