/*
 * Carries out a hold or release request in two passes, the first choosing the steps and the second
 * changing them. do_command sets origin, the name lists and commandType before the selection,
 * because check_step and process_step both read them. check_step tests a step under its read lock;
 * process_step changes the flags of an accepted one under its write lock, refiles it in the queues
 * and informs its schedd. Steps that came from another cluster are left unchanged here: they wait
 * in forwarded_, each with a reference, until do_command passes them on.
 */
#include "cm/commands/HoldCommand.h"

#include "api/JobControlParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"

namespace {
constexpr uint32_t kMoveHold = 0x2;
// Contains the kMoveHold bit (0x800a is 0x8000, 0x8 and 0x2), so a step with just the move hold
// counts as system-held: a new system hold on it is turned down, and an administrator's release
// takes the system branch.
constexpr uint32_t kSystemHoldBits = 0x800a;
const char* const kLabel = "HoldCommand::do_command";
}  // namespace

HoldCommand::~HoldCommand() {
    if (CommandServices* s = CommandServices::installed()) s->tapNegotiatorThread();
}

void HoldCommand::do_command() {
    logReceipt(dbg::PARAMS, "Got Hold command\n", "Hold");
    Parms<QwHoldParms> parms = decodeParms<QwHoldParms>();
    if (!accept(parms.get(), "Error found processing Hold command\n")) return;
    const int type = parms->holdType();
    // The cast folds both ends of the range into one comparison: a negative type such as -1
    // becomes a huge unsigned value and is refused too.
    if (static_cast<unsigned>(type) > QwHoldParms::RELEASE_MOVE) {
        dprintfx(dbg::ALWAYS, "Unknown hold command type\n");
        return;
    }
    origin = parms->origin();
    if (origin == 2 && !stream_->identity().daemon) {
        dprintfx(dbg::ALWAYS,
                 "Hold request of origin 2 from %s, who is no daemon: taken as a user's request.\n",
                 stream_->getIdentity().c_str());
        origin = 0;
    }
    copyLists(*parms);
    commandType = type;

    // Decided once for the whole request, before any step is looked at. The origin plays no part
    // here, so a request of origin 2 must also come from an administrator to place a system hold.
    if (type == QwHoldParms::SYSTEM_HOLD && !requesterIsAdministrator()) {
        dprintfx(dbg::ALWAYS, "User %s cannot place steps in system hold\n", requesterName.c_str());
        setStatus(reply(-1));
        return;
    }
    if (userList.size() == 0 && hostList.size() == 0 && jobList.size() == 0 &&
        stepList.size() == 0) {
        // Refused before the answer: no list names anything.
        dprintfx(dbg::ALWAYS, "Unknown hold command type\n");
        setStatus(reply(-1));
        return;
    }

    // The steps are selected before the answer, so that a request that
    // holds nothing says why.
    Vector<cmStep*> steps(0, 5);
    select_by_lists(&steps);
    const int answer = selectionAnswer(steps.size(), NOT_PERMITTED);
    setStatus(reply(answer));
    if (!processSelection(&steps, answer, kLabel)) return;
    steps.clear();
    // Forwarding comes before rel_ref, which gives back the reference process_step took under the
    // same label, so the step stays valid during the call.
    for (cmStep* s : forwarded_) {
        services().forward_to_main_cluster("qwhold", s);
        s->rel_ref(kLabel);
    }
    forwarded_.clear();
}

// Returns 1 to take the step and 0 to leave it. The found marks are set after the host filter but
// before the permission test, so a step that exists but is refused can be told from a name that
// matched nothing.
int HoldCommand::check_step(cmStep* step) {
    const char* const fn = "virtual int HoldCommand::check_step(cmStep*)";
    if (!passes_host_filter(step)) return 0;
    stepFound = 1;
    anyStepFound = 1;
    if (origin != 2 && check_permission(requesterName, step) == REFUSED) {
        dprintfx(dbg::ALWAYS, "User %s cannot hold or release step %s\n", requesterName.c_str(),
                 step->id().c_str());
        anyStepRefused = 1;
        return 0;
    }
    // From here on a refusal only clears accepted, so that every path reaches the unlock at the
    // end.
    cmStep::readLock(step, fn, __LINE__);
    int accepted = 1;
    const uint32_t flags = step->flags();
    if (completedOrRemoved(step)) {
        dprintfx(dbg::ALWAYS, "Step %s is completed or removed\n", step->id().c_str());
        accepted = 0;
    } else if (commandType == QwHoldParms::RELEASE || commandType == QwHoldParms::RELEASE_MOVE) {
        // A user who is no administrator needs the user hold to be set. If a step has both user
        // and system hold, the owner's release is accepted, but process_step then clears just the
        // user hold and the step stays held.
        if ((flags & Step::HOLD_BITS) == 0) {
            dprintfx(dbg::ALWAYS, "Step %s not on hold\n", step->id().c_str());
            accepted = 0;
        } else if (!(flags & Step::USER_HOLD) && !requesterIsAdministrator()) {
            dprintfx(dbg::ALWAYS, "User %s cannot release step %s from system hold\n",
                     requesterName.c_str(), step->id().c_str());
            accepted = 0;
        }
    } else {
        // This switch only logs. A step in one of these states is still accepted, and its hold
        // flag is set at once.
        switch (step->state()) {
            case Step::PENDING:
            case Step::STARTING:
            case Step::RUNNING:
            case Step::VACATE_PENDING:
                dprintfx(dbg::ALWAYS, "Step %s will be held when next idle\n", step->id().c_str());
                break;
            default:
                break;
        }
        // Turning down a repeated hold also keeps the recorded start: process_step would otherwise
        // overwrite it with the present time and shorten the measured hold.
        if (commandType == QwHoldParms::USER_HOLD && (flags & Step::USER_HOLD)) {
            dprintfx(dbg::ALWAYS, "Step %s already on user hold\n", step->id().c_str());
            accepted = 0;
        } else if (commandType == QwHoldParms::SYSTEM_HOLD && (flags & kSystemHoldBits)) {
            dprintfx(dbg::ALWAYS, "Step %s already on system hold\n", step->id().c_str());
            accepted = 0;
        }
    }
    cmStep::unlock(step, fn, __LINE__);
    return accepted;
}

