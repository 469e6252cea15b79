// The job-start collection: lookups, admission with and without victims,
// removal, the to-be-preempted list, the dispatch of admitted steps and the
// housekeeping at the start and end of each backfill cycle.
#include "cm/timeline/JobStartPreemptCollection.h"

#include <algorithm>

#include "cm/queues/DstgSchedHelper.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/KestraneLedger.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/TimelineServices.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Log.h"
#include "model/Step.h"
#include "model/VirtualSpaces.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"

namespace {

// Carries a placed step to its start order. Admission either dispatches the step at once or puts a
// container on starting_, links it both ways with its victims and charges its extra virtual
// resources. Later passes unlink victims that are gone; a container with nothing left to wait for
// is refunded, dispatched, unlinked and deleted. Victims keep the list position of their
// preemptor, so a place is unlinked with removeAllDependencies before it is erased. The extra
// charge is refunded before gone victims are unlinked, and charged again if the step keeps
// waiting.
constexpr uint64_t kBackfill = 0x100000;
constexpr uint64_t kSkipped = 0x20000;
constexpr uint64_t kTrace = 0x40000000000ULL;

using PRT = PreemptResourcesTracker;

const char* idOf(const cmStep* s) {
    return s ? s->id().c_str() : "(null)";
}

// Puts the id on the step's list of the steps it preempted, once.
void listPreempted(cmStep* step, const string& id) {
    for (int i = 0; i < step->preemptedSteps.size(); ++i)
        if (step->preemptedSteps[i] == id) return;
    // Writing at index size() is the append here, so it relies on a container that grows on
    // subscript; a std::vector would not.
    step->preemptedSteps[step->preemptedSteps.size()] = id;
}

// Null both when there is no services object and when it has no space; callers then skip the
// holder work.
ClusterAvailabilityVSpace* existingSpace() {
    TimelineServices* s = TimelineServices::get();
    return s ? s->existingClusterAvailabilityVSpace() : nullptr;
}

// Locks in list order and passes over null entries. The list must not change until unlockSteps has
// walked it, since that call releases whatever it finds there.
void lockSteps(std::vector<cmStep*>& steps, const char* fn) {
    for (cmStep* s : steps) {
        if (!s) {
            dprintfx(dbg::LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", fn,
                     __LINE__);
            continue;
        }
        cmStep::writeLock(s, fn, __LINE__);
    }
}

void unlockSteps(std::vector<cmStep*>& steps, const char* fn) {
    for (cmStep* s : steps) {
        if (!s) {
            dprintfx(dbg::LOCKING, "%s: Attempt to release lock on null Step at line %d\n", fn,
                     __LINE__);
            continue;
        }
        cmStep::unlock(s, fn, __LINE__);
    }
}

// The preempt method of the preemptor's class rule that names the victim's
// class (or "allclasses"); -1 when no rule applies.
int preemptRuleMethod(cmStep* preemptor, cmStep* victim) {
    ClassRec* mine = preemptor ? preemptor->classRec : nullptr;
    PreemptClassRec* rule = mine ? mine->preempt_class : nullptr;
    // The result -1 stays apart from method 0, so the caller can keep the victim container's own
    // method when no rule applies.
    if (!rule || !victim) return -1;
    ClassRec* theirs = victim->classRec;
    UiLink<string>* cur = nullptr;
    UiLink<ClassRec>* ccur = nullptr;
    int i = 0;
    for (string* name = rule->next(cur); name; name = rule->next(cur), ++i) {
        // The class cursor has to advance on every pass, also for "allclasses", because names,
        // classes and methods are matched by position. The first match wins: with names {"A",
        // "allclasses"} and methods {2, 1}, a victim of class A gets 2 and any other victim gets
        // 1.
        ClassRec* cls = rule->classList.next(ccur);
        const bool all = *name == "allclasses";
        if ((all || (theirs && cls == theirs)) && i < rule->preemptMethods.size())
            return rule->preemptMethods[i];
    }
    return -1;
}

// Runs fn with the virtual spaces' range at V0..L(the step's end) and puts
// the range back.
template <class Fn>
void overStepRange(cmStep* step, Fn fn) {
    VirtualSpaces& vs = virtual_spaces();
    const int cur = vs.current();
    const int last = vs.last();
    // The range is first cut to space 0, because the argument of the next call is worked out
    // before that call widens it; the last interfering space is thus computed with the range at
    // 0..0.
    vs.setCurrentAndRangeEnd(0, 0);
    vs.setCurrentAndRangeEnd(0, VirtualTimeline::computeLastInterferingVirtualSpace(step));
    fn();
    vs.setCurrentAndRangeEnd(cur, last);
}

}  // namespace

