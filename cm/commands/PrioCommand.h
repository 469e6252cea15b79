// Prio (38): sets or adjusts the user priority of the named steps, files
// them again so that the queues' order follows, and tells each step's
// schedd the new priority (JobPrio, 5).
#pragma once

#include "cm/commands/UserCommand.h"

class PrioCommand : public UserCommand {
  public:
    using UserCommand::UserCommand;
    // Hands the work left to the dispatch thread.
    ~PrioCommand() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    // commandValue (type 0), or the old priority plus commandValue (type 1),
    // within 0..100.
    int calc_new_prio(int old) const;

    // 1 while the last step examined may be changed by the requester.
    int permitted = 0;
};
