/*
 * Carries out a request to remove reservations in two passes: a selection fills taken_, then each
 * entry there is cancelled as a whole or by occurrence. do_command runs both under one hold of the
 * Queues lock and sends the answer between them, so a refusal met while removing shows only in the
 * log. Entries in taken_ carry a reference that the destructor gives back, which keeps a
 * reservation alive after the queues have let it go. Reservation fields are copied under that
 * reservation's own lock and judged after it is dropped, because mayRemove and the later steps
 * take the lock again.
 */
#include "cm/commands/RemoveReservationInboundTransaction.h"

#include <algorithm>

#include "api/CmdParms.h"
#include "api/ReservationParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/commands/QueryReservations.h"
#include "cm/commands/ReservationRequests.h"
#include "cm/records/SchedulerType.h"
#include "cm/reservation/ReservationEntry.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/ReservationServices.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "thread/NamedLock.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
constexpr uint64_t kQueue = 0x104000000ULL;
const char* const kLabel = "RES: RemoveReservationInboundTransaction::do_command";

bool contains(const std::vector<int>& v, int n) {
    return std::find(v.begin(), v.end(), n) != v.end();
}

// Keeps canceled_occurrences free of duplicates when an occurrence is cancelled again.
void addOnce(std::vector<int32_t>& v, int n) {
    if (!contains(v, n)) v.push_back(n);
}

// A cancelled reservation counts as changed; logged.
void countCancel(cmReservation* r) {
    // Counts and logs without touching the state itself: cancel sets the state first, while a
    // series that goes on is only counted here.
    r->incrementReservationUpdateCount();
    dprintfx(kRes,
             "RES: RemoveReservationCmd: the state of Reservation %s has been changed to "
             "CANCEL.\n",
             r->id().c_str());
}

}  // namespace

// Gives back the references held in taken_, whichever way do_command ended. The negotiator thread
// is tapped even after a refused request.
RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {
    for (Taken& t : taken_)
        if (t.reservation) t.reservation->rel_ref(kLabel);
    if (CommandServices* s = CommandServices::installed()) s->tapNegotiatorThread();
}

RemoveReservationInboundTransaction::Taken* RemoveReservationInboundTransaction::taken(
    cmReservation* r) {
    // The pointer returned points into taken_ and would dangle after a push_back; takeById returns
    // without adding an entry whenever it got one.
    for (Taken& t : taken_)
        if (t.reservation == r) return &t;
    return nullptr;
}

// Takes the reservation's read lock itself, so callers drop theirs first. An administrator passes
// without any lock, which needs isAdmin_ to be set beforehand.
bool RemoveReservationInboundTransaction::mayRemove(cmReservation* r) {
    if (isAdmin_) return true;
    r->readLock(kLabel);
    const bool owner = r->owner == requesterName;
    r->unlock(kLabel);
    return owner;
}

