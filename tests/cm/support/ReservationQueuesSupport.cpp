#include "cm/support/ReservationQueuesSupport.h"

#include <chrono>
#include <initializer_list>
#include <thread>

#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "thread/Clock.h"

namespace restest {

namespace {

bool settled(cmTimedQueue& q) {
    if (q.is_active()) return false;
    Context* first = q.first();
    return !first || q.get_timestamp(first) > Clock::now();
}

}  // namespace

bool settleReservationQueues(int timeoutMs) {
    ReservationState& s = ReservationState::the();
    // The clock may stand still: the deadline is the system's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Twice in a row: one queue's action may file into a queue looked at
    // before it in the same round.
    int calm = 0;
    for (;;) {
        bool all = true;
        for (cmTimedQueue* q : std::initializer_list<cmTimedQueue*>{
                 &s.reservation_setup_queue, &s.reservation_start_queue,
                 &s.reservation_end_queue, &s.reservation_remove_queue})
            all = all && settled(*q);
        calm = all ? calm + 1 : 0;
        if (calm == 2) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void clearReservationQueues() {
    ReservationState& s = ReservationState::the();
    for (cmTimedQueue* q : std::initializer_list<cmTimedQueue*>{
             &s.reservation_setup_queue, &s.reservation_start_queue, &s.reservation_end_queue,
             &s.reservation_remove_queue})
        while (Context* e = q->first()) q->dequeue(e);
    s.active_reservation_path.clear();
    s.global_reservation_path.clear();
}

}  // namespace restest
