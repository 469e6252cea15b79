// The virtual resource ledger: the requirement counters, the charges over
// the current range of virtual spaces and in real terms, the extra charge
// of a starting step, and the machine locks and marks they use.
#include "cm/timeline/PreemptResourcesTracker.h"

#include <cinttypes>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/resources/MachineResources.h"
#include "cm/resources/cmCpuManager.h"
#include "cm/resources/cmMcmManager.h"
#include "cm/resources/cmPCoreManager.h"
#include "cm/resources/StepResources.h"
#include "cm/timeline/KestraneLedger.h"
#include "cm/timeline/StepContainers.h"
#include "cm/timeline/TimelineServices.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/VirtualSpaces.h"

namespace {

constexpr uint64_t kTrace = 0x40000000000ULL;
constexpr uint64_t kBackfill = 0x100000;
constexpr uint64_t kRecovery = 0x20000;

// The names a walk has passed, each once. Most walks meet one machine or a
// few, and one record of each kind: a short list searched in order serves
// them without the allocations of a table, which every move of a step on
// the timeline would otherwise pay; a long walk goes over to a hash set.
class Keys {
  public:
    bool insertFirst(const string& key) {
        const std::string_view k(key.c_str(), static_cast<size_t>(key.length()));
        if (set_.empty()) {
            for (size_t i = 0; i < count_; ++i)
                if (few_[i] == k) return false;
            if (count_ < few_.size()) {
                few_[count_++] = k;
                return true;
            }
            set_.insert(few_.begin(), few_.end());
        }
        return set_.emplace(k).second;
    }

