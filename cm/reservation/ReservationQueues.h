// The four timed queues that carry a reservation through its life, each
// served by its own timer thread:
//
//   ReservationSetupQueue   due at the setup time: the reservation is set up
//                           (its machines prepared, the steps that would run
//                           into it preempted) and goes to the start queue
//   ReservationStartQueue   due at the start time: it becomes active, its
//                           schedd is told, it goes to the end queue
//   ReservationEndQueue     due at start + duration: it completes, its schedd
//                           is ordered to remove it, it goes to the removal
//   ReservationRemoveQueue  due at the actual end time + the remove-completed
//                           interval (the queue's delay): it leaves the daemon
//
// A reservation cancelled or completed meanwhile passes through without a
// further change. References: each queue holds one on every entry it files.
//
// Locks: process() takes the Queues lock for write for its whole work (so a
// transition never overlaps a dispatch cycle), then the reservation's own
// lock around its field changes. The set-up mail and the provisioning
// machines' removal from the server path wait until the Queues lock is given
// up: nothing waits for a mailer, and "serverpath" is never taken after the
// Queues lock.
#pragma once

#include <cstdint>

#include "cm/queues/ThreadQueues.h"

class ReservationSetupQueue : public cmTimedQueue {
  public:
    ReservationSetupQueue();
    ~ReservationSetupQueue() override { stop(); }
    void set_timestamp(Context* r) override { keep(r); }
    int64_t get_timestamp(Context* r) override;
    int process(Context* r) override;
};

class ReservationStartQueue : public cmTimedQueue {
  public:
    ReservationStartQueue();
    ~ReservationStartQueue() override { stop(); }
    void set_timestamp(Context* r) override { keep(r); }
    int64_t get_timestamp(Context* r) override;
    int process(Context* r) override;
};

class ReservationEndQueue : public cmTimedQueue {
  public:
    ReservationEndQueue();
    ~ReservationEndQueue() override { stop(); }
    void set_timestamp(Context* r) override { keep(r); }
    int64_t get_timestamp(Context* r) override;
    int process(Context* r) override;
};

class ReservationRemoveQueue : public cmTimedQueue {
  public:
    ReservationRemoveQueue();
    ~ReservationRemoveQueue() override { stop(); }
    // Sets the actual end time of a reservation that ends here for good,
    // unbinds its steps and takes it off its machines; asks for a cycle.
    void set_timestamp(Context* r) override;
    int64_t get_timestamp(Context* r) override;
    int process(Context* r) override;
};
