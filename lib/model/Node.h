// One node requirement of a step: how many machines (instances) it takes, at
// least and at most, the initiators (tasks) each of them runs, the node's
// tasks with their resource requirements, and, once the step is placed, the
// machines assigned to it with their usage records. A node holds its tasks,
// requirements and usages with a reference each.
#pragma once

#include <vector>

#include "base/String.h"
#include "model/ModelRoute.h"
#include "model/NodeMachineUsage.h"
#include "model/QwResourceReq.h"
#include "model/Task.h"
#include "util/Context.h"

class Machine;

class Node : public model_route::CheckedRecord {
  public:
    Node();
    ~Node() override;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    QW_Type sub_type() const override;
    const char* type_name() const override { return "Node"; }

    // A new node (no reference) that asks for what this one asks for: its
    // instances, initiators, tasks and requirements, without machines.
    Node* copyRequirements() const;

    int minInstances() const { return minInstances_; }
    int maxInstances() const { return maxInstances_; }
    void setInstances(int min, int max) {
        minInstances_ = min;
        maxInstances_ = max;
    }
    int initiatorCount() const { return initiatorCount_; }
    void setInitiatorCount(int n) { initiatorCount_ = n; }
    int taskCount() const { return taskCount_; }
    void setTaskCount(int n) { taskCount_ = n; }
    const string& requirements() const { return requirements_; }
    void setRequirements(const string& text) { requirements_ = text; }
    // The PREFERENCES text of the Node's machines (from the job command file).
    const string& preferences() const { return preferences_; }
    void setPreferences(const string& text) { preferences_ = text; }

    int tasksCount() const { return static_cast<int>(tasks_.size()); }
    Task* task(int i) const;
    void addTask(Task* t);  // takes a reference

    int resourceReqCount() const { return static_cast<int>(reqs_.size()); }
    QwResourceReq* resourceReq(int i) const;
    void addResourceReq(QwResourceReq* r);  // takes a reference
    void clearResourceReqs();               // lets every requirement go

    // The machines assigned to the node.
    int machineCount() const { return static_cast<int>(usages_.size()); }
    NodeMachineUsage* usage(int i) const;
    Machine* machine(int i) const;
    // Assigns a machine running tasks of the node; answers the new usage.
    NodeMachineUsage* addMachine(Machine* m, int tasks);
    // Takes the last assigned machine off the node: 1, or 0 when none is left.
    int removeMachine();
    bool hasMachine(const Machine* m) const;

    int encode(QwStream& s) override;
    int decode(QW_Specification spec, QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;
    int verify_content() override;

  private:
    int minInstances_ = 1;
    int maxInstances_ = 1;
    int initiatorCount_ = 1;
    int taskCount_ = 1;
    string requirements_;
    string preferences_;
    std::vector<Task*> tasks_;
    std::vector<QwResourceReq*> reqs_;
    std::vector<NodeMachineUsage*> usages_;
};
