// One machine assigned to a node requirement of a step: the machine (by
// name, and the record while one is known), how many of the node's tasks run
// there, and the machine's adapter data that a launcher needs.
#pragma once

#include <vector>

#include "base/String.h"
#include "model/ModelRoute.h"
#include "util/Context.h"

class CpuUsage;
class Machine;

class NodeMachineUsage : public Context {
  public:
    NodeMachineUsage();
    // Takes a reference on machine (null allowed).
    NodeMachineUsage(Machine* machine, int tasks);
    ~NodeMachineUsage() override;
    NodeMachineUsage(const NodeMachineUsage&) = delete;
    NodeMachineUsage& operator=(const NodeMachineUsage&) = delete;

    QW_Type sub_type() const override;
    const char* type_name() const override { return "NodeMachineUsage"; }

    const string& machineName() const { return machineName_; }
    // The machine record: the one given, else the one of that name once the
    // process knows it (looked up on first use); null while there is none.
    Machine* machine();
    // Replaces the machine, taking a reference on the new one.
    void setMachine(Machine* machine);
    // Names the machine without a record (dropping the record held).
    void setMachineName(const string& name);

    int tasks() const { return tasks_; }
    void setTasks(int n) { tasks_ = n; }
    const string& adapterName() const { return adapterName_; }
    const string& adapterAddress() const { return adapterAddress_; }
    void setAdapter(const string& name, const string& address) {
        adapterName_ = name;
        adapterAddress_ = address;
    }

    // The CPUs of the node's tasks here (affinity usages), one usage per
    // task, each held with a reference.
    const std::vector<CpuUsage*>& cpuUsages() const { return cpuUsages_; }
    // Takes a reference on each usage and appends it.
    void assignAffinityUsages(const std::vector<CpuUsage*>& usages);
    // Releases every usage held.
    void unassignAffinityUsages();

    // Appends the usage's lines, each after indent.
    string& format(string& out, const string& indent) const;

    int routeValue(QwStream& s) override { return model_route::checkedRouteValue(*this, s); }
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;
    int verify_content() override;

  private:
    string machineName_;
    Machine* machine_ = nullptr;  // counted
    int tasks_ = 0;
    string adapterName_;
    string adapterAddress_;
    std::vector<CpuUsage*> cpuUsages_;  // one reference each
};
