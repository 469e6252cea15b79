#include "cm/daemon/cmReservationServices.h"

#include "cm/daemon/cm.h"
#include "cm/reservation/ReservationEntry.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Hard.h"

// The scheduler's view of the reserved machines and the bound steps come
// with the reservations on the backfill timeline and their binding: until
// then a reservation changes nothing there.
void cmReservationServices::changeReservedMachineStatus(cmReservation*, int) {}
void cmReservationServices::cancelReservation(cmReservation*) {}
void cmReservationServices::unbindAllSteps(cmReservation*) {}

void cmReservationServices::virtualUnassignStep(cmStep* step) {
    if (auto* hard = dynamic_cast<Hard*>(daemon_.scheduler)) hard->virtual_unassign_step(step);
}

void cmReservationServices::tapNegotiatorThread() { daemon_.tapNegotiatorThread(); }

void installReservationLifeCycle() {
    ReservationEntryHooks::preemptInvadingSteps = [](cmReservation* r) {
        r->preemptInvadingSteps();
    };
    ReservationEntryHooks::modeResetMail = [](cmReservation* r, int oldMode) {
        r->modeResetMail(oldMode);
    };
}