  private:
    std::array<std::string, 8> few_;
    size_t count_ = 0;
    std::unordered_set<std::string> set_;
};

// Puts key into the set; true when it was new.
bool firstVisit(Keys& keys, const string& key) {
    return keys.insertFirst(key);
}

bool scaleAcrossMain() {
    TimelineServices* s = TimelineServices::get();
    return s && s->scaleAcrossMain();
}

bool counted(int method) {
    return method == PreemptResourcesTracker::SUSPEND ||
           method == PreemptResourcesTracker::TERMINATE;
}

cmMachine* machineOf(NodeMachineUsage* usage) {
    return usage ? dynamic_cast<cmMachine*>(usage->machine()) : nullptr;
}

// Each node's machine entries in order; a null machine ends that node's.
template <class Fn>
void forEachEntry(cmStep* step, Fn fn) {
    for (int i = 0; step && i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        if (!node) break;
        for (int j = 0; j < node->machineCount(); ++j) {
            NodeMachineUsage* usage = node->usage(j);
            cmMachine* m = machineOf(usage);
            if (!m) break;
            fn(node, usage, m);
        }
    }
}

// The step's machines in node order, each once.
std::vector<cmMachine*> distinctMachines(cmStep* step) {
    std::vector<cmMachine*> out;
    Keys seen;
    forEachEntry(step, [&](Node*, NodeMachineUsage*, cmMachine* m) {
        if (firstVisit(seen, m->name())) out.push_back(m);
    });
    return out;
}

bool coscheduled(cmStep* step) {
    return step && step->stepVars().flag(StepVars::COSCHEDULED);
}

// The coscheduled steps of the step's job (live: the central manager's
// walk, which skips finished steps; else the library's, which takes all),
// or the step alone.
std::vector<cmStep*> stepsOf(cmStep* step, bool coschedule, bool live) {
    std::vector<cmStep*> out;
    cmJob* job = step ? step->job() : nullptr;
    if (!coschedule || !coscheduled(step) || !job) {
        if (step) out.push_back(step);
        return out;
    }
    UiLink<Step>* cursor = nullptr;
    Step* s = live ? job->getFirstCoscheduleStep(cursor) : job->Job::getFirstCoscheduleStep(cursor);
    for (; s; s = live ? job->getNextCoscheduleStep(cursor) : job->Job::getNextCoscheduleStep(cursor))
        if (auto* c = dynamic_cast<cmStep*>(s)) out.push_back(c);
    if (out.empty()) out.push_back(step);
    return out;
}

void forEachResource(cmMachine* m, void (*fn)(QwResource::Amount&)) {
    for (QwResource* r : m->resources().records())
        if (r) fn(r->usage());
}

void forEachFloating(void (*fn)(QwResource::Amount&)) {
    for (QwResource* r : ClusterResources::floating().records())
        if (r) fn(r->usage());
}

void giveBack(QwResource::Amount& a) {
    a.increaseVirtualResourcesByRequirements();
}
void take(QwResource::Amount& a) {
    a.decreaseVirtualResourcesByRequirements();
}
void clearRequirement(QwResource::Amount& a) {
    a.resetRequirement();
}

int saturatedAdd(int a, int b) {
    int r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT32_MAX : INT32_MIN;
    return r;
}

// Runs the consumable counter over the node's own requests (machine only,
// once) and each task's (machine, else the cluster, n times).
void countConsumables(cmMachine* m, Node* node, int n, bool increase) {
    ConsumableInventory::StepResources once(ConsumableInventory::StepResources::MACHINE_ONLY, m,
                                            &ClusterResources::floating(), 1, increase);
    for (int r = 0; r < node->resourceReqCount(); ++r) once(node->resourceReq(r));
    if (n <= 0) return;
    ConsumableInventory::StepResources perTask(
        ConsumableInventory::StepResources::MACHINE_THEN_CLUSTER, m, &ClusterResources::floating(),
        n, increase);
    for (int t = 0; t < node->tasksCount(); ++t) {
        Task* task = node->task(t);
        for (int r = 0; task && r < task->resourceReqCount(); ++r) perTask(task->resourceReq(r));
    }
}

// The first node's tasks' requests against the cluster's floating
// resources, |T| times (the scale-across main cluster).
void countScaleAcross(cmStep* step, int total, bool increase) {
    Node* node = step->nodeCount() > 0 ? step->node(0) : nullptr;
    if (!node || total == 0) return;
    const int times = total < 0 ? -total : total;
    ConsumableInventory::StepResources c(ConsumableInventory::StepResources::CLUSTER_ONLY, nullptr,
                                         &ClusterResources::floating(), times,
                                         total > 0 ? increase : !increase);
    for (int t = 0; t < node->tasksCount(); ++t) {
        Task* task = node->task(t);
        for (int r = 0; task && r < task->resourceReqCount(); ++r) c(task->resourceReq(r));
    }
}

int scaleAcrossTasks(cmStep* step) {
    return step->scaleAcrossData ? step->scaleAcrossData->totalTasks : 0;
}

void lockTraced(cmMachine* m, const char* fn) {
    Semaphore& lock = m->recordLock();
    if (dprintf_flag_is_set(dbg::LOCKING)) {
        SemState st = lock.state();
        dprintfx(dbg::LOCKING,
                 "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared "
                 "locks\n",
                 fn, "cm_machine", st.text, st.shared);
    }
    lock.p();
    if (dprintf_flag_is_set(dbg::LOCKING)) {
        SemState st = lock.state();
        dprintfx(dbg::LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", fn,
                 "cm_machine", st.text, st.shared);
    }
}

void unlockTraced(cmMachine* m, const char* fn) {
    Semaphore& lock = m->recordLock();
    if (dprintf_flag_is_set(dbg::LOCKING)) {
        SemState st = lock.state();
        dprintfx(dbg::LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
                 fn, "cm_machine", st.text, st.shared);
    }
    lock.v();
}

using Method = PreemptResourcesTracker::_backfill_preempt_method;

// One virtual pass (give back or take) over the pending requirements.
void virtualPass(cmStep* step, int increment, bool coschedule, bool increase) {
    Keys machines, users, groups, classUsers, classes, schedds;
    const bool main = scaleAcrossMain();
    const auto role = cmMachine::MACHINE_EXEC;
    for (cmStep* s : stepsOf(step, coschedule, !increase)) {
        if (!main) {
            forEachEntry(s, [&](Node*, NodeMachineUsage*, cmMachine* m) {
                if (!firstVisit(machines, m->name())) return;
                if (increase) {
                    m->increaseVirtualResourcesByRequirements(role);
                    m->virtual_preempted = m->virtual_preempted.value() + increment;
                    forEachResource(m, giveBack);
                } else {
                    m->decreaseVirtualResourcesByRequirements(role);
                    m->virtual_preempted = m->virtual_preempted.value() - increment;
                    forEachResource(m, take);
                }
            });
        }
        auto both = [increase](ResourceAmount<int>& a, ResourceAmount<int>& b) {
            if (increase) {
                a.increaseVirtualResourcesByRequirements();
                b.increaseVirtualResourcesByRequirements();
            } else {
                a.decreaseVirtualResourcesByRequirements();
                b.decreaseVirtualResourcesByRequirements();
            }
        };
        if (UserRec* u = s->userRec; u && firstVisit(users, u->name))
            both(u->steps_running, u->cur_total_tasks);
        if (GroupRec* g = s->groupRec; g && firstVisit(groups, g->name))
            both(g->steps_running, g->cur_total_tasks);
        if (AuxClassRec* cu = s->classUserRec) {
            string key = string(s->classRec ? s->classRec->name : "") + ":" +
                         string(s->userRec ? s->userRec->name : "");
            if (firstVisit(classUsers, key)) both(cu->steps_running, cu->cur_total_tasks);
        }
        if (ClassRec* c = s->classRec; c && firstVisit(classes, c->name)) {
            both(c->steps_running, c->cur_total_tasks);
            if (main) {
                if (increase)
                    c->num_init_avail.increaseVirtualResourcesByRequirements();
                else
                    c->num_init_avail.decreaseVirtualResourcesByRequirements();
            }
        }
        if (cmMachine* sm = s->scheddMachine; sm && firstVisit(schedds, sm->name())) {
            if (increase)
                sm->increaseVirtualResourcesByRequirements(cmMachine::MACHINE_SCHEDD);
            else
                sm->decreaseVirtualResourcesByRequirements(cmMachine::MACHINE_SCHEDD);
        }
        if (TopDog* dog = s->topDog) {
            if (increase)
                dog->usage.increaseVirtualResourcesByRequirements();
            else
                dog->usage.decreaseVirtualResourcesByRequirements();
        }
        ks_ledger::virtualPass(s, increase);
    }
    forEachFloating(increase ? giveBack : take);
}

void fillRequirements(const std::vector<cmStep*>& steps, int method) {
    for (cmStep* s : steps) PreemptResourcesTracker::initializeRequirementsOnResources(s, method);
    for (cmStep* s : steps) PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
}

template <class Fn>
void withStepRead(cmStep* step, const char* fn, Fn body) {
    if (!step) {
        dprintfx(dbg::LOCKING, "%s: Attempt to lock null Step shared at line %d\n", fn, __LINE__);
        return;
    }
    // The lock's value is read for the traces only (it takes the lock's mutex).
    const bool traced = Printer::defPrinter().shows(dbg::LOCKING);
    if (traced)
        dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn,
                 __LINE__, step->id().c_str(), step->recordLock().value());
    step->recordLock().pr();
    if (traced)
        dprintfx(dbg::LOCKING, "%s: Got Step read lock, value = %d\n", fn,
                 step->recordLock().value());
    body();
    if (traced)
        dprintfx(dbg::LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, __LINE__,
                 step->id().c_str(), step->recordLock().value());
    step->recordLock().v();
}

