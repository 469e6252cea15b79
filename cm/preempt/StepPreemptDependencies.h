// At the start of a backfill cycle, marks each waiting step that a step
// queued after it may preempt (cmStep::mayBePreemptedInCycle): such a step,
// once chosen to start, waits in the job-start collection until the cycle
// ends, so that the later step can still preempt it before it is dispatched.
//
// The steps are numbered in the order the cycle visits them (the
// system-preempted queue, then the global wait queue); a first pass records
// for each class (ClassRec::lastPreemptorPosition) and for "allclasses" the
// number of the last step whose rules name it, a second pass marks the steps
// numbered below. Dispatch thread only. Locks: the classes' walk takes the
// class index's (TimelineServices::forEachClass) and gives it up; then the
// system-preempted queue's lock for read ("Sys preempted path lock") for
// both passes, covering the global wait queue as well; each step's read lock
// while it is looked at.
#pragma once

#include "util/BTreeManager.h"

class cmStep;

class StepPreemptDependencies {
  public:
    StepPreemptDependencies(BTreeManager<cmStep, cmStep>& systemPreempted,
                            BTreeManager<cmStep, cmStep>& globalWait)
        : systemPreempted_(systemPreempted), globalWait_(globalWait) {}

    // Both passes, with the entry and exit lines of
    // Hard::initializeStepPreemptDependencies.
    void initialize();

  private:
    template <class Fn>
    void forEachQueued(Fn fn);

    BTreeManager<cmStep, cmStep>& systemPreempted_;
    BTreeManager<cmStep, cmStep>& globalWait_;
};
