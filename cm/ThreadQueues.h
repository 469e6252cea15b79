// The central manager's timed queues: records that wait for a due time
// (finished jobs until they are dropped, rejected step and machine pairs,
// wall-clock limits, placed and deferred steps, reservation events), each
// ordered by its comparison of Queues.h and served by its own timer.
//
// Until the records and their due times exist, an entry of these queues is
// never due: it stays until it is taken out, and nothing is done with it.
#pragma once

#include <cstdint>
#include <limits>

#include "cm/Queues.h"
#include "thread/TimeDelayQueue.h"

class cmTimedQueue : public TimeDelayQueue {
  public:
    using Order = int (*)(void*, void*);
    explicit cmTimedQueue(Order order)
        : TimeDelayQueue([order](Context* a, Context* b) { return order(a, b); }) {}
    ~cmTimedQueue() override { stop(); }

    void set_timestamp(Context*) override {}
    int64_t get_timestamp(Context*) override { return std::numeric_limits<int64_t>::max(); }
    int process(Context*) override { return 0; }
};

// Jobs without active steps, dropped after the remove-completed interval.
class InactiveQueue : public cmTimedQueue {
  public:
    InactiveQueue() : cmTimedQueue(job_date_compare) {}
};

// Rejected (step, machine) pairs, held for the reject-defer interval.
class RejectQueue : public cmTimedQueue {
  public:
    RejectQueue() : cmTimedQueue(step_rejected_date_compare) {}
};

// Steps by hard and by soft wall-clock limit.
class WallClockHardQueue : public cmTimedQueue {
  public:
    WallClockHardQueue() : cmTimedQueue(step_wallclock_hard_date_compare) {}
};
class WallClockSoftQueue : public cmTimedQueue {
  public:
    WallClockSoftQueue() : cmTimedQueue(step_wallclock_soft_date_compare) {}
};

// Steps placed and waiting; the delay is the parallel hold interval.
class AssignedQueue : public cmTimedQueue {
  public:
    AssignedQueue() : cmTimedQueue(step_assigned_date_compare) {}
};

// Deferred steps.
class DeferredQueue : public cmTimedQueue {
  public:
    DeferredQueue() : cmTimedQueue(step_date_compare) {}
};

// Reservation events.
class ReservationSetupQueue : public cmTimedQueue {
  public:
    ReservationSetupQueue() : cmTimedQueue(reservation_start_time_compare) {}
};
class ReservationStartQueue : public cmTimedQueue {
  public:
    ReservationStartQueue() : cmTimedQueue(reservation_start_time_compare) {}
};
class ReservationEndQueue : public cmTimedQueue {
  public:
    ReservationEndQueue() : cmTimedQueue(reservation_end_time_compare) {}
};
class ReservationRemoveQueue : public cmTimedQueue {
  public:
    ReservationRemoveQueue() : cmTimedQueue(reservation_end_time_compare) {}
};
