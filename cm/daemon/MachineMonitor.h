// Machine monitoring: the central manager learns that a machine failed only
// from its silence. Every machine update interval the MonitorMachines timer
// runs cm::monitor_machines_pass, which declares down the machines whose last
// report is older than one interval, keeps the down machines that still had
// steps on cm::machine_down_list, and one pass later tells the schedd of each
// of their steps which machines may be down (MachineDownCommand, 2). The same
// pass paces the VerifyJobs orders (50) for machines whose busy starters do
// not add up: one interval after the mismatch was found, then every second
// interval while it lasts.
//
// Locks: phase 1 holds MachineSync shared and one machine lock shared at a
// time (the flag word is atomic, so the VerifyJobs pacing may change it under
// a shared hold); phase 2 holds the Queues lock throughout and one machine
// lock at a time under it. The machine-down list holds a reference on each
// machine it lists and is used only under the Queues lock.
#pragma once

#include "thread/IntervalTimer.h"

// The timer of the pass; stopped (period 0) until the parameters give it the
// machine update interval. Runs without the thread-control lock.
class MonitorMachines : public IntervalTimer {
  public:
    MonitorMachines() = default;
    ~MonitorMachines() override { stop(); }
    int lock_needed() override { return 0; }
    // One pass of the daemon (cm::daemon()) with the period in whole
    // seconds; the daemon stops the timer before it goes.
    void IntervalAction() override;
};
