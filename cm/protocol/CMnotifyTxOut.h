// The central manager's start-up notice to the master of its own machine
// (transaction 67): a record with no fields, no acknowledgement read.
#pragma once

#include "trans/AllCommands.h"
#include "trans/OutboundTransAction.h"

class CMnotifyTxOut : public OutboundTransAction {
  public:
    CMnotifyTxOut() : OutboundTransAction(AllCommands::CMnotify, SOCKET_STREAM) {}
    ~CMnotifyTxOut() override;

    // Runs without the thread-control lock: it touches nothing of the daemon's.
    void set_thread_control() override;
    void do_command() override;
};
