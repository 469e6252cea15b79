// cmStep: counting a step in the usage counters of its machines, its class,
// user and group, its schedd and its consumable resources (increment_count),
// giving the counts back when it leaves the active queues
// (decrement_count), and the placement kept for its job start.
//
// Under the backfill scheduler the ledger charges a recovered step's real
// amounts (StepResources::chargeReal) and decrement_count releases only a
// step that was charged; under the other schedulers increment_count charges
// every machine counter itself.
#include <algorithm>
#include <map>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/RecordState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/StepMachineUsages.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/MachineResources.h"
#include "cm/resources/StepResources.h"
#include "cm/resources/SwitchWindows.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/Task.h"
#include "thread/Clock.h"
#include "util/Vector.h"

namespace {

constexpr uint64_t kRealDecision = 0x8000;
constexpr uint64_t kRecoveryLog = 0x20000;
constexpr uint64_t kDispatchLog = 0x100000;
constexpr uint64_t kConsumableLog = 0x400100000ULL;

cmMachine* machineOf(NodeMachineUsage* usage) {
    return usage ? dynamic_cast<cmMachine*>(usage->machine()) : nullptr;
}

bool preemptedState(int state) {
    return state == Step::PREEMPTED || state == Step::PREEMPT_PENDING;
}

// The negotiation counts each machine it gives a step once in the machine's
// steps and in the step's run class there (cm::assign_step), without the
// charge mark; a step that gives those machines back lowers both again.
// Never below 0: a count that was not raised is not taken.
void releaseAssignedCounts(cmStep* self, cmMachine* m, const char* fn) {
    RunClassRec* rc = self->classRec ? m->runclasses.locate_value(self->classRec->name) : nullptr;
    if (rc && rc->count.getReal() > 0) rc->count.decreaseReal(1);
    if (m->steps_running.getReal() > 0) m->steps_running.decreaseReal(1);
    dprintfx(kDispatchLog,
             "%s: step %s gives back machine %s: runclass_rec->count=%d "
             "steps_running=%d\n",
             fn, self->id().c_str(), m->name().c_str(), rc ? rc->count.getReal() : 0,
             m->steps_running.getReal());
}

bool holdsMachines(int state) {
    return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
           state == Step::RESUME_PENDING;
}

void lockMachineTraced(cmMachine* m, const char* fn) {
    dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
    m->lockMachine(fn);
    dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
}

void unlockMachineTraced(cmMachine* m, const char* fn) {
    m->unlockMachine(fn);
    dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
}

[[noreturn]] void runClassMissing(cmStep* step, cmMachine* m) {
    QW_FATAL("Server run class record not found for class %s on machine %s, for step %s",
             step->classRec && step->classRec->name ? step->classRec->name : "", m->name().c_str(),
             step->id().c_str());
}

// The step leaves the machine's step index, and the machine's list of step
// ids is rebuilt from what the index still holds (machine lock held).
void leaveStepIndex(cmMachine* m, cmStep* step) {
    if (!m->machine_steps.locate_value(step)) return;
    m->machine_steps.delete_element();
    m->set_step_list(nullptr);
    for (cmStep* s = m->machine_steps.locate_first(); s; s = m->machine_steps.locate_next())
        m->append_step(s->id());
}

// Takes the step off the machine's recovery lists (machine lock held):
// whether it was on the unaccounted list, and how many references the lists
// held, for the caller to release once the lock is given up.
bool leaveRecoveryLists(cmMachine* m, cmStep* step, int& references) {
    UiLink<cmStep>* cur = nullptr;
    bool unaccounted = false;
    for (cmStep* s = m->unaccounted_recovery_steps.next(cur); s;
         s = m->unaccounted_recovery_steps.next(cur))
        unaccounted = unaccounted || s == step;
    if (!unaccounted) return false;
    cur = nullptr;
    if (m->preemption_recovery_steps.delete_elem(step, cur)) {
        dprintfx(kRecoveryLog, "Removing step %s from preemption_recovery_steps_list.\n",
                 step->id().c_str());
        ++references;
    }
    cur = nullptr;
    dprintfx(kRecoveryLog, "Removing step %s from unaccounted_recovery_steps_list.\n",
             step->id().c_str());
    if (m->unaccounted_recovery_steps.delete_elem(step, cur)) ++references;
    return true;
}

// The windows of a step that holds them without a charge of its counts,
// given back node entry by node entry, except where the machine still lists
// the step as unaccounted (it took none there).
void releaseHeldWindows(cmStep* self, const char* fn) {
    for (int i = 0; i < self->nodeCount(); ++i) {
        Node* nd = self->node(i);
        for (int j = 0; nd && j < nd->machineCount(); ++j) {
            NodeMachineUsage* usage = nd->usage(j);
            cmMachine* m = machineOf(usage);
            if (!m) continue;
            lockMachineTraced(m, fn);
            bool unaccounted = false;
            UiLink<cmStep>* cur = nullptr;
            for (cmStep* s = m->unaccounted_recovery_steps.next(cur); s;
                 s = m->unaccounted_recovery_steps.next(cur))
                unaccounted = unaccounted || s == self;
            if (!unaccounted) self->releaseNetwork(m, StepResources::tasksOn(nd, usage), false);
            unlockMachineTraced(m, fn);
        }
    }
}

void logTotals(cmStep* step, bool withClassUser) {
    const int c = step->classRec ? step->classRec->cur_total_tasks.getReal() : 0;
    const int u = step->userRec ? step->userRec->cur_total_tasks.getReal() : 0;
    const int g = step->groupRec ? step->groupRec->cur_total_tasks.getReal() : 0;
    if (withClassUser) {
        const int cu = step->classUserRec ? step->classUserRec->cur_total_tasks.getReal() : 0;
        dprintfx(kDispatchLog,
                 "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d "
                 "group=%d\n",
                 step->id().c_str(), c, u, cu, g);
    } else {
        dprintfx(kDispatchLog,
                 "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n",
                 step->id().c_str(), c, u, g);
    }
}

// The steps this one preempted pass to its own preemptor when it ends (or
// are freed with an empty name), and it leaves its preemptor's list. The
// Queues lock keeps the lists of the steps involved still.
void handOverPreempted(cmStep* self) {
    const char* const label = "void cmStep::decrement_count()";
    BTreeManager<cmStep, string>& steps = RecordState::the().global_steppath;
    string key = self->preemptingStepId();
    cmStep* preemptor = key.empty() ? nullptr : steps.find_r(&key);
    string heir;
    bool left = false;
    if (preemptor) {
        Vector<string>& list = preemptor->preemptedSteps;
        for (int i = 0; i < list.size(); ++i) {
            if (list[i] != self->id()) continue;
            const int last = list.size() - 1;
            if (i != last) list[i] = list[last];
            list.resize(last);
            heir = preemptor->id();
            left = true;
            break;
        }
    }
    Vector<string>& mine = self->preemptedSteps;
    for (int i = 0; i < mine.size(); ++i) {
        string id = mine[i];
        if (cmStep* victim = steps.find_r(&id)) {
            // One that ran again and was preempted by another step since
            // is that step's now.
            if (victim->preemptingStepId() == self->id()) victim->setPreemptingStepId(heir);
            victim->rel_ref(label);
        }
    }
    if (left && mine.size() > 0) {
        Vector<string>& theirs = preemptor->preemptedSteps;
        for (int i = 0; i < mine.size(); ++i) theirs[theirs.size()] = mine[i];
        mine.resize(0);
    }
    if (preemptor) {
        if (preemptor->preemptedSteps.size() == 0) preemptor->preemptDependencyMark = 0;
        preemptor->rel_ref(label);
    }
}

// The preemption links at the end of a step.
void endPreemptionLinks(cmStep* self) {
    if (self->windowAccountingMark) handOverPreempted(self);
    self->preemptDependencyMark = 0;
    self->windowAccountingMark = 1;
}

}  // namespace

