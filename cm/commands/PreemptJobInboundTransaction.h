// PreemptJob (95), for administrators and the external scheduler: preempts
// the selected steps by one of five methods, or resumes steps that a user
// preempted by suspension. Suspension sends the step's schedd the PreemptJob
// order (95) and makes the step Preempt Pending; vacate, remove and the two
// holds end it through its terminate (JobTerminate, 133).
//
// A suspension moves the step's switch windows to the adapters' preempted
// lists and, under the backfill scheduler, records the step in the job-start
// collection, which gives its resources back when the schedd reports it.
#pragma once

#include "cm/commands/UserCommand.h"

class JobStartPreemptCollection;

class PreemptJobInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    // Hands the work left to the dispatch thread.
    ~PreemptJobInboundTransaction() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    int preemptType = 0;
    int preemptMethod = 0;

    // The step operations of a user's preemption. The caller holds the
    // Queues lock and the step's write lock.
    // The PreemptJob order, then Preempt Pending; hold keeps the step from
    // being resumed by the scheduler (a user's preemption), nohold lets it.
    static void preempt_hold(cmStep* step);
    static void preempt_nohold(cmStep* step);
    // A user-preempted step goes back to the system-preempted queue, from
    // which the scheduler may resume it.
    static void preempt_unhold(cmStep* step);

  private:
    // Suspension by the command: the PreemptJob flag, the job-start
    // collection's record, the step's windows to the preempted lists, then
    // the order.
    void suspend(cmStep* step, JobStartPreemptCollection* collection);
    static void preempt(cmStep* step);
    // Fills the preemption record and writes its history line.
    static void logPreemption(cmStep* step, int kind);
};

// "su", "vc", "rm", "sh", "uh"; "??" for another method.
const char* preemptMethodName(int method);
