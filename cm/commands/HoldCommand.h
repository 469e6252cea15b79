// Hold (40): puts the selected steps on user or system hold, or releases
// them, and tells each step's schedd the step's new flags (JobFlags, 4).
#pragma once

#include <vector>

#include "cm/commands/UserCommand.h"

class HoldCommand : public UserCommand {
  public:
    using UserCommand::UserCommand;
    // Hands the work left to the dispatch thread.
    ~HoldCommand() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    // The request's origin as honoured: 2 (a daemon's own request, which
    // skips the per-step permission test and may clear the move hold) only
    // from a connection of a daemon's identity.
    int origin = 0;

  private:
    // Steps a scale-across main cluster sent: their hold is that cluster's.
    std::vector<cmStep*> forwarded_;
};