// ---------------------------------------------------------------- increment

void cmStep::increment_count() {
    const char* const fn = "void cmStep::increment_count()";
    dprintfx(dbg::ALWAYS, "BF PR: increment_count(%s)\n", id().c_str());
    if (!run_mach || runMachCapacity <= 0) return;
    if (runMachCount > 0 && run_mach[0]) return;

    // 2. The assigned machines: the step's machines in node order, each once.
    std::vector<Machine*> list = machineList();
    int n = 0;
    for (Machine* machine : list) {
        if (n >= runMachCapacity) break;
        if (auto* m = dynamic_cast<cmMachine*>(machine)) run_mach[n++] = m;
    }
    runMachCount = n;
    primaryMachine = n > 0 ? run_mach[0] : nullptr;
    if (n == 0) return;

    const int st = state();
    if (schedulerIs(scheduler_type::BACKFILL)) {
        // 3. The ledger charges the whole demand, step counts included (a
        // Kestrane step's partition with it).
        StepResources::chargeReal(this);
        if (jobType() == JOB_KESTRANE && ksPartition()) ksHoldsResources = 1;
        // A Preempted step holds none of it; its release takes its step
        // counts too, so they are not taken back a second time below.
        if (st == Step::PREEMPTED) preempt_used_resources();
        if (st != Step::PREEMPT_PENDING && st != Step::PREEMPTED) {
            // The state queues count the step's running steps themselves.
            if (classRec) classRec->steps_running.decreaseReal(1);
            if (userRec) userRec->steps_running.decreaseReal(1);
            if (groupRec) groupRec->steps_running.decreaseReal(1);
            if (cmMachine* s = scheddMachine) {
                s->lockMachine(fn);
                s->scheduled_jobs.decreaseReal(1);
                s->unlockMachine(fn);
            }
        }
    } else {
        // 4.
        dprintfx(dbg::ALWAYS, "BF PR: node_count = %d\n", nodeCount());
        const bool dstg = StepResources::isDstg(this);
        const bool exclusive = StepResources::notShared(this);
        for_each_machine_usage(this, [&](Node* nd, NodeMachineUsage* usage, cmMachine* m) {
            lockMachineTraced(m, fn);
            dprintfx(dbg::ALWAYS, "BF PR: increment_count(%s) machine=%s\n", id().c_str(),
                     m->name().c_str());
            RunClassRec* rc = nullptr;
            if (classRec) {
                rc = m->get_runclass(classRec);
                if (!rc) runClassMissing(this, m);
            }
            const int tasks = StepResources::tasksOn(nd, usage);
            if (holdsMachines(st)) {
                if (exclusive) m->exclusive_usage.setReal(1);
                dprintfx(kDispatchLog,
                         "Increment_count:step %s initiator count is %d, on machine %s, "
                         "exclusive use is %d\n",
                         id().c_str(), tasks, m->name().c_str(), m->exclusive_usage.getReal());
                if (groupRec) groupRec->cur_total_tasks.increaseReal(tasks);
                if (classRec) classRec->cur_total_tasks.increaseReal(tasks);
                if (userRec) userRec->cur_total_tasks.increaseReal(tasks);
                totalTasksCounted = 1;
                logTotals(this, false);
                if (rc) rc->count.increaseReal(tasks);
                (dstg ? m->dstg_initiator_usage : m->initiator_usage).increaseReal(tasks);
                m->steps_running.increaseReal(1);
                StepResources::setRealResources(this, true);
            }
            StepResources::consume(m, nd, tasks, id());
            if (m->flagIsSet(cmMachine::STARTD_SEEN)) {
                dprintfx(dbg::ALWAYS, "startd already updated, decreasing resources.\n");
                MachineResources::takeCpus(*m, *usage, stepVars().rsetReq().pcoreReq());
                if (adapterReqCount() > 0 &&
                    (st != Step::PREEMPTED || SwitchWindows::preemptionSupport() == 3)) {
                    dprintfx(dbg::ALWAYS,
                             "Increment_count:step %s uses adapters, adapterReqCount is %d  \n",
                             id().c_str(), adapterReqCount());
                    allocateWindows(m, tasks);
                }
            } else {
                dprintfx(kRecoveryLog, "Adding step %s to unaccounted_recovery_steps_list.\n",
                         id().c_str());
                get_ref(fn);
                m->unaccounted_recovery_steps.insert_last(this);
            }
            dprintfx(kConsumableLog, "CONS %s: Resources decreased on machine %s for step %s\n", fn,
                     m->name().c_str(), id().c_str());
            unlockMachineTraced(m, fn);
        });
    }

    // 5. The end times, from the dispatch time the schedd reported.
    const int64_t d = dispatchTime();
    dprintfx(kDispatchLog, "step %s reconstructed dispatch time is %lld\n", id().c_str(),
             static_cast<long long>(d));
    const int64_t base = addTime(addTime(d, endTimeAdjustments[0]), endTimeAdjustments[1]);
    const int64_t hard = stepVars().hardWallClockLimit();
    dprintfx(kDispatchLog, "Step %s hard limit is %lld\n", id().c_str(),
             static_cast<long long>(hard));
    if (hard >= 0) {
        expected_end_time = addTime(base, hard);
        firstEndTime = expected_end_time;
        dprintfx(kDispatchLog, "step %s reconstructed end time is %lld\n", id().c_str(),
                 static_cast<long long>(expected_end_time));
    }
    const int64_t soft = stepVars().softWallClockLimit();
    dprintfx(kDispatchLog, "Step %s soft limit is %lld\n", id().c_str(),
             static_cast<long long>(soft));
    if (soft >= 0) {
        soft_limit_end_time = addTime(base, soft);
        dprintfx(kDispatchLog, "step %s reconstructed soft limit is %lld\n", id().c_str(),
                 static_cast<long long>(soft_limit_end_time));
        if (Clock::now() >= soft_limit_end_time) softLimitPassed = 1;
    }
    RecordChanges::tell().stepCounted(this);
}

