// The virtual timeline's set of instants: virtual space V0 is now, later
// spaces are the future instants at which steps end or reservations begin.
// Every resource amount keeps one value per space and reads from this set
// which space a step under consideration starts at (current) and the last
// one it spans (last); outside such an evaluation the two are equal.
//
// Spaces are numbered in time order; each lives in a storage slot that keeps
// its values while spaces are inserted before it or removed: the order map
// gives the slot of each space number. A freed slot is used again by the next
// space inserted.
//
// There is one set per process (virtual_spaces()); the dispatch thread alone
// changes it, while it runs the scheduler, so it has no lock of its own.
#pragma once

#include <cstdint>
#include <vector>

class VirtualSpaces {
  public:
    // One space, V0, at instant 0, in slot 0.
    VirtualSpaces();

    // The number of spaces (at least 1).
    int count() const { return static_cast<int>(order_.size()); }
    int current() const { return current_; }
    int last() const { return last_; }
    // The storage slot of space i, or i itself for a number outside the set
    // (a holder reading such a space then falls back as its own rules say).
    int slot(int space) const;
    // The instant (seconds) of space i, 0 outside the set.
    int64_t instant(int space) const;
    // The slots in use, one past the highest: how many per-space values a
    // holder must be able to keep.
    int slotCount() const;

    // The range of the step under consideration. Both ends are kept within
    // 0..count-1 and last is never below current.
    void setRange(int current, int last);
    // current = last = space.
    void setCurrent(int space) { setRange(space, space); }

    // Inserts a space at number at (0 < at <= count; the spaces from at on
    // move up by one) with its instant, in the lowest free slot; answers the
    // slot, or -1 for a number outside that range. The range moves with the
    // spaces it stood on. The caller initialises every holder's values for
    // the new space.
    int insertSpace(int at, int64_t instant);
    // Removes space i (0 < i < count; V0 stays); its slot becomes free.
    // Answers 0, or -1 for a number outside that range. A range end on the
    // removed space moves to the space before it.
    int removeSpace(int space);
    // Sets the instant of an existing space; -1 outside the set.
    int setInstant(int space, int64_t instant);
    // Back to the single space V0 at the given instant, range 0..0.
    void reset(int64_t now = 0);

  private:
    std::vector<int> order_;         // space number -> storage slot
    std::vector<int64_t> instants_;  // space number -> seconds
    int current_;
    int last_;
};

// The process's virtual-space set.
VirtualSpaces& virtual_spaces();
