// At the start of a backfill cycle, marks each waiting step that a step
// queued after it may preempt (cmStep::mayBePreemptedInCycle): such a step,
// once chosen to start, waits in the job-start collection until the cycle
// ends, so that the later step can still preempt it before it is dispatched.
//
// The steps are numbered in the order the cycle visits them (the
// system-preempted queue, then the global wait queue); a first pass records
// for each class (ClassRec::lastPreemptorPosition) and for "allclasses" the
// number of the last step whose rules name it, a second pass marks the steps
// numbered below, unless no rule names a class and the last run left no
// mark. Dispatch thread only. Locks: the classes' walk takes the class
// index's (TimelineServices::forEachClass) and gives it up; then the
// system-preempted queue's lock for read ("Sys preempted path lock") for
// both passes, covering the global wait queue as well; each step's read lock
// while it is looked at (in the first pass only the steps of a class with
// preempt rules, the dispatch thread alone setting a step's class).
#pragma once

#include <atomic>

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
    // fn(step, number) under the step's read lock for every queued step
    // that look (unlocked) does not pass over.
    template <class Fn>
    void forEachQueued(Fn fn, bool (*look)(cmStep&) = nullptr);

    BTreeManager<cmStep, cmStep>& systemPreempted_;
    BTreeManager<cmStep, cmStep>& globalWait_;
    // The steps the last run marked (only a run marks them).
    static inline std::atomic<int> marksLeft_{0};
};