JobStartPreemptCollection* JobStartPreemptCollection::theInstance() {
    // A local static is initialised once even if several threads make the first call together. The
    // object is never deleted, so its destructor does not run at exit.
    static JobStartPreemptCollection* const instance = new JobStartPreemptCollection;
    return instance;
}

// ---------------------------------------------------------------- lookups

JobStartPreemptCollection::Position JobStartPreemptCollection::findStartingStep(cmStep* step) {
    // Compares step pointers by a linear walk and dereferences each container, so the list must
    // hold no null container.
    return std::find_if(starting_.begin(), starting_.end(),
                        [step](StartingCMStepContainer* c) { return c->step == step; });
}

JobStartPreemptCollection::Position JobStartPreemptCollection::findStartingStep(
    StartingCMStepContainer* container) {
    // Matches by step and not by container address: another container for the same step is found
    // too.
    return container ? findStartingStep(container->step) : starting_.end();
}

PreemptPendingPosition JobStartPreemptCollection::findPreemptPendingStep(
    PreemptPendingCMStepContainer* victim) {
    return victim ? findPreemptPendingStep(victim->step) : preemptPending_.end();
}

JobStartPreemptCollection::ToBePreemptedList::iterator
JobStartPreemptCollection::findToBePreemptedStep(cmStep* step) {
    return std::find_if(toBePreempted_.begin(), toBePreempted_.end(),
                        [step](PreemptPendingCMStepContainer* v) { return v->step == step; });
}

JobStartPreemptCollection::ToBePreemptedList::iterator
JobStartPreemptCollection::findToBePreemptedStep(PreemptPendingCMStepContainer* victim) {
    return victim ? findToBePreemptedStep(victim->step) : toBePreempted_.end();
}

PreemptPendingPosition JobStartPreemptCollection::getPreemptPendingCMStepContainer(cmStep* step) {
    // Looking first lets several preemptors share one victim container, and keeps a second one
    // from being allocated for a step that already has its own.
    PreemptPendingPosition at = findPreemptPendingStep(step);
    if (at != preemptPending_.end()) return at;
    return preemptPending_.insert(new PreemptPendingCMStepContainer(this, step)).first;
}

JobStartPreemptCollection::Position JobStartPreemptCollection::insertStartingCMStepContainer(
    StartingCMStepContainer* container) {
    // The container must not be null. Its step may be, in which case it is listed without a
    // holder.
    cmStep* s = container->step;
    if (ClusterAvailabilityVSpace* space = existingSpace();
        space && s && s->state() != Step::REMOVE_PENDING) {
        // The holder runs from the start of virtual space 0 to the end expected for a start at
        // that moment.
        const int64_t t0 = virtual_spaces().instant(0);
        auto* h = new ResourceUpdatingStartingCMStepContainer(container, t0, s->expectedEndTime(t0));
        // The space frees what the step will hold, whatever its own method.
        h->preemptMethod = PRT::TERMINATE;
        // No pointer to the holder is kept here; removeStartingHolder later finds it again by its
        // step.
        space->addResourceContainer(h);
    }
    // Inserting at end() appends like push_back but also returns the position, which admission
    // stores in the victims.
    return starting_.insert(starting_.end(), container);
}

