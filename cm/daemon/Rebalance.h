// The priority rebalance: an interval timer whose action evaluates SYSPRIO
// again for the waiting steps and files anew, under the Queues lock, every
// step whose value changed (the scheduling queues are ordered by the value
// the step had when it was filed). Its period is the configured sysprio
// recalculation interval; 0 stops it.
//
// Timer thread. The selection scan runs under the Queues lock that
// cm::scan_steps takes, each check under the step's read lock; the refiling
// under the Queues lock taken by the action, each step under its write lock.
// Between the two the Queues lock is free, so the action pass tests the
// state and evaluates the expression again before it moves anything.
#pragma once

#include <atomic>

#include "cm/records/ScanSteps.h"
#include "thread/IntervalTimer.h"

class Rebalance : public ScanSteps, public IntervalTimer {
  public:
    Rebalance() = default;
    // Stops the timer and waits for a running action before the members go.
    ~Rebalance() override { stop(); }

    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;
    int lock_needed() override { return 0; }
    void IntervalAction() override;

    // 1 while the selection scan runs.
    std::atomic<int> scanning{0};
};
