/*
 * Files job steps under the reservations they ask for and takes them off again. A step arrives
 * with a requested or a bound reservation id; the reservation is looked up, and the step is either
 * bound and filed there or put on the orphanpath with a message for its user. Each reservation
 * keeps its members in bound_steps and, apart from that, files them by state on reswaitpath or
 * resrunningstepspath, so a step can leave a path and still be a member. Reservations found by id
 * carry a reference that must be released. The closing function tests a step's machines for
 * reservations it would run into.
 */
#include "cm/reservation/ReservationSteps.h"

#include <algorithm>
#include <vector>

#include "cm/queues/QueueState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
constexpr uint64_t kIndex = 0x104000000ULL;
constexpr int kKestraneJob = 4;

const char* schedulerName() {
    if (schedulerIs(scheduler_type::API)) return "API";
    if (schedulerIs(scheduler_type::BACKFILL)) return "BACKFILL";
    return "HOLD_AND_DEFER";
}

// Any value but FIRM reads as SOFT, so this is meant for a binding that has been settled, not for
// UNSET.
const char* bindingName(int method) {
    return method == reservation_binding::FIRM ? "FIRM" : "SOFT";
}

string baseOf(const string& id) {
    return cut_occurrence_id(id).first;
}

// The result carries a reference: whoever calls this releases it with rel_ref or hands it on to
// its own caller. Null means that no such reservation is filed.
cmReservation* lookUp(const string& id) {
    string key(id);
    return ReservationState::the().global_reservation_path.find_r(&key);
}

// Into orphanpath with the user's message and the log line (both formats
// take the reservation id, the log line then the step id).
void orphan(cmStep* step, const string& message, const char* log, const string& id) {
    // The requested id stays on the step, and dequeue_step_reservation later relies on it to look
    // for the step on the orphanpath.
    QueueState::the().orphanpath.enqueue(step, step);
    step->setMessages(message);
    dprintfx(kRes, log, id.c_str(), step->id().c_str());
}

const char* ownerOf(cmStep* step) {
    cmJob* job = step->job();
    return job ? job->owner().c_str() : "";
}

