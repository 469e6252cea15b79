// The availability spaces: gathering the holders of a cycle, moving the
// index (sliding the top-dog virtual space), finding holders and the
// solution test of the top-dog search.
#include "cm/timeline/ClusterAvailabilityVSpace.h"

#include <algorithm>

#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/SchedWindow.h"
#include "cm/timeline/StepCharge.h"
#include "cm/timeline/StepContainers.h"
#include "cm/timeline/TimelineServices.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"
#include "stream/QwStream.h"
#include "thread/NamedLock.h"

namespace {

// Moves a virtual space through time for the top-dog search while keeping the charged amounts in
// line with who holds resources then. retrieveResourceContainers gathers starting and running
// steps, future allocations and reservations as holders sorted by end time, and an index into that
// list stands for the moment its holder ends. setCurrentIndex gives back or charges again the
// holders crossed, after which solutionExistsAtCurrentIndex tries to place the step and keeps the
// placement of the lowest index. The base class leaves the spaces in place; the derived one also
// slides the current space.
constexpr uint64_t kBackfill = 0x100000;
constexpr uint64_t kSkipped = 0x20000;
constexpr uint64_t kTrace = 0x20000000000ULL;

bool interrupted() {
    TimelineServices* s = TimelineServices::get();
    return s && s->fastPathInterruptRequested();
}

// A usage with 0 tasks does not count, so a step can have machines listed and still hold nothing.
bool holdsResources(cmStep& s) {
    for (int i = 0; i < s.nodeCount(); ++i) {
        Node* node = s.node(i);
        for (int j = 0; node && j < node->machineCount(); ++j)
            if (node->usage(j) && node->usage(j)->tasks() > 0) return true;
    }
    return false;
}

// Keeps the space numbers stored in the allocations right when a space changes its position; those
// that name another position are left alone.
void shiftOwner(int position, int delta) {
    TimelineServices* s = TimelineServices::get();
    if (!s) return;
    SimpleVector<ResourceAllocation*>& list = s->resourceAllocations();
    for (int i = 0; i < list.size(); ++i)
        if (list[i] && list[i]->virtualSpace == position) list[i]->virtualSpace += delta;
}

}  // namespace

// Reading an iterator moves the space to its index and tries a placement there, so it changes
// state and costs far more than it looks.
int ClusterAvailabilitySpaceIter::operator*() const {
    if (!space) return 0;
    space->setCurrentIndex(*this);
    return space->solutionExistsAtCurrentIndex();
}

// ---------------------------------------------------------------- base

ClusterAvailabilitySpace::~ClusterAvailabilitySpace() {
    // This is where the holders of a top-dog space finally go, because the derived
    // freeAllocatedData drops only its borrowed pointers.
    ClusterAvailabilitySpace::freeAllocatedData();
}

// Clears the pointer after the release, so a second call does nothing.
void ClusterAvailabilitySpace::releaseBest(const char* label) {
    if (!best_solution) return;
    if (TimelineServices* s = TimelineServices::get())
        s->releasePlacement(best_solution, label);
    else
        best_solution->rel_ref(label);
    best_solution = nullptr;
}

// Index -1 stands before the first holder: none has ended yet, and the amounts are those of the
// present.
void ClusterAvailabilitySpace::initialize() {
    retrieveResourceContainers();
    current_index = -1;
    initialized_ = true;
}

// NO_BEST has to compare above every real index, because a placement is kept only when best_index
// is greater than the current index.
void ClusterAvailabilitySpace::resetSchedulingState() {
    releaseBest("virtual void ClusterAvailabilitySpace::resetSchedulingState()");
    best_index = NO_BEST;
}

void ClusterAvailabilitySpace::freeAllocatedData() {
    releaseBest("virtual void ClusterAvailabilitySpace::freeAllocatedData()");
    if (holders) {
        for (ResourceUpdatingContainer* h : *holders) delete h;
        delete holders;
        holders = nullptr;
    }
    holder_count = 0;
}

