// The external scheduler (scheduler type 2): an outside program decides
// through the start command, so every scheduling operation does nothing.
#pragma once

#include "cm/sched/Scheduler.h"

class API_scheduler : public Scheduler {
  public:
    API_scheduler() : Scheduler(API) {}
    ~API_scheduler() override;
    void scheduler_init() override {}
    void do_dispatching() override {}
    void inform_changes(cmMachine*) override {}
    void manage_wallclockqueue(cmStep*) override {}
};
