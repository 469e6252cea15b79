// The filings of a step in the reservation it requests or is bound to, which
// the step state queues call on every state change of a step (before they
// touch the state queues). Declared here, where they are called; defined
// with the reservations (cm/reservation/ReservationSteps.cpp, whose header
// says what binding a step means and which locks the filings take).
#pragma once

class cmStep;

// Before a step is filed: binds a step that requests a reservation, or files
// a bound one by its state, or puts it into orphanpath.
void enqueue_step_reservation(cmStep* step);
// Before a step leaves its queues: out of orphanpath, or out of its
// reservation's reswaitpath or resrunningstepspath (it stays bound).
void dequeue_step_reservation(cmStep* step);
