/*
 * Reads a schedd's reservations from a stream, merges them into the global reservation path and
 * streams the answer back on the same connection. In the merge a known id is settled by its update
 * count, while an unknown one is held against the existing reservations by recover_reservation and
 * then either discarded or filed as a new record. Existing reservations that lose are collected
 * with a reference and cancelled together, once the last received one has been handled. One vector
 * carries the received reservations into process_reservations and the answer out of it, so the
 * references it holds change hands there.
 */
#include "cm/reservation/ReservationSync.h"

#include <algorithm>
#include <vector>

#include "cm/records/RecordState.h"
#include "cm/reservation/ReservationEntry.h"
#include "cm/reservation/ReservationMail.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TimelineState.h"
#include "log/Log.h"
#include "model/Reservation.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "util/Element.h"

namespace {

constexpr uint64_t kSyncSummary = 0x100100000ULL;
constexpr uint64_t kSync = dbg::RESERVATION;
// How far past the later of the two first occurrences the comparison of two recurring reservations
// looks when neither expires sooner.
constexpr int64_t kLeapYear = 31622400;  // 366 days
// Caps the walk over two recurring schedules. A pass moves at most one side by one occurrence, so
// both sides draw on this one budget; an undecided overlap moves neither, and the cap then ends
// the walk.
constexpr int kMostSteps = 367;

const char* const kSyncFn = "int syncReservations(QwStream&, String&)";

bool active(int state) { return state == Reservation::ACTIVE || state == Reservation::ACTIVE_SHARED; }
bool over(int state) { return state == Reservation::CANCEL || state == Reservation::COMPLETE; }

bool contains(const std::vector<int32_t>& v, int n) {
    return std::find(v.begin(), v.end(), n) != v.end();
}

// An empty list shares nothing, so a reservation without machine names cannot collide by name.
bool sharesName(const std::vector<string>& a, const std::vector<string>& b) {
    for (const string& x : a)
        for (const string& y : b)
            if (x == y) return true;
    return false;
}

// The resources of one occurrence: its machine names, whether they are an
// alternate's, and its partition.
struct Resources {
    std::vector<string> machines;
    bool alternate = false;
    Context* partition = nullptr;
};

// The alternate must start exactly at t. One that names machines replaces the reservation's own
// list entirely: with own machines {n1, n2} and an alternate {n3} at t, only n3 comes back. An
// alternate with neither machines nor a partition is passed over, and the reservation's own
// resources apply. The function takes no lock, so a filed reservation must be read-locked by the
// caller.
Resources resourcesAt(Reservation* r, int64_t t) {
    Resources out;
    if (r->reservation_type == Reservation::RECURRING) {
        for (const Reservation::Alternate& a : r->alternates()) {
            if (a.time != t) continue;
            if (!a.machines.empty()) {
                out.machines = a.machines;
                out.alternate = true;
                return out;
            }
            if (a.partition) {
                out.partition = a.partition;
                return out;
            }
        }
    }
    out.machines = r->reserved_nodes;
    out.partition = r->ksPartition();
    return out;
}

// What the rules read of a first occurrence.
struct Occurrence {
    bool present = false;
    // Stays -1 when there is no first occurrence; recover_reservation tests for that before it
    // walks two schedules.
    int number = -1;
    int state = 0;
    int64_t start = 0;
    int64_t setup = 0;
    int64_t end = 0;
};

// Copies the values out so that they can still be used after the reservation's lock is given up.
// No reference to the occurrence is kept.
Occurrence firstOf(Reservation* r) {
    Occurrence o;
    if (Reservation* f = r->firstOccurrence()) {
        o.present = true;
        o.number = f->occurrence_id;
        o.state = f->state;
        o.start = f->start_time;
        o.setup = f->setup_time;
        o.end = f->start_time + f->duration;
    }
    return o;
}

// The next occurrence start of r after t, skipping nothing; -1 when none.
int64_t nextAfter(Reservation* r, int64_t t) { return r->schedule.nextOccurrence(t + 60); }

// A negative index, which stands for no occurrence at t, counts as not cancelled.
bool canceledAt(Reservation* r, int64_t t) {
    const int n = r->schedule.indexAtTime(t);
    return n >= 0 && contains(r->canceled_occurrences, n);
}

// Whether the occurrences of two recurring reservations, each held from its
// setup lead before its start to its end, could ever share an hour.
bool checkHourOverlap(const Reservation* r, const Reservation* c) {
    // Only the schedules, leads and durations enter here. Machines, alternates and cancelled
    // occurrences do not, so a true result means no more than that the closer walk is needed.
    return RecurringSchedule::checkHourOverlap(r->schedule, r->setup_lead, r->duration,
                                               c->schedule, c->setup_lead, c->duration);
}
// Whether two schedules differ.
bool checkMismatch(const RecurringSchedule& a, const RecurringSchedule& b) { return !(a == b); }

// Settles one colliding pair. Each verdict logs its reason and returns what recover_reservation is
// to return: true lets the received reservation go on, false discards it. The object lives for one
// call and borrows its arguments.
class Rule {
  public:
    Rule(Reservation* r, cmReservation* c, std::vector<cmReservation*>& lost)
        : r_(r), c_(c), lost_(lost) {}