// ---------------------------------------------------------------- decrement

void cmStep::decrement_count() {
    const char* const fn = "void cmStep::decrement_count()";
    const bool bf = schedulerIs(scheduler_type::BACKFILL);
    const int held = run_mach ? std::min(runMachCount, runMachCapacity) : 0;

    // Machines not visited node by node (all of them when nothing is given
    // back, else those of the assigned array the nodes no longer name) still
    // drop the step from their index and lists and take back its consumable
    // units, which are recorded per step.
    std::vector<cmMachine*> visited;
    // Machines the negotiation gave the step (hold-and-defer): counted per
    // machine without the charge mark.
    const bool assignedCounts = !bf && schedulerIs(scheduler_type::HOLD_AND_DEFER) &&
                                !StepResources::hasRealResources(this) &&
                                !preemptedState(state()) && !preemptedState(previousState());
    auto leaveUnvisited = [&](bool nodesToo) {
        std::vector<cmMachine*> rest;
        for (int i = 0; i < held; ++i) rest.push_back(run_mach[i]);
        for (int i = 0; nodesToo && i < nodeCount(); ++i) {
            Node* nd = node(i);
            for (int j = 0; nd && j < nd->machineCount(); ++j)
                rest.push_back(machineOf(nd->usage(j)));
        }
        for (cmMachine* m : rest) {
            if (!m || std::find(visited.begin(), visited.end(), m) != visited.end()) continue;
            visited.push_back(m);
            int refs = 0;
            lockMachineTraced(m, fn);
            leaveStepIndex(m, this);
            leaveRecoveryLists(m, this, refs);
            if (assignedCounts && std::find(run_mach, run_mach + held, m) != run_mach + held)
                releaseAssignedCounts(this, m, fn);
            StepResources::release(m, id());
            unlockMachineTraced(m, fn);
            while (refs-- > 0) rel_ref(fn);
        }
    };
    auto clearDispatchData = [&]() {
        for (int i = 0; i < held; ++i) run_mach[i] = nullptr;
        usedResourcesPreempted = 0;
        windowsHeld = 0;
        dprintfx(kDispatchLog, "cmStep::decrement_count: step %s clear network usage.\n",
                 id().c_str());
        networkUsages.clear();
    };

    // Only a step whose counts were charged gives counts back, whichever
    // scheduler placed it: the ledger and increment_count mark the charge.
    if (!StepResources::hasRealResources(this)) {
        dprintfx(kRealDecision, "%s: Step %s does not consume real resources. No action taken.\n",
                 fn, id().c_str());
        // Nothing was charged, so no count is given back; but windows the
        // step took (a suspended step that kept them) go back, and the
        // placement goes, or the step would keep machines it does not hold
        // and a later filing as running would not count it.
        if (windowsHeld) releaseHeldWindows(this, fn);
        leaveUnvisited(true);
        totalTasksCounted = 0;
        // Outside the backfill scheduler the step's links end with it all
        // the same.
        if (!bf) endPreemptionLinks(this);
        clearDispatchData();
        return;
    }
    dprintfx(kRealDecision,
             "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", fn,
             id().c_str());
    StepResources::setRealResources(this, false);
    ksHoldsResources = 0;
    // A preempted step gave its charge back with its preemption and lost the
    // mark then (preempt_used_resources); a charged step gives back all.

    // 4. Node by node, machine by machine.
    const bool dstg = StepResources::isDstg(this);
    const bool exclusive = StepResources::notShared(this);
    for_each_machine_usage(this, [&](Node* nd, NodeMachineUsage* usage, cmMachine* m) {
        if (std::find(visited.begin(), visited.end(), m) == visited.end()) visited.push_back(m);
        int refs = 0;
        lockMachineTraced(m, fn);
        leaveStepIndex(m, this);
        const int tasks = StepResources::tasksOn(nd, usage);
        RunClassRec* rc = classRec ? m->runclasses.locate_value(classRec->name) : nullptr;
        if (rc)
            rc->count.decreaseReal(tasks);
        else if (classRec)
            // Charged steps keep their run class alive (a record in
            // use is never dropped); say so rather than end the
            // daemon over a count.
            dprintfx(dbg::ALWAYS,
                     "Server run class record not found for class %s on machine %s, for "
                     "step %s\n",
                     classRec->name, m->name().c_str(), id().c_str());
        (dstg ? m->dstg_initiator_usage : m->initiator_usage).decreaseReal(tasks);
        m->steps_running.decreaseReal(1);
        dprintfx(kDispatchLog,
                 "%s: after decrement on machine %s, runclass_rec->count=%d "
                 "tasks_running=%d steps_running=%d\n",
                 id().c_str(), m->name().c_str(), rc ? rc->count.getReal() : 0,
                 (dstg ? m->dstg_initiator_usage : m->initiator_usage).getReal(),
                 m->steps_running.getReal());
        if (exclusive) m->exclusive_usage.setReal(0);
        dprintfx(kDispatchLog, "%s: machine %s: exclusive use is %d\n", id().c_str(),
                 m->name().c_str(), m->exclusive_usage.getReal());
        // A step never charged here (its startd had not reported) has no
        // processors or windows to give back.
        if (!leaveRecoveryLists(m, this, refs)) {
            MachineResources::giveBackCpus(*m, *usage, stepVars().rsetReq().pcoreReq());
            releaseNetwork(m, tasks, false);
        }
        if (bf || totalTasksCounted) {
            if (groupRec) groupRec->cur_total_tasks.decreaseReal(tasks);
            if (classRec) classRec->cur_total_tasks.decreaseReal(tasks);
            if (userRec) userRec->cur_total_tasks.decreaseReal(tasks);
            if (bf && classUserRec) classUserRec->cur_total_tasks.decreaseReal(tasks);
            logTotals(this, true);
        }
        StepResources::release(m, id());
        dprintfx(kConsumableLog,
                 "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", fn,
                 id().c_str(), stateName(state()), 0);
        unlockMachineTraced(m, fn);
        while (refs-- > 0) rel_ref(fn);
    });
    totalTasksCounted = 0;
    leaveUnvisited(false);
    // The cluster's floating units the ledger's real charge recorded.
    StepResources::releaseFloating(id());

    // 5. and 6.
    endPreemptionLinks(this);
    if (bf && classUserRec) classUserRec->steps_running.decreaseReal(1);
    // 8.
    clearDispatchData();
    // 9.
    if (ksPartition()) ksPartition(nullptr);
}

