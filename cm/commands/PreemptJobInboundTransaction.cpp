/*
 * Preempts steps by suspending or ending them, and resumes steps that a user preempted. do_command
 * chooses one way of selecting, check_step filters the candidates, and the answer goes out before
 * processSelection gets the list. process_step then resumes the step, takes over a preemption the
 * scheduler made, or applies the method. Suspension runs through suspend and preempt_hold to
 * preempt, so the fields that the order carries must be set before that chain starts. Under the
 * backfill scheduler the job-start collection is locked as well, before the step and until after
 * the step is unlocked.
 */
#include "cm/commands/PreemptJobInboundTransaction.h"

#include "api/JobControlParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/protocol/JobControlOrders.h"
#include "cm/queues/PendingWork.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/SwitchWindows.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "log/Log.h"
#include "thread/Clock.h"

namespace {
const char* const kLabel = "PreemptCommand::do_command";
// Steps are tested against this mask for a nonzero result, so either bit alone marks a data
// staging step.
constexpr uint32_t kDataStaging = StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND;
}  // namespace

// The method number indexes the table, so the order of the names has to follow the numbering. The
// range test keeps numbers such as -1 or 5 away from the array.
const char* preemptMethodName(int method) {
    static const char* const kNames[] = {"su", "vc", "rm", "sh", "uh"};
    return method >= 0 && method < 5 ? kNames[method] : "??";
}

PreemptJobInboundTransaction::~PreemptJobInboundTransaction() {
    if (CommandServices* s = CommandServices::installed()) s->tapNegotiatorThread();
}

void PreemptJobInboundTransaction::do_command() {
    logReceipt(dbg::ALWAYS, "Got Preempt command\n", "PreemptJob");
    Parms<QwPreemptParms> parms = decodeParms<QwPreemptParms>();
    if (!accept(parms.get(), "Error found processing Preempt command\n")) return;
    copyLists(*parms);
    preemptType = parms->preemptType();
    preemptMethod = parms->method();
    // A single-step request overrides the lists just copied: they are emptied and the one step id
    // goes through the ordinary step list path below.
    if (parms->singleStep() > 0) {
        userList.clear();
        hostList.clear();
        jobList.clear();
        stepList.clear();
        stepList.insert(parms->stepId());
    }
    int answer = 0;
    if (!requesterIsAdministrator()) {
        dprintfx(dbg::ALWAYS, "Quernwright administrator must issue PREEMPT command\n");
        answer = -1;
    } else if (userList.size() == 0 && hostList.size() == 0 && jobList.size() == 0 &&
               stepList.size() == 0) {
        // Refused before the answer: no list names anything.
        dprintfx(dbg::ALWAYS, "Unknown preempt command type.\n");
        answer = -1;
    }
    if (answer != 0) {
        reply(answer);
        return;
    }

    // The steps are selected before the answer, so that a request that
    // preempts or resumes nothing says why.
    Vector<cmStep*> steps(0, 5);
    // Users come before hosts, and hosts before jobs and steps. A request with users, hosts and
    // jobs is scanned by user, with hostFilter making the hosts a restriction, and its job list is
    // not scanned. With hosts but no users, the hosts are the selection itself and the filter
    // stays off.
    hostFilter = 0;
    if (userList.size() > 0) {
        if (hostList.size() > 0) hostFilter = 1;
        scan_userlist(&steps);
    } else if (hostList.size() > 0) {
        scan_hostlist(&steps);
    } else {
        if (jobList.size() > 0) scan_cmdjoblist(&steps);
        if (stepList.size() > 0) scan_cmdsteplist(&steps);
    }
    // A step reached twice, say through its job and its own id, must be preempted and counted
    // once.
    drop_duplicates(&steps);
    answer = selectionAnswer(steps.size(), NOT_PERMITTED);
    reply(answer);
    if (!processSelection(&steps, answer, kLabel)) return;
    // The step operations flag pending work through setPendingWork; the dispatch thread is tapped
    // here when that flag is up, without waiting for the destructor.
    if (PendingWork* w = PendingWork::installed(); w && w->pending_work.load()) {
        dprintfx(dbg::ALWAYS, "Tapping the negotiator thread.\n");
        services().tapNegotiatorThread();
    }
}

