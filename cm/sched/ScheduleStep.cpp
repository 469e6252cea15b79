// The single entry through which the backfill scheduler asks where a step
// (or its coscheduled set) can run at the current virtual space: the global
// limits, the fabric attempts and the choice of placement method.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/sched/FitChecks.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "cm/timeline/VirtualTimeline.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"

using namespace fitcheck;
using PRT = PreemptResourcesTracker;

namespace {

constexpr uint64_t kEntry = dbg::TIMER;  // entry and exit of the top functions
const char* const kDo = "Accumulator* Hard::do_schedule_step(cmStep*, int)";
const char* const kSchedule = "Accumulator* Hard::schedule_step(cmStep*, int)";

bool isCoscheduled(cmStep* step) {
    return step->stepVars().flag(0x20) && step->job();
}

void lockPromotable(cmStep* s) {
    dprintfx(dbg::LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n",
             kSchedule, __LINE__, s->id().c_str(), s->recordLock().value());
    s->recordLock().pr_promote();
    dprintfx(dbg::LOCKING, "%s: Got promotable Step read lock, value = %d\n", kSchedule,
             s->recordLock().value());
}


// One fabric's placement record, with what earlier fabrics learnt of the
// machines (previous, then let go) or fresh check states.
Accumulator* newPlacement(cmStep* step, int entries, int bits, Accumulator*& previous) {
    auto* placement = new (std::nothrow) Accumulator(entries);
    if (!placement) QW_FATAL("No storage for an Accumulator.");
    placement->get_ref("start do_schedule_step");
    if (!previous) {
        for (int n = 0; n < step->nodeCount(); ++n) {
            placement->checkHistory[n] = new BitVector(bits);
            placement->reusable[n] = new BitVector(bits);
        }
        placement->unusable = new BitVector(bits);
    } else {
        // What earlier fabrics learnt of the machines carries over.
        for (int n = 0; n < step->nodeCount(); ++n) {
            std::swap(placement->checkHistory[n], previous->checkHistory[n]);
            std::swap(placement->reusable[n], previous->reusable[n]);
            dprintfx(dbg::PARAMS,
                     "%s: inherit machine resource check state for Node %d: checkHistory[%d], "
                     "reusable[%d]\n",
                     kDo, n, placement->checkHistory[n]->count(),
                     placement->reusable[n]->count());
        }
        std::swap(placement->unusable, previous->unusable);
        dprintfx(dbg::PARAMS, "%s: inherit machine resource check state: unusable[%d]\n", kDo,
                 placement->unusable->count());
        previous->rel_ref("after resuing old acc");
        previous = nullptr;
    }
    return placement;
}

// The placement method the step's geometry asks for; its result.
int placeByMethod(Hard& hard, cmStep* step, Accumulator* placement, uint64_t fabric, int whatfor) {
    int rc = 0;
    const char* method = "schedule_by_nodes";
    const bool hostList = step->stepVars().hostList().size() > 0;
    const bool geometry = !step->taskGeometry().empty();
    if (hostList || geometry || step->blocking() != 0) {
        if (step->blocking() != 0 && step->blocking() != 1) {
            method = "schedule_by_blocking";
            rc = hard.schedule_by_blocking(step, placement, fabric, whatfor);
        } else if (step->blocking() == 1) {
            method = "schedule_by_packing";
            rc = hard.schedule_by_packing(step, placement, fabric, whatfor);
        } else if (hostList) {
            method = "schedule_by_hostlist";
            rc = hard.schedule_by_hostlist(step, placement, fabric, whatfor);
        } else {
            method = "schedule_by_task_geometry";
            rc = hard.schedule_by_task_geometry(step, placement, fabric, whatfor);
        }
    } else {
        rc = hard.schedule_by_nodes(step, placement, fabric, whatfor);
    }
    dprintfx(dbg::PARAMS, "%s: %s returns %d.\n", kDo, method, rc);
    return rc;
}

}  // namespace

