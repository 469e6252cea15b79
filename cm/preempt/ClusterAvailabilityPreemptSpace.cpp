/*
 * Collects the steps whose resources the current step could take by preemption, and wraps them in
 * holder objects. retrieveResourceContainers drops the earlier result, then lets three gatherers
 * append to one vector in turn: top dogs from the timeline services, starting steps from the
 * collection, and steps from the step index. The gatherers filter candidates and ask the current
 * step for a preempt rule before making a holder. A coscheduled job from the index becomes one
 * list holder around its members. The index walk may give up and retake the step and collection
 * locks, so callers must not rely on both being held throughout.
 */
#include "cm/preempt/ClusterAvailabilityPreemptSpace.h"

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "cm/preempt/PreemptRules.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/StepContainers.h"
#include "cm/timeline/TimelineServices.h"
#include "log/Log.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr uint64_t kSkipped = 0x20000;
constexpr uint64_t kSpace = 0x100000;
// The kSkipped bit plus bit 32, which is why the masks are 64 bits wide: a 32-bit type would lose
// the upper bit.
constexpr uint64_t kSkippedBound = 0x100020000ULL;

using PRT = PreemptResourcesTracker;

bool dataStaging(const cmStep& s) {
    return (s.stepVars().flags() & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) != 0;
}

bool coscheduled(const cmStep& s) {
    return (s.stepVars().flags() & StepVars::COSCHEDULED) != 0;
}

bool boundToReservation(const cmStep& s) {
    return !s.reservationId().empty();
}

const char* id(const cmStep& s) {
    return s.id().c_str();
}

}  // namespace

// A null collection falls back to the shared instance. The step may be null too;
// retrieveResourceContainers then produces an empty list.
ClusterAvailabilityPreemptSpace::ClusterAvailabilityPreemptSpace(
    Scheduler* owner, cmStep* s, JobStartPreemptCollection* collection)
    : collection_(collection ? collection : JobStartPreemptCollection::theInstance()) {
    scheduler = owner;
    step = s;
}

void ClusterAvailabilityPreemptSpace::retrieveResourceContainers() {
    // A solution found among the previous holders means nothing for the new.
    freeAllocatedData();
    best_index = NO_BEST;
    holders = new std::vector<ResourceUpdatingContainer*>;
    // Read once, so that holders of starting and indexed steps begin at the same instant.
    const int64_t t0 = virtual_spaces().instant(0);
    // The gatherers dereference the current step without a test of their own, so this check has to
    // stay in front of them.
    if (step) {
        dprintfx(kSpace, "BF PR: computing P_s for %s:\n", id(*step));
        gatherTopDogs(*holders, t0);
        gatherStartingSteps(*holders, t0);
        gatherIndexedSteps(*holders, t0);
    }
    // Both values are taken from the finished vector, so they must follow the last gatherer.
    holder_count = static_cast<int>(holders->size());
    empty = holder_count == 0 ? 1 : 0;
    dprintfx(kSpace, "BF PR: ClusterAvailabilityPreemptSpace - |P_s| = %d\n", holder_count);
}

void ClusterAvailabilityPreemptSpace::gatherTopDogs(std::vector<ResourceUpdatingContainer*>& out,
                                                    int64_t) {
    TimelineServices* services = TimelineServices::get();
    if (!services) return;
    SimpleVector<ResourceAllocation*>& list = services->resourceAllocations();
    for (int i = 0; i < list.size(); ++i) {
        // The cast gives null for a null entry and for other kinds of allocation, so one test
        // drops both.
        auto* dog = dynamic_cast<TopDog*>(list[i]);
        if (!dog || !dog->step) continue;
        cmStep& s = *dog->step;
        // Present at the current space, or anywhere over the current range.
        if (dog->usage.getVirtual() == 0) {
            dprintfx(kSkipped, "BF PR: retrieveResourceContainers() skip td step %s !interfere\n",
                     id(s));
            continue;
        }
        // Both values go into the rule lookup and are read after it. If the lookup leaves them
        // alone, SUSPEND stands and the suspendable test below applies.
        int type = preempt::ENOUGH, method = preempt::SUSPEND;
        if (!step->getPreemptRuleForStep(&s, type, method)) {
            dprintfx(kSkipped,
                     "BF PR: retrieveResourceContainers() skip td step %s !preempt_rule\n", id(s));
            continue;
        }
        if (method == preempt::SUSPEND && !s.suspendable) {
            dprintfx(kSkipped,
                     "BF PR: retrieveResourceContainers() skip non-suspendable td step %s\n",
                     id(s));
            continue;
        }
        if (s.scaleAcross()) {
            dprintfx(kSkipped, "BF PR: retrieveResourceContainers() skip scale-across step %s\n",
                     id(s));
            continue;
        }
        // The holder is made with TERMINATE whatever the rule's method is; here the method only
        // decides whether the step must be suspendable.
        out.push_back(new ResourceUpdatingTopDogContainer(dog, PRT::TERMINATE));
        dprintfx(kSpace, "BF PR:   - %s(t) is in %s rule for current step and interferes.\n", id(s),
                 preempt::ruleTypeLetter(type));
    }
}

