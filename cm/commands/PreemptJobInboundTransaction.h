// PreemptJob (95), for administrators and the external scheduler: preempts
// the selected steps by one of five methods, or resumes steps that a user
// preempted by suspension. Suspension sends the step's schedd the PreemptJob
// order (95) and makes the step Preempt Pending; vacate, remove and the two
// holds end it through its terminate (JobTerminate, 133).
//
// What stands here of a suspension is the queues' part: the step's switch
// windows and, outside the backfill scheduler, the release of its machines'
// counts come with the resource accounting of preemption, and the backfill
// scheduler's preempt-pending record with its job-start collection.
#pragma once

#include "cm/commands/UserCommand.h"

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
    static void preempt(cmStep* step);
    // Fills the preemption record and writes its history line.
    static void logPreemption(cmStep* step, int kind);
};

// "su", "vc", "rm", "sh", "uh"; "??" for another method.
const char* preemptMethodName(int method);
