// The books of switch-adapter windows when a step starts by preemption: which
// preempted steps' windows the preemptor uses. Every count there is one of a
// user-space network usage, and no step holds user-space windows in this
// daemon yet (the placement refuses steps with adapter requirements, and
// adapters keep no window lists): both records find nothing to book.
#include "cm/records/cmStep.h"
#include "cm/timeline/JobStartPreemptCollection.h"

namespace {

bool kestrane(const cmStep* s) {
    return s->JobIsKestrane != 0;
}

}  // namespace

void JobStartPreemptCollection::recordPreemptionWindowInfo(cmStep* step,
                                                           std::vector<cmStep*>& handedOverSteps,
                                                           bool admitted) {
    if (!step || kestrane(step)) return;
    if (admitted && findStartingStep(step) == starting_.end()) return;
    (void)handedOverSteps;
}

void JobStartPreemptCollection::recordPreemptedResumeByPreemption(
    cmStep* step, std::vector<cmStep*>& handedOverSteps, bool admitted) {
    if (!step || kestrane(step) || step->state() != Step::PREEMPTED) return;
    if (admitted && findStartingStep(step) == starting_.end()) return;
    (void)handedOverSteps;
}
