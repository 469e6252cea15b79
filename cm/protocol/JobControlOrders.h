// The orders about one step that the user commands send to the step's
// schedd besides JobFlags and JobTerminate: the new user priority (JobPrio,
// 5), a preemption (PreemptJob, 95) and a resumption (ResumeJob, 96). Each
// is one record (the fields below, then an end of record) answered by one
// int that must be 1; a failed attempt is sent again (OutboundStepTransAction).
// PreemptJob and ResumeJob carry 3 and 2 in the route word's variant fields.
#pragma once

#include "base/String.h"
#include "cm/protocol/StepOrders.h"

class cmStep;

// Transaction 5: step id, the step's user priority (read under its lock).
class JobPrioCommand : public OutboundStepTransAction {
  public:
    explicit JobPrioCommand(cmStep* step);
    void do_command() override;
};

// Transaction 95: step id, preemption text (who preempted it: a step id, or
// the text a user command put there), preempt method (0 suspend).
class PreemptJobOutboundTransaction : public OutboundStepTransAction {
  public:
    PreemptJobOutboundTransaction(cmStep* step, const string& preemptedBy, int method);
    void do_command() override;
    const string& preemptedBy() const { return preemptedBy_; }
    int method() const { return method_; }

  private:
    string stepId_;
    string preemptedBy_;
    int method_;
};

// Transaction 96: step id.
class ResumeJobOutboundTransaction : public OutboundStepTransAction {
  public:
    explicit ResumeJobOutboundTransaction(cmStep* step);
    void do_command() override;

  private:
    string stepId_;
};

// Reads the one-int answer of an order and skips to the end of its record;
// 0 when it does not read or is not 1.
int readOrderAck(QwStream* s);
