// Transaction 90, StepLimit: tells a startd that a running step reached its
// hard (kind 2) or soft (kind 3) wall-clock limit. The message is the step id
// (string) and the kind (XDR int), an end of record; the startd answers one
// integer. The order carries the step's id only, not the step. The timed
// queues send it, so it is declared here; its wire work is the protocol's
// (cm/protocol/StepLimitOutboundTransaction.cpp).
#pragma once

#include "base/String.h"
#include "trans/OutboundTransAction.h"

class StepLimitOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int HARD_WALL_CLOCK = 2;
    static constexpr int SOFT_WALL_CLOCK = 3;

    StepLimitOutboundTransaction(const string& step_id, int kind);
    void do_command() override;

    const string& stepId() const { return stepId_; }
    int kind() const { return kind_; }

  private:
    string stepId_;
    int kind_;
};
