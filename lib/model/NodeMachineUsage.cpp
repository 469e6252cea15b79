#include "model/NodeMachineUsage.h"

#include "log/Log.h"
#include "model/CpuManager.h"
#include "model/CpuUsage.h"
#include "model/ModelSpecs.h"
#include "trans/Machine.h"

namespace {
const char* const kHeld = "NodeMachineUsage::machine";
Context* createUsage() {
    return new NodeMachineUsage;
}
struct Registrar {
    Registrar() {
        ContextFactory::add_context_allocator(model_type::NODE_MACHINE_USAGE, createUsage);
    }
} registrar;
}  // namespace

NodeMachineUsage::NodeMachineUsage() {
    register_model_spec_names();
}

NodeMachineUsage::NodeMachineUsage(Machine* machine, int tasks) : NodeMachineUsage() {
    setMachine(machine);
    tasks_ = tasks;
}

NodeMachineUsage::~NodeMachineUsage() {
    unassignAffinityUsages();
    if (machine_) machine_->rel_ref(kHeld);
}

void NodeMachineUsage::assignAffinityUsages(const std::vector<CpuUsage*>& usages) {
    for (CpuUsage* u : usages) {
        if (!u) continue;
        u->get_ref(kHeld);
        cpuUsages_.push_back(u);
    }
}

void NodeMachineUsage::unassignAffinityUsages() {
    for (CpuUsage* u : cpuUsages_) u->rel_ref(kHeld);
    cpuUsages_.clear();
}

QW_Type NodeMachineUsage::sub_type() const {
    return model_type::NODE_MACHINE_USAGE;
}

Machine* NodeMachineUsage::machine() {
    if (!machine_ && !machineName_.empty())
        machine_ = Machine::find_machine(machineName_.c_str(), 1);
    return machine_;
}

void NodeMachineUsage::setMachine(Machine* machine) {
    if (machine) machine->get_ref(kHeld);
    if (machine_) machine_->rel_ref(kHeld);
    machine_ = machine;
    machineName_ = machine ? machine->name() : string();
}

void NodeMachineUsage::setMachineName(const string& name) {
    if (machine_ && name != machineName_) {
        machine_->rel_ref(kHeld);
        machine_ = nullptr;
    }
    machineName_ = name;
}

string& NodeMachineUsage::format(string& out, const string& indent) const {
    out += indent;
    out += "machine = ";
    out += machineName_;
    out += "\n";
    out += indent;
    out += "tasks = ";
    out += string(tasks_);
    out += "\n";
    if (!adapterName_.empty() || !adapterAddress_.empty()) {
        out += indent;
        out += "adapter = ";
        out += adapterName_;
        out += " ";
        out += adapterAddress_;
        out += "\n";
    }
    if (!cpuUsages_.empty()) {
        out += indent;
        out += "cpus =";
        for (const CpuUsage* u : cpuUsages_) {
            out += " ";
            out += u->cpuBArray().to_string();
        }
        out += "\n";
    }
    return out;
}

int NodeMachineUsage::encode(QwStream& s) {
    using namespace model_route;
    return stringField(s, usage_spec::MACHINE, machineName_) &&
           intField(s, usage_spec::TASKS, tasks_) &&
           stringField(s, usage_spec::ADAPTER_NAME, adapterName_) &&
           stringField(s, usage_spec::ADAPTER_ADDRESS, adapterAddress_) &&
           (cpuUsages_.empty() || field(s, usage_spec::CPU_USAGES, fetch(usage_spec::CPU_USAGES)));
}

Element* NodeMachineUsage::fetch(QW_Specification spec) {
    switch (spec) {
        case usage_spec::MACHINE:
            return Element::allocate_string(machineName_);
        case usage_spec::TASKS:
            return Element::allocate_int(tasks_);
        case usage_spec::ADAPTER_NAME:
            return Element::allocate_string(adapterName_);
        case usage_spec::ADAPTER_ADDRESS:
            return Element::allocate_string(adapterAddress_);
        case usage_spec::CPU_USAGES: {
            std::vector<BitArray> sets;
            for (const CpuUsage* u : cpuUsages_) sets.push_back(u->cpuBArray());
            const std::vector<int> list = processor_wire::coreList(sets);
            SimpleVector<int> v(static_cast<int>(list.size()), 1);
            for (int x : list) v.insert(x);
            return Element::allocate_array(QW_INTEGER, v);
        }
        default:
            return nullptr;
    }
}

int NodeMachineUsage::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    switch (spec) {
        case usage_spec::MACHINE: {
            string name;
            if (!toString(e, name)) return 0;
            setMachineName(name);
            return 1;
        }
        case usage_spec::TASKS:
            return toInt(e, tasks_);
        case usage_spec::ADAPTER_NAME:
            return toString(e, adapterName_);
        case usage_spec::ADAPTER_ADDRESS:
            return toString(e, adapterAddress_);
        case usage_spec::CPU_USAGES: {
            SimpleVector<int64_t> v;
            if (!toInt64s(e, v)) return 0;
            std::vector<int> list;
            for (int i = 0; i < v.size(); ++i) {
                if (v[i] < INT32_MIN || v[i] > INT32_MAX) return 0;
                list.push_back(static_cast<int>(v[i]));
            }
            std::vector<BitArray> sets;
            if (!processor_wire::readCoreList(list, sets)) return 0;
            unassignAffinityUsages();
            std::vector<CpuUsage*> usages;
            for (const BitArray& cpus : sets) usages.push_back(new CpuUsage(cpus));
            assignAffinityUsages(usages);
            return 1;
        }
        default:
            return Context::do_insert(spec, e);
    }
}

int NodeMachineUsage::verify_content() {
    if (machineName_.empty()) {
        dprintfx(dbg::ERROR, "NodeMachineUsage: a machine usage without a machine is refused.\n");
        return 0;
    }
    if (tasks_ < 0) {
        dprintfx(dbg::ERROR, "NodeMachineUsage: a usage of %d tasks on %s is refused.\n", tasks_,
                 machineName_.c_str());
        return 0;
    }
    return 1;
}