int PreemptJobInboundTransaction::check_step(cmStep* step) {
    // A step outside the host filter leaves the found flags untouched, so it does not count as
    // found.
    if (!passes_host_filter(step)) return 0;
    stepFound = 1;
    anyStepFound = 1;
    const int st = step->state();
    if (preemptType == QwPreemptParms::RESUME) {
        // The state does not tell who preempted the step, since the scheduler's preemptions are
        // PREEMPTED too; preempt_unhold settles that by looking in the user-preempted queue.
        if (st == Step::PREEMPTED) return 1;
        dprintfx(dbg::ALWAYS, "Step %s found not preempted by Resume command.\n",
                 step->id().c_str());
        return 0;
    }
    // PREEMPTED is accepted although the step has stopped already, because process_step can turn
    // the scheduler's preemption into the user's.
    if (st != Step::PENDING && st != Step::STARTING && st != Step::RUNNING &&
        st != Step::PREEMPTED && st != Step::RESUME_PENDING) {
        dprintfx(dbg::ALWAYS,
                 "Step %s found not running, pending, resume pending, system preempted, or "
                 "starting by Preempt command, so cannot preempt this step.\n",
                 step->id().c_str());
        return 0;
    }
    // The tests below apply to the backfill and API schedulers; under another one the state alone
    // decides here. process_step checks for data staging again, whatever the scheduler.
    if (!schedulerIs(scheduler_type::BACKFILL) && !schedulerIs(scheduler_type::API)) return 1;
    if (step->stepVars().flags() & kDataStaging) {
        dprintfx(dbg::ALWAYS, "Step %s is data stage step, the step will not be preempted.\n",
                 step->id().c_str());
        return 0;
    }
    // The step's owner or the administrator said it is never preempted; the
    // scheduler's preemption keeps to that, and so does this command.
    if (step->preemptable() == 0) {
        dprintfx(dbg::ALWAYS,
                 "Step %s has been marked non preemptable, the step will not be preempted.\n",
                 step->id().c_str());
        return 0;
    }
    // Being suspendable matters for SUSPEND alone: under backfill a step that is not suspendable
    // can still be vacated, held or removed.
    if (schedulerIs(scheduler_type::BACKFILL) && preemptMethod == QwPreemptParms::SUSPEND &&
        !step->suspendable) {
        dprintfx(dbg::ALWAYS,
                 "Step %s is not suspendable (running on non-uvr machine?), the step will not be "
                 "preempted.\n",
                 step->id().c_str());
        return 0;
    }
    return 1;
}

// generatePreemptionLog takes no arguments, so the fields must be filled before the call. kind is
// 1 when a preemption by the scheduler is taken over and 0 for a new one; the code of 0 differs
// from the 1 that preempt_unhold records for a resume.
void PreemptJobInboundTransaction::logPreemption(cmStep* step, int kind) {
    step->preemptLogName = "user";
    step->preemptLogStart = Clock::now();
    step->preemptLogEnd = -1;
    step->preemptLogCode = 0;
    step->preemptLogKind = kind;
    step->generatePreemptionLog();
}

void PreemptJobInboundTransaction::process_step(cmStep* step) {
    const char* const fn = "virtual void PreemptJobInboundTransaction::process_step(cmStep*)";
    // The answer has already been sent, so a step turned down from here on shows up in the log and
    // not in the reply.
    if (step->scaleAcross()) {
        dprintfx(dbg::ALWAYS, "Preemption is not supported for scale-across step %s. \n",
                 step->id().c_str());
        return;
    }
    if (step->stepVars().flags() & kDataStaging) {
        dprintfx(dbg::ALWAYS, "Preemption is not supported for data stage step %s. \n",
                 step->id().c_str());
        return;
    }
    // Stays null unless the backfill scheduler runs, and the release at the end relies on that.
    // The collection is locked before the step; taking the two in the other order elsewhere could
    // deadlock.
    JobStartPreemptCollection* collection = nullptr;
    if (schedulerIs(scheduler_type::BACKFILL)) {
        collection = JobStartPreemptCollection::theInstance();
        collection->lock().write(fn);
    }
    cmStep::writeLock(step, fn, __LINE__);
    if (preemptType == QwPreemptParms::RESUME) {
        preempt_unhold(step);
        dprintfx(dbg::PARAMS, "Step %s resumed by user %s\n", step->id().c_str(),
                 requesterName.c_str());
    } else if (preemptType == QwPreemptParms::PREEMPT && step->state() == Step::PREEMPTED) {
        // Preempted by the scheduler already: it becomes the user's
        // preemption, with no new order to the schedd.
        if (services().dequeue_systempreempted(step)) {
            logPreemption(step, 1);
            step->setPreemptingStepId("");
            services().enqueue_step_user_preempted(step);
        } else {
            dprintfx(dbg::ALWAYS, "step %s not found in system preempted queue\n",
                     step->id().c_str());
        }
    } else if (preemptType == QwPreemptParms::PREEMPT ||
               preemptType == QwPreemptParms::PREEMPT_FOR_SCHEDULER) {
        logPreemption(step, 0);
        // A local copy, because preemptMethod serves the whole selection: the REMOVE substituted
        // for one interactive step must not carry over to the next step.
        int method = preemptMethod;
        Job* job = step->JobStep::job();
        // An interactive job is removed where vacate or a hold was asked for; SUSPEND and REMOVE
        // pass through unchanged. The trace after the switch names the method really used.
        if (job && job->interactive() &&
            (method == QwPreemptParms::VACATE || method == QwPreemptParms::SYSTEM_HOLD ||
             method == QwPreemptParms::USER_HOLD)) {
            dprintfx(dbg::ALWAYS,
                     "Interactive step %s can not be preempted by a vacate method, the step will "
                     "be removed.\n",
                     step->id().c_str());
            method = QwPreemptParms::REMOVE;
        }
        switch (method) {
            case QwPreemptParms::SUSPEND:
                suspend(step, collection);
                break;
            case QwPreemptParms::VACATE:
                step->terminate(requesterName, 1);
                break;
            case QwPreemptParms::REMOVE:
                step->terminate(requesterName, 0);
                break;
            case QwPreemptParms::SYSTEM_HOLD:
                step->terminate(requesterName, 3);
                break;
            case QwPreemptParms::USER_HOLD:
                step->terminate(requesterName, 2);
                break;
            default:
                break;
        }
        dprintfx(dbg::PARAMS, "Step %s preempted by method %s by user %s\n", step->id().c_str(),
                 preemptMethodName(method), requesterName.c_str());
    }
    cmStep::unlock(step, fn, __LINE__);
    if (collection) collection->lock().release(fn);
}

