// The daemon information request (82): an administrator asks the central
// manager to write its scheduling state to its log (the ledger's analysis,
// the job-start collection, the step index, the ledger's inventory).
// Nothing is answered. Only an administrator or the daemons may send it
// (its row in cm/daemon/CmCommandTable.cpp). The reports run holding
// "serverpath" (read), the Queues lock, "JobStartPreemptCollection" (read)
// and "global_steppath" (read), so that no dispatch cycle, report or command
// changes what they walk.
#pragma once

#include "trans/InboundTransAction.h"

class DaemonInfoInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    ~DaemonInfoInboundTransaction() override;
    void do_command() override;

    // Query flag bit of the request for the scheduling state.
    static constexpr int SCHEDULING_STATE = 0x80;

    // Writes the reports under the locks above.
    static void writeReports();
};