// ---------------------------------------------------------------- admission

void JobStartPreemptCollection::addStartingCMStep(cmStep* step) {
    // With all three lists empty, the step is admitted only if it may be preempted in this cycle
    // or has interfering partitions; otherwise it is dispatched immediately.
    std::vector<cmStep*> none1, none2, none3;
    addStartingCMStep(step, none1, none2, none3);
}

void JobStartPreemptCollection::addStartingCMStep(cmStep* step, std::vector<cmStep*>& directVictims,
                                                  std::vector<cmStep*>& indirectVictims,
                                                  std::vector<cmStep*>& handedOverSteps) {
    const char* const fn =
        "void JobStartPreemptCollection::addStartingCMStep(cmStep*, std::vector<cmStep*>&, "
        "std::vector<cmStep*>&, std::vector<cmStep*>&)";
    if (!step) return;
    dprintfx(kTrace, "addStartingCMStep: Entered\n");
    dprintfx(kBackfill, "BF PR: addStartingCMStep(%s)\n", step->id().c_str());
    step->runTimeAllowance = 0;

    // Handed-over steps alone do not make a step wait. Their windows are recorded with
    // admitted=false, under their locks, and the locks are released before the dispatch.
    if (!step->mayBePreemptedInCycle && directVictims.empty() && indirectVictims.empty() &&
        step->interferingPartitions.empty()) {
        if (!handedOverSteps.empty()) {
            lockSteps(handedOverSteps, fn);
            if (step->state() == Step::STATE_IDLE)
                recordPreemptionWindowInfo(step, handedOverSteps, false);
            else if (step->state() == Step::PREEMPTED)
                recordPreemptedResumeByPreemption(step, handedOverSteps, false);
            unlockSteps(handedOverSteps, fn);
        }
        // The variant without locking is used because the caller already holds the step's
        // promotable read lock; dispatchStartableCMStep uses the locking one.
        dispatchStartCMStepTransaction(step);
        dprintfx(kTrace, "addStartingCMStep: Exiting(%d)\n", 1);
        return;
    }

    step->startingMark = 1;
    const int method = step->state() == Step::PREEMPTED ? PRT::SUSPEND : PRT::TERMINATE;
    // The admission time given here is what removeStuckStartingCMSteps measures the wait from.
    auto* c = new StartingCMStepContainer(this, step, method, Clock::now());
    const Position p = insertStartingCMStepContainer(c);
    // Both directions of the link and the method are set before preempt() runs, so the preemption
    // already sees its preemptor and how to act. A victim has one direct preemptor but a list of
    // indirect ones.
    for (cmStep* v : directVictims) {
        PreemptPendingPosition at = getPreemptPendingCMStepContainer(v);
        c->directDependencies.push_back(at);
        (*at)->directPreemptor = p;
        const int rule = preemptRuleMethod(step, v);
        // A negative result leaves the method as it was, which is 0 for a container just made.
        if (rule >= 0) (*at)->preemptMethod = rule;
        (*at)->preempt(nullptr);
    }
    // Indirect victims are only linked: they are preempted for another starting step, so neither a
    // method nor preempt() is applied here.
    for (cmStep* v : indirectVictims) {
        PreemptPendingPosition at = getPreemptPendingCMStepContainer(v);
        c->indirectDependencies.push_back(at);
        (*at)->indirectPreemptors.push_back(p);
    }
    // A step that preempts is a preemptor, its victims on its list beside
    // those a starting preemptor given up for it handed on: should it be
    // given up itself in turn, they pass on again.
    if (!directVictims.empty()) {
        step->preemptDependencyMark = 1;
        for (cmStep* v : directVictims) listPreempted(step, v->id());
    }
    // Victims are locked first, then the handed-over steps, then the machines. The releases below
    // run in the reverse order.
    c->lock_p_steps(nullptr);
    lockSteps(handedOverSteps, fn);
    freeInterferingPartitions(step);
    overStepRange(step, [&] {
        PRT::lockMachinesOf(step, nullptr, false);
        {
            // The inner block ends the Kestrane machine lock right after the charge, before the
            // windows are recorded. The lock does nothing when there is no such machine.
            ks_ledger::LockedMachine ks(fn);
            PRT::decreaseVirtualResourcesByExtra(c);
        }
        // A step admitted only because it may be preempted or has interfering partitions has no
        // windows to record.
        if (!directVictims.empty() || !handedOverSteps.empty()) {
            if (step->state() == Step::STATE_IDLE)
                recordPreemptionWindowInfo(step, handedOverSteps, true);
            else if (step->state() == Step::PREEMPTED)
                recordPreemptedResumeByPreemption(step, handedOverSteps, true);
        }
        PRT::unlockMachinesOf(step);
    });
    unlockSteps(handedOverSteps, fn);
    c->unlock_p_steps(nullptr);
    // Marks the wait list as out of date, as the victims have just changed; buildPreemptWaitList
    // sets the mark again once it has refilled the list.
    step->preemptWaitListDone = 0;
    dprintfx(kTrace, "addStartingCMStep: Exiting(%d)\n", 2);
}

