// Virtual assignment: a placement written into the step and its Nodes so
// that the rest of the cycle sees it, taken out again exactly, and tested
// once more against the machines when the step is about to start.
//
// Locks: the step's lock (promotable read, promoted to write around each
// change), then every machine of the placement for write in placement
// order, each machine once even when two Nodes share it.
#include <climits>
#include <vector>

#include "cm/ks/cmKsPartition.h"
#include "cm/records/Accumulator.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/FitChecks.h"
#include "cm/sched/Hard.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/RSetReq.h"
#include "model/StepScheduleResult.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"

namespace {

// Writes a chosen placement into a step's Nodes and run list, clears it again, and completes and
// tests it before the start. For a coscheduled set, the assign and unassign methods give up the
// caller's lock on the step, treat the members one after another through the single-step methods,
// and lock the step again. completeUsageDataForJobStart works from step->accForJobStart and
// chooses CPUs where the placement carries none. Assigning and completing both move the range of
// the shared virtual spaces for their work and put it back at the end.
constexpr uint64_t kTrace = dbg::TIMER;
constexpr int kKestraneStep = 4;

bool coscheduled(const cmStep* s) {
    return (s->stepVars().flags() & StepVars::COSCHEDULED) != 0;
}

// The last virtual space that starts before the step, started at the
// current space, ends: V(current) when no later space is that early.
int lastInterferingSpace(cmStep* s) {
    VirtualSpaces& vs = virtual_spaces();
    const int cur = vs.current();
    const int64_t end = cmStep::addTime(vs.instant(cur), s->expectedWallClockRemaining());
    int last = cur;
    // Stops at the first space that is not early enough, so it relies on instants rising with the
    // index. From instant 100 with 50 remaining, later spaces at 120 and 150 give the one at 120,
    // since 150 is not before 150.
    for (int i = cur + 1; i < vs.count() && vs.instant(i) < end; ++i) last = i;
    dprintfx(dbg::PARAMS, "BF PR: last interfering virtual space for %s end=%d is V%d..%d\n",
             s->id().c_str(), static_cast<int>(end), cur, last);
    return last;
}

// The distinct machines of a placement's run lists, in placement order.
std::vector<cmMachine*> placementMachines(Accumulator* p) {
    std::vector<cmMachine*> out;
    for (int n = 0; n < p->max_nodes; ++n) {
        UiLink<Machine_Allocation>* cur = nullptr;
        while (Machine_Allocation* a = p->runlist[n]->next(cur)) {
            if (!a->machine) continue;
            // A shared machine listed twice would make lockAll ask again for a lock this thread
            // already holds.
            bool seen = false;
            for (cmMachine* m : out) seen = seen || m == a->machine;
            if (!seen) out.push_back(a->machine);
        }
    }
    return out;
}

void lockAll(const std::vector<cmMachine*>& ms, const char* fn) {
    for (cmMachine* m : ms) {
        dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
        m->lockMachine(fn);
        dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
    }
}

void unlockAll(const std::vector<cmMachine*>& ms, const char* fn) {
    for (cmMachine* m : ms) {
        m->unlockMachine(fn);
        dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
    }
}

// The caller must already hold the promotable read lock, as lockPromotable takes it; demote brings
// the step back to that state.
void promote(cmStep* s, const char* fn, int line) {
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to promote lock on Step %s to write, value = %d\n",
             fn, line, s->id().c_str(), s->recordLock().value());
    s->recordLock().promote();
}

void demote(cmStep* s, const char* fn, int line) {
    dprintfx(dbg::LOCKING, "%s-%d: Demoting lock on Step %s to read, value = %d\n", fn, line,
             s->id().c_str(), s->recordLock().value());
    s->recordLock().demote();
}

void lockPromotable(cmStep* s, const char* fn, int line) {
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
             fn, line, s->id().c_str(), s->recordLock().value());
    s->recordLock().pr_promote();
}

void release(cmStep* s, const char* fn, int line) {
    dprintfx(dbg::LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, line,
             s->id().c_str(), s->recordLock().value());
    s->recordLock().v();
}

// The members of a coscheduled set in the job's order (the step alone when
// it has no job).
std::vector<cmStep*> coscheduleMembers(cmStep* step) {
    std::vector<cmStep*> out;
    cmJob* job = step->job();
    if (!job) {
        out.push_back(step);
        return out;
    }
    UiLink<Step>* cur = nullptr;
    for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur))
        if (auto* cs = dynamic_cast<cmStep*>(s)) out.push_back(cs);
    // A job that lists no coscheduled step still yields the step itself, so the result is not
    // empty and the callers' loops run at least once.
    if (out.empty()) out.push_back(step);
    return out;
}

}  // namespace

