// Hard::schedule_step_using_preemption: whether preempting what the step's
// class rules allow lets a step that cannot start now start, and if so the
// preemption itself. The holders of its preempt space (top dogs in its way,
// starting steps, running and pending steps) are ordered by the job sort
// heuristic; the shortest prefix whose release lets the step be placed is
// found by a binary search over the space's index (holders 0..i released);
// of that prefix every victim the step does not need is spared (an ALL
// victim on a machine the step shares never is); starting steps and top
// dogs of the prefix go at once, and the step waits in the job-start
// collection for the rest.
//
// Locks: called with the step's promotable read lock and the collection's
// lock; the preempt space gives both up and takes "global_steppath" (read),
// the collection (write) and the step again, in that order. Each sparing
// test write-locks the machines of the step and the candidate once each and
// gives them back before the next. Another step's lock is taken only with
// the step's own given up, except a victim's for its preemption record.
#include <algorithm>
#include <climits>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/preempt/ClusterAvailabilityPreemptSpace.h"
#include "cm/preempt/JobSortHeuristic.h"
#include "cm/preempt/PreemptRules.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/StepContainers.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Log.h"
#include "model/StepScheduleResult.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"

namespace {

using PRT = PreemptResourcesTracker;
using RUC = ResourceUpdatingContainer;

constexpr uint64_t kTrace = 0x20000000000ULL;
constexpr uint64_t kLog = 0x100000;
constexpr uint64_t kPmpt = 0x20000;
const char* const kFn = "bool Hard::schedule_step_using_preemption(cmStep*)";

bool coscheduled(cmStep* s) {
    return s->stepVars().flag(StepVars::COSCHEDULED) && s->job();
}

void lockPromotable(cmStep* s, int line) {
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
             kFn, line, s->id().c_str(), s->recordLock().value());
    s->recordLock().pr_promote();
    dprintfx(dbg::LOCKING, "%s: Got promotable Step read lock, value = %d\n", kFn,
             s->recordLock().value());
}

template <class Fn>
void promoted(cmStep* s, Fn body) {
    s->recordLock().promote();
    body();
    s->recordLock().demote();
}

// One preemption history line on the victim, under its write lock.
void recordPreemption(cmStep* victim, cmStep* by, int64_t now, int code, bool locked) {
    auto fill = [&] {
        victim->preemptLogName = by->id();
        victim->preemptLogStart = now;
        victim->preemptLogEnd = by->expectedEndTime(now);
        victim->preemptLogKind = 0;
        victim->preemptLogCode = code;
        victim->generatePreemptionLog();
    };
    if (locked) {
        fill();
        return;
    }
    cmStep::writeLock(victim, kFn, __LINE__);
    fill();
    cmStep::unlock(victim, kFn, __LINE__);
}

// The steps a holder stands for: one, or each of a coscheduled job's list
// (whose members must be step holders).
std::vector<cmStep*> stepsOf(RUC* h, bool* foreign) {
    std::vector<cmStep*> out;
    if (auto* one = dynamic_cast<ResourceUpdatingCMStepContainer*>(h)) {
        out.push_back(one->step());
    } else if (auto* list = dynamic_cast<ResourceUpdatingContainerList*>(h)) {
        for (RUC* m : list->members) {
            if (auto* s = dynamic_cast<ResourceUpdatingCMStepContainer*>(m))
                out.push_back(s->step());
            else if (foreign)
                *foreign = true;
        }
    }
    return out;
}

int methodOf(RUC* h) {
    if (auto* one = dynamic_cast<ResourceUpdatingCMStepContainer*>(h)) return one->preemptMethod;
    return PRT::TERMINATE;
}

// 2, 3. A step bound to a reservation, or with no preempt rules, preempts
// nothing.
bool mayPreempt(cmStep* step, const char* id) {
    if (!step->reservationId().empty()) {
        dprintfx(kLog, "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n",
                 id);
        return false;
    }
    if (!step->canPreempt()) {
        dprintfx(kLog, "BF PR: PREEMPT. %s has no preempt rules defined.\n", id);
        return false;
    }
    return true;
}

// 11. The shortest prefix: the lowest index of 0..n-1 whose release lets
// the step in (the last is known to).
template <class Test>
int shortestPrefix(int n, Test test) {
    int lo = 0;
    if (n > 1) {
        int count = n - 1;
        while (count > 0) {
            const int half = count / 2;
            const int mid = lo + half;
            if (test(mid)) {
                count = half;
            } else {
                lo = mid + 1;
                count -= half + 1;
            }
        }
    }
    return lo;
}

