// Step sorters: each orders the candidate victims of a preemption by one
// constraint that keeps the preemptor from starting (too many running steps
// of its user, too few free tasks for its group, a floating resource used
// up, ...); the job sort heuristic merges their orders (JobSortHeuristic.h).
// This header holds the family's bases and their shared tie-break; the
// concrete sorters are in StepSorters.h.
//
// Every comparison here is a strict weak order (in fact total over distinct
// positions: the last tie-break is the position's index), so the sort stays
// inside the list and its result does not depend on the sort's stability.
// Weights are computed once per sorter and read by the position's index.
// The sorters read the steps without their locks: the caller holds the
// Queues lock and the preemptor's lock, and only the dispatch thread changes
// what is read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/String.h"

class StepPosition;
class cmStep;

// True when a comes before b: the step preempted fewer times, then the one
// whose last preemption is older (0: never), then the smaller step id by
// byte comparison.
bool greater_than_heuristic_2(cmStep* a, cmStep* b);

// The tie-break's order of a list of positions as one rank per position
// index, computed once (one sort that reads the steps), so that a sorter's
// comparisons on equal weights read two integers instead of two steps. The
// job sort heuristic shares one among its sorters; a sorter without one
// makes its own on first use.
class TieBreakRanks {
  public:
    explicit TieBreakRanks(const std::vector<StepPosition*>& positions);
    // True when a comes before b by the tie-break made total:
    // greater_than_heuristic_2 on the steps (positions without a step
    // last), then the smaller index.
    bool before(const StepPosition* a, const StepPosition* b) const;
    static bool compare(const StepPosition* a, const StepPosition* b);
    // The position's place in the tie-break order; -1 for one not ranked.
    int rank(const StepPosition* p) const;

  private:
    std::vector<int> rank_;  // by position index; -1 for none
};

class StepSorter {
  public:
    using iterator = std::vector<StepPosition*>::iterator;

    // step: the would-be preemptor. positions: the heuristic's list, copied
    // (the positions are not owned).
    StepSorter(cmStep* step, const std::vector<StepPosition*>& positions)
        : step(step), positions(positions) {}
    virtual ~StepSorter() = default;
    StepSorter(const StepSorter&) = delete;
    StepSorter& operator=(const StepSorter&) = delete;

    virtual void sort() = 0;
    virtual size_t size() const { return positions.size(); }
    virtual iterator begin() { return positions.begin(); }
    virtual iterator end() { return positions.end(); }
    // A diagnostic: nothing here.
    virtual void analyze() {}
    virtual string sorterName() const { return string("StepSorter"); }

    cmStep* step;
    std::vector<StepPosition*> positions;
};

class StepSorterImpl : public StepSorter {
  public:
    // computeWeights: each position weighs its step's initiator count.
    StepSorterImpl(cmStep* step, const std::vector<StepPosition*>& positions, int threshold,
                   bool computeWeights);

    // Orders the list as operator() does, by comparing each position's
    // sortKey and tie-break rank (integers only): an unstable sort whose
    // result does not depend on its stability, the order being total.
    void sort() override;
    // Logs each position's weight, then every ordered triple whose order is
    // not transitive ("SWO broken!"); O(n^3), never called by the decision.
    void analyze() override;
    string sorterName() const override;
    // True when a comes before b.
    virtual bool operator()(StepPosition* a, StepPosition* b) = 0;
    virtual string getWeightString(StepPosition* p);

    // The sum over the step's nodes of maximum instances times initiators
    // per instance (0 for no step).
    static int initiatorCount(cmStep* s);

    // The ranks to break ties by (the heuristic's, shared by its sorters).
    void shareTieBreak(std::shared_ptr<const TieBreakRanks> ranks) { ranks_ = std::move(ranks); }

    // Ordered by group, then value; equal keys by the tie-break. Each sorter
    // gives the key that orders exactly as its operator() does; this one is
    // the threshold comparison's on the weights.
    struct SortKey {
        uint32_t group;
        uint64_t value;
    };
    virtual SortKey sortKey(const StepPosition* p);

    int threshold;
    std::vector<int32_t> weights;  // by position index

  protected:
    int weightOf(const StepPosition* p) const;
    // The shared tie-break (TieBreakRanks).
    bool tieBreak(const StepPosition* a, const StepPosition* b);
    // The threshold comparison of two weights (see Global_initiators_Sorter).
    template <class T>
    bool thresholdBefore(T wa, T wb, T threshold, const StepPosition* a, const StepPosition* b) {
        if (wa == wb) return tieBreak(a, b);
        if (wa < threshold) return wa > wb;
        return wb < threshold || wa < wb;
    }

    // The threshold comparison as a key: covering weights (group 0) by
    // increasing weight, the others (group 1) by decreasing weight.
    static SortKey thresholdKey(int64_t w, int64_t threshold);
    static SortKey thresholdKey(uint64_t w, uint64_t threshold);

  private:
    const TieBreakRanks& ranks();
    std::shared_ptr<const TieBreakRanks> ranks_;
};

// The threshold comparison: every candidate that covers the threshold on
// its own comes first, the smallest weight first (the closest fit); then the
// others, the largest weight first; equal weights by the tie-break.
class Global_initiators_Sorter : public StepSorterImpl {
  public:
    using StepSorterImpl::StepSorterImpl;
    bool operator()(StepPosition* a, StepPosition* b) override;
    string sorterName() const override;
};

// A partition: the positions for which the predicate holds first (weight
// 1 against the threshold 1), each group in tie-break order.
class Global_partition_Sorter : public Global_initiators_Sorter {
  public:
    Global_partition_Sorter(cmStep* step, const std::vector<StepPosition*>& positions,
                            int threshold)
        : Global_initiators_Sorter(step, positions, threshold, false) {}
    // Weighs each position by the predicate, then sorts.
    void sort() override;
    string sorterName() const override;
    // "1" or "0", the predicate now.
    string getWeightString(StepPosition* p) override;
    virtual bool operator()(StepPosition* p) = 0;
    using Global_initiators_Sorter::operator();
};
