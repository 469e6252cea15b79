// The step state queues: every step the daemon knows sits in exactly the
// queues its state selects. A change of state is always dequeue_step, the
// change, enqueue_step, with the Queues lock and the step's write lock held
// (and a reference on the step). Completion and termination are in
// StepCompletion.cpp, the queued limits in StepLimits.cpp.
//
// Locks taken inside, each alone or in this order: a step lock (held by the
// caller), one machine lock at a time, an index's own lock (the global
// queues, userpreemptedpath, schedd_steppath), the step's "waitingqueue"
// lock; "queue_dirty_flags" alone.
#include "cm/ks/KsState.h"
#include "cm/queues/QueueState.h"
#include "cm/queues/StepQueueHelpers.h"
#include "cm/queues/StepReservationFiling.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/StepMachineUsages.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

using namespace stepq;

namespace {

const char* idOf(cmStep* s) {
    return s->id().c_str();
}

// The system-preempted (system) or user-preempted count of the step's user,
// group and class-user records moved by delta, logged for fn.
void countPreempted(cmStep* step, bool system, int delta, const char* fn) {
    // Hands back a reference to the chosen field, so one lambda serves both the additions below
    // and the reading for the log line. It takes any of the three record types because both fields
    // have the same names in each.
    auto count = [system](auto* rec) -> int& {
        return system ? rec->sys_preempted_steps_queued : rec->user_preempted_steps_queued;
    };
    // A step may lack any of the three records; a missing one is skipped here and shows up as 0 in
    // the log line. The class-user count is moved as well but is not logged.
    if (step->userRec) count(step->userRec) += delta;
    if (step->groupRec) count(step->groupRec) += delta;
    if (step->classUserRec) count(step->classUserRec) += delta;
    const char* field = system ? "sys_preempted_steps_queued" : "user_preempted_steps_queued";
    dprintfx(kQueueDump, "%s: user_rec %s = %d , group_rec %s=%d \n", fn, field,
             step->userRec ? count(step->userRec) : 0, field,
             step->groupRec ? count(step->groupRec) : 0);
}

// Decides which pair of machine counters a preempted step is booked on. enqueue_step_preempted and
// dequeue_preempted both ask it, so the two flags must not change while the step is filed as
// preempted; otherwise one counter would be raised and the other lowered.
bool dstgStep(cmStep* step) {
    return step->stepVars().flag(StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND);
}

// The step left with no machine to file it under: it goes as Terminated.
void discardWithoutMachines(QueueState& d, cmStep* step) {
    dprintfx(dbg::ALWAYS, ">>>>\n");
    dprintfx(dbg::ALWAYS, ">>>>\n");
    dprintfx(dbg::ALWAYS,
             ">>>> No machines assigned to pending or running step %s; step discarded\n",
             idOf(step));
    dprintfx(dbg::ALWAYS, ">>>>\n");
    dprintfx(dbg::ALWAYS, ">>>>\n");
    // The state is changed before the filing, and callers rely on it: enqueue_step recognises a
    // discarded preempted step by finding it TERMINATED, while the running filing reports the
    // discard by returning 1.
    step->state(Step::TERMINATED);
    d.enqueue_step_terminated(step);
}

// Bits are added, never cleared here: a globalwait filing (2) followed by a fastpath filing (4)
// leaves 6. System-preempted filings add 1. The guard holds the lock until the function returns.
void setDirty(QueueState& d, int bit) {
    WriteGuard g(d.queue_dirty_lock, "cm::queue_dirty_flags");
    d.queue_dirty_flags |= bit;
}

// Called once the step is out of fastpath, globalwait or the system preempted queue, so that it
// does not keep a position in a queue it has left. The step's own lock covers the write.
void clearWaitingPosition(cmStep* step) {
    lock_write(step->waitingQueueLock(), "waitingqueue", __PRETTY_FUNCTION__);
    step->setWaitingQueue(0, 0);
    lock_release(step->waitingQueueLock(), "waitingqueue", __PRETTY_FUNCTION__);
}

}  // namespace

// ---------------------------------------------------------------- shared tests