// A coscheduled set's placement is a chain with one Accumulator for each member, walked in the
// order of coscheduleMembers. If the chain ends early, the remaining members stay unassigned:
// three members and a chain of two leave the third alone. The caller holds the promotable read
// lock before and after, but for a coscheduled step it is given up in between, so values read
// earlier may have changed.
void Hard::virtual_assign_step(cmStep* step, Accumulator* placement) {
    const char* const fn = "void Hard::virtual_assign_step(cmStep*, Accumulator*)";
    if (!step || !placement) return;
    if (!coscheduled(step)) {
        virtual_assign_single_step(step, placement);
        return;
    }
    // The step is normally one of the members, and the loop would otherwise lock it a second time.
    // Releasing it also means that only one member's lock is held at a time.
    release(step, fn, __LINE__);
    Accumulator* p = placement;
    for (cmStep* member : coscheduleMembers(step)) {
        if (!p) break;
        lockPromotable(member, fn, __LINE__);
        virtual_assign_single_step(member, p);
        release(member, fn, __LINE__);
        p = p->nextInChain();
    }
    lockPromotable(step, fn, __LINE__);
}

// Expects the promotable read lock on the step and returns with it. The machines are locked before
// the promotion and released after the demotion, so their locks enclose the whole change to the
// Nodes and the run list.
void Hard::virtual_assign_single_step(cmStep* step, Accumulator* placement) {
    const char* const fn = "void Hard::virtual_assign_single_step(cmStep*, Accumulator*)";
    dprintfx(kTrace, "virtual_assign_single_step: Entered\n");
    if (!step || !placement) {
        dprintfx(kTrace, "virtual_assign_single_step: Exiting(%d)\n", 0);
        return;
    }
    dprintfx(dbg::PARAMS, "BF PR: virtual_assign_single_step(%s)\n", step->id().c_str());
    VirtualSpaces& vs = virtual_spaces();
    const int savedLast = vs.last();
    // The range is set to the spaces this step's run would reach. Other code shares the same
    // object, so the saved end has to be restored on the way out.
    vs.setRange(vs.current(), lastInterferingSpace(step));

    const std::vector<cmMachine*> machines = placementMachines(placement);
    lockAll(machines, fn);
    promote(step, fn, __LINE__);
    // Restarts the run list only. The Nodes' own machine lists are not emptied here; that is the
    // work of virtual_unassign_single_step.
    step->runMachCount = 0;
    for (int n = 0; n < step->nodeCount() && n < placement->max_nodes; ++n) {
        Node* node = step->node(n);
        UiLink<Machine_Allocation>* cur = nullptr;
        while (Machine_Allocation* a = placement->runlist[n]->next(cur)) {
            if (!a->machine) continue;
            if (a->num_tasks < 0) {
                // A placement never holds a negative count; one that does is
                // passed over rather than written into the step.
                dprintfx(dbg::ALWAYS,
                         "%s: allocation of machine %s for step %s holds %d instances.\n", fn,
                         a->machine->name().c_str(), step->id().c_str(), a->num_tasks);
                continue;
            }
            // Appends once for each allocation, not for each instance: an allocation of 3
            // instances makes one call here and passes the 3 to the Node's usage. An allocation of
            // 0 passes the test above and is written as well.
            step->appendRunMachine(a->machine);
            NodeMachineUsage* usage = node->addMachine(a->machine, a->num_tasks);
            virtual_assign_cpus_adps(usage, a, node->initiatorCount() * a->num_tasks, 0);
        }
    }
    step->virtuallyAssigned = 1;
    // The network usages for the placement's fabric (one fabric, 0, for now).
    dprintfx(kTrace, "virtual_assign_adapters: Entered\n");
    dprintfx(dbg::PARAMS, "BF PR: virtual_assign_adapters(): step %s\n", step->id().c_str());
    // A step with windowsHeld keeps its usages, because its release works from them. For other
    // steps the list is cleared first, so nothing of an earlier assignment is left among the new
    // usages.
    if (!step->windowsHeld) {
        step->networkUsages.clear();
        cmStep::buildNetworkUsage(step, step->networkUsages, 0);
    }
    dprintfx(dbg::PARAMS, "virtual_assign_adapters: network usage size:%d\n",
             static_cast<int>(step->networkUsages.size()));
    demote(step, fn, __LINE__);
    unlockAll(machines, fn);

    // The machines are already unlocked here; this part changes the step alone and therefore
    // promotes its lock once more.
    if (step->jobType() == kKestraneStep) {
        if (cmKsPartition* part = placement->ksPartition()) {
            promote(step, fn, __LINE__);
            step->ksAssignedPartitionId = part->name;
            step->ksPartition(part);
            step->ksHoldsResources = 1;
            demote(step, fn, __LINE__);
            dprintfx(dbg::ALWAYS, "QW: KS: Step %s: assigned partition %s\n", step->id().c_str(),
                     part->name.c_str());
            // The reusable partitions it would spoil are freed before it starts.
            if (!part->reuseWeightVector.empty())
                part->get_interfering_partitions(step->interferingPartitions);
        } else {
            dprintfx(dbg::ALWAYS,
                     "KS: ERROR in %s: Accumulator object for Kestrane step %s does not contain a "
                     "pointer to partition. Data integrity error.\n",
                     fn, step->id().c_str());
        }
    }
    vs.setRange(vs.current(), savedLast);
    dprintfx(kTrace, "virtual_assign_single_step: Exiting(%d)\n", step->runMachCount);
}

