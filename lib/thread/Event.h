// A one-flag event: a post marks it posted with a code and wakes every waiter;
// the mark stays until a caller clears it. Callers that test the mark and post
// in one step do so under the event's own lock (synch()).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "thread/Semaphore.h"

class Event : public SynchronizationEvent {
  public:
    Event();
    // Posts -1 when not posted, so that every waiter wakes, and waits until they
    // have all left wait(); timers armed on the event are cancelled.
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Answers at once with the code of the standing post, or waits for the next
    // post and answers its code. The calling thread gives up the thread-control
    // lock and sets its Configuration hold aside while it waits.
    int wait();

    // Marks the event posted with code and wakes every waiter.
    void do_post(int code);
    // Under the event's lock: posts code 0 when not posted.
    void post_ready() override;

    // The event's own lock.
    Semaphore& synch() { return synch_; }

    int posted() const;
    void clear_posted();
    // The code of the latest post.
    int code() const;
    // Threads inside wait().
    int waiters() const;

  private:
    friend class TimerService;
    // Posts code when not posted, without the event's lock; for timers, whose
    // firing must never wait for a lock a canceller might hold.
    void postIfNotPosted(int code);
    void postLocked(int code);  // with m_ held

    Semaphore synch_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    int posted_ = 0;
    int code_ = 0;
    uint64_t gen_ = 0;                // number of posts so far
    int waiters_ = 0;                 // threads inside wait()
    std::map<uint64_t, int> codes_;   // post number -> code, while someone waits
    std::condition_variable leftCv_;  // a waiter left
};
