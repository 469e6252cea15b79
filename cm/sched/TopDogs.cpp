// The backfill scheduler's top dogs: the search and the restore live with
// the timeline (cm/timeline/TopDogSearch.cpp); the scheduler gives them the
// cycle's longest wall-clock time and takes the interrupt.
#include "cm/reservation/ReservationSteps.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/TopDogSearch.h"
#include "cm/timeline/VirtualTimeline.h"
#include "model/VirtualSpaces.h"

// Marks the time span in which reservations can interfere with a step, and hands the top-dog work
// to TopDogSearch. The span follows the step's reservation: without one, the expected remaining
// time from the current instant; bound softly, the hard limit from there; bound firmly, the time
// from the reservation's end to the reach of longest_wall_clock. At instant 1000 with a longest
// time of 600, a reservation ending at 1200 gives 1200 to 1600.
void Hard::calculateInterfereTime(cmStep* step, int mode) {
    const char* const fn = "void Hard::calculateInterfereTime(cmStep*, int)";
    if (mode == 1 || !step) return;
    VirtualSpaces& vs = virtual_spaces();
    const int64_t t = vs.instant(vs.current());
    cmReservation* r = getCurrentReservation(step);
    if (!r) {
        insert_reservation_virtual_space(t, cmStep::addTime(t, step->expectedWallClockRemaining()),
                                         nullptr, -1, 0);
    } else {
        r->readLock(fn);
        string id = cut_occurrence_id(r->id()).first;
        const int64_t end = r->endTime();
        r->unlock(fn);
        // The id and end were copied out under the lock because r is not to be used after this.
        r->rel_ref(fn);
        const int occurrence = cut_occurrence_id(step->reservationId()).second;
        if (step->reservationBinding() == reservation_binding::SOFT) {
            dprintfx(dbg::RESERVATION, "%s: step %s soft bind to %s\n", fn, step->id().c_str(),
                     id.c_str());
            insert_reservation_virtual_space(
                t, cmStep::addTime(t, step->stepVars().hardWallClockLimit()), &id, occurrence, 0);
        } else if (step->reservationBinding() == reservation_binding::FIRM) {
            // Other reservations matter from its reservation's end on.
            const int64_t reach = cmStep::addTime(t, longest_wall_clock);
            // A reservation that ends at or after the reach leaves no span to insert.
            if (reach > 0 && end > 0 && end < reach)
                insert_reservation_virtual_space(end, reach, &id, occurrence, 0);
        } else {
            insert_reservation_virtual_space(t, t, nullptr, -1, 0);
        }
    }
    vs.setRange(vs.current(), VirtualTimeline::computeLastInterferingVirtualSpace(step));
}

// Only sets the interrupt flag, so one raised earlier in the cycle stays raised.
TopDog* Hard::compute_top_dog_start_time(cmStep* step) {
    const TopDogSearch::Result r = TopDogSearch::computeTopDogStartTime(step, longest_wall_clock);
    if (r.interrupted) dispatch_interrupted = true;
    return r.dog;
}

void Hard::removeTopDogConsumer(TopDog* dog) {
    TopDogSearch::removeTopDogConsumer(dog);
}

void Hard::initializePersistentTopDogs() {
    TopDogSearch::initializePersistentTopDogs();
}
