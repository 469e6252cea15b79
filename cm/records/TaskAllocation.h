// The task allocation records of the scale-across messages: how many nodes
// and tasks of a step a cluster takes. TaskAllocation (type 156) carries
// nothing of its own and never travels in the tagged list form (its encode
// answers 0); TaskNodeAllocation (type 157) is one group of equal nodes,
// sent on the fast path as three integers. Neither matches a list key, so a
// decoded list always appends them.
#pragma once

#include "base/String.h"
#include "util/Context.h"
#include "util/SimpleVector.h"

class TaskAllocation : public Context {
  public:
    static constexpr QW_Type kType = 156;
    static Context* createNew() { return new TaskAllocation; }
    // Registers the factories of both types.
    static void registerFactories();

    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override { return "TaskAllocation"; }
    int encode(QwStream&) override { return 0; }
    int routeFastPath(QwStream&) override { return 1; }
    // A new integer element 0.
    Element* key() const;
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }
};

class TaskNodeAllocation : public TaskAllocation {
  public:
    static constexpr QW_Type kType = 157;
    static constexpr QW_Specification kNodeCount = 118001;
    static constexpr QW_Specification kTasksPerNode = 118002;
    static constexpr QW_Specification kNodeSetId = 118003;
    static Context* createNew() { return new TaskNodeAllocation; }

    TaskNodeAllocation() = default;
    // Releases the records it holds.
    ~TaskNodeAllocation() override;
    TaskNodeAllocation(const TaskNodeAllocation&) = delete;
    TaskNodeAllocation& operator=(const TaskNodeAllocation&) = delete;

    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override { return "TaskNodeAllocation"; }
    int encode(QwStream&) override { return 0; }
    // _node_count, _tasks_per_node, _node_set_id as XDR ints, in either
    // direction; 0 at the first that fails (the rest untouched).
    int routeFastPath(QwStream& s) override;

    // Takes a reference on r.
    void hold(Context* r);
    int heldCount() const { return records_.size(); }
    // The machines a local cluster's group stands for (none here: the
    // local cluster's own groups keep them and are never sent).
    virtual int machineCount() const { return 0; }
    virtual string machineName(int) const { return string(); }

    int _node_count = 0;
    int _tasks_per_node = 0;
    int _node_set_id = 0;

  private:
    SimpleVector<Context*> records_{0, 5};
};
