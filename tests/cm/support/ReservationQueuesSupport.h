// The four reservation queues of a test world each have a timer thread that
// moves a reservation on as soon as its time has come by the test's clock:
// one whose setup time has passed is set up at once, one put on the removal
// queue with no delay leaves at once. A test that looks at such a reservation
// does so while holding the Queues lock (as a dispatch cycle does), and lets
// the timers finish before its world goes.
#pragma once

namespace restest {

// Waits until no reservation queue has an entry whose time has come and no
// queue's action runs; false after timeoutMs.
bool settleReservationQueues(int timeoutMs = 10000);

// Takes every reservation off the four queues and the reservation paths,
// so that none of a test is left for the next.
void clearReservationQueues();

}  // namespace restest
