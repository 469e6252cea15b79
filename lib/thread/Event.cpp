/*
 * Waiting goes by post number, not by the posted mark: wait() remembers gen_ and sleeps until a
 * post moves it, so a clear_posted() right after the post strands nobody. The event's state
 * changes under m_. synch_ is a separate outer lock, taken before m_ where both are needed.
 */
#include "thread/Event.h"

#include "thread/Thread.h"
#include "thread/Timer.h"

Event::Event() = default;

Event::~Event() {
    TimerService::forgetEvent(this);
    synch_.p();
    {
        std::unique_lock<std::mutex> lk(m_);
        // A standing post has already released every waiter, so -1 is needed only without one.
        if (!posted_) postLocked(-1);
        leftCv_.wait(lk, [this] { return waiters_ == 0; });
    }
    synch_.v();
}

int Event::wait() {
    BlockingSection blocking("int Event::wait()");
    std::unique_lock<std::mutex> lk(m_);
    if (posted_) return code_;
    uint64_t start = gen_;
    ++waiters_;
    cv_.wait(lk, [&] { return gen_ != start; });
    // The post that woke this waiter is the first one after it began.
    int code = codes_[start + 1];
    if (--waiters_ == 0) {
        codes_.clear();
        leftCv_.notify_all();
    }
    return code;
}

void Event::postLocked(int code) {
    posted_ = 1;
    code_ = code;
    ++gen_;
    // Kept by number because a waiter may run late: one that began at gen_ 4 answers codes_[5],
    // even if post 6 has overwritten code_ by then.
    if (waiters_ > 0) codes_[gen_] = code;
    cv_.notify_all();
}

void Event::do_post(int code) {
    std::lock_guard<std::mutex> g(m_);
    postLocked(code);
}

void Event::postIfNotPosted(int code) {
    std::lock_guard<std::mutex> g(m_);
    if (!posted_) postLocked(code);
}

void Event::post_ready() {
    synch_.p();
    postIfNotPosted(0);
    synch_.v();
}

int Event::posted() const {
    std::lock_guard<std::mutex> g(m_);
    return posted_;
}

void Event::clear_posted() {
    std::lock_guard<std::mutex> g(m_);
    posted_ = 0;
}

int Event::code() const {
    std::lock_guard<std::mutex> g(m_);
    return code_;
}

int Event::waiters() const {
    std::lock_guard<std::mutex> g(m_);
    return waiters_;
}
