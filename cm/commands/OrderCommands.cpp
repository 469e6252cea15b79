/*
 * Sets or clears the favored mark on selected steps, or on users together with the filing of their
 * steps. Both commands decode the request, answer -1 to a requester who is no administrator or to
 * a flag out of range, and change queues under the Queues lock. The step command selects, replies
 * and then marks; the user command marks first, because its answer depends on what changed. A
 * user's steps leave their queues before the mark changes and are filed again afterwards, with
 * leftQueues_ carrying from one pass to the next which of them had left a state queue.
 */
#include "cm/commands/OrderCommands.h"

#include "api/JobControlParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"

namespace {

// The states whose queues order steps by priority.
bool filedByPriority(int state) {
    // A step in STATE_IDLE gives true and is refiled when its user's mark changes. A running step
    // gives false, so order_user_dequeue leaves its state queue alone, though its class-group
    // entry is still refiled.
    return state == Step::STATE_IDLE || state == Step::NOTQUEUED || state == Step::PREEMPTED ||
           state == Step::PREEMPT_PENDING;
}

// A stanza that reports itself as the default does not count, so a name without a stanza of its
// own stays unknown. The configuration and the stanza are both held by reference and released
// here; with no current configuration the result is false.
bool hasUserStanza(const std::string& name) {
    const char* const label = "OrderUserCommand::hasUserStanza";
    bool found = false;
    if (QwConfig* cfg = QwConfig::current()) {
        if (ConfigStanza* st = cfg->stanza(name.c_str(), config_type::USER)) {
            found = !st->isDefault();
            st->rel_ref(label);
        }
        cfg->rel_ref(label);
    }
    return found;
}

}  // namespace

// ---------------------------------------------------------------- favor job

OrderJobCommand::~OrderJobCommand() {
    // The tap is skipped when no services are installed, so the command can also be destroyed
    // without them.
    if (CommandServices* s = CommandServices::installed()) s->tapNegotiatorThread();
}

void OrderJobCommand::do_command() {
    const char* const label = "OrderJobCommand::do_command";
    logReceipt(dbg::PARAMS, "Got OrderJob command\n", "OrderJob");
    Parms<QwFavorjobParms> parms = decodeParms<QwFavorjobParms>();
    if (!accept(parms.get(), "Error found processing OrderJob command\n")) return;
    int answer = 0;
    if (!requesterIsAdministrator()) {
        dprintfx(dbg::ALWAYS, "Quernwright administrator must issue ORDER_JOB command\n");
        // The cast folds both range checks into one: a flag of -1 becomes 4294967295 and is
        // refused just like one above UNFAVOR.
        answer = -1;
    } else if (static_cast<unsigned>(parms->flag()) > QwFavorParms::UNFAVOR) {
        // Refused before the answer, so that the client learns of it.
        dprintfx(dbg::ALWAYS, "Unknown order step command flag\n");
        answer = -1;
    }
    if (answer != 0) {
        setStatus(reply(answer));
        return;
    }
    // check_step compares commandType with the step's mark, so it has to be set before the scans
    // below.
    commandType = parms->flag();
    jobList = parms->jobs();
    stepList = parms->steps();
    // The steps are selected before the answer, so that a request that
    // favors nothing says why.
    Vector<cmStep*> steps(0, 5);
    if (jobList.size() > 0) scan_cmdjoblist(&steps);
    if (stepList.size() > 0) scan_cmdsteplist(&steps);
    // A step named by itself and also through its job is selected twice; without this it would be
    // processed twice and counted twice in the answer.
    drop_duplicates(&steps);
    answer = selectionAnswer(steps.size(), NOT_PERMITTED);
    setStatus(reply(answer));
    if (answer != 0) {
        // This return bypasses process_step_list, so the references held by the selection are
        // given back here.
        release_refs(&steps);
        return;
    }
    // The reply has already gone out, so an answer of 0 tells the client that steps were selected,
    // not that they are marked yet.
    lockQueues(label);
    process_step_list(&steps);
    unlockQueues(label);
}

// Selects a step (1) when its mark would really change. The found flags are set before the tests,
// so that a step found but turned down can be told from a name that matched nothing.
int OrderJobCommand::check_step(cmStep* step) {
    stepFound = 1;
    anyStepFound = 1;
    if (completedOrRemoved(step)) {
        dprintfx(dbg::ALWAYS, "Step %s is completed or removed\n", step->id().c_str());
        return 0;
    }
    const bool marked = step->hasFlag(Step::FAVORED);
    if (commandType == QwFavorParms::UNFAVOR && !marked) {
        dprintfx(dbg::ALWAYS, "Step %s not ordered\n", step->id().c_str());
        return 0;
    }
    if (commandType == QwFavorParms::FAVOR && marked) {
        dprintfx(dbg::ALWAYS, "Step %s already ordered\n", step->id().c_str());
        return 0;
    }
    return 1;
}

