// The top-dog search, the recording and withdrawal of top dogs and the
// restore of the persistent ones at a cycle's start.
#include "cm/timeline/TopDogSearch.h"

#include <algorithm>
#include <vector>

#include "cm/ks/KsState.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "cm/queues/DstgSchedHelper.h"
#include "cm/records/ClassRec.h"
#include "cm/records/CoscheduleSet.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/KestraneLedger.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/TimelineServices.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"
#include "stream/QwStream.h"
#include "thread/NamedLock.h"

namespace {

constexpr uint64_t kBackfill = 0x100000;
constexpr uint64_t kSkipped = 0x20000;
constexpr uint64_t kReservation = 0x100000000ULL;
constexpr uint64_t kTrace = 0x40000000000ULL;

using PRT = PreemptResourcesTracker;

// Lets trace lines name a step without a null check at each call.
const char* idOf(const cmStep* s) {
    return s ? s->id().c_str() : "(null)";
}

// Reads the flag word, so a step counts as coscheduled by its own flags, whatever the size of its
// set.
bool coscheduled(const cmStep* s) {
    return (s->stepVars().flags() & StepVars::COSCHEDULED) != 0;
}

// A coscheduled step's top dog counts for its class only for the set's
// primary member.
bool countsForClass(const cmStep* s) {
    return !(coscheduled(s) && s->nonPrimaryCoscheduleMark);
}

// Calls fn once for each node entry, so a machine that serves two nodes of the step is visited
// twice. A null step, null nodes and entries that are not a cmMachine are passed over.
template <class Fn>
void forEachMachine(cmStep* s, Fn fn) {
    for (int n = 0; s && n < s->nodeCount(); ++n) {
        Node* node = s->node(n);
        for (int j = 0; node && j < node->machineCount(); ++j)
            if (auto* m = dynamic_cast<cmMachine*>(node->machine(j))) fn(m);
    }
}

// Without installed services nothing can ask for an interrupt, so the answer is false.
bool interrupted(TimelineServices* services) {
    return services && services->fastPathInterruptRequested();
}

// Charges the step's demand over its top dog's virtual space..L(its end).
void chargeAtCurrent(cmStep* s, int method) {
    // The range is widened only for the charge: it runs from the current space to the last one the
    // step's run reaches, and the old end is put back. The current space does not move, so the
    // next member of a coscheduled set is charged from the same start.
    VirtualSpaces& vs = virtual_spaces();
    const int last = vs.last();
    vs.setCurrentAndRangeEnd(vs.current(), VirtualTimeline::computeLastInterferingVirtualSpace(s));
    PRT::lockMachinesOf(s, nullptr, false);
    PRT::decreaseVirtualResourcesBy(s, method, false);
    PRT::unlockMachinesOf(s);
    vs.setCurrentAndRangeEnd(vs.current(), last);
}

// The search found the step's start at holder index lo: the step (and a
// coscheduled job's other steps) placed there as top dogs, charged from
// that space on.
std::vector<TopDog*> makeTopDogs(TimelineServices* services, ClusterAvailabilityVSpace* space,
                                 cmStep* step, int lo, int64_t t0) {
    VirtualSpaces& vs = virtual_spaces();
    std::vector<TopDog*> made;
    // The last space probed need not be the answer. With four holders that fit from index 1 on,
    // the probes go 2, 1, 0 and the search ends with lo = 1 after a failed try at 0. The position
    // is therefore set to lo before vs.current() and its instant are read below.
    space->setCurrentIndex(ClusterAvailabilitySpaceIter{lo, space});
    // A preempted step resumes on the machines it kept, so no new placement is written into it.
    if (step->state() != Step::PREEMPTED) services->virtualAssignStep(step, space->best_solution);
    // The reusable partitions the top dog's partition overlaps are kept
    // free for it from V0 on.
    if (step->jobType() == Step::JOB_KESTRANE && ks_ledger::machine())
        if (KsState* ks = KsState::installed(); ks && ks->ks_partition_manager) {
            WriteGuard g(ks->ks_partition_manager->lock,
                         "TopDog* Hard::compute_top_dog_start_time(cmStep*)");
            ks->ks_partition_manager->setReusablePartitionTopDogInterference(
                step->interferingPartitions);
        }
    for (cmStep* s : coschedule_set(step)) {
        auto* dog = new TopDog;
        dog->step = s;
        made.push_back(dog);
    }
    // All members of the set get the same space and start time; these are filled in before
    // recordUsage() hands the top dog to the availability space.
    for (TopDog* dog : made) {
        dog->virtualSpace = vs.current();
        dog->startTime = vs.instant(vs.current());
        dog->v0Time = t0;
        dog->recordUsage();
        // removeTopDogConsumer() picks the method again from the step's state when it gives the
        // charge back. For an Idle step (TERMINATE) and a Preempted one (SUSPEND) both places
        // agree, which keeps charge and refund equal.
        chargeAtCurrent(dog->step,
                        dog->step->state() == Step::PREEMPTED ? PRT::SUSPEND : PRT::TERMINATE);
    }
    return made;
}

// The start times of the reservations' allocations, in order.
std::vector<int64_t> allocationStarts(TimelineServices* services) {
    // The list also holds the top dogs recorded earlier in the cycle, so their starts split the
    // search too. Sorting matters because the search walks the result with one index that only
    // moves forward; equal starts may stay, as they are skipped together.
    std::vector<int64_t> starts;
    SimpleVector<ResourceAllocation*>& allocations = services->resourceAllocations();
    for (int i = 0; i < allocations.size(); ++i)
        if (allocations[i]) starts.push_back(allocations[i]->getStartTime());
    std::sort(starts.begin(), starts.end());
    return starts;
}

}  // namespace