// ---------------------------------------------------------------- preemption

namespace {

// The task whose consumable requirements a preemption log lists: a parallel
// step's first task that is not its master, another step's master task.
Task* listedTask(cmStep* s) {
    if (s->jobType() != Step::JOB_PARALLEL) return s->masterTask();
    for (int i = 0; i < s->nodeCount(); ++i) {
        Node* nd = s->node(i);
        for (int j = 0; nd && j < nd->tasksCount(); ++j)
            if (nd->task(j)->kind() != 1) return nd->task(j);
    }
    return nullptr;
}

const char* nameOr(const char* name) {
    return name ? name : "";
}

}  // namespace

void cmStep::log_preempted_resources() {
    const char* sid = id().c_str();
    std::multimap<std::string, int> tasksByMachine;
    std::vector<cmMachine*> order;
    int total = 0;
    for_each_machine_usage(this, [&](Node* nd, NodeMachineUsage* usage, cmMachine* m) {
        const int n = StepResources::tasksOn(nd, usage);
        tasksByMachine.emplace(m->name().str(), n);
        total = total > INT32_MAX - n ? INT32_MAX : total + n;
        if (std::find(order.begin(), order.end(), m) == order.end()) order.push_back(m);
    });
    const char* user = userRec ? nameOr(userRec->name) : "";
    const char* cls = classRec ? nameOr(classRec->name) : "";
    dprintfx(kDispatchLog, "PMPT LOG: %s RELEASE %d step(s) scheduled in schedd machine %s\n", sid,
             1, scheddMachine ? scheddMachine->name().c_str() : "");
    dprintfx(kDispatchLog,
             "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user record (%s)\n", sid, 1,
             total, user);
    dprintfx(kDispatchLog,
             "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in group record (%s)\n", sid,
             1, total, groupRec ? nameOr(groupRec->name) : "");
    dprintfx(kDispatchLog,
             "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user class record (%s, "
             "%s)\n",
             sid, 1, total, user, cls);
    dprintfx(kDispatchLog,
             "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in class record (%s)\n", sid,
             1, total, cls);
    if (Task* t = listedTask(this)) {
        dprintfx(kDispatchLog, "PMPT LOG: %s PREEMPTED, consumable resources released\n", sid);
        std::string text;
        for (int i = 0; i < t->resourceReqCount(); ++i) {
            QwResourceReq* r = t->resourceReq(i);
            text += r->name().str() + "(" + std::to_string(static_cast<int64_t>(total) * r->amount()) +
                    ") ";
        }
        dprintfx(kDispatchLog, "PMPT LOG: %s RELEASE %s\n", sid, text.c_str());
    }
    for (cmMachine* m : order) {
        const std::string name = m->name().str();
        int onMachine = 0;
        auto [from, to] = tasksByMachine.equal_range(name);
        for (auto it = from; it != to; ++it) onMachine += it->second;
        dprintfx(kDispatchLog, "PMPT LOG: %s RELEASE resources in MACHINE %s\n", sid, name.c_str());
        dprintfx(kDispatchLog,
                 "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in MACHINE %s\n", sid, 1,
                 onMachine, name.c_str());
        for (const QwNetworkUsage& u : networkUsages)
            dprintfx(kDispatchLog, "PMPT LOG: %s RELEASE Network %llu in MACHINE %s\n", sid,
                     static_cast<unsigned long long>(u.network_id), name.c_str());
    }
}

