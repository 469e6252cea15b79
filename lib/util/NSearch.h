// An n-ary search for the lowest feasible index of a range whose
// feasibility only grows with the index (once an index is feasible, every
// later one is): each round asks the space about up to n indices spread
// over what is left, the last of them the range's end, and narrows the
// range to the gap before the first feasible one. The space evaluates a
// round's indices in one call, so that it can gather what they need at
// once (the scale-across top-dog search asks the local clusters once per
// round), and keeps the best solution it found itself.
#pragma once

#include <vector>

class nSearchSpace {
  public:
    virtual ~nSearchSpace() = default;
    // candidates ascending; the position in the list of the lowest feasible
    // one, or -1 when none is.
    virtual int lowestCandidate(const std::vector<int>& candidates) = 0;
};

// The lowest feasible index of [begin, end], or -1 when none is (or the
// range is empty). n below 1 asks one index per round.
int n_search(int begin, int end, int n, nSearchSpace& space);
