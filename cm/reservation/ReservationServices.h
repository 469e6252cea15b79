// What the reservations' life cycle needs of the rest of the daemon: the
// backfill scheduler's view of the reserved machines and of a step it gives
// up, the steps bound to a reservation, and a wake-up of the dispatch
// thread. The daemon installs one object (install); tests
// install one of their own. The reservation room reaches the scheduler and
// the daemon only through this object.
//
// Callers hold the Queues lock for write (the timed queues' process, the
// synchronisation's merge) unless said otherwise.
#pragma once

#include "base/String.h"

class cmReservation;
class cmStep;

class ReservationServices {
  public:
    virtual ~ReservationServices() = default;

    // The installed object, or null; installing null takes it away.
    static ReservationServices* get() { return installed_; }
    static void install(ReservationServices* services) { installed_ = services; }

    // ---- the backfill scheduler
    // The reserved machines are held by the reservation (1) or given back
    // to other work (0).
    virtual void changeReservedMachineStatus(cmReservation* r, int held) = 0;
    // The reservation leaves the timeline: it is cancelled.
    virtual void cancelReservation(cmReservation* r) = 0;

    // ---- the steps bound to it
    // Every step bound to the reservation is unbound.
    virtual void unbindAllSteps(cmReservation* r) = 0;

    // ---- the steps a set-up preempts
    // A starting step given up for the reservation leaves its virtual
    // placement.
    virtual void virtualUnassignStep(cmStep* step) = 0;

    // ---- the dispatch thread
    // A cycle is wanted: the pending-work mark, and a post of the dispatch
    // event when cycles do not come by the interval alone.
    virtual void tapNegotiatorThread() = 0;

  private:
    static inline ReservationServices* installed_ = nullptr;
};