    // The reference taken here travels with the entry in lost. It is given back by
    // removeDisplaced, or by process_reservations when the received reservation is discarded after
    // all. The caller must have given up its read lock on the existing reservation, since the
    // write lock is taken here.
    bool receivedWins() {
        dprintfx(dbg::ALWAYS,
                 "RES_SYNC: Removing existing reservation %s due to a conflict with reservation "
                 "%s received from Schedd.\n",
                 c_->id().c_str(), r_->id().c_str());
        c_->get_ref("recover_reservation");
        c_->writeLock("recover_reservation");
        // The whole of the existing reservation goes.
        c_->HistoryPendingOccurrences.clear();
        c_->unlock("recover_reservation");
        lost_.push_back(c_);
        return true;
    }
    // The text must hold exactly one %s, which takes the id of the existing reservation.
    bool existingWins(const char* text) {
        dprintfx(dbg::ALWAYS, text, c_->id().c_str());
        return false;
    }
    // The creation-time rule: the older one stays; in the same second, the
    // existing one.
    bool byCreation() {
        // With creation times 500 received and 800 existing, the received one is older and wins.
        // With 800 on both sides the strict comparison fails and the existing one stays.
        if (r_->creation_time < c_->creation_time) return receivedWins();
        return existingWins(
            "RES_SYNC: Existing reservation %s created earlier than newly received reservation; "
            "discarding newly received reservation.\n");
    }
    void overlaps() {
        dprintfx(kSync, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n",
                 r_->id().c_str(), c_->id().c_str());
    }

  private:
    Reservation* r_;
    cmReservation* c_;
    std::vector<cmReservation*>& lost_;
};

constexpr const char* kAlreadyActive =
    "RES_SYNC: Existing reservation %s is already active; discarding newly received "
    "reservation.\n";

// The occurrence numbers of the recurring one that can meet the one-time
// span [start, end]; false when there are none.
bool candidates(Reservation* rec, const Occurrence& f, int64_t start, int64_t end, int& s,
                int& e) {
    // Gives the range s to e of occurrence numbers worth testing. Both ends come from the schedule
    // first and are then corrected for the first occurrence, whose recorded times may differ from
    // what the schedule yields.
    s = rec->schedule.getFirstIncludeInterruptID(start, rec->expiration, rec->duration);
    e = rec->schedule.getLastInterruptID(end, rec->expiration, rec->setup_lead);
    if (s == -1) return false;
    const int id0 = f.number;
    // Take first occurrence 4, recorded as ending at 1000. If s is 4 and the span starts at 1000,
    // the occurrence is already over and s becomes 5. If s is 5 and the span starts at 900, the
    // occurrence still reaches into it and s goes back to 4.
    if (s == id0 && start >= f.end)
        s = id0 + 1;
    else if (s - 1 == id0 && start < f.end)
        s = id0;
    if (e == -1) return false;
    // The same correction at the upper end, against the recorded setup time. With first occurrence
    // 4 set up at 600, a span ending at 600 turns e from 4 into 3, and one ending at 700 turns e
    // from 3 into 4.
    if (e == id0 && end <= f.setup)
        e = id0 - 1;
    else if (e + 1 == id0 && end > f.setup)
        e = id0;
    // The correction can itself produce -1, when the first occurrence is number 0 and the span
    // ends by its setup. A range with s above e is possible too; the callers' loops then run no
    // pass.
    return e != -1;
}

}  // namespace

// ================================================================ resource overlap

