/*
 * Sets or shifts the priority of selected steps and sends each changed step's schedd the new
 * value. check_step and process_step share calc_new_prio, so the test for a change and the change
 * itself follow the same rule. The reply goes out after the selection but before the Queues lock
 * is taken and the steps are changed.
 */
#include "cm/commands/PrioCommand.h"

#include <algorithm>

#include "api/JobControlParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/protocol/JobControlOrders.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"

namespace {
const char* const kLabel = "PrioCommand::do_command";
}  // namespace

PrioCommand::~PrioCommand() {
    if (CommandServices* s = CommandServices::installed()) s->tapNegotiatorThread();
}

// The sum is made in 64 bits, so a large relative value cannot overflow before the clamp. A
// priority of 90 with +20 gives 110 and becomes 100; 10 with -30 gives -20 and becomes 0.
int PrioCommand::calc_new_prio(int old) const {
    int64_t p = commandType == QwPrioParms::ABSOLUTE ? commandValue
                                                     : static_cast<int64_t>(old) + commandValue;
    return static_cast<int>(std::clamp<int64_t>(p, 0, 100));
}

void PrioCommand::do_command() {
    logReceipt(dbg::PARAMS, "Got Prio command\n", "Prio");
    Parms<QwPrioParms> parms = decodeParms<QwPrioParms>();
    if (!accept(parms.get(), "Error found processing Prio command\n")) return;
    if (static_cast<unsigned>(parms->prioType()) > QwPrioParms::RELATIVE) {
        dprintfx(dbg::ALWAYS, "Unknown priority command type\n");
        return;
    }
    stepList = parms->steps();
    jobList = parms->jobs();
    commandType = parms->prioType();
    commandValue = parms->prioValue();

    Vector<cmStep*> steps(0, 5);
    if (jobList.size() > 0) scan_cmdjoblist(&steps);
    if (stepList.size() > 0) scan_cmdsteplist(&steps);
    drop_duplicates(&steps);
    // An answer other than 0 only when nothing will change: -1 when a step
    // named is one the requester may not change, else why none changes.
    setStatus(reply(selectionAnswer(steps.size(), -1)));

    lockQueues(kLabel);
    process_step_list(&steps);
    unlockQueues(kLabel);
}

int PrioCommand::check_step(cmStep* step) {
    stepFound = 1;
    anyStepFound = 1;
    // permitted describes the current step and is reset each time, while anyStepRefused stays set
    // once a step has been refused.
    permitted = 1;
    if (check_permission(requesterName, step) == REFUSED) {
        permitted = 0;
        anyStepRefused = 1;
        dprintfx(dbg::ALWAYS, "User %s cannot change priority of step %s\n",
                 requesterName.c_str(), step->id().c_str());
        return 0;
    }
    if (completedOrRemoved(step)) {
        dprintfx(dbg::ALWAYS, "Step %s is completed or removed\n", step->id().c_str());
        return 0;
    }
    // A priority that would stay as it is changes nothing: the requester
    // is told so, and no order goes to the schedd.
    const char* const fn = "virtual int PrioCommand::check_step(cmStep*)";
    cmStep::readLock(step, fn, __LINE__);
    const int prio = step->prio();
    cmStep::unlock(step, fn, __LINE__);
    // Clamping counts here: a step at 100 raised by 10 stays at 100 and is turned down.
    if (calc_new_prio(prio) == prio) {
        dprintfx(dbg::ALWAYS, "Step %s has priority %d already\n", step->id().c_str(), prio);
        return 0;
    }
    return 1;
}

void PrioCommand::process_step(cmStep* step) {
    const char* const fn = "virtual void PrioCommand::process_step(cmStep*)";
    cmStep::writeLock(step, fn, __LINE__);
    showQueues(step, qw_format("Changing prioity of step %s\nQueues before changing priority",
                               step->id().c_str())
                         .c_str());
    // The value is computed afresh from the current priority, because the lock check_step read it
    // under has been released since.
    requeue(step, [&] { step->setPrio(calc_new_prio(step->prio())); });
    showQueues(step, "Queues after changing priority");
    // Copied under the lock, so that the closing trace need not read the step after the unlock.
    const int prio = step->prio();
    cmMachine* schedd = step->scheddMachine;
    if (schedd) schedd->get_ref(fn);
    cmStep::unlock(step, fn, __LINE__);
    if (schedd) {
        schedd->queueSchedd(new JobPrioCommand(step));
        schedd->rel_ref(fn);
    }
    dprintfx(dbg::PARAMS, "Changed priority of step %s to %d\n", step->id().c_str(), prio);
}
