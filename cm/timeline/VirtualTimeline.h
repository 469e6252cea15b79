// Adding, moving and removing the virtual spaces of a dispatch cycle, and
// the last virtual space a step interferes with. The backfill scheduler's
// operations of the same names come here. Every operation that shifts
// positions shifts the positions the resource allocations of the cycle
// record (TimelineServices::resourceAllocations), and a new space starts as
// a copy of the one before it in every ledger amount; a space that moves is
// charged and freed, in that space only, for exactly the holders whose state
// differs between its old and its new time (the availability space's
// slide), so a move costs one ledger operation per holder crossed and never
// a copy of amounts.
//
// Runs under the Queues lock like the rest of the timeline; restores the
// virtual spaces' current position and range end.
#pragma once

#include <cstdint>

class cmJob;
class cmStep;

class VirtualTimeline {
  public:
    // The new space's position, or -1 when t lies before V0's time. A move
    // that fails inside an addition is a broken invariant: logged, abort.
    static int addVirtualSpace(int64_t t);
    // The space's new position, or -1 when refused (logged): outside the
    // spaces, V0, a space an allocation owns, a time before V0.
    static int moveVirtualSpace(int position, int64_t t);
    // Refusals (outside, V0, owned) are logged and change nothing; the
    // removed slot keeps its values and serves the next addition.
    static void removeVirtualSpace(int position);
    // 0 < position < count and no allocation owns it.
    static bool isEmptyVirtualSpace(int position);
    // L(time of the current position + the step's expected remaining
    // wall-clock time).
    static int computeLastInterferingVirtualSpace(cmStep* step);
    // The largest of those over the job's coscheduled steps; 0 without any.
    static int computeLastInterferingVirtualSpace_coschedule(cmJob* job);
};
