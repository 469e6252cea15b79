// Hard::test_schedule_with_requirements: whether a step that already has its
// machines (a preempted step resuming where it was, or a preemptor whose
// placement the decision found) still fits every limit of the ledger, with
// the demands written into the requirement amounts counted on top of the
// virtual values. No machine is searched for.
//
// A counter is overbooked when its limit is not negative and
// limit < virtual + need + requirement, summed in 64 bits. The virtual value
// is the bound over the current range of virtual spaces, the span the step
// would occupy. Switch windows are tested against the adapters' free
// windows now (they keep no per-space books), with the windows suspended
// steps left free for others when the caller's flag or the step's
// consider-window flag lets the step count on them, the step's CPUs against the
// CPU manager's used and required sets over the span; under SUSPEND (a
// preempted step resuming) only the consumable resources a preemption gives
// back are tested. A Kestrane step's partition is tested by the Kestrane
// machine.
#include <algorithm>
#include <map>
#include <cstdint>
#include <vector>

#include "cm/ks/KsManager.h"
#include "cm/ks/KsState.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/sched/FitChecks.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/resources/MachineResources.h"
#include "cm/resources/StepResources.h"
#include "cm/resources/cmCpuManager.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "log/Log.h"
#include "model/CpuUsage.h"
#include "model/Node.h"
#include "model/QwAdapter.h"
#include "model/QwNetworkUsage.h"
#include "model/QwResource.h"
#include "model/NodeMachineUsage.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"
#include "thread/NamedLock.h"

