// Transaction 100 of the test daemons: answers the int it reads plus one,
// holding control (the base behaviour of a handler).
#pragma once

#include "stream/QwStream.h"
#include "trans/InboundTransAction.h"

class EchoCommand : public InboundTransAction {
  public:
    EchoCommand(QwStream* s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        stream_->decode();
        int v = 0;
        status_ = stream_->route(v);
        if (status_) status_ = send_ack(v + 1);
    }
};
