// JobBind (126): binds the named steps to an advance reservation (or one of
// its occurrences, "host.n.r.k"), or unbinds them. The request is checked
// first and answered with one int (0, or -5, -14, -17, -19, -21), once the
// named steps are selected: -19 too when every step named is another
// user's. Each step is checked on its own (refusals go to the log), taken
// out of its queues and filed again, which binds it
// (cm/reservation/ReservationSteps.h), and its schedd gets the JobBind order.
//
// Who: the connection's verified user. A step is bound or unbound only by
// its owner or an administrator; a reservation is bound to only by one who
// may use it (its owner, a listed user or group) or an administrator.
//
// Locks: the selection runs under the indexes' own locks; the action pass
// holds the Queues lock (write), then each step's write lock.
#pragma once

#include "base/String.h"
#include "cm/commands/UserCommand.h"

class cmReservation;

class JobBindInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    // Releases the reservation and hands the work left to the dispatch
    // thread.
    ~JobBindInboundTransaction() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    int unbind = 0;
    string reservationId;
    string bindRequester;
    int requesterIsAdmin = 0;
    string securityId;
    // The reservation of a bind, with a reference.
    cmReservation* reservation = nullptr;
    int bindingMethod = 0;
    // Steps the selection found that the requester may not bind or unbind,
    // and those it may (bound or not for other reasons).
    int refusedSteps = 0;
    int permittedSteps = 0;

  private:
    // The checks of a bind's reservation: 0, or the code to answer.
    int checkReservation();
};