// ---------------------------------------------------------------- removal

void JobStartPreemptCollection::removeStartingHolder(cmStep* step) {
    ClusterAvailabilityVSpace* space = existingSpace();
    if (!space) return;
    const int at = space->findStartingCMStepContainer(step);
    // A missing holder is logged and nothing more; the caller goes on to remove the container.
    if (at < 0) {
        dprintfx(dbg::ALWAYS, "ERROR: removeStartingCMStep() did not find %s in CAS\n", idOf(step));
        return;
    }
    space->removeResourceContainer(at);
    dprintfx(kSkipped, "BF PR: %s (s) removed from CAS\n", idOf(step));
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* container) {
    if (!container) return;
    // Searches for this very container, unlike findStartingStep. If it is not listed, the position
    // is end() and the overload below skips the unlinking but still deletes it.
    Position at = std::find(starting_.begin(), starting_.end(), container);
    removeStartingCMStep(container, at);
}

// Takes over the container and deletes it, so the caller must not use it afterwards. The position
// must be the container's own place or end().
void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* container,
                                                     Position position) {
    if (!container) return;
    if (cmStep* s = container->step) {
        s->startingMark = 0;
        s->preemptWaitList.clear();
        s->preemptWaitListDone = 1;
        // An idle step that leaves without starting and without a successor
        // (stuck, or preempted by a reservation) frees the steps it
        // preempted and gives back the preempted windows it was to use.
        if (s->state() == Step::STATE_IDLE) s->removeStartingPreemptingStep(nullptr);
    }
    removeStartingHolder(container->step);
    if (position != starting_.end()) {
        // Unlinking comes before the erase, as the victims still refer to this position.
        container->removeAllDependencies(position);
        starting_.erase(position);
    }
    delete container;
}

