/*
 * Indexes a reservation by its id, picks the record that runs for it and files that record on the
 * setup, start or end queue its state calls for. For a recurring reservation the running record is
 * a copy made by createFirstOccurrence and held by the reservation as its first occurrence;
 * processRecurringReservation replaces that copy when an occurrence ends. The functions share the
 * index and queues of ReservationState. Fields are copied out under a record's lock and used after
 * it is released, and a reference keeps each record alive across that gap.
 */
#include "cm/reservation/ReservationEntry.h"

#include <algorithm>
#include <vector>

#include "cm/queues/QueueState.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TimelineServices.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
// Selects the messages about records entering or leaving an index or a queue.
constexpr uint64_t kIndex = 0x104000000ULL;
constexpr uint64_t kBindTrace = 0x4000000ULL;

// Serves as log prefix and as the tag of the locks and references that enqueue_reservation takes
// on the queued record.
const char* const kEnqueue = "bool enqueue_reservation(cmReservation*, bool)";

// A linear search, so the list of cancelled numbers needs no order and may hold duplicates.
bool contains(const std::vector<int32_t>& v, int n) {
    return std::find(v.begin(), v.end(), n) != v.end();
}

// Files q on a timed queue, logging either way.
void fileOn(cmTimedQueue& queue, const char* name, cmReservation* q) {
    // A refused insertion is only logged: the caller is not told and carries on with the entry.
    if (queue.enqueue(q))
        dprintfx(kIndex, "RES:%s: Reservation %s has been added to %s.\n", kEnqueue,
                 q->id().c_str(), name);
    else
        dprintfx(dbg::ALWAYS, "RES:%s: Reservation %s is already on %s.\n", kEnqueue,
                 q->id().c_str(), name);
}

// A received reservation that may no longer share or end when idle: both
// modes are cleared. True when one was set.
bool resetToDefault(cmReservation* q, int state, int mode, const char* why) {
    // One of the two bits is enough to get here, and then both are cleared. The test uses the mode
    // the caller read earlier, not the record's present one.
    if (!(mode & (Reservation::SHARED | Reservation::REMOVE_ON_IDLE))) return false;
    dprintfx(kRes,
             "RES:%s: Resetting reservation mode to DEFAULT for reservation %s in %s state%s.\n",
             kEnqueue, q->id().c_str(), reservation_state(state), why);
    q->setModeRemoveOnIdle(false);
    q->setModeShared(false);
    return true;
}

// The base of an id, without an occurrence number.
string baseOf(const string& id) {
    // An occurrence id is the base, a dot and the number, so "R.3" gives "R"; the second half of
    // the pair is the number, which processRecurringReservation uses.
    return cut_occurrence_id(id).first;
}

// The steps of orphanpath that wait for the reservation id, with a
// reference each.
std::vector<cmStep*> orphansOf(const string& id) {
    const char* const fn = "orphansOf";
    std::vector<cmStep*> out;
    // The steps are only collected here. fileAgain takes them out of orphanpath, which must not
    // happen while the scan is walking it.
    QueueState::the().orphanpath.scan([&](cmStep* s, void*, void*) {
        // A step waits through the id it is bound to or the one it asked for. Occurrence numbers
        // are cut off first, so a step that names "R.2" is found for reservation "R".
        const bool waits =
            (!s->reservationId().empty() && baseOf(s->reservationId()) == id) ||
            (!s->requestedReservationId().empty() && baseOf(s->requestedReservationId()) == id);
        if (!waits) return;
        // Keeps the step alive after the scan has ended; fileAgain gives the reference back.
        s->get_ref(fn);
        out.push_back(s);
    });
    return out;
}

// Files an orphan again, so that the enqueue binds it.
void fileAgain(cmStep* s, const string& id) {
    const char* const fn = "bool enqueue_reservation(cmReservation*, bool)";
    QueueState& queues = QueueState::the();
    // Held over the whole move, so that nobody who locks the step sees it taken out of one place
    // and not yet entered in the next.
    cmStep::writeLock(s, fn, __LINE__);
    if (queues.orphanpath.dequeue(s))
        dprintfx(kIndex, "RES:%s: Step %s has been removed from the orphanpath.\n", fn,
                 s->id().c_str());
    dprintfx(kBindTrace, "RES:%s: Binding step %s to reservation %s.\n", fn, s->id().c_str(),
             id.c_str());
    queues.dequeue_step(s);
    // The step must leave its user and group before add_to_user enters it again. Which removal
    // fits depends on whether the step carries QUEUED_STEP, and the flag is read after
    // dequeue_step has run.
    if (s->cmFlags & cmStep::QUEUED_STEP) {
        s->dequeue_usergroup();
    } else {
        s->dequeue_usergroup_notqueued();
    }
    queues.add_to_user(s);
    queues.enqueue_step(s);
    cmStep::unlock(s, fn, __LINE__);
    // Gives back the reference from orphansOf, so the step must not be touched after this.
    s->rel_ref(fn);
}