int overlap_resource(Reservation* a, int64_t ta, Reservation* b, int64_t tb) {
    // The two times matter only for recurring reservations, where an alternate may apply at just
    // that start; for a one-time reservation they are ignored. Where a one-time reservation takes
    // part, the callers count only 1 as a collision and treat -1 like 0.
    Resources ra = resourcesAt(a, ta);
    Resources rb = resourcesAt(b, tb);
    // Partitions cannot be compared here: a Kestrane side is undecided.
    if (ra.machines.empty() && ra.partition) return -1;
    if (ra.machines.empty() && a->ksPartition()) return -1;
    return sharesName(ra.machines, rb.machines) ? 1 : 0;
}

// ================================================================ the conflict rule

bool recover_reservation(Reservation* r, cmReservation* c, std::vector<cmReservation*>& lost) {
    const char* const fn = "recover_reservation";
    Rule rule(r, c, lost);
    // Everything the verdict needs from the existing reservation is copied under one read lock,
    // which is then given up because receivedWins takes the write lock on the same record. The
    // received one is not filed yet and is read without a lock.
    c->readLock(fn);
    const bool cRecurring = c->reservation_type == Reservation::RECURRING;
    const int64_t cStart = c->start_time;
    const int64_t cEnd = c->start_time + c->duration;
    const int cState = c->state;
    const Occurrence cf = firstOf(c);
    c->unlock(fn);
    const bool rRecurring = r->reservation_type == Reservation::RECURRING;
    const int64_t rStart = r->start_time;
    const int64_t rEnd = r->start_time + r->duration;
    const Occurrence rf = firstOf(r);

    if (!rRecurring && !cRecurring) {
        // The comparison is strict, so spans that only touch go on to the resource check: one
        // ending at 1000 and one starting at 1000 collide if they share a machine.
        if (cEnd < rStart || rEnd < cStart) return true;
        c->readLock(fn);
        const int o = overlap_resource(r, rStart, c, cStart);
        c->unlock(fn);
        if (o != 1) return true;
        rule.overlaps();
        // The existing reservation is asked first, so it stays when both are active. Creation time
        // decides only when neither is.
        if (active(cState)) return rule.existingWins(kAlreadyActive);
        if (active(r->state)) return rule.receivedWins();
        return rule.byCreation();
    }

    if (!cRecurring && rRecurring) {
        int s = 0, e = 0;
        if (!rf.present || !candidates(r, rf, cStart, cEnd, s, e)) return true;
        // The first occurrence that is not cancelled and shares a machine settles the matter for
        // the whole recurring reservation; there is no outcome for single occurrences.
        for (int k = s; k <= e; ++k) {
            if (contains(r->canceled_occurrences, k)) continue;
            // The first occurrence starts when its record says, the later ones when the schedule
            // says. A negative time means there is no such occurrence, and it is passed over.
            const int64_t t = k == rf.number ? rf.start : r->schedule.timeAtIndex(k);
            if (t < 0) continue;
            c->readLock(fn);
            const int o = overlap_resource(r, t, c, cStart);
            c->unlock(fn);
            if (o != 1) continue;
            rule.overlaps();
            if (active(cState)) return rule.existingWins(kAlreadyActive);
            // How far a recurring reservation has come is told by its first occurrence. Any state
            // but WAITING counts as begun here, setup included.
            if (rf.state != Reservation::WAITING) return rule.receivedWins();
            return rule.byCreation();
        }
        return true;
    }

    if (cRecurring && !rRecurring) {
        // The lock covers the whole search, because the schedule, the cancelled numbers and the
        // alternates of the existing reservation are all read in it. It is given up before a
        // verdict is asked for.
        c->readLock(fn);
        int s = 0, e = 0;
        bool any = cf.present && candidates(c, cf, rStart, rEnd, s, e);
        int found = 0;
        for (int k = s; any && k <= e && !found; ++k) {
            if (contains(c->canceled_occurrences, k)) continue;
            const int64_t t = k == cf.number ? cf.start : c->schedule.timeAtIndex(k);
            if (t < 0) continue;
            if (overlap_resource(c, t, r, rStart) == 1) found = 1;
        }
        c->unlock(fn);
        if (!found) return true;
        rule.overlaps();
        if (cf.state != Reservation::WAITING) return rule.existingWins(kAlreadyActive);
        if (active(r->state)) return rule.receivedWins();
        return rule.byCreation();
    }

    // Both recurring.
    if (!checkHourOverlap(r, c)) return true;
    // The winner is settled before it is known whether the two meet at all, and conflict applies
    // the choice only if they do. The messages logged on the way can therefore appear for a pair
    // that ends up side by side. Equal creation times favour the existing one, as in byCreation.
    bool existingStays;
    if (cf.state != Reservation::WAITING) {
        dprintfx(dbg::ALWAYS, "RES_SYNC: Existing reservation %s is already active.\n",
                 c->id().c_str());
        existingStays = true;
    } else if (rf.state != Reservation::WAITING) {
        existingStays = false;
    } else if (c->creation_time <= r->creation_time) {
        dprintfx(dbg::ALWAYS,
                 "RES_SYNC: Existing reservation %s created earlier than newly received "
                 "reservation.\n",
                 c->id().c_str());
        existingStays = true;
    } else {
        existingStays = false;
    }
    // To be called only once the existing reservation's read lock is given up, since receivedWins
    // locks it for write.
    auto conflict = [&]() {
        if (!existingStays) return rule.receivedWins();
        dprintfx(dbg::ALWAYS, "RES_SYNC: Discarding newly received reservation %s.\n",
                 r->id().c_str());
        return false;
    };
    // Without a numbered first occurrence on both sides the walk has no place to start. The
    // received reservation is then discarded, and nothing is added to lost.
    if (rf.number == -1 || cf.number == -1) return false;

    c->readLock(fn);
    // With first starts at 100 and 500 the horizon is 500 + 31622400 = 31622900. An expiration of
    // 2000 on either side lowers it to 2000, and with two expirations the earlier one counts. The
    // flag lowered remembers that an expiration, not the one-year limit, ended the search.
    int64_t horizon = std::max(rf.start, cf.start) + kLeapYear;
    bool lowered = false;
    if (r->expiration != -1 && r->expiration < horizon) {
        horizon = r->expiration;
        lowered = true;
    }
    if (c->expiration != -1 && c->expiration < horizon) {
        horizon = c->expiration;
        lowered = true;
    }
    int64_t tR = rf.start;
    int64_t tC = cf.start;
    bool clash = false;
    // Walks both schedules forward like a merge of two sorted lists, moving one side per pass. It
    // ends on a clash, when either schedule runs out (negative time), when the received side
    // reaches the horizon, or at the cap.
    for (int step = 0; step < kMostSteps && tR >= 0 && tC >= 0 && tR < horizon && !clash; ++step) {
        if (c->expiration != -1 && c->expiration < tC) {
            dprintfx(kSync, "RES_SYNC: Reservation %s cur_st has expand %s expiration time.\n",
                     r->id().c_str(), c->id().c_str());
            break;
        }
        // A cancelled occurrence holds nothing, so its side moves on before any windows are
        // compared.
        if (canceledAt(c, tC)) {
            tC = nextAfter(c, tC);
        } else if (canceledAt(r, tR)) {
            tR = nextAfter(r, tR);
        } else if (tC - c->setup_lead < tR + r->duration &&
                   tC + c->duration > tR - r->setup_lead) {
            // Reached only when the windows from setup to end truly overlap; touching is not
            // enough. With a lead of 60, an occurrence starting at 1660 is set up at 1600 and does
            // not meet one that ends at 1600. If the machines differ, only the received side
            // moves, so the existing occurrence is still compared with the next received one.
            const int o = overlap_resource(r, tR, c, tC);
            if (o == 1)
                clash = true;
            else if (o == 0)
                tR = nextAfter(r, tR);
        } else if (tC + c->duration <= tR - r->setup_lead) {
            // The existing occurrence ends before the received one is set up, so only a later
            // existing occurrence can still meet it.
            tC = nextAfter(c, tC);
        } else {
            tR = nextAfter(r, tR);
        }
    }
    // This and the next value are used only if the walk finds no clash, but both read the existing
    // reservation and so must be taken before the unlock.
    const bool mismatch = checkMismatch(r->schedule, c->schedule);
    const bool baseClash = sharesName(r->reserved_nodes, c->reserved_nodes);
    c->unlock(fn);
    if (clash) return conflict();
    // No clash was found. That is final if an expiration bounded the search or the schedules are
    // equal. Two different schedules that both run past the horizon may still meet later, so
    // sharing a machine in their own lists is enough to count as a conflict.
    if (lowered || !mismatch) return true;
    if (baseClash) return conflict();
    return true;
}

