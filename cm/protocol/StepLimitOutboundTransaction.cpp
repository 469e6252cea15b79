/*
 * Sends a startd one wall clock limit order for a step: the step id, the limit's kind and an end
 * of record go out, then one acknowledgement is read. A missing stream, a failed send or a failed
 * read sets the status to 0, while success leaves it untouched. The limit's value is not sent.
 */
#include "cm/queues/StepLimitOutboundTransaction.h"

#include "cm/protocol/OrderWire.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"

namespace {
// The step limits' debug category.
constexpr uint64_t kStepLimits = 0x8;
}  // namespace

StepLimitOutboundTransaction::StepLimitOutboundTransaction(const string& step_id, int kind)
    : OutboundTransAction(AllCommands::StepLimitCmd, SOCKET_STREAM),
      stepId_(step_id),
      kind_(kind) {}

void StepLimitOutboundTransaction::do_command() {
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    Machine* m = targetMachine();
    const char* host = m ? m->name().c_str() : "";
    // Any kind but HARD_WALL_CLOCK is logged as soft; the wire carries kind_ unchanged.
    const char* what = kind_ == HARD_WALL_CLOCK ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(kStepLimits, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n",
             number_of(number()), what, stepId_.c_str(), host);
    s->encode();
    int kind = kind_;
    if (!s->route(stepId_) || !s->route(kind) || !s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "Cannot send STEP_LIMIT data to %s\n", host);
        setStatus(0);
        return;
    }
    // The startd's answer is read, its value not judged.
    int ack = -1;
    if (!orderwire::receiveAck(*s, ack)) {
        dprintfx(dbg::ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", host);
        setStatus(0);
    }
}