template <class Fn>
void withExtraLocks(StartingCMStepContainer* c, cmStep* locked, Fn body) {
    cmStep* step = c ? c->step : nullptr;
    const bool own = step != locked;
    if (own) cmStep::writeLock(step, "void StartingCMStepContainer::lock_step(cmStep*)", __LINE__);
    if (!step) return;
    c->lock_p_steps(locked);
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    {
        ks_ledger::LockedMachine ks("void StartingCMStepContainer::lock_step(cmStep*)");
        body();
    }
    PreemptResourcesTracker::unlockMachinesOf(step);
    c->unlock_p_steps(locked);
    if (own) cmStep::unlock(step, "void StartingCMStepContainer::unlock_step(cmStep*)", __LINE__);
}

}  // namespace

// ---------------------------------------------------------------- vocabulary

const char* PreemptResourcesTracker::toString(int method) {
    switch (method) {
        case SUSPEND:
            return "SUSPEND";
        case TERMINATE:
            return "TERMINATE";
        case ASSIGN_STEP:
            return "ASSIGN_STEP";
        case ASSIGN_SUSPENDED_STEP:
            return "ASSIGN_SUSPENDED_STEP";
        default:
            return "UNDEFINED";
    }
}

string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<int>& amount, int padded) {
    const char* first = padded == 1 ? "%2d" : "%d";
    const char* next = padded == 1 ? ", %2d" : ",%d";
    char buf[32];
    std::snprintf(buf, sizeof buf, first, amount.getReal());
    string out(buf);
    const int n = amount.virtualSpaceSet()->count();
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, next, amount.getVirtual(i));
        out += buf;
    }
    return out;
}

