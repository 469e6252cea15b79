// The orders that resynchronise a schedd that came up, queued on its
// machine's schedd queue by the machine's reset:
// - SendAllJobsCommand (25; 181 for a schedd of another cluster) asks the
//   schedd for all its jobs, reads them on the same connection, admits them
//   and terminates the steps the schedd no longer knows;
// - EnableNegotiatorQueueOutboundTransaction (118; 182) tells the schedd
//   that the central manager takes its jobs again;
// - SendAllReservationsOutboundTransaction (131) starts the exchange of
//   reservations (cm/reservation/ReservationSync.h): a schedd of version 133
//   or later answers with its reservations on the same conversation, an
//   older one acknowledges and sends its own ReservationSync (132).
// Each of them is dropped as soon as its schedd is known to be down.
#pragma once

#include "trans/AllCommands.h"
#include "trans/OutboundTransAction.h"

class cmMachine;

class SendAllJobsCommand : public OutboundTransAction {
  public:
    // number: SendAllJobs, or RemoteSendAllJobs when the reset came from
    // another cluster's schedd.
    explicit SendAllJobsCommand(AllCommands number);
    ~SendAllJobsCommand() override;
    void do_command() override;
    // While the schedd is up: its steps are marked for verification again
    // and the order is resent; else dropped.
    int reInit(int failures) override;
    // Dropped at the queue's attempt limit: the exchange is over, so that
    // the schedd's next reset queues a new one.
    void givenUp(int failures) override;

  private:
    cmMachine* scheddMachine() const;
};

class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
  public:
    // number: EnableNegotiatorQueue, or RemoteEnableNegotiatorQueue for
    // another cluster's schedd.
    explicit EnableNegotiatorQueueOutboundTransaction(AllCommands number);
    ~EnableNegotiatorQueueOutboundTransaction() override;
    // An empty record, then one acknowledgement (its value is not judged).
    void do_command() override;
    int reInit(int failures) override;
};

class SendAllReservationsOutboundTransaction : public OutboundTransAction {
  public:
    SendAllReservationsOutboundTransaction();
    ~SendAllReservationsOutboundTransaction() override;
    // An empty record; then, with a schedd of version 133 or later, the
    // exchange; with an older one, its acknowledgement.
    void do_command() override;
    int reInit(int failures) override;
};
