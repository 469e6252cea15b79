/*
 * Tears down the timed queues and the indexes, stopping each queue before emptying it so that its
 * timer thread takes no entry meanwhile.
 */
#include "cm/reservation/ReservationState.h"

#include "cm/reservation/cmReservation.h"

ReservationState::~ReservationState() {
    for (cmTimedQueue* q : {static_cast<cmTimedQueue*>(&reservation_setup_queue),
                            static_cast<cmTimedQueue*>(&reservation_start_queue),
                            static_cast<cmTimedQueue*>(&reservation_end_queue),
                            static_cast<cmTimedQueue*>(&reservation_remove_queue)}) {
        q->stop();
        // A refused dequeue ends the loop, as first() could return the same entry again.
        while (Context* e = q->first())
            if (!q->dequeue(e)) break;
    }
    active_reservation_path.clear();
    global_reservation_path.clear();
}