void OrderJobCommand::process_step(cmStep* step) {
    const char* const fn = "virtual void OrderJobCommand::process_step(cmStep*)";
    cmStep::writeLock(step, fn, __LINE__);
    showQueues(step, qw_format("Ordering step %s\nQueues before order step", step->id().c_str())
                         .c_str());
    // The mark decides the step's place in the priority order, so the change is handed to requeue
    // as a callback instead of being made here on a step that is still filed.
    requeue(step, [&] {
        if (commandType == QwFavorParms::FAVOR) {
            step->setFlag(Step::FAVORED);
            dprintfx(dbg::PARAMS, "Ordered step %s\n", step->id().c_str());
        } else {
            step->clearFlag(Step::FAVORED);
            dprintfx(dbg::PARAMS, "Unordered step %s\n", step->id().c_str());
        }
    });
    showQueues(step, "Queues after order step");
    cmMachine* schedd = step->scheddMachine;
    // The machine pointer is read under the step's lock but used after the unlock; this reference
    // keeps the machine alive until the order is queued.
    if (schedd) schedd->get_ref(fn);
    cmStep::unlock(step, fn, __LINE__);
    if (schedd) {
        schedd->queueSchedd(new JobFlagsCommand(step));
        schedd->rel_ref(fn);
    }
}

// ---------------------------------------------------------------- favor user

OrderUserCommand::~OrderUserCommand() {
    if (CommandServices* s = CommandServices::installed()) s->tapNegotiatorThread();
}

void OrderUserCommand::do_command() {
    const char* const label = "OrderUserCommand::do_command";
    logReceipt(dbg::PARAMS, "Got OrderUser command\n", "OrderUser");
    Parms<QwFavoruserParms> parms = decodeParms<QwFavoruserParms>();
    if (!accept(parms.get(), "Error found processing OrderUser command\n")) return;
    int answer = 0;
    if (!requesterIsAdministrator()) {
        dprintfx(dbg::ALWAYS, "Quernwright administrator must issue ORDER_USER command\n");
        answer = -1;
    } else if (static_cast<unsigned>(parms->flag()) > QwFavorParms::UNFAVOR) {
        dprintfx(dbg::ALWAYS, "Unknown order user command flag\n");
        answer = -1;
    }
    if (answer == 0) {
        commandType = parms->flag();
        userList = parms->users();
        // An empty list is refused before orderUsers takes the Queues lock; otherwise it would
        // come back as NO_SUCH_STEP, as if unknown users had been named.
        if (userList.size() == 0) {
            dprintfx(dbg::ALWAYS, "No users in the userlist\n");
            answer = -1;
        }
    }
    // The users are changed before the answer, so that a request that
    // changes none says why: -2 when the central manager knows none of
    // them, -4 when each it knows has that mark already.
    if (answer == 0) answer = orderUsers(label);
    setStatus(reply(answer));
}

