/*
 * Keeps, apart from the step records, a book of what steps took on machines: consumable units,
 * starters and CPUs, in static maps under one mutex. The consuming and holding methods raise the
 * live counters and add to the book; the releasing methods take entries out of it and lower the
 * counters by the recorded amounts, so a step's demand is not worked out again when it ends. The
 * charge of an already placed step goes machine by machine: requirements are gathered under the
 * machine's lock, applied to the real amounts and cleared. The schedd machine and the class, user
 * and group counters follow, and the step's flag is set last.
 */
#include "cm/resources/StepResources.h"

#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/resources/MachineResources.h"
#include "log/Log.h"
#include "model/CpuUsage.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/StepVars.h"

std::mutex StepResources::mutex_;
std::map<StepResources::Key, uint64_t> StepResources::held_;
std::map<StepResources::Key, StepResources::Starters> StepResources::starters_;
std::map<StepResources::Key, StepResources::Cpus> StepResources::cpus_;

namespace {

constexpr uint64_t kConsumableLog = 0x400000000ULL;

// Compares by address, with a cursor of its own that starts at null. The charge asks this before
// it lists a step, so that the step is neither listed twice nor given a second reference for the
// list.
bool listsUnaccounted(cmMachine* m, cmStep* step) {
    UiLink<cmStep>* cur = nullptr;
    for (cmStep* s = m->unaccounted_recovery_steps.next(cur); s;
         s = m->unaccounted_recovery_steps.next(cur))
        if (s == step) return true;
    return false;
}

// Multiplies in 64 bits and holds the result within 0..INT32_MAX: 3 x 4 gives 12, 100000 x 100000
// gives INT32_MAX, and -1 x 5 gives 0.
int saturatedProduct(int64_t a, int64_t b) {
    int64_t p = 0;
    if (__builtin_mul_overflow(a, b, &p) || p > INT32_MAX) return INT32_MAX;
    return p < 0 ? 0 : static_cast<int>(p);
}

// Null for a missing usage, for a usage without a machine, and for a machine object that is not a
// cmMachine; callers skip such entries.
cmMachine* machineOf(NodeMachineUsage* usage) {
    return usage ? dynamic_cast<cmMachine*>(usage->machine()) : nullptr;
}

}  // namespace

int StepResources::tasksOn(const Node* node, const NodeMachineUsage* usage) {
    if (!node || !usage) return 0;
    return saturatedProduct(node->initiatorCount(), usage->tasks());
}

// The sum is kept in 64 bits because each term may itself be as large as INT32_MAX; only the final
// result is cut down to int. A null step has 0 tasks.
int StepResources::totalTasks(const cmStep* step) {
    int64_t sum = 0;
    for (int i = 0; step && i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        for (int j = 0; node && j < node->machineCount(); ++j) sum += tasksOn(node, node->usage(j));
    }
    return sum > INT32_MAX ? INT32_MAX : static_cast<int>(sum);
}

