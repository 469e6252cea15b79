// What the set-up of a reservation asks of steps and machines: whether a
// step would run into the reservation (it invades it), and whether a
// reserved machine is ready for it.
#pragma once

class cmMachine;
class cmReservation;
class cmStep;

// The readiness codes of a reserved machine at set-up.
namespace res_availability {
constexpr int AVAILABLE = 0;
constexpr int NOT_IN_MACHINE_LIST = 1;
constexpr int STARTD_DOWN = 2;
constexpr int NONPREEMPTABLE_STEPS = 3;
constexpr int FLUSHED = 4;
constexpr int DRAINED = 5;
constexpr int SUSPENDED = 6;
// The set-up mail's text of a code ("UNKNOWN" for another).
const char* text(int code);
}  // namespace res_availability

// Whether the step, were its expected end moved by add_time seconds (a sum
// past 32 bits ends at 2147483647), runs on a machine of the reservation
// while the reservation is set up or active; a step bound to the
// reservation, and a reservation that is active and shared, cancelled or
// complete, never overlap. The caller holds the step's lock; the
// reservation's read lock is taken here.
bool overlapWith(cmStep* step, cmReservation* r, int add_time);

// The machine's readiness for a reservation; the caller holds the
// machine's write lock.
int prepareForReservationUse(cmMachine* m);
