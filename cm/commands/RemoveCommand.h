// Remove (39): cancels the selected steps, each through the step's
// terminate, which orders its schedd to end it (JobTerminate, 133). Under
// the external scheduler an Idle interactive step is marked Not Run instead
// and its schedd told so (JobNotRun, 65).
#pragma once

#include <vector>

#include "base/String.h"
#include "cm/commands/UserCommand.h"

class RemoveCommand : public UserCommand {
  public:
    using UserCommand::UserCommand;

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    // 1 while the last step examined may be removed by the requester.
    int permitted = 0;
    // Set when any step examined was refused to the requester.
    int refused = 0;

  private:
    // A step the external scheduler did not run: Not Run, and its schedd told.
    void markNotRun(cmStep* step);

    string message_;
    std::vector<cmStep*> forwarded_;
};