bool StepResources::isDstg(const cmStep* step) {
    if (!step) return false;
    if (step->stepVars().flag(StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) return true;
    return step->classRec && step->classRec->is_data_stage;
}

// A null step reads as usage 0 and so counts as shared.
bool StepResources::notShared(const cmStep* step) {
    const int usage = step ? step->stepVars().nodeUsage() : 0;
    return usage == 3 || usage == 4;
}

bool StepResources::hasRealResources(const cmStep* step) {
    return step && step->stepVars().flag(REAL_RESOURCES);
}

// Only the one bit changes and the other flags are written back as read: 0x81 switched off becomes
// 0x01.
void StepResources::setRealResources(cmStep* step, bool on) {
    if (!step) return;
    StepVars& v = step->stepVars();
    v.setFlags(on ? (v.flags() | REAL_RESOURCES) : (v.flags() & ~REAL_RESOURCES));
}

// Clears the requirements only; the real amounts stay as they are. The walk over the run classes
// passes no cursor, so its position is not the caller's own, one more reason to hold the machine's
// lock throughout.
void StepResources::resetRequirements(cmMachine& m) {
    m.steps_running.resetRequirement();
    m.initiator_usage.resetRequirement();
    m.dstg_initiator_usage.resetRequirement();
    m.exclusive_usage.resetRequirement();
    for (RunClassRec* rc = m.runclasses.locate_first(); rc; rc = m.runclasses.locate_next())
        rc->count.resetRequirement();
    MachineResources::resetCpuRequirements(m);
}

// ---------------------------------------------------------------- consumables

void StepResources::consume(cmMachine* machine, const Node* node, int tasks, const string& stepId) {
    // With no tasks nothing is taken and no entry is made, so a later release finds nothing to
    // undo.
    if (!machine || !node || tasks <= 0) return;
    for (const auto& [name, amount] : MachineResources::perTaskAmounts(node)) {
        if (amount <= 0) continue;
        QwResource* r = machine->resources().find(name.c_str());
        unsigned long units = 0;
        // An amount of 2 per task for 8 tasks takes 16 units. A product too large for the type
        // becomes the largest value instead of wrapping round to a small charge.
        if (__builtin_mul_overflow(static_cast<unsigned long>(amount),
                                   static_cast<unsigned long>(tasks), &units))
            units = ~0UL;
        if (!r) {
            // What the machine lacks comes from the cluster's floating
            // resource of that name, held for the step until it ends.
            if (QwResource* f = ClusterResources::floating().find(name.c_str())) {
                // The null machine files the units under an empty machine name. Releasing the step
                // on a machine therefore leaves them alone; releaseFloating gives them back.
                consumeUnits(nullptr, f, units, stepId);
                dprintfx(kConsumableLog, "CONS %s: %s consumes %llu of floating %s\n", "consume",
                         stepId.c_str(), static_cast<unsigned long long>(units),
                         f->name().c_str());
            }
            continue;
        }
        r->usage(0).increaseReal(units);
        std::lock_guard<std::mutex> g(mutex_);
        // Added to, not set: two nodes of a step may take the same resource on one machine, and
        // one release must return the sum.
        uint64_t& h = held_[Key{machine->name().c_str(), r->name().c_str(), stepId.c_str()}];
        h += units;
        dprintfx(kConsumableLog, "CONS %s: %s consumes %llu of %s on machine %s\n", "consume",
                 stepId.c_str(), static_cast<unsigned long long>(units), r->name().c_str(),
                 machine->name().c_str());
    }
}

// Moves the step's entries out of the three maps under the mutex, then gives them back with the
// mutex dropped. As the entries are erased first, a second call for the same machine and step
// finds nothing and cannot give the same units back twice.
void StepResources::release(cmMachine* machine, const string& stepId) {
    if (!machine) return;
    std::vector<std::pair<std::string, uint64_t>> back;
    Starters starters;
    bool hadStarters = false;
    Cpus cpus;
    {
        std::lock_guard<std::mutex> g(mutex_);
        const std::string m = machine->name().c_str();
        const std::string s = stepId.c_str();
        // Keys sort by machine, then step, then resource, so all of a step's resources on one
        // machine lie next to each other. The empty resource name sorts before the others and
        // starts the run; the loop ends at the first other step or machine.
        for (auto it = held_.lower_bound(Key{m, "", s});
             it != held_.end() && it->first.machine == m && it->first.step == s;) {
            back.emplace_back(it->first.resource, it->second);
            it = held_.erase(it);
        }
        // Starters and CPUs have one entry per machine and step, with the resource left empty, so
        // an exact find is enough.
        auto st = starters_.find(Key{m, "", s});
        if (st != starters_.end()) {
            starters = st->second;
            hadStarters = true;
            starters_.erase(st);
        }
        auto c = cpus_.find(Key{m, "", s});
        if (c != cpus_.end()) {
            cpus = std::move(c->second);
            cpus_.erase(c);
        }
    }
    if (!cpus.usages.empty()) {
        // The CPUs go back to the managers before the references are dropped, because the usages
        // must still exist while they are read. Each rel_ref matches one get_ref made in holdCpus.
        MachineResources::giveBackCpus(*machine, cpus.usages, cpus.cores);
        for (CpuUsage* u : cpus.usages) u->rel_ref("StepResources::holdCpus");
    }
    if (hadStarters) {
        // Never below 0: a count changed meanwhile does not wrap.
        auto giveBack = [](auto& amount, int n) {
            // Gives back the smaller of the recorded and the present count: with 8 recorded and 5
            // left, 5 go back and the count ends at 0.
            const int has = amount.getReal();
            if (n > 0 && has > 0) amount.decreaseReal(n < has ? n : has);
        };
        // The recorded kind picks the counter, not a new look at the step, so the tasks return to
        // the counter they were taken from.
        giveBack(starters.dstg ? machine->dstg_initiator_usage : machine->initiator_usage,
                 starters.tasks);
        // The run class is looked up again by name, since the record holds no pointer to it. If
        // the machine no longer has that class, only the starters are given back.
        if (RunClassRec* rc =
                machine->runclasses.locate_value(const_cast<char*>(starters.className.c_str())))
            giveBack(rc->count, starters.classTasks);
    }
    for (auto& [name, units] : back) {
        // Also found again by name; units of a resource the machine has since lost are dropped
        // with their record.
        QwResource* r = machine->resources().find(name.c_str());
        // The resource's real amount never goes below 0, so a resource that
        // changed meanwhile cannot wrap.
        if (r) r->usage(0).decreaseReal(units);
    }
}

// Does for a given count of units what consume does per task. Without a machine the entry goes
// under the empty machine name, where releaseFloating looks for it.
void StepResources::consumeUnits(cmMachine* machine, QwResource* r, uint64_t units,
                                 const string& stepId) {
    if (!r || units == 0) return;
    r->usage(0).increaseReal(units);
    std::lock_guard<std::mutex> g(mutex_);
    const std::string where = machine ? machine->name().c_str() : "";
    held_[Key{where, r->name().c_str(), stepId.c_str()}] += units;
}

// With 10 units held and a limit of 4, the record falls to 4 and 6 go back. A hold already at or
// below the limit stays as it is and the answer is 0. A null machine also answers 0, so floating
// holds are not lowered here.
uint64_t StepResources::lowerHeld(cmMachine* machine, QwResource* r, uint64_t units,
                                  const string& stepId) {
    if (!machine || !r) return 0;
    uint64_t back = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = held_.find(Key{machine->name().c_str(), r->name().c_str(), stepId.c_str()});
        if (it == held_.end() || it->second <= units) return 0;
        back = it->second - units;
        // The record is lowered under the mutex before the real amount is, so a release that comes
        // later gives back only the remaining units.
        it->second = units;
    }
    r->usage(0).decreaseReal(back);
    dprintfx(kConsumableLog, "CONS %s: %s gives back %llu of %s on machine %s\n", "lowerHeld",
             stepId.c_str(), static_cast<unsigned long long>(back), r->name().c_str(),
             machine->name().c_str());
    return back;
}

