// The step check of a user command or periodic pass that collects steps: a
// scan hands each step to update_step_list, which keeps those the check
// accepts. (The least that the class records' scan needs; the commands
// complete it.)
#pragma once

#include "util/Vector.h"

class cmStep;

class ScanSteps {
  public:
    virtual ~ScanSteps() = default;
    // Non-zero when the step is wanted.
    virtual int check_step(cmStep* step) = 0;

    // Asks command's check about step; when it accepts, takes a reference
    // on the step (no label) and appends it to steps. Answers the check's
    // result. All three must be given: anything else is a program error.
    static int update_step_list(cmStep* step, Vector<cmStep*>* steps, ScanSteps* command);
};
