// The hold-and-defer scheduler (scheduler type 0): each dispatch cycle is one
// negotiation that walks the machines of the server path in MACHPRIO order and
// gives each free machine the best idle step it can run, one machine at a
// time. A step that needs several machines collects them over the passes and
// cycles, held until it has its minimum (DispatchState::assign_step); a run class whose
// scan found nothing is skipped until one of its steps changes, or deferred
// for the rescan interval when a step could not be decided.
//
// Locks, in order: serverpath (write), the Queues lock, one machine at a time
// (write), one step at a time (write). Everything runs on the dispatch thread.
#pragma once

#include "cm/sched/Scheduler.h"
#include "util/BTreeManager.h"
#include "util/Vector.h"

class DispatchState;
class RunClassRec;

class HoldandDefer : public Scheduler {
  public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER) {}
    ~HoldandDefer() override;
    // Needs no preparation.
    void scheduler_init() override {}
    // One negotiation on the daemon's dispatch state (do_negotiations).
    void do_dispatching() override;
    void inform_changes(cmMachine*) override {}

    // One negotiation: pass 1 (steps the machine also prefers), then pass 0
    // (any step); the held steps at their minimum start only when neither
    // pass found a machine for any step.
    void do_negotiations(DispatchState& d);
    // One pass over the server path: 1 when a machine found a step. The
    // machines whose load must be raised go to loaded.
    int negotiate_machs(DispatchState& d, Vector<cmMachine*>* loaded, int pass);
    // The first step of the class's idle queue the allocation's machine can
    // run: 1 (offered through chosen unless an earlier run class offered one
    // that sorts first), -1 none but one could not be decided, 0 none.
    int negotiate_steps(DispatchState& d, Machine_Allocation* alloc, RunClassRec* rc,
                        BTreePath<cmStep, cmStep>* steps, cmStep*& chosen, int pass);

    // Seconds spent negotiating since the daemon started.
    double negotiation_time_total = 0;
};