void StepResources::releaseFloating(const string& stepId) {
    std::vector<std::pair<std::string, uint64_t>> back;
    {
        std::lock_guard<std::mutex> g(mutex_);
        const std::string s = stepId.c_str();
        // Same run of neighbouring keys as in release, here for the empty machine name that marks
        // floating units.
        for (auto it = held_.lower_bound(Key{"", "", s});
             it != held_.end() && it->first.machine.empty() && it->first.step == s;) {
            back.emplace_back(it->first.resource, it->second);
            it = held_.erase(it);
        }
    }
    for (auto& [name, units] : back)
        if (QwResource* r = ClusterResources::floating().find(name.c_str()))
            r->usage(0).decreaseReal(units);
}

void StepResources::holdStarters(cmMachine* machine, RunClassRec* rc, int tasks, bool dstg,
                                 const string& stepId) {
    if (!machine || tasks <= 0) return;
    (dstg ? machine->dstg_initiator_usage : machine->initiator_usage).increaseReal(tasks);
    // Four tasks take 4 starters but only 3 on the run class; a single task takes none there. The
    // same reduced number is recorded, so that release returns no more than was taken.
    const int classTasks = rc && tasks > 1 ? tasks - 1 : 0;
    if (classTasks > 0) rc->count.increaseReal(classTasks);
    std::lock_guard<std::mutex> g(mutex_);
    // Task counts add up over several calls for the same machine and step.
    Starters& h = starters_[Key{machine->name().c_str(), "", stepId.c_str()}];
    h.tasks += tasks;
    h.classTasks += classTasks;
    h.dstg = dstg;
    // Keeps the name and not the RunClassRec pointer, so the record does not depend on how long
    // that object lives.
    if (rc && rc->class_rec && rc->class_rec->name) h.className = rc->class_rec->name;
}

