/*
 * Sends the central manager's orders about job steps to a schedd, one conversation per order. Each
 * do_command switches the stream to encoding, routes its fields in a fixed order and closes the
 * record. The priority, preempt and resume orders then turn the stream round through readOrderAck
 * and count as done only on a positive answer, while the modify order ends once its record is
 * sent. Failure is reported only through the transaction's status and the log.
 */
#include "cm/protocol/JobControlOrders.h"

#include "cm/protocol/OrderWire.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "trans/Machine.h"
#include "util/Context.h"

namespace {
const char* hostOf(OutboundTransAction* t) {
    Machine* m = t->targetMachine();
    return m ? m->name().c_str() : "";
}
}  // namespace

// Returns 1 only when an int and the end of its record were read and the int is 1. An answer of 0
// or 2 gives 0, just as a broken conversation does, so callers can't tell a refusal from a lost
// connection. The stream is left decoding.
int readOrderAck(QwStream* s) {
    s->decode();
    int ack = -1;
    if (!s->route(ack) || !s->skiprecord()) return 0;
    return ack == 1 ? 1 : 0;
}

JobPrioCommand::JobPrioCommand(cmStep* step)
    : OutboundStepTransAction(AllCommands::JobPrio, SOCKET_STREAM, step) {}

void JobPrioCommand::do_command() {
    const char* const fn = "virtual void JobPrioCommand::do_command()";
    QwStream* s = stream();
    if (!s || !step_) {
        setStatus(0);
        return;
    }
    string id = step_->id();
    dprintfx(dbg::PARAMS, "Sent JOB_PRIO (%d) for %s\n", number_of(number()), id.c_str());
    s->encode();
    // The priority is copied under the read lock and the lock released before routing, so a slow
    // schedd can't hold up writers of the step.
    cmStep::readLock(step_, fn, __LINE__);
    int prio = step_->prio();
    cmStep::unlock(step_, fn, __LINE__);
    if (!s->route(id) || !s->route(prio) || !s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "Cannot send JOB_PRIO data to schedd on %s\n", hostOf(this));
        setStatus(0);
        return;
    }
    if (!readOrderAck(s)) {
        dprintfx(dbg::ALWAYS, "Error receiving JOB_PRIO ack from %s\n", hostOf(this));
        setStatus(0);
    }
}

PreemptJobOutboundTransaction::PreemptJobOutboundTransaction(cmStep* step,
                                                             const string& preemptedBy, int method)
    : OutboundStepTransAction(AllCommands::PreemptJob, SOCKET_STREAM, step),
      preemptedBy_(preemptedBy),
      method_(method) {
    // The id is copied now, so do_command works from the order's own fields and doesn't read the
    // step.
    if (step) stepId_ = step->id();
    setUpperVariant(3);
    setLowerVariant(2);
}

void PreemptJobOutboundTransaction::do_command() {
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    int method = method_;
    // The first failing route stops the chain, and no ack is then waited for.
    if (!s->route(stepId_) || !s->route(preemptedBy_) || !s->route(method) ||
        !s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "Cannot send Preempt command data to schedd on %s\n", hostOf(this));
        setStatus(0);
        return;
    }
    if (!readOrderAck(s)) {
        dprintfx(dbg::ALWAYS, "Error receiving Preempt command ack from %s\n", hostOf(this));
        setStatus(0);
    }
}

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(cmStep* step)
    : OutboundStepTransAction(AllCommands::ResumeJob, SOCKET_STREAM, step) {
    if (step) stepId_ = step->id();
    setUpperVariant(3);
    setLowerVariant(2);
}

void ResumeJobOutboundTransaction::do_command() {
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    if (!s->route(stepId_) || !s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "Cannot send Resume command data to schedd on %s\n", hostOf(this));
        setStatus(0);
        return;
    }
    if (!readOrderAck(s)) {
        dprintfx(dbg::ALWAYS, "Error receiving Resume command ack from %s\n", hostOf(this));
        setStatus(0);
    }
}

namespace {

constexpr uint64_t kOrders = dbg::PARAMS;

// The route variants of the orders that carry a user's or the scheduler's
// action on a step.
void actionVariants(OutboundTransAction& t) {
    t.setUpperVariant(3);
    t.setLowerVariant(2);
}

}  // namespace

// ---------------------------------------------------------------- 35

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(Context* parms)
    : OutboundTransAction(AllCommands::ModifyJob, SOCKET_STREAM), parms_(parms) {
    actionVariants(*this);
    // Held until the destructor, so the parameters outlive the wait between queueing and sending.
    if (parms_) parms_->get_ref("ModifyJobOutboundTransaction");
}

ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() {
    if (parms_) parms_->rel_ref("ModifyJobOutboundTransaction");
}

void ModifyJobOutboundTransaction::do_command() {
    QwStream* s = stream();
    dprintfx(kOrders, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
    if (!s || !parms_) {
        setStatus(0);
        return;
    }
    s->encode();
    // Routing goes through a separate pointer, so parms_ still names the object whose reference
    // the destructor releases.
    Element* e = parms_;
    // Status 1 here means only that the record went out; no ack is read.
    setStatus(s->route(e) && s->endofrecord(1) ? 1 : 0);
    if (!status())
        dprintfx(kOrders, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
}