// The holder at the index itself counts as ended. Going from 1 to 3 gives back what holders 2 and
// 3 hold, and going from 3 to 1 charges the same two again.
void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter iter) {
    const int to = iter.index;
    dprintfx(kBackfill, "BF PR: cas::setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", to,
             current_index);
    if (to == current_index || empty || !holders) return;
    dprintfx(kTrace, "ClusterAvailabilitySpace::setCurrentIndex: Entered\n");
    // The holders crossed move together: each amount by their sum.
    ChargeBatch batch(to > current_index);
    if (to > current_index) {
        for (int j = current_index + 1; j <= to && j < holder_count; ++j)
            batch.addOverDefault((*holders)[j]);
    } else {
        for (int j = to + 1; j <= current_index && j < holder_count; ++j)
            batch.addOverDefault((*holders)[j]);
    }
    batch.apply();
    current_index = to;
    dprintfx(kTrace, "ClusterAvailabilitySpace::setCurrentIndex: Exiting(%d)\n", 1);
}

// Answers whether the step fits at the current index and keeps the earliest placement. With a best
// index of 5, a placement found at 3 replaces it, while one found at 7 is released at once and
// still answers 1.
int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
    if (empty || holder_count == 0) return 0;
    // This index has its placement already, so the scheduler is not asked again.
    if (best_index == current_index) return 1;
    last_tested_index = current_index;
    TimelineServices* services = TimelineServices::get();
    // The 0 given here does not mean that the step cannot be placed; a caller has to look at the
    // interrupt to tell the two apart.
    if (services && services->fastPathInterruptRequested()) {
        dprintfx(kBackfill,
                 "FASTPATH: do_dispatching() interrupted in location 3 part II (in top-dog, "
                 "before schedule_step)\n");
        return 0;
    }
    auto line = [&](const char* sol) {
        dprintfx(kBackfill, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n",
                 0, current_index, holder_count - 1, sol);
    };
    if (!step || !services) {
        line("F");
        return 0;
    }
    Accumulator* placement = services->scheduleStep(step);
    if (!placement) {
        line("F");
        return 0;
    }
    line("T");
    if (best_index <= current_index) {
        services->releasePlacement(placement, "del solutionAccumulator");
        return 1;
    }
    releaseBest("virtual int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex()");
    best_index = current_index;
    best_solution = placement;
    // At index -1 the step fits without waiting for a holder to end, and a best time of 0 stands
    // for that.
    best_time = current_index >= 0 && current_index < holder_count
                    ? (*holders)[current_index]->getExpectedEndTime()
                    : 0;
    return 1;
}

// Finds the first holder from iter on whose end plus the duration goes past the limit. With a
// duration of 100 and a limit of 500, one ending at 400 is passed over and one ending at 401 is
// the answer. If there is none, the index is holder_count.
ClusterAvailabilitySpaceIter ClusterAvailabilitySpace::nextInterference(
    ClusterAvailabilitySpaceIter iter, int64_t duration, int64_t limit) {
    int i = std::max(iter.index, 0);
    for (; holders && i < holder_count; ++i)
        if (cmStep::addTime((*holders)[i]->getExpectedEndTime(), duration) > limit) break;
    return ClusterAvailabilitySpaceIter{i, this};
}

// ---------------------------------------------------------------- the top-dog space

ClusterAvailabilityVSpace::~ClusterAvailabilityVSpace() {
    future_holders.clear();
}

// future_holders points at some of the same containers without owning them, so it has to be
// cleared before this runs.
void ClusterAvailabilityVSpace::deleteHolders() {
    if (!holders) return;
    for (ResourceUpdatingContainer* h : *holders) delete h;
    delete holders;
    holders = nullptr;
    holder_count = 0;
}

void ClusterAvailabilityVSpace::freeAllocatedData() {
    future_holders.clear();
}