void StepResources::holdCpus(cmMachine* machine, const std::vector<CpuUsage*>& usages,
                             const PCoreReq& cores, const string& stepId) {
    if (!machine || usages.empty()) return;
    MachineResources::takeCpus(*machine, usages, cores);
    std::lock_guard<std::mutex> g(mutex_);
    Cpus& h = cpus_[Key{machine->name().c_str(), "", stepId.c_str()}];
    for (CpuUsage* u : usages) {
        // One reference for each recorded usage keeps it alive until release has handed its CPUs
        // back.
        u->get_ref("StepResources::holdCpus");
        h.usages.push_back(u);
    }
    h.cores = cores;
}

// Counts the recorded usage objects, not the CPUs within them.
int StepResources::heldCpuUsages(const string& machine, const string& stepId) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = cpus_.find(Key{machine.c_str(), "", stepId.c_str()});
    return it == cpus_.end() ? 0 : static_cast<int>(it->second.usages.size());
}

// Answers the tasks on the machine's starters, not the smaller number counted on the run class.
int StepResources::heldStarters(const string& machine, const string& stepId) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = starters_.find(Key{machine.c_str(), "", stepId.c_str()});
    return it == starters_.end() ? 0 : it->second.tasks;
}

// An empty machine name asks for the step's floating units, as these are filed under it.
uint64_t StepResources::held(const string& machine, const string& resource, const string& stepId) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = held_.find(Key{machine.c_str(), resource.c_str(), stepId.c_str()});
    return it == held_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------- real charge