// ================================================================ the merge

namespace {

bool listedId(const std::vector<string>& ids, const string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A received reservation that stays out: the schedd is told to remove it.
void discard(Reservation* r, bool conflict) {
    // The count and the end time are set before the remove order is made from the record.
    r->incrementReservationUpdateCount();
    r->setActualReservationEndTime(Clock::now());
    sendReservationRemoveOrder(r);
    // Mail goes out only for a reservation that lost a collision, not for one that was simply
    // over. The cast succeeds only if the decoder built a cmReservation, which depends on the
    // factory registered for the type.
    if (conflict)
        if (auto* mine = dynamic_cast<cmReservation*>(r)) mine->reservationRemoveMail();
}

// Tries each queue without asking which ones hold the record. With removal false the remove queue
// is left out, as for an occurrence that removeDisplaced puts there next.
void takeOffQueues(cmReservation* y, bool removal) {
    ReservationState& s = ReservationState::the();
    s.reservation_setup_queue.dequeue(y);
    s.reservation_start_queue.dequeue(y);
    s.reservation_end_queue.dequeue(y);
    if (removal) s.reservation_remove_queue.dequeue(y);
    s.active_reservation_path.dequeue(y);
}

// A received reservation the central manager did not know: filed with its
// first occurrence and its alternates' allocations; a record its filing
// changed goes back to the schedd.
void fileReceived(Reservation* r, bool recurring, std::vector<cmReservation*>& sendBack,
                  const char* fn) {
    // A new record is filed instead of the received object, whose reference belongs to the
    // caller's list and is released at the end of the merge.
    auto* n = new cmReservation(*r);
    // A working reference, given back on the last line. A record that goes back to the schedd gets
    // a second one, which passes to sendBack.
    n->get_ref(fn);
    if (recurring) {
        Reservation* received = r->firstOccurrence();
        auto* o = new cmReservation();
        o->setData(received);
        o->writeLock(fn);
        // Must be set before addMachines runs on the occurrence: addMachine then leaves it off the
        // machines' own reservation lists, where only the recurring reservation itself is entered.
        o->occurrence_record = true;
        o->unlock(fn);
        o->setOccurrenceID(received->occurrence_id);
        n->setFirstOccurrence(o);
        // The occurrence's resources: an alternate's for its start, else
        // the reservation's own.
        Resources res = resourcesAt(r, o->start_time);
        o->addMachines(res.machines);
        // The alternate occurrences still to come hold their resources on
        // the timeline from cycle to cycle.
        const int64_t now = Clock::now();
        for (const Reservation::Alternate& alt : r->alternates()) {
            // An alternate whose setup has already begun is skipped. With a time of 10000 and a
            // lead of 600 it is inserted only while now is below 9400.
            if (now >= alt.time - r->setup_lead) continue;
            TimelineState::the().resource_allocations.insert(
                n->keptAllocation(alt.time, alt.partition ? nullptr : &alt.machines,
                                  alt.partition));
        }
    }
    // The null arguments make initializeCM look up the owner and the group by name.
    n->initializeCM(nullptr, nullptr);
    n->addMachines(r->reserved_nodes);
    const bool changed = enqueue_reservation(n, true);
    n->setReservationStatus(n->state);
    if (changed) {
        n->get_ref(fn);
        // Raised so that the copy sent back carries a higher count than the one the schedd sent.
        n->incrementReservationUpdateCount();
        sendBack.push_back(n);
    }
    if (dprintf_flag_is_set(kSync)) {
        string text;
        n->readLock(fn);
        n->to_string(text);
        n->unlock(fn);
        dprintfx(dbg::ALWAYS, "RES_SYNC: Adding reservation:\n%s", text.c_str());
    }
    n->rel_ref(fn);
}

// The known reservations the received ones displaced: cancelled, taken off
// their queues and queued for removal (a recurring one's occurrence too).
void removeDisplaced(std::vector<cmReservation*>& removals, const char* fn) {
    ReservationState& state = ReservationState::the();
    for (cmReservation* y : removals) {
        if (y->reservation_type == Reservation::RECURRING) {
            // The occurrence gets its reference under the reservation's lock, so that the queues
            // can be worked afterwards without holding that lock.
            y->readLock(fn);
            auto* o = dynamic_cast<cmReservation*>(y->firstOccurrence());
            if (o) o->get_ref(fn);
            y->unlock(fn);
            if (o) {
                takeOffQueues(o, false);
                state.reservation_remove_queue.enqueue(o);
                o->rel_ref(fn);
            } else {
                // Our own record lost its occurrence: its occurrences have
                // nothing left to take off.
                dprintfx(dbg::ALWAYS, "Reservation %s no first occurrence.\n", y->id().c_str());
            }
        }
        takeOffQueues(y, true);
        y->setReservationStatus(Reservation::CANCEL);
        y->incrementReservationUpdateCount();
        state.reservation_remove_queue.enqueue(y);
        y->reservationRemoveMail();
        // Gives back the reference taken in receivedWins.
        y->rel_ref(fn);
    }
}

}  // namespace

void process_reservations(std::vector<Reservation*>& list, const string& host) {
    const char* const fn = "void process_reservations(std::vector<Reservation*>&, String&)";
    ReservationState& state = ReservationState::the();
    RecordState& records = RecordState::the();
    std::vector<cmReservation*> sendBack;
    std::vector<cmReservation*> removals;
    std::vector<string> receivedIds;
    // All ids are gathered before the first reservation is handled, because the conflict check
    // must recognise those that come later in the list as well.
    for (Reservation* r : list) receivedIds.push_back(r->id());
    const int64_t now = Clock::now();

    records.lockQueues(fn);
    for (Reservation* r : list) {
        // Only the schedd that owns a reservation speaks for it.
        if (r->schedd_host != host) {
            dprintfx(dbg::ALWAYS,
                     "RES_SYNC: Reservation %s received from the schedd on %s names the schedd on "
                     "%s; it is ignored.\n",
                     r->id().c_str(), host.c_str(), r->schedd_host.c_str());
            continue;
        }
        string id = r->id();
        // The lookup returns a reference, which either passes to sendBack or is released at once.
        // With a count of 3 received and 5 here, our copy goes back; with 5 against 5, or 6
        // against 5, nothing is sent and our record stays as it is.
        if (cmReservation* e = state.global_reservation_path.find_r(&id)) {
            e->readLock(fn);
            const int ours = e->update_count;
            e->unlock(fn);
            if (r->update_count < ours)
                sendBack.push_back(e);
            else
                e->rel_ref(fn);
            continue;
        }
        const bool recurring = r->reservation_type == Reservation::RECURRING;
        bool survives;
        if (!recurring) {
            dprintfx(kSync, "RES_SYNC: New reservation %s has start time %d, end time %d.\n",
                     r->id().c_str(), static_cast<int>(r->start_time),
                     static_cast<int>(r->start_time + r->duration));
            // A one-time reservation must end later than now; one that ends exactly now is over.
            survives = !over(r->state) && now < r->start_time + r->duration;
        } else {
            // A recurring reservation is judged by its expiration, where -1 means that it has
            // none.
            survives = !over(r->state) && !(r->expiration != -1 && r->expiration <= now);
            if (survives && !r->firstOccurrence()) {
                dprintfx(dbg::ALWAYS,
                         "RES_SYNC: Recurring reservation %s from the schedd on %s has no first "
                         "occurrence; it is discarded.\n",
                         r->id().c_str(), host.c_str());
                survives = false;
            }
        }
        // Kept apart from removals until the received reservation has passed every existing one.
        // It may beat the first and lose to the third, and then the first must stay.
        std::vector<cmReservation*> lost;
        bool conflict = false;
        if (survives) {
            std::vector<cmReservation*> existing;
            {
                ReadGuard index(state.global_reservation_path.lock(), fn);
                auto& p = state.global_reservation_path.path();
                BT_Path::NodePath walk(0, 5);
                for (cmReservation* c = p.locate_first(walk); c; c = p.locate_next(walk)) {
                    // Ids in the list are settled by update count. This also skips records filed
                    // earlier in this merge, so received reservations are not tested against each
                    // other.
                    bool skip = listedId(receivedIds, c->id());
                    // One that an earlier received reservation displaced is out of the contest.
                    // Adding it twice would cancel and queue it twice.
                    for (cmReservation* x : removals) skip = skip || x->id() == c->id();
                    if (skip) continue;
                    if (!recover_reservation(r, c, lost)) {
                        conflict = true;
                        survives = false;
                        break;
                    }
                }
            }
        }
        if (!survives) {
            discard(r, conflict);
            // The received one stays out, so what it would have displaced is kept and only the
            // references are returned.
            for (cmReservation* c : lost) c->rel_ref(fn);
            continue;
        }

        fileReceived(r, recurring, sendBack, fn);
        removals.insert(removals.end(), lost.begin(), lost.end());
    }

    {
        ReadGuard index(state.global_reservation_path.lock(), fn);
        auto& p = state.global_reservation_path.path();
        BT_Path::NodePath walk(0, 5);
        for (cmReservation* c = p.locate_first(walk); c; c = p.locate_next(walk)) {
            // Picks the reservations of this schedd that it did not name. One displaced in this
            // merge can be among them; it is streamed only after removeDisplaced has cancelled it.
            if (c->schedd_host != host || listedId(receivedIds, c->id())) continue;
            dprintfx(dbg::ALWAYS,
                     "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received "
                     "from schedd.\n",
                     host.c_str(), c->id().c_str());
            c->get_ref(fn);
            sendBack.push_back(c);
        }
    }

    removeDisplaced(removals, fn);
    records.unlockQueues(fn);
    ReservationMail::flush();

    // The vector changes its meaning here: the references to the received reservations end, and it
    // then holds those of the answer, which syncReservations releases.
    for (Reservation* r : list) r->rel_ref(kSyncFn);
    list.assign(sendBack.begin(), sendBack.end());
}

// ================================================================ the exchange

int syncReservations(QwStream& s, const string& host) {
    dprintfx(kSyncSummary, "RES_SYNC: Receiving reservations from schedd on %s.\n", host.c_str());
    std::vector<Reservation*> received;
    bool failed = false;
    s.decode();
    for (;;) {
        Element* e = nullptr;
        // A decode that succeeds but yields no element counts as a failure too.
        if (!Element::route_decode(s, e) || !e) {
            failed = true;
            break;
        }
        if (auto* r = dynamic_cast<Reservation*>(e)) {
            r->get_ref(kSyncFn);
            dprintfx(kSync, "RES_SYNC: Received reservation %s from schedd.\n", r->id().c_str());
            received.push_back(r);
            continue;
        }
        // Any integer element ends the list; its value is not looked at.
        if (e->type() == QW_INTEGER) {
            e->deallocate();
            dprintfx(kSync, "RES_SYNC: Received end of reservations from schedd.\n");
            break;
        }
        dprintfx(dbg::ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n",
                 e->type(), e->type_name());
        Element::discard(e);
        failed = true;
        break;
    }
    if (failed) {
        dprintfx(dbg::ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n",
                 host.c_str());
        // A broken transfer is dropped whole, before the merge. A partial list would make
        // reservations look unknown to the schedd merely because they had not arrived yet.
        for (Reservation* r : received) r->rel_ref(kSyncFn);
        return 0;
    }
    // Taken now because process_reservations refills the vector with the answer.
    const int count = static_cast<int>(received.size());
    process_reservations(received, host);
    // The merge has already taken effect at this point. A failure here only keeps the answer from
    // being sent, and the references it holds are released.
    if (!s.skiprecord()) {
        dprintfx(dbg::ALWAYS, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n",
                 host.c_str());
        for (Reservation* r : received) r->rel_ref(kSyncFn);
        return 0;
    }
    s.encode();
    bool sendFailed = false;
    int sent = 0;
    // After the first failed send the loop goes on only to release the remaining references.
    for (Reservation* r : received) {
        if (!sendFailed) {
            r->readLock(kSyncFn);
            dprintfx(kSync, "RES_SYNC: Sending reservation %s to schedd.\n", r->id().c_str());
            Element* el = r;
            if (s.route(el))
                ++sent;
            else
                sendFailed = true;
            r->unlock(kSyncFn);
        }
        r->rel_ref(kSyncFn);
    }
    if (sendFailed) {
        dprintfx(dbg::ALWAYS, "RES_SYNC: Error sending reservations to schedd on %s.\n",
                 host.c_str());
        return 0;
    }
    dprintfx(kSync, "RES_SYNC: Sending end of reservations marker.\n");
    Element* end = Element::allocate_int(-1);
    const int ok = s.route(end);
    end->deallocate();
    if (!ok) {
        dprintfx(dbg::ALWAYS,
                 "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n",
                 host.c_str());
        return 0;
    }
    dprintfx(kSyncSummary, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n",
             count, host.c_str(), sent);
    return 1;
}
