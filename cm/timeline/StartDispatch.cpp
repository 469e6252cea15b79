// The dispatch of a step the job-start collection lets go: its placement is
// checked again, it gets a running-step holder in the cycle's availability
// space and the start order goes out, or, for a preempted step, the resume
// order. A step that fails a check keeps its state and queue and is
// considered again by a later cycle.
#include <vector>

#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/TimelineServices.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Log.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr uint64_t kSkipped = 0x20000;

void lockPromotable(cmStep* s, const char* fn, int line) {
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
             fn, line, s->id().c_str(), s->recordLock().value());
    s->recordLock().pr_promote();
    dprintfx(dbg::LOCKING, "%s: Got promotable Step read lock, value = %d\n", fn,
             s->recordLock().value());
}

// The step's lock promoted to write for the length of fn.
template <class Fn>
void promoted(cmStep* s, const char* fn, Fn body) {
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n",
             fn, __LINE__, s->id().c_str(), s->recordLock().value());
    s->recordLock().promote();
    dprintfx(dbg::LOCKING, "%s: Promoted to Step write lock, value = %d\n", fn,
             s->recordLock().value());
    body();
    dprintfx(dbg::LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", fn, __LINE__,
             s->id().c_str(), s->recordLock().value());
    s->recordLock().demote();
}

bool coscheduled(cmStep* s) {
    return (s->stepVars().flags() & StepVars::COSCHEDULED) != 0 && s->job();
}

}  // namespace

void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep* step) {
    const char* const fn =
        "void JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep*)";
    if (!step) {
        dprintfx(dbg::LOCKING, "%s: Attempt to lock null Step shared at line %d\n", fn, __LINE__);
        return;
    }
    lockPromotable(step, fn, __LINE__);
    dispatchStartCMStepTransaction(step);
    cmStep::unlock(step, fn, __LINE__);
}

void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep* step) {
    const char* const fn = "void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*)";
    if (!step) return;
    if (!coscheduled(step)) {
        dispatchStartSingleCMStepTransaction(step);
        return;
    }
    std::vector<cmStep*> set;
    UiLink<Step>* cur = nullptr;
    for (Step* s = step->job()->getFirstCoscheduleStep(cur); s;
         s = step->job()->getNextCoscheduleStep(cur))
        if (auto* cs = dynamic_cast<cmStep*>(s)) set.push_back(cs);
    for (cmStep* m : set) {
        if (m == step) {
            dispatchStartSingleCMStepTransaction(m);
            continue;
        }
        lockPromotable(m, fn, __LINE__);
        dispatchStartSingleCMStepTransaction(m);
        cmStep::unlock(m, fn, __LINE__);
    }
}

bool JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* step) {
    const char* const fn =
        "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";
    TimelineServices* services = TimelineServices::get();
    if (!step || !services) return false;
    promoted(step, fn, [&] {
        step->startingMark = 0;
        step->preemptWaitList.clear();
        step->preemptWaitListDone = 1;
    });
    // A preempted step resumes on the machines it kept; any other starts on
    // its placement.
    const bool resume = step->state() == Step::PREEMPTED;
    const int method =
        resume ? PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP : PreemptResourcesTracker::ASSIGN_STEP;
    dprintfx(kSkipped, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start",
             step->id().c_str());
    bool dispatched = false;
    // The main cluster's node of a scale-across step is its central
    // manager's own machine, which runs no startd and so is on no server
    // path; the step's machines are the local clusters'.
    const bool mainNode = step->scaleAcross() && services->scaleAcrossMain();
    promoted(step, fn, [&] {
        if (!mainNode && services->verifyAssignedResources(step) != 1) {
            dprintfx(dbg::ALWAYS,
                     "BF PR: WARNING in %s - some resources of step %s are not available\n", fn,
                     step->id().c_str());
            // A resumed step keeps its machines (and has no placement of
            // this cycle to take back): it gives its windows back to the
            // free-preempted counts. A start gives back the preempted
            // windows it took.
            if (resume) {
                if (!step->windowsHeld) step->emptyPreemptedStep();
                return;
            }
            step->removeStartingPreemptingStep(nullptr);
            services->virtualUnassignSingleStep(step);
            step->setAccForJobStart(nullptr);
            return;
        }
        VirtualSpaces& vs = virtual_spaces();
        const int cur = vs.current();
        const int last = vs.last();
        vs.setCurrentAndRangeEnd(0, 0);
        vs.setCurrentAndRangeEnd(0, VirtualTimeline::computeLastInterferingVirtualSpace(step));
        if (step->jobType() == Step::JOB_KESTRANE && !startKestranePartition(step)) {
            step->setAccForJobStart(nullptr);
            vs.setCurrentAndRangeEnd(cur, last);
            return;
        }
        if (!resume) {
            if (step->accForJobStart && !services->scaleAcrossMain()) {
                const int rc = services->completeUsageDataForJobStart(step);
                if (rc != 0) {
                    dprintfx(dbg::ALWAYS,
                             "BF PR: WARNING in %s - some resources of step %s are not "
                             "available, rc = %d.\n",
                             fn, step->id().c_str(), rc);
                    services->virtualUnassignSingleStep(step);
                    step->setAccForJobStart(nullptr);
                    vs.setCurrentAndRangeEnd(cur, last);
                    return;
                }
            }
            step->setAccForJobStart(nullptr);
        } else if (!StepResources::hasRealResources(step)) {
            // The preemption gave the step's charge back: it takes it again
            // on the machines it kept. A step that still holds it is not
            // charged twice.
            PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
            PreemptResourcesTracker::decreaseRealResourcesBy(step, method);
            PreemptResourcesTracker::unlockMachinesOf(step);
        }
        // What the step holds from now on is a holder of this cycle's
        // availability space, so that a top-dog search after it sees it end.
        if (ClusterAvailabilityVSpace* space = services->existingClusterAvailabilityVSpace()) {
            const int64_t t0 = vs.instant(0);
            space->addResourceContainer(new ResourceUpdatingCMStepContainer(
                step, t0, step->expectedEndTime(t0), PreemptResourcesTracker::TERMINATE));
        }
        if (resume)
            services->resumeStep(step);
        else
            services->startStep(step);
        vs.setCurrentAndRangeEnd(cur, last);
        dispatched = true;
    });
    return dispatched;
}
