// The hold-and-defer scheduler (scheduler type 0): negotiates machines and
// steps in its own pass, which comes with the queues it walks.
#pragma once

#include "cm/Scheduler.h"

class HoldandDefer : public Scheduler {
  public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER) {}
    ~HoldandDefer() override;
    // Needs no preparation.
    void scheduler_init() override {}
    void do_dispatching() override;
    void inform_changes(cmMachine*) override {}
};