// ---------------------------------------------------------------- the top dog itself

void TopDog::recordUsage() {
    // Enters the top dog in the cycle's allocations, on its machines, in its class's count, in the
    // availability space and in the step itself. removeUsage() undoes each of these, so a new
    // place of registration has to be added to both.
    TimelineServices* services = TimelineServices::get();
    if (services) services->resourceAllocations().insert(this);
    forEachMachine(step, [this](cmMachine* m) { m->topdog_usage.insert_last(this); });
    if (step && step->classRec && countsForClass(step)) ++step->classRec->top_dogs;
    // A top dog restored from an earlier cycle may still carry amounts, so the real usage and that
    // of every present virtual space start from zero.
    usage.setReal(0);
    for (int v = 0; v < virtual_spaces().count(); ++v) usage.resetVirtual(v);
    if (services)
        services->getClusterAvailabilityVSpace()->addResourceContainer(
            createResourceUpdatingContainer());
    if (step) step->topDog = this;
}

void TopDog::removeUsage() {
    // Takes back what recordUsage() entered, but not the charge on the machines;
    // removeTopDogConsumer() gives that back beforehand.
    TimelineServices* services = TimelineServices::get();
    if (services) {
        SimpleVector<ResourceAllocation*>& list = services->resourceAllocations();
        for (int i = 0; i < list.size(); ++i) {
            if (list[i] != this) continue;
            // The last entry fills the gap, so order is not kept: taking A out of [A, B, C] leaves
            // [C, B]. Readers must not rely on the list's order; allocationStarts() sorts its own
            // copy.
            list[i] = list[list.size() - 1];
            list.remove(list.size() - 1);
            break;
        }
    }
    forEachMachine(step, [this](cmMachine* m) {
        // The top dog was inserted once per node entry, so a machine can hold it several times;
        // the loop runs until no entry is left.
        while (m->topdog_usage.delete_elem(this)) {
        }
    });
    if (step && step->classRec && countsForClass(step) && step->classRec->top_dogs > 0)
        --step->classRec->top_dogs;
    // Asks for the existing space only: a withdrawal must not make and fill a new one just to take
    // a holder out of it.
    if (ClusterAvailabilityVSpace* space =
            services ? services->existingClusterAvailabilityVSpace() : nullptr) {
        const int at = space->findTopDogContainer(this);
        if (at >= 0) {
            space->removeResourceContainer(at);
            dprintfx(kSkipped, "BF PR: %s (td) removed from CAS\n", idOf(step));
        } else {
            dprintfx(dbg::ALWAYS, "ERROR: TopDog::removeUsage() did not find %s in CAS\n",
                     idOf(step));
        }
    }
    // The step may already name another top dog, which must stay.
    if (step && step->topDog == this) step->topDog = nullptr;
}

