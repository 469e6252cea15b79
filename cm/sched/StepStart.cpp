// Giving machines to a step one at a time and holding it until it has what
// it needs, raising the load average of machines that receive steps, and
// sending held steps back to the negotiation when a machine leaves the
// server path. The start itself (cm::start_step) is cm/protocol/JobStartOrder.cpp's.
#include "cm/sched/StepStart.h"

#include <cstdint>

#include "cm/queues/QueueState.h"
#include "cm/records/Accumulator.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/ScaleAcrossMain.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/sched/DispatchState.h"
#include "cm/sched/Scheduler.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/StepVars.h"
#include "thread/Clock.h"

namespace {

// Books machines onto a step one by one and decides from the count reached whether the step stays
// in a hold queue. assign_step writes the machine into the step's first Node and run list, takes
// starters, CPUs and consumable resources on it, then files the step by its count. releaseAssigned
// gathers the held steps that use a machine through check_machine_assigned and files them again.
// adjust_loadavg turns a step's placement into parallel lists of machines and task counts, from
// which adjust_loadavg_machs moves each machine to its new place on the server path.
constexpr uint64_t kAssignLog = 0x120000;
constexpr uint64_t kServerListDump = 0x10000;
const char* const kSource = "cm/Scheduler";

#define ASSIGN_FATAL(...) qwexcept(qw_format(__VA_ARGS__).c_str(), kSource, __LINE__, 1)

// Accepts a null list, so a caller that has no use for the loaded machines can pass none.
void addLoaded(Vector<cmMachine*>* loaded, cmMachine* m) {
    if (loaded && m) loaded->insert(m);
}

void printServerList(MachineIndex& machines, const char* title) {
    dprintfx(kServerListDump, "%s", title);
    machines.serverpath.do_scan(machines.serverpath.path().node_path(), nullptr, nullptr, nullptr);
}

}  // namespace

