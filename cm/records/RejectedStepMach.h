// The mark that a machine rejected a step: the reject queue holds it for the
// reject-defer interval, and the step lists it (rejectedMachines) so that the
// machine checks pass that machine over for that step meanwhile.
#pragma once

#include <cstdint>

#include "cm/records/cmContext.h"

class cmMachine;
class cmStep;

class RejectedStepMach : public cmContext {
  public:
    // Takes a reference on the step (no label); none on the machine.
    RejectedStepMach(cmStep* step, cmMachine* machine);
    // Releases the step's reference.
    ~RejectedStepMach() override;
    RejectedStepMach(const RejectedStepMach&) = delete;
    RejectedStepMach& operator=(const RejectedStepMach&) = delete;

    const char* type_name() const override { return "RejectedStepMach"; }

    cmStep* step;
    cmMachine* machine;
    int64_t dueSec = 0;  // when the reject queue lets the pair go
    int64_t dueUsec = 0;
};
