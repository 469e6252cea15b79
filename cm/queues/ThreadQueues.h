// The central manager's timed queues: records that wait for a due time, each
// ordered by its comparison of Queues.h and served by its own timer thread.
//
//   InactiveQueue       jobs without active steps, dropped (their steps
//                       terminated) after the remove-completed interval
//   RejectQueue         RejectedStepMach records, forgotten after the
//                       reject-defer interval
//   AssignedQueue       idle steps that hold machines the hold-and-defer
//                       scheduler assigned, released after the parallel hold
//   DeferredQueue       Deferred steps, released at their start time
//   WallClockHardQueue  running steps by hard wall-clock expiry: a StepLimit
//   WallClockSoftQueue  order (90) to the startd, kind 2 / 3
//
// References: each of these six holds one reference on every entry it files
// (taken by set_timestamp, which enqueue() calls exactly once per filing,
// before the entry is visible) and releases it when the entry leaves through
// dequeue() or when the queue is destroyed. While an entry is handed to
// process() or a scan, the queue holds one more (hold_entry/release_entry),
// so an entry taken out by another thread meanwhile stays alive to the end of
// the call. Use the queues through their own classes: dequeue() here hides
// the library's, which knows nothing of the reference.
//
// Locks: the library calls process() without the queue's internal lock and
// without the thread-control lock; process() takes the Queues lock itself
// (traced " LOCK: Update Queues lock requested for <queue>::process"), then
// the step's write lock. Threads that hold the Queues lock enqueue and
// dequeue here freely: the internal lock is a leaf. The timer's own lock
// ("interval timer synch") comes before the Queues lock; the InactiveQueue
// gives it up before it takes the Queues lock.
#pragma once

#include <cstdint>
#include <limits>

#include "cm/queues/Queues.h"
#include "thread/TimeDelayQueue.h"

class cmTimedQueue : public TimeDelayQueue {
  public:
    using Order = int (*)(void*, void*);
    // name is what the traces call the queue; counted: the queue holds a
    // reference on each entry.
    cmTimedQueue(Order order, const char* name, bool counted);
    // Stops the timer, then lets every entry left go (with its reference).
    ~cmTimedQueue() override;

    // Takes the entry out: true when it was there. A counted queue releases
    // its reference, which may delete the entry: callers that go on using it
    // hold a reference of their own.
    bool dequeue(Context* entry);

    const char* name() const { return name_; }

    // A queue without due times: entries are never due.
    void set_timestamp(Context* entry) override;
    int64_t get_timestamp(Context*) override { return std::numeric_limits<int64_t>::max(); }
    int process(Context*) override { return 0; }

  protected:
    // The queue's reference on an entry being filed (set_timestamp's first act).
    void keep(Context* entry);
    // A due time of now + delay, in seconds and the microseconds of the
    // second.
    void dueFromNow(int64_t& sec, int64_t& usec) const;
    void hold_entry(Context* entry) override;
    void release_entry(Context* entry) override;
    // A dispatch cycle request on behalf of who ("<queue>::process").
    static void requestCycle(const char* who);
    // A step's timer action (defined and used in ThreadQueues.cpp): the step
    // taken out of the queue under the Queues lock and its own write lock and
    // handed to release(step, queue state), then a dispatch cycle asked for
    // on behalf of cycleFor. Answers 0, the timers' result.
    template <class Fn>
    int releaseStep(Context* entry, const char* who, const char* cycleFor, Fn release);

  private:
    const char* name_;
    bool counted_;
};

// Jobs without active steps. Its timer action is its own: it takes the
// Queues lock once for all due jobs, and sleeps at most one day.
class InactiveQueue : public cmTimedQueue {
  public:
    InactiveQueue() : cmTimedQueue(job_date_compare, "InactiveQueue", true) {}
    ~InactiveQueue() override { stop(); }
    // The job's inactive due time := now + delay.
    void set_timestamp(Context* job) override;
    int64_t get_timestamp(Context* job) override;
    // Terminates the job's steps; the caller holds the Queues lock.
    int process(Context* job) override;
    // Drops the jobs that are due; then, when it dropped any, gives the
    // memory they held back to the system (see releaseFreeMemory).
    void IntervalAction() override;
    static constexpr int64_t kMaxSleepSeconds = 86400;
    // Hands the allocator's free pages back to the system: at once when the
    // queue has emptied (a drain has ended), else at most every
    // kReleaseEveryMillis while jobs are being dropped. Answers whether it did.
    bool releaseFreeMemory(bool emptied);
    static constexpr int64_t kReleaseEveryMillis = 10000;

  private:
    int64_t lastReleaseMillis_ = 0;
};

// Rejected (step, machine) pairs, held for the reject-defer interval.
class RejectQueue : public cmTimedQueue {
  public:
    RejectQueue() : cmTimedQueue(step_rejected_date_compare, "RejectQueue", true) {}
    ~RejectQueue() override { stop(); }
    // Files a RejectedStepMach; false, filing nothing, when a record of the
    // same step and machine is queued already (the step lists its records;
    // the caller holds the step's write lock).
    bool enqueue(Context* record);
    void set_timestamp(Context* record) override;
    int64_t get_timestamp(Context* record) override;
    int process(Context* record) override;
};

// Steps by hard and by soft wall-clock limit; the due times are the steps'
// own expiries (expected_end_time, soft_limit_end_time). A due step leaves
// the queue and its StepLimit order goes to the startd of its machine.
class WallClockQueue : public cmTimedQueue {
  public:
    void set_timestamp(Context* step) override { keep(step); }
    int process(Context* step) override;

  protected:
    WallClockQueue(Order order, const char* name, bool hard)
        : cmTimedQueue(order, name, true), hard_(hard) {}

  private:
    bool hard_;
};
class WallClockHardQueue : public WallClockQueue {
  public:
    WallClockHardQueue()
        : WallClockQueue(step_wallclock_hard_date_compare, "WallClockHardQueue", true) {}
    ~WallClockHardQueue() override { stop(); }
    int64_t get_timestamp(Context* step) override;
};
class WallClockSoftQueue : public WallClockQueue {
  public:
    WallClockSoftQueue()
        : WallClockQueue(step_wallclock_soft_date_compare, "WallClockSoftQueue", false) {}
    ~WallClockSoftQueue() override { stop(); }
    int64_t get_timestamp(Context* step) override;
};

// Idle steps holding assigned machines; the delay is the parallel hold
// interval (the step's assignedTime := now + delay).
class AssignedQueue : public cmTimedQueue {
  public:
    AssignedQueue() : cmTimedQueue(step_assigned_date_compare, "AssignedQueue", true) {}
    ~AssignedQueue() override { stop(); }
    void set_timestamp(Context* step) override;
    int64_t get_timestamp(Context* step) override;
    int process(Context* step) override;
};

// Deferred steps, due at their deferred start time (set by the idle filing).
class DeferredQueue : public cmTimedQueue {
  public:
    DeferredQueue() : cmTimedQueue(step_date_compare, "DeferredQueue", true) {}
    ~DeferredQueue() override { stop(); }
    void set_timestamp(Context* step) override { keep(step); }
    int64_t get_timestamp(Context* step) override;
    int process(Context* step) override;
};

// The reservations' four queues are in cm/reservation/ReservationQueues.h.