// The occurrence record just made, with a reference for the caller; a
// recurring reservation without one after it was made is the daemon's own
// fault.
cmReservation* madeOccurrence(cmReservation* r, const char* fn) {
    // The reference is taken under the same lock as the lookup. Otherwise another occurrence could
    // replace this one in between and leave the pointer dangling.
    r->readLock(fn);
    auto* o = dynamic_cast<cmReservation*>(r->firstOccurrence());
    if (o) o->get_ref(fn);
    r->unlock(fn);
    // Received data does not lead here: create_first_occurrence has already returned null when a
    // schedd sent no occurrence.
    if (!o) QW_FATAL("Reservation %s no first occurrence.", r->id().c_str());
    return o;
}

// The reservation and its new occurrence wait again, the occurrence for t
// (its machines held from t less the setup lead).
void waitFor(cmReservation* r, cmReservation* o, int64_t t, const char* fn) {
    // The two locks follow one another and are never held together. Both update counts rise,
    // because both records change.
    r->writeLock(fn);
    r->state = Reservation::WAITING;
    ++r->update_count;
    r->unlock(fn);
    o->writeLock(fn);
    o->state = Reservation::WAITING;
    ++o->update_count;
    // With t = 10000 and a setup lead of 600, the start becomes 10000 and the setup time 9400.
    o->start_time = t;
    // The copy carries the reservation's own setup time, its first
    // occurrence's: a later one would be set up as soon as it is queued.
    o->setup_time = t - o->setup_lead;
    o->unlock(fn);
}

}  // namespace

// ---------------------------------------------------------------- entry

bool enqueue_reservation(cmReservation* res, bool from_schedd) {
    // False is also the answer of a successful entry that cleared no mode, so the result does not
    // tell whether the reservation was entered.
    if (!res) return false;
    ReservationState& state = ReservationState::the();
    const string id = res->id();

    // A second record of one id would live in the timed queues beside the
    // first, and removal by id would hit the first: the entry stops here.
    if (cmReservation* there = state.global_reservation_path.find_r(const_cast<string*>(&id))) {
        // Only the existence of the record matters, so the reference that came with the lookup
        // goes back at once.
        there->rel_ref(kEnqueue);
        dprintfx(dbg::ALWAYS, "RES:%s: Reservation %s is already on global_reservation_path.\n",
                 kEnqueue, id.c_str());
        return false;
    }

    // 1.
    cmReservation* q = create_first_occurrence(res, from_schedd);
    // This comes before the insertion into the index, so a failure leaves no reservation there
    // without a record to run.
    if (!q) {
        dprintfx(dbg::ALWAYS, "RES:%s: Error in create Reservation %s first occurrence.\n",
                 kEnqueue, id.c_str());
        return false;
    }
    // For a one-time reservation q is res itself; for a recurring one it is the occurrence, which
    // create_first_occurrence returns without a reference. This one keeps q valid up to the mail
    // below.
    q->get_ref(kEnqueue);

    // 2.
    if (state.global_reservation_path.enqueue(res, const_cast<string*>(&id)))
        dprintfx(kIndex, "RES:%s: Reservation %s has been added to global_reservation_path.\n",
                 kEnqueue, id.c_str());

    // 3.
    q->readLock(kEnqueue);
    // State, mode and setup time are read under one lock so that they belong together. m0 must
    // stay the mode from before any reset, since the change test and the mail both need it.
    const int s = q->state;
    const int m0 = q->mode;
    const int64_t setup = q->setup_time;
    q->unlock(kEnqueue);
    const int64_t now = Clock::now();
    bool reset = false;

    // 4.
    switch (s) {
        case Reservation::WAITING:
            fileOn(state.reservation_setup_queue, "reservationsetupqueue", q);
            // A setup time equal to now already counts as passed: with setup 9400, a record
            // received at 9400 is reset and one received at 9399 keeps its modes. New reservations
            // are never reset here.
            if (from_schedd && now >= setup)
                reset = resetToDefault(q, s, m0, " whose setup time has already passed");
            break;
        case Reservation::SETUP:
            fileOn(state.reservation_start_queue, "reservationstartqueue", q);
            // No clock test is needed, since the state itself says that the setup has begun.
            if (from_schedd) reset = resetToDefault(q, s, m0, "");
            break;
        case Reservation::ACTIVE:
        case Reservation::ACTIVE_SHARED:
            // The hook may be unset, and calling an empty std::function would throw.
            if (ReservationEntryHooks::preemptInvadingSteps)
                ReservationEntryHooks::preemptInvadingSteps(res);
            if (state.active_reservation_path.enqueue(q, nullptr))
                dprintfx(kIndex,
                         "RES:%s: Reservation %s has been added to active_reservation_path.\n",
                         kEnqueue, q->id().c_str());
            else
                dprintfx(dbg::ALWAYS,
                         "RES:%s: Reservation %s is already on active_reservation_path.\n",
                         kEnqueue, q->id().c_str());
            fileOn(state.reservation_end_queue, "reservationendqueue", q);
            // Applies to both active states, while SHARED below is cleared only in ACTIVE. With
            // both bits set, an ACTIVE record loses both and an ACTIVE_SHARED one keeps SHARED.
            if (from_schedd && (m0 & Reservation::REMOVE_ON_IDLE)) {
                dprintfx(kRes,
                         "RES:%s: Disabling REMOVE_ON_IDLE mode for reservation %s in %s state.\n",
                         kEnqueue, q->id().c_str(), reservation_state(s));
                q->setModeRemoveOnIdle(false);
                reset = true;
            }
            if (from_schedd && s == Reservation::ACTIVE && (m0 & Reservation::SHARED)) {
                dprintfx(kRes, "RES:%s: Disabling SHARED mode for reservation %s in %s state.\n",
                         kEnqueue, q->id().c_str(), reservation_state(s));
                q->setModeShared(false);
                reset = true;
            }
            break;
        // In any other state the reservation is in the index but on no timed queue.
        default:
            break;
    }

    // 5.
    q->readLock(kEnqueue);
    // The stored mode is compared instead of trusting reset, so the mail goes out only when the
    // value really differs from m0.
    const bool changed = q->mode != m0;
    q->unlock(kEnqueue);
    if (changed && ReservationEntryHooks::modeResetMail)
        ReservationEntryHooks::modeResetMail(q, m0);
    // The last use of q. The orphans are filed after this point, when the reservation is already
    // in the index under its id.
    q->rel_ref(kEnqueue);

    // 6, 7.
    for (cmStep* step : orphansOf(id)) fileAgain(step, id);
    return reset;
}

