// The job-start collection's event handlers: what the schedd's reports (a
// step started or resumed, a victim preempted, a step ended or left its
// machines) change in the graph, the ledger and the persistent top dogs, and
// the start of the steps that no longer wait. Every caller holds the
// collection's lock for write; the preempt handler and the terminate
// handlers called from the reports also hold the event's step for write, so
// every victim-lock operation they start skips that step.
#include <algorithm>

#include "cm/queues/DstgSchedHelper.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/TimelineServices.h"
#include "log/Log.h"
#include "model/Step.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr uint64_t kBackfill = 0x100000;

using PRT = PreemptResourcesTracker;

const char* idOf(const cmStep* s) {
    return s ? s->id().c_str() : "(null)";
}

const char* stateOf(const cmStep* s) {
    return s ? Step::stateName(s->state()) : "(null)";
}

}  // namespace

void JobStartPreemptCollection::startSuccessEventHandler(cmStep* step) {
    if (toBePreempted_.empty()) return;
    dprintfx(kBackfill, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n",
             idOf(step), static_cast<int>(toBePreempted_.size()));
    auto it = findToBePreemptedStep(step);
    if (it == toBePreempted_.end()) return;
    PreemptPendingCMStepContainer* victim = *it;
    toBePreempted_.erase(it);
    victim->onToBePreemptedList = false;
    dprintfx(kBackfill, "BF PR: startSuccessEventHandler() will preempt %s\n", idOf(step));
    victim->preempt(nullptr);
}

void JobStartPreemptCollection::giveBackWindows(cmStep* step) {
    if (!step) return;
    // A resuming step took its own windows out of the free-preempted
    // counts; any other gives back those of the steps it preempted.
    if (step->state() == Step::PREEMPTED) {
        if (!step->windowsHeld) step->emptyPreemptedStep();
    } else {
        step->removeStartingPreemptingStep(nullptr);
    }
}

void JobStartPreemptCollection::dropAdmittedStep(Position position, cmStep* step) {
    giveBackWindows(step);
    PRT::increaseVirtualResourcesWithLockingByExtra(*position, step);
    removeStartingCMStep(*position, position);
    if (!step->usedResourcesPreempted) {
        if (TimelineServices* s = TimelineServices::get()) s->virtualUnassignStep(step);
    }
}

void JobStartPreemptCollection::releaseIndirectPreemptors(PreemptPendingPosition victim,
                                                          cmStep* skip) {
    PreemptPendingCMStepContainer* v = *victim;
    // Starting a preemptor may erase it from the starting list: walk a copy.
    std::list<StartingPosition> preemptors = v->indirectPreemptors;
    for (StartingPosition s : preemptors) {
        (*s)->removeIndirectDependency(victim);
        auto entry = std::find(v->indirectPreemptors.begin(), v->indirectPreemptors.end(), s);
        if (entry != v->indirectPreemptors.end()) v->removeIndirectDependency(entry);
        if ((*s)->isIndependent()) {
            startStartableCMStep(s, skip);
        } else if ((*s)->step) {
            (*s)->step->preemptWaitListDone = 0;
        }
    }
    removeToBePreempted(v);
    preemptPending_.erase(victim);
    delete v;
}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* step) {
    dprintfx(kBackfill, "BF PR: preemptSuccessEventHandler(%s)\n", idOf(step));
    virtual_spaces().setCurrentAndRangeEnd(0, 0);
    PreemptPendingPosition victim = findPreemptPendingStep(step);
    if (victim == preemptPending_.end()) {
        Position at = findStartingStep(step);
        if (at == starting_.end()) {
            dprintfx(kBackfill,
                     "BF PR:   step %s state %s not found in preempt pending or starting lists\n",
                     idOf(step), stateOf(step));
            return;
        }
        dprintfx(kBackfill, "BF PR:   located step %s state %s in starting list\n", idOf(step),
                 stateOf(step));
        dropAdmittedStep(at, step);
        return;
    }
    dprintfx(kBackfill, "BF PR:   located step %s state %s in preempt pending list\n", idOf(step),
             stateOf(step));
    PreemptPendingCMStepContainer* v = *victim;
    v->preempted = true;
    removeToBePreemptedStep(v);
    if (v->directPreemptor != starting_.end()) {
        StartingPosition d = v->directPreemptor;
        // The victim stays, marked preempted, until its preemptor drops it.
        if ((*d)->isIndependent())
            startStartableCMStep(d, step);
        else if ((*d)->step)
            (*d)->step->preemptWaitListDone = 0;
        return;
    }
    releaseIndirectPreemptors(victim, step);
}