namespace {

constexpr uint64_t kLog = 0x100000;
constexpr uint64_t kDetail = 0x20000;
const char* const kPrefix = "PMPT LOG: test_schedule_with_requirements() - ";

bool overbooked(int limit, int virt, int need, int req) {
    return limit >= 0 && static_cast<int64_t>(limit) < static_cast<int64_t>(virt) + need + req;
}

// A counter with its limit: false, with its line, when it is overbooked.
bool fits(ResourceAmount<int>& amount, int limit, int need, const char* what) {
    const int req = amount.getAmountRequirement();
    const int virt = amount.getVirtual();
    if (!overbooked(limit, virt, need, req)) return true;
    dprintfx(kLog, "%s%s overbooked (step needs %d req=%d virt=%d max=%d)\n", kPrefix, what, need,
             req, virt, limit);
    return false;
}

cmMachine* machineOf(NodeMachineUsage* usage) {
    return usage ? dynamic_cast<cmMachine*>(usage->machine()) : nullptr;
}

bool coscheduled(cmStep* s) {
    return s->stepVars().flag(StepVars::COSCHEDULED) && s->job();
}

// A preempted step waits while its preemptor runs past the current virtual
// space, or is in any state that will not end by itself soon.
bool preemptorGone(cmStep* step) {
    const char* const label =
        "bool Hard::do_test_schedule_with_requirements(cmStep*, "
        "PreemptResourcesTracker::_backfill_preempt_method, bool)";
    if (step->preemptedStepStartable()) return true;
    string key = step->preemptingStepId();
    cmStep* p = key.empty() ? nullptr : RecordState::the().global_steppath.find_r(&key);
    if (!p) return true;
    bool gone = false;
    const int st = p->state();
    if (st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING) {
        VirtualSpaces& vs = virtual_spaces();
        const int64_t end =
            cmStep::addTime(cmStep::addTime(p->expected_end_time, p->runTimeAllowance), 5);
        const int64_t now = vs.instant(vs.current());
        dprintfx(kLog,
                 "PMPT LOG: test_schedule_with_requirements() - schedule preempted step to top "
                 "dog, preemptor %s expect end time %d, current virtual sapce time %d\n",
                 p->id().c_str(), static_cast<int>(std::min<int64_t>(end, INT32_MAX)),
                 static_cast<int>(std::min<int64_t>(now, INT32_MAX)));
        gone = end <= now;
    }
    p->rel_ref(label);
    return gone;
}

// The consumable resources the method tests: under SUSPEND only those a
// preemption gave back (type 2).
bool testedUnder(int method, const QwResource& r) {
    return method != PreemptResourcesTracker::SUSPEND || r.resourceType() == QwResource::PREEMPTABLE;
}

bool usableSwitch(QwAdapter* a) {
    return a && a->isType(adapter_kind::SWITCH) && static_cast<QwSwitchAdapter*>(a)->isReady();
}

// The first switch adapter of the machine on that network, or null.
QwSwitchAdapter* switchOn(cmMachine* m, uint64_t network) {
    for (QwAdapter* a : m->adapters().records())
        if (a && a->isType(adapter_kind::SWITCH) && a->networkId() == network)
            return static_cast<QwSwitchAdapter*>(a);
    return nullptr;
}

// Whether the machine's adapters take the step's network usages for t tasks.
bool adaptersFit(cmStep* step, cmMachine* m, int t, bool adapterFlag) {
    if (step->networkUsages.empty()) return true;
    // A step holding its windows takes nothing more.
    if (step->windowsHeld) return true;
    std::map<QwAdapter*, int64_t> windows;
    for (const QwNetworkUsage& u : step->networkUsages) {
        if (!u.takesWindows() || u.kind != QwNetworkUsage::SWITCH) continue;
        const int64_t w = u.windowsFor(t);
        if (u.network_id == 0) {
            for (QwAdapter* a : m->adapters().records())
                if (usableSwitch(a)) windows[a] += w;
        } else if (QwSwitchAdapter* a = switchOn(m, u.network_id); usableSwitch(a)) {
            windows[a] += w;
        }
    }
    // While the adapter is tested its window list considers the preempted
    // windows when the step may count on them.
    const bool consider = step->considerWindows != 0;
    auto accepts = [&](QwSwitchAdapter* a) {
        const int64_t need = windows.count(a) ? windows[a] : 0;
        if (consider) a->windowIds().setConsiderFlag(true);
        const bool ok = a->acceptsWindows(need, adapterFlag);
        if (consider) a->windowIds().setConsiderFlag(false);
        return ok;
    };
    for (const QwNetworkUsage& u : step->networkUsages) {
        // Ethernet and multilink adapters keep no windows: each takes the
        // usage with 0 of them, and a machine without one has nothing to
        // refuse it with.
        if (u.network_id == QwNetworkUsage::BY_TYPE) continue;
        if (u.network_id == 0) {
            for (QwAdapter* a : m->adapters().records()) {
                if (!usableSwitch(a)) continue;
                if (!accepts(static_cast<QwSwitchAdapter*>(a))) {
                    dprintfx(kLog, "%smach->adapters overbooked\n", kPrefix);
                    return false;
                }
            }
            continue;
        }
        QwSwitchAdapter* a = switchOn(m, u.network_id);
        if (!a) continue;
        if (!usableSwitch(a)) return false;
        if (!accepts(a)) {
            dprintfx(kLog, "%smach->adapters overbooked\n", kPrefix);
            return false;
        }
    }
    return true;
}

// Whether the CPUs the step's tasks hold on the machine are neither used
// nor required anywhere over the span.
bool cpusFit(cmStep* step, cmMachine* m) {
    if (!m->hasCpuManager()) return true;
    cmCpuManager* cpu = cmCpuManager::of(m);
    if (!cpu) return true;
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* nd = step->node(i);
        for (int j = 0; nd && j < nd->machineCount(); ++j) {
            NodeMachineUsage* u = nd->usage(j);
            if (!u || u->machine() != m) continue;
            for (CpuUsage* c : u->cpuUsages()) {
                if (!cpu->test_schedule_with_requirements(c)) {
                    dprintfx(kLog, "%smach->cpus overbooked\n", kPrefix);
                    return false;
                }
            }
        }
    }
    return true;
}