void RemoveReservationInboundTransaction::do_command() {
    dprintfx(dbg::ALWAYS, "RES: Got RemoveReservationCmd from API\n");
    dprintfx(dbg::TIMER, "@@@ RemoveReservation\n");
    // The scheduler is checked before the request is decoded, so under another scheduler even an
    // unreadable record is answered NOT_BACKFILL.
    if (!schedulerIs(scheduler_type::BACKFILL)) {
        dprintfx(dbg::ALWAYS,
                 "RES: RemoveReservationCmd: %s: Advance Reservation does not support the %s "
                 "scheduler.\n",
                 reservation_rc::name(reservation_rc::NOT_BACKFILL),
                 schedulerIs(scheduler_type::API) ? "API" : "HOLD_AND_DEFER");
        reply(reservation_rc::NOT_BACKFILL);
        return;
    }
    Parms<QwRemoveReservationParms> parms = decodeParms<QwRemoveReservationParms>();
    if (!parms) {
        dprintfx(dbg::ALWAYS, "Error found processing RemoveReservationCmd.\n");
        reply(reservation_rc::REQUEST_NOT_RECEIVED);
        return;
    }
    // A request whose sender nobody verified is answered, not left waiting.
    if (!initialize_for_usercommand(parms.get())) {
        dprintfx(dbg::ALWAYS, "Error found processing RemoveReservationCmd.\n");
        reply(reservation_rc::NO_PERMISSION);
        return;
    }
    QwRemoveReservationParms& p = *parms;
    const char* const fn = "RemoveReservationCmd";
    if (!ReservationRequest::boundedList(fn, "id list", p.ids.size()) ||
        !ReservationRequest::boundedList(fn, "user list", p.users.size()) ||
        !ReservationRequest::boundedList(fn, "host list", p.hosts.size()) ||
        !ReservationRequest::boundedList(fn, "group list", p.groups.size()) ||
        !ReservationRequest::boundedList(fn, "base partition list", p.base_partitions.size())) {
        reply(reservation_rc::REQUEST_DATA_NOT_VALID);
        return;
    }
    dprintfx(kRes,
             "RES: RemoveReservationCmd: %d ids, %d users, %d hosts, %d groups, %d base "
             "partitions, begin = %d, end = %d\n",
             p.ids.size(), p.users.size(), p.hosts.size(), p.groups.size(),
             p.base_partitions.size(), static_cast<int>(p.begin), static_cast<int>(p.end));
    // Settled before the selection, since takeById and namedAnswer already ask mayRemove.
    isAdmin_ = requesterIsAdministrator();
    dprintfx(kRes, "RES: RemoveReservationCmd: requestor=%s, isQWadmin=%d, securityId=%s\n",
             requesterName.c_str(), isAdmin_ ? 1 : 0,
             stream_ ? stream_->getIdentity().c_str() : "");
    lockQueues(kLabel);
    select(p);
    dprintfx(kRes, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n",
             static_cast<int>(taken_.size()));
    // Reservations named by id that are all someone else's, or none of
    // which exists, are refused to the user, not only in the log.
    reply(namedAnswer(p));
    // The requester has its answer by now; what remove refuses or ignores from here on is only
    // logged.
    for (Taken& t : taken_) remove(t, p.begin, p.end);
    unlockQueues(kLabel);
}

// ---------------------------------------------------------------- selecting

int RemoveReservationInboundTransaction::namedAnswer(const QwRemoveReservationParms& p) {
    // "all" counts as the keyword only when it stands alone. Beside another id, as in "all" plus
    // one more, it is looked up like an ordinary id, and select draws the same line.
    const bool named = p.ids.size() > 0 && !(p.ids.size() == 1 && p.ids[0] == "all");
    if (!named) return 0;
    int permitted = 0, live = 0;
    for (Taken& t : taken_) {
        if (!mayRemove(t.reservation)) continue;
        ++permitted;
        t.reservation->readLock(kLabel);
        const int s = t.reservation->state;
        t.reservation->unlock(kLabel);
        if (s != Reservation::CANCEL && s != Reservation::COMPLETE) ++live;
    }
    // Named reservations that are all cancelled or complete already: the
    // request changes nothing.
    if (permitted > 0) return live > 0 ? 0 : reservation_rc::CANCELED_OR_COMPLETE;
    // Reached with nothing permitted, so whatever was taken belongs to others.
    if (!taken_.empty()) return reservation_rc::NO_PERMISSION;
    // Nothing was taken. If two ids were given and one does not exist while the other names an
    // occurrence cancelled earlier, missing_ is 1 against 2 and the answer is 0; only when no id
    // was found is it NO_SUCH_RESERVATION.
    return missing_ == p.ids.size() ? reservation_rc::NO_SUCH_RESERVATION : 0;
}