JobStartPreemptCollection::Position JobStartPreemptCollection::terminateSuccessEventHandler(
    cmStep* step) {
    PreemptPendingPosition victim = findPreemptPendingStep(step);
    dprintfx(kBackfill, "BF PR: terminateSuccessEventHandler(%s)\n", idOf(step));
    virtual_spaces().setCurrentAndRangeEnd(0, 0);
    TimelineServices* services = TimelineServices::get();

    // What waits for the step in its data-staging job.
    if (step) DstgSchedHelper::theInstance()->checkDstgDependentSteps(step);

    // A step that ends leaves the persistent top dogs.
    if (services && step) {
        SimpleVector<TopDog*>& kept = services->persistentTopDogs();
        for (int i = 0; i < kept.size(); ++i) {
            TopDog* dog = kept[i];
            if (!dog || dog->step != step) continue;
            dprintfx(kBackfill, "BF PR:   located step %s on the list of persistent top-dogs\n",
                     idOf(step));
            if (step->state() == Step::STATE_IDLE) services->virtualUnassignSingleStep(step);
            kept[i] = kept[kept.size() - 1];
            kept.remove(kept.size() - 1);
            // Not persistent any more, so the previous cycle's list deletes
            // it at the end of this cycle instead of keeping it for ever.
            dog->flag = 0;
            if (step->topDog == dog) step->topDog = nullptr;
            break;
        }
    }

    kestraneStepEnded(step, victim != preemptPending_.end());

    if (victim == preemptPending_.end()) {
        Position at = findStartingStep(step);
        if (at != starting_.end()) {
            dprintfx(kBackfill, "BF PR:   located step %s state %s in starting list\n", idOf(step),
                     stateOf(step));
            dropAdmittedStep(at, step);
        } else {
            dprintfx(kBackfill,
                     "BF PR:   step %s state %s not found in preempt pending or starting lists\n",
                     idOf(step), stateOf(step));
        }
        return starting_.end();
    }

    dprintfx(kBackfill, "BF PR:   located step %s state %s in preempt pending list\n", idOf(step),
             stateOf(step));
    PreemptPendingCMStepContainer* v = *victim;
    v->preempted = true;
    removeToBePreemptedStep(v);
    Position result = starting_.end();
    if (v->directPreemptor == starting_.end()) {
        releaseIndirectPreemptors(victim, step);
    } else {
        result = v->directPreemptor;
        StartingCMStepContainer* d = *result;
        if (!d->isIndependent()) {
            d->lock_p_steps(step);
            PRT::lockMachinesOf(d->step, nullptr, false);
            PRT::increaseVirtualResourcesByExtra(d);
            d->unlock_p_steps(step);
            d->removePreemptSuccessDirectDependencies();
            PRT::unlockMachinesOf(d->step);
            if (d->step) d->step->preemptWaitListDone = 0;
        } else {
            pullOutStartableCMStep(d, step);
        }
    }
    // A scale-across step's record of receiving clusters comes with
    // scale-across scheduling.
    return result;
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep* step, Position position) {
    if (position == starting_.end()) return;
    StartingCMStepContainer* d = *position;
    if (d->isIndependent()) {
        dispatchStartableCMStep(position);
        return;
    }
    d->lock_p_steps(step);
    PRT::lockMachinesOf(d->step, nullptr, false);
    PRT::decreaseVirtualResourcesByExtra(d);
    PRT::unlockMachinesOf(d->step);
    d->unlock_p_steps(step);
}
