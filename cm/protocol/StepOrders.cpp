#include "cm/protocol/StepOrders.h"

#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "trans/Machine.h"

OutboundStepTransAction::OutboundStepTransAction(AllCommands number, SocketType type, cmStep* step)
    : OutboundTransAction(number, type), step_(step) {
    if (step_) step_->get_ref(nullptr);
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (step_) step_->rel_ref(nullptr);
}

int OutboundStepTransAction::enqueued(MachineQueue* queue) {
    int rc = OutboundTransAction::enqueued(queue);
    if (step_) rc = step_->enqueued(this);
    return rc;
}

void OutboundStepTransAction::dequeued() {
    if (step_) step_->dequeued(this);
    OutboundTransAction::dequeued();
}

int OutboundStepTransAction::reInit(int failures) {
    return failures < 5 ? 1 : 0;
}

const void* OutboundStepTransAction::deliveryKey() const {
    return step_;
}

JobTerminateCommand::JobTerminateCommand(cmStep* step, const string& user, int type)
    : OutboundStepTransAction(AllCommands::JobTerminate, SOCKET_STREAM, step),
      user_(user),
      type_(type) {}

void JobTerminateCommand::do_command() {
    QwStream* s = stream();
    if (!s || !step_) {
        setStatus(0);
        return;
    }
    step_->contextReadLock(s);
    string id = step_->id();
    step_->contextUnLock(s);
    s->encode();
    int type = type_;
    int ok = s->route(id) && s->route(user_) && s->route(type) && s->endofrecord(1);
    if (!ok) {
        setStatus(0);
        return;
    }
    dprintfx(dbg::PARAMS, "Sent %s (%d) for %s by %s", type_ == 0 ? "JOB_REMOVE" : "JOB_VACATE",
             number_of(number()), id.c_str(), user_.c_str());
}

JobEligibleCommand::JobEligibleCommand(cmStep* step)
    : OutboundStepTransAction(AllCommands::JobEligible, SOCKET_STREAM, step) {}

void JobEligibleCommand::do_command() {
    QwStream* s = stream();
    if (!s || !step_) {
        setStatus(0);
        return;
    }
    // Given up before the time is read: a time set from now on queues a
    // new notice, one set before is the one this sends.
    if (holdsMark_) {
        holdsMark_ = false;
        step_->dropEligibleMark();
    }
    step_->contextReadLock(s);
    string id = step_->id();
    int64_t eligible = step_->eligibleTime();
    step_->contextUnLock(s);
    s->encode();
    int ok = s->route(id) && s->route32(eligible) && s->endofrecord(1);
    if (!ok) {
        Machine* m = targetMachine();
        dprintfx(dbg::ALWAYS, "Cannot send JOB_ELIGIBLE_TIME data to schedd on %s",
                 m ? m->name().c_str() : "");
        setStatus(0);
        return;
    }
    dprintfx(dbg::PARAMS, "Sent JOB_ELIGIBLE_TIME (%d) for %s", number_of(number()), id.c_str());
}

PreemptJobCommand::PreemptJobCommand(cmStep* step, int flag)
    : OutboundStepTransAction(AllCommands::PreemptJob, SOCKET_STREAM, step), flag_(flag) {}

void PreemptJobCommand::do_command() {
    QwStream* s = stream();
    if (!s || !step_) {
        setStatus(0);
        return;
    }
    step_->contextReadLock(s);
    string id = step_->id();
    step_->contextUnLock(s);
    s->encode();
    int flag = flag_;
    if (!(s->route(id) && s->route(flag) && s->endofrecord(1))) {
        setStatus(0);
        return;
    }
    dprintfx(dbg::PARAMS, "Sent PREEMPT_JOB (%d) for %s", number_of(number()), id.c_str());
}

int JobEligibleCommand::reInit(int failures) {
    if (!OutboundStepTransAction::reInit(failures) || !step_) return 0;
    // Waiting again: as the one waiting, or not at all when a newer waits.
    if (!holdsMark_) {
        if (!step_->takeEligibleMark()) return 0;
        holdsMark_ = true;
    }
    return 1;
}

void JobEligibleCommand::dequeued() {
    // Dropped unsent (a closed queue, a purge): the next time queues anew.
    if (holdsMark_ && step_) step_->dropEligibleMark();
    holdsMark_ = false;
    OutboundStepTransAction::dequeued();
}