Accumulator* Hard::schedule_step(cmStep* step, int whatfor) {
    if (!step) return nullptr;
    dprintfx(kEntry, "schedule_step: Entered\n");
    VirtualSpaces& vs = virtual_spaces();
    const int lastInterfering = vs.last();
    auto restore = [&]() { vs.setRange(vs.current(), std::max(vs.current(), lastInterfering)); };

    if (!isCoscheduled(step)) {
        if (whatfor != 1) calculateInterfereTime(step, 0);
        Accumulator* result = do_schedule_step(step, whatfor);
        if (whatfor != 1) restore();
        dprintfx(kEntry, "schedule_step: Exiting(%d)\n", result ? 1 : 0);
        return result;
    }

    // A coscheduled set is placed member by member; only the member being
    // placed is locked. Each member but the last is charged virtually while
    // the members after it are placed, so that no two members are given the
    // same free starter, task or consumable; the charges are taken back
    // before returning and the caller assigns the whole chain itself.
    const bool preempted = step->state() == Step::PREEMPTED;
    const int method = preempted ? PRT::SUSPEND : PRT::TERMINATE;
    std::vector<cmStep*> set;
    {
        cmJob* job = step->job();
        UiLink<Step>* cursor = nullptr;
        for (Step* s = job->getFirstCoscheduleStep(cursor); s;
             s = job->getNextCoscheduleStep(cursor))
            set.push_back(static_cast<cmStep*>(s));
    }
    cmStep::unlock(step, kSchedule, __LINE__);
    Accumulator* head = nullptr;
    bool failed = set.empty();
    size_t placedCount = 0;
    for (size_t i = 0; i < set.size(); ++i) {
        cmStep* member = set[i];
        dprintfx(dbg::DISPATCH, "schedule_step: looking at coschedule step %s\n",
                 member->id().c_str());
        lockPromotable(member);
        if (whatfor != 1) calculateInterfereTime(member, 0);
        Accumulator* placed = do_schedule_step(member, whatfor);
        if (!placed) {
            cmStep::unlock(member, kSchedule, __LINE__);
            dprintfx(dbg::DISPATCH, "schedule_step: coschedule step %s can not be scheduled\n",
                     member->id().c_str());
            failed = true;
            break;
        }
        if (!head) {
            head = placed;
        } else {
            head->appendToChain(placed);
            placed->rel_ref(kSchedule);
        }
        ++placedCount;
        if (i + 1 < set.size()) {
            if (!preempted) virtual_assign_single_step(member, placed);
            PRT::lockMachinesOf(member, nullptr, false);
            PRT::decreaseVirtualResourcesBy(member, method, false);
            PRT::unlockMachinesOf(member);
        }
        cmStep::unlock(member, kSchedule, __LINE__);
    }

    // Undo: every member that was charged gives its demand back, in the
    // order of the set and of the chain. Refusals the later members met
    // while it was charged are stale once it is given back, so its machines
    // count as changed.
    Accumulator* p = head;
    for (size_t i = 0; i < placedCount && i + 1 < set.size(); ++i, p = p->nextInChain()) {
        cmStep* member = set[i];
        lockPromotable(member);
        if (whatfor != 1) {
            const int last = VirtualTimeline::computeLastInterferingVirtualSpace(member);
            vs.setRange(vs.current(), std::max(vs.current(), last));
        }
        PRT::lockMachinesOf(member, nullptr, false);
        PRT::increaseVirtualResourcesBy(member, method, false);
        p->traverseMachineAllocations([](Machine_Allocation& a) {
            if (a.machine) a.machine->noteChange();
        });
        PRT::unlockMachinesOf(member);
        if (!preempted) {
            member->recordLock().promote();
            virtual_unassign_single_step(member);
            member->recordLock().demote();
        }
        cmStep::unlock(member, kSchedule, __LINE__);
    }
    lockPromotable(step);
    if (failed || !head) {
        SchedulingReasons::clear();
        SchedulingReasons::addReason(
            "Not enough resources to start all job steps in the set of coscheduled job steps.\n");
        if (head) head->rel_ref("schedule failed.");
        head = nullptr;
    }
    restore();
    dprintfx(kEntry, "schedule_step: Exiting(%d)\n", head ? 1 : 0);
    return head;
}

