// RunScheduler (134), for administrators: one dispatch cycle now. Only a
// daemon whose dispatch interval is 0 (cycles on request) takes it.
// Answers 0, -7 (not an administrator) or -4 (the interval is not 0).
#pragma once

#include "cm/commands/UserCommand.h"

class RunSchedulerInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;
};
