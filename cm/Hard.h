// The backfill scheduler (scheduler type 1): the dispatch cycle with top
// dogs, preemption, reservations and virtual spaces. Its cycle comes with the
// queues it walks; until then a pass does nothing. It keeps the machine
// groups of the daemon (cm::machine_groups) current as startds report.
#pragma once

#include "cm/Scheduler.h"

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

    // Keeps the machine in a group of machines alike with it: it stays in
    // its group while it still matches it, else joins another group that
    // takes it, else founds one (its old group, emptied, is used again under
    // a new number). Called after each startd report with no lock of the
    // machine held; takes the machine lock, then "globalMachineGroup_lock",
    // then one group's lock at a time. Drops the machine's cached summaries.
    void groupMachine(cmMachine* machine);
};