// 16. The holders of the prefix: each spared when the step fits without
// its release, else its steps become the victims the step waits for;
// starting steps and top dogs are preempted at once.
class VictimChoice {
  public:
    VictimChoice(Hard& hard, cmStep* step, JobStartPreemptCollection* jsc,
                 std::vector<RUC*>& holders, int n, int64_t now, bool cosched)
        : hard_(hard),
          step_(step),
          id_(step->id().c_str()),
          jsc_(jsc),
          holders_(holders),
          n_(n),
          now_(now),
          cosched_(cosched),
          method_(step->state() == Step::PREEMPTED ? PRT::SUSPEND : PRT::TERMINATE) {}

    // The holders 0..k, the prefix found.
    void choose(int k) {
        remaining = k + 1;
        for (int i = 0; i <= k; ++i) {
            RUC* h = holders_[i];
            switch (h->type()) {
                case RUC::CM_STEP:
                case RUC::LIST:
                    stepHolder(h);
                    break;
                case RUC::STARTING_CM_STEP:
                    startingHolder(h);
                    break;
                case RUC::TOP_DOG:
                    topDogHolder(h);
                    break;
                default:
                    break;
            }
        }
    }

    std::vector<cmStep*> victims, handedOver, topDogSteps;
    int remaining = 0;  // the holders of the prefix not spared

  private:
    void stepHolder(RUC* h) {
        bool foreign = false;
        std::vector<cmStep*> steps = stepsOf(h, &foreign);
        if (steps.empty()) {
            dprintfx(dbg::ALWAYS,
                     "BF PR: ERROR - schedule_step_using_preemption received LIST with "
                     "RUC of unsupported type=%d!\n",
                     h->type());
            return;
        }
        if (foreign)
            dprintfx(dbg::ALWAYS, "BF PR: ERROR - minimization is enabled only for CM_STEPs\n");
        int type = preempt::ENOUGH;
        step_->getPreemptRuleForStep(steps.front(), type);
        bool keep = foreign;
        if (!keep && type == preempt::ALL)
            for (cmStep* v : steps) keep = keep || step_->sharesMachinesWithStep(v);
        const bool spared = !keep && remaining > 1 && fitsWithout(h, steps);
        if (spared) {
            h->decreaseVirtualResources();
            h->enabled = false;
            --remaining;
            dprintfx(kPmpt, "PMPT LOG: step %s will not be preempted\n", steps.back()->id().c_str());
        } else {
            for (cmStep* v : steps) {
                victims.push_back(v);
                dprintfx(kPmpt, "PMPT LOG: step %s will be preempted\n", v->id().c_str());
            }
        }
    }

    // Would the step fit with this holder left as it is?
    bool fitsWithout(RUC* h, const std::vector<cmStep*>& steps) {
        MachineLockTable table;
        std::vector<cmStep*> mine =
            cosched_ ? preempt::coscheduledSet(step_) : std::vector<cmStep*>{step_};
        for (cmStep* s : mine) PRT::lockMachinesOf(s, &table, false);
        for (cmStep* v : steps) PRT::lockMachinesOf(v, &table, false);
        for (cmStep* s : mine) PRT::initializeRequirementsOnResources(s, PRT::SUSPEND);
        auto* list = dynamic_cast<ResourceUpdatingContainerList*>(h);
        for (size_t j = 0; j < steps.size(); ++j) {
            const int held = list ? methodOf(list->members[j]) : methodOf(h);
            dprintfx(kLog, "BF PR: req=%s, cur=%s\n", id_, steps[j]->id().c_str());
            PRT::increaseRequirementsOnResourcesBy(steps[j], held);
        }
        const bool fits = hard_.test_schedule_with_requirements(step_, method_);
        PRT::unlockMachinesOf(table);
        return fits;
    }

    void startingHolder(RUC* h) {
        auto* sh = static_cast<ResourceUpdatingStartingCMStepContainer*>(h);
        StartingCMStepContainer* record = sh->record();
        cmStep* v = record ? record->step : nullptr;
        if (!v) return;
        std::vector<cmStep*> set = coscheduled(v) ? preempt::coscheduledSet(v) : std::vector<cmStep*>{v};
        // A starting preemptor given up hands the steps it preempted to this
        // step (they name it as their preemptor from now on) and gives back
        // the preempted windows it was to use; a preempted one passes its
        // windows on instead. The hand-over reads the starter's list of the
        // steps it preempted (made at its admission), which its removal from
        // the collection empties: it comes first.
        for (cmStep* s : set) {
            if (s->state() == Step::PREEMPTED) {
                handedOver.push_back(s);
                continue;
            }
            cmStep::writeLock(s, kFn, __LINE__);
            s->removeStartingPreemptingStep(step_);
            cmStep::unlock(s, kFn, __LINE__);
        }
        jsc_->preemptStartingCMStep(record);
        recordPreemption(v, step_, now_, 2, false);
        dprintfx(kPmpt, "PMPT LOG: PREEMPT. starting step %s preempted by %s.\n", v->id().c_str(),
                 id_);
        h->enabled = false;
        if (v->state() == Step::STATE_IDLE) {
            cmStep::writeLock(v, kFn, __LINE__);
            hard_.virtual_unassign_step(v);
            cmStep::unlock(v, kFn, __LINE__);
        }
    }

