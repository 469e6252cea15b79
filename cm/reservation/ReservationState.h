// The central manager's advance reservations: the index by id, the index by
// start time and the four timed reservation queues (set-up, start, end,
// removal). One part of the cm object (cm/daemon/cm.h), which installs it.
//
// Lock order: a machine lock before "global_reservation_path.lock".
#pragma once

#include "base/String.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/records/Installed.h"
#include "util/BTreeManager.h"

class cmReservation;

class ReservationState : public Installed<ReservationState> {
  public:
    ReservationState() = default;
    // The reservations still held go with the daemon: the queues are
    // emptied first (their orders read the records), then the indexes.
    ~ReservationState();
    ReservationState(const ReservationState&) = delete;
    ReservationState& operator=(const ReservationState&) = delete;

    BTreeManager<cmReservation, string> global_reservation_path{reservation_id_compare,
                                                                "global_reservation_path.lock"};
    BTreeManager<cmReservation, cmReservation> active_reservation_path{
        reservation_start_time_compare, "active_reservation_path.lock"};
    ReservationSetupQueue reservation_setup_queue;
    ReservationStartQueue reservation_start_queue;
    ReservationEndQueue reservation_end_queue;
    ReservationRemoveQueue reservation_remove_queue;
};