void HoldCommand::process_step(cmStep* step) {
    const char* const fn = "virtual void HoldCommand::process_step(cmStep*)";
    if (step->stepVars().flag(StepVars::FROM_OTHER_CLUSTER)) {
        // The pointer is kept beyond this call, hence the extra reference. The return comes before
        // any lock is taken or flag changed.
        step->get_ref(kLabel);
        forwarded_.push_back(step);
        return;
    }
    const bool scaleAcross = step->scaleAcross() != 0;
    JobStartPreemptCollection* collection = nullptr;
    // Only a scale-across step under backfill needs the collection. Its lock is taken before the
    // step's and released after it; keep that order in new code. In other cases collection stays
    // null, which the later uses test for.
    if (scaleAcross && schedulerIs(scheduler_type::BACKFILL)) {
        collection = JobStartPreemptCollection::theInstance();
        collection->lock().write(fn);
    }
    cmStep::writeLock(step, fn, __LINE__);
    showQueues(step, qw_format("Holding step %s\nQueues before hold", step->id().c_str()).c_str());
    // The flags change between dequeue_step and enqueue_step, so that the step is filed again with
    // its new holds in place.
    services().dequeue_step(step);
    const int64_t now = Clock::now();
    bool userReleased = false;
    switch (commandType) {
        case QwHoldParms::USER_HOLD:
        case QwHoldParms::SYSTEM_HOLD:
            if (commandType == QwHoldParms::USER_HOLD) {
                step->setFlag(Step::USER_HOLD);
                step->setUserHoldStart(now);
            } else {
                step->setFlag(Step::SYSTEM_HOLD);
                step->setSystemHoldStart(now);
            }
            if (scaleAcross)
                dprintfx(0x800000000ULL, "SA: release resources for step %s, QW_HOLD_USER\n",
                         step->id().c_str());
            if (collection)
                collection->postTerminateSuccessEventHandler(
                    step, collection->terminateSuccessEventHandler(step));
            break;
        case QwHoldParms::RELEASE_MOVE:
            // From any other origin no flag changes, though the step is still refiled and its
            // schedd still gets the order.
            if (origin == 2) step->clearFlag(kMoveHold);
            break;
        case QwHoldParms::RELEASE:
            // One release lifts one kind of hold. For an administrator the system side goes first,
            // and a user hold on the same step remains until a second release.
            if (requesterIsAdministrator() && (step->flags() & kSystemHoldBits)) {
                step->clearFlag(kMoveHold | Step::SYSTEM_HOLD);
                step->setSystemHoldStart(0);
            } else {
                step->clearFlag(Step::USER_HOLD);
                // Adds the finished hold to the running total: with 300 already counted, a start
                // of 1000 and now at 1600, the total becomes 900. A start of 0 means none was
                // recorded; without the test the whole clock value would be added.
                if (step->userHoldStart() > 0)
                    step->setUserHoldTime(step->userHoldTime() + (now - step->userHoldStart()));
                step->setUserHoldStart(0);
                userReleased = true;
            }
            break;
    }
    if (commandType == QwHoldParms::RELEASE || commandType == QwHoldParms::RELEASE_MOVE)
        countAgainWhenFree(step, userReleased);
    services().enqueue_step(step);
    setPendingWork();
    showQueues(step, "Queues after hold");
    // Queued after the flags have changed and while the step is still write-locked. A step with no
    // schedd machine gets no order.
    if (cmMachine* schedd = step->scheddMachine) schedd->queueSchedd(new JobFlagsCommand(step));
    cmStep::unlock(step, fn, __LINE__);
    if (collection) collection->lock().release(fn);
}