// Ids win over the lists: once ids are given, users, hosts, groups and base partitions are not
// looked at. Rights are not tested in the walk, so remove must test them for each entry.
void RemoveReservationInboundTransaction::select(QwRemoveReservationParms& p) {
    ReservationState& state = ReservationState::the();
    const bool all = p.ids.size() == 1 && p.ids[0] == "all";
    if (p.ids.size() > 0 && !all) {
        for (int i = 0; i < p.ids.size(); ++i) takeById(p.ids[i]);
        return;
    }
    // Selected by the lists, as the reservation query selects.
    QueryParms q;
    int flags = 0;
    auto list = [&](int flag, Vector<string>& from) {
        if (from.size() == 0) return;
        flags |= flag;
        if (Vector<string>* to = q.listFor(flag)) *to = from;
    };
    list(QueryParms::BY_USERS, p.users);
    list(QueryParms::BY_HOSTS, p.hosts);
    list(QueryParms::BY_GROUPS, p.groups);
    if (p.base_partitions.size() > 0) flags |= 0x4000;
    q.setFlags(flags);
    ReadGuard g(state.global_reservation_path.lock(), "global_reservation_path.lock", kLabel);
    BT_Path::NodePath path(0, 5);
    BTreePath<cmReservation, string>& index = state.global_reservation_path.path();
    for (cmReservation* r = index.locate_first(path); r; r = index.locate_next(path)) {
        r->readLock(kLabel);
        const bool chosen = all || QueryReservationsInboundTransaction::selectReservation(*r, q);
        r->unlock(kLabel);
        if (!chosen) continue;
        // Taken while the index lock is still held, so the reservation cannot leave the index and
        // be freed before taken_ holds it.
        r->get_ref(kLabel);
        taken_.push_back(Taken{r, true, {}});
    }
}

// Handles one named id. find_r hands over a reference, and each path below must either store it in
// taken_ or release it exactly once.
void RemoveReservationInboundTransaction::takeById(const string& id) {
    string key = id;
    cmReservation* r = ReservationState::the().global_reservation_path.find_r(&key);
    if (!r) {
        dprintfx(kRes, "RES: RemoveReservationCmd: Reservation %s does not exist.\n", id.c_str());
        ++missing_;
        return;
    }
    // Everything needed is copied in one locked step; the checks that follow work on the copies,
    // as mayRemove locks the reservation again.
    r->readLock(kLabel);
    const bool recurring = r->reservation_type == Reservation::RECURRING;
    const Reservation* first = r->firstOccurrence();
    const int c = first ? first->occurrence_id : -1;
    const int64_t expiration = r->expiration;
    const RecurringSchedule schedule = r->schedule;
    const std::vector<int32_t> canceled = r->canceled_occurrences;
    r->unlock(kLabel);
    Taken* before = taken(r);
    // An index of -1 stands for the whole series; 0 or more is the occurrence the id names.
    const int i = recurring ? cut_occurrence_id(id).second : -1;
    auto release = [&] { r->rel_ref(kLabel); };
    if (!recurring) {
        if (before) return release();
        taken_.push_back(Taken{r, true, {}});
        return;
    }
    // Occurrences before the current one are over: with the current one at 5, an id for 3 is
    // dropped. It does not count as missing, because the reservation exists.
    if (i >= 0 && i < c) return release();
    // An expiration of -1 means the series has no end, so no occurrence can lie past it.
    if (i >= 0 && expiration != -1 && schedule.timeAtIndex(i) > expiration) {
        dprintfx(kRes,
                 "RES: RemoveReservationCmd: Reservation %s has expire. It doesn't in the "
                 "system.\n",
                 id.c_str());
        return release();
    }
    if (!mayRemove(r)) {
        // Refused later; nothing of it is touched.
        if (before) return release();
        // Recorded although it will be refused, so that namedAnswer can tell NO_PERMISSION from an
        // id that does not exist.
        taken_.push_back(Taken{r, true, {}});
        return;
    }
    // Merges a repeated reservation into its one entry. The whole series outweighs single
    // occurrences in either order: 3, then 5, then the series ends as whole, and naming 3 after
    // that changes nothing.
    if (before) {
        if (i == -1) {
            before->whole = true;
            before->occurrences.clear();
        } else if (!before->whole && !contains(canceled, i) && !contains(before->occurrences, i)) {
            before->occurrences.push_back(i);
        }
        return release();
    }
    if (i == -1) {
        taken_.push_back(Taken{r, true, {}});
        return;
    }
    if (contains(canceled, i)) {
        dprintfx(kRes, "RES: RemoveReservationCmd: Reservation %s has been removed.\n", id.c_str());
        return release();
    }
    taken_.push_back(Taken{r, false, {i}});
}

// ---------------------------------------------------------------- removing