void ClusterAvailabilityPreemptSpace::gatherStartingSteps(
    std::vector<ResourceUpdatingContainer*>& out, int64_t t0) {
    for (StartingCMStepContainer* c : collection_->startingList()) {
        if (!c || !c->step) continue;
        cmStep& s = *c->step;
        // Stays null for an accepted step. Otherwise it is the format for the single log call
        // after the chain, so each text needs exactly one %s, for the step id.
        const char* skipped = nullptr;
        uint64_t mask = kSkipped;
        int type = preempt::ENOUGH, method = preempt::SUSPEND;
        // The first matching test wins and gives the logged reason. The suspendable test must come
        // after the rule lookup, because it reads the method handed to that lookup.
        if (s.scaleAcross()) {
            skipped = "BF PR: retrieveResourceContainers() skip scale-across step %s\n";
        } else if (dataStaging(s)) {
            skipped = "BF PR: retrieveResourceContainers() skip data staging-across step %s\n";
        } else if (s.state() == Step::REMOVE_PENDING) {
            skipped = "BF PR: retrieveResourceContainers() skip remove-pending step %s\n";
        } else if (s.preemptable() == 0) {
            skipped = "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n";
        } else if (boundToReservation(s)) {
            skipped =
                "BF PR: retrieveResourceContainers() skip step %s which is bound to a "
                "reservation.\n";
            mask = kSkippedBound;
        } else if (!step->getPreemptRuleForStep(&s, type, method)) {
            skipped =
                "BF PR: retrieveResourceContainers() skip starting step %s which is not in "
                "preempt rule\n";
        } else if (method == preempt::SUSPEND && !s.suspendable) {
            skipped = "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n";
        }
        if (skipped) {
            dprintfx(mask, skipped, id(s));
            continue;
        }
        // A step without a wall-clock limit never ends; a sum beyond 32
        // bits saturates.
        const int64_t limit = s.stepVars().hardWallClockLimit();
        int64_t end = INT_MAX;
        // Comparing against INT_MAX - limit avoids forming too large a sum. With t0 = 1700000000,
        // a limit of 3600 gives 1700003600; a limit of 600000000 leaves only 1547483647 as the
        // highest start, so the end stays INT_MAX.
        if (limit >= 0 && t0 <= INT_MAX - limit) end = t0 + limit;
        out.push_back(new ResourceUpdatingStartingCMStepContainer(c, t0, end));
        dprintfx(kSpace, "BF PR:   - %s(s) is in %s rule for current step\n", id(s),
                 preempt::ruleTypeLetter(type));
    }
}

