// The two orders of machine monitoring:
// - MachineDownCommand (2) tells a step's schedd which machines of the step
//   may be down, so that the schedd can decide about the step;
// - VerifyJobsOutboundTransaction (50) asks a machine's startd to confirm
//   the jobs it runs.
// Both are owned by the outbound queue once queued.
#pragma once

#include "base/String.h"
#include "cm/protocol/StepOrders.h"
#include "trans/AllCommands.h"
#include "util/Vector.h"

// Transaction 2 to the schedd of the step: the step id as a string element,
// the machine names as an array element of strings, an end of record; then
// one integer acknowledgement, only logged. Holds a reference on the step
// (the step-order base) and a copy of the names it was given.
class MachineDownCommand : public OutboundStepTransAction {
  public:
    MachineDownCommand(cmStep* step, const Vector<string>& names);
    void do_command() override;

    const string& stepId() const { return stepId_; }
    const Vector<string>& names() const { return names_; }

  private:
    string stepId_;
    Vector<string> names_{0, 5};
};

// Transaction 50 to a machine's startd: an empty record; no answer is read.
class VerifyJobsOutboundTransaction : public OutboundTransAction {
  public:
    VerifyJobsOutboundTransaction() : OutboundTransAction(AllCommands::VerifyJobs, SOCKET_STREAM) {}
    void do_command() override;
};