bool machineFits(cmStep* step, cmMachine* m, int t, int method, bool adapterFlag) {
    const char* name = m->name().c_str();
    if (!m->flagIsSet(cmMachine::ON_SERVERPATH)) {
        dprintfx(kLog, "%smachine %s is not on serverpath\n", kPrefix, name);
        return false;
    }
    const int usage = step->stepVars().nodeUsage();
    const bool stepExclusive = usage == 3 || usage == 4;
    const bool machExclusive = fitcheck::machineMode(m) == "exclusive";
    const int exReq = m->exclusive_usage.getAmountRequirement();
    const int exVirt = m->exclusive_usage.getVirtual();
    const int runReq = m->steps_running.getAmountRequirement();
    const int runVirt = m->steps_running.getVirtual();
    if (exReq > 0 || ((stepExclusive || machExclusive) && runVirt + runReq > 0) || exVirt > 0) {
        dprintfx(kLog,
                 "%smachine::exclusive overbooked (mach=%s step needs exclusive=%s mach needs "
                 "exclusive=%s req=%d virt=%d step_running_req=%d steps_running_virtual=%d)\n",
                 kPrefix, name, stepExclusive ? "TRUE" : "FALSE", machExclusive ? "TRUE" : "FALSE",
                 exReq, exVirt, runReq, runVirt);
        return false;
    }
    const int perMachine = MachineIndex::the().max_steps_running_per_machine;
    if (m->enforceResources() && perMachine >= 0 &&
        overbooked(perMachine, runVirt, 1, runReq)) {
        dprintfx(kLog,
                 "%smachine::steps_running overbooked (mach=%s step needs 1 req=%d virt=%d "
                 "max=%d)\n",
                 kPrefix, name, runReq, runVirt, perMachine);
        return false;
    }
    const bool dstg = StepResources::isDstg(step);
    ResourceAmount<int>& tasks = dstg ? m->dstg_initiator_usage : m->initiator_usage;
    const int maxTasks = dstg ? m->max_dstg_starters : m->max_starters;
    if (overbooked(maxTasks, tasks.getVirtual(), t, tasks.getAmountRequirement())) {
        dprintfx(kLog,
                 "%smachine::tasks_running overbooked (mach=%s step needs %d req=%d virt=%d "
                 "max=%d)\n",
                 kPrefix, name, t, tasks.getAmountRequirement(), tasks.getVirtual(), maxTasks);
        return false;
    }
    if (step->classRec) {
        // Only a run class the machine has; none is made for the question.
        if (RunClassRec* rc = m->runclasses.locate_value(step->classRec->name)) {
            const int req = rc->count.getAmountRequirement();
            const int virt = rc->count.getVirtual();
            if (overbooked(rc->max, virt, t, req)) {
                dprintfx(kLog,
                         "%smach->rcr::count overbooked (mach=%s rcr=%s step needs %d req=%d "
                         "virt=%d max=%d)\n",
                         kPrefix, name, step->classRec->name, t, req, virt, rc->max);
                return false;
            }
        }
    }
    int failing = 0;
    if (m->reservation_usage.testVirtual(1, 1, failing) == 0) {
        dprintfx(kLog, "%soverlap with %s\n", kPrefix,
                 m->getOverlapReservationID(failing).c_str());
        return false;
    }
    if (!adaptersFit(step, m, t, adapterFlag)) return false;
    if (!cpusFit(step, m)) return false;
    for (QwResource* r : m->resources().records()) {
        if (r && testedUnder(method, *r) &&
            !MachineResources::test_schedule_with_requirements(*r, step, t)) {
            dprintfx(kLog, "%smach->qwres overbooked\n", kPrefix);
            return false;
        }
    }
    return true;
}

}  // namespace

bool Hard::test_schedule_with_requirements(cmStep* step, int method) {
    if (!step) return false;
    if (!coscheduled(step)) return do_test_schedule_with_requirements(step, method, false);
    std::vector<cmStep*> set;
    UiLink<Step>* cur = nullptr;
    for (Step* s = step->job()->getFirstCoscheduleStep(cur); s;
         s = step->job()->getNextCoscheduleStep(cur))
        if (auto* cs = dynamic_cast<cmStep*>(s)) set.push_back(cs);
    // Earliest end first; each step is tested on top of those before it.
    std::stable_sort(set.begin(), set.end(), [](cmStep* a, cmStep* b) {
        return a->expected_end_time < b->expected_end_time;
    });
    for (cmStep* s : set) {
        if (!do_test_schedule_with_requirements(s, method, false)) return false;
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
    }
    return true;
}