// A one-time reservation is its own running record. A new recurring one gets occurrence 0 at its
// start time; a received one keeps the occurrence it came with, unless that number was cancelled,
// and then gets the next number that was not. The result carries no reference of its own.
cmReservation* create_first_occurrence(cmReservation* r, bool from_schedd) {
    const char* const fn = "cmReservation* create_first_occurrence(cmReservation*, bool)";
    if (!r) return nullptr;
    r->readLock(fn);
    const bool recurring = r->reservation_type == Reservation::RECURRING;
    auto* present = dynamic_cast<cmReservation*>(r->firstOccurrence());
    const int presentNumber = present ? present->occurrence_id : -1;
    // The list and the schedule are copied because the search below runs without the lock.
    const std::vector<int32_t> canceled = r->canceled_occurrences;
    const RecurringSchedule schedule = r->schedule;
    const int64_t expiration = r->expiration;
    const int64_t start = r->start_time;
    r->unlock(fn);
    // 1.
    if (!recurring) return r;

    // 2.
    int n = 0;
    // These values serve a new reservation: number 0 at the start time, with skipped true because
    // its record has yet to be made.
    int64_t t = start;
    bool skipped = true;
    if (from_schedd) {
        // A received recurring reservation names the occurrence it is at;
        // without one there is nothing to go on (network input never ends
        // the daemon).
        if (!present) {
            dprintfx(dbg::ALWAYS, "RES: %s: Reservation %s came without its first occurrence.\n",
                     fn, r->id().c_str());
            return nullptr;
        }
        n = presentNumber;
        skipped = false;
        // With occurrence 3 present and 3 and 4 cancelled, n ends at 5 and skipped is true, so a
        // new record is made. If 3 is not cancelled, the received record stays as it is.
        while (contains(canceled, n)) {
            ++n;
            skipped = true;
        }
        t = schedule.timeAtIndex(n);
        // A negative t means the schedule has no such occurrence, and an expiration of -1 means
        // there is none. An occurrence that starts exactly at the expiration is still allowed.
        if (t < 0 || (expiration != -1 && expiration < t)) return nullptr;
    }

    // 3.
    if (skipped && r->createFirstOccurrence(n) != 0) return nullptr;

    // 4.
    cmReservation* o = madeOccurrence(r, fn);

    // 5.
    if (skipped) {
        // Both records go back to WAITING, because a state that came with a cancelled occurrence
        // does not apply to the new one.
        waitFor(r, o, t, fn);
    }

    if (from_schedd && !skipped) {
        // 6.
    } else if (from_schedd) {
        // 7.
        r->readLock(fn);
        std::vector<string> machines;
        Context* partition = nullptr;
        const std::vector<Reservation::Alternate>& alternates = r->alternates();
        for (size_t k = 0; k < alternates.size(); ++k) {
            // Only an alternate whose time equals t exactly counts, and the first match ends the
            // search. Without a match both stay empty and nothing is added below.
            if (alternates[k].time != t) continue;
            machines = alternates[k].machines;
            partition = alternates[k].partition;
            // Taken under the lock, so that the partition outlives it until it has been handed to
            // the occurrence.
            if (partition) partition->get_ref(fn);
            break;
        }
        r->unlock(fn);
        if (!machines.empty()) o->addMachines(machines);
        if (partition) {
            o->setReservationKsPartition(partition);
            partition->rel_ref(fn);
        }
    } else {
        // 8.
        r->readLock(fn);
        // createFirstOccurrence empties the copy's own node list, so the names must come from the
        // reservation.
        const std::vector<string> machines = r->reserved_nodes;
        Context* partition = r->ksPartition();
        if (partition) partition->get_ref(fn);
        r->unlock(fn);
        o->addMachines(machines);
        if (partition) {
            o->setReservationKsPartition(partition);
            partition->rel_ref(fn);
        }
    }
    // The reservation holds the occurrence; the caller does not.
    o->rel_ref(fn);
    // The pointer is good only while r keeps this occurrence, so a caller that goes on using it
    // must take a reference, as enqueue_reservation does.
    return o;
}

