// The machine's resource roles: how the ledger's three moves of a pending
// demand (give back to the virtual spaces, take from them, take from the
// real amount) reach a machine as an execution machine, as the step's schedd
// or as a machine of a reservation, and how the free starters of its run
// classes and the scheduler's idle-machine count follow its task counts.
#include "cm/resources/MachineResources.h"

#include "cm/records/ClassRec.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/cmCpuManager.h"
#include "cm/resources/cmMcmManager.h"
#include "cm/resources/cmPCoreManager.h"
#include "model/CpuUsage.h"
#include "model/NodeMachineUsage.h"
#include "model/RSetReq.h"
#include "model/Node.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/Step.h"
#include "model/Task.h"
#include "util/Vector.h"

namespace {

// Turns the pending requirements held in a machine's counters into use, or use back into room. The
// role operations of cmMachine each choose a Move, moveRole picks the counters of the role, and
// for an execution machine moveExecution compares free starters before and after so that run
// classes and the idle count can follow. decreaseRequirementsOnResources and requireCpus change
// the pending amounts, so they belong before the move that should see them. takeCpus and
// giveBackCpus shift real CPUs directly from a list of usages. The remaining functions derive a
// step's per-task amounts and test them against a consumable resource.
enum class Move { GiveBackVirtual, TakeVirtual, TakeReal };

// No amount is passed: the counter moves by its own pending requirement, which must be in place
// before the call.
void apply(ResourceAmount<int>& a, Move how) {
    switch (how) {
        case Move::GiveBackVirtual:
            a.increaseVirtualResourcesByRequirements();
            break;
        case Move::TakeVirtual:
            a.decreaseVirtualResourcesByRequirements();
            break;
        case Move::TakeReal:
            a.decreaseRealResourcesByRequirements();
            break;
    }
}

// The instants a move touches, as indexes: -1 is the real value. The two
// virtual moves span current..last; the real one the real value and 0..last.
std::vector<int> spanOf(Move how) {
    // With current 2 and last 4, a virtual move yields 2, 3, 4 and the real one -1, 0, 1, 2, 3, 4.
    // The position in this list, not the instant, indexes the before and after vectors of
    // moveExecution.
    VirtualSpaces& vs = virtual_spaces();
    std::vector<int> out;
    if (how == Move::TakeReal) {
        out.push_back(-1);
        for (int v = 0; v <= vs.last(); ++v) out.push_back(v);
    } else {
        for (int v = vs.current(); v <= vs.last(); ++v) out.push_back(v);
    }
    return out;
}

// Appends by writing one past the end, which relies on this Vector growing on subscript; a
// std::vector would not.
void push(Vector<int>& v, int x) {
    v[v.size()] = x;
}

int valueAt(const ResourceAmount<int>& a, int instant) {
    return instant < 0 ? a.getReal() : a.getVirtual(instant);
}

// The difference is taken in 64 bits and clamped to the int range. It may be negative: a maximum
// of 4 with 6 in use gives -2, so overuse stays visible to the run classes.
int freeAt(int max, const ResourceAmount<int>& used, int instant) {
    int64_t f = static_cast<int64_t>(max) - valueAt(used, instant);
    if (f > INT32_MAX) return INT32_MAX;
    if (f < INT32_MIN) return INT32_MIN;
    return static_cast<int>(f);
}

// Both vectors hold free starters in the order of spanOf, so entry 0 is the real value for
// TakeReal and the current space for the virtual moves.
void runClassMove(RunClassRec* rc, Move how, const Vector<int>& before, const Vector<int>& after) {
    switch (how) {
        case Move::GiveBackVirtual:
            rc->increaseVirtualResourcesByRequirements(before, after);
            break;
        case Move::TakeVirtual:
            rc->decreaseVirtualResourcesByRequirements(before, after);
            break;
        case Move::TakeReal:
            rc->decreaseRealResourcesByRequirements(before, after);
            break;
    }
}

// May be null, in which case moveExecution leaves the idle count alone.
ResourceAmount<int>* idleMachines() {
    return RecordChanges::tell().idleMachines();
}

// The required CPUs of the machine's managers, moved as the counts are.
void moveCpus(cmMachine& m, Move how) {
    // A machine that never reported processors has no managers, nothing to move.
    if (!m.hasCpuManager()) return;
    cmCpuManager* cpu = cmCpuManager::of(&m);
    cmMcmManager* mcm = m.hasMcmManager() ? cmMcmManager::of(&m) : nullptr;
    cmPCoreManager* cores = m.hasPCoreManager() ? cmPCoreManager::of(&m) : nullptr;
    switch (how) {
        case Move::GiveBackVirtual:
            if (cpu) cpu->increaseVirtualResourcesByRequirements();
            if (mcm) mcm->increaseVirtualResourcesByRequirements();
            if (cores) cores->increaseVirtualResourcesByRequirements();
            break;
        case Move::TakeVirtual:
            if (cpu) cpu->decreaseVirtualResourcesByRequirements();
            if (mcm) mcm->decreaseVirtualResourcesByRequirements();
            if (cores) cores->decreaseVirtualResourcesByRequirements();
            break;
        case Move::TakeReal:
            // Until the startd reports, its first report charges them.
            if (!m.flagIsSet(cmMachine::STARTD_SEEN)) break;
            if (cpu) cpu->decreaseRealResourcesByRequirements();
            if (mcm) mcm->decreaseRealResourcesByRequirements();
            if (cores) cores->decreaseRealResourcesByRequirements();
            break;
    }
}

// The order of the steps matters: the free starters must be read on both sides of the starter
// counters' move, since run classes and the idle count work from that difference and the counters
// keep no earlier value.
void moveExecution(cmMachine& m, Move how) {
    const bool decreasing = how != Move::GiveBackVirtual;
    moveCpus(m, how);
    // 1.
    apply(m.steps_running, how);
    // Exclusive use is booked here when taking and released after the starters when giving back.
    // The two conditions exclude each other, so it moves once per call.
    if (decreasing) apply(m.exclusive_usage, how);
    // 2. to 4.
    const std::vector<int> span = spanOf(how);
    Vector<int> before(0, 5), after(0, 5), dBefore(0, 5), dAfter(0, 5);
    // The same span serves both readings, so entry k of before and of after describe the same
    // instant.
    for (int i : span) {
        push(before, freeAt(m.max_starters, m.initiator_usage, i));
        push(dBefore, freeAt(m.max_dstg_starters, m.dstg_initiator_usage, i));
    }
    apply(m.initiator_usage, how);
    apply(m.dstg_initiator_usage, how);
    for (int i : span) {
        push(after, freeAt(m.max_starters, m.initiator_usage, i));
        push(dAfter, freeAt(m.max_dstg_starters, m.dstg_initiator_usage, i));
    }
    // 5.
    if (!decreasing) apply(m.exclusive_usage, how);
    // 6.
    for (RunClassRec* rc = m.runclasses.locate_first(); rc; rc = m.runclasses.locate_next()) {
        // Data stage classes follow the data stage starters and the others the ordinary ones. A
        // run class without a class record counts as ordinary.
        const bool dstg = rc->class_rec && rc->class_rec->is_data_stage;
        runClassMove(rc, how, dstg ? dBefore : before, dstg ? dAfter : after);
    }
    // 7. Idle: every starter free.
    ResourceAmount<int>* idle = idleMachines();
    if (!idle) return;
    for (size_t k = 0; k < span.size(); ++k) {
        const int j = static_cast<int>(k);
        // Free starters equal to the maximum means that none is in use. With max_starters 4, going
        // from 0 to 2 in use turns 4 free into 2 and the machine stops being idle; going from 1 to
        // 3 changes nothing, as it was not idle before. Data stage starters play no part.
        const bool wasIdle = before[j] == m.max_starters;
        const bool isIdle = after[j] == m.max_starters;
        const int v = span[k];
        if (how == Move::GiveBackVirtual) {
            // Adjusts one space at a time, because the machine may become idle in one space and
            // stay busy in another.
            if (!wasIdle && isIdle) idle->increaseVirtual(1, v, v);
        } else if (wasIdle && !isIdle) {
            // The real value is lowered by itself here; the virtual spaces have their own entries
            // later in the span.
            if (v < 0)
                idle->decreaseReal(1, -1);
            else
                idle->decreaseVirtual(1, v, v);
        }
    }
}

// The schedd and reservation roles move a single counter, with no effect on starters, run classes,
// CPUs or the idle count.
void moveRole(cmMachine& m, cmMachine::_cm_machine_type role, Move how) {
    switch (role) {
        case cmMachine::MACHINE_EXEC:
            moveExecution(m, how);
            break;
        case cmMachine::MACHINE_SCHEDD:
            apply(m.scheduled_jobs, how);
            break;
        case cmMachine::MACHINE_RESERVATION:
            apply(m.reservation_usage, how);
            break;
    }
}

}  // namespace

