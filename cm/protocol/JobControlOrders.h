// The orders about one step that the user commands send to the step's
// schedd besides JobFlags and JobTerminate: the new user priority (JobPrio,
// 5), a preemption (PreemptJob, 95) and a resumption (ResumeJob, 96). Each
// is one record (the fields below, then an end of record) answered by one
// int that must be 1; a failed attempt is sent again (OutboundStepTransAction).
// PreemptJob and ResumeJob carry 3 and 2 in the route word's variant fields.
//
// The order the modify command sends: ModifyJob (35), the command's
// parameter record, of which nothing is read back; it carries 3 and 2 in the
// variant fields and is sent again by the base rule until the queue's
// attempt limit. The reservations' orders, JobBind (126) among them, are in
// cm/reservation/ReservationOrders.h. (Byte forms: docs/wire.md, "Job
// control orders".)
#pragma once

#include "base/String.h"
#include "cm/protocol/StepOrders.h"
#include "trans/OutboundTransAction.h"

class Context;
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

// Transaction 35, route variants 3 / 2: the modify command's parameter
// record, encoded by the record itself; nothing is read back. The order
// takes a reference on the record and releases it when it goes.
class ModifyJobOutboundTransaction : public OutboundTransAction {
  public:
    explicit ModifyJobOutboundTransaction(Context* parms);
    ~ModifyJobOutboundTransaction() override;
    void do_command() override;
    Context* parms() const { return parms_; }

  private:
    Context* parms_;
};

// Reads the one-int answer of an order and skips to the end of its record;
// 0 when it does not read or is not 1.
int readOrderAck(QwStream* s);
