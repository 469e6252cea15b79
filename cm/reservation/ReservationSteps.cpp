#include "cm/reservation/ReservationSteps.h"

#include "cm/queues/QueueState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/records/cmMachine.h"
#include "log/Log.h"
#include "thread/Clock.h"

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

bool overlapWithReservation(cmStep* step, int64_t seconds) {
    const char* const fn = "bool cmStep::overlapWithReservation(int)";
    if (!step) return false;
    const int64_t now = Clock::now();
    const int64_t end = cmStep::addTime(step->expectedEndTime(now), seconds);
    const string bound = step->reservationId();
    bool overlaps = false;
    for (Machine* m : step->machineList()) {
        auto* machine = dynamic_cast<cmMachine*>(m);
        if (!machine || overlaps) continue;
        machine->reservation_path.scan([&](Reservation* r, void*, void*) {
            if (overlaps) return;
            r->readLock(fn);
            const string& id = r->id();
            // A bound step runs inside its reservation (an occurrence id
            // carries the reservation's id before its number).
            const bool own = !bound.empty() &&
                             (bound == id || (bound.length() > id.length() &&
                                              bound.substr(0, id.length()) == id &&
                                              bound[id.length()] == '.'));
            const bool over = r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE;
            if (!own && !over && r->start_time < end && now < r->endTime()) overlaps = true;
            r->unlock(fn);
        });
    }
    return overlaps;
}