void RemoveReservationInboundTransaction::takeOffQueues(cmReservation* r) {
    // Being absent from a queue does not stop the removal; the result is only logged. The queues
    // drop their references here, so the caller must hold one of its own.
    ReservationState& state = ReservationState::the();
    const bool setup = state.reservation_setup_queue.dequeue(r);
    const bool start = state.reservation_start_queue.dequeue(r);
    const bool end = state.reservation_end_queue.dequeue(r);
    const bool active = state.active_reservation_path.dequeue(r) != 0;
    auto ok = [](bool b) { return b ? "OK" : "NOTOK"; };
    dprintfx(kQueue,
             "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), "
             "start(%s), and end queues(%s) and active_reservation_path(%s).\n",
             r->id().c_str(), ok(setup), ok(start), ok(end), ok(active));
}

void RemoveReservationInboundTransaction::cancel(cmReservation* r) {
    r->setReservationStatus(Reservation::CANCEL);
    countCancel(r);
}

// begin and end matter only to a recurring reservation; any other is removed whole whatever range
// was given.
void RemoveReservationInboundTransaction::remove(Taken& t, int64_t begin, int64_t end) {
    cmReservation* r = t.reservation;
    r->readLock(kLabel);
    const int s = r->state;
    const bool recurring = r->reservation_type == Reservation::RECURRING;
    r->unlock(kLabel);
    if (s == Reservation::CANCEL || s == Reservation::COMPLETE) {
        dprintfx(dbg::ALWAYS,
                 "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is "
                 "ignored.\n",
                 r->id().c_str(), reservation_state(s));
        return;
    }
    // Selection by lists or "all" did not look at rights, so this is what confines an ordinary
    // user to their own reservations.
    if (!mayRemove(r)) {
        dprintfx(dbg::ALWAYS,
                 "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                 requesterName.c_str(), r->id().c_str());
        return;
    }
    if (recurring) {
        removeRecurring(t, begin, end);
        return;
    }
    // A hold of our own: the queues let theirs go as it leaves them.
    r->get_ref(kLabel);
    takeOffQueues(r);
    cancel(r);
    ReservationState::the().reservation_remove_queue.enqueue(r);
    sendReservationRemoveOrder(r);
    r->rel_ref(kLabel);
}

// Works out which occurrences to cancel, then takes one of three courses: the whole series, later
// occurrences only, or a set that includes the current one. An empty set means the whole series,
// so a range that yields nothing must return before that choice.
void RemoveReservationInboundTransaction::removeRecurring(Taken& t, int64_t begin, int64_t end) {
    cmReservation* r = t.reservation;
    ReservationState& state = ReservationState::the();
    r->readLock(kLabel);
    auto* o = dynamic_cast<cmReservation*>(r->firstOccurrence());
    // Referenced under the series' lock, before the series can move on to another occurrence.
    if (o) o->get_ref(kLabel);
    const RecurringSchedule schedule = r->schedule;
    const int64_t expiration = r->expiration;
    const int64_t duration = r->duration;
    const int64_t lead = r->setup_lead;
    std::vector<int32_t> canceled = r->canceled_occurrences;
    r->unlock(kLabel);
    // A series is taken to have a current occurrence at all times; the code below uses it without
    // another check.
    if (!o) QW_FATAL("Reservation %s no first occurrence.", r->id().c_str());
    o->readLock(kLabel);
    const int c = o->occurrence_id;
    const int64_t oEnd = o->start_time + o->duration;
    const int64_t oSetup = o->setup_time;
    o->unlock(kLabel);
    // The occurrences the request removes: those it named, or those of its
    // range; none named is the whole series.
    std::vector<int> requested = t.whole ? std::vector<int>{} : t.occurrences;
    const bool range = begin > 0 || end > 0;
    if (range) {
        int first = c;
        if (begin > 0) {
            const int f = schedule.getFirstIncludeInterruptID(begin, expiration, duration);
            if (f == -1) {
                o->rel_ref(kLabel);
                return;
            }
            // The current occurrence is judged by its own end, not by the schedule. With c = 4
            // ending at 1000, begin = 900 and f = 5 give 4, as it is still running; begin = 1000
            // and f = 4 give 5; f = 7 stays 7.
            first = (f == c || f == c + 1) && begin < oEnd ? c : (f == c ? c + 1 : f);
        }
        if (end > 0) {
            // Bounded: a range never walks further than kMaxOccurrences past
            // the current one.
            const int64_t limit = schedule.timeAtIndex(c + kMaxOccurrences);
            // With c = 10 the cap is the time of occurrence 4106. A limit of 0 or less gives no
            // usable time, and then end is taken as it is.
            const int l = schedule.getLastInterruptID(limit > 0 && end > limit ? limit : end,
                                                      expiration, lead);
            if (l == -1) {
                o->rel_ref(kLabel);
                return;
            }
            // Mirrors the choice of first, using the setup time: with c = 4 set up from 500, end =
            // 600 and l = 3 give 4, while end = 500 and l = 4 give 3, which leaves the loop below
            // empty.
            const int last = (l == c || l == c - 1) && end > oSetup ? c : (l == c ? c - 1 : l);
            // Starts no earlier than the current occurrence and adds to the occurrences named by
            // id without repeating one.
            for (int n = std::max(first, c); n <= last; ++n)
                if (!contains(canceled, n) && !contains(requested, n)) requested.push_back(n);
        }
        // Without this return, a range whose occurrences are all cancelled already would fall
        // through as an empty set and cancel the entire series.
        if (requested.empty()) {
            dprintfx(kRes,
                     "RES: RemoveReservationCmd: Reservation %s's requested occurrence has been "
                     "cancelled\n",
                     o->id().c_str());
            o->rel_ref(kLabel);
            return;
        }
    }
    auto record = [&](const std::vector<int>& which) {
        r->writeLock(kLabel);
        // Replaced, not extended: the pending list covers this request alone, while
        // canceled_occurrences keeps growing over the life of the series.
        r->HistoryPendingOccurrences.assign(which.begin(), which.end());
        for (int n : which) addOnce(r->canceled_occurrences, n);
        r->unlock(kLabel);
    };
    // The occurrence's own pending list holds just itself. Queueing it for removal and sending the
    // order are left to the caller.
    auto cancelOccurrence = [&] {
        takeOffQueues(o);
        o->writeLock(kLabel);
        o->HistoryPendingOccurrences = {c};
        o->unlock(kLabel);
        cancel(o);
    };
    if (requested.empty()) {
        // The whole series: its current occurrence, then the reservation.
        record({});
        cancelOccurrence();
        state.reservation_remove_queue.enqueue(o);
        sendReservationRemoveOrder(o);
        cancel(r);
        state.reservation_remove_queue.enqueue(r);
        sendReservationRemoveOrder(r);
    } else if (!contains(requested, c)) {
        // Only later occurrences: their claims leave the timeline and the
        // series waits on. The life cycle's CANCEL is not passed through:
        // it would take the reservation's count off for good.
        record(requested);
        if (ReservationServices* s = ReservationServices::get()) s->cancelReservation(r);
        countCancel(r);
        sendReservationRemoveOrder(r);
        state.reservation_remove_queue.enqueue(r);
    } else if (!isAdmin_ && !mayRemove(o)) {
        // The occurrence has an owner field of its own, so it is tested apart from the series. The
        // refusal comes before record, and the series stays unchanged.
        dprintfx(dbg::ALWAYS,
                 "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                 requesterName.c_str(), o->id().c_str());
    } else {
        record(requested);
        cancelOccurrence();
        sendReservationRemoveOrder(o);
        state.reservation_remove_queue.enqueue(o);
        // Runs after record, so the later occurrences being cancelled are already marked when the
        // series moves on.
        processRecurringReservation(o->id(), false);
        // For {4, 5, 6} with 4 current, the occurrence's order covers 4 and the series needs an
        // order for the rest; for {4} alone it needs none.
        if (requested.size() > 1) {
            countCancel(r);
            sendReservationRemoveOrder(r);
            state.reservation_remove_queue.enqueue(r);
        } else {
            // Its occurrence told the schedd; nothing of the series waits.
            r->writeLock(kLabel);
            r->HistoryPendingOccurrences.clear();
            r->unlock(kLabel);
        }
    }
    o->rel_ref(kLabel);
}
