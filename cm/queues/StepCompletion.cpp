// What happens when a step is filed in a finished state: the completed group
// (Remove Pending, Completed, Removed, Canceled, Not Run) records the exit
// status and the return code, gives back the machines, releases the job's
// dependent steps and counts the step off its job; Terminated takes the step
// out of every index of the daemon.
//
// Both run with the Queues lock and the step's write lock held (and a
// reference on the step). The dependants are locked one at a time beside the
// completed step; the machines one at a time.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cm/queues/QueueState.h"
#include "cm/queues/StepQueueHelpers.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "thread/Clock.h"

using namespace stepq;

namespace {

const char* idOf(cmStep* s) {
    return s->id().c_str();
}

bool finishedState(int st) {
    return st == Step::COMPLETED || st == Step::REMOVED || st == Step::CANCELED ||
           st == Step::NOTRUN;
}

constexpr int kRemoved = 1001;
constexpr int kNotRun = 1002;

// The step's code as its dependants test it: the exit status, or the exit
// code of a wait status that ended normally.
int returnCode(int status) {
    if (status != kRemoved && status != kNotRun && (status & 0x7f) == 0)
        return (status >> 8) & 0xff;
    return status;
}

// Clears what the hold-and-defer scheduler knows of the step's classes on
// each of its machines, so that it looks at them afresh.
void markMachinesForRescan(cmStep* step) {
    const char* const fn = "int cm::enqueue_step_completed(cmStep*, int)";
    const int n = std::min(step->runMachCount, step->runMachCapacity);
    for (int i = 0; i < n; ++i) {
        cmMachine* m = step->run_mach[i];
        if (!m) continue;
        m->lockMachine(fn);
        dprintfx(kQueueDump, "set machine rescan in machine %s \n", m->name().c_str());
        BT_Path::NodePath p(0, 5);
        for (RunClassRec* r = m->runclasses.locate_first(p); r; r = m->runclasses.locate_next(p)) {
            r->flags &= ~RunClassRec::RESCAN;
            r->run_stamp = 0;
            r->defer_stamp = 0;
        }
        m->unlockMachine(fn);
    }
}

// The number of a job from its id ("schedd.number").
int jobNumberOf(Job* j) {
    const char* name = j->name().c_str();
    const char* dot = std::strrchr(name, '.');
    return dot ? std::atoi(dot + 1) : 0;
}

// The job's later steps that waited for this one are decided again.
void releaseDependents(QueueState& d, cmStep* step) {
    const char* const fn = "cm::enqueue_step_completed";
    Job* job = step->JobStep::job();
    if (!job) QW_QUEUE_FATAL("Sustaining step %s cannot be found.", idOf(step));
    // The later steps of the job, by id: the step index hands out only
    // steps that are still live, each with a reference.
    std::vector<string> later;
    bool found = false;
    job->stepListReadLock(fn);
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next) {
        if (found) later.push_back(l->element->id());
        if (l->element == step) found = true;
    }
    job->stepListUnlock(fn);
    if (!found) QW_QUEUE_FATAL("Sustaining step %s cannot be found.", idOf(step));

    std::vector<cmStep*> released;
    for (string& id : later) {
        cmStep* s = RecordState::the().global_steppath.find_r(&id);
        if (!s) continue;
        dprintfx(dbg::LOCKING, " LOCK: Requested lock for step %s in cm::enqueue_step_completed\n",
                 idOf(s));
        cmStep::writeLock(s, fn, __LINE__);
        dprintfx(dbg::LOCKING, " LOCK: Acquired lock for step %s in cm::enqueue_step_completed\n",
                 idOf(s));
        bool keep = false;
        if (s->hasFlag(Step::HAS_DEPENDENCY)) {
            if (s->state() == Step::STATE_IDLE)
                QW_QUEUE_FATAL("Dependent step %s is IDLE and should be NOTQUEUED.", idOf(s));
            if (s->state() == Step::NOTQUEUED) {
                if (s->hasFlag(Step::NOT_QUEUED_BITS)) {
                    s->notQueuedTime = Clock::now();
                } else {
                    uncountDependent(s, false);
                }
                d.dequeue_step(s);
                s->dequeue_usergroup_notqueued();
                keep = true;
            }
        }
        cmStep::unlock(s, fn, __LINE__);
        if (keep) {
            released.push_back(s);  // with the lookup's reference
        } else {
            s->rel_ref(nullptr);
        }
    }
    for (cmStep* s : released) {
        cmStep::writeLock(s, fn, __LINE__);
        d.add_to_user(s);
        const int st = s->state();
        if (st == Step::REMOVE_PENDING || st == Step::COMPLETED || st == Step::REMOVED ||
            st == Step::NOTRUN) {
            d.enqueue_step_completed(s, 1);
        } else {
            d.enqueue_step(s);
        }
        cmStep::unlock(s, fn, __LINE__);
        s->rel_ref(nullptr);
    }
}

}  // namespace

