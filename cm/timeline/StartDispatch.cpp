// The dispatch of a step the job-start collection lets go: its placement is
// checked again, it gets a running-step holder in the cycle's availability
// space and the start order goes out. A step that fails a check keeps its
// state and queue and is considered again by a later cycle.
#include <vector>

#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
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
    if (step->state() == Step::PREEMPTED) {
        // A preempted step resumes on the machines it kept through the
        // resume order, which comes with preemption; until then it waits
        // there untouched.
        dprintfx(dbg::DISPATCH, "BF PR: preempted step %s is not resumed here.\n",
                 step->id().c_str());
        return false;
    }
    dprintfx(kSkipped, "BF PR: dispatching %s order for %s\n", "start", step->id().c_str());
    bool started = false;
    promoted(step, fn, [&] {
        if (services->verifyAssignedResources(step) != 1) {
            dprintfx(dbg::ALWAYS,
                     "BF PR: WARNING in %s - some resources of step %s are not available\n", fn,
                     step->id().c_str());
            services->virtualUnassignSingleStep(step);
            step->setAccForJobStart(nullptr);
            return;
        }
        VirtualSpaces& vs = virtual_spaces();
        const int cur = vs.current();
        const int last = vs.last();
        vs.setCurrentAndRangeEnd(0, 0);
        vs.setCurrentAndRangeEnd(0, VirtualTimeline::computeLastInterferingVirtualSpace(step));
        if (step->accForJobStart && !services->scaleAcrossMain()) {
            const int rc = services->completeUsageDataForJobStart(step);
            if (rc != 0) {
                dprintfx(dbg::ALWAYS,
                         "BF PR: WARNING in %s - some resources of step %s are not available, rc "
                         "= %d.\n",
                         fn, step->id().c_str(), rc);
                services->virtualUnassignSingleStep(step);
                step->setAccForJobStart(nullptr);
                vs.setCurrentAndRangeEnd(cur, last);
                return;
            }
        }
        step->setAccForJobStart(nullptr);
        // What the step holds from now on is a holder of this cycle's
        // availability space, so that a top-dog search after it sees it end.
        if (ClusterAvailabilityVSpace* space = services->existingClusterAvailabilityVSpace()) {
            const int64_t t0 = vs.instant(0);
            space->addResourceContainer(new ResourceUpdatingCMStepContainer(
                step, t0, step->expectedEndTime(t0), PreemptResourcesTracker::TERMINATE));
        }
        services->startStep(step);
        vs.setCurrentAndRangeEnd(cur, last);
        started = true;
    });
    return started;
}
