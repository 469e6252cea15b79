// Binding steps to reservations: the step state queues call the two filings
// below on every state change of a step (before they touch the state
// queues), so that a step's place in its reservation follows its state.
//
// A step names a reservation by its requested_reservation_id (asked for,
// not granted) or its reservation_id (bound; it may carry an occurrence
// number, "host.rid.r.n"). A requested reservation that does not exist (or
// is of the other kind, Kestrane or not, or whose use the step's owner is
// not allowed) leaves the step in orphanpath with a message saying why,
// until the reservation is entered (ReservationEntry.h). A bound step is
// listed in the reservation's bound_steps and filed by state: idle-like in
// reswaitpath, running-like in resrunningstepspath; a terminated step leaves
// bound_steps at its next filing. A soft-bound step (method 8) keeps its
// reservation_id and is not filed again. Binding exists only under the
// backfill scheduler: under another one a step's ids are erased.
//
// After each change of a step's binding its schedd gets the JobBind order
// (sendJobBindInfo, ReservationOrders.h).
//
// Locks: the callers hold the Queues lock and, where they change a step, its
// write lock. Taken here, in this order: a step's write lock (only
// unbind_all_steps, one step at a time), the reservation's write lock, then
// the locks of its indexes (they lock themselves). The reservation's lock is
// never held while a step is filed again; "global_reservation_path.lock"
// (read) only around one lookup.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "cm/queues/StepReservationFiling.h"

class cmReservation;
class cmStep;

// The binding methods of a step.
namespace reservation_binding {
enum Method : int { UNSET = 0, FIRM = 4, SOFT = 8 };
}

// The two filings the step state queues call, enqueue_step_reservation and
// dequeue_step_reservation, are declared in cm/queues/StepReservationFiling.h
// and defined in ReservationSteps.cpp.
// Withdraws the step's request and binding (out of bound_steps); the caller
// takes the step out of its queues first and files it again afterwards,
// then sends the JobBind order.
void unbind_step(cmStep* step);
// The message that tells the user why a step bound to the reservation (id
// as given, maybe with an occurrence number) cannot start yet: the
// reservation or its occurrence is not active. Nothing for an occurrence
// record.
void setStepBindMessage(const string& id, cmStep* step, cmReservation* reservation);

// The reservation the step is bound to, with a reference for the caller;
// null when it is not bound or the reservation is gone.
cmReservation* getReservation(cmStep* step);
// The record to schedule the step against: its reservation, or for a
// recurring one its first occurrence; with a reference for the caller.
cmReservation* getCurrentReservation(cmStep* step);

// Whether the running step, were its end moved later by seconds, would run
// into a reservation of one of its machines that is not over (cancelled or
// complete) and that it is not bound to. The caller holds the step's lock;
// each reservation's read lock is taken in turn.
bool overlapWithReservation(cmStep* step, int64_t seconds);
