// The receiving half of a checkpoint update (transaction 93): its reader
// takes one update record from the conversation and answers the sender.
// What the update does is the program's (do_command of its subclass).
#pragma once

#include "trans/InboundTransAction.h"

class CkptUpdateData;

class CkptUpdateInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    ~CkptUpdateInboundTransaction() override;

    // Reads the update record into record and answers 1 (one XDR int, the
    // end of the record). 0 when the record was read and answered; any
    // other value when it could not be read (nothing is answered then) and
    // the status is 0.
    int receiveData(CkptUpdateData& record);
};
