// The reservation query (QueryReservations, 127): the reservations of the
// daemon's index that the request selects, sent whole. The answer is two
// records: the number of reservations (one XDR int), then that many
// reservation records; no ending integer follows.
//
// Selection: with the id flag (0x800) only the listed ids, whatever else
// is asked; else with the all flag (1) every reservation; else each list
// the flags ask for (users 8: the owner or a user of the reservation;
// groups 0x10: its group or one of its groups; hosts 0x40: a machine it
// reserves) must match.
//
// Locks: keeps the thread-control lock; "global_reservation_path.lock"
// (read) only while it selects, then each reservation's read lock while that
// reservation is encoded. A reservation removed from the index meanwhile is
// still sent whole: the query holds a reference on it.
#pragma once

#include "cm/commands/UserCommand.h"

class QueryParms;
class Reservation;

class QueryReservationsInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    ~QueryReservationsInboundTransaction() override;
    void do_command() override;

    // Whether the reservation is one the request's lists select; the caller
    // holds its read lock.
    static bool selectReservation(Reservation& r, QueryParms& q);
};