string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<unsigned long>& amount) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%2lld", static_cast<long long>(amount.getReal()));
    string out(buf);
    const int n = amount.virtualSpaceSet()->count();
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, ", %2lld", static_cast<long long>(amount.getVirtual(i)));
        out += buf;
    }
    return out;
}

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int& v) {
    const char* const fn =
        "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const "
        "int&)";
    dprintfx(kTrace, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
    TimelineServices* s = TimelineServices::get();
    if (s) {
        s->forEachUser([&](UserRec& u) {
            u.steps_running.resetVirtual(v);
            u.cur_total_tasks.resetVirtual(v);
            for (AuxClassRec* cu = u.uclasses.locate_first(); cu; cu = u.uclasses.locate_next()) {
                cu->steps_running.resetVirtual(v);
                cu->cur_total_tasks.resetVirtual(v);
            }
        });
        s->forEachGroup([&](GroupRec& g) {
            g.steps_running.resetVirtual(v);
            g.cur_total_tasks.resetVirtual(v);
        });
        s->forEachClass([&](ClassRec& c) {
            c.steps_running.resetVirtual(v);
            c.num_init_avail.resetVirtual(v);
            c.num_node_avail.resetVirtual(v);
            c.cur_total_tasks.resetVirtual(v);
        });
        auto counters = [&](cmMachine& m) {
            m.steps_running.resetVirtual(v);
            m.initiator_usage.resetVirtual(v);
            m.dstg_initiator_usage.resetVirtual(v);
            m.exclusive_usage.resetVirtual(v);
            m.scheduled_jobs.resetVirtual(v);
            m.reservation_usage.resetVirtual(v);
        };
        s->forEachServerMachine([&](cmMachine& m) {
            m.lockMachine(fn);
            counters(m);
            for (RunClassRec* rc = m.runclasses.locate_first(); rc; rc = m.runclasses.locate_next())
                rc->count.resetVirtual(v);
            for (QwResource* r : m.resources().records())
                if (r) r->usage().resetVirtual(v);
            if (m.hasCpuManager())
                if (cmCpuManager* cpu = cmCpuManager::of(&m)) cpu->initializeVirtualResources(v);
            if (m.hasMcmManager())
                if (cmMcmManager* mcm = cmMcmManager::of(&m)) mcm->initializeVirtualResources(v);
            if (m.hasPCoreManager())
                if (cmPCoreManager* cores = cmPCoreManager::of(&m))
                    cores->initializeVirtualResources(v);
            m.unlockMachine(fn);
        });
        s->forEachCloudMachine([&](cmMachine& m) {
            m.lockMachine(fn);
            counters(m);
            m.unlockMachine(fn);
        });
        if (ResourceAmount<int>* own = s->schedulerAmount()) own->resetVirtual(v);
    }
    for (QwResource* r : ClusterResources::floating().records())
        if (r) r->usage().resetVirtual(v);
    if (s) {
        SimpleVector<ResourceAllocation*>& list = s->resourceAllocations();
        for (int i = 0; i < list.size(); ++i)
            if (auto* dog = dynamic_cast<TopDog*>(list[i])) dog->usage.resetVirtual(v);
    }
    ks_ledger::openVirtualSpace(v);
    dprintfx(kTrace, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}

// ---------------------------------------------------------------- requirements

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, int) {
    dprintfx(kTrace, "initializeRequirementsOnResources: Entered\n");
    if (!step) return;
    if (UserRec* u = step->userRec) {
        u->steps_running.resetRequirement();
        u->cur_total_tasks.resetRequirement();
    }
    if (GroupRec* g = step->groupRec) {
        g->steps_running.resetRequirement();
        g->cur_total_tasks.resetRequirement();
    }
    if (AuxClassRec* cu = step->classUserRec) {
        cu->steps_running.resetRequirement();
        cu->cur_total_tasks.resetRequirement();
    }
    if (ClassRec* c = step->classRec) {
        c->steps_running.resetRequirement();
        c->num_init_avail.resetRequirement();
        c->num_node_avail.resetRequirement();
        c->cur_total_tasks.resetRequirement();
    }
    if (cmMachine* sm = step->scheddMachine) sm->scheduled_jobs.resetRequirement();
    if (!scaleAcrossMain()) {
        forEachEntry(step, [](Node*, NodeMachineUsage*, cmMachine* m) {
            m->steps_running.resetRequirement();
            m->initiator_usage.resetRequirement();
            m->dstg_initiator_usage.resetRequirement();
            m->exclusive_usage.resetRequirement();
            for (RunClassRec* rc = m->runclasses.locate_first(); rc; rc = m->runclasses.locate_next())
                rc->count.resetRequirement();
            forEachResource(m, clearRequirement);
            MachineResources::resetCpuRequirements(*m);
        });
    }
    forEachFloating(clearRequirement);
    if (TopDog* dog = step->topDog) dog->usage.resetRequirement();
    ks_ledger::initializeRequirements(step);
    dprintfx(kTrace, "initializeRequirementsOnResources: Exiting\n");
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, int method) {
    dprintfx(kTrace, "increaseRequirementsOnResourcesBy: Entered\n");
    if (!step) return;
    const bool exclusive = StepResources::notShared(step);
    const bool isCounted = counted(method);
    const bool dstgClass = step->classRec && step->classRec->is_data_stage;
    const bool dstgFlags =
        step->stepVars().flag(StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND);
    int total = 0;
    if (scaleAcrossMain()) {
        total = scaleAcrossTasks(step);
        countScaleAcross(step, total, true);
    } else {
        forEachEntry(step, [&](Node* node, NodeMachineUsage* usage, cmMachine* m) {
            const int n = StepResources::tasksOn(node, usage);
            total = saturatedAdd(total, n);
            m->steps_running.increaseRequirement(1);
            if (dstgClass) {
                m->dstg_initiator_usage.increaseRequirement(n);
            } else {
                m->initiator_usage.increaseRequirement(n);
            }
            if (exclusive && m->exclusive_usage.getAmountRequirement() < 1)
                m->exclusive_usage.increaseRequirement(1);
            if (step->classRec) {
                if (RunClassRec* rc = m->get_runclass(step->classRec))
                    rc->count.increaseRequirement(!dstgClass || dstgFlags ? n : 0);
            }
            countConsumables(m, node, n, true);
            MachineResources::requireCpus(*m, *usage, step->stepVars().rsetReq().pcoreReq(), true);
        });
    }
    const int one = isCounted ? 1 : 0;
    if (UserRec* u = step->userRec) {
        u->steps_running.increaseRequirement(one);
        u->cur_total_tasks.increaseRequirement(total);
    }
    if (GroupRec* g = step->groupRec) {
        g->steps_running.increaseRequirement(one);
        g->cur_total_tasks.increaseRequirement(total);
    }
    if (AuxClassRec* cu = step->classUserRec) {
        cu->steps_running.increaseRequirement(1);
        cu->cur_total_tasks.increaseRequirement(total);
    }
    if (ClassRec* c = step->classRec) {
        c->steps_running.increaseRequirement(one);
        c->cur_total_tasks.increaseRequirement(total);
        if (scaleAcrossMain()) c->num_init_avail.increaseRequirement(total);
    }
    if (isCounted)
        if (cmMachine* sm = step->scheddMachine) sm->scheduled_jobs.increaseRequirement(1);
    if (TopDog* dog = step->topDog) dog->usage.increaseRequirement(1);
    ks_ledger::increaseRequirements(step);
    dprintfx(kTrace, "increaseRequirementsOnResourcesBy: Exiting\n");
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* step, int) {
    dprintfx(kTrace, "decreaseRequirementsOnResourcesBy: Entered\n");
    if (!step) return;
    const int exclusive = StepResources::notShared(step) ? 1 : 0;
    const bool dstgClass = step->classRec && step->classRec->is_data_stage;
    int total = 0;
    if (scaleAcrossMain()) {
        total = scaleAcrossTasks(step);
        countScaleAcross(step, total, false);
    } else {
        forEachEntry(step, [&](Node* node, NodeMachineUsage* usage, cmMachine* m) {
            const int n = StepResources::tasksOn(node, usage);
            total = saturatedAdd(total, n);
            m->decreaseRequirementsOnResources(cmMachine::MACHINE_EXEC, step, dstgClass ? 0 : n,
                                               exclusive, step, dstgClass ? n : 0);
            countConsumables(m, node, n, false);
            MachineResources::requireCpus(*m, *usage, step->stepVars().rsetReq().pcoreReq(), false);
        });
    }
    if (UserRec* u = step->userRec) {
        u->steps_running.decreaseRequirement(1);
        u->cur_total_tasks.decreaseRequirement(total);
    }
    if (GroupRec* g = step->groupRec) {
        g->steps_running.decreaseRequirement(1);
        g->cur_total_tasks.decreaseRequirement(total);
    }
    if (AuxClassRec* cu = step->classUserRec) {
        cu->steps_running.decreaseRequirement(1);
        cu->cur_total_tasks.decreaseRequirement(total);
    }
    if (ClassRec* c = step->classRec) {
        c->steps_running.decreaseRequirement(1);
        c->cur_total_tasks.decreaseRequirement(total);
        if (scaleAcrossMain()) c->num_init_avail.decreaseRequirement(total);
    }
    if (cmMachine* sm = step->scheddMachine)
        sm->decreaseRequirementsOnResources(cmMachine::MACHINE_SCHEDD, step, 0, 0, nullptr, 0);
    ks_ledger::decreaseRequirements(step);
    dprintfx(kTrace, "decreaseRequirementsOnResourcesBy: Exiting\n");
}

// ---------------------------------------------------------------- charges

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, int,
                                                                     int increment,
                                                                     bool coschedule) {
    dprintfx(kTrace, "increaseVirtualResourcesByRequirements: Entered\n");
    virtualPass(step, increment, coschedule, true);
    dprintfx(kTrace, "increaseVirtualResourcesByRequirements: Exiting\n");
}

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, int,
                                                                     int increment,
                                                                     bool coschedule) {
    dprintfx(kTrace, "decreaseVirtualResourcesByRequirements: Entered\n");
    virtualPass(step, increment, coschedule, false);
    dprintfx(kTrace, "decreaseVirtualResourcesByRequirements: Exiting\n");
}

