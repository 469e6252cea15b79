// A periodic action on a thread of its own. The action runs every interval
// milliseconds by the clock seam (counted from the end of the previous run, or
// from the latest update_interval()); an interval of 0 stops it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "thread/Semaphore.h"

class IntervalTimer : public SynchronizationEvent {
  public:
    static constexpr const char* SYNCH_NAME = "interval timer synch";

    IntervalTimer();  // stopped
    // Stops the timer and waits for a running action. A subclass whose action
    // uses the subclass's own members calls stop() first in its destructor:
    // once the subclass part is gone its action must not run any more.
    ~IntervalTimer() override;
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    // Releases "interval timer synch", which the action runs under; an action
    // that lets go of it in the middle takes it back with synch().p().
    void post_ready() override;
    // Sets the interval; the next run comes milliseconds from now. 0 (or less)
    // stops the timer. May be called from the action itself.
    virtual void update_interval(int milliseconds);
    // 1 when the action must run holding the global thread-control lock.
    virtual int lock_needed() { return 0; }
    virtual void IntervalAction() = 0;

    // Runs the action at once (also on a stopped timer).
    void wakeup();
    // Waits until the action is not running (at once from the action itself).
    void wait_till_inactive();
    // Stops the timer, waits for a running action and ends the timer's thread;
    // a later update_interval() or wakeup() starts it again. The action takes
    // the Configuration lock shared, so do not stop a timer (or destroy it)
    // while holding that lock exclusively.
    void stop();

    int interval() const;
    bool is_active() const;
    Semaphore& synch() { return synch_; }

  private:
    void run();
    void runAction();
    void ensureThread();  // with m_ held

    Semaphore synch_;
    mutable std::mutex m_;
    std::condition_variable cv_;      // something for the timer thread changed
    std::condition_variable idleCv_;  // the action has ended
    int interval_ = 0;
    int64_t nextDue_ = 0;
    uint64_t changes_ = 0;
    bool wake_ = false;
    bool stopping_ = false;
    bool running_ = false;
    bool updated_ = false;  // update_interval() during the action
    bool alive_ = false;    // the thread is in run()
    std::thread thread_;
    std::thread::id threadId_;
};