void StepResources::chargeReal(cmStep* step) {
    const char* const fn = "void StepResources::chargeReal(cmStep*)";
    if (!step) return;
    const bool dstg = isDstg(step);
    const bool exclusive = notShared(step);
    // The machines in the order the nodes name them, each once.
    std::vector<cmMachine*> machines;
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        for (int j = 0; node && j < node->machineCount(); ++j) {
            cmMachine* m = machineOf(node->usage(j));
            if (!m) continue;
            bool seen = false;
            for (cmMachine* k : machines) seen = seen || k == m;
            if (!seen) machines.push_back(m);
        }
    }
    int total = 0;
    // Each machine is locked once and unlocked before the next, so two machine locks are never
    // held together here.
    for (cmMachine* m : machines) {
        m->lockMachine(fn);
        // Requirements left from an earlier placement test would otherwise be charged along with
        // this step's.
        resetRequirements(*m);
        bool cpus = false;
        RunClassRec* rc = step->classRec ? m->get_runclass(step->classRec) : nullptr;
        for (int i = 0; i < step->nodeCount(); ++i) {
            Node* node = step->node(i);
            for (int j = 0; node && j < node->machineCount(); ++j) {
                // The nodes are walked again for each machine, so that a machine named by several
                // nodes gets all its entries within one lock and one charge.
                if (machineOf(node->usage(j)) != m) continue;
                const int n = tasksOn(node, node->usage(j));
                m->steps_running.increaseRequirement(1);
                (dstg ? m->dstg_initiator_usage : m->initiator_usage).increaseRequirement(n);
                if (rc) rc->count.increaseRequirement(n);
                // The room left is tested before adding, because an int sum past INT32_MAX would
                // be undefined.
                total = total > INT32_MAX - n ? INT32_MAX : total + n;
                // Consumables change the real amounts at once and are recorded for the step; the
                // counts above are only requirements until the call after the loop applies them.
                consume(m, node, n, step->id());
                // The tasks' CPUs, where the startd has reported (else at
                // its first report).
                if (!node->usage(j)->cpuUsages().empty()) {
                    cpus = true;
                    if (m->flagIsSet(cmMachine::STARTD_SEEN))
                        MachineResources::requireCpus(*m, *node->usage(j),
                                                      step->stepVars().rsetReq().pcoreReq(), true);
                }
            }
        }
        // Exclusive use is a mark, not a count: it rises to 1 at most.
        if (exclusive && m->exclusive_usage.getReal() < 1)
            m->exclusive_usage.increaseRequirement(1);
        // Applies everything gathered for this machine in one go, so it must follow the loop and
        // the exclusive mark and come before the resets below.
        m->decreaseRealResourcesByRequirements(cmMachine::MACHINE_EXEC);
        // Windows are taken where the startd has reported; elsewhere the
        // machine keeps the step until its first report.
        if (m->flagIsSet(cmMachine::STARTD_SEEN)) {
            // A Preempted step gives them back with the rest of its charge.
            step->chargeRecoveredWindows(m, true);
        } else if ((step->adapterReqCount() > 0 || cpus) && !listsUnaccounted(m, step)) {
            // The list holds a reference of its own, taken before the step is inserted, so the
            // step cannot vanish while the machine still lists it.
            step->get_ref(fn);
            m->unaccounted_recovery_steps.insert_last(step);
        }
        // The requirements have now been applied; left standing, they would count against the next
        // placement considered on this machine.
        m->steps_running.resetRequirement();
        m->initiator_usage.resetRequirement();
        m->dstg_initiator_usage.resetRequirement();
        m->exclusive_usage.resetRequirement();
        if (rc) rc->count.resetRequirement();
        MachineResources::resetCpuRequirements(*m);
        m->unlockMachine(fn);
    }
    // Reached with no execution machine locked, so a machine that both runs and schedules the step
    // is simply locked a second time in turn.
    if (cmMachine* s = step->scheddMachine) {
        s->lockMachine(fn);
        s->scheduled_jobs.resetRequirement();
        s->scheduled_jobs.increaseRequirement(1);
        s->decreaseRealResourcesByRequirements(cmMachine::MACHINE_SCHEDD);
        s->scheduled_jobs.resetRequirement();
        s->unlockMachine(fn);
    }
    // Each record the step has counts one more running step and the tasks summed over all
    // machines: 4 tasks on each of two machines add 8.
    if (ClassRec* c = step->classRec) {
        c->steps_running.increaseReal(1);
        c->cur_total_tasks.increaseReal(total);
    }
    if (UserRec* u = step->userRec) {
        u->steps_running.increaseReal(1);
        u->cur_total_tasks.increaseReal(total);
    }
    if (GroupRec* g = step->groupRec) {
        g->steps_running.increaseReal(1);
        g->cur_total_tasks.increaseReal(total);
    }
    if (AuxClassRec* cu = step->classUserRec) {
        cu->steps_running.increaseReal(1);
        cu->cur_total_tasks.increaseReal(total);
    }
    setRealResources(step, true);
}