void cmMachine::increaseVirtualResourcesByRequirements(_cm_machine_type role) {
    moveRole(*this, role, Move::GiveBackVirtual);
}

void cmMachine::decreaseVirtualResourcesByRequirements(_cm_machine_type role) {
    moveRole(*this, role, Move::TakeVirtual);
}

void cmMachine::decreaseRealResourcesByRequirements(_cm_machine_type role) {
    moveRole(*this, role, Move::TakeReal);
}

// Lowers pending requirements and leaves the use itself untouched. The schedd and reservation
// roles give up one unit whatever the task counts; the execution role also gives up its tasks, its
// data stage tasks and, if asked, the exclusive claim.
void cmMachine::decreaseRequirementsOnResources(_cm_machine_type role, cmStep* step, int tasks,
                                                int exclusive, cmStep* other, int dstgTasks) {
    switch (role) {
        case MACHINE_SCHEDD:
            scheduled_jobs.decreaseRequirement(1);
            return;
        case MACHINE_RESERVATION:
            // The guard keeps the pending amount from going below zero when no reservation is
            // pending; the exclusive claim below is guarded in the same way.
            if (reservation_usage.getAmountRequirement() > 0)
                reservation_usage.decreaseRequirement(1);
            return;
        case MACHINE_EXEC:
            break;
        default:
            return;
    }
    steps_running.decreaseRequirement(1);
    initiator_usage.decreaseRequirement(tasks);
    dstg_initiator_usage.decreaseRequirement(dstgTasks);
    if (exclusive != 0 && exclusive_usage.getAmountRequirement() >= 1)
        exclusive_usage.decreaseRequirement(1);
    // The run class is touched only when both steps are given and share one class record. The
    // counters above have already been lowered by then, whatever this test says.
    if (!other || !step || !other->classRec || other->classRec != step->classRec) return;
    RunClassRec* rc = get_runclass(other->classRec);
    if (!rc) return;
    const bool dstg =
        rc->class_rec && rc->class_rec->is_data_stage && step->classRec->is_data_stage;
    // One of the two task counts is used, never their sum. With 8 tasks and 2 data stage tasks, a
    // data stage class gives up 2 and another class 8.
    rc->count.decreaseRequirement(dstg ? dstgTasks : tasks);
}

