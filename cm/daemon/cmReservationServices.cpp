/*
 * Forwards what the reservations' life cycle asks to the backfill scheduler, to the reservation
 * itself or to the dispatch thread. The scheduler is looked up at each call, so a scheduler
 * request does nothing while another kind, or none, is installed.
 */
#include "cm/daemon/cmReservationServices.h"

#include "cm/daemon/cm.h"
#include "cm/reservation/ReservationEntry.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Hard.h"

namespace {

// Reservations exist only under the backfill scheduler.
Hard* backfill(cm& daemon) { return dynamic_cast<Hard*>(daemon.scheduler); }

}  // namespace

void cmReservationServices::changeReservedMachineStatus(cmReservation* r, int held) {
    if (Hard* hard = backfill(daemon_)) hard->change_reserved_machine_status(r, held);
}

void cmReservationServices::cancelReservation(cmReservation* r) {
    if (Hard* hard = backfill(daemon_)) hard->cancel_reservation(r);
}

void cmReservationServices::unbindAllSteps(cmReservation* r) {
    if (r) r->unbind_all_steps();
}

void cmReservationServices::virtualUnassignStep(cmStep* step) {
    if (Hard* hard = backfill(daemon_)) hard->virtual_unassign_step(step);
}

void cmReservationServices::tapNegotiatorThread() { daemon_.tapNegotiatorThread(); }

// The hooks capture no daemon object: each works on the reservation it is handed.
void installReservationLifeCycle() {
    ReservationEntryHooks::preemptInvadingSteps = [](cmReservation* r) {
        r->preemptInvadingSteps();
    };
    ReservationEntryHooks::modeResetMail = [](cmReservation* r, int oldMode) {
        r->modeResetMail(oldMode);
    };
}