void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer* container) {
    if (!container) return;
    cmStep* s = container->step;
    dprintfx(kBackfill, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", idOf(s));
    // A container without a step counts as idle, so it falls past both branches straight to the
    // removal and s is never dereferenced.
    const int st = s ? s->state() : Step::STATE_IDLE;
    if (st == Step::RUNNING || st == Step::PENDING || st == Step::STARTING ||
        st == Step::RESUME_PENDING) {
        // In these four states the step is preempted like any other victim. An idle or Preempted
        // one has nothing to stop and is only removed; other states are logged and removed too.
        PreemptPendingPosition v = getPreemptPendingCMStepContainer(s);
        // Only an unset method is replaced: 0 becomes 1, while a method already chosen, say 2,
        // stays.
        if (s->usingPreemptedWindows && (*v)->preemptMethod == 0) (*v)->preemptMethod = 1;
        (*v)->preempt(nullptr);
    } else if (st != Step::STATE_IDLE && st != Step::PREEMPTED) {
        dprintfx(kBackfill, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n",
                 idOf(s), Step::stateName(st));
    }
    // Has to be last, since it deletes the container.
    removeStartingCMStep(container);
}

void JobStartPreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer* victim) {
    if (!victim) return;
    // The duplicate test goes by step, so a second container for a listed step is refused as well.
    // List and flag change together here and in removeToBePreemptedStep.
    if (findToBePreemptedStep(victim) != toBePreempted_.end()) {
        dprintfx(dbg::ALWAYS, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n",
                 idOf(victim->step));
        return;
    }
    toBePreempted_.push_back(victim);
    victim->onToBePreemptedList = true;
    dprintfx(kSkipped, "BF PR: add step %s to the to-be-preempted list\n", idOf(victim->step));
}

void JobStartPreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer* victim) {
    if (!victim) return;
    const int before = static_cast<int>(toBePreempted_.size());
    auto it = findToBePreemptedStep(victim);
    const bool found = it != toBePreempted_.end();
    // The flag is cleared through the iterator before erase() makes it invalid. A victim that is
    // not listed is no error.
    if (found) {
        (*it)->onToBePreemptedList = false;
        toBePreempted_.erase(it);
    }
    dprintfx(kSkipped,
             "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - "
             "old=%d, new=%d\n",
             idOf(victim->step), found ? "" : "not ", before,
             static_cast<int>(toBePreempted_.size()));
}

// ---------------------------------------------------------------- dispatch of admitted steps

void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer* container,
                                                       cmStep* skip) {
    if (!container) return;
    // The refund runs while the gone victims are still linked; the unlinking follows. The
    // container stays listed for dispatchStartableCMStep to finish.
    PRT::increaseVirtualResourcesWithLockingByExtra(container, skip);
    container->removePreemptSuccessDirectDependencies();
    if (cmStep* s = container->step) {
        s->preemptWaitList.clear();
        s->preemptWaitListDone = 1;
    }
}

void JobStartPreemptCollection::dispatchStartableCMStep(Position position) {
    if (position == starting_.end()) return;
    StartingCMStepContainer* c = *position;
    dispatchStartCMStepTransactionWithLocking(c->step);
    // Victims still linked to this place (indirect ones, and those of a
    // scale-across step whose independence ignores its victims) must not
    // keep pointing at an erased position.
    c->removeAllDependencies(position);
    starting_.erase(position);
    delete c;
}

void JobStartPreemptCollection::startStartableCMStep(Position position, cmStep* skip) {
    if (position == starting_.end()) return;
    // Refund first, dispatch second: the dispatch deletes the container that the refund needs.
    pullOutStartableCMStep(*position, skip);
    dispatchStartableCMStep(position);
}

void JobStartPreemptCollection::startStartableCMSteps() {
    const char* const fn = "void JobStartPreemptCollection::startStartableCMSteps()";
    dprintfx(kBackfill, "BF PR: startStartableCMSteps()\n");
    WriteGuard g(lock_, lock_.name(), fn);
    for (Position it = starting_.begin(); it != starting_.end();) {
        // Taken beforehand, because starting the step erases the current place.
        Position next = std::next(it);
        StartingCMStepContainer* c = *it;
        // A data-staging application step also waits for its staging.
        const bool staging = DstgSchedHelper::isApplication(c->step) &&
                             !c->step->stepVars().dstgDependency().empty();
        // A step held back by its staging keeps its place and is looked at again on the next call.
        if (c->isIndependent() && !staging) {
            dprintfx(kBackfill, "BF PR:   starting startable step %s\n", idOf(c->step));
            startStartableCMStep(it, nullptr);
        }
        it = next;
    }
}