// The index of the step in bound_steps, -1 when absent; under the
// reservation's lock.
int locateBoundStep(const cmReservation& r, const string& stepId) {
    for (size_t i = 0; i < r.bound_steps.size(); ++i)
        if (r.bound_steps[i].first == stepId) return static_cast<int>(i);
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- filing

void enqueue_step_reservation(cmStep* step) {
    // A step whose binding is already SOFT is left as it is, ids included. One with no binding yet
    // passes on, and bind_step gives it the reservation's default.
    if (!step) return;
    // 1, 2.
    if (step->reservationBinding() == reservation_binding::SOFT) return;
    const string requested = step->requestedReservationId();
    const string bound = step->reservationId();
    if (requested.empty() && bound.empty()) return;
    // 3.
    if (!schedulerIs(scheduler_type::BACKFILL)) {
        // Both ids are wiped, so the step goes on as an ordinary one and a later call ends at the
        // test for empty ids. It is not orphaned.
        step->setRequestedReservationId(string());
        step->setReservationId(string());
        dprintfx(kRes,
                 "RES: enqueue_step_reservation: step %s: Advance Reservation does not support "
                 "the %s scheduler.\n",
                 step->id().c_str(), schedulerName());
        return;
    }
    // 4.
    if (step->state() == Step::TERMINATED)
        dprintfx(kRes, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n",
                 step->id().c_str());
    // 5.
    const string id = requested.empty() ? bound : requested;
    // The requested id wins over the bound one for the lookup. A terminated step is only logged
    // above and still goes on, because cmReservation::enqueue_step is where its entry in
    // bound_steps is dropped.
    dprintfx(kRes,
             requested.empty()
                 ? "RES: enqueue_step_reservation: step %s: reservation_id = %s\n"
                 : "RES: enqueue_step_reservation: step %s: requested_reservation_id = %s\n",
             step->id().c_str(), id.c_str());
    cmReservation* r = lookUp(id);
    // 6.
    const bool ksStep = step->jobType() == kKestraneJob;
    if (!r) {
        orphan(step, string::format("Reservation %s does not exist.\n", id.c_str()),
               "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been "
               "added to the orphanpath.\n",
               id);
        return;
    }
    // Step and reservation must agree on being KS or not; a mismatch in either direction orphans
    // the step before permission is looked at.
    const bool ksReservation = r->ksPartition() != nullptr;
    if (ksStep && !ksReservation) {
        orphan(step,
               string::format("This Kestrane step cannot be bound to non-KS reservation %s.\n",
                              id.c_str()),
               "RES: enqueue_step_reservation: A KS step can not be bound to non-KS Reservation "
               "%s. Step %s has been added to the orphanpath.\n",
               id);
    } else if (!ksStep && ksReservation) {
        orphan(step,
               string::format("This non-KS step cannot be bound to Kestrane reservation %s.\n",
                              id.c_str()),
               "RES: enqueue_step_reservation: A non-KS step can not be bound to KS Reservation "
               "%s. Step %s has been added to the orphanpath.\n",
               id);
    } else if (bound.empty()) {
        // 7.
        const string owner(ownerOf(step));
        // Permission is asked only when a step is bound for the first time. A step that already
        // has a bound id takes the last branch and is filed again without the question. Since
        // bound is empty here, the id looked up is the requested one.
        r->readLock("void enqueue_step_reservation(cmStep*)");
        const bool allowed = r->canUse(owner);
        r->unlock("void enqueue_step_reservation(cmStep*)");
        if (allowed) {
            setStepBindMessage(requested, step, r);
            r->bind_step(step);
        } else {
            // Done by hand rather than through orphan(), whose log format takes just the
            // reservation and step ids, while this one names the owner too.
            QueueState::the().orphanpath.enqueue(step, step);
            step->setMessages(
                string::format("The step owner %s has no permission to use reservation %s.\n",
                               owner.c_str(), id.c_str()));
            dprintfx(kRes,
                     "RES: enqueue_step_reservation: The step owner %s has no permission to use "
                     "reservation %s. Step %s has been added to the orphanpath.\n",
                     owner.c_str(), id.c_str(), step->id().c_str());
        }
    } else {
        // 8.
        setStepBindMessage(id, step, r);
        // The step is a member already, so only its filing is renewed; bind_step would choose the
        // binding and send the bind information again.
        r->enqueue_step(step);
    }
    // 9.
    r->rel_ref("void enqueue_step_reservation(cmStep*)");
}

void dequeue_step_reservation(cmStep* step) {
    if (!step) return;
    QueueState& queues = QueueState::the();
    const string requested = step->requestedReservationId();
    const string bound = step->reservationId();
    // bind_step empties the requested id, so one that is still set marks a step that was not
    // bound. For example, a step asking for a reservation that does not exist was orphaned with
    // its request intact, and is found here on the orphanpath. The reservations are not searched.
    if (!requested.empty()) {
        const int rc = queues.orphanpath.dequeue(step);
        dprintfx(kIndex,
                 "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been "
                 "removed from the orphanpath (rc=%d).\n",
                 step->id().c_str(), requested.c_str(), rc);
        step->clearMessages();
        return;
    }
    if (bound.empty()) return;
    dprintfx(kRes, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n",
             step->id().c_str(), bound.c_str());
    if (cmReservation* r = lookUp(bound)) {
        // The step keeps its reservation id and its place in bound_steps, so it can be filed again
        // after a change of state. Leaving the reservation for good is the work of unbind_step.
        r->dequeue_step(step);
        r->rel_ref("void dequeue_step_reservation(cmStep*)");
    } else {
        // The step was bound, but its reservation is gone by now; filing it in that condition put
        // it on the orphanpath, so that is where it is sought.
        const int rc = queues.orphanpath.dequeue(step);
        dprintfx(kIndex,
                 "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been "
                 "removed from the orphanpath (rc=%d).\n",
                 bound.c_str(), step->id().c_str(), rc);
    }
    step->clearMessages();
}

// ---------------------------------------------------------------- the reservation's side

void cmReservation::bind_step(cmStep* step) {
    if (!step) {
        dprintfx(kRes, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n",
                 id().c_str());
        return;
    }
    dprintfx(kRes, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n",
             step->id().c_str(), id().c_str());
    // A binding the step brought along is kept; only UNSET takes the default from the BIND_FIRM
    // bit of the reservation's mode, FIRM when set and SOFT when not.
    if (step->reservationBinding() == reservation_binding::UNSET) {
        readLock("void cmReservation::bind_step(cmStep*)");
        const int method =
            (mode & BIND_FIRM) ? reservation_binding::FIRM : reservation_binding::SOFT;
        unlock("void cmReservation::bind_step(cmStep*)");
        step->setReservationBinding(method);
        dprintfx(kRes, "cmReservation::bind_step: Set binding method for step to default of %s.\n",
                 bindingName(method));
    }
    const string requested = step->requestedReservationId();
    // With a request for occurrence 2 of this reservation the whole requested id is kept as the
    // bound id; a request without a number cuts to a negative occurrence and gives the plain
    // reservation id.
    const auto cut = cut_occurrence_id(requested);
    // An occurrence asked for by number binds the step to that occurrence.
    step->setReservationId(cut.first == id() && cut.second >= 0 ? requested : id());
    // Both ids must be settled before enqueue_step, which refuses a step whose reservation id does
    // not lead here. The emptied request also tells dequeue_step_reservation to go to the
    // reservation and not to the orphanpath.
    step->setRequestedReservationId(string());
    enqueue_step(step);
    sendJobBindInfo(step);
}

void cmReservation::enqueue_step(cmStep* step) {
    const char* const fn = "void cmReservation::enqueue_step(cmStep*)";
    if (!step) {
        dprintfx(kRes, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n",
                 id().c_str());
        return;
    }
    // Only the part before the occurrence number has to match, so a step bound to a single
    // occurrence is filed with the reservation that carries it.
    const auto cut = cut_occurrence_id(step->reservationId());
    if (baseOf(id()) != cut.first) {
        dprintfx(kRes,
                 "RES: cmReservation::enqueue_step: %s has reservation_id %s and does not belong "
                 "to reservation %s.\n",
                 step->id().c_str(), step->reservationId().c_str(), id().c_str());
        return;
    }
    // One write lock covers the search, the change of bound_steps and the filing on a path, so
    // that membership and filing change together for other holders of the lock.
    writeLock(fn);
    const int at = locateBoundStep(*this, step->id());
    if (at < 0) {
        // The occurrence number is kept beside the step id, -1 for a step bound to the reservation
        // as a whole. An entry is added only after a failed search, so filing a step again does
        // not list it twice.
        bound_steps.emplace_back(step->id(), cut.second);
        dprintfx(kRes,
                 "RES: cmReservation::enqueue_step: %s has been added to bound_steps of "
                 "reservation %s.\n",
                 step->id().c_str(), id().c_str());
    } else if (step->state() == Step::TERMINATED) {
        // A listed step that has terminated gives up its membership here and returns without going
        // on a path. This is how a finished step leaves bound_steps when it is filed again.
        bound_steps.erase(bound_steps.begin() + at);
        dprintfx(kRes,
                 "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of "
                 "reservation %s.\n",
                 step->id().c_str(), id().c_str());
        unlock(fn);
        return;
    }
    if (step->isIdleLike()) {
        // The step counts as eligible from now only if the path took it; a refused enqueue leaves
        // its earlier time alone.
        if (reswaitpath.enqueue(step, step)) {
            step->eligible(Clock::now());
            dprintfx(kIndex,
                     "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath of "
                     "reservation %s.\n",
                     step->id().c_str(), id().c_str());
        }
    } else if (step->isRunningLike()) {
        if (resrunningstepspath.enqueue(step, step))
            dprintfx(kIndex,
                     "RES: cmReservation::enqueue_step: %s has been enqueued to "
                     "resrunningstepspath of reservation %s.\n",
                     step->id().c_str(), id().c_str());
    } else {
        dprintfx(kIndex,
                 "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any "
                 "queue of reservation %s.\n",
                 step->id().c_str(), Step::stateName(step->state()), id().c_str());
    }
    unlock(fn);
}

// Takes the step off its path but leaves it in bound_steps. The path is chosen by the step's
// present state, so call this before the state changes from idle-like to running-like: afterwards
// the running path would be searched and the entry would stay on reswaitpath.
void cmReservation::dequeue_step(cmStep* step) {
    const char* const fn = "void cmReservation::dequeue_step(cmStep*)";
    if (!step) {
        dprintfx(kRes, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n",
                 id().c_str());
        return;
    }
    if (baseOf(id()) != baseOf(step->reservationId())) {
        dprintfx(kRes,
                 "RES: cmReservation::dequeue_step: %s has reservation_id %s and does not belong "
                 "to reservation %s.\n",
                 step->id().c_str(), step->reservationId().c_str(), id().c_str());
        return;
    }
    writeLock(fn);
    // Membership is required, so a step must be dequeued before it is unbound; in the reverse
    // order this test fails and the path keeps its entry.
    if (locateBoundStep(*this, step->id()) < 0) {
        dprintfx(kRes,
                 "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation "
                 "%s.\n",
                 step->id().c_str(), id().c_str());
    } else if (step->isIdleLike()) {
        // Every state that is not idle-like falls to the running path, so a step that ran and has
        // since ended is still found there.
        if (reswaitpath.dequeue(step))
            dprintfx(kIndex,
                     "RES: cmReservation::dequeue_step: %s has been dequeued from reswaitpath of "
                     "reservation %s.\n",
                     step->id().c_str(), id().c_str());
    } else if (resrunningstepspath.dequeue(step)) {
        dprintfx(kIndex,
                 "RES: cmReservation::dequeue_step: %s has been dequeued from resrunningstepspath "
                 "of reservation %s.\n",
                 step->id().c_str(), id().c_str());
    }
    unlock(fn);
}

// Ends the membership only. The paths and the step's own ids are not touched: dequeue_step sees to
// the paths beforehand, and the free unbind_step clears the ids.
void cmReservation::unbind_step(cmStep* step) {
    const char* const fn = "void cmReservation::unbind_step(cmStep*)";
    if (!step) return;
    writeLock(fn);
    const int at = locateBoundStep(*this, step->id());
    if (at >= 0) bound_steps.erase(bound_steps.begin() + at);
    unlock(fn);
    dprintfx(kRes,
             at >= 0 ? "RES: cmReservation::unbind_step: %s has been removed from bound_steps of "
                       "reservation %s.\n"
                     : "RES: cmReservation::unbind_step: %s is not found in bound_steps of "
                       "reservation %s.\n",
             step->id().c_str(), id().c_str());
}

// Works in two phases: the steps are collected with references under the reservation's lock, then
// each is changed under its own lock. The split keeps the order of locks, since elsewhere a step's
// lock is held when a reservation's lock is taken (overlapWith, for one); locking steps inside the
// first phase could deadlock with that.
void cmReservation::unbind_all_steps() {
    const char* const fn = "void cmReservation::unbind_all_steps()";
    dprintfx(kRes,
             "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. "
             "reswaitpath.count()=%d, resrunningstepspath.count()=%d.\n",
             id().c_str(), reswaitpath.count(), resrunningstepspath.count());
    std::vector<cmStep*> waiting;
    std::vector<cmStep*> running;
    writeLock(fn);
    {
        BT_Path::NodePath p(0, 5);
        reswaitpath.scan(p, [&](cmStep* s, void*, void*) {
            // The reference keeps the step alive after the reservation's lock is given up and
            // until its turn in the loops below.
            s->get_ref(fn);
            waiting.push_back(s);
        });
        BT_Path::NodePath q(0, 5);
        resrunningstepspath.scan(q, [&](cmStep* s, void*, void*) {
            s->get_ref(fn);
            running.push_back(s);
        });
    }
    // With the list empty, cmReservation::dequeue_step no longer finds these steps and leaves the
    // paths alone, which is why both loops take each step off its path themselves.
    bound_steps.clear();
    unlock(fn);
    QueueState& queues = QueueState::the();
    for (cmStep* s : waiting) {
        cmStep::writeLock(s, fn, __LINE__);
        dprintfx(kRes,
                 "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n",
                 s->id().c_str(), Step::stateName(s->state()));
        // The order matters: the step leaves the queues while it still carries the old id and
        // returns once the id is empty, so that it is filed again as a step without this
        // reservation.
        queues.dequeue_step(s);
        s->setReservationId(string());
        s->clearMessages();
        queues.enqueue_step(s);
        sendJobBindInfo(s);
        cmStep::unlock(s, fn, __LINE__);
        reswaitpath.dequeue(s);
        s->rel_ref(fn);
    }
    for (cmStep* s : running) {
        cmStep::writeLock(s, fn, __LINE__);
        dprintfx(
            kRes,
            "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n",
            s->id().c_str(), Step::stateName(s->state()));
        // A running step is not queued anew; it only loses its reservation id, and the bind
        // information goes out with the id already empty.
        s->setReservationId(string());
        sendJobBindInfo(s);
        cmStep::unlock(s, fn, __LINE__);
        resrunningstepspath.dequeue(s);
        s->rel_ref(fn);
    }
}

// ---------------------------------------------------------------- the step's side

void unbind_step(cmStep* step) {
    if (!step) {
        dprintfx(kRes, "RES: unbind_step: cm_step==NULL\n");
        return;
    }
    // The message, the request and the bound id are cleared even when the reservation no longer
    // exists. Paths and orphanpath are not touched, so a step still filed on one has to be
    // dequeued first, while its ids can still tell where it is.
    step->clearMessages();
    step->setRequestedReservationId(string());
    const string bound = step->reservationId();
    if (!bound.empty()) {
        if (cmReservation* r = lookUp(bound)) {
            dprintfx(kRes, "RES: unbind_step: Unbind step %s from reservation %s.\n",
                     step->id().c_str(), r->id().c_str());
            r->unbind_step(step);
            r->rel_ref("void unbind_step(cmStep*)");
        } else {
            dprintfx(kRes, "RES: unbind_step: step %s: reservation %s does not exist.\n",
                     step->id().c_str(), bound.c_str());
        }
    }
    step->setReservationId(string());
}

// Decides whether the step must wait for its reservation and words the reason. The outcome is a
// new message, or the removal of an outdated waiting message; messages of other kinds stay.
void setStepBindMessage(const string& id, cmStep* step, cmReservation* r) {
    const char* const fn = "void setStepBindMessage(string, cmStep*, cmReservation*)";
    if (!step || !r) return;
    r->readLock(fn);
    const bool occurrence = r->occurrence_record;
    const bool recurring = r->reservation_type == Reservation::RECURRING;
    const int state = r->state;
    Reservation* first = r->firstOccurrence();
    // Held beyond r's unlock, because the occurrence is read under its own lock only after r's
    // lock has been given up.
    if (first) first->get_ref(fn);
    r->unlock(fn);
    const char* text = nullptr;
    const char* const notActive =
        "The reservation ID of this job step is %s. The job step can not start since the "
        "reservation is not active yet.\n";
    auto active = [](int s) { return s == Reservation::ACTIVE || s == Reservation::ACTIVE_SHARED; };
    if (!occurrence) {
        if (!recurring) {
            if (!active(state)) text = notActive;
        } else if (first) {
            first->readLock(fn);
            const int number = first->occurrence_id;
            const int firstState = first->state;
            first->unlock(fn);
            // If the first occurrence is number 1, a step bound to 3 is told that its occurrence
            // has not arrived, whatever state 1 is in. A step bound to 1, or to the whole
            // reservation (-1), gets the other message unless occurrence 1 is active or active and
            // shared.
            if (cut_occurrence_id(id).second > number)
                text =
                    "The reservation ID of this job step is %s. The job step can not start since "
                    "the occurrence has not arrived yet.\n";
            else if (!active(firstState))
                text = notActive;
        }
    }
    if (first) first->rel_ref(fn);
    if (!text) {
        // A step bound while the reservation waited and filed again once it
        // is active (released, say) would go on showing that it waits.
        const string shown = step->getMessages();
        // These sentences must stay word for word those of the two formats above, or an outdated
        // message would no longer be recognised and would stay on the step.
        if (shown.contains("The job step can not start since the reservation is not active yet.") ||
            shown.contains("The job step can not start since the occurrence has not arrived yet."))
            step->clearMessages();
        return;
    }
    step->setMessages(string::format(text, id.c_str()));
    step->consideredAt(Clock::now());
}

// The caller owns a reference on the result and must release it; null comes back for a step
// without a bound id or with one that is not found.
cmReservation* getReservation(cmStep* step) {
    if (!step || step->reservationId().empty()) return nullptr;
    return lookUp(step->reservationId());
}

// Gives the reservation itself, or the first occurrence of a recurring one. Either way the caller
// receives exactly one reference to release.
cmReservation* getCurrentReservation(cmStep* step) {
    const char* const fn = "cmReservation* cmStep::getCurrentReservation()";
    cmReservation* r = getReservation(step);
    if (!r) return nullptr;
    r->readLock(fn);
    const bool recurring = r->reservation_type == Reservation::RECURRING;
    auto* first = dynamic_cast<cmReservation*>(r->firstOccurrence());
    // Taken only when the occurrence will be returned; otherwise nobody would release it. It comes
    // before r's unlock and rel_ref, so the occurrence cannot vanish in between.
    if (recurring && first) first->get_ref(fn);
    r->unlock(fn);
    if (!recurring) return r;
    // Entered recurring reservations always have an occurrence.
    if (!first) QW_FATAL("Reservation %s no first ocurrence.", r->id().c_str());
    r->rel_ref(fn);
    return first;
}

// ---------------------------------------------------------------- running into one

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
            // The callback cannot break off the scan, so after a hit the remaining reservations
            // are passed over without taking their locks.
            if (overlaps) return;
            r->readLock(fn);
            const string& id = r->id();
            // A bound step runs inside its reservation (an occurrence id
            // carries the reservation's id before its number).
            const bool own = !bound.empty() && baseOf(bound) == id;
            const bool over = r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE;
            // Touching ends do not overlap. With now at 100 and the step's end at 200, a
            // reservation from 200 to 300 is clear, one starting at 199 is hit, and one that ended
            // at 100 is clear again.
            if (!own && !over && r->start_time < end && now < r->endTime()) overlaps = true;
            r->unlock(fn);
        });
    }
    return overlaps;
}
