/*
 * Keeps the cycle's virtual spaces in time order while they are added, moved and removed, and
 * finds how far a step reaches into them. An addition opens a position, gives it its predecessor's
 * time and amounts, then uses the move to reach the wanted time. Positions recorded in resource
 * allocations shift along with additions and removals, and a position that an allocation records
 * can be neither moved nor removed. Additions and moves work through the spaces' shared current
 * position and range end, so they save both and put them back.
 */
#include "cm/timeline/VirtualTimeline.h"

#include <cstdlib>

#include "cm/records/StepNeighbours.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/TimelineServices.h"
#include "log/Log.h"
#include "model/VirtualSpaces.h"
#include "stream/QwStream.h"

namespace {

constexpr uint64_t kTrace = 0x40000000000ULL;
constexpr uint64_t kSkipped = 0x20000;

SimpleVector<ResourceAllocation*>* allocations() {
    TimelineServices* s = TimelineServices::get();
    return s ? &s->resourceAllocations() : nullptr;
}

// Every allocation at or after from moves by delta.
void shiftAllocations(int from, int delta) {
    SimpleVector<ResourceAllocation*>* list = allocations();
    for (int i = 0; list && i < list->size(); ++i) {
        ResourceAllocation* a = (*list)[i];
        if (a && a->virtualSpace >= from) a->virtualSpace += delta;
    }
}

ClusterAvailabilityVSpace* space() {
    TimelineServices* s = TimelineServices::get();
    return s ? s->getClusterAvailabilityVSpace() : nullptr;
}

}  // namespace

// Without timeline services there is no list to search, so a position in range above 0 counts as
// empty.
bool VirtualTimeline::isEmptyVirtualSpace(int position) {
    if (position <= 0 || position >= virtual_spaces().count()) return false;
    SimpleVector<ResourceAllocation*>* list = allocations();
    for (int i = 0; list && i < list->size(); ++i)
        if ((*list)[i] && (*list)[i]->virtualSpace == position) return false;
    return true;
}

int VirtualTimeline::addVirtualSpace(int64_t t) {
    VirtualSpaces& vs = virtual_spaces();
    if (t < vs.instant(0)) return -1;
    dprintfx(kTrace, "addVirtualSpace: Entered\n");
    // The holders are gathered before the new space exists.
    space();
    const int cur = vs.current();
    const int end = vs.last();
    const int n = vs.count();
    vs.growOrderMap(n + 1);
    vs.setCount(n + 1);
    int p = n;
    // The new slot sinks from the end past the spaces with a later time, but never past V0; a
    // space at the same time stays in front of it. With times 100, 200, 300 and t 250, the slot
    // starts at 3, swaps with 300 and stops at 2.
    while (p > 1 && t < vs.instant(p - 1)) {
        vs.swapPositions(p - 1, p);
        --p;
    }
    vs.setCurrentAndRangeEnd(p, p);
    // Allocations of the space just pushed up follow it, which leaves p empty for the move's
    // check. In the example, those at V2 now record V3.
    shiftAllocations(p, 1);
    // The time must match the copied amounts, because the move starts its slide from it; with t
    // set here at once, the holders ending in between would be missed.
    vs.setInstant(p, vs.instant(p - 1));
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(p);
    const int r = moveVirtualSpace(p, t);
    // Positions and allocations have already shifted, so a refusal can no longer be passed on as a
    // plain -1.
    if (r == -1) {
        dprintfx(dbg::ALWAYS,
                 "BF PR: VR tried to add a new virtual space and move it, but encountered a data "
                 "integrity violation. Aborting.\n");
        std::abort();
    }
    vs.setCurrentAndRangeEnd(cur, end);
    dprintfx(kSkipped, "BF PR: VR add  V%d at time %d\n", r, i64toi32(t));
    dprintfx(kTrace, "addVirtualSpace: Exiting(%d)\n", 1);
    return r;
}