// Copies this record, strips what belongs to the recurring reservation alone and installs the copy
// as first occurrence. The caller then sets times and state through waitFor and adds the machines.
// The answer is 0 on its single way out.
int cmReservation::createFirstOccurrence(int n) {
    const char* const fn = "int cmReservation::createFirstOccurrence(int)";
    auto* o = new cmReservation(id());
    // 2. What the occurrence copies is read before anything is locked here
    // (setData takes this record's read lock).
    o->setData(this);
    o->writeLock(fn);
    // This mark makes uncount and removeReservationFromQueue pass the record by.
    o->occurrence_record = true;
    o->reservation_type = 0;
    // Without a schedule the copy cannot recur: processRecurringReservation stops at an empty one.
    o->schedule = RecurringSchedule();
    o->canceled_occurrences.clear();
    o->HistoryPendingOccurrences.clear();
    o->bound_steps.clear();
    // Emptied because the machines depend on the occurrence; the callers add the right ones
    // afterwards.
    o->reserved_nodes.clear();
    o->unlock(fn);
    // The copy took this record's first occurrence too; an occurrence has
    // none of its own.
    o->setFirstOccurrence(nullptr);
    // 3.
    if (n != -1) {
        // For reservation "R" and n = 3 the id becomes "R.3". With n = -1 the copy keeps the plain
        // id.
        o->setOccurrenceID(n);
        o->setId(string::format("%s.%d", id().c_str(), n));
    }
    // 1, 4. The new one replaces the old under this record's lock.
    setFirstOccurrence(o);
    return 0;
}

// ---------------------------------------------------------------- occurrences