// ---------------------------------------------------------------- CPUs

void MachineResources::resetCpuRequirements(QwMachine& m) {
    // Managers are made on first use: a machine without processors has none.
    if (m.hasCpuManager())
        if (cmCpuManager* cpu = cmCpuManager::of(&m)) cpu->initializeRequirementsOnResources();
    if (m.hasMcmManager())
        if (cmMcmManager* mcm = cmMcmManager::of(&m)) mcm->initializeRequirementsOnResources();
    if (m.hasPCoreManager())
        if (cmPCoreManager* cores = cmPCoreManager::of(&m)) cores->initializeRequirementsOnResources();
}

// Changes the pending CPUs that moveCpus later applies. To undo an addition, pass the same usages
// and the same core request with add false, since the core manager takes both into account.
void MachineResources::requireCpus(QwMachine& m, const NodeMachineUsage& usage,
                                   const PCoreReq& req, bool add) {
    // Leaving early also keeps the lookups below from making managers for a machine when there are
    // no CPUs to count.
    if (usage.cpuUsages().empty()) return;
    cmCpuManager* cpu = cmCpuManager::of(&m);
    cmMcmManager* mcm = cmMcmManager::of(&m);
    // The core manager is looked up only if the machine already has one; the CPU and MCM managers
    // are looked up without that test because there are CPUs to book.
    cmPCoreManager* cores = m.hasPCoreManager() ? cmPCoreManager::of(&m) : nullptr;
    for (CpuUsage* u : usage.cpuUsages()) {
        if (add) {
            if (cpu) cpu->increaseRequirementsOnResources(u);
            if (mcm) mcm->increaseRequirementsOnResources(u);
            if (cores) cores->increaseRequirementsOnResources(u, req);
        } else {
            if (cpu) cpu->decreaseRequirementsOnResources(u);
            if (mcm) mcm->decreaseRequirementsOnResources(u);
            if (cores) cores->decreaseRequirementsOnResources(u, req);
        }
    }
}

void MachineResources::takeCpus(QwMachine& m, const NodeMachineUsage& usage, const PCoreReq& req) {
    takeCpus(m, usage.cpuUsages(), req);
}

