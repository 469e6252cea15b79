#include "cm/timeline/JobStartPreemptCollection.h"

#include "cm/daemon/cm.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "log/Log.h"

JobStartPreemptCollection* JobStartPreemptCollection::theInstance() {
    static JobStartPreemptCollection* const instance = new JobStartPreemptCollection;
    return instance;
}

void JobStartPreemptCollection::startSuccessEventHandler(cmStep*) {}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep*) {}

JobStartPreemptCollection::Position JobStartPreemptCollection::terminateSuccessEventHandler(
    cmStep*) {
    return starting_.end();
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep*, Position) {}

void JobStartPreemptCollection::addStartingCMStep(cmStep* step) {
    const char* const fn = "void JobStartPreemptCollection::addStartingCMStep(cmStep*)";
    if (!step) return;
    step->startingMark = 1;
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n",
             fn, __LINE__, step->id().c_str(), step->recordLock().value());
    step->recordLock().promote();
    // Nothing to preempt first: the step starts now.
    dispatchStartSingleCMStepTransaction(step);
    dprintfx(dbg::LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", fn, __LINE__,
             step->id().c_str(), step->recordLock().value());
    step->recordLock().demote();
}

void JobStartPreemptCollection::startStartableCMSteps() {}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {}

bool JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* step) {
    if (!step) return false;
    cm* d = &cm::daemon();
    step->startingMark = 0;
    if (step->state() == Step::PREEMPTED) {
        // A preempted step resumes on the machines it kept through the
        // resume order, which comes with preemption; until then it waits
        // there untouched.
        dprintfx(dbg::DISPATCH, "BF PR: preempted step %s is not resumed here.\n",
                 step->id().c_str());
        return false;
    }
    auto* hard = dynamic_cast<Hard*>(d->scheduler);
    if (hard) {
        const bool onPath = hard->verify_assigned_resources(step) == 1;
        const int rc = onPath ? hard->completeUsageDataForJobStart(step) : 0;
        if (!onPath || rc != 0) {
            dprintfx(dbg::DISPATCH,
                     "BF PR: step %s is not started: %s; its placement is taken back.\n",
                     step->id().c_str(),
                     !onPath ? "a machine left the server path" : "the job-start checks failed");
            hard->virtual_unassign_single_step(step);
            step->setAccForJobStart(nullptr);
            return false;
        }
    }
    d->adjust_loadavg(step);
    // The filing of the Pending step counts it from its Nodes, which hold
    // the placement; the assigned machines are rebuilt from them there.
    for (int i = 0; i < step->runMachCapacity && step->run_mach; ++i) step->run_mach[i] = nullptr;
    step->runMachCount = 0;
    step->primaryMachine = nullptr;
    d->start_step(step);
    return true;
}
