/*
 * Ties a step reference to the mark's lifetime, so step must not be reassigned meanwhile.
 */
#include "cm/records/RejectedStepMach.h"

#include "cm/records/cmStep.h"

RejectedStepMach::RejectedStepMach(cmStep* s, cmMachine* m) : step(s), machine(m) {
    if (step) step->get_ref(nullptr);
}

RejectedStepMach::~RejectedStepMach() {
    if (step) step->rel_ref(nullptr);
}