// ---------------------------------------------------------------- cycle housekeeping

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
    const char* const fn = "void JobStartPreemptCollection::removePreemptSuccessCMSteps()";
    dprintfx(kBackfill, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
    // Called before the guard below, as it takes the same lock itself. Steps that can start leave
    // the list first, so the loop recharges only those that stay.
    startStartableCMSteps();
    WriteGuard g(lock_, lock_.name(), fn);
    for (StartingCMStepContainer* c : starting_) {
        const bool anyGone =
            std::any_of(c->directDependencies.begin(), c->directDependencies.end(),
                        [](PreemptPendingPosition p) { return (*p)->isPreempted(); });
        if (!anyGone) continue;
        // Refund, unlink, charge again: if one of three victims is gone, the charge made for three
        // is taken back and a new one is made for the remaining two.
        PRT::increaseVirtualResourcesWithLockingByExtra(c, nullptr);
        c->removePreemptSuccessDirectDependencies();
        if (c->step) c->step->preemptWaitListDone = 0;
        PRT::decreaseVirtualResourcesWithLockingByExtra(c, nullptr);
    }
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
    const char* const fn = "void JobStartPreemptCollection::removeStuckStartingCMSteps()";
    const int64_t now = Clock::now();
    dprintfx(kBackfill, "BF PR: removeStuckStartingCMSteps()\n");
    WriteGuard g(lock_, lock_.name(), fn);
    for (Position it = starting_.begin(); it != starting_.end();) {
        Position next = std::next(it);
        StartingCMStepContainer* c = *it;
        if (c->step && c->step->scaleAcross())
            dprintfx(kSkipped, "SA: consider step, %s, if it is stuck starting.\n", idOf(c->step));
        // Age is the only test, so a step waiting for its staging is dropped too. With
        // created=1000 and the limit of 1800, the step stays at now=2800 and goes at 2801.
        if (c->created + STUCK_SECONDS < now) {
            dprintfx(kBackfill,
                     "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, "
                     "max=%d)\n",
                     idOf(c->step), i64toi32(c->created), i64toi32(now), i64toi32(now - c->created),
                     i64toi32(STUCK_SECONDS));
            removeStuckStartingCMStep(it);
        }
        it = next;
    }
}

void JobStartPreemptCollection::removeStuckStartingCMStep(Position position) {
    if (position == starting_.end()) return;
    StartingCMStepContainer* c = *position;
    // The windows and the charge are given back while the container and its links still exist; the
    // last call deletes it.
    giveBackWindows(c->step);
    PRT::increaseVirtualResourcesWithLockingByExtra(c, nullptr);
    c->removePreemptSuccessDirectDependencies();
    removeStartingCMStep(c, position);
}

// ---------------------------------------------------------------- queries

int JobStartPreemptCollection::buildPreemptWaitList(cmStep* step) {
    if (!step) return 0;
    Position at = findStartingStep(step);
    if (at != starting_.end()) return buildPreemptWaitList(*at);
    // A step that is not admitted waits for nobody: its list is emptied and marked current.
    step->preemptWaitList.clear();
    step->preemptWaitListDone = 1;
    return 0;
}

int JobStartPreemptCollection::buildPreemptWaitList(StartingCMStepContainer* container) {
    if (!container || !container->step) return 0;
    // Refills the list on each call without looking at the mark, so a list already marked current
    // is built again.
    container->buildPreemptWaitList(container->step->preemptWaitList);
    container->step->preemptWaitListDone = 1;
    return container->step->preemptWaitList.size();
}

void JobStartPreemptCollection::print() {
    dprintfx(kBackfill, "BF PR: StartingSet: \n");
    for (StartingCMStepContainer* c : starting_) c->print();
    dprintfx(kBackfill, "BF PR: PreemptPendingSet: \n");
    for (PreemptPendingCMStepContainer* v : preemptPending_) v->print();
}
