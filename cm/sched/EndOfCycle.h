// What a backfill cycle settles after its queues were walked: the steps the
// job-start coordination can start now, this cycle's top dogs becoming the
// next cycle's former ones (the placements of those that did not start and
// do not persist given back), the resource allocation list emptied and the
// virtual timeline back to V0 alone; then, once "serverpath" was released,
// every immediate step that was not started is told it will not run.
//
// These are the work of Hard::do_dispatching_post_process and
// Hard::interactive_steps_post_process, which hand it here.
#pragma once

class Hard;

class EndOfCycle {
  public:
    // "serverpath" and "Queues" held for write by the caller; takes each top
    // dog's step for write, one at a time, then "global_steppath" for write.
    static void postProcess(Hard& hard);
    // "Queues" held for write; takes the job-start coordination's lock for
    // write before each immediate step's write lock.
    static void interactiveSteps(Hard& hard);
};