// Answers 1 when the step waits for no further machine and 0 while it can still take one. With a
// minimum of 2 and a maximum of 4, the first machine files the step in the assigned queue (0), the
// second moves it to the minimum queue and reports both machines (0), the third reports only
// itself (0), and the fourth takes the step out of the minimum queue (1).
int DispatchState::assign_step(Machine_Allocation* alloc, cmStep* step,
                               Vector<cmMachine*>* loaded) {
    const bool main = on_scale_across_main();
    // Tested before the first write, because nothing below takes a half-made assignment back.
    if (!alloc || !alloc->machine || !step || step->nodeCount() == 0)
        ASSIGN_FATAL("Invalid assignment of machine allocation %p to step %p.", (void*)alloc,
                     (void*)step);
    cmMachine* machine = alloc->machine;
    Node* first = step->node(0);
    QueueState& queues = QueueState::the();

    // 2.
    NodeMachineUsage* usage = first->addMachine(machine, 1);
    // The CPUs the negotiation chose for the instance's tasks.
    if (usage) usage->assignAffinityUsages(alloc->cpuUsages());
    machine->setFlag(cmMachine::ASSIGNED);
    step->appendRunMachine(machine);
    // Read after the append, so the machine just given is counted and the hold below sees 1 for
    // the first machine.
    const int n = step->runMachCount;
    dprintfx(kAssignLog, "Machine %s assigned to step %s as processor %d.\n",
             machine->name().c_str(), step->id().c_str(), n);

    // 3.
    if (!main) {
        // A step without a class record gets a null rc and ends in the same fatal report as a
        // class the machine does not have.
        RunClassRec* rc = step->classRec ? machine->get_runclass(step->classRec) : nullptr;
        if (!rc)
            ASSIGN_FATAL(
                "Server run class record not found for class %s on machine %s, for step %s",
                step->stepVars().className().c_str(), machine->name().c_str(), step->id().c_str());
        // These two counts rise by 1 for the instance, however many tasks it has; the tasks are
        // counted by holdStarters.
        rc->count.increaseReal(1);
        machine->steps_running.increaseReal(1);
        // Every task of the instance takes a starter of the machine and of
        // the class, as the negotiation checked; the record gives them back.
        StepResources::holdStarters(machine, rc, first->initiatorCount(),
                                    StepResources::isDstg(step), step->id());
        // Its tasks' CPUs likewise: held from now on, while the step waits
        // for its other machines as while it runs, so that no other step
        // is bound to them.
        StepResources::holdCpus(machine, alloc->cpuUsages(),
                                step->stepVars().rsetReq().pcoreReq(), step->id());
    }
    // 4.
    if (schedulerIs(scheduler_type::API)) return 1;
    // 5.
    if (!main) {
        // An API scheduler has returned by now, so under it starters and CPUs are held while
        // consumable resources and the hold queues stay untouched.
        StepResources::consume(machine, first, first->initiatorCount(), step->id());
        dprintfx(0x400020000ULL,
                 "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n",
                 "cm::assign_step", machine->name().c_str(), step->id().c_str(),
                 Step::stateName(step->state()), 0);
    }
    // 6.
    if (step->stepVars().flags() & StepVars::SCALE_ACROSS) {
        dprintfx(dbg::PARAMS, "SA: %s, scale across step won't be in assignedqueue.\n",
                 step->id().c_str());
        // Returning here keeps the step out of both hold queues and adds nothing to the loaded
        // list.
        return 1;
    }

    // 7. The hold.
    const int min = first->minInstances();
    // Both limits come from the first Node alone, the same Node that received the machine.
    const int max = first->maxInstances();
    if (max == 1) {
        addLoaded(loaded, machine);
        return 1;
    }
    // Tested before the minimum: when both limits are equal, the step has to leave the hold
    // instead of being filed in the minimum queue.
    if (n == max) {
        // Equal limits mean the step comes straight from the assigned queue, and its earlier
        // machines were not reported while it waited. With both at 3, run_mach[0] and run_mach[1]
        // are added here and the third by the shared line below.
        if (min == max) {
            if (!queues.assigned_queue.dequeue(step))
                ASSIGN_FATAL("Step %s not in assigned servers queue.", step->id().c_str());
            for (int i = 0; i < n - 1; ++i) addLoaded(loaded, step->run_mach[i]);
        } else if (!queues.dequeue_minimum(step)) {
            ASSIGN_FATAL("Step %s not in minimum servers queue.", step->id().c_str());
        }
        addLoaded(loaded, machine);
        return 1;
    }
    if (n == min) {
        // A minimum of 1 is met by the first machine, before the step has been in the assigned
        // queue, so there is nothing to dequeue.
        if (min != 1 && !queues.assigned_queue.dequeue(step))
            ASSIGN_FATAL("Step %s not in assigned servers queue.", step->id().c_str());
        if (!queues.enqueue_minimum(step))
            ASSIGN_FATAL("Step %s already in minimum servers queue.", step->id().c_str());
        // Machines gathered below the minimum were kept off the list until now; reaching it
        // reports them together.
        for (int i = 0; i < n; ++i) addLoaded(loaded, step->run_mach[i]);
        return 0;
    }
    if (n == 1) {
        // A step already queued is logged and passed over, since it is in the assigned queue
        // either way.
        if (!queues.assigned_queue.enqueue(step))
            dprintfx(dbg::ALWAYS, "ERROR %s %d: Step %s already in assigned servers queue.\n",
                     __FILE__, __LINE__, step->id().c_str());
        return 0;
    }
    // Below the minimum nothing is reported: a step with 2 of its 4 needed machines adds none.
    if (n > min) addLoaded(loaded, machine);
    return 0;
}

// Adds the step to the list when its run list names the machine. The reference taken with it keeps
// the step for the caller after the scan, and whoever empties the list has to give it back.
void DispatchState::check_machine_assigned(Context* entry, void* list, void* machine) {
    auto* step = dynamic_cast<cmStep*>(entry);
    if (!step || !list || !machine)
        qwexcept(qw_format("Invalid entry to check_machine_assigned (%p %p %p).", (void*)entry,
                           list, machine)
                     .c_str(),
                 kSource, __LINE__, 1);
    auto* m = static_cast<cmMachine*>(machine);
    cmStep::readLock(step, "cm::check_machine_assigned", __LINE__);
    bool holds = false;
    for (int i = 0; i < step->runMachCount && step->run_mach && !holds; ++i)
        holds = step->run_mach[i] == m;
    cmStep::unlock(step, "cm::check_machine_assigned", __LINE__);
    if (holds) {
        step->get_ref("cm::check_machine_assigned");
        static_cast<Vector<cmStep*>*>(list)->insert(step);
    }
}