// An allocation without CPUs leaves the usage as it is, and completeUsageDataForJobStart can still
// fill it before the start.
void Hard::virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* allocation, int,
                                    int) {
    if (!usage || !allocation || allocation->cpuUsages().empty()) return;
    usage->assignAffinityUsages(allocation->cpuUsages());
}

// The single-step method does not promote, so the step has to be locked for write: by the caller
// for a lone step, by the loop for each coscheduled member. A coscheduled step is handed back to
// the caller under the write lock.
void Hard::virtual_unassign_step(cmStep* step) {
    const char* const fn = "void Hard::virtual_unassign_step(cmStep*)";
    if (!step) return;
    if (!coscheduled(step)) {
        virtual_unassign_single_step(step);
        return;
    }
    release(step, fn, __LINE__);
    for (cmStep* member : coscheduleMembers(step)) {
        // Taken for write outright, unlike the promotable lock used when assigning.
        member->recordLock().p();
        virtual_unassign_single_step(member);
        release(member, fn, __LINE__);
    }
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for write_to_demote, value = %d\n",
             fn, __LINE__, step->id().c_str(), step->recordLock().value());
    step->recordLock().p();
    dprintfx(dbg::LOCKING, "%s: Got demotable step write lock, value = %d\n", fn,
             step->recordLock().value());
}

void Hard::virtual_unassign_single_step(cmStep* step) {
    if (!step) return;
    dprintfx(dbg::PARAMS, "BF PR: virtual_unassign_step(%s)\n", step->id().c_str());
    // The Nodes' machines, as the assignment added them.
    for (int n = 0; n < step->nodeCount(); ++n) {
        Node* node = step->node(n);
        // Each call takes one machine off the Node, and the loop ends when the call reports none
        // left, so the condition does all the work.
        while (node && node->removeMachine()) {
        }
    }
    // Cleared up to the capacity and not the count, so entries left behind by a longer earlier
    // placement go too.
    for (int i = 0; i < step->runMachCapacity && step->run_mach; ++i) step->run_mach[i] = nullptr;
    step->runMachCount = 0;
    step->primaryMachine = nullptr;
    step->virtuallyAssigned = 0;
    // Windows a step holds are given back by its release, from its usages.
    if (!step->windowsHeld) step->networkUsages.clear();
    if (step->jobType() == kKestraneStep) {
        if (step->ksPartition()) step->ksPartition(nullptr);
        step->ksHoldsResources = 0;
    }
}

