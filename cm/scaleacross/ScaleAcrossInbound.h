// The base of the transactions another cluster's central manager (or this
// cluster's schedd, for a failed distribution) sends about scale-across: it
// holds the conversation to the limits of another cluster's messages
// (PeerLimits.h) before anything is read.
#pragma once

#include "cm/scaleacross/PeerLimits.h"
#include "trans/InboundTransAction.h"
#include "trans/Machine.h"

class ScaleAcrossInbound : public InboundTransAction {
  public:
    ScaleAcrossInbound(QwStream* stream, Machine* machine) : InboundTransAction(stream, machine) {
        if (stream) sa_limits::apply(*stream);
    }

  protected:
    // The verified sender's machine name ("" without one).
    const char* sender() const { return machine_ ? machine_->name().c_str() : ""; }
};