int VirtualTimeline::moveVirtualSpace(int position, int64_t t) {
    VirtualSpaces& vs = virtual_spaces();
    const int n = vs.count();
    if (position < 0 || position >= n) {
        dprintfx(dbg::ALWAYS,
                 "BF PR: VR ERROR: move V%d to %d failed - virtual space is outside currently "
                 "allocated range [V%d, V%d]\n",
                 position, i64toi32(t), 0, n - 1);
        return -1;
    }
    if (position == 0) {
        dprintfx(dbg::ALWAYS,
                 "BF PR: VR ERROR: move V%d to time %d failed - virtual space V0 is not allowed to "
                 "be moved\n",
                 0, i64toi32(t));
        return -1;
    }
    if (!isEmptyVirtualSpace(position)) {
        dprintfx(dbg::ALWAYS,
                 "BF PR: VR ERROR: move V%d to time %d failed - ResourceAllocation present at "
                 "this virtual space\n",
                 position, i64toi32(t));
        return -1;
    }
    if (t < vs.instant(0)) {
        dprintfx(dbg::ALWAYS,
                 "BF PR: VR ERROR: move V%d to time %d failed - requested time is before now, "
                 "%d\n",
                 position, i64toi32(t), i64toi32(vs.instant(0)));
        return -1;
    }
    dprintfx(kTrace, "moveVirtualSpace: Entered\n");
    ClusterAvailabilityVSpace* cas = space();
    const int cur = vs.current();
    const int end = vs.last();
    // Narrows the range to this one space, so that the slide leaves the other spaces' amounts
    // alone.
    vs.setCurrentAndRangeEnd(position, position);
    const int64_t oldT = vs.instant(position);
    int r = position;
    if (cas) {
        const int from = cas->computeIndexAtTime(oldT);
        const int to = cas->computeIndexAtTime(t);
        // Puts the index at the old time without charging, so that the next call handles just the
        // holders between from and to.
        cas->setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter{from, cas});
        cas->setCurrentIndex(ClusterAvailabilitySpaceIter{to, cas}, t);
        // The slide may carry the space past others, so its position is read back and the time is
        // set at r.
        r = vs.current();
    } else {
        // No space to slide through: the position is re-sorted by time.
        r = ClusterAvailabilityVSpace::slideVirtualSpace(position, t);
    }
    vs.setInstant(r, t);
    vs.setCurrentAndRangeEnd(cur, end);
    dprintfx(kSkipped, "BF PR: VR move V%d at time %d to V%d at time %d\n", position,
             i64toi32(oldT), r, i64toi32(t));
    dprintfx(kTrace, "moveVirtualSpace: Exiting(%d)\n", 1);
    return r;
}

void VirtualTimeline::removeVirtualSpace(int position) {
    VirtualSpaces& vs = virtual_spaces();
    const int n = vs.count();
    if (position < 0 || position >= n) {
        dprintfx(dbg::ALWAYS,
                 "BF PR: VR ERROR: remove V%d failed - virtual space is outside currently "
                 "allocated range [V%d, V%d]\n",
                 position, 0, n - 1);
        return;
    }
    if (position == 0) {
        dprintfx(dbg::ALWAYS,
                 "BF PR: VR ERROR: remove V%d failed - virtual space V0 is not allowed to be "
                 "removed\n",
                 0);
        return;
    }
    if (!isEmptyVirtualSpace(position)) {
        dprintfx(dbg::ALWAYS,
                 "BF PR: VR ERROR: remove V%d failed - ResourceAllocation present at this virtual "
                 "space\n",
                 position);
        return;
    }
    dprintfx(kTrace, "removeVirtualSpace: Entered\n");
    // With four spaces and position 1, allocations at 2 and 3 become 1 and 2, and the swaps below
    // carry the old V1 to slot 3, just beyond the new count.
    shiftAllocations(position + 1, -1);
    for (int p = position; p + 1 < n; ++p) vs.swapPositions(p, p + 1);
    vs.setCount(n - 1);
    dprintfx(kSkipped, "BF PR: VR remove V%d\n", position);
    dprintfx(kTrace, "removeVirtualSpace: Exiting(%d)\n", 1);
}

int VirtualTimeline::computeLastInterferingVirtualSpace(cmStep* step) {
    if (!step) return 0;
    VirtualSpaces& vs = virtual_spaces();
    const int64_t end = cmStep::addTime(vs.instant(vs.current()), step->expectedWallClockRemaining());
    const int l = vs.computeLastInterferingVirtualSpace(end);
    dprintfx(kSkipped, "BF PR: last interfering virtual space for %s end=%d is V%d..%d\n",
             step->id().c_str(), i64toi32(end), vs.current(), l);
    return l;
}

int VirtualTimeline::computeLastInterferingVirtualSpace_coschedule(cmJob* job) {
    int best = 0;
    if (!job) return best;
    UiLink<Step>* cursor = nullptr;
    // The steps are all measured from the same current time; entries that are not a cmStep are
    // passed over.
    for (Step* s = job->getFirstCoscheduleStep(cursor); s; s = job->getNextCoscheduleStep(cursor))
        if (auto* c = dynamic_cast<cmStep*>(s)) {
            const int l = computeLastInterferingVirtualSpace(c);
            if (l > best) best = l;
        }
    return best;
}
