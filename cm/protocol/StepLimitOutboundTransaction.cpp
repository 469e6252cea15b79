#include "cm/protocol/StepLimitOutboundTransaction.h"

#include "log/Log.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"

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
    const char* what = kind_ == HARD_WALL_CLOCK ? "Hard Wall Clock" : "Soft Wall Clock";
    s->encode();
    int kind = kind_;
    if (!s->route(stepId_) || !s->route(kind) || !s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "Cannot send STEP_LIMIT (%d) for step %s to %s\n",
                 number_of(number()), stepId_.c_str(), host);
        setStatus(0);
        return;
    }
    dprintfx(dbg::PARAMS, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n",
             number_of(number()), what, stepId_.c_str(), host);
    int ack = 0;
    s->decode();
    if (!s->route(ack) || !s->skiprecord()) {
        dprintfx(dbg::ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", host);
        setStatus(0);
    }
}