// Rebuilds the list from nothing, so indexes and container pointers from an earlier gathering are
// no longer valid. All ends are set against the instant of space 0.
void ClusterAvailabilityVSpace::retrieveResourceContainers() {
    const char* const fn = "virtual void ClusterAvailabilityVSpace::retrieveResourceContainers()";
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    future_holders.clear();
    deleteHolders();
    VirtualSpaces& vs = virtual_spaces();
    const int64_t t0 = vs.instant(0);
    std::vector<ResourceUpdatingContainer*> gathered;

    for (StartingCMStepContainer* c : collection->startingList()) {
        // A step pending removal is left out as a starting step, but the walk over the indexed
        // steps below still takes it if it holds resources.
        if (!c || !c->step || c->step->state() == Step::REMOVE_PENDING) continue;
        auto* h = new ResourceUpdatingStartingCMStepContainer(c, t0, c->step->expectedEndTime(t0));
        h->preemptMethod = 1;
        gathered.push_back(h);
    }

    TimelineServices* services = TimelineServices::get();
    if (services) {
        // Keep the order step index, collection, step: the step lock and the
        // collection lock are given up and taken again inside the index's.
        const bool juggle = collection->lock().is_locked();
        cmStep* mine = step;
        // The starting list was read before this point. Until the locks are taken back, other
        // threads may change the collection and the step, so nothing read from them earlier should
        // be relied on afterwards.
        if (juggle) {
            if (mine) cmStep::unlock(mine, fn, __LINE__);
            collection->lock().release(fn);
        }
        // The first function takes back the collection's lock and then the step's, which gives the
        // order named above; the second is the visit to each step.
        services->forEachIndexedStep(
            [&] {
                if (!juggle) return;
                collection->lock().write(fn);
                if (mine) {
                    dprintfx(dbg::LOCKING,
                             "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
                             fn, __LINE__, mine->id().c_str(), mine->recordLock().value());
                    mine->recordLock().pr_promote();
                    dprintfx(dbg::LOCKING, "%s: Got promotable Step read lock, value = %d\n", fn,
                             mine->recordLock().value());
                }
            },
            [&](cmStep& s) {
                switch (s.state()) {
                    case Step::PENDING:
                    case Step::STARTING:
                    case Step::RUNNING:
                    case Step::REMOVE_PENDING:
                    case Step::VACATE_PENDING:
                    case Step::RESUME_PENDING:
                        break;
                    default:
                        return;
                }
                if (!holdsResources(s)) {
                    dprintfx(kSkipped,
                             "BF PR: CAS skip step %s in state %s that doesn't hold any "
                             "resource.\n",
                             s.id().c_str(), Step::stateName(s.state()));
                    return;
                }
                if (s.usedResourcesPreempted) return;
                // A negative hard limit means the step has none, so it keeps the end of time and
                // sorts behind holders with a known end.
                int64_t end = cmStep::END_OF_TIME;
                if (s.stepVars().hardWallClockLimit() >= 0)
                    end = cmStep::addTime(cmStep::addTime(s.expected_end_time, s.runTimeAllowance),
                                          5);
                // An overdue step still holds its resources, so it must not count as ended at the
                // present. With t0 at 1000 and an expected end of 990, its holder ends at 1001.
                if (end <= t0) {
                    dprintfx(dbg::ALWAYS,
                             "BF PR: expected_end_time for terminating job step %s, %d, is %s "
                             "now, %d.\n",
                             s.id().c_str(), i64toi32(end), end < t0 ? "earlier than" : "equal to",
                             i64toi32(t0));
                    end = t0 + 1;
                    dprintfx(dbg::ALWAYS,
                             "BF PR: expected_end_time for job step %s is adjusted to %d.\n",
                             s.id().c_str(), i64toi32(end));
                }
                gathered.push_back(new ResourceUpdatingCMStepContainer(&s, t0, end, 1));
            });

        SimpleVector<ResourceAllocation*>& list = services->resourceAllocations();
        for (int i = 0; i < list.size(); ++i) {
            ResourceUpdatingContainer* h = list[i] ? list[i]->createResourceUpdatingContainer() : nullptr;
            if (!h) continue;
            gathered.push_back(h);
            // Listed a second time so that a move through time can charge the claim when its start
            // is passed; the container belongs to holders alone.
            future_holders.push_back(h);
        }
        services->appendActiveReservationHolders(gathered);
    }

    holders = new std::vector<ResourceUpdatingContainer*>;
    // With nothing gathered the list exists but is empty, and solutionExistsAtCurrentIndex answers
    // 0 without asking the scheduler.
    if (gathered.empty()) {
        empty = 1;
        total_count = pushed_count = holder_count = 0;
        return;
    }
    empty = 0;
    // The index logic depends on this order by end time. The sort is stable, so holders that end
    // together stay in the order gathered, starting steps first.
    std::stable_sort(gathered.begin(), gathered.end(),
                     [](ResourceUpdatingContainer* a, ResourceUpdatingContainer* b) {
                         return a->getExpectedEndTime() < b->getExpectedEndTime();
                     });
    total_count = static_cast<int>(gathered.size());
    pushed_count = 0;
    for (ResourceUpdatingContainer* h : gathered) {
        holders->push_back(h);
        ++pushed_count;
    }
    holder_count = pushed_count;
    printResourceContainers();
}

