// How a reservation enters the central manager and how a recurring one moves
// from occurrence to occurrence.
//
// Entering (enqueue_reservation) puts the reservation into
// global_reservation_path, puts the record that runs (the reservation
// itself, or the current occurrence record of a recurring one) on the timed
// queue its state calls for, clears the modes that no longer fit a
// reservation received from a schedd after a restart, and binds the steps
// that waited for it in orphanpath. A recurring reservation R stays in
// global_reservation_path and is never queued; one occurrence record O at a
// time (R's first occurrence, id "R's id.n") travels through the queues;
// when it ends processRecurringReservation makes the next one, skipping the
// cancelled numbers, or completes R after its expiration.
//
// Locks: the callers hold the Queues lock for write. Taken one at a time:
// "global_reservation_path.lock" around one lookup, insertion or removal; a
// step's write lock around each orphan that is filed again; a reservation's
// own lock around its fields (a recurring reservation's before its
// occurrence's, never the reverse).
#pragma once

#include <functional>

#include "base/String.h"

class Reservation;
class cmReservation;

// Enters res (the caller's reference stays the caller's; the index takes
// its own). from_schedd: received from a schedd after a restart. True when
// a mode bit of the queued record was cleared. A reservation whose id is
// already entered is refused: logged, and nothing else happens (false).
bool enqueue_reservation(cmReservation* res, bool from_schedd);
// The record to queue for res: res itself for a one-time reservation, else
// its (new or received) first occurrence; null when none can be made or the
// occurrence due would start after the expiration.
cmReservation* create_first_occurrence(cmReservation* res, bool from_schedd);
// The end of occurrence n of the recurring reservation whose id (with ".n")
// is given: makes the next occurrence (include_current: occurrence n again)
// and puts it on the set-up queue, or completes the reservation and puts it
// on the removal queue when the next one would start after the expiration.
void processRecurringReservation(const string& id, bool include_current);
// Whether the reservation's first occurrence counts on the timeline; an
// unknown id does nothing.
void setIncludeFirstOccurrence(const string& id, bool flag);
// Takes the reservation out of global_reservation_path unless it only ended
// some occurrences (its HistoryPendingOccurrences, then emptied); nothing
// for null or an occurrence record.
void removeReservationFromQueue(Reservation* r);

// What entering and the timeline ask of the reservations' life cycle, which
// sets these: the preemption of the steps that run on an active
// reservation's machines, the mail that tells its owner and the
// administrators that its mode was reset (the mode before is given), and a
// new state with what it sets off. Unset: nothing is preempted or mailed,
// and the timeline sets the state itself with its own consequences only.
struct ReservationEntryHooks {
    static inline std::function<void(cmReservation*)> preemptInvadingSteps;
    static inline std::function<void(cmReservation*, int oldMode)> modeResetMail;
    static inline std::function<void(cmReservation*, int state)> setReservationStatus;
};
