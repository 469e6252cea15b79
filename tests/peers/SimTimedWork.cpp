#include "peers/SimTimedWork.h"

namespace qwpeers {

SimTimedWork::SimTimedWork(int threads) {
    if (threads < 1) threads = 1;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

SimTimedWork::~SimTimedWork() {
    stop();
}

bool SimTimedWork::at(Clock::time_point due, Task task) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (stopping_) return false;
        queue_.push(Entry{due, next_++, std::move(task)});
    }
    cv_.notify_one();
    return true;
}

size_t SimTimedWork::pending() const {
    std::lock_guard<std::mutex> g(m_);
    return queue_.size() + running_;
}

void SimTimedWork::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
        while (!queue_.empty()) queue_.pop();
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
}

void SimTimedWork::work() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        if (stopping_) return;
        if (queue_.empty()) {
            cv_.wait(lk);
            continue;
        }
        const Clock::time_point due = queue_.top().due;
        if (Clock::now() < due) {
            // An earlier task may come meanwhile: it wakes a waiter.
            cv_.wait_until(lk, due);
            continue;
        }
        Task task = std::move(const_cast<Entry&>(queue_.top()).task);
        queue_.pop();
        ++running_;
        // Another thread looks at the next one.
        if (!queue_.empty()) cv_.notify_one();
        lk.unlock();
        task();
        lk.lock();
        --running_;
    }
}

}  // namespace qwpeers
