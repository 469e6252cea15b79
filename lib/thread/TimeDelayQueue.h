// A queue of records ordered by due time and served by its own interval timer:
// when an entry's due time comes, the queue hands it to process(). Subclasses
// say where the due time lives (set_timestamp, get_timestamp) and what is done
// when it comes (process).
//
// process() and scan() callbacks run without the queue's internal lock, so they
// may take other locks (the Queues lock) and enqueue or dequeue on this queue,
// while threads holding those locks enqueue here at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "thread/IntervalTimer.h"

class Context;

class TimeDelayQueue : public IntervalTimer {
  public:
    // Negative when a comes before b. It must order by due time first; a null
    // comparison orders by get_timestamp alone, equal times in arrival order.
    using Compare = std::function<int(Context* a, Context* b)>;

    explicit TimeDelayQueue(Compare compare = {});
    // Stops the timer and forgets the entries (their references are the
    // enqueuers' business). Subclasses call stop() first in their destructors.
    ~TimeDelayQueue() override;

    // The timer runs the action in control; the action gives control up before
    // it processes anything (process() relies on the named locks).
    int lock_needed() override { return 1; }
    // Hands every entry whose due time has come to process(), in queue order,
    // then sets the timer for the next due entry (at most one day ahead).
    void IntervalAction() override;

    // Called by enqueue() with the queue's internal lock held: records the due
    // time (seconds) in the entry. get_timestamp() answers it; it is also called
    // under that lock. Neither may take locks or call back into the queue.
    virtual void set_timestamp(Context* entry) = 0;
    virtual int64_t get_timestamp(Context* entry) = 0;
    // The entry's due time has come; the entry is still in the queue (process
    // takes it out with dequeue()). Answers 0.
    virtual int process(Context* entry) = 0;

    // false when the entry is already in the queue.
    bool enqueue(Context* entry);
    // true when the entry was in the queue and has been taken out.
    bool dequeue(Context* entry);
    bool contains(Context* entry) const;
    int size() const;
    // The first entry, or null.
    Context* first() const;
    // Calls fn for each entry, in queue order, without the internal lock; an
    // entry taken out meanwhile is passed over.
    void scan(const std::function<void(Context*)>& fn);

    // The queue's delay in seconds; owners set it under queue_lock().
    int delay() const { return delay_.load(); }
    void set_delay(int seconds) { delay_.store(seconds); }
    Semaphore& queue_lock() { return queueLock_; }

    // The farthest ahead the timer is set.
    static constexpr int64_t MAX_WAIT_MS = 86400000;

  protected:
    // Called with the internal lock held when an entry is handed out (to
    // process() or to a scan() callback) and, without it, after the call. A
    // subclass takes and drops a reference here, so that an entry that another
    // thread dequeues and frees meanwhile stays alive until the call is over.
    virtual void hold_entry(Context*) {}
    virtual void release_entry(Context*) {}

  private:
    bool before(Context* a, Context* b);
    // Sets the timer for an entry due at dueSeconds.
    void rearm(int64_t dueSeconds);
    std::vector<Context*> snapshot(bool dueOnly, int64_t now,
                                   const std::unordered_set<Context*>& skip);

    Compare compare_;
    mutable std::mutex m_;
    std::vector<Context*> entries_;  // in queue order
    std::unordered_set<Context*> members_;
    std::atomic<int> delay_{0};
    Semaphore queueLock_;
};
