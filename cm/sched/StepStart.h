// The steps the parallel-hold queue keeps for a machine that leaves the
// server path go back to the negotiation: they keep what they hold, but are
// filed again, stamped and their class marked for a rescan so the next
// negotiation looks at them at once. The rest of a step's assignment and
// load raise are the dispatch state's (DispatchState::assign_step,
// DispatchState::adjust_loadavg*), defined in StepStart.cpp beside this.
#pragma once

class cmMachine;

class StepStart {
  public:
    // The caller holds no Queues lock; it is taken here for write, then each
    // collected step's write lock in turn.
    static void releaseAssigned(cmMachine* machine);
};
