// The concrete step sorters, one per constraint that keeps a preemptor from
// starting; the job sort heuristic (JobSortHeuristic.h) chooses which to make
// and with which threshold. See StepSorter.h for the comparisons.
#pragma once

#include "cm/preempt/StepSorter.h"

// ALL-rule victims first: those the preemptor's rule for them is of type ALL.
class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool operator()(StepPosition* p) override;
    using Global_partition_Sorter::operator();
    string sorterName() const override;
};

// The preemptor's user's steps first.
class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool operator()(StepPosition* p) override;
    using Global_partition_Sorter::operator();
    string sorterName() const override;
};

// The preemptor's group's steps first.
class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool operator()(StepPosition* p) override;
    using Global_partition_Sorter::operator();
    string sorterName() const override;
};

// The steps of the preemptor's schedd machine first.
class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool operator()(StepPosition* p) override;
    using Global_partition_Sorter::operator();
    string sorterName() const override;
};

// The user lacks threshold tasks: its own steps first, by the threshold
// comparison on their initiator counts; other users' steps, which free
// nothing the user lacks, after them in tie-break order.
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
  public:
    UserRec_tasksRunning_Sorter(cmStep* step, const std::vector<StepPosition*>& positions,
                                int threshold);
    bool operator()(StepPosition* a, StepPosition* b) override;
    SortKey sortKey(const StepPosition* p) override;
    string sorterName() const override;

  private:
    std::vector<char> own_;  // by position index: the preemptor's user
};

// The same for the preemptor's group.
class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
  public:
    GroupRec_tasksRunning_Sorter(cmStep* step, const std::vector<StepPosition*>& positions,
                                 int threshold);
    bool operator()(StepPosition* a, StepPosition* b) override;
    SortKey sortKey(const StepPosition* p) override;
    string sorterName() const override;

  private:
    std::vector<char> own_;  // by position index: the preemptor's group
};

// Weights: the machines assigned to the candidate's nodes; threshold: the
// preemptor's node count.
class NumberNodes_Sorter : public Global_initiators_Sorter {
  public:
    NumberNodes_Sorter(cmStep* step, const std::vector<StepPosition*>& positions, int threshold);
    string sorterName() const override;
};

// A floating resource is short by missingAmount: the candidates by the
// threshold comparison on the amount of it they hold (initiators times their
// per-task requirement; 0 without one), in unsigned 64 bits.
class QwResource_floating_Sorter : public StepSorterImpl {
  public:
    // name: the resource's name as the preemptor's requirement holds it (not
    // owned; it outlives the sorter).
    QwResource_floating_Sorter(cmStep* step, const std::vector<StepPosition*>& positions,
                               const string* name, uint64_t missingAmount);
    bool operator()(StepPosition* a, StepPosition* b) override;
    SortKey sortKey(const StepPosition* p) override;
    string sorterName() const override;
    string getWeightString(StepPosition* p) override;

    // What the step holds of the named resource.
    static uint64_t amountHeld(cmStep* s, const char* name);

    const string* resourceName;
    uint64_t missingAmount;
    std::vector<uint64_t> amounts;  // by position index

  private:
    uint64_t amountOf(const StepPosition* p) const;
};
