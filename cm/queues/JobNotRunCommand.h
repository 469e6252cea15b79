// The order that a step will not run (65). The step limits, the end of a
// cycle, the admission and the removal send it, so it is declared here, in
// the lowest room that sends it; its wire work is the protocol's
// (cm/protocol/NegotiatorCmd.cpp).
#pragma once

#include "base/String.h"
#include "trans/OutboundTransAction.h"

class cmStep;

// Transaction 65: a step will not run, and why (the step's messages when the
// order was built). Step id, messages, end of record; the acknowledgement
// must be 1, else the order is sent again.
class JobNotRunCommand : public OutboundTransAction {
  public:
    explicit JobNotRunCommand(cmStep* step);
    void do_command() override;
    const string& stepId() const { return stepId_; }
    const string& messages() const { return messages_; }

  private:
    cmStep* step_;  // not counted, not used after construction
    string stepId_;
    string messages_;
};
