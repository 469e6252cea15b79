// The cluster's floating consumable resources (the scheduler prints their
// inventory and the machines' at the start of a dispatch cycle,
// cm/sched/ResourceInventory.cpp), and StepResources, which moves a step's
// resource requirements into or out of the pending requirements of a
// machine's or the cluster's resources.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/QwCluster.h"
#include "model/QwResource.h"

class Node;
class cmMachine;
class QwResourceReq;

// The cluster's side of the inventory: its floating resources and the names
// of the resources the scheduler takes into account (the others print as
// "(NOT scheduling by)"). Dispatch thread only.
struct ClusterResources {
    static QwResourceList& floating();
    // How many tasks of the node the floating resources hold, every
    // requirement of the node's (or its tasks') that names one taking its
    // amount per task: whole counts the totals, else what is free over the
    // current virtual spaces. 2147483647 when it names none.
    static int floatingTasks(const Node* node, bool whole);
    // The same for a step of several Nodes, each with the tasks it needs at
    // least (its minimum instances times its tasks per instance): every
    // resource must hold all the Nodes' least tasks together, each at its
    // Node's amount, and a task beyond them counts at the largest amount any
    // Node asks. Below the sum of the least tasks when they do not fit
    // together; 2147483647 when no Node names one.
    static int floatingTasks(const std::vector<std::pair<const Node*, int64_t>>& nodes, bool whole);
    // Whether the name is one of the floating resources.
    static bool isFloating(const string& name);

    // The resolution of the floating resources for one placement: which of
    // a Node's per-task requirements (the ones MachineResources::
    // perTaskAmounts counts) the placement has resolved, and what they take.
    // Every requirement of the node and of its tasks back to not resolved.
    static void initializeResourceReqState(Node* node);
    // Resolves the node's per-task requirements that name a floating
    // resource and are not resolved yet, for tasks tasks: each takes
    // amount x tasks of what the resource has free over the current
    // virtual spaces beside what the resolution already took (its resolved
    // units) and is marked resolved; one that does not fit takes nothing
    // and is marked short. -1 when one is short, else how many were
    // resolved now.
    static int resolveResources(Node* node, int64_t tasks);
    // The requirements of the node that this resolution marked resolved
    // give their units back, and every requirement returns to its saved
    // state.
    static void undoResolveResources(Node* node, int64_t tasks);
    // The machines of a finished placement take their Nodes' floating units
    // (the resources' future units, cleared first): whether every floating
    // resource has them free over the current virtual spaces.
    static bool placementFits(const std::vector<std::pair<Node*, int64_t>>& tasksByNode);
    // Makes the list what the configuration names: a resource kept gets its
    // total again and keeps what is in use; new ones are added, the others
    // dropped. Under the Queues lock, as the dispatch cycle reads it there.
    static void configure(const std::vector<FloatingResource>& configured);
    static std::vector<std::string>& schedulingBy();
    // What each floating resource holds, as the dispatch thread last
    // published it (at each cycle's inventory and at configure), for the
    // cluster query's threads: a copy under a lock of its own.
    struct Published {
        std::string name;
        uint64_t total = 0;
        uint64_t available = 0;
    };
    static void publishFloating();
    static std::vector<Published> publishedFloating();
    // Whether the name is among schedulingBy(), without regard to case.
    static bool scheduledBy(const string& name);
};

// The inventory printers are the scheduler's (Scheduler.h); each prints only
// when its categories are on and otherwise touches nothing (no lock, no walk).

// The applier of a step's requirements; nested, because cm/resources/StepResources.h
// names the step's resource counting so.
struct ConsumableInventory {
    // Applies a step's requirements, one call per requirement, to the pending
    // requirement of the resource of that name: count times the amount, added
    // (increase) or taken away. Scope bits: 1 the machine's resource, else the
    // cluster's; 2 the machine's only; 4 the cluster's only. Resources of
    // neither place are passed over. The caller holds the locks of the holders.
    class StepResources {
      public:
        static constexpr int MACHINE_THEN_CLUSTER = 1;
        static constexpr int MACHINE_ONLY = 2;
        static constexpr int CLUSTER_ONLY = 4;

        StepResources(int scope, cmMachine* machine, QwResourceList* cluster, int count,
                      bool increase)
            : scope_(scope),
              machine_(machine),
              cluster_(cluster),
              count_(count),
              increase_(increase) {}

        // Always true, so that a walk over the requirements goes on.
        bool operator()(QwResourceReq* req);

      private:
        QwResource* find(const string& name) const;

        int scope_;
        cmMachine* machine_;
        QwResourceList* cluster_;
        int count_;
        bool increase_;
    };
};
