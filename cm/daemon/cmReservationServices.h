// The daemon's side of what the reservations' life cycle asks of it
// (cm/reservation/ReservationServices.h): the backfill scheduler's view of
// the reserved machines and of a starting step given up for a reservation,
// the steps bound to a reservation, and the dispatch thread's wake-up. The
// daemon installs one while it lives.
#pragma once

#include "cm/reservation/ReservationServices.h"

class cm;

class cmReservationServices : public ReservationServices {
  public:
    explicit cmReservationServices(cm& daemon) : daemon_(daemon) {}

    void changeReservedMachineStatus(cmReservation* r, int held) override;
    void cancelReservation(cmReservation* r) override;
    void unbindAllSteps(cmReservation* r) override;
    void virtualUnassignStep(cmStep* step) override;
    void tapNegotiatorThread() override;

  private:
    cm& daemon_;
};

// Tells the reservations' entry how to preempt the steps on an active
// reservation's machines and how to mail a mode reset.
void installReservationLifeCycle();