bool Hard::do_test_schedule_with_requirements(cmStep* step, int method, bool adapterFlag) {
    if (!step) return false;
    // The flag the adapters' test is given (a preempted step resuming where
    // it ran may take the free-preempted windows its suspension left): not
    // while the window lists consider those windows anyway, nor while the
    // step tries preemption, whose preparation took its windows back.
    if (step->tryPreemption || step->considerWindows) adapterFlag = false;
    if (!preemptorGone(step)) return false;
    if (checkStartClass(step, true) != 0) return false;

    // Step counts.
    if (cmMachine* sm = step->scheddMachine) {
        if (!fits(sm->scheduled_jobs, sm->max_jobs_scheduled, 1, "cmMachine::steps_scheduled"))
            return false;
    }
    if (UserRec* u = step->userRec) {
        if (!fits(u->steps_running, u->max_steps_running, 1, "UserRec::steps_running"))
            return false;
    }
    if (GroupRec* g = step->groupRec) {
        if (!fits(g->steps_running, g->max_steps_running, 1, "GroupRec::steps_running"))
            return false;
    }
    if (AuxClassRec* cu = step->classUserRec) {
        if (!fits(cu->steps_running, cu->maxjobs, 1, "AuxClassRec::steps_running (user)"))
            return false;
    }
    if (ClassRec* c = step->classRec) {
        if (!fits(c->steps_running, c->maxjobs, 1, "ClassRec::steps_running")) return false;
    }

    // Task counts.
    int total = 0;
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* nd = step->node(i);
        for (int j = 0; nd && j < nd->machineCount(); ++j) {
            cmMachine* m = machineOf(nd->usage(j));
            if (!m) continue;
            const int t = StepResources::tasksOn(nd, nd->usage(j));
            dprintfx(kDetail,
                     "PMPT LOG: test_schedule_with_requirements: step %s used to run %d tasks on "
                     "machine %s\n",
                     step->id().c_str(), t, m->name().c_str());
            total = total > INT32_MAX - t ? INT32_MAX : total + t;
        }
    }
    dprintfx(kDetail, "PMPT LOG: test_schedule_with_requirements(): step %s used to run %d tasks.\n",
             step->id().c_str(), total);
    if (UserRec* u = step->userRec) {
        if (!fits(u->cur_total_tasks, u->max_total_tasks, total, "UserRec::cur_total_steps"))
            return false;
    }
    if (GroupRec* g = step->groupRec) {
        if (!fits(g->cur_total_tasks, g->max_total_tasks, total, "GroupRec::cur_total_steps"))
            return false;
    }
    if (AuxClassRec* cu = step->classUserRec) {
        if (!fits(cu->cur_total_tasks, cu->max_total_tasks, total,
                  "AuxClassRec::cur_total_tasks (user)"))
            return false;
    }
    if (ClassRec* c = step->classRec) {
        if (!fits(c->cur_total_tasks, c->max_total_tasks, total, "ClassRec::cur_total_steps"))
            return false;
        const int req = c->num_init_avail.getAmountRequirement();
        const int virt = c->num_init_avail.getVirtual();
        if (virt >= 0 && static_cast<int64_t>(virt) < static_cast<int64_t>(req) + total) {
            dprintfx(kLog,
                     "%sClassRec::num_init_avail overbooked (step needs %d req=%d max=%d)\n",
                     kPrefix, total, req, virt);
            return false;
        }
    }

    // Machines.
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* nd = step->node(i);
        for (int j = 0; nd && j < nd->machineCount(); ++j) {
            cmMachine* m = machineOf(nd->usage(j));
            if (m && !machineFits(step, m, StepResources::tasksOn(nd, nd->usage(j)), method,
                                  adapterFlag))
                return false;
        }
    }

    // Floating resources.
    for (QwResource* r : ClusterResources::floating().records()) {
        if (r && testedUnder(method, *r) &&
            !MachineResources::test_schedule_with_requirements(*r, step, total)) {
            dprintfx(kLog, "%sqwres overbooked\n", kPrefix);
            return false;
        }
    }

    // The step's Kestrane partition.
    if (step->jobType() == Step::JOB_KESTRANE && step->ksPartition()) {
        KsState* ks = KsState::installed();
        if (KsManager::ksSupported() && ks && ks->ks_machine) {
            WriteGuard g(ks->ks_machine->recordLock(), "ks_machine.lock",
                         "bool Hard::do_test_schedule_with_requirements(cmStep*, int, bool)");
            if (ks->ks_machine->test_schedule_with_requirements(step, step->ksPartition(), false, 0,
                                                                false) != 0) {
                dprintfx(kLog,
                         "PMPT LOG KS: test_schedule_with_requirements() - Kestrane resources "
                         "overbooked\n");
                return false;
            }
        }
    }
    dprintfx(kLog, "PMPT LOG: test_schedule_with_requirements(%s) - There is solution.\n",
             step->id().c_str());
    return true;
}