void PreemptJobInboundTransaction::suspend(cmStep* step, JobStartPreemptCollection* collection) {
    // Must come before the order is built, because preempt passes preemptJobFlag and the
    // preempting step id on to the schedd.
    if (SwitchWindows::preemptionSupport() == 3) step->preemptJobFlag = 0;
    // The job-start collection learns of the step, so that its report of
    // the preemption is matched like a victim's of the scheduler.
    if (collection) collection->getPreemptPendingCMStepContainer(step);
    step->setPreemptingStepId(preemptType == QwPreemptParms::PREEMPT ? "" : "Quernwright");
    step->userSuspendStep();
    if (preemptType == QwPreemptParms::PREEMPT)
        preempt_hold(step);
    else
        preempt_nohold(step);
}

// ---------------------------------------------------------------- step operations

void PreemptJobInboundTransaction::preempt(cmStep* step) {
    // A step without a schedd gets no order, but its preemption is still counted and timed below.
    if (cmMachine* schedd = step->scheddMachine)
        schedd->queueSchedd(new PreemptJobOutboundTransaction(step, step->preemptingStepId(),
                                                           step->preemptJobFlag));
    setPendingWork();
    // The backfill scheduler's job-start coordination gives the resources
    // back when the schedd reports the preemption; the others at once.
    if (!schedulerIs(scheduler_type::BACKFILL)) step->preempt_used_resources();
    step->preemptCount += 1;
    step->setPreemptionTime(Clock::now());
}

void PreemptJobInboundTransaction::preempt_hold(cmStep* step) {
    preempt(step);
    // The state is remembered before it changes. A RUNNING step is dequeued while still RUNNING,
    // becomes PREEMPT_PENDING, is filed under that state, and ends with queueState holding
    // RUNNING. Changing the state before the dequeue would have the step looked up under a state
    // it was not filed by.
    const int before = step->state();
    services().dequeue_step(step);
    if (step->state() != Step::PREEMPT_PENDING) step->state(Step::PREEMPT_PENDING);
    services().enqueue_step(step);
    step->queueState = before;
}

void PreemptJobInboundTransaction::preempt_nohold(cmStep* step) {
    // The transition is the same as for a user's preemption; what tells the two apart is the
    // preempting step id that suspend has set.
    preempt_hold(step);
}

void PreemptJobInboundTransaction::preempt_unhold(cmStep* step) {
    // A step the scheduler preempted is not in this queue, so a resume leaves it unchanged.
    if (!services().dequeue_userpreempted(step)) {
        dprintfx(dbg::ALWAYS, "step %s not found in user preempted queue\n", step->id().c_str());
        return;
    }
    step->preemptLogName = "user";
    step->preemptLogStart = Clock::now();
    step->preemptLogEnd = -1;
    step->preemptLogCode = 1;
    step->preemptLogKind = 1;
    step->generatePreemptionLog();
    step->setPreemptingStepId("user-initiated-unpreempted");
    // Nothing is started here: the step changes queues, and the pending work flag brings it to the
    // dispatch thread's attention.
    services().enqueue_step_system_preempted(step);
    setPendingWork();
}