// Takes over the container and moves it forward past those that end later. A new end of 20 among
// 10, 20 and 30 goes behind the 20 already there. Neither current_index nor the charged amounts
// are changed here.
void ClusterAvailabilityVSpace::addResourceContainer(ResourceUpdatingContainer* h) {
    if (!h) return;
    if (!holders) holders = new std::vector<ResourceUpdatingContainer*>;
    if (h->getStartTime() > virtual_spaces().instant(0)) future_holders.push_back(h);
    holders->push_back(h);
    ++holder_count;
    empty = 0;
    dprintfx(kBackfill, "BF PR: CAS addResourceContainer():\n");
    h->dprintfMe();
    const int64_t end = h->getExpectedEndTime();
    for (int i = holder_count - 1; i > 0 && end < (*holders)[i - 1]->getExpectedEndTime(); --i)
        std::swap((*holders)[i], (*holders)[i - 1]);
}

// Deletes the container and answers 1, or answers 0 for an index out of range. Later holders move
// down by one, so indexes found before the call must be looked up again.
int ClusterAvailabilityVSpace::removeResourceContainer(int index) {
    if (!holders || index < 0 || index >= holder_count) return 0;
    ResourceUpdatingContainer* h = (*holders)[index];
    auto f = std::find(future_holders.begin(), future_holders.end(), h);
    if (f != future_holders.end()) {
        *f = future_holders.back();
        // The last entry has filled the gap, which is enough because future_holders is kept in no
        // particular order.
        future_holders.pop_back();
    }
    holders->erase(holders->begin() + index);
    delete h;
    --holder_count;
    return 1;
}

namespace {

// The cast passes over holders of other kinds, so each finder names its type and supplies only the
// comparison. The answer is -1 when none matches.
template <class H, class Match>
int findHolder(std::vector<ResourceUpdatingContainer*>* holders, int count, Match match) {
    for (int i = 0; holders && i < count; ++i)
        if (auto* h = dynamic_cast<H*>((*holders)[i]); h && match(h)) return i;
    return -1;
}

}  // namespace

int ClusterAvailabilityVSpace::findStartingCMStepContainer(cmStep* s) {
    return findHolder<ResourceUpdatingStartingCMStepContainer>(
        holders, holder_count, [s](auto* h) { return h->record() && h->record()->step == s; });
}