void processRecurringReservation(const string& whole, bool include_current) {
    const char* const fn = "void processRecurringReservation(String, bool)";
    ReservationState& state = ReservationState::the();
    // 1.
    const int n = cut_occurrence_id(whole).second;
    cmReservation* r = state.global_reservation_path.find_r(const_cast<string*>(&whole));
    if (!r) return;
    r->readLock(fn);
    const RecurringSchedule schedule = r->schedule;
    const std::vector<int32_t> canceled = r->canceled_occurrences;
    const int64_t expiration = r->expiration;
    const bool recurring = r->reservation_type == Reservation::RECURRING && !schedule.empty();
    r->unlock(fn);
    // An id without an occurrence number gives -1, which leaves nothing to count on from.
    if (!recurring || n == -1) {
        r->rel_ref(fn);
        return;
    }

    // 2.
    int d = include_current ? n : n + 1;
    int64_t t = schedule.timeAtIndex(d);
    // 3.
    while (t >= 0 && contains(canceled, d)) {
        // Asking from a minute later moves the search past the cancelled occurrence, and the
        // number is then derived from the time found. If 4 ended and 5 is cancelled, d goes from 5
        // to 6.
        t = schedule.nextOccurrence(t + 60);
        d = t < 0 ? -1 : schedule.indexAtTime(t);
        if (d == -1) break;
    }
    if (d == -1) {
        r->rel_ref(fn);
        return;
    }

    // 4. No occurrence left before the expiration: the reservation is over.
    if (t < 0 || (expiration != -1 && expiration < t)) {
        // The pending list is emptied as well, because removeReservationFromQueue leaves a
        // reservation in the index while that list holds something.
        r->writeLock(fn);
        r->state = Reservation::COMPLETE;
        ++r->update_count;
        r->HistoryPendingOccurrences.clear();
        r->unlock(fn);
        if (state.reservation_remove_queue.enqueue(r))
            dprintfx(kIndex, "RES: %s: Reservation %s has been added to reservationremovequeue.\n",
                     fn, r->id().c_str());
        r->rel_ref(fn);
        return;
    }

    // 5.
    if (r->createFirstOccurrence(d) != 0) {
        r->rel_ref(fn);
        return;
    }
    cmReservation* o = madeOccurrence(r, fn);

    // 6.
    waitFor(r, o, t, fn);
    dprintfx(kRes, "RES: processRecurringReservation: Create a new occurrence %s .\n",
             o->id().c_str());

    // 7. The machines the timeline holds for that occurrence, else the
    // reservation's own.
    std::vector<string> machines;
    Context* partition = nullptr;
    TimelineServices* services = TimelineServices::get();
    // The allocation is looked up by reservation id and exact start time, so it may name other
    // machines than the reservation's own list.
    ReservationAllocation* a =
        services ? findReservationAllocation(services->resourceAllocations(), r->id(), t) : nullptr;
    if (a) {
        partition = a->partition();
        // A partition takes the place of single machines: the list is filled only when there is
        // none, and the occurrence gets one or the other.
        if (!partition) {
            SimpleVector<cmMachine*>& ms = a->machines();
            for (int i = 0; i < ms.size(); ++i) machines.push_back(ms[i]->name());
        }
    } else {
        r->readLock(fn);
        partition = r->ksPartition();
        if (!partition) machines = r->reserved_nodes;
        r->unlock(fn);
    }
    if (partition) {
        o->setReservationKsPartition(partition);
    } else {
        o->addMachines(machines);
    }

    // 8.
    if (state.reservation_setup_queue.enqueue(o))
        dprintfx(kRes,
                 "RES: processRecurringReservation: New occurrence %s enqueue to "
                 "cm::thecm->reservationsetupqueue Successful.\n",
                 o->id().c_str());
    else
        dprintfx(kRes,
                 "RES: processRecurringReservation: New occurrence %s enqueue to "
                 "cm::thecm->reservationsetupqueu Failed!\n",
                 o->id().c_str());
    // r still holds the occurrence as its first one.
    o->rel_ref(fn);
    // 9.
    r->rel_ref(fn);
}

void setIncludeFirstOccurrence(const string& id, bool flag) {
    const char* const fn = "void setIncludeFirstOccurrence(String, bool)";
    cmReservation* r =
        ReservationState::the().global_reservation_path.find_r(const_cast<string*>(&id));
    if (!r) return;
    // The lookup's reference keeps the record alive here, since the index lock covers only the
    // lookup itself.
    r->writeLock(fn);
    r->include_first_occurrence = flag;
    r->unlock(fn);
    r->rel_ref(fn);
}

void removeReservationFromQueue(Reservation* r) {
    const char* const fn = "void removeReservationFromQueue(Reservation*)";
    if (!r) return;
    r->readLock(fn);
    const bool occurrence = r->occurrence_record;
    const bool history = !r->HistoryPendingOccurrences.empty();
    r->unlock(fn);
    // Only the reservation itself is entered in global_reservation_path, so there is nothing to
    // take out for an occurrence.
    if (occurrence) return;
    // A non-empty list stands for ended occurrences only: it is emptied and the reservation stays.
    // A later call that finds it empty removes the reservation.
    if (history) {
        r->writeLock(fn);
        r->HistoryPendingOccurrences.clear();
        r->unlock(fn);
        dprintfx(kIndex, "RES: %s: Reservation %s has removed some occurrence.\n", fn,
                 r->id().c_str());
        return;
    }
    // The caller's reference keeps the record alive for the line below.
    string id = r->id();
    if (ReservationState::the().global_reservation_path.dequeue(&id))
        dprintfx(kIndex,
                 "RES: %s: Reservation %s has been removed from global_reservation_path. "
                 "ref_count=%d\n",
                 fn, id.c_str(), r->display_ref());
}