int QueueState::enqueue_step_completed(cmStep* step, int dependent) {
    const int st = step->state();
    // An ended step no longer counts against the bounds on held steps.
    step->releaseHeldCount();

    // 1.
    switch (st) {
        case Step::REMOVE_PENDING:
        case Step::REMOVED:
        case Step::CANCELED:
            dprintfx(kQueueDump,
                     st == Step::REMOVE_PENDING ? "Step %s enqueued REMOVE_PENDING\n"
                     : st == Step::REMOVED      ? "Step %s enqueued REMOVED\n"
                                                : "Step %s enqueued CANCELED\n",
                     idOf(step));
            step->setExitStatus(kRemoved);
            step->setExitCodeForDstgSteps();
            break;
        case Step::NOTRUN:
            dprintfx(kQueueDump, "Step %s enqueued NOTRUN\n", idOf(step));
            step->setExitStatus(kNotRun);
            step->setExitCodeForDstgSteps();
            break;
        case Step::COMPLETED:
            dprintfx(kQueueDump, "Step %s enqueued COMPLETED; completion code %d\n", idOf(step),
                     step->exitStatus());
            if (step->queueState == Step::COMPLETED) {
                dprintfx(dbg::ALWAYS, "Step %s already COMPLETED\n", idOf(step));
                if (!enqueue_completed(step))
                    QW_QUEUE_FATAL("Step %s already in completed queue.", idOf(step));
                return 1;
            }
            break;
        default:
            break;
    }

    // 2. Whether the step's running-job amounts are still counted.
    const bool counted = schedulerIs(scheduler_type::BACKFILL) &&
                         (step->cmFlags & cmStep::TRACKER_RELEASED) && !machineArrayEmpty(step) &&
                         anyNodeHasMachines(step) && step->previousState() != Step::PREEMPTED &&
                         !step->usedResourcesPreempted;

    // 3.
    if (st == Step::REMOVE_PENDING) {
        if (!enqueue_completed(step))
            QW_QUEUE_FATAL("Step %s already in completed queue.", idOf(step));
        if (step->cmFlags & cmStep::QUEUED_STEP) {
            step->dequeue_usergroup();
            add_to_user(step);
        } else if (countedAsDependent(step)) {
            // Settled, so that its final state does not uncount it again.
            uncountDependent(step, true);
        } else {
            step->clearFlag(Step::NOT_QUEUED_BITS);
        }
        if (counted) increaseRunning(step);
        return 0;
    }

    // 4. The machines go back.
    if (!machineArrayEmpty(step) && anyNodeHasMachines(step)) {
        if (schedulerIs(scheduler_type::HOLD_AND_DEFER) && step->runMachCount > 0)
            markMachinesForRescan(step);
        if (counted && step->previousState() == Step::REMOVE_PENDING) decreaseRunning(step);
        step->decrement_count();
        step->removeMachines();
    }

    // 5.
    step->runMachCount = 0;
    if (step->cmFlags & cmStep::QUEUED_STEP) step->dequeue_usergroup();

    // 6. The return code, and the steps that wait for it.
    const string name = step->name();
    const bool named = !name.empty() && static_cast<unsigned char>(name.c_str()[0]) > 64;
    cmJob* job = step->jobRec ? step->jobRec : step->job();
    if (named) {
        const int rc = returnCode(step->exitStatus());
        if (Job* j = step->JobStep::job()) j->addAttribute(name, Element::allocate_int(rc));
        dprintfx(kDispatch,
                 "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n",
                 idOf(step), name.c_str(), static_cast<unsigned>(step->exitStatus()), rc);
        if (dependent == 0) releaseDependents(*this, step);
    }

    // 7.
    if (!enqueue_completed(step)) QW_QUEUE_FATAL("Step %s already in completed queue.", idOf(step));
    if (step->cmFlags & cmStep::QUEUED_STEP) {
        add_to_user(step);
    } else {
        // A dependent step that never ran no longer counts as queued.
        if (countedAsDependent(step)) uncountDependent(step, true);
        step->clearFlag(Step::NOT_QUEUED_BITS);
    }
    check_maxrunning(step);
    if (step->completionTime() == 0) step->setCompletionTime(Clock::now());
    if (step->cmFlags & cmStep::ACTIVE_IN_JOB) {
        step->cmFlags &= ~cmStep::ACTIVE_IN_JOB;
        if (job) job->job_completed();
    } else if (finishedState(step->queueState)) {
        // Moved from one finished state to another (Removed to Canceled, say):
        // its job counted it finished already.
        dprintfx(dbg::ALWAYS, "Step %s was counted finished in its job already.\n", idOf(step));
    } else {
        QW_QUEUE_FATAL("Step %s not active in job.", idOf(step));
    }
    return 0;
}