void TopDog::preempt() {
    // The usage goes first, and only then is the space tested: other top dogs may start at the
    // same instant, and a space they still use has to stay.
    removeUsage();
    if (VirtualTimeline::isEmptyVirtualSpace(virtualSpace))
        VirtualTimeline::removeVirtualSpace(virtualSpace);
}

// ---------------------------------------------------------------- the search

int64_t TopDogSearch::searchInterval(ClusterAvailabilityVSpace& space, int64_t longestWallClock) {
    // The latest begin time worth trying: the end of the last holder plus the longest wall clock.
    // If the last holder ends at 5000 and the longest wall clock is 3600, the limit is 8600.
    // Without holders the sum starts from 0.
    int64_t last = 0;
    if (space.holders && space.holder_count > 0)
        last = (*space.holders)[space.holder_count - 1]->getExpectedEndTime();
    return cmStep::addTime(last, longestWallClock);
}

// Tries the step at the times when holders end, earliest first, and records top dogs at the first
// one where it fits. The result carries a top dog, or the interrupted mark, or neither when there
// is no solution. Beyond the early returns, each path restores the current space and range end and
// clears the space's step.
TopDogSearch::Result TopDogSearch::computeTopDogStartTime(cmStep* step, int64_t longestWallClock) {
    Result result;
    TimelineServices* services = TimelineServices::get();
    if (!step || !services) return result;
    // The cycle holds the step: the space's gathering gives it up.
    ClusterAvailabilityVSpace* space = services->getClusterAvailabilityVSpace(step);
    dprintfx(kTrace, "compute_top_dog_start_time: Entered\n");
    space->printResourceContainers();
    VirtualSpaces& vs = virtual_spaces();
    const int savedCurrent = vs.current();
    const int savedLast = vs.last();
    // Candidate start times are the ends of holders, so with no holder there is nothing to try.
    if (space->holder_count == 0) {
        dprintfx(kTrace, "compute_top_dog_start_time: Exiting(%d)\n", 1);
        return result;
    }

    step->topDogSearched = 1;
    // The probes take the step from the space, and success is read from best_index, so the step is
    // set and the state of any earlier search cleared before the loop.
    space->setStep(step);
    space->resetSchedulingState();
    const int64_t t0 = vs.instant(0);
    const int64_t interval = searchInterval(*space, longestWallClock);
    const int64_t wall = step->expectedWallClockRemaining();
    // The reservation occurrences of the search's window, so that the
    // search splits at their starts and its placements find them entered.
    services->insertReservationVirtualSpaces(t0, cmStep::addTime(interval, wall));
    DstgSchedHelper* dstg = DstgSchedHelper::theInstance();
    if (dstg->countOfSchedWindows() > 0)
        dstg->insertSchedWindowVirtualSpaces(step, static_cast<time_t>(t0),
                                             static_cast<time_t>(cmStep::addTime(interval, wall)));

    dprintfx(kBackfill, "BF PR: compute_top_dog_start_time(%s) now = %d\n", idOf(step),
             i64toi32(t0));
    // The search's own space. It outlives the search only when a start is found; the cut and the
    // no-solution branches both remove it.
    const int td = VirtualTimeline::addVirtualSpace(t0);
    vs.setCurrentAndRangeEnd(td, td);
    // The new space stands where nothing has ended yet.
    space->setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter{-1, space});

    const std::vector<int64_t> starts = allocationStarts(services);

    // lo is the first holder not yet ruled out, k the first allocation start not yet reached.
    // Between two such starts resources are only freed as holders end, so once the step fits it
    // keeps fitting and a binary search is valid. A new allocation can take resources away again,
    // hence one search per sub-interval.
    int lo = 0;
    size_t k = 0;
    bool found = false;
    bool cut = false;
    while (!found && !cut) {
        if (lo >= space->holder_count) break;
        const int64_t t = (*space->holders)[lo]->getExpectedEndTime();
        if (t > interval) {
            dprintfx(kBackfill,
                     "BF PR: compute_top_dog_start_time(%s) begin time after top_dog_interval, No "
                     "solution exist.\n",
                     idOf(step));
            break;
        }
        dprintfx(kReservation, "RES: Time at beginning of sub-interval: %d.\n", i64toi32(t));
        // A run begun at t lasts until reach, so allocations that start by then are met by every
        // try of this sub-interval and do not split it. With t = 1000, 600 to run and starts 1200,
        // 1600 and 2000, reach is 1600, k stops at 2 and 2000 bounds the sub-interval.
        const int64_t reach = cmStep::addTime(t, wall);
        while (k < starts.size() && starts[k] <= reach) ++k;
        int hi;
        if (k >= starts.size()) {
            hi = space->holder_count;
            dprintfx(kReservation, "RES: This is the last sub-interval.\n");
        } else {
            hi = space->nextInterference(ClusterAvailabilitySpaceIter{lo, space}, wall, starts[k])
                     .index;
            dprintfx(kReservation, "RES: Time at end of sub-interval[%d]: %d.\n",
                     static_cast<int>(k), i64toi32(starts[k]));
        }
        // Every sub-interval holds at least its first holder.
        hi = std::max(hi, lo + 1);
        dprintfx(kBackfill, "BF PR: binary searching region [%d, %d]\n", lo, hi);
        // Looks for the first holder of [lo, lo + n) where the step fits. A fit at mid keeps only
        // the part before it, yet mid is not lost: if all of that part fails, lo ends on mid. If
        // nothing fits, lo ends at hi.
        int n = hi - lo;
        while (n > 0) {
            // Asked before each probe, since a probe tries a whole placement.
            if (interrupted(services)) {
                cut = true;
                break;
            }
            const int half = n / 2;
            const int mid = lo + half;
            if (*ClusterAvailabilitySpaceIter{mid, space}) {
                n = half;
            } else {
                lo = mid + 1;
                n = n - half - 1;
            }
        }
        // Asked once more after the last probe, so an interrupt that arrives during it also
        // cancels a fit just found, before anything is assigned.
        if (cut || interrupted(services)) {
            cut = true;
            break;
        }
        if (space->best_index != ClusterAvailabilitySpace::NO_BEST) {
            found = true;
            break;
        }
        // Nothing fits here, so the next sub-interval begins at hi. As hi is at least lo + 1, lo
        // grows on each round and the loop ends.
        lo = hi;
    }

    if (cut) {
        dprintfx(kBackfill,
                 "FASTPATH: do_dispatching() interrupted in location 3 part III (in top-dog, "
                 "after schedule_step, before virtual_assign)\n");
        result.interrupted = true;
        VirtualTimeline::removeVirtualSpace(vs.current());
        found = false;
    } else if (!found) {
        VirtualTimeline::removeVirtualSpace(vs.current());
    }

    std::vector<TopDog*> made;
    // Must come before the restore below: it reads the current space and best_solution, which
    // belong to the search's state.
    if (found) made = makeTopDogs(services, space, step, lo, t0);

    vs.setCurrentAndRangeEnd(savedCurrent, savedLast);
    space->setStep(nullptr);
    space->resetSchedulingState();
    step->topDogSearched = 0;

    if (result.interrupted) {
        dprintfx(kBackfill, "FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)\n");
        dprintfx(kTrace, "compute_top_dog_start_time: Exiting(%d)\n", 2);
        return result;
    }
    if (!made.empty()) {
        // For a coscheduled set this is the last member's top dog; the others are reached through
        // their own steps. Start time and space are the same for all of them.
        result.dog = made.back();
        dprintfx(dbg::ALWAYS, "BF PR: TopDog = %s, now = %d, future = %d, VS = %d\n", idOf(step),
                 i64toi32(t0), i64toi32(result.dog->startTime), result.dog->virtualSpace);
        dprintfx(kTrace, "compute_top_dog_start_time: Exiting(%d)\n", 3);
        return result;
    }
    dprintfx(dbg::ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", idOf(step),
             i64toi32(t0));
    dprintfx(kTrace, "compute_top_dog_start_time: Exiting(%d)\n", 4);
    return result;
}

