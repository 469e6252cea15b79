// The order in which the preemption decision tries the holders of a preempt
// space: one step sorter per constraint that keeps the step from starting
// (its user's or group's running steps or tasks at their limit, its schedd
// machine's scheduled steps at theirs, a floating resource short), then the
// ALL-first order and the node-count order, merged by taking the next
// untaken position of a sorter picked at random until every sorter is
// exhausted. The holder list is then rewritten in the merged order.
//
// The random picks come from a generator of the heuristic's own, seeded at
// each sort with the current second of the clock seam (thread/Clock.h): two
// sorts in the same second pick alike, and nothing else in the process
// shares or disturbs its sequence.
//
// Built on the stack of one preemption decision and never outliving its
// space; dispatch thread only, under the decision's locks (the Queues lock,
// the step's promotable read lock).
#pragma once

#include <cstdint>
#include <vector>

class ResourceUpdatingContainer;
class StepPosition;
class StepSorter;
class cmStep;

class JobSortHeuristic {
  public:
    // With no holder list or fewer than two holders nothing is built.
    JobSortHeuristic(cmStep* step, std::vector<ResourceUpdatingContainer*>* holders);
    // Deletes the positions and the sorters; the holders are untouched.
    ~JobSortHeuristic();
    JobSortHeuristic(const JobSortHeuristic&) = delete;
    JobSortHeuristic& operator=(const JobSortHeuristic&) = delete;

    // Reorders *holders in place.
    void sort();
    // The same with the given seed (sort() seeds with the current second).
    void sort(uint32_t seed);

    cmStep* step;
    std::vector<StepPosition*> positions;  // owned
    std::vector<StepSorter*> sorters;      // owned, in creation order
    std::vector<ResourceUpdatingContainer*>* holders;

  private:
    void addGlobalConstraintSorters();
    void addFloatingResourceSorters(int need);
    void shareTieBreak();
};