namespace stepq {

bool firstNodeHasMachines(cmStep* step) {
    // The count is tested before node(0) is fetched, and the node before its machines, so a step
    // without nodes simply answers false.
    return step->nodeCount() > 0 && step->node(0) && step->node(0)->machineCount() > 0;
}

bool anyNodeHasMachines(cmStep* step) {
    for (int i = 0; i < step->nodeCount(); ++i)
        if (step->node(i) && step->node(i)->machineCount() > 0) return true;
    return false;
}

bool machineArrayEmpty(cmStep* step) {
    // The order matters: run_mach[0] is read last, once the array is known to exist with a
    // capacity and a count above zero. A false answer therefore means that run_mach[0] can be
    // dereferenced, which the running filing and dequeue_step depend on.
    return !step->run_mach || step->runMachCapacity <= 0 || step->runMachCount <= 0 ||
           !step->run_mach[0];
}

bool takesDispatchQueues(cmStep* step) {
    // With neither id set the answer is true whatever the binding says. With either one set, only
    // binding 8 gives true: a step that asks for a reservation and has binding 0 stays out of
    // fastpath and globalwait. Both enqueue_step_idle and dequeue_step ask this, so the answer
    // must not change in between, or the dequeue ends the process looking for a step that was
    // never filed.
    bool asks = !step->requestedReservationId().empty();
    bool bound = !step->reservationId().empty();
    return (!asks && !bound) || step->reservationBinding() == 8;
}

void markRescan(cmStep* step) {
    // A step without a class still gets its stamp; there is just no class to flag.
    if (step->classRec) step->classRec->flags |= ClassRec::RESCAN;
    step->rescanStamp = static_cast<double>(RecordState::microsSinceStart());
}

// The states the queues file a step in (enqueue_step refuses the others; a
// step filed Hold or Deferred from a report is filed Idle).
bool filedState(int st) {
    // A state added here needs a case in the switches of both enqueue_step and dequeue_step.
    // dequeue_step also uses this test to decide whether a KESTRANE step is reported as leaving,
    // so that a state refused on the way in is not counted on the way out.
    switch (st) {
        case Step::STATE_IDLE:
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
        case Step::TERMINATED:
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOTQUEUED:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

}  // namespace stepq

// ---------------------------------------------------------------- enqueue

void QueueState::enqueue_step(cmStep* step) {
    if (!step) return;
    // Read once, ahead of any filing. The calls below may change the state, so the later code asks
    // the step again instead of using this value.
    const int st = step->state();
    if (!stepq::filedState(st)) {
        // No queue files this state. It can only have come from a peer's
        // report, so it is refused, never the end of the daemon; dequeuing
        // a step in such a state does nothing, which keeps it consistent.
        dprintfx(dbg::ALWAYS,
                 "Step %s has been enqueued in unrecognizable state %d; it was not filed in "
                 "any queue.\n",
                 idOf(step), st);
        return;
    }
    if (st == Step::HOLD || st == Step::DEFERRED) {
        // Only the idle filing puts a step in these states, and dequeuing it
        // takes it back to Idle: a step filed as such already is the
        // daemon's own double filing.
        if (step->queueState == st)
            QW_QUEUE_FATAL(st == Step::HOLD ? "Step %s cannot be enqueued hold."
                                            : "Step %s cannot be enqueued deferred.",
                           idOf(step));
        // One whose state came from elsewhere (a report) is filed as Idle,
        // which decides again whether it is held or deferred.
        dprintfx(dbg::ALWAYS, "Step %s cannot be enqueued %s; it is filed as Idle.\n", idOf(step),
                 st == Step::HOLD ? "hold" : "deferred");
        // Done before the reservation filing and the KsState report, so both of them see Idle and
        // the switch takes the idle branch.
        step->state(Step::STATE_IDLE);
    }

    // Comes ahead of the state queues, just as dequeue_step undoes the reservation filing before
    // it touches them.
    enqueue_step_reservation(step);
    if (step->jobType() == Step::JOB_KESTRANE)
        if (KsState* ks = KsState::installed()) ks->kestraneStepEnters(step->state());

    switch (step->state()) {
        case Step::STATE_IDLE:
            enqueue_step_idle(step);
            break;
        case Step::PENDING:
        case Step::STARTING:
        case Step::RESUME_PENDING:
        case Step::RUNNING:
        case Step::VACATE_PENDING:
            // A result of 1 means the step was discarded as Terminated. The stamping at the end is
            // skipped, so queueState and enqueueTime keep what they held before.
            if (enqueue_step_running(step)) return;
            break;
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            // A nonzero result leaves at once, without the stamping at the end.
            if (enqueue_step_completed(step, 0)) return;
            break;
        case Step::TERMINATED:
            enqueue_step_terminated(step);
            break;
        case Step::NOTQUEUED:
            // The step no longer counts as queued. One that was not counted
            // (its state came from a report) sits in the not-queued queues
            // of its user and group already.
            if (step->cmFlags & cmStep::QUEUED_STEP) {
                step->dequeue_usergroup();
                add_to_user(step);
            }
            // The same class queue that enqueue_step_idle uses for a step that does not count as
            // queued. dequeue_step looks there for every NOTQUEUED step with a class, whichever
            // way it got in.
            if (step->classRec && !step->classRec->not_queued_queue.enqueue(step, step))
                QW_QUEUE_FATAL("Step %s already in class not queued queue.", idOf(step));
            break;
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
            enqueue_step_preempted(step);
            // enqueue_step_preempted returns nothing, so the state is the sign that it discarded
            // the step.
            if (step->state() == Step::TERMINATED) return;  // discarded
            break;
        default:
            break;
    }

    // The state is read afresh because the idle filing may have turned Idle into Hold, Deferred or
    // NotQueued. Filing a step again in the state it was last filed in keeps its old enqueueTime.
    // The update has to come last: enqueue_step_idle compares queueState with the new state to see
    // whether the step has just come back to Idle.
    if (step->state() != step->queueState) {
        int64_t ms = Clock::nowMillis();
        // Splits milliseconds into seconds and microseconds: 1234567 ms becomes sec 1234 and usec
        // 567000.
        step->enqueueTime.sec = ms / 1000;
        step->enqueueTime.usec = (ms % 1000) * 1000;
        step->queueState = step->state();
    }
}

void QueueState::enqueue_step_idle(cmStep* step) {
    const int64_t now = Clock::now();
    const int64_t start = step->stepVars().startDate();
    ClassRec* cls = step->classRec;

    // Hold is tested ahead of the start date, so a held step with a start date in the future goes
    // to the hold queue, not the deferred one. Once the hold bits are gone, the next idle filing
    // looks at the date. A start of 0 or less means no date, and a step whose start equals the
    // current second is no longer deferred: with start 1000 it is deferred at 999 and not at 1000.
    if (step->hasFlag(Step::HOLD_BITS)) {
        // 1. Held.
        dprintfx(kQueueDump, "Step %s enqueued HOLD\n", idOf(step));
        if (step->state() != Step::HOLD) step->state(Step::HOLD);
        // A result of 0 covers a failed insertion as well as a step already in the list.
        if (!enqueue_hold(step)) QW_QUEUE_FATAL("Step %s already in hold queue.", idOf(step));
    } else if (start > 0 && now < start) {
        // 2. Its start date lies ahead.
        step->setDeferredStartTime(start);
        dprintfx(kQueueDump, "Step %s enqueued DEFERRED,start time %lld\n", idOf(step),
                 static_cast<long long>(start));
        if (step->state() != Step::DEFERRED) step->state(Step::DEFERRED);
        if (!deferred_queue.enqueue(step))
            QW_QUEUE_FATAL("Step %s already in deferred queue.", idOf(step));
    } else {
        // Clears what an earlier deferred filing may have left, now that the start date no longer
        // holds the step back.
        step->setDeferredStartTime(0);
        bool queued = (step->cmFlags & cmStep::QUEUED_STEP) != 0;
        if (queued && step->hasFlag(Step::SCHEDD_DOWN)) {
            // 3a. Its schedd is down: it stops counting as queued.
            step->dequeue_usergroup();
            add_to_user(step);
            // The local copy is set by hand so that the step goes on to the not-queued branch
            // below instead of the dispatch queues.
            queued = false;
        }
        if (queued) {
            // 3b-d.
            if (step->state() != step->queueState) step->cmFlags |= cmStep::BACK_TO_IDLE;
            // The flag is set when the step was last filed in another state, for example RUNNING,
            // or when dequeue_step took it out of NOTQUEUED. It is not cleared here, so a later
            // idle filing with the flag still on asks for a rescan again.
            if (step->cmFlags & cmStep::BACK_TO_IDLE) markRescan(step);
            if (takesDispatchQueues(step)) {
                if (step->fastPath) {
                    dprintfx(kQueueDump, "Step %s enqueued to fastpath\n", idOf(step));
                    enqueue_fastpath(step);
                } else {
                    dprintfx(kQueueDump, "Step %s enqueued globalwait IDLE\n", idOf(step));
                    enqueue_globalwait(step);
                }
            }
            // Being kept out of the dispatch queues by a reservation does not matter here: every
            // step that counts as queued and has a class goes into the waiting queue of its class,
            // and dequeue_step expects to find it there.
            if (cls && !cls->waiting_queue.enqueue(step, step))
                QW_QUEUE_FATAL("Step %s already in class queue.", idOf(step));
        } else {
            // 4.
            if (cls && !cls->not_queued_queue.enqueue(step, step))
                QW_QUEUE_FATAL("Step %s already in class not queued queue.", idOf(step));
            dprintfx(kQueueDump, "Step %s enqueued NOTQUEUED\n", idOf(step));
        }
    }

    // 5. Machines the step still holds go back.
    if (machineArrayEmpty(step)) {
        // Nothing to give back, so only the count and the results of an earlier run are reset.
        step->runMachCount = 0;
        step->setExitStatus(0);
        step->setExitCodeForDstgSteps();
        step->setCompletionTime(0);
    } else if (!step->startingMark && !step->topDog) {
        // The counts are lowered before the machines are removed, the same order dequeue_step uses
        // for a step in assigned_queue. A step with startingMark or topDog set never gets here and
        // keeps its machines.
        if (anyNodeHasMachines(step)) step->decrement_count();
        // Work owed by a vacated step: it lets go of its partition and is transformed before its
        // machines are removed. Clearing the mark keeps a later idle filing from doing this a
        // second time.
        if (step->vacated) {
            step->ksPartition(nullptr);
            step->transformStep();
            step->vacated = 0;
        }
        step->removeMachines();
        step->runMachCount = 0;
    }

    // 6.
    step->usedResourcesPreempted = 0;
    // Runs after any machines have been given back. When the step came here from a running state,
    // dequeue_step has already called decreaseRunning, so a limit it took the schedd, user or
    // group below is already remembered for this check.
    check_maxrunning(step);

    // Taken again from the flags, since the filing above may have stopped the step from counting
    // as queued.
    const bool queued = (step->cmFlags & cmStep::QUEUED_STEP) != 0;
    if (step->state() == Step::STATE_IDLE) {
        // 7.
        if (!queued) step->state(Step::NOTQUEUED);
        return;
    }
    // 8. Held or deferred now: the step does not count as queued.
    if (queued) {
        step->dequeue_usergroup();
        add_to_user(step);
    } else if (step->hasFlag(Step::NOT_QUEUED_BITS)) {
        // A held or deferred step that was not counted as queued but has one of these bits is
        // taken out of the not-queued filing and placed again by add_to_user. Without such a bit
        // its user and group filing stays as it is.
        step->dequeue_usergroup_notqueued();
        add_to_user(step);
    }
}

int QueueState::enqueue_step_running(cmStep* step) {
    // RUNNING and VACATE_PENDING go to the machine's running queue, the other three states to its
    // pending queue. dequeue_step divides the states in the same way, and the two must agree.
    // Returns 1 if the step was discarded, 0 if it was filed.
    const int st = step->state();
    const bool running = st == Step::RUNNING || st == Step::VACATE_PENDING;
    dprintfx(kQueueDump, running ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n",
             idOf(step));

    // 2.
    if (!firstNodeHasMachines(step)) {
        // Neither nodes nor array name a machine, so the step is discarded. A filled array while
        // no node has machines is a contradiction and ends the process. A step of two nodes with
        // machines on the second alone and a filled array passes and is filed.
        if (machineArrayEmpty(step)) {
            discardWithoutMachines(*this, step);
            return 1;
        }
        if (!anyNodeHasMachines(step))
            QW_QUEUE_FATAL("No machines assigned to pending or running step %s.", idOf(step));
    }
    // 3. A step reported running: its machines come from its nodes.
    if (firstNodeHasMachines(step) && machineArrayEmpty(step)) {
        // Fills the array from the nodes; the results of an earlier run are reset along with it.
        // The array is tested again straight after, because the call may leave it empty.
        step->increment_count();
        step->setExitStatus(0);
        step->setExitCodeForDstgSteps();
        step->setCompletionTime(0);
        if (machineArrayEmpty(step)) {
            // More machines than the step may have slots for: there is no
            // machine to file it under.
            discardWithoutMachines(*this, step);
            return 1;
        }
    }
    // 4.
    increaseRunning(step);
    step->usedResourcesPreempted = 0;

    // 5.
    cmMachine* first = step->run_mach[0];
    if (running) {
        if (!first->enqueue_running(step))
            QW_QUEUE_FATAL("Step %s already in running queue.", idOf(step));
        // These three counts cover RUNNING and VACATE_PENDING, not the pending states, and
        // dequeue_step lowers them for the same two.
        if (step->userRec) ++step->userRec->running_steps;
        if (step->groupRec) ++step->groupRec->running_steps;
        if (step->classUserRec) ++step->classUserRec->running_steps;
        if (Job* job = step->JobStep::job()) {
            // Records the first machine in the job under a key made from the step's name: a step
            // named s0 gives machine.s0. Pending states do not write it, and dequeue_step leaves
            // it in place.
            string attr = string("machine.") + step->name();
            dprintfx(kQueueDump, "Adding to job attributes %s and %s\n", attr.c_str(),
                     first->name().c_str());
            job->addAttribute(attr, Element::allocate_string(first->name()));
        }
    } else if (!first->enqueue_pending(step)) {
        QW_QUEUE_FATAL("Step %s already in pending queue.", idOf(step));
    }
    return 0;
}

void QueueState::enqueue_step_preempted(cmStep* step) {
    // 1.
    bool arrayWasEmpty = false;
    // Stricter than the running filing: if the first node has no machines but the array is filled,
    // the process ends, even when a later node has some.
    if (!firstNodeHasMachines(step)) {
        if (machineArrayEmpty(step)) {
            discardWithoutMachines(*this, step);
            return;
        }
        QW_QUEUE_FATAL("No machines assigned to pending or running step %s.", idOf(step));
    }
    if (machineArrayEmpty(step)) {
        step->increment_count();
        step->setExitStatus(0);
        step->setExitCodeForDstgSteps();
        step->setCompletionTime(0);
        arrayWasEmpty = true;
    }
    // 2. The machines' preempted starters, one machine lock at a time.
    const bool dstg = dstgStep(step);
    for_each_machine_usage(step, [&](Node* n, NodeMachineUsage* u, cmMachine* m) {
        const char* fn = "void cm::enqueue_step_preempted(cmStep*)";
        m->lockMachine(fn);
        // One machine's share is the node's initiators per task times the tasks placed there: 2
        // initiators and 3 tasks add 6. dequeue_preempted works the product out anew and does not
        // store it, so neither factor may change while the step is filed, or the machine's count
        // would drift.
        int add = n->initiatorCount() * u->tasks();
        if (dstg) {
            m->dstg_preempted_initiators += add;
            dprintfx(kQueueDump,
                     "enqueue_step_preempted: dstg_preempted_initiators incremented to %d on "
                     "machine %s\n",
                     m->dstg_preempted_initiators, m->name().c_str());
        } else {
            m->preempted_initiators += add;
            dprintfx(kQueueDump,
                     "enqueue_step_preempted: preempted_initiators incremented to %d on machine "
                     "%s\n",
                     m->preempted_initiators, m->name().c_str());
        }
        m->unlockMachine(fn);
    });
    // 3.
    if (schedulerIs(scheduler_type::BACKFILL) && !arrayWasEmpty) increaseRunning(step);
    // 4.
    if (step->preemptingStepId().empty()) {
        enqueue_step_user_preempted(step);
    } else {
        enqueue_step_system_preempted(step);
    }
}

void QueueState::enqueue_step_user_preempted(cmStep* step) {
    dprintfx(kQueueDump, "Step %s enqueued user preempted\n", idOf(step));
    enqueue_userpreempted(step);
}

void QueueState::enqueue_step_system_preempted(cmStep* step) {
    dprintfx(kQueueDump, "Step %s enqueued system preempted\n", idOf(step));
    enqueue_systempreempted(step);
}

// ---------------------------------------------------------------- the lists

int QueueState::enqueue_hold(cmStep* step) {
    BT_Path::NodePath& p = holdpath.node_path();
    // The lookup comes first, both to refuse a step that is already listed and to set up the path
    // that insert_element is given. The result 0 is not fatal here; the caller decides.
    if (holdpath.locate_value(p, step)) return 0;
    return holdpath.insert_element(p, step) < 0 ? 0 : 1;
}

int QueueState::enqueue_completed(cmStep* step) {
    BT_Path::NodePath& p = completedpath.node_path();
    if (completedpath.locate_value(p, step)) return 0;
    return completedpath.insert_element(p, step) < 0 ? 0 : 1;
}

int QueueState::enqueue_minimum(cmStep* step) {
    BT_Path::NodePath& p = minimumpath.node_path();
    if (minimumpath.locate_value(p, step)) return 0;
    return minimumpath.insert_element(p, step) < 0 ? 0 : 1;
}

namespace {
int removeFrom(BTreePath<cmStep, cmStep>& list, cmStep* step) {
    BT_Path::NodePath& p = list.node_path();
    // Compares the pointer found with the step itself, so a different step that the lookup matches
    // is left alone and the result is 0. The path set by the lookup is the one delete_element
    // works on.
    if (list.locate_value(p, step) != step) return 0;
    return list.delete_element(p) < 0 ? 0 : 1;
}
}  // namespace

int QueueState::dequeue_hold(cmStep* step) {
    return removeFrom(holdpath, step);
}

int QueueState::dequeue_completed(cmStep* step) {
    return removeFrom(completedpath, step);
}

int QueueState::dequeue_minimum(cmStep* step) {
    return removeFrom(minimumpath, step);
}

void QueueState::enqueue_fastpath(cmStep* step) {
    const char* const fn = "void cm::enqueue_fastpath(cmStep*)";
    dprintfx(kQueueDump, "%s: before enqueue, fastpath count is %d\n", fn, fastpath.count());
    int ok = fastpath.enqueue(step, step);
    // Logged before the result is tested, so that when the process ends over a double filing the
    // log still shows both counts.
    dprintfx(kQueueDump, "%s: after enqueue, fastpath count is %d\n", fn, fastpath.count());
    if (!ok) QW_QUEUE_FATAL("Step %s already in fastpath queue.", idOf(step));
    // The bit goes up once the step is in the queue, so whoever sees it finds the step there. The
    // globalwait filing does the same with bit 2.
    setDirty(*this, 4);
    step->eligible(Clock::now());
}

void QueueState::enqueue_globalwait(cmStep* step) {
    const char* const fn = "void cm::enqueue_globalwait(cmStep*)";
    dprintfx(kQueueDump, "%s: before enqueue, globalwaitpath count is %d\n", fn,
             globalwaitpath.count());
    int ok = globalwaitpath.enqueue(step, step);
    dprintfx(kQueueDump, "%s: after enqueue, globalwaitpath count is %d\n", fn,
             globalwaitpath.count());
    if (!ok) QW_QUEUE_FATAL("Step %s already in global wait queue.", idOf(step));
    setDirty(*this, 2);
    // The time of entry into this queue, renewed at every filing, unlike enqueueTime, which is
    // kept when the state has not changed.
    step->eligible(Clock::now());
}

void QueueState::dequeue_fastpath(cmStep* step) {
    const char* const fn = "void cm::dequeue_fastpath(cmStep*)";
    dprintfx(kQueueDump, "%s: before dequeue, fastpath count is %d\n", fn, fastpath.count());
    int ok = fastpath.dequeue(step);
    dprintfx(kQueueDump, "%s: after dequeue, fastpath count is %d\n", fn, fastpath.count());
    if (!ok) QW_QUEUE_FATAL("Step %s not in fastpath queue.", idOf(step));
    clearWaitingPosition(step);
}

void QueueState::dequeue_globalwait(cmStep* step) {
    const char* const fn = "void cm::dequeue_globalwait(cmStep*)";
    dprintfx(kQueueDump, "%s: before dequeue, globalwaitpath count is %d\n", fn,
             globalwaitpath.count());
    int ok = globalwaitpath.dequeue(step);
    dprintfx(kQueueDump, "%s: after dequeue, globalwaitpath count is %d\n", fn,
             globalwaitpath.count());
    if (!ok) QW_QUEUE_FATAL("Step %s not in global wait queue.", idOf(step));
    clearWaitingPosition(step);
}

void QueueState::enqueue_systempreempted(cmStep* step) {
    dprintfx(kQueueDump, "enqueue_systempreempted:  systempreemptedpath count is %d.\n",
             systempreemptedpath.count());
    if (!systempreemptedpath.enqueue(step, step))
        QW_QUEUE_FATAL("Step %s already in system preempted queue.", idOf(step));
    // Marks the queue as changed like the two dispatch queues, but eligible() is not called for a
    // preempted step.
    setDirty(*this, 1);
    dprintfx(kQueueDump,
             "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n",
             systempreemptedpath.count());
    countPreempted(step, true, 1, "enqueue_systempreempted");
}

void QueueState::enqueue_userpreempted(cmStep* step) {
    dprintfx(kQueueDump, "enqueue_userpreempted:  userpreemptedpath count is %d.\n",
             userpreemptedpath.count());
    // This queue is searched by the step's id rather than by the step. dequeue_userpreempted
    // builds the key in the same way, so the id must not change while the step is filed.
    string key = step->id();
    if (!userpreemptedpath.enqueue(step, &key))
        QW_QUEUE_FATAL("Step %s already in user preempted queue.", idOf(step));
    dprintfx(kQueueDump, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n",
             userpreemptedpath.count());
    countPreempted(step, false, 1, "enqueue_userpreempted");
}

int QueueState::dequeue_systempreempted(cmStep* step) {
    dprintfx(kQueueDump, "dequeue_systempreempted:  systempreemptedpath count is %d.\n",
             systempreemptedpath.count());
    int found = systempreemptedpath.dequeue(step);
    dprintfx(kQueueDump, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n",
             found);
    dprintfx(kQueueDump, "dequeue_systempreempted:  systempreemptedpath count is %d.\n",
             systempreemptedpath.count());
    // Not an error yet: the step may be in the user preempted queue. Counts and waiting position
    // stay untouched, and dequeue_preempted goes on to look there.
    if (!found) return 0;
    countPreempted(step, true, -1, "dequeue_systempreempted");
    clearWaitingPosition(step);
    return 1;
}

int QueueState::dequeue_userpreempted(cmStep* step) {
    dprintfx(kQueueDump, "dequeue_userpreempted:  userpreemptedpath count is %d.\n",
             userpreemptedpath.count());
    string key = step->id();
    int found = userpreemptedpath.dequeue(&key);
    dprintfx(kQueueDump, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", found);
    dprintfx(kQueueDump, "dequeue_userpreempted:  userpreemptedpath count is %d.\n",
             userpreemptedpath.count());
    if (!found) return 0;
    // Lowered only after the step was really found, so a failed search cannot push the counts
    // down. No waiting position is cleared here, unlike in the system preempted case.
    countPreempted(step, false, -1, "dequeue_userpreempted");
    return 1;
}

void QueueState::dequeue_preempted(cmStep* step) {
    const bool dstg = dstgStep(step);
    for_each_machine_usage(step, [&](Node* n, NodeMachineUsage* u, cmMachine* m) {
        const char* fn = "void cm::dequeue_preempted(cmStep*)";
        m->lockMachine(fn);
        // The same product that enqueue_step_preempted added, taken off under the same machine
        // lock, one machine at a time.
        int sub = n->initiatorCount() * u->tasks();
        if (dstg) {
            m->dstg_preempted_initiators -= sub;
            dprintfx(kQueueDump,
                     "dequeue_preempted: dstg_preempted_initiators decremented to %d on machine "
                     "%s\n",
                     m->dstg_preempted_initiators, m->name().c_str());
        } else {
            m->preempted_initiators -= sub;
            dprintfx(kQueueDump,
                     "dequeue_preempted: preempted_initiators decremented to %d on machine %s\n",
                     m->preempted_initiators, m->name().c_str());
        }
        m->unlockMachine(fn);
    });
    // The system queue is tried first, then the user queue. Since preemptingStepId is not
    // consulted, the step is found even if that id was set or cleared after the filing. Being in
    // neither ends the process.
    if (dequeue_systempreempted(step)) return;
    dprintfx(kQueueDump, "dequeue_systempreempted returned 0, step not found\n");
    if (dequeue_userpreempted(step)) return;
    dprintfx(kQueueDump, "dequeue_userpreempted returned 0, step not found\n");
    QW_QUEUE_FATAL("Step %s not found in systempreempted or userpreempted queues.", idOf(step));
}

// ---------------------------------------------------------------- dequeue

void QueueState::dequeue_step(cmStep* step) {
    if (!step) return;
    // Done while the step still has the state it was filed in, as several cases below change it.
    dequeue_step_reservation(step);
    // Counted on its way out only from a state some queue files it in.
    if (step->jobType() == Step::JOB_KESTRANE && stepq::filedState(step->state()))
        if (KsState* ks = KsState::installed()) ks->kestraneStepLeaves(step->state());

    const int st = step->state();
    // Null when the step has no machine array; the pending and running cases then report the step
    // as missing from its queue instead of following a bad pointer.
    cmMachine* first = machineArrayEmpty(step) ? nullptr : step->run_mach[0];
    switch (st) {
        case Step::STATE_IDLE: {
            // An idle step that is not counted as queued was turned into NOTQUEUED by
            // enqueue_step_idle, so a step still in Idle must have the flag.
            if (!(step->cmFlags & cmStep::QUEUED_STEP))
                QW_QUEUE_FATAL("Step %s IDLE and QUEUED_STEP flag is not on.", idOf(step));
            // Being in assigned_queue is optional, so a miss is no error. If the step was there,
            // the machines it had been given are handed back before it leaves.
            if (assigned_queue.dequeue(step)) {
                step->decrement_count();
                step->removeMachines();
                step->runMachCount = 0;
            }
            // Must take the same path as the idle filing. Reservation ids, binding and fastPath
            // may change only after this call, otherwise the step is looked for in the wrong queue
            // and the process ends.
            if (takesDispatchQueues(step)) {
                if (step->fastPath) {
                    dprintfx(kQueueDump, "Dequeue %s from fastpath\n", idOf(step));
                    dequeue_fastpath(step);
                } else {
                    dprintfx(kQueueDump, "Dequeue %s from globalwait queue\n", idOf(step));
                    dequeue_globalwait(step);
                }
            }
            if (step->classRec && !step->classRec->waiting_queue.dequeue(step))
                QW_QUEUE_FATAL("Step %s not in class queue.", idOf(step));
            break;
        }
        case Step::PENDING:
        case Step::STARTING:
        case Step::RESUME_PENDING:
            if (step->runMachCount <= 0)
                QW_QUEUE_FATAL("No processors assigned to pending step %s", idOf(step));
            // Lowers what enqueue_step_running raised. A limit the step's leaving opens up is
            // remembered until check_maxrunning runs, for example when the step is next filed as
            // idle.
            decreaseRunning(step);
            if (!first || !first->dequeue_pending(step))
                QW_QUEUE_FATAL("Step %s not in pending queue.", idOf(step));
            break;
        case Step::RUNNING:
        case Step::VACATE_PENDING:
            if (step->runMachCount <= 0)
                QW_QUEUE_FATAL("No processors assigned to running step %s", idOf(step));
            decreaseRunning(step);
            if (step->userRec) --step->userRec->running_steps;
            if (step->groupRec) --step->groupRec->running_steps;
            if (step->classUserRec) --step->classUserRec->running_steps;
            if (!first || !first->dequeue_running(step))
                QW_QUEUE_FATAL("Step %s not in running queue.", idOf(step));
            break;
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            if (!dequeue_completed(step))
                QW_QUEUE_FATAL("Step %s not in completed queue.", idOf(step));
            break;
        case Step::TERMINATED:
            // Terminated is final: a step in that state cannot be taken out and filed anew.
            QW_QUEUE_FATAL("Step %s already terminated.", idOf(step));
            break;
        case Step::HOLD:
            if (!dequeue_hold(step)) QW_QUEUE_FATAL("Step %s not in hold queue.", idOf(step));
            // Back to Idle, so that the next enqueue_step decides afresh between held, deferred
            // and waiting. queueState still says HOLD, which spares the step the double-filing
            // error and makes an idle filing that counts it as queued ask for a rescan.
            step->state(Step::STATE_IDLE);
            break;
        case Step::DEFERRED:
            if (!deferred_queue.dequeue(step))
                QW_QUEUE_FATAL("Step %s not in deferred queue.", idOf(step));
            step->state(Step::STATE_IDLE);
            break;
        case Step::NOTQUEUED:
            // The counterpart of the test in the Idle case: the flag and the NOTQUEUED state
            // exclude each other, and a mismatch means the step would be looked for in the wrong
            // class queue.
            if (step->cmFlags & cmStep::QUEUED_STEP)
                QW_QUEUE_FATAL("Step %s NOTQUEUED with QUEUED_STEP flag on.", idOf(step));
            if (step->classRec && !step->classRec->not_queued_queue.dequeue(step))
                QW_QUEUE_FATAL("Step %s not in class not queued queue.", idOf(step));
            // Makes the next idle filing ask the class for a rescan, provided the step counts as
            // queued by then.
            step->cmFlags |= cmStep::BACK_TO_IDLE;
            step->state(Step::STATE_IDLE);
            break;
        case Step::PREEMPT_PENDING:
            if (schedulerIs(scheduler_type::BACKFILL)) decreaseRunning(step);
            dequeue_preempted(step);
            break;
        case Step::PREEMPTED:
            dequeue_preempted(step);
            break;
        default:
            // States no queue files: the step is in none of them.
            break;
    }
}