// ---------------------------------------------------------------- withdrawal

void TopDogSearch::removeTopDogConsumer(TopDog* dog) {
    if (!dog || !dog->step) return;
    cmStep* s = dog->step;
    TimelineServices* services = TimelineServices::get();
    dprintfx(kBackfill, "TD: removeTopDogConsumer(%s) removing step from V%d\n", idOf(s),
             dog->virtualSpace);
    // The scale-across record of the start comes with scale-across
    // scheduling.
    VirtualSpaces& vs = virtual_spaces();
    const int cur = vs.current();
    const int last = vs.last();
    // The refund has to cover the spaces that were charged: from the top dog's own space to the
    // last one its run reaches.
    vs.setCurrentAndRangeEnd(dog->virtualSpace,
                             vs.computeLastInterferingVirtualSpace(dog->expectedEndTime()));
    const int method = s->state() == Step::STATE_IDLE ? PRT::TERMINATE : PRT::SUSPEND;
    PRT::lockMachinesOf(s, nullptr, false);
    // The amounts are given back before dog->preempt(), which may remove the very space they were
    // charged to.
    PRT::increaseVirtualResourcesBy(s, method, false);
    PRT::unlockMachinesOf(s);
    // Only unregisters the top dog; the object is not deleted here and stays with whoever holds
    // it.
    dog->preempt();
    dog->flag = 0;
    if (services) services->virtualUnassignSingleStep(s);
    vs.setCurrentAndRangeEnd(cur, last);
}

