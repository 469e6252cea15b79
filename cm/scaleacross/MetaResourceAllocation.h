// An offer or an assignment of one cluster for a scale-across step (type
// 158): when it can start (a delta from T_NOW), its place among the offers,
// and the groups of nodes it holds (TaskNodeAllocation records). It travels
// inside MetaOrderAssignResources and MetaResponseMaxSubStep; the name of
// its cluster stays with whoever built or received it.
#pragma once

#include <vector>

#include "base/String.h"
#include "cm/records/TaskAllocation.h"
#include "util/Context.h"
#include "util/ContextList.h"

class Accumulator;
class Machine_Allocation;
class cmStep;

// A group of a local cluster's own offer: beside its counts the machines it
// stands for, each with a reference of the group's, in the order added. Its
// node set id is its tasks per node, by which the main cluster's assignment
// names it again. Never sent with its machines.
class LocalTaskNodeAllocation : public TaskNodeAllocation {
  public:
    LocalTaskNodeAllocation(int tasksPerNode);
    ~LocalTaskNodeAllocation() override;

    void addMachine(Machine_Allocation* a);
    // Takes out the first machine (one node less); its reference goes to
    // the caller.
    Machine_Allocation* takeFirstMachine();
    int machineCount() const override { return static_cast<int>(machines_.size()); }
    string machineName(int i) const override;

  private:
    std::vector<Machine_Allocation*> machines_;
};

class MetaResourceAllocation : public Context {
  public:
    static constexpr QW_Type kType = 158;
    static constexpr QW_Specification kTaskAllocations = 119001;
    static constexpr QW_Specification kStartTimeDelta = 119002;
    static constexpr QW_Specification kIndexStartTimeDelta = 119003;

    MetaResourceAllocation() { _task_allocations.setRefcount(true); }
    MetaResourceAllocation(const MetaResourceAllocation&) = delete;
    MetaResourceAllocation& operator=(const MetaResourceAllocation&) = delete;

    static Context* createNew() { return new MetaResourceAllocation; }

    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override { return "MetaResourceAllocation"; }
    int encode(QwStream&) override { return 0; }
    // The two deltas, then the task allocations (emptied before reading).
    int routeFastPath(QwStream& s) override;

    Element* key() const;
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }

    // The groups of nodes (TaskNodeAllocation members of the list), in
    // order; other members are passed over.
    std::vector<TaskNodeAllocation*> groups() const;
    // Appends a new group (the list takes its reference).
    TaskNodeAllocation* addGroup(int nodes, int tasksPerNode, int nodeSetId);
    // A group that another cluster may send: from one to kMaxGroupCount
    // nodes and tasks per node. Others count for nothing (nothing divides
    // by them, and no sum over a list of them overflows).
    static constexpr int kMaxGroupCount = 1 << 20;
    static bool usable(const TaskNodeAllocation& g) {
        return g._node_count >= 1 && g._tasks_per_node >= 1 && g._node_count <= kMaxGroupCount &&
               g._tasks_per_node <= kMaxGroupCount;
    }
    // The sum of the usable groups' nodes, and of their nodes times tasks
    // per node.
    long long getNodeCount() const;
    long long computeTotalTasks() const;
    // A new record with no groups and this one's cluster and start deltas.
    MetaResourceAllocation* emptyCopy() const;
    // The local cluster's offer made from its placement of the step: its
    // machines grouped by tasks per node (the machine's own task count with
    // blocking, the node's initiators without), start deltas 0, this
    // cluster's name. Null for a step with a host list or a task geometry,
    // which no offer can stand for. A new record that the placement keeps
    // (Accumulator::setMetaResourceAllocation); no reference of the
    // caller's is taken.
    static MetaResourceAllocation* createMap(cmStep* step, Accumulator* placement);
    // On an assignment from the main cluster: a new placement (one
    // reference labelled "trim" for the caller) of the assigned number of
    // machines of each group, taken from the offer the placement keeps
    // (made by createMap; the machines leave it). The new placement keeps
    // this assignment. A group the offer cannot serve is logged and
    // skipped. Null for a step with a host list or a task geometry.
    Accumulator* trim(cmStep* step, Accumulator* placement);

    // Appends the record's text form to out, each line after indent, which
    // is then extended by "\t>>>" for the groups; answers out.
    string& format(string& out, string& indent) const;

    int _start_time_delta = 0;
    int _index_start_time_delta = 0;
    // Each group with a reference of the list's.
    ContextList<TaskAllocation> _task_allocations;
    string _cluster_name;
};