int OrderUserCommand::orderUsers(const char* label) {
    bool known = false, changed = false;
    // One hold of the lock covers the whole list, so no other holder sees a user's steps missing
    // from their queues or filed by the old mark.
    lockQueues(label);
    for (int i = 0; i < userList.size(); ++i) {
        std::string name = userList[i].str();
        // A name the central manager has no record of, and the
        // configuration no stanza of, is no user of this cluster: it gets
        // no record and no mark. A user of a stanza may be favored before
        // the first job.
        UserRec* user = RecordState::userpath.locate_value(name.data());
        if (!user && hasUserStanza(name)) user = RecordState::do_get_user(name.data());
        if (!user) {
            dprintfx(dbg::ALWAYS, "User %s is not known to the central manager\n", name.c_str());
            continue;
        }
        known = true;
        // This keeps a pointer to the record's name, not a copy; the two queue passes use it in
        // their trace text.
        userName_ = user->name;
        // A name listed twice is changed once: on its second turn the mark is already as
        // requested, and the loop moves on.
        const bool marked = (user->flags & UserRec::FAVORED) != 0;
        if (commandType == QwFavorParms::UNFAVOR && !marked) {
            dprintfx(dbg::ALWAYS, "User %s not ordered\n", user->name);
            continue;
        }
        if (commandType == QwFavorParms::FAVOR && marked) {
            dprintfx(dbg::ALWAYS, "User %s already ordered\n", user->name);
            continue;
        }
        changed = true;
        Vector<cmStep*> steps(0, 5);
        services().scan_steps(&steps, user, this);
        // The order of these three steps matters: the steps leave their queues while the old mark
        // still describes their position, then the mark changes, then they are filed by the new
        // one. Changing the mark first would leave filed steps out of order. The pair must run for
        // one user at a time with the list unchanged, since leftQueues_ is matched by index and
        // overwritten by the next dequeue.
        order_user_dequeue(&steps);
        if (commandType == QwFavorParms::FAVOR) {
            user->flags |= UserRec::FAVORED;
        } else {
            user->flags &= ~UserRec::FAVORED;
        }
        order_user_enqueue(&steps);
        dprintfx(dbg::PARAMS,
                 commandType == QwFavorParms::FAVOR ? "Ordered user %s\n" : "Unordered user %s\n",
                 user->name);
    }
    unlockQueues(label);
    // One changed user is enough for 0. With FAVOR, a list of one unknown name and one user
    // already favored gives known true and changed false, hence NOTHING_TO_CHANGE; unknown names
    // alone give NO_SUCH_STEP.
    if (changed) return 0;
    return known ? NOTHING_TO_CHANGE : NO_SUCH_STEP;
}

int OrderUserCommand::order_user_dequeue(Vector<cmStep*>* steps) {
    const char* const fn = "int OrderUserCommand::order_user_dequeue(Vector<cmStep*>*)";
    // Sizing and zeroing the record here drops what the previous user's pass left behind.
    leftQueues_.assign(static_cast<size_t>(steps->size()), 0);
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* step = (*steps)[i];
        cmStep::writeLock(step, fn, __LINE__);
        showQueues(step, qw_format("Ordering user %s; dequeuing step %s\nQueues before dequeue step",
                                   userName_, step->id().c_str())
                             .c_str());
        if (filedByPriority(step->state())) {
            services().dequeue_step(step);
            leftQueues_[static_cast<size_t>(i)] = 1;
        }
        if (AuxClassRec* cg = step->classGroupRec) {
            // The QUEUED_STEP bit picks the class-group queue, here and in the enqueue, so it must
            // not change between the two passes. A step absent from the queue its bit points to is
            // a fatal inconsistency, not something to skip.
            const bool queued = (step->cmFlags & cmStep::QUEUED_STEP) != 0;
            ClassStepQueue& q = queued ? cg->queued_queue : cg->not_queued_queue;
            if (!q.dequeue(step))
                QW_FATAL(queued ? "Step %s not in group class queue."
                                : "Step %s not in group class not queued queue.",
                         step->id().c_str());
        }
        showQueues(step, "Queues after dequeue step");
        cmStep::unlock(step, fn, __LINE__);
    }
    return 0;
}

int OrderUserCommand::order_user_enqueue(Vector<cmStep*>* steps) {
    const char* const fn = "int OrderUserCommand::order_user_enqueue(Vector<cmStep*>*)";
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* step = (*steps)[i];
        cmStep::writeLock(step, fn, __LINE__);
        showQueues(step, qw_format("Ordering user %s; enqueuing step %s\nQueues before enqueue step",
                                   userName_, step->id().c_str())
                             .c_str());
        if (AuxClassRec* cg = step->classGroupRec) {
            const bool queued = (step->cmFlags & cmStep::QUEUED_STEP) != 0;
            ClassStepQueue& q = queued ? cg->queued_queue : cg->not_queued_queue;
            if (!q.enqueue(step, step))
                QW_FATAL(queued ? "Step %s already in group class queue."
                                : "Step %s already in group class not queued queue.",
                         step->id().c_str());
        }
        // The record of the dequeue decides, not the state: a step that never left its state queue
        // must not be filed there a second time.
        if (static_cast<size_t>(i) < leftQueues_.size() && leftQueues_[static_cast<size_t>(i)])
            services().enqueue_step(step);
        setPendingWork();
        showQueues(step, "Queues after enqueue step");
        cmStep::unlock(step, fn, __LINE__);
        // The selection's reference is dropped after the unlock, because the step may not outlive
        // it.
        step->rel_ref(fn);
    }
    // The pointers no longer carry references, so the list is emptied to keep the caller from
    // using them.
    steps->clear();
    return 0;
}