void MachineResources::giveBackCpus(QwMachine& m, const NodeMachineUsage& usage,
                                    const PCoreReq& req) {
    giveBackCpus(m, usage.cpuUsages(), req);
}

namespace {

// The usages' CPUs taken from (take) or given back to the machine's CPU,
// MCM and core managers' real resources.
void moveRealCpus(QwMachine& m, const std::vector<CpuUsage*>& usages, const PCoreReq& req,
                  bool take) {
    // As in requireCpus, an empty list must not cause managers to be made.
    if (usages.empty()) return;
    cmCpuManager* cpu = cmCpuManager::of(&m);
    cmMcmManager* mcm = cmMcmManager::of(&m);
    cmPCoreManager* cores = m.hasPCoreManager() ? cmPCoreManager::of(&m) : nullptr;
    // The managers that exist all get the same usage, so their views of the CPUs stay in
    // agreement. Skipping one would leave it counting CPUs as free that another counts as used.
    for (CpuUsage* u : usages) {
        if (take) {
            if (cpu) cpu->decreaseRealResources(u);
            if (mcm) mcm->decreaseRealResources(u);
            if (cores) cores->decreaseRealResources(u, req);
        } else {
            if (cpu) cpu->increaseRealResources(u);
            if (mcm) mcm->increaseRealResources(u);
            if (cores) cores->increaseRealResources(u, req);
        }
    }
}

}  // namespace

void MachineResources::takeCpus(QwMachine& m, const std::vector<CpuUsage*>& usages,
                                const PCoreReq& req) {
    moveRealCpus(m, usages, req, true);
}

void MachineResources::giveBackCpus(QwMachine& m, const std::vector<CpuUsage*>& usages,
                                    const PCoreReq& req) {
    moveRealCpus(m, usages, req, false);
}

// ---------------------------------------------------------------- consumables

std::map<std::string, int64_t> MachineResources::perTaskAmounts(const Node* node) {
    // emplace keeps the first amount stored for a name, so the order of the loops decides. If the
    // node asks 2 of a resource and a task asks 5, the result is 2; without the node's entry, the
    // first task naming it wins. Amounts of different tasks are not added up.
    std::map<std::string, int64_t> out;
    if (!node) return out;
    for (int i = 0; i < node->resourceReqCount(); ++i)
        if (QwResourceReq* r = node->resourceReq(i)) out.emplace(r->name().c_str(), r->amount());
    for (int t = 0; t < node->tasksCount(); ++t) {
        Task* task = node->task(t);
        for (int i = 0; task && i < task->resourceReqCount(); ++i)
            if (QwResourceReq* r = task->resourceReq(i))
                out.emplace(r->name().c_str(), r->amount());
    }
    return out;
}

// Contributes zero to the sum in test_schedule_with_requirements.
int64_t MachineResources::amountUsedByStep(const QwResource&, Step*) {
    return 0;
}

int64_t MachineResources::amountUsedByTask(const QwResource& resource, Step* step) {
    if (!step) return 0;
    for (int i = 0; i < step->nodeCount(); ++i) {
        // The map is rebuilt for each node until one names the resource. If the first such node
        // asks 2 and a later one 5, the answer is 2, and an entry with amount 0 also ends the
        // search.
        auto amounts = perTaskAmounts(step->node(i));
        auto it = amounts.find(resource.name().c_str());
        if (it != amounts.end()) return it->second;
    }
    return 0;
}

bool MachineResources::test_schedule_with_requirements(QwResource& resource, Step* step,
                                                       int tasks) {
    QwResource::Amount& a = resource.usage(0);
    const unsigned long used = a.getVirtual();
    const unsigned long total = resource.initial();
    // Both values are unsigned, so subtracting a use above the total would wrap to a huge free
    // amount; the test makes it zero instead.
    const unsigned long freeUnits = used > total ? 0UL : total - used;
    // The requirement is a signed amount; the sum is taken in 128 bits so
    // that no product or sum of large amounts wraps into a pass.
    __int128 need = static_cast<__int128>(static_cast<long>(a.getAmountRequirement())) +
                    amountUsedByStep(resource, step) +
                    static_cast<__int128>(tasks) * amountUsedByTask(resource, step);
    // An exact fit passes. With total 100, 70 in use, 10 pending and 5 per task, 4 tasks need 30
    // of the 30 free and pass, while 5 tasks need 35 and fail. When the resource is overused, a
    // need of zero still passes.
    return static_cast<__int128>(freeUnits) - need >= 0;
}