void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* step, int method) {
    dprintfx(kTrace, "decreaseRealResourcesByRequirements: Entered\n");
    if (!step) return;
    const string id = step->id();
    const bool main = scaleAcrossMain();
    // A machine that two nodes name carries the sum of both entries in its
    // requirements: it is charged once.
    Keys machines;
    // A step that still holds its windows (suspended with them) is not
    // charged them twice.
    const bool takeWindows = !step->windowsHeld;
    forEachEntry(step, [&](Node*, NodeMachineUsage*, cmMachine* m) {
        if (method == ASSIGN_STEP) m->setFlag(cmMachine::ASSIGNED);
        if (main) return;
        if (!firstVisit(machines, m->name())) return;
        m->decreaseRealResourcesByRequirements(cmMachine::MACHINE_EXEC);
        for (QwResource* r : m->resources().records()) {
            const unsigned long req = r ? r->usage().getAmountRequirement() : 0;
            if (req != 0) StepResources::consumeUnits(m, r, req, id);
        }
        if (takeWindows && m->flagIsSet(cmMachine::STARTD_SEEN))
            step->chargeRecoveredWindows(m, true);
        if (!m->flagIsSet(cmMachine::STARTD_SEEN)) {
            // The processors and adapters are charged when the startd first
            // reports; until then the machine keeps the step.
            dprintfx(kRecovery, "Adding step %s to unaccounted_recovery_steps_list.\n",
                     id.c_str());
            step->get_ref("void PreemptResourcesTracker::decreaseRealResourcesByRequirements()");
            m->unaccounted_recovery_steps.insert_last(step);
        }
    });
    step->windowsHeld = 1;
    auto real = [](ResourceAmount<int>& a) { a.decreaseRealResourcesByRequirements(); };
    if (UserRec* u = step->userRec) {
        real(u->steps_running);
        real(u->cur_total_tasks);
    }
    if (GroupRec* g = step->groupRec) {
        real(g->steps_running);
        real(g->cur_total_tasks);
    }
    if (AuxClassRec* cu = step->classUserRec) {
        real(cu->steps_running);
        real(cu->cur_total_tasks);
    }
    if (ClassRec* c = step->classRec) {
        real(c->steps_running);
        real(c->cur_total_tasks);
        if (main) real(c->num_init_avail);
    }
    if (method != ASSIGN_STEP && method != ASSIGN_SUSPENDED_STEP)
        if (cmMachine* sm = step->scheddMachine)
            sm->decreaseRealResourcesByRequirements(cmMachine::MACHINE_SCHEDD);
    for (QwResource* r : ClusterResources::floating().records()) {
        const unsigned long req = r ? r->usage().getAmountRequirement() : 0;
        if (req != 0) StepResources::consumeUnits(nullptr, r, req, id);
    }
    ks_ledger::realCharge(step);
    StepResources::setRealResources(step, true);
    dprintfx(kTrace, "decreaseRealResourcesByRequirements: Exiting\n");
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, int method,
                                                         bool coschedule) {
    VirtualSpaces& vs = virtual_spaces();
    dprintfx(kBackfill, "BF PR: VR -V%d..%d(%s by %s)\n", vs.current(), vs.last(),
             step ? step->id().c_str() : "", toString(method));
    if (!step || vs.last() < vs.current()) return;
    fillRequirements(stepsOf(step, coschedule, true), method);
    decreaseVirtualResourcesByRequirements(step, method, vs.current() == 0 ? 1 : 0, coschedule);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, int method,
                                                         bool coschedule) {
    VirtualSpaces& vs = virtual_spaces();
    dprintfx(kBackfill, "BF PR: VR +V%d..%d(%s by %s)\n", vs.current(), vs.last(),
             step ? step->id().c_str() : "", toString(method));
    if (!step || vs.last() < vs.current()) return;
    fillRequirements(stepsOf(step, coschedule, true), method);
    increaseVirtualResourcesByRequirements(step, method, vs.current() == 0 ? 1 : 0, coschedule);
}

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, int method) {
    dprintfx(kBackfill, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces().last(),
             step ? step->id().c_str() : "", toString(method));
    if (!step) return;
    initializeRequirementsOnResources(step, method);
    increaseRequirementsOnResourcesBy(step, method);
    decreaseRealResourcesByRequirements(step, method);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c,
                                                              int method) {
    VirtualSpaces& vs = virtual_spaces();
    cmStep* step = c ? c->step : nullptr;
    dprintfx(kBackfill, "BF PR: VR -eV%d..%d(%s by %s)\n", vs.current(), vs.last(),
             step ? step->id().c_str() : "", toString(method));
    if (!step || vs.last() < vs.current()) return;
    fillRequirements(stepsOf(step, true, true), method);
    for (PreemptPendingPosition p : c->directDependencies)
        decreaseRequirementsOnResourcesBy((*p)->step, (*p)->getPreemptMethod());
    decreaseVirtualResourcesByRequirements(step, method, 0, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c,
                                                              int method) {
    VirtualSpaces& vs = virtual_spaces();
    cmStep* step = c ? c->step : nullptr;
    dprintfx(kBackfill, "BF PR: VR +eV%d..%d(%s by %s)\n", vs.current(), vs.last(),
             step ? step->id().c_str() : "", toString(method));
    if (!step || vs.last() < vs.current()) return;
    fillRequirements(stepsOf(step, true, false), method);
    for (PreemptPendingPosition p : c->directDependencies)
        decreaseRequirementsOnResourcesBy((*p)->step, (*p)->getPreemptMethod());
    increaseVirtualResourcesByRequirements(step, method, 0, true);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
    if (c) increaseVirtualResourcesByExtra(c, c->preemptMethod);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer* c) {
    if (c) decreaseVirtualResourcesByExtra(c, c->preemptMethod);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, int method) {
    const char* const fn =
        "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep*, "
        "_backfill_preempt_method)";
    withStepRead(step, fn, [&] {
        lockMachinesOf(step, nullptr, false);
        {
            ks_ledger::LockedMachine ks(fn);
            increaseVirtualResourcesBy(step, method, false);
        }
        unlockMachinesOf(step);
    });
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, int method) {
    const char* const fn =
        "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep*, "
        "_backfill_preempt_method)";
    withStepRead(step, fn, [&] {
        lockMachinesOf(step, nullptr, false);
        {
            ks_ledger::LockedMachine ks(fn);
            decreaseVirtualResourcesBy(step, method, false);
        }
        unlockMachinesOf(step);
    });
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer* c, int method, cmStep* locked) {
    withExtraLocks(c, locked, [&] { increaseVirtualResourcesByExtra(c, method); });
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer* c, int method, cmStep* locked) {
    withExtraLocks(c, locked, [&] { decreaseVirtualResourcesByExtra(c, method); });
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer* c, cmStep* locked) {
    if (c) increaseVirtualResourcesWithLockingByExtra(c, c->preemptMethod, locked);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer* c, cmStep* locked) {
    if (c) decreaseVirtualResourcesWithLockingByExtra(c, c->preemptMethod, locked);
}

// ---------------------------------------------------------------- locks and marks

void PreemptResourcesTracker::lockMachinesOf(cmStep* step, MachineLockTable* table,
                                             bool coschedule) {
    const char* const fn =
        "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, Hashtable<string, "
        "cmMachine*>*, bool)";
    if (coschedule && !table) return;
    // Without the caller's table the machines locked are only told apart.
    Keys own;
    for (cmStep* s : stepsOf(step, coschedule, false)) {
        forEachEntry(s, [&](Node*, NodeMachineUsage*, cmMachine* m) {
            if (table ? table->contains(m->name()) : !own.insertFirst(m->name())) return;
            lockTraced(m, fn);
            if (table) table->insert(m->name(), m);
        });
    }
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep* step) {
    const char* const fn = "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)";
    for (cmMachine* m : distinctMachines(step)) unlockTraced(m, fn);
}

void PreemptResourcesTracker::unlockMachinesOf(MachineLockTable& table) {
    const char* const fn =
        "static void PreemptResourcesTracker::unlockMachinesOf(Hashtable<string, cmMachine*>&)";
    for (auto it = table.begin(); it != table.end(); ++it)
        if (it.value()) unlockTraced(it.value(), fn);
}

void PreemptResourcesTracker::lockMachinesOf(SimpleVector<cmMachine*>& machines) {
    const char* const fn =
        "static void PreemptResourcesTracker::lockMachinesOf(SimpleVector<cmMachine*>&)";
    for (int i = 0; i < machines.size(); ++i)
        if (machines[i]) lockTraced(machines[i], fn);
}

void PreemptResourcesTracker::unlockMachinesOf(SimpleVector<cmMachine*>& machines) {
    const char* const fn =
        "static void PreemptResourcesTracker::unlockMachinesOf(SimpleVector<cmMachine*>&)";
    for (int i = 0; i < machines.size(); ++i)
        if (machines[i]) unlockTraced(machines[i], fn);
}

void PreemptResourcesTracker::markMachinesOf(cmStep* step) {
    forEachEntry(step, [](Node*, NodeMachineUsage*, cmMachine* m) { m->preempt_mark = 1; });
}

void PreemptResourcesTracker::unmarkMachinesOf(cmStep* step) {
    forEachEntry(step, [](Node*, NodeMachineUsage*, cmMachine* m) { m->preempt_mark = 0; });
}