// Collects first and files again afterwards, because filing changes the queue the scan walks. The
// Queues lock is held over both passes, so the collected steps cannot be refiled by others in
// between.
void StepStart::releaseAssigned(cmMachine* machine) {
    const char* const fn = "cm::release_assigned";
    if (!machine) return;
    RecordState& records = RecordState::the();
    QueueState& d = QueueState::the();
    Vector<cmStep*> held(0, 5);
    records.lockQueues(fn);
    d.assigned_queue.scan(
        [&](Context* e) { DispatchState::check_machine_assigned(e, &held, machine); });
    for (int i = 0; i < held.size(); ++i) {
        cmStep* s = held[i];
        cmStep::writeLock(s, fn, __LINE__);
        d.dequeue_step(s);
        d.enqueue_step(s);
        s->rescanStamp = static_cast<double>(RecordState::microsSinceStart());
        if (s->classRec) s->classRec->flags |= ClassRec::RESCAN;
        cmStep::unlock(s, fn, __LINE__);
        // Gives back the reference check_machine_assigned took, under the same label and after the
        // unlock; s must not be used past this line.
        s->rel_ref("cm::check_machine_assigned");
    }
    records.unlockQueues(fn);
}

// The task list runs parallel to the machines, and a missing list or entry counts as 1. Machines A
// and B with tasks {3} raise A by 3 and B by 1.
void DispatchState::adjust_loadavg_machs(Vector<cmMachine*>* machines, Vector<int>* tasks) {
    const char* const fn = "void cm::adjust_loadavg_machs(Vector<cmMachine*>*, Vector<int>*)";
    if (!machines) return;
    MachineIndex& index = MachineIndex::the();
    auto& serverpath = index.serverpath;
    const bool dump = dprintf_flag_is_set(kServerListDump);
    if (dump) {
        dprintfx(kServerListDump, "\n");
        printServerList(index, "Server list order before update\n");
    }
    for (int i = 0; i < machines->size(); ++i) {
        cmMachine* m = (*machines)[i];
        if (!m) continue;
        const int n = tasks && i < tasks->size() ? (*tasks)[i] : 1;
        // Keeps the machine while it is off the path and until the last log line has read its
        // name.
        m->get_ref(fn);
        dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
        m->lockMachine(fn);
        dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
        // The machine comes off before its load changes, because the path is ordered by a priority
        // the load moves; changed in place, it would stay filed under the old value.
        if (!m->flagIsSet(cmMachine::ON_SERVERPATH) || !serverpath.do_dequeue(m))
            qwexcept(qw_format("Machine %s not found in server list.", m->name().c_str()).c_str(),
                     kSource, __LINE__, 1);
        m->clearFlag(cmMachine::ON_SERVERPATH);
        m->adjust_loadavg(n);
        // Back under its new MACHPRIO. A pending leave of the path stays with
        // the server-path update, which takes the machine off in its turn.
        if (!serverpath.do_enqueue(m, m))
            qwexcept(qw_format("Machine %s already on server list.", m->name().c_str()).c_str(),
                     kSource, __LINE__, 1);
        m->setFlag(cmMachine::ON_SERVERPATH);
        m->unlockMachine(fn);
        dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
        m->rel_ref(fn);
    }
    if (dump) {
        printServerList(index, "Server list order after update\n");
        dprintfx(kServerListDump, "\n");
    }
}

// Makes one entry for each usage, not for each distinct machine, so a machine shared by two Nodes
// is taken off and put back twice, once with each Node's tasks.
void DispatchState::adjust_loadavg(cmStep* step) {
    if (!step) return;
    Vector<cmMachine*> machines(0, 5);
    Vector<int> tasks(0, 5);
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        for (int j = 0; node && j < node->machineCount(); ++j) {
            auto* m = dynamic_cast<cmMachine*>(node->machine(j));
            if (!m) continue;
            // Both lists grow only after the cast has succeeded, which keeps their indexes
            // matched.
            machines.insert(m);
            tasks.insert(StepResources::tasksOn(node, node->usage(j)));
        }
    }
    adjust_loadavg_machs(&machines, &tasks);
}