void QueueState::enqueue_step_terminated(cmStep* step) {
    const char* const fn = "void cm::enqueue_step_terminated(cmStep*)";
    // Leaving the indexes releases their references; this one keeps the
    // step alive to the end of the call.
    step->get_ref(fn);
    const string id = step->id();

    // 1.
    dprintfx(kQueueDump, "Step %s enqueued TERMINATED\n", id.c_str());
    dprintfx(kQueueDump, "enqueue_step_terminated(%s): removing step from global_steppath.\n",
             id.c_str());
    {
        string key = id;
        if (!RecordState::the().global_steppath.dequeue(&key)) {
            Job* j = step->JobStep::job();
            QW_QUEUE_FATAL("Step %s.%d.%d not in global step queue.",
                           j ? j->scheddHost().c_str() : id.c_str(), j ? jobNumberOf(j) : 0,
                           step->number());
        }
    }
    // The timed queues that may still list it.
    deferred_queue.dequeue(step);
    assigned_queue.dequeue(step);
    wallclock_hard_queue.dequeue(step);
    wallclock_soft_queue.dequeue(step);

    // 2.
    if (step->runMachCount < 1) {
        step->runMachCount = 1;
    } else {
        step->decrement_count();
        step->removeMachines();
    }

    // 3.
    cmJob* job = step->jobRec ? step->jobRec : step->job();
    if (step->cmFlags & cmStep::ACTIVE_IN_JOB) {
        step->cmFlags &= ~cmStep::ACTIVE_IN_JOB;
        if (job) job->job_completed();
    }

    // 4.
    dprintfx(kQueueDump, "enqueue_step_terminated(%s): purging step transactions.\n", id.c_str());
    step->purgeTransActions();

    // 5.
    if (step->cmFlags & cmStep::QUEUED_STEP) {
        dprintfx(kQueueDump,
                 "enqueue_step_terminated(%s): removing step from user and group queues.\n",
                 id.c_str());
        step->dequeue_usergroup();
        unqueue_step(step);
    } else {
        dprintfx(kQueueDump,
                 "enqueue_step_terminated(%s): removing step from user and group notqueued "
                 "queues.\n",
                 id.c_str());
        if (step->classUserRec) step->classUserRec->not_queued_queue.dequeue(step);
        if (step->classGroupRec) step->classGroupRec->not_queued_queue.dequeue(step);
        if (countedAsDependent(step)) uncountDependent(step, true);
        step->clearFlag(Step::NOT_QUEUED_BITS);
    }

    // 6.
    if (step->userRec) --step->userRec->total_steps;
    step->releaseHeldCount();
    if (step->groupRec) --step->groupRec->total_steps;
    dprintfx(kQueueDump, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n",
             id.c_str());
    if (!step->scheddMachine || !step->scheddMachine->schedd_steppath.dequeue(step))
        QW_QUEUE_FATAL("Step %s not in schedd queue.", id.c_str());

    // 7. Not only a requested reservation files a step there: one bound to a
    // reservation that has gone is filed there too, and must not stay.
    if (orphanpath.dequeue(step)) {
        dprintfx(dbg::RESERVATION,
                 "RES: enqueue_step_terminated: Step %s(requested_reservation_id=%s) has been "
                 "removed from the orphanpath.\n",
                 id.c_str(), step->requestedReservationId().c_str());
    }

    // 8.
    if (job) job->job_terminated();
    step->rel_ref(fn);
}
