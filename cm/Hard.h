// The backfill scheduler (scheduler type 1): the dispatch cycle with top
// dogs, preemption, reservations and virtual spaces. Its cycle comes with the
// queues it walks; until then a pass does nothing.
#pragma once

#include "cm/Scheduler.h"

class Hard : public Scheduler {
  public:
    Hard() : Scheduler(BACKFILL) {}
    ~Hard() override;
    void do_dispatching() override;
};