Accumulator* Hard::do_schedule_step(cmStep* step, int whatfor) {
    dprintfx(kEntry, "do_schedule_step: Entered\n");
    auto leave = [&](Accumulator* a) {
        dprintfx(kEntry, "do_schedule_step: Exiting(%d)\n", a ? 1 : 0);
        return a;
    };
    const char* id = step->id().c_str();

    // A preempted step is not placed again: it resumes on the machines it
    // kept when they still have room for it. The placement returned holds
    // nothing; it only tells the caller that the step can resume. Placed
    // now, it takes its switch windows back from the preempted counts.
    if (step->state() == Step::PREEMPTED) {
        PRT::lockMachinesOf(step, nullptr, false);
        PRT::initializeRequirementsOnResources(step, PRT::SUSPEND);
        const bool fits = do_test_schedule_with_requirements(step, PRT::SUSPEND, true);
        PRT::unlockMachinesOf(step);
        if (!fits) return leave(nullptr);
        if (step->scheduleNow && !step->windowsHeld) {
            step->preemptedStepStarted();
            step->resumeWindows = 1;
        }
        auto* resumable = new (std::nothrow) Accumulator(1);
        if (!resumable) QW_FATAL("No storage for an Accumulator.");
        resumable->get_ref("superficial acc to tell that the step could be scheduled.");
        return leave(resumable);
    }

    // Limits.
    int maxNodes = INT_MAX;
    int maxTasks = INT_MAX;
    if (whatfor != 1) {
        if (step->blocking() == 0 && step->stepVars().nodeUsage() == 3) {
            const int available = idle_machines.getVirtual();
            int64_t needed = 0;
            for (int n = 0; n < step->nodeCount(); ++n) needed += step->node(n)->minInstances();
            if (available < needed && !step->scaleAcross()) {
                const int need = static_cast<int>(clampToInt(needed));
                const string text = format(
                    "Not enough %s to start step %s which specified "
                    "\"node_usage = not_shared\", available = %d, needed = "
                    "%d\n",
                    "idle machines", id, available, need);
                reason(text);
                dprintfx(dbg::DISPATCH, "do_schedule_step: %s", text.c_str());
                return leave(nullptr);
            }
        }
        if (globalResource_check(step, maxNodes, maxTasks)) return leave(nullptr);
    }
    step->max_cluster_tasks_virtual = std::min(step->max_cluster_tasks, maxTasks);
    // A new resolution of the cluster's floating resources for the step.
    ClusterResources::floating().initResolveResources();

    // Fabrics: the cluster keeps no network ids yet, so every step is
    // placed once, on fabric 0.
    const int attempts = 1;
    dprintfx(dbg::PARAMS, "schedule_step:: num_fabrics = %d.\n", 0);
    const uint64_t rotation = fabric_attempts++;
    (void)rotation;

    if (step->max_nodes == 0) {
        int64_t sum = 0;
        for (int n = 0; n < step->nodeCount(); ++n) sum += step->node(n)->taskCount();
        step->max_nodes = static_cast<int>(std::max<int64_t>(clampToInt(sum), step->nodeCount()));
    }
    const int entries = std::max(step->max_nodes, step->nodeCount());

    Accumulator* previous = nullptr;
    Accumulator* result = nullptr;
    for (int i = 0; i < attempts; ++i) {
        Accumulator* placement = newPlacement(step, entries, NumberOfBits, previous);
        const uint64_t fabric = 0;
        placement->fabric = fabric;
        dprintfx(dbg::DISPATCH, "Attempting fabric number %llu [%d] for step %s.\n",
                 static_cast<unsigned long long>(fabric), i, id);

        const int rc = placeByMethod(*this, step, placement, fabric, whatfor);

        if (rc == 0) {
            result = placement;
            break;
        }
        dprintfx(dbg::PARAMS,
                 "%s: Get partial accumulator for step %s when cVS=%d, maximum tasks = %d.\n", kDo,
                 id, virtual_spaces().current(), placement->taskCount());
        if (step->scaleAcross() && placement->taskCount() > 0) return leave(placement);
        if (rc == 1 && i + 1 < attempts) {
            previous = placement;
            continue;
        }
        placement->rel_ref("clean up acc_old");
        break;
    }
    if (previous) previous->rel_ref("clean up acc_old");

    if (result) {
        VirtualSpaces& vs = virtual_spaces();
        if (whatfor == 1) {
            dprintfx(dbg::DISPATCH | dbg::RESERVATION,
                     "AR: Hard::schedule_step: Machines with enough resources to run step %s have "
                     "been selected.\n",
                     id);
        } else if (vs.current() != 0) {
            dprintfx(dbg::DISPATCH, "Step %s can start in FUTURE, V%d..%d\n", id, vs.current(),
                     vs.last());
        } else {
            dprintfx(dbg::DISPATCH, "Step %s can start NOW, virtual space V%d..%d\n", id,
                     vs.current(), vs.last());
            step->clearMessages();
        }
    }
    return leave(result);
}

int Hard::minimum_nodes(cmStep* step, Accumulator* placement) {
    for (int n = 0; n < step->nodeCount() && n < placement->max_nodes; ++n) {
        if (placement->runlist[n]->size() < step->node(n)->minInstances()) return -1;
    }
    return 0;
}