    void topDogHolder(RUC* h) {
        if (!h->enabled) return;
        auto* th = static_cast<ResourceUpdatingTopDogContainer*>(h);
        TopDog* first = th->topDog();
        if (!first || !first->step) return;
        // A coscheduled job's top dogs go together.
        std::vector<ResourceUpdatingTopDogContainer*> dogs{th};
        if (coscheduled(first->step))
            for (int j = 0; j < n_; ++j) {
                auto* other = dynamic_cast<ResourceUpdatingTopDogContainer*>(holders_[j]);
                if (other && other != th && other->enabled && other->topDog() &&
                    other->topDog()->step && other->topDog()->step->job() == first->step->job())
                    dogs.push_back(other);
            }
        for (ResourceUpdatingTopDogContainer* d : dogs) {
            d->enabled = false;
            TopDog* dog = d->topDog();
            cmStep* t = dog->step;
            cmStep::unlock(step_, kFn, __LINE__);
            lockPromotable(t, __LINE__);
            promoted(t, [&] { recordPreemption(t, step_, now_, 3, true); });
            dprintfx(kLog, "PMPT LOG: PREEMPT. top-dog %s preempted by %s.\n", t->id().c_str(), id_);
            dog->preempt();
            // A persistent top dog stays with the list that keeps it.
            if (!dog->flag) delete dog;
            if (t->state() == Step::STATE_IDLE)
                promoted(t, [&] { hard_.virtual_unassign_single_step(t); });
            if (!t->nonPrimaryCoscheduleMark) topDogSteps.push_back(t);
            cmStep::unlock(t, kFn, __LINE__);
            lockPromotable(step_, __LINE__);
        }
    }

    Hard& hard_;
    cmStep* step_;
    const char* id_;
    JobStartPreemptCollection* jsc_;
    std::vector<RUC*>& holders_;
    int n_;
    int64_t now_;
    bool cosched_;
    int method_;
};

// 20. Each victim's preemption history line and the resources it leaves.
void recordVictims(const std::vector<cmStep*>& victims, cmStep* step, int64_t now) {
    for (cmStep* v : victims) {
        cmStep::writeLock(v, kFn, __LINE__);
        recordPreemption(v, step, now, 0, true);
        v->log_preempted_resources();
        cmStep::unlock(v, kFn, __LINE__);
    }
}

// 21. The preempted top dogs' start times again, each under its own lock
// with the step's given up.
void recomputeTopDogs(Hard& hard, cmStep* step, const std::vector<cmStep*>& topDogSteps) {
    for (cmStep* t : topDogSteps) {
        cmStep::unlock(step, kFn, __LINE__);
        lockPromotable(t, __LINE__);
        if (hard.compute_top_dog_start_time(t))
            dprintfx(kLog, "BF PR: Future start time successfully recomputed for top-dog %s\n",
                     t->id().c_str());
        else
            dprintfx(dbg::ALWAYS,
                     "BF PR: ERROR: After preempting top-dog %s, can't recompute its future start "
                     "time!!\n",
                     t->id().c_str());
        cmStep::unlock(t, kFn, __LINE__);
        lockPromotable(step, __LINE__);
    }
}

}  // namespace