int ClusterAvailabilityVSpace::findCMStepContainer(cmStep* s) {
    return findHolder<ResourceUpdatingCMStepContainer>(holders, holder_count,
                                                       [s](auto* h) { return h->step() == s; });
}

int ClusterAvailabilityVSpace::findCMReservationContainer(ReservationAllocation* a) {
    return findHolder<ResourceUpdatingCMReservationContainer>(
        holders, holder_count, [a](auto* h) { return h->allocation() == a; });
}

int ClusterAvailabilityVSpace::findTopDogContainer(TopDog* d) {
    return findHolder<ResourceUpdatingTopDogContainer>(holders, holder_count,
                                                       [d](auto* h) { return h->topDog() == d; });
}

int ClusterAvailabilityVSpace::findCMReservationContainer(cmReservation* r) {
    return findHolder<ResourceUpdatingCMReservationContainer>(
        holders, holder_count, [r](auto* h) { return h->holdsOccurrenceOf(r); });
}

int ClusterAvailabilityVSpace::findSchedWindowAllocationContainer(SchedWindowAllocation* a) {
    return findHolder<ResourceUpdatingSchedWindowAllocationContainer>(
        holders, holder_count, [a](auto* h) { return h->allocation() == a; });
}

// Finds the last holder that has ended by t. Ends of 10, 20, 20 and 30 give index 2 for t = 20 and
// -1 for t = 5, the index before the first holder.
int ClusterAvailabilityVSpace::computeIndexAtTime(int64_t t) {
    for (int i = holder_count - 1; holders && i >= 0; --i)
        if ((*holders)[i]->getExpectedEndTime() <= t) return i;
    return -1;
}

void ClusterAvailabilityVSpace::printResourceContainers() {
    if (!dprintf_flag_is_set(kBackfill) || !holders) return;
    for (ResourceUpdatingContainer* h : *holders) h->dprintfMe();
    dprintfx(kBackfill, "BF PR: total running steps = %d; total unique end times = %d\n",
             total_count, pushed_count);
}

void ClusterAvailabilityVSpace::setCurrentIndex(ClusterAvailabilitySpaceIter iter) {
    setCurrentIndex(iter, -1);
}

// Swaps the space past its neighbours until t fits the order and answers its new position; the
// caller sets the instant. With spaces at 0, 100, 200 and 300, position 1 and t = 250 give
// position 2. In both directions it ends up behind spaces with the same instant, and going back it
// stops at position 1, so space 0 stays first.
int ClusterAvailabilityVSpace::slideVirtualSpace(int position, int64_t t) {
    VirtualSpaces& vs = virtual_spaces();
    int f = position;
    const int64_t cT = vs.instant(position);
    if (cT < t) {
        while (f + 1 < vs.count() && vs.instant(f + 1) <= t) {
            vs.swapPositions(f, f + 1);
            // The neighbour that stood at f + 1 is now at f, and the allocations that name it have
            // to follow.
            shiftOwner(f + 1, -1);
            ++f;
        }
    } else if (cT > t) {
        while (f - 1 >= 1 && vs.instant(f - 1) > t) {
            vs.swapPositions(f - 1, f);
            shiftOwner(f - 1, 1);
            --f;
        }
    }
    return f;
}

