#include "cm/protocol/StepOrders.h"

#include "cm/protocol/OrderWire.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "trans/Machine.h"

using orderwire::peerName;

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
    const char* const fn = "virtual void JobTerminateCommand::do_command()";
    QwStream* s = stream();
    const char* kind = type_ == 0 ? "JOB_REMOVE" : "JOB_VACATE";
    if (!s || !step_) {
        setStatus(0);
        return;
    }
    cmStep::readLock(step_, fn, __LINE__);
    string id = step_->id();
    cmStep::unlock(step_, fn, __LINE__);
    dprintfx(dbg::PARAMS, "Sent %s (%d) for %s by %s\n", kind, number_of(number()), id.c_str(),
             user_.c_str());
    s->encode();
    int type = type_;
    if (!s->route(id) || !s->route(user_) || !s->route(type) || !s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "Cannot send %s data to schedd on %s\n", kind, peerName(*this));
        setStatus(0);
        return;
    }
    // Anything but 1: the schedd did not take it, and it is sent again.
    orderwire::requireAck(*this, *s, kind, peerName(*this));
}

JobEligibleCommand::JobEligibleCommand(cmStep* step)
    : OutboundStepTransAction(AllCommands::JobEligible, SOCKET_STREAM, step) {}

void JobEligibleCommand::do_command() {
    const char* const fn = "virtual void JobEligibleCommand::do_command()";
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
    string id = step_->id();
    dprintfx(dbg::PARAMS, "Sent JOB_ELIGIBLE_TIME (%d) for %s\n", number_of(number()), id.c_str());
    s->encode();
    int ok = s->route(id);
    cmStep::readLock(step_, fn, __LINE__);
    int64_t eligible = step_->eligibleTime();
    cmStep::unlock(step_, fn, __LINE__);
    ok = ok && s->route32(eligible) && s->endofrecord(1);
    if (!ok) {
        dprintfx(dbg::ALWAYS, "Cannot send JOB_ELIGIBLE_TIME data to schedd on %s\n",
                 peerName(*this));
        setStatus(0);
    }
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

// ---------------------------------------------------------------- the step's own orders

void cmStep::eligible(int64_t t) {
    setEligibleTime(t);
    if (!scheddMachine) return;
    // One waiting unsent reads the time when it goes: it tells this one too.
    if (!takeEligibleMark()) return;
    scheddMachine->queueSchedd(new JobEligibleCommand(this));  // the queue owns it from here
}

void cmStep::queueTerminate(const string& user, int type) {
    auto* order = new JobTerminateCommand(this, user, type);
    if (scheddMachine) {
        scheddMachine->queueSchedd(order);
    } else {
        delete order;
    }
}
