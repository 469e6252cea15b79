// The exchange of reservations with a schedd after it (or the central
// manager) restarted: the schedd sends all of its reservations, the central
// manager merges them into its own and answers with the ones the schedd
// should replace or learn. Both directions of the exchange (the central
// manager's SendAllReservations to a schedd of version 133 or later, a
// schedd's own ReservationSync before that) run syncReservations.
//
// The merge keeps the central manager's copy of a reservation it knows
// (sending it back when its update count is the higher), enters a new one
// unless it is over or loses a collision with an existing reservation, and
// orders the schedd to remove one it discards. A received reservation must
// name its sender as its schedd: one that names another schedd is ignored,
// so that no schedd can place or displace another's reservations. A
// recurring reservation that comes without its current occurrence is
// discarded with a remove order.
//
// Locks: the merge holds the Queues lock for write from start to end; inside
// it "global_reservation_path.lock" (read) for each walk over the existing
// reservations, given up before records are made or entered; a reservation's
// own lock only inside its setters, its read lock around each send. Mails go
// once the Queues lock is given up.
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"

class QwStream;
class Reservation;
class cmReservation;

// The exchange on an open stream with the verified peer's machine name:
// reads the schedd's reservations up to the end marker, merges them, sends
// back the merge's answer and the end marker -1. 1, or 0 on any error (the
// caller ends the record on success).
int syncReservations(QwStream& s, const string& host);
// The merge: on entry list holds the received reservations (each referenced
// by the caller), on return the reservations to send back (each referenced
// for the sender).
void process_reservations(std::vector<Reservation*>& list, const string& host);
// The conflict rule for one pair: false when the received reservation r
// must be discarded; true otherwise, after appending the existing c
// (referenced) to lost when c loses.
bool recover_reservation(Reservation* r, cmReservation* c, std::vector<cmReservation*>& lost);
// Resource overlap of reservations a and b at their occurrences starting at
// ta and tb: 1 overlap, 0 none, -1 undecided.
int overlap_resource(Reservation* a, int64_t ta, Reservation* b, int64_t tb);
