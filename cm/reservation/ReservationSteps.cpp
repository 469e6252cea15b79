#include "cm/reservation/ReservationSteps.h"

#include "cm/queues/QueueState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "log/Log.h"

namespace {
// The binding status of a step whose reservation request is settled.
constexpr int kBindingSettled = 8;
}  // namespace

void enqueue_step_reservation(cmStep* step) {
    if (!step) return;
    const string requested = step->requestedReservationId();
    const string bound = step->reservationId();
    if ((requested.empty() && bound.empty()) || step->reservationBinding() == kBindingSettled)
        return;
    if (!schedulerIs(scheduler_type::BACKFILL)) {
        step->setRequestedReservationId(string());
        step->setReservationId(string());
        return;
    }
    string id = requested.empty() ? bound : requested;
    cmReservation* r = ReservationState::the().global_reservation_path.find_r(&id);
    if (!r) {
        if (QueueState::the().orphanpath.enqueue(step, step)) {
            step->messages(
                string::format("Step %s requests reservation %s, which does not exist.\n",
                               step->id().c_str(), id.c_str()));
            dprintfx(dbg::RESERVATION,
                     "RES: Step %s(requested_reservation_id=%s) is put in orphanpath.\n",
                     step->id().c_str(), id.c_str());
        }
        return;
    }
    // An occurrence id finds its reservation and stays as it was asked for.
    step->setReservationId(cut_occurrence_id(id).second >= 0 ? id : r->id());
    r->rel_ref(nullptr);
}

void dequeue_step_reservation(cmStep* step) {
    if (!step) return;
    if (QueueState::the().orphanpath.dequeue(step))
        dprintfx(dbg::RESERVATION, "RES: Step %s has been removed from the orphanpath.\n",
                 step->id().c_str());
}
