/*
 * Answers two questions for a set-up: whether a reserved machine is ready, and whether a step
 * would still hold one of the reserved machines when the set-up time comes. Neither answer changes
 * the step, the machine or the reservation's fields; overlapWith takes locks and a reference only
 * while it reads. Its tests run from the exclusions (the reservation's state, the step's own
 * binding, an end before set-up) down to the comparison of machine names.
 */
#include "cm/reservation/ReservationSetup.h"

#include <cstdint>
#include <vector>

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "log/Log.h"
#include "thread/Clock.h"

const char* res_availability::text(int code) {
    switch (code) {
        case AVAILABLE: return "Available for use by a reservation.";
        case NOT_IN_MACHINE_LIST:
            return "7452-802 This machine is not in the Central Manager's machine list.";
        case STARTD_DOWN: return "7452-803 Startd is not running.";
        case NONPREEMPTABLE_STEPS: return "7452-804 One or more nonpreemptable steps are running.";
        case FLUSHED: return "7452-805 Startd is in flush state.";
        case DRAINED: return "7452-806 Startd is in draining or drained state.";
        case SUSPENDED: return "7452-807 Startd is in suspend state.";
        default: return "UNKNOWN";
    }
}

// The first failing check decides the code: with STARTD_UP unset the answer is STARTD_DOWN, even
// if the recorded state is "Drained". NONPREEMPTABLE_STEPS does not come from here, as only the
// flag and the startd state are read.
int prepareForReservationUse(cmMachine* m) {
    if (!m) return res_availability::NOT_IN_MACHINE_LIST;
    if (!m->flagIsSet(cmMachine::STARTD_UP)) return res_availability::STARTD_DOWN;
    const string& s = m->get_startd_state();
    if (s == "Flush") return res_availability::FLUSHED;
    if (s == "Drain" || s == "Drained" || s == "Draining") return res_availability::DRAINED;
    if (s == "Suspend") return res_availability::SUSPENDED;
    return res_availability::AVAILABLE;
}

bool overlapWith(cmStep* step, cmReservation* r, int add_time) {
    const char* const fn = "bool cmStep::overlapWith(cmReservation*, int)";
    if (!step || !r) return false;
    const auto [stepBase, stepOccurrence] = cut_occurrence_id(step->reservationId());
    std::vector<string> used;
    for (Machine* m : step->machineList())
        if (m) used.push_back(m->name());
    dprintfx(dbg::RESERVATION, "RES: %s: step %s has %d machines. add_time=%d.\n", fn,
             step->id().c_str(), static_cast<int>(used.size()), add_time);
    const int64_t now = Clock::now();
    int64_t end = cmStep::addTime(step->expectedEndTime(now), add_time);
    // A negative or oversized end counts as the far future, so such a step is not taken for one
    // that ends before the set-up; it also keeps the cast of end to int in the log exact.
    if (end < 0 || end > INT32_MAX) end = INT32_MAX;

    r->readLock(fn);
    const string id = r->id();
    const int state = r->state;
    const bool recurring = r->reservation_type == Reservation::RECURRING && !r->occurrence_record;
    // A recurring reservation is tested on the occurrence now waiting, set up
    // or active.
    Reservation* current = recurring ? r->firstOccurrence() : r;
    // Referenced while r is still locked, so that the occurrence outlives the unlock; the rel_ref
    // at the end pairs with it.
    if (current && current != r) current->get_ref(fn);
    r->unlock(fn);

    bool overlaps = false;
    if (state == Reservation::ACTIVE_SHARED || state == Reservation::CANCEL ||
        state == Reservation::COMPLETE) {
        dprintfx(dbg::RESERVATION,
                 "RES: Ignore overlap with reservation %s which is in the %s state.\n", id.c_str(),
                 reservation_state(state));
    } else if (id == stepBase && (!recurring || stepOccurrence == -1)) {
        // A step that names no occurrence (-1) belongs to the recurring reservation as a whole, so
        // none of its occurrences is invaded.
        dprintfx(dbg::RESERVATION, "RES: Ignore overlap with reservation %s to which step %s belongs.\n",
                 id.c_str(), step->id().c_str());
    } else if (current) {
        if (current != r) current->readLock(fn);
        const int64_t setup = current->setup_time;
        // An occurrence without nodes of its own is tested on the nodes of the recurring
        // reservation.
        const std::vector<string> names = current->reserved_nodes.empty() && current != r
                                              ? r->reserved_nodes
                                              : current->reserved_nodes;
        const int occurrence = current->occurrence_id;
        if (current != r) current->unlock(fn);
        // A step bound to a later occurrence runs in the earlier ones'
        // way no more than any other step; one bound to this occurrence or
        // an earlier one does not invade it.
        const bool ownOccurrence = id == stepBase && stepOccurrence >= 0 && occurrence >= 0 &&
                                   occurrence >= stepOccurrence;
        // With a step bound to occurrence 3, a current occurrence 2 is tested like a foreign
        // reservation, while 3 or 4 is ignored.
        if (ownOccurrence) {
            dprintfx(dbg::RESERVATION,
                     "RES: Ignore overlap with reservation %s to which step %s belongs.\n",
                     id.c_str(), step->id().c_str());
        } else if (end < setup) {
            dprintfx(dbg::RESERVATION,
                     "RES: reservation %s start time = %d, greater than step end time %d\n",
                     id.c_str(), static_cast<int>(setup), static_cast<int>(end));
        } else {
            // Reached from end == setup on: with set-up at 1000, a step ending at 999 is clear,
            // one ending at 1000 has its machines compared. One shared name is enough.
            for (const string& u : used) {
                for (const string& n : names)
                    if (u == n) overlaps = true;
                if (overlaps) break;
            }
            if (overlaps)
                dprintfx(dbg::RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", fn,
                         step->id().c_str(), id.c_str());
        }
    }
    if (current && current != r) current->rel_ref(fn);
    return overlaps;
}