void cmStep::preempt_used_resources() {
    const char* const fn = "void cmStep::preempt_used_resources()";
    const bool bf = schedulerIs(scheduler_type::BACKFILL);
    // A step whose charge is already given back (or never was) has nothing
    // to give up: a second report of its preemption changes no count.
    if (!StepResources::hasRealResources(this)) {
        dprintfx(kRealDecision, "%s: Step %s holds no real resources. No action taken.\n", fn,
                 id().c_str());
        usedResourcesPreempted = 1;
        return;
    }
    dprintfx(kDispatchLog, "CONS %s: Release preemptable resources on %s\n", fn, id().c_str());
    const bool dstg = StepResources::isDstg(this);
    const bool exclusive = StepResources::notShared(this);
    const bool tasksCounted = bf || totalTasksCounted;
    int total = 0;
    std::vector<cmMachine*> visited;
    for_each_machine_usage(this, [&](Node* nd, NodeMachineUsage* usage, cmMachine* m) {
        const int n = StepResources::tasksOn(nd, usage);
        total = total > INT32_MAX - n ? INT32_MAX : total + n;
        int refs = 0;
        lockMachineTraced(m, fn);
        RunClassRec* rc = classRec ? m->runclasses.locate_value(classRec->name) : nullptr;
        if (rc) rc->count.decreaseReal(n);
        (dstg ? m->dstg_initiator_usage : m->initiator_usage).decreaseReal(n);
        if (exclusive) m->exclusive_usage.setReal(0);
        m->steps_running.decreaseReal(1);
        dprintfx(kDispatchLog,
                 "%s: after decrement on machine %s: tasks_running=%d steps_running=%d "
                 "runclass_rec->count=%d\n",
                 id().c_str(), m->name().c_str(),
                 (dstg ? m->dstg_initiator_usage : m->initiator_usage).getReal(),
                 m->steps_running.getReal(), rc ? rc->count.getReal() : 0);
        // Where the startd reported, the step's windows go back, unless
        // a suspended step keeps them (preemption support 3).
        // Its CPUs go back too.
        if (!leaveRecoveryLists(m, this, refs)) {
            MachineResources::giveBackCpus(*m, *usage, stepVars().rsetReq().pcoreReq());
            if (SwitchWindows::preemptionSupport() != 3) releaseWindows(m, n);
        }
        if (std::find(visited.begin(), visited.end(), m) == visited.end()) {
            visited.push_back(m);
            leaveStepIndex(m, this);
            StepResources::release(m, id());
        }
        unlockMachineTraced(m, fn);
        while (refs-- > 0) rel_ref(fn);
    });
    StepResources::releaseFloating(id());

    if (tasksCounted) {
        if (UserRec* u = userRec) u->cur_total_tasks.decreaseReal(total);
        if (GroupRec* g = groupRec) g->cur_total_tasks.decreaseReal(total);
        if (bf && classUserRec) classUserRec->cur_total_tasks.decreaseReal(total);
        if (ClassRec* c = classRec) c->cur_total_tasks.decreaseReal(total);
        totalTasksCounted = 0;
    }
    if (bf) {
        // The step counts the state queues keep for a preempted step, and
        // the class-user record's, which the ledger's charge made.
        if (cmMachine* s = scheddMachine) {
            s->lockMachine(fn);
            s->scheduled_jobs.decreaseReal(1);
            s->unlockMachine(fn);
        }
        if (UserRec* u = userRec) u->steps_running.decreaseReal(1);
        if (GroupRec* g = groupRec) g->steps_running.decreaseReal(1);
        if (AuxClassRec* cu = classUserRec) cu->steps_running.decreaseReal(1);
        if (ClassRec* c = classRec) c->steps_running.decreaseReal(1);
    }
    usedResourcesPreempted = 1;
    StepResources::setRealResources(this, false);
    QwCluster* cluster = QwConfig::this_cluster;
    if (!cluster || cluster->preemption_support() != 3) windowsHeld = 0;
}

// ---------------------------------------------------------------- job start

void cmStep::setAccForJobStart(Accumulator* acc) {
    if (acc == accForJobStart) return;
    if (acc) acc->get_ref("adjust accForJobStart");
    if (accForJobStart) accForJobStart->rel_ref("adjust accForJobStart");
    accForJobStart = acc;
}
