// What the step state queues ask of the advance reservations: a step that
// asks for a reservation is bound to it when it is filed, and waits in
// orphanpath while the reservation does not exist. The least form: the
// binding itself (the reservation's own step queues, its kind and its users)
// comes with the reservations.
#pragma once

#include <cstdint>

class cmStep;

// Before a step is filed: under the backfill scheduler a step that requests a
// reservation (binding status not 8) is bound to it when it exists, else put
// into orphanpath with a message; under another scheduler the step's
// reservation ids are cleared. The caller holds the Queues lock and the
// step's write lock.
void enqueue_step_reservation(cmStep* step);
// Before a step leaves its queues: out of orphanpath when it is there.
void dequeue_step_reservation(cmStep* step);

// Whether the running step, were its end moved later by seconds, would run
// into a reservation of one of its machines that is not over (cancelled or
// complete) and that it is not bound to. The caller holds the step's lock;
// each reservation's read lock is taken in turn.
bool overlapWithReservation(cmStep* step, int64_t seconds);
