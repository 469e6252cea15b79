// The distribution of a scale-across step's tasks over the clusters that
// offered to run them: which clusters take part and how many nodes and tasks
// each gives. A pure computation on the main cluster's dispatch thread: the
// offers are only read, the solution's records are new (each appended to the
// caller's solution list, which counts references), and when no solution
// exists the reason goes to the step's scheduling reasons.
//
// The offers come from other clusters, so a group of nodes with fewer than
// one node or one task per node counts for nothing (it is never divided
// by), and a step whose blocking factor is not usable gets no distribution.
// A step with a host list or a task geometry is refused with a reason: no
// cluster can place it as a part of a scale-across step.
#pragma once

#include <vector>

#include "base/String.h"
#include "util/ContextList.h"

class Hard;
class cmMachine;
class cmStep;
class MetaResourceAllocation;

// What the distribution reads of a step: per node its tasks per node and its
// instance counts, and how the step is to be placed.
struct ScaleAcrossStepShape {
    struct NodeNeed {
        int tasksPerNode = 1;
        int minInstances = 1;
        int maxInstances = 1;
    };
    // The step's blocking: 0 none, 1 unlimited, a factor from 2 on.
    static constexpr int kNoBlocking = 0;
    static constexpr int kUnlimited = 1;

    std::vector<NodeNeed> nodes;
    bool hostList = false;
    bool taskGeometry = false;
    int blocking = kNoBlocking;

    static ScaleAcrossStepShape of(const cmStep& step);
};

class MetaScheduler {
  public:
    using Offers = ContextList<MetaResourceAllocation>;

    // One group of a part being dealt out by blocking: its nodes, the tasks
    // each has received, the offer group's node set and its room per node.
    struct DealtGroup {
        int nodes = 0;
        int tasksPerNode = 0;
        int nodeSetId = 0;
        int capacity = 0;
    };
    struct DealtPart {
        const MetaResourceAllocation* offer = nullptr;
        std::vector<DealtGroup> groups;
    };
    using Dealt = std::vector<DealtPart>;

    // Chooses the method by the step's shape; true when a solution was
    // appended.
    static bool schedule_step(cmStep* step, Offers& offers, Offers& solution);
    static bool schedule_step(const ScaleAcrossStepShape& step, Offers& offers, Offers& solution);

    static bool schedule_by_nodes(const ScaleAcrossStepShape& step, Offers& offers,
                                  Offers& solution);
    static bool schedule_by_blocking(const ScaleAcrossStepShape& step, Offers& offers,
                                     Offers& solution);
    static bool schedule_by_packing(const ScaleAcrossStepShape& step, Offers& offers,
                                    Offers& solution);

    // Whether n1 nodes for type 1 and n2Total for type 2 serve a step of
    // n1Min..n1Max type-1 and n2 type-2 nodes; then the nodes it would use
    // (assigned) and those left over.
    static bool check_schedule_by_nodes(long long n1Total, long long n2Total, int n1Min, int n1Max,
                                        int n2, long long& assigned, long long& leftover);
    // Deals tasks blocks of blockingFactor over the chosen offers (positions
    // in offers), one block per node and pass; the parts that received tasks
    // are in result (emptied first).
    static bool assign_schedule_by_blocking(int tasks, int blockingFactor,
                                            const std::vector<const MetaResourceAllocation*>& offers,
                                            const std::vector<int>& chosen, Dealt& result);
    // The sum of tasks per node squared over nodes: lower spreads better.
    static double compute_schedule_by_blocking_weight(const Dealt& parts);

    // The solution sent to its clusters (MainNode.cpp): each cluster of the
    // step's arrival table named by a record gets its assignment, and for a
    // start now (delta 0) the start order after it in the same MetaCmd; the
    // step is then dispatched here on its main node and handed to the
    // job-start coordination. A future start sends the assignments only.
    // A record naming a cluster the step does not know is logged and
    // skipped. The caller holds the step's promotable read lock.
    static void assign_and_start_step_main(Hard* hard, cmStep* step, Offers& solution,
                                           int startTimeDelta);
    // The main cluster's one node of the step, the central manager's own
    // machine, charged and kept as the step's job-start placement.
    static void assign_step_main_node(Hard* hard, cmStep* step);
    // The central manager's own machine (MainNode.cpp) on the step's first
    // node, once: the main cluster's one node of a step it received again
    // while the step is on its way or runs. The caller holds the step's
    // lock for writing.
    static void reassign_step_main_node(cmStep* step);
    // The record of the machine the central manager speaks as, with a
    // reference; null when it has none.
    static cmMachine* ownMachine();

    static void dprintf_MetaResourceAllocation(long mask, const MetaResourceAllocation* record,
                                               const char* prefix);

    // The offers in order of total tasks, largest first (equal totals keep
    // their order).
    static std::vector<const MetaResourceAllocation*> sortedOffers(Offers& offers);
};
