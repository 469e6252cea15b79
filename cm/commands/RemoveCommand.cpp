/*
 * Removes the steps a request names, or refuses the request as a whole. do_command selects through
 * check_step, which also records refusals, and replies before it changes any step; only an answer
 * of 0 leads on to the removal, done with the queues locked. Steps that came from another cluster
 * are not terminated here: process_step puts them in forwarded_, and do_command passes them on
 * once the queues are unlocked. Under an external scheduler, idle interactive steps go to
 * markNotRun instead.
 */
#include "cm/commands/RemoveCommand.h"

#include <ctime>

#include "api/JobControlParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "thread/Clock.h"
#include "trans/Machine.h"

namespace {
const char* const kLabel = "RemoveCommand::do_command";

// A step without a job is no candidate and takes the usual removal.
bool notRunCandidate(cmStep* step) {
    Job* job = step->JobStep::job();
    return step->state() == Step::STATE_IDLE && job && job->interactive();
}
}  // namespace

void RemoveCommand::do_command() {
    logReceipt(dbg::PARAMS, "Got Remove command.\n", "Remove");
    Parms<QwCancelParms> parms = decodeParms<QwCancelParms>();
    if (!accept(parms.get(), "Error found processing Remove command.\n")) return;
    copyLists(*parms);
    message_ = parms->message();
    hostFilter = 0;
    stepFound = 0;

    Vector<cmStep*> steps(0, 5);
    if (!select_by_lists(&steps)) {
        dprintfx(dbg::ALWAYS, "Unknown remove command type.\n");
        return;
    }
    // A request that names a step the requester may not remove removes
    // nothing, whatever order the steps were named in; one that removes
    // nothing says why.
    const int answer = refused ? -1 : selectionAnswer(steps.size(), -1);
    // The reply reports the selection, not the outcome: it goes out before any step is terminated.
    setStatus(reply(answer));
    if (answer != 0) {
        release_refs(&steps);
        return;
    }

    const bool external = schedulerIs(scheduler_type::API);
    lockQueues(kLabel);
    // Runs before the split below, so whatever it does to the list is seen by both branches.
    check_for_coschedule_steps(&steps);
    if (external) {
        // Idle interactive steps the external scheduler did not run become
        // Not Run; the others are removed as usual.
        Vector<cmStep*> rest(0, 5);
        for (int i = 0; i < steps.size(); ++i) {
            cmStep* s = steps[i];
            if (notRunCandidate(s)) {
                markNotRun(s);
                // This step does not go into rest, so its reference from the selection is given
                // back here.
                s->rel_ref(nullptr);
            } else {
                rest.insert(s);
            }
        }
        process_step_list(&rest);
    } else {
        process_step_list(&steps);
    }
    unlockQueues(kLabel);
    // Forwarding waits until the queues are unlocked, so that they are not held during it. The
    // reference released here is the one process_step took.
    for (cmStep* s : forwarded_) {
        services().forward_to_main_cluster("qwcancel", s);
        s->rel_ref(kLabel);
    }
    forwarded_.clear();
}

// The caller holds the queue locks, which the move between queues below relies on. A message from
// the request is used as it stands; without one, a text with the current time is made up.
void RemoveCommand::markNotRun(cmStep* step) {
    const char* const fn = "void RemoveCommand::markNotRun(cmStep*)";
    dprintfx(dbg::PARAMS, "Got Remove command from external Scheduler.\n");
    if (!message_.empty()) {
        step->setMessages(message_);
        dprintfx(dbg::PARAMS, "API step messages = %s\n", step->getMessages().c_str());
    } else {
        // Starts out as an empty string, so if the time cannot be converted the message simply
        // ends after "at: ".
        char when[256] = {0};
        time_t now = static_cast<time_t>(Clock::now());
        struct tm tmv;
        if (localtime_r(&now, &tmv)) strftime(when, sizeof when, "%c", &tmv);
        std::string text;
        dprintfToBuf(text, dbg::PARAMS, 20, 47, "The job step was canceled by %s at: %s\n",
                     "the external scheduler", when);
        step->setMessages(string(text.c_str()));
    }
    if (cmMachine* schedd = step->scheddMachine) {
        schedd->queueSchedd(new JobNotRunCommand(step));
        dprintfx(dbg::ALWAYS,
                 "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not "
                 "scheduled by the external scheduler.\n",
                 schedd->name().c_str(), step->id().c_str());
    }
    cmStep::writeLock(step, fn, __LINE__);
    // The state changes between dequeue and enqueue, under the step's write lock, so the step is
    // not left queued under its old state.
    services().dequeue_step(step);
    step->state(Step::NOTRUN);
    services().enqueue_step(step);
    cmStep::unlock(step, fn, __LINE__);
}

// The order of the tests matters. A step that fails the host filter does not count as found, and
// permission is checked before completion, so a completed step of someone else still refuses the
// whole request, while the requester's own completed step is just left out.
int RemoveCommand::check_step(cmStep* step) {
    if (!passes_host_filter(step)) return 0;
    stepFound = 1;
    anyStepFound = 1;
    permitted = 1;
    if (check_permission(requesterName, step) == REFUSED) {
        permitted = 0;
        refused = 1;
        anyStepRefused = 1;
        dprintfx(dbg::ALWAYS, "User %s cannot remove step %s\n", requesterName.c_str(),
                 step->id().c_str());
        return 0;
    }
    if (completedOrRemoved(step)) {
        dprintfx(dbg::ALWAYS, "Step %s is completed or removed\n", step->id().c_str());
        return 0;
    }
    return 1;
}

void RemoveCommand::process_step(cmStep* step) {
    const char* const fn = "virtual void RemoveCommand::process_step(cmStep*)";
    if (step->stepVars().flag(StepVars::FROM_OTHER_CLUSTER)) {
        // The step is used after the list has been processed, so it needs a reference of its own
        // until do_command has forwarded it.
        step->get_ref(kLabel);
        forwarded_.push_back(step);
        return;
    }
    cmStep::writeLock(step, fn, __LINE__);
    step->terminate(requesterName, 0);
    cmStep::unlock(step, fn, __LINE__);
    dprintfx(dbg::PARAMS, "Removed step %s, by user %s from machine %s\n", step->id().c_str(),
             requesterName.c_str(), machine_ ? machine_->name().c_str() : "");
}