void ClusterAvailabilityPreemptSpace::gatherIndexedSteps(
    std::vector<ResourceUpdatingContainer*>& out, int64_t t0) {
    const char* const fn =
        "virtual void ClusterAvailabilityPreemptSpace::retrieveResourceContainers()";
    TimelineServices* services = TimelineServices::get();
    // This return comes before any lock is released, so the caller's locks are as they were.
    if (!services) return;
    // Keep the order step index, collection, step: the step lock and the
    // collection lock are given up and taken again inside the index's.
    const bool juggle = collection_->lock().is_locked();
    cmStep* mine = step;
    if (juggle) {
        // Released step first, then collection; the first callback takes them back in reverse.
        // Waiting for the index while holding them could deadlock with a thread that takes the
        // index first.
        cmStep::unlock(mine, fn, __LINE__);
        collection_->lock().release(fn);
    }
    std::set<std::string> visited;
    services->forEachIndexedStep(
        [&] {
            // The visitor reads the collection's lists and asks the current step for rules, so
            // both locks must be back before the first visit. Nothing is taken here that was not
            // released above.
            if (!juggle) return;
            collection_->lock().write(fn);
            dprintfx(dbg::LOCKING,
                     "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n", fn,
                     __LINE__, id(*mine), mine->recordLock().value());
            mine->recordLock().pr_promote();
            dprintfx(dbg::LOCKING, "%s: Got promotable Step read lock, value = %d\n", fn,
                     mine->recordLock().value());
        },
        [&](cmStep& s) {
            std::vector<cmStep*> group{&s};
            if (coscheduled(s)) {
                if (visited.count(id(s))) return;
                group = preempt::coscheduledSet(&s);
                // Ids are noted before the checks, so a refused job is not examined again through
                // its other members, and an accepted one gets a single holder.
                for (cmStep* g : group) visited.insert(id(*g));
            }

            // A step that fails these keeps its whole coscheduled job out.
            for (cmStep* g : group) {
                const char* skipped = nullptr;
                uint64_t mask = kSkipped;
                if (g->usedResourcesPreempted) {
                    // Steps have no multiprogramming levels here: all run at 0.
                    dprintfx(kSkipped,
                             "BF PR: retrieveResourceContainers() skip %s step %s mpl=%d "
                             "resPr=%s\n",
                             Step::stateName(g->state()), id(*g), 0, "T");
                    // Leaves the whole visit, not just this member: if A passes and B fails here,
                    // neither gets a holder. The second loop differs, dropping members one by one.
                    return;
                }
                if (g->scaleAcross()) {
                    skipped = "BF PR: retrieveResourceContainers() skip scale-across step %s\n";
                } else if (g->preemptable() == 0) {
                    skipped = "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n";
                } else if (boundToReservation(*g)) {
                    skipped =
                        "BF PR: retrieveResourceContainers() skip step %s which is bound to a "
                        "reservation.\n";
                    mask = kSkippedBound;
                }
                if (skipped) {
                    dprintfx(mask, skipped, id(*g));
                    return;
                }
            }

            // Logs and hands back its argument, so the lookup result can directly decide the skip.
            auto onList = [](cmStep* g, bool listed) {
                if (listed)
                    dprintfx(kSkipped,
                             "BF PR: retrieveResourceContainers() skip on preempt list step %s\n",
                             id(*g));
                return listed;
            };
            std::vector<ResourceUpdatingContainer*> members;  // of a coscheduled job
            int64_t listEnd = t0;
            for (cmStep* g : group) {
                bool running = true;
                // Inside this switch, break accepts the state and goes on to the rule lookup,
                // while continue moves the loop to the next member.
                switch (g->state()) {
                    case Step::PENDING:
                    case Step::RUNNING:
                        break;
                    case Step::STARTING:
                    case Step::RESUME_PENDING:
                        if (onList(g, collection_->findToBePreemptedStep(g) !=
                                          collection_->toBePreemptedList().end()))
                            continue;
                        break;
                    case Step::COMPLETE_PENDING:
                    case Step::REJECT_PENDING:
                    case Step::REMOVE_PENDING:
                    case Step::VACATE_PENDING:
                        if (onList(g, collection_->findPreemptPendingStep(g) !=
                                          collection_->preemptPendingSet().end()))
                            continue;
                        if (g->usedResourcesPreempted) continue;
                        // Forces TERMINATE below, even under a SUSPEND rule.
                        running = false;
                        break;
                    default:
                        dprintfx(kSkipped, "BF PR: retrieveResourceContainers() skip %s step %s\n",
                                 Step::stateName(g->state()), id(*g));
                        continue;
                }
                int type = preempt::ENOUGH, method = preempt::SUSPEND;
                if (!step->getPreemptRuleForStep(g, type, method)) continue;
                if (method == preempt::SUSPEND && !g->suspendable) {
                    dprintfx(kSkipped,
                             "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n",
                             id(*g));
                    continue;
                }
                // A RUNNING step under a SUSPEND rule is held as SUSPEND; a VACATE_PENDING one
                // under the same rule is held as TERMINATE.
                const int held =
                    running && method == preempt::SUSPEND ? PRT::SUSPEND : PRT::TERMINATE;
                // The expected end, extended by the step's allowance and a margin of 5.
                const int64_t end =
                    cmStep::addTime(cmStep::addTime(g->expected_end_time, g->runTimeAllowance), 5);
                auto* h = new ResourceUpdatingCMStepContainer(g, t0, end, held);
                dprintfx(kSpace, "BF PR:   - %s(r,%s) in %s rule, using %s\n", id(*g),
                         Step::stateName(g->state()), preempt::ruleTypeLetter(type),
                         PRT::toString(held));
                // A lone step goes straight to the output; members of a job wait until the latest
                // end is known.
                if (!coscheduled(s)) {
                    out.push_back(h);
                    continue;
                }
                // With t0 = 1000 and members ending at 1500 and 1800, the job's holder spans 1000
                // to 1800.
                if (end > listEnd) listEnd = end;
                members.push_back(h);
            }
            // Reached with no members for a lone step, already handled above, and for a job whose
            // members were all skipped; neither may add an empty list.
            if (members.empty()) return;
            // The job's holder ends with its last member.
            auto* list = new ResourceUpdatingContainerList(t0, listEnd);
            list->members = std::move(members);
            out.push_back(list);
        });
}

void ClusterAvailabilityPreemptSpace::printResourceContainers() {
    // The flag test spares the walk when the output is off, and the null test covers a call made
    // while there is no holder vector.
    if (!dprintf_flag_is_set(kSpace) || !holders) return;
    for (ResourceUpdatingContainer* h : *holders) h->dprintfMe();
}