// ---------------------------------------------------------------- persistent top dogs

void TopDogSearch::initializePersistentTopDogs() {
    const char* const fn = "void Hard::initializePersistentTopDogs()";
    TimelineServices* services = TimelineServices::get();
    if (!services) return;
    SimpleVector<TopDog*>& kept = services->persistentTopDogs();
    if (kept.size() == 0) return;
    dprintfx(kTrace, "initializePersistentTopDogs: Entered\n");
    dprintfx(kBackfill, "TD: Restore %d persistent top-dog step(s).\n", kept.size());
    VirtualSpaces& vs = virtual_spaces();
    const int cur = vs.current();
    const int last = vs.last();
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // Held for the whole restore. recordUsage() below may make the availability space, and filling
    // that gives this lock up for a while and takes it back.
    WriteGuard g(collection->lock(), collection->lock().name(), fn);
    for (int i = 0; i < kept.size(); ++i) {
        TopDog* dog = kept[i];
        cmStep* s = dog ? dog->step : nullptr;
        if (!s) continue;
        dprintfx(kSkipped, "TD: Restore persistent top-dog %s\n", idOf(s));
        const int64_t now = vs.instant(0);
        bool keep = true;
        // A restored start must lie after now, so one equal to now is moved as well. With now =
        // 1000 and a start of 990, need is 11: an allowance of 30 drops to 19 and the start
        // becomes 1001, while an allowance of 10 is too small and the top dog is dropped.
        if (dog->startTime <= now) {
            const int64_t need = now + 1 - dog->startTime;
            const int fudge = s->runTimeAllowance;
            if (need <= fudge) {
                s->runTimeAllowance = static_cast<int>(fudge - need);
                dprintfx(kBackfill, "TD: adjust persistent top-dog fudge for step %s from %ds to %ds\n",
                         idOf(s), fudge, s->runTimeAllowance);
                dprintfx(kBackfill,
                         "TD: start_time for persistent top-dog %s, %d, is %s now, %d.\n", idOf(s),
                         i64toi32(dog->startTime),
                         dog->startTime < now ? "earlier than" : "equal to", i64toi32(now));
                dog->startTime = now + 1;
                dprintfx(kBackfill, "TD: start_time for persistent top-dog %s is adjusted to %d.\n",
                         idOf(s), i64toi32(dog->startTime));
            } else {
                s->runTimeAllowance = 0;
                dprintfx(kBackfill,
                         "TD: remaining persistent fudge of %ds is not enough to account for %ds "
                         "of increase in start time for step %s\n",
                         fudge, i64toi32(need), idOf(s));
                // Dropped either way; the line tells what stands in its way.
                const int64_t start = now + 1;
                const int64_t end = s->expectedEndTime(start);
                bool told = false;
                // Looks only at later entries and stops at the first overlap; the outcome changes
                // nothing but the trace line.
                for (int j = i + 1; j < kept.size(); ++j) {
                    TopDog* other = kept[j];
                    if (!other || !other->step) continue;
                    const int64_t os = other->startTime;
                    const int64_t oe = other->expectedEndTime();
                    // The ends are treated differently: a top dog that ends exactly at the new
                    // start counts as interfering, one that starts exactly at the new end does
                    // not.
                    if (os < end && oe >= start) {
                        dprintfx(kBackfill,
                                 "TD: top-dog %s with new start_time=%d end_time=%d interferes "
                                 "with top-dog %s start_time=%d end_time=%d\n",
                                 idOf(s), i64toi32(start), i64toi32(end), idOf(other->step),
                                 i64toi32(os), i64toi32(oe));
                        told = true;
                        break;
                    }
                }
                if (!told) dprintfx(kBackfill, "TD: top-dog %s can not be moved to a new time.\n", idOf(s));
                keep = false;
            }
        }
        if (keep) {
            // The space is found again from the start time; the index kept from the last cycle is
            // overwritten.
            const int at = VirtualTimeline::addVirtualSpace(dog->startTime);
            dog->virtualSpace = at;
            dog->recordUsage();
            // Two calls are needed: the last interfering space is worked out from the current one,
            // and an argument is evaluated before the call that would move it.
            vs.setCurrentAndRangeEnd(at, at);
            vs.setCurrentAndRangeEnd(at, VirtualTimeline::computeLastInterferingVirtualSpace(s));
            // This variant takes the machine locks itself, so there is no lock and unlock pair
            // around it as in chargeAtCurrent().
            PRT::decreaseVirtualResourcesWithLockingBy(s, PRT::TERMINATE);
            continue;
        }
        dprintfx(dbg::ALWAYS, "TD: top-dog %s can not be restored. releasing its resources.\n",
                 idOf(s));
        // Taking back a placement needs the step's write lock. It is taken inside the collection's
        // lock, and that order must be kept.
        cmStep::writeLock(s, fn, __LINE__);
        services->virtualUnassignSingleStep(s);
        // A step still naming the dropped top dog would be passed over as a
        // top dog for the whole cycle, although it holds nothing.
        if (s->topDog == dog) s->topDog = nullptr;
        cmStep::unlock(s, fn, __LINE__);
        dog->flag = 0;
    }
    // Restored top dogs stay reachable through the cycle's allocations and their steps; emptying
    // the list keeps them from being restored twice.
    kept.clear();
    // The loop leaves the range wherever the last restored top dog put it, so it is set back once
    // here.
    vs.setCurrentAndRangeEnd(cur, last);
    dprintfx(kTrace, "initializePersistentTopDogs: Exiting(%d)\n", 0);
}
