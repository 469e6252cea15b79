// The machines' reports applied in batches. The local queues' runners
// (lib/trans/MachineQueue.h) apply the startds' and schedds' reports; each
// report reads the server path, which the dispatch cycle holds for writing
// for its whole walk. Taking it once per report would let one report in
// between two cycles; a runner takes it shared once for a whole batch
// instead (begin), and the reports it runs meanwhile neither take it again
// nor start a thread for a change of the server path: the changes they ask
// for wait in the batch and are applied together, under one exclusive hold,
// once the batch gave its shared hold up (end). A thread outside a batch
// works as before.
//
// Locks: "serverpath" (shared for the batch, then exclusive for the
// changes); each change takes its machine's lock inside, as the server-path
// thread does.
#pragma once

class cmMachine;

class ServerPathBatch {
  public:
    // Whether the calling thread runs a batch (and so holds "serverpath" shared).
    static bool active();
    // Takes "serverpath" shared for the calling thread's batch.
    static void begin();
    // Gives the batch's hold up and applies the changes it collected.
    static void end();
    // The change of the machine's place that its report asked for, applied
    // at the batch's end; takes a reference on the machine until then.
    static void defer(cmMachine* machine);
    // Installs begin and end around the local queues' batches.
    static void installOnLocalQueues();
};
