/*
 * Builds a QwMachine from a Shape and exposes its CPU, module and core managers, with helpers that
 * turn CPU lists into bit sets and usages back into lists. The topology is complete before it is
 * handed to the machine in one call.
 */
#include "cm/support/ProcessorWorld.h"

#include "cm/resources/cmCpuManager.h"
#include "cm/resources/cmMcmManager.h"
#include "cm/resources/cmPCoreManager.h"
#include "model/CpuUsage.h"
#include "model/QwMachine.h"

namespace proctest {

ProcessorMachine::ProcessorMachine(const Shape& shape) {
    // Comes before the machine is made, so that its managers are the types the accessors below
    // look for.
    cmCpuManager::registerProcessorFactories();
    machine_ = new QwMachine;
    machine_->setConsumableCpusEnabled(shape.consumable);
    machine_->set_smt_state(shape.smt);
    ProcessorTopology t;
    for (int c = 0; c < shape.cpus; ++c) t.cpus.set(c);
    if (shape.siblings > 0) {
        // The last core takes what is left: 8 CPUs with 3 siblings give {0,1,2}, {3,4,5} and
        // {6,7}.
        for (int c = 0; c < shape.cpus; c += shape.siblings) {
            BitArray core;
            for (int k = c; k < c + shape.siblings && k < shape.cpus; ++k) core.set(k);
            t.cores.push_back(core);
        }
    }
    if (shape.perMcm > 0) {
        int id = 0;
        // Ids count from 0 along with the blocks: 8 CPUs at 4 per module give 0 with CPUs 0-3 and
        // 1 with CPUs 4-7.
        for (int c = 0; c < shape.cpus; c += shape.perMcm, ++id) {
            ProcessorTopology::Mcm m;
            m.id = id;
            for (int k = c; k < c + shape.perMcm && k < shape.cpus; ++k) m.cpus.set(k);
            t.mcms.push_back(m);
        }
    }
    machine_->setProcessorTopology(t);
}

ProcessorMachine::~ProcessorMachine() {
    delete machine_;
}

cmCpuManager& ProcessorMachine::cpu() {
    return *cmCpuManager::of(machine_);
}

cmMcmManager& ProcessorMachine::mcm() {
    return *cmMcmManager::of(machine_);
}

cmPCoreManager& ProcessorMachine::cores() {
    return *cmPCoreManager::of(machine_);
}

void ProcessorMachine::use(std::initializer_list<int> cpus) {
    CpuUsage* u = new CpuUsage(bits(cpus));
    // The reference keeps the usage alive through the call; dropping it afterwards leaves the
    // usage to whoever still holds one.
    u->get_ref("test");
    cpu().decreaseRealResources(u);
    u->rel_ref("test");
}

void ProcessorMachine::useInSpace(int space, std::initializer_list<int> cpus) {
    // Merged into the space, so CPUs marked there earlier stay marked.
    cpu().usedCpus().space(space) |= bits(cpus);
}

BitArray bits(std::initializer_list<int> cpus) {
    BitArray b;
    for (int c : cpus) b.set(c);
    return b;
}

std::vector<int> numbers(const BitArray& set) {
    std::vector<int> out;
    // Each search starts after the last hit and a negative result ends it: CPUs 1 and 5 give {1,
    // 5}, an empty set an empty list.
    for (int c = set.firstSet(); c >= 0; c = set.firstSet(c + 1)) out.push_back(c);
    return out;
}

std::vector<std::vector<int>> take(std::vector<CpuUsage*>& usages) {
    std::vector<std::vector<int>> out;
    for (CpuUsage* u : usages) {
        out.push_back(numbers(u->cpuBArray()));
        u->rel_ref("test");
    }
    usages.clear();
    return out;
}

std::vector<std::vector<int>> take(std::vector<RSetUsage*>& usages) {
    std::vector<std::vector<int>> out;
    for (RSetUsage* r : usages) {
        // A usage without CPUs gives an empty list rather than being skipped, so results keep the
        // positions of the usages.
        out.push_back(r->cpuUsage() ? numbers(r->cpuUsage()->cpuBArray()) : std::vector<int>{});
        delete r;
    }
    usages.clear();
    return out;
}

}  // namespace proctest
