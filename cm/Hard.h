// The backfill scheduler (scheduler type 1): the dispatch cycle with top
// dogs, preemption, reservations and virtual spaces. Its cycle comes with the
// queues it walks; until then a pass does nothing. It keeps the machine
// groups of the daemon (cm::machine_groups) current as startds report.
#pragma once

#include "cm/Scheduler.h"

class Accumulator;

class Hard : public Scheduler {
  public:
    Hard() : Scheduler(BACKFILL) {}
    ~Hard() override;
    void do_dispatching() override;

    // START_CLASS: every machine of the step's nodes, in node order (the
    // first refusal, else the last answer); one machine against the rules of
    // the step's class and the cluster's "allclasses" rules. With
    // includeRequirement the pending requirement counts as running
    // (StartClasses.cpp).
    int checkStartClass(cmStep* step, bool includeRequirement) override;
    int checkStartClass(cmStep* step, cmMachine* machine, bool includeRequirement) override;

    // ---- placement at the current virtual space (cm/ScheduleStep.cpp,
    // cm/PlaceByNodes.cpp)
    // Where the step (or its whole coscheduled set, as a chain) can run now:
    // a placement holding one reference for the caller, or null. whatfor: 0
    // dispatching, 1 machine selection for a reservation (no global limits,
    // no resource tests, the reservation machine index). The caller holds
    // the step's lock.
    Accumulator* schedule_step(cmStep* step, int whatfor);
    // The same for exactly one step.
    Accumulator* do_schedule_step(cmStep* step, int whatfor);
    // 0 when every Node's runlist holds at least its minimum, else -1.
    int minimum_nodes(cmStep* step, Accumulator* placement);
    // The placement methods: 0 placed, 1 not on this fabric but another may
    // help, any other value not placed at all. Only placement by nodes
    // exists; the others answer "cannot place" with a reason.
    int schedule_by_nodes(cmStep* step, Accumulator* placement, uint64_t fabric, int whatfor);
    int schedule_by_blocking(cmStep* step, Accumulator* placement, uint64_t fabric, int whatfor);
    int schedule_by_packing(cmStep* step, Accumulator* placement, uint64_t fabric, int whatfor);
    int schedule_by_hostlist(cmStep* step, Accumulator* placement, uint64_t fabric, int whatfor);
    int schedule_by_task_geometry(cmStep* step, Accumulator* placement, uint64_t fabric,
                                  int whatfor);
    // What earlier fabric attempts learnt of machine m for Node n: -2 not
    // usable for the step, -1 tested and not usable for n, 1 tested and
    // usable (test again in reuse mode), 0 first test (now marked tested).
    int reuse_check(cmStep* step, Accumulator* placement, int n, cmMachine* m);
    // Fills the run lists from the non-preferred lists: 0, or -1 when a
    // Node cannot reach its minimum.
    int preference_nodes(cmStep* step, Accumulator* placement, int whatfor);
    // Placements made; rotates the first fabric tried.
    uint64_t fabric_attempts = 0;

    // Keeps the machine in a group of machines alike with it: it stays in
    // its group while it still matches it, else joins another group that
    // takes it, else founds one (its old group, emptied, is used again under
    // a new number). Called after each startd report with no lock of the
    // machine held; takes the machine lock, then "globalMachineGroup_lock",
    // then one group's lock at a time. Drops the machine's cached summaries.
    void groupMachine(cmMachine* machine);
};