// Moves to a holder's end, or to the given time when it is not -1. Amounts, index and position of
// the space change together, so an interrupt is answered before the first of them is touched.
void ClusterAvailabilityVSpace::setCurrentIndex(ClusterAvailabilitySpaceIter iter, int64_t time) {
    if (interrupted()) {
        dprintfx(kBackfill,
                 "FASTPATH: do_dispatching() interrupted in location 3 part I (in top-dog, "
                 "before setCurrentIndex)\n");
        return;
    }
    dprintfx(kTrace, "ClusterAvailabilityVSpace::setCurrentIndex: Entered\n");
    VirtualSpaces& vs = virtual_spaces();
    const int to = iter.index;
    const int c = vs.current();
    const int64_t cT = vs.instant(c);
    // An explicit time wins over the index. An index outside the list, such as -1, stands for the
    // present, the instant of space 0.
    int64_t newT;
    if (time != -1)
        newT = time;
    else if (to < 0 || !holders || to >= holder_count)
        newT = vs.instant(0);
    else
        newT = (*holders)[to]->getExpectedEndTime();
    dprintfx(kBackfill,
             "BF PR: cas_td::setCurrentIndex index old=%d new=%d cVS=%d cVS_TIME=%d new_TIME=%d\n",
             current_index, to, c, i64toi32(cT), i64toi32(newT));
    // No time passes, so no holder is crossed; current_index keeps its old value as well.
    if (cT == newT) {
        dprintfx(kTrace, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", 1);
        return;
    }
    // Holders ending together end together: each index stands for the last
    // holder of its end time.
    auto extend = [&](int index, const char* text) {
        if (index < 0 || !holders || index >= holder_count) return index;
        int e = index;
        const int64_t end = (*holders)[index]->getExpectedEndTime();
        while (e + 1 < holder_count && (*holders)[e + 1]->getExpectedEndTime() == end) ++e;
        if (e != index) dprintfx(kSkipped, text, index, e);
        return e;
    };
    // With ends of 10, 20, 20 and 30, index 1 becomes 2, so both holders that end at 20 are
    // crossed in the same move.
    const int a = extend(current_index, "BF PR: _index %d adjusted to %d\n");
    const int b = extend(to, "BF PR: index %d adjusted to %d\n");
    const int f = slideVirtualSpace(c, newT);
    vs.setCurrentAndRangeEnd(f, f);
    // Set only after the slide, which compares the space's old instant with the new one to choose
    // its direction.
    vs.setInstant(f, newT);
    // The holders crossed move together (the running steps' kept charges
    // summed per amount), then the future claims passed, the other way.
    if (cT < newT) {
        dprintfx(kSkipped, "BF PR: moving forward in time. TD VS old=%d new=%d\n", c, f);
        {
            ChargeBatch ended(true);
            // A holder that starts after the old instant was not charged there, so giving it back
            // would free more than was taken.
            for (int j = a + 1; holders && j <= b && j < holder_count; ++j)
                if ((*holders)[j]->getStartTime() <= cT) ended.add((*holders)[j], f, f);
        }
        if (f != c) {
            ChargeBatch begun(false);
            for (ResourceUpdatingContainer* h : future_holders) {
                const int64_t s = h->getStartTime();
                // Charges only claims that begin within the move and outlast it. Going from 100 to
                // 200, a claim from 150 to 250 is charged, while one from 150 to 180 has come and
                // gone.
                if (s > cT && s <= newT && h->getExpectedEndTime() > newT) begun.add(h, f, f);
            }
        }
    } else {
        dprintfx(kSkipped, "BF PR: moving back in time. TD VS old=%d new=%d\n", c, f);
        if (f != c) {
            // The mirror of the forward case: going from 200 back to 100 gives back the claim from
            // 150 to 250, which has not begun at 100.
            ChargeBatch unbegun(true);
            for (ResourceUpdatingContainer* h : future_holders) {
                const int64_t s = h->getStartTime();
                if (s > newT && s <= cT && h->getExpectedEndTime() > cT) unbegun.add(h, f, f);
            }
        }
        // Holders that end between the new and the old instant are running again and are charged
        // once more, except those that start only after the new instant.
        ChargeBatch running(false);
        for (int j = b + 1; holders && j <= a && j < holder_count; ++j)
            if ((*holders)[j]->getStartTime() <= newT) running.add((*holders)[j], f, f);
    }
    // Keeps the index that was asked for, not the extended one, because each move extends it
    // afresh.
    current_index = to;
    vs.setCurrentAndRangeEnd(f, f);
    dprintfx(kTrace, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", 2);
}
