// The virtual timeline's set of instants: virtual space V0 is now, later
// spaces are the future instants at which something claims resources (a top
// dog, a reservation occurrence, a data-staging window) or the instant the
// top-dog search is trying. Every resource amount keeps one value per space
// and reads from this set which space a step under consideration starts at
// (current) and the last one it spans (range end, "last"); outside such an
// evaluation the two are equal.
//
// Positions (V0..Vcount-1) are in time order; several may share a time. Each
// position lives in a storage slot that keeps its values and its time while
// positions are inserted, moved or removed: the order map gives the slot of
// each position, so moving a space swaps two order-map entries and copies no
// amount. The order map may hold more entries than there are spaces: the
// entries past count are slots kept for the next spaces added (a removed
// space's slot rotates there). Spare slots are slot numbers to use before new
// ones when the order map has to grow.
//
// There is one set per process (virtual_spaces()); the dispatch thread (or a
// reservation command holding the Queues lock) alone changes it, so it has no
// lock of its own. Whoever changes current or the range end restores both.
#pragma once

#include <cstdint>

#include "util/SimpleVector.h"

class VirtualSpaces {
  public:
    // The time of the slot kept for the next space after a cycle start.
    static constexpr int64_t END_OF_TIME = 2147483647;

    // One space, V0, at instant 0, in slot 0.
    VirtualSpaces();

    // The number of spaces (at least 1).
    int count() const { return count_; }
    int current() const { return current_; }
    int last() const { return range_end_; }
    // The storage slot of position i, or i itself for a position outside the
    // set (a holder reading such a space then falls back as its own rules
    // say).
    int slot(int space) const;
    // The time (seconds) of position i, 0 outside the set.
    int64_t instant(int space) const;
    int64_t getTimeAtVirtualSpace(const int& space) const { return instant(space); }
    // The slots in use, one past the highest: how many per-space values a
    // holder must be able to keep.
    int slotCount() const;
    // Entries of the order map (at least count()).
    int orderMapSize() const { return order_.size(); }
    int spareSlotCount() const { return spare_.size(); }

    // L(end): the position just before the first position whose time is at
    // or after end; 0 when even V0's time is; count-1 when every space lies
    // before end.
    int computeLastInterferingVirtualSpace(int64_t end) const;

    // The range of the step under consideration, kept within 0..count-1 and
    // with the end never below current.
    void setRange(int current, int last);
    // current = last = space.
    void setCurrent(int space) { setRange(space, space); }
    // The two fields as given: a range end below current is an empty range
    // (every charge over it does nothing). Callers restore both.
    void setCurrentAndRangeEnd(int current, int rangeEnd);

    // ---- primitives of the timeline's operations
    // Swaps the slots of two positions of the order map (either may lie past
    // count); answers -1 for a position outside the order map.
    int swapPositions(int a, int b);
    // Makes the order map at least n entries long: the last spare slot when
    // there is one (it leaves the spare slots), else the slot numbered by the
    // order map's current size.
    void growOrderMap(int n);
    // The number of spaces; at most the order map's size, at least 1.
    void setCount(int n);
    // Sets the time of an existing position; -1 outside the set.
    int setInstant(int space, int64_t instant);

    // ---- conveniences over the primitives
    // Inserts a space at position at (0 < at <= count; the positions from at
    // on move up by one) with its time, in the next kept slot; answers the
    // slot, or -1 for a position outside that range. The range moves with
    // the positions it stood on. The caller initialises every holder's
    // values for the new space.
    int insertSpace(int at, int64_t instant);
    // Removes position i (0 < i < count; V0 stays): its slot rotates past
    // count and is used by the next insertion. Answers 0, or -1 outside that
    // range. A range on or past the removed space moves one position down.
    int removeSpace(int space);

    // Cycle start: order map {0, 1}, no spare slots, slot 0 at now and slot
    // 1 at END_OF_TIME, count 1, current = range end = 0; a new epoch.
    void reset(int64_t now = 0);
    // Counts the resets: what is read once per cycle is kept with it.
    uint64_t epoch() const { return epoch_; }
    // Cycle end: count 1 and range 0..0; the order map keeps V0's entry and
    // its other slots become spare slots.
    void endCycle();

  private:
    int64_t& timeOfSlot(int slot);

    SimpleVector<int64_t> times_;  // by slot
    SimpleVector<int> order_;      // position -> slot
    SimpleVector<int> spare_;      // slots to use before new ones
    int current_;
    int range_end_;
    int count_;
    uint64_t epoch_ = 0;
};

// The process's virtual-space set.
VirtualSpaces& virtual_spaces();