// Answers 0 when no test failed, -1 without a step or a stored placement, -2 when required CPUs
// cannot be had and -3 when no adapter is free. It takes the machine locks itself.
int Hard::completeUsageDataForJobStart(cmStep* step) {
    const char* const fn = "int Hard::completeUsageDataForJobStart(cmStep*)";
    dprintfx(kTrace, "completeUsageDataForJobStart: Entered.\n");
    Accumulator* p = step ? step->accForJobStart : nullptr;
    if (!p) {
        dprintfx(kTrace, "completeUsageDataForJobStart: Exiting(%d).\n", -1);
        return -1;
    }
    dprintfx(dbg::PARAMS, "complete usage data for step %s\n", step->id().c_str());
    VirtualSpaces& vs = virtual_spaces();
    const int savedCurrent = vs.current();
    const int savedLast = vs.last();
    // The step starts at the present, so the tests run from space 0 wherever the cycle stands.
    // This has to come before lastInterferingSpace, which measures from the current space.
    vs.setCurrent(0);
    vs.setRange(0, lastInterferingSpace(step));

    const std::vector<cmMachine*> machines = placementMachines(p);
    lockAll(machines, fn);
    int rc = 0;
    for (int n = 0; n < step->nodeCount() && n < p->max_nodes; ++n) {
        Node* node = step->node(n);
        UiLink<Machine_Allocation>* cur = nullptr;
        while (Machine_Allocation* a = p->runlist[n]->next(cur)) {
            if (!a->machine) continue;
            const char* name = a->machine->name().c_str();
            dprintfx(dbg::DISPATCH, "completeUsageDataForJobStart is looking at mach %s\n", name);
            // CPUs the negotiation already chose are kept; only an allocation that needs affinity
            // and has none goes through the check.
            if (fitcheck::affinityNeeded(step, a->machine) && a->cpuUsages().empty()) {
                StepScheduleResult::setupMachineScheduleResult(a->machine->name());
                int usable = 0;
                const int rset = check_rset_usage(step, node, a, 0, usable);
                // The usable count decides, and the return code is only logged. With no usable
                // instance, a step that merely prefers affinity goes on, while one that requires
                // it fails.
                if (usable < 1) {
                    dprintfx(dbg::DISPATCH,
                             "AFNT : RSET check fails on machine %s for step %s, rc = %d", name,
                             step->id().c_str(), rset);
                    if (fitcheck::affinityOnlyPreferred(step)) {
                        dprintfx(dbg::DISPATCH,
                                 ", still returning success since affinity is requested as "
                                 "preference.\n");
                    } else {
                        dprintfx(dbg::DISPATCH, ".\n");
                        rc = -2;
                        // Leaves this Node's list only. The following Nodes are still looked at,
                        // and rc is not set back to 0, so the whole call still fails, though a
                        // later failure can replace the code.
                        break;
                    }
                }
                // The CPUs chosen now are the task's: the Node's usage of
                // the machine takes them.
                for (int i = node->machineCount() - 1; i >= 0; --i) {
                    NodeMachineUsage* u = node->usage(i);
                    if (!u || u->machine() != a->machine) continue;
                    // CPUs already recorded in the usage are left alone. The search runs from the
                    // last usage back and ends at the first one for this machine, so at most one
                    // usage is filled.
                    if (u->cpuUsages().empty()) u->assignAffinityUsages(a->cpuUsages());
                    break;
                }
            }
            const bool adapterAffinity =
                step->stepVars().rsetReq().mcmReq().adapterAffinity() == McmReq::ADP_REQUIRED;
            // Applies only to a step that asks for adapters without requiring adapter affinity;
            // here an answer of 0 means failure.
            if (step->adapterReqCount() > 0 && !adapterAffinity &&
                check_adapter_usage(step, node, a, 0, 2) == 0) {
                dprintfx(dbg::ALWAYS,
                         "Machine %s does not have free adapter to run the job step %s.\n", name,
                         step->id().c_str());
                rc = -3;
                break;
            }
        }
    }
    // No path returns between lockAll and this line; failures only break out of the inner loop, so
    // the locks and the saved spaces are given back in each case.
    unlockAll(machines, fn);
    vs.setRange(savedCurrent, savedLast);
    dprintfx(kTrace, "completeUsageDataForJobStart: Exiting(%d).\n", rc);
    return rc;
}

// Answers 0 at the first machine that has left the server path, and also for a null step or an
// entry that is not a cmMachine. A step without machines passes with 1. No lock is taken here.
int Hard::verify_assigned_resources(cmStep* step) {
    if (!step) return 0;
    for (int n = 0; n < step->nodeCount(); ++n) {
        Node* node = step->node(n);
        for (int i = 0; node && i < node->machineCount(); ++i) {
            auto* m = dynamic_cast<cmMachine*>(node->machine(i));
            if (!m || !m->flagIsSet(cmMachine::ON_SERVERPATH)) {
                dprintfx(dbg::DISPATCH,
                         "BF PR: verify_assigned_resources: machine %s is not on server path\n",
                         m ? m->name().c_str() : node->usage(i)->machineName().c_str());
                return 0;
            }
        }
    }
    return 1;
}