bool Hard::schedule_step_using_preemption(cmStep* step) {
    int exitLine = 0;
    auto leave = [&](bool result, int line) {
        exitLine = line;
        dprintfx(kTrace, "schedule_step_using_preemption: Exiting(%d)\n", exitLine);
        return result;
    };
    dprintfx(kTrace, "schedule_step_using_preemption: Entered\n");
    if (!step) return leave(false, __LINE__);
    const char* id = step->id().c_str();
    dprintfx(kLog, "BF PR: schedule_step_using_preemption(%s)\n", id);
    JobStartPreemptCollection* jsc = JobStartPreemptCollection::theInstance();

    if (!mayPreempt(step, id)) return leave(false, __LINE__);

    // 4.
    StepScheduleResult::setCurrentSchedulePhase(virtual_spaces().current() == 0 ? 3 : 4);

    // 5. A preempted step is tested on the machines it kept, its switch
    // windows taken back from the adapters' preempted counts for the test.
    const bool cosched = coscheduled(step);
    const bool resuming = step->state() == Step::PREEMPTED;
    if (cosched) {
        step->preemptedStepStartOnCoscheduleStep();
        step->turnOnTryPreemptionOnCoscheduleStep();
    } else if (resuming) {
        if (!step->windowsHeld) step->preemptedStepStarted();
        step->tryPreemption = 1;
    }
    auto undoResume = [&] {
        if (cosched) {
            step->emptyPreemptedStepOnCoscheduleStep();
            step->turnOffTryPreemptionOnCoscheduleStep();
        } else if (resuming) {
            if (!step->windowsHeld) step->emptyPreemptedStep();
            step->tryPreemption = 0;
        }
    };

    // 6.
    dprintfx(kLog, "BF PR: PREEMPT. Will preemption help?\n");
    VirtualSpaces& vs = virtual_spaces();
    vs.setCurrentAndRangeEnd(vs.current(), VirtualTimeline::computeLastInterferingVirtualSpace(step));

    // 7.
    ClusterAvailabilityPreemptSpace space(this, step, jsc);
    space.current_index = -1;
    space.best_index = ClusterAvailabilitySpace::NO_BEST;
    space.retrieveResourceContainers();
    const int n = space.holder_count;
    if (n == 0) {
        dprintfx(kLog, "BF PR: PREEMPT. There is nothing to be preempted.\n");
        undoResume();
        return leave(false, __LINE__);
    }
    std::vector<RUC*>& holders = *space.holders;

    // 9. Everything released: does it help at all?
    JobSortHeuristic heuristic(step, space.holders);
    auto test = [&](int i) {
        space.setCurrentIndex(ClusterAvailabilitySpaceIter{i, &space});
        return space.solutionExistsAtCurrentIndex() != 0;
    };
    if (!test(n - 1)) {
        dprintfx(kLog, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
        space.reset();
        undoResume();
        return leave(false, __LINE__);
    }
    // 10. The sort reorders the released holders; index n - 1 still means
    // all released, so the placement found there stands.
    dprintfx(kLog, "BF PR: PREEMPT. Preemption helps!!!!\n");
    heuristic.sort();

    const int k = shortestPrefix(n, test);
    // 12. The index the search ended at must hold the placement kept.
    if (!space.best_solution || space.best_index != k) {
        dprintfx(dbg::ALWAYS,
                 "BF PR: ERROR: Computational inconsistency at schedule_step_using_preemption(%s)\n",
                 id);
        space.reset();
        undoResume();
        return leave(false, __LINE__);
    }
    // 13.
    space.setCurrentIndex(ClusterAvailabilitySpaceIter{k, &space});
    Accumulator* solution = space.best_solution;

    // 14.
    const int64_t now = vs.instant(0);
    if (resuming) {
        promoted(step, [&] {
            step->preemptLogName = string("N/A");
            step->preemptLogStart = now;
            step->preemptLogEnd = now;
            step->preemptLogKind = 1;
            step->preemptLogCode = 1;
            step->generatePreemptionLog();
        });
    } else {
        virtual_assign_step(step, solution);
        step->setAccForJobStart(solution);
    }

    // 15. Those after the prefix are no victims and stay charged.
    for (int i = k + 1; i < n; ++i) holders[i]->enabled = false;

    VictimChoice choice(*this, step, jsc, holders, n, now, cosched);
    choice.choose(k);
    const int remaining = choice.remaining;

    // 17.
    dprintfx(kLog,
             "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, "
             "savings=%d\n",
             n, remaining, k + 1, k + 1 - remaining, n - remaining);
    // 18. The victims stay charged until their schedds report them gone:
    // the collection charges the step only beyond what they free.
    for (RUC* h : holders)
        if (h->enabled) {
            h->decreaseVirtualResources();
            h->enabled = false;
        }
    // 19.
    std::vector<cmStep*> indirect;
    jsc->addStartingCMStep(step, choice.victims, indirect, choice.handedOver);
    recordVictims(choice.victims, step, now);
    recomputeTopDogs(*this, step, choice.topDogSteps);
    // 22. The windows taken back stay with the step that resumes.
    if (cosched)
        step->turnOffTryPreemptionOnCoscheduleStep();
    else if (resuming)
        step->tryPreemption = 0;
    return leave(true, __LINE__);
}
