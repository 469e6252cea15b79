// The step check of a user command that collects steps (a query, a move, a
// priority change): the scans hand it each step and keep those it accepts.
// The least form the step scans need; the commands derive from it and say
// which steps they want.
#pragma once

#include "cm/queues/ScanSteps.h"

class UserCommand : public ScanSteps {
  public:
    // Every step, unless a command says otherwise.
    int check_step(cmStep*) override { return 1; }
};
