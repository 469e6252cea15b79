/*
 * Moves a reservation through its life by four timed queues: set-up, start, end and removal.
 * get_timestamp tells when an entry is due; process takes the due entry out, changes its state and
 * puts it in the next queue, or at removal hands it to removeReservationFromQueue. These steps run
 * under the Queues lock, inside a reference held for the whole call, and mails are flushed after
 * the unlock. A reservation found cancelled or complete when its set-up, start or end comes due is
 * dequeued and goes no further along this path.
 */
#include "cm/reservation/ReservationQueues.h"

#include <vector>

#include "cm/records/RecordChanges.h"
#include "cm/records/RecordState.h"
#include "cm/reservation/ReservationEntry.h"
#include "cm/reservation/ReservationMail.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/ReservationServices.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "log/Log.h"
#include "model/Reservation.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
constexpr uint64_t kIndex = 0x104000000ULL;

const char* okText(bool ok) { return ok ? "OK" : "FAILED"; }

// The Queues lock for the work of one process() call, with its traces.
class QueuesHeld {
  public:
    explicit QueuesHeld(const char* who) : who_(who) { RecordState::the().lockQueues(who_); }
    ~QueuesHeld() { release(); }
    // Clears held_ before unlocking, so an early release followed by the destructor unlocks only
    // once.
    void release() {
        if (!held_) return;
        held_ = false;
        RecordState::the().unlockQueues(who_);
    }
    QueuesHeld(const QueuesHeld&) = delete;
    QueuesHeld& operator=(const QueuesHeld&) = delete;

  private:
    // The pointer is kept, not the text, so the string must outlive the guard; the process() calls
    // pass string literals.
    const char* who_;
    bool held_ = true;
};

// The process() call's own reference on the reservation.
class Held {
  public:
    // r must not be null, which the callers ensure by testing their cast first. In process() the
    // guard is declared outside the QueuesHeld block, so its reference is dropped after the Queues
    // lock is given up and r stays valid for the logging and calls that follow its dequeue.
    Held(cmReservation* r, const char* label) : r_(r), label_(label) { r_->get_ref(label_); }
    ~Held() { r_->rel_ref(label_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    cmReservation* r_;
    const char* label_;
};

bool endedAlready(cmReservation* r) {
    return r->state == Reservation::CANCEL || r->state == Reservation::COMPLETE;
}

ReservationServices* services() { return ReservationServices::get(); }

// Takes the due reservation out of q (the caller holds the Queues lock):
// false, logged with what does not happen then (notDone), when it has ended
// already.
bool dequeueLive(cmTimedQueue& q, cmReservation* r, const char* who, const char* notDone) {
    // The result is only logged: whether the reservation goes on depends on its state, not on
    // whether it was found in q.
    const bool out = q.dequeue(r);
    dprintfx(kIndex, "RES: %s: Reservation %s has been removed from the queue(%s)\n", who,
             r->id().c_str(), okText(out));
    if (!endedAlready(r)) return true;
    dprintfx(kIndex, "RES: %s: Reservation %s is in %s state. %s\n", who, r->id().c_str(),
             reservation_state(r->state), notDone);
    return false;
}

}  // namespace

// ================================================================ set-up

ReservationSetupQueue::ReservationSetupQueue()
    : cmTimedQueue(reservation_start_time_compare, "ReservationSetupQueue", true) {}

// The time at which the entry is due for process(); an entry that is not a Reservation gives 0,
// and process() in turn ignores one that is not a cmReservation.
int64_t ReservationSetupQueue::get_timestamp(Context* entry) {
    auto* r = dynamic_cast<Reservation*>(entry);
    return r ? r->setup_time : 0;
}

int ReservationSetupQueue::process(Context* entry) {
    const char* const who = "ReservationSetupQueue::process";
    auto* r = dynamic_cast<cmReservation*>(entry);
    if (!r) return 0;
    dprintfx(kRes, "RES: %s: Reservation %s has reached its setup begin time.\n", who,
             r->id().c_str());
    Held held(r, who);
    // Read under the Queues lock and acted on after it. It stays false for a reservation that has
    // ended already, so updateProvisionNode is skipped for that one.
    bool provision = false;
    {
        QueuesHeld queues(who);
        dequeue(r);
        dprintfx(kIndex, "RES: %s: Reservation %s has been removed from the queue.\n", who,
                 r->id().c_str());
        if (endedAlready(r)) {
            dprintfx(kIndex,
                     "RES: %s: Reservation %s is in %s state. The SETUP process will not "
                     "continue.\n",
                     who, r->id().c_str(), reservation_state(r->state));
        } else {
            r->setReservationStatus(Reservation::SETUP);
            dprintfx(kRes, "RES: %s: the state of Reservation %s has been changed to SETUP.\n",
                     who, r->id().c_str());
            provision = r->provisioning;
            // Only this branch feeds the start queue, so a reservation that ended before its
            // set-up time never becomes ACTIVE by way of this call.
            const bool ok = ReservationState::the().reservation_start_queue.enqueue(r);
            dprintfx(kIndex, "RES: %s: Reservation %s has been enqueued to reservationstartqueue(%s).\n",
                     who, r->id().c_str(), okText(ok));
        }
    }
    // After the Queues lock: "serverpath" comes before it, never after.
    if (provision) r->updateProvisionNode();
    ReservationMail::flush();
    return 0;
}

// ================================================================ start

ReservationStartQueue::ReservationStartQueue()
    : cmTimedQueue(reservation_start_time_compare, "ReservationStartQueue", true) {}

int64_t ReservationStartQueue::get_timestamp(Context* entry) {
    auto* r = dynamic_cast<Reservation*>(entry);
    return r ? r->start_time : 0;
}

int ReservationStartQueue::process(Context* entry) {
    const char* const who = "ReservationStartQueue::process";
    auto* r = dynamic_cast<cmReservation*>(entry);
    if (!r) return 0;
    dprintfx(kRes, "RES: %s: Reservation %s has reached its start time\n", who, r->id().c_str());
    Held held(r, who);
    {
        QueuesHeld queues(who);
        if (dequeueLive(*this, r, who, "The reservation will not become active.")) {
            // Status, update count and actual start are all set before the order is queued. The
            // order encodes the reservation when it runs, which can be any time after queueing, so
            // a change made after sendReservationData might miss the schedd.
            r->setReservationStatus(Reservation::ACTIVE);
            r->incrementReservationUpdateCount();
            const int64_t now = Clock::now();
            r->setActualReservationStartTime(now);
            sendReservationData(r);
            dprintfx(kRes, "RES: %s: the state of Reservation %s has been changed to ACTIVE\n", who,
                     r->id().c_str());
            ReservationState& state = ReservationState::the();
            const bool queued = state.reservation_end_queue.enqueue(r);
            dprintfx(kIndex, "RES: %s: Reservation %s has been enqueued to reservationendqueue(%s)\n",
                     who, r->id().c_str(), okText(queued));
            // The path answers 1 for success, and any other value is logged as FAILED. Neither
            // this result nor that of the end queue undoes the ACTIVE state.
            const bool active = state.active_reservation_path.enqueue(r, nullptr) == 1;
            dprintfx(kIndex,
                     "RES: %s: Reservation %s has been enqueued to active_reservation_path(%s). "
                     "Actual start time=%d.\n",
                     who, r->id().c_str(), okText(active), static_cast<int>(now));
        }
    }
    ReservationMail::flush();
    dprintfx(dbg::DISPATCH, "ReservationStartQueue:process requests NEGOTIATOR CYCLE\n");
    // Outside the block above, so a cycle is asked for even when the reservation had ended
    // already, and only once the Queues lock is released.
    RecordChanges::tell().wantCycle();
    return 0;
}

// ================================================================ end

ReservationEndQueue::ReservationEndQueue()
    : cmTimedQueue(reservation_end_time_compare, "ReservationEndQueue", true) {}

int64_t ReservationEndQueue::get_timestamp(Context* entry) {
    auto* r = dynamic_cast<Reservation*>(entry);
    return r ? r->endTime() : 0;
}

int ReservationEndQueue::process(Context* entry) {
    const char* const who = "ReservationEndQueue::process";
    auto* r = dynamic_cast<cmReservation*>(entry);
    if (!r) return 0;
    dprintfx(kRes, "RES: %s: Reservation %s has reached its end time\n", who, r->id().c_str());
    Held held(r, who);
    {
        QueuesHeld queues(who);
        if (dequeueLive(*this, r, who, "The END process will not continue.")) {
            r->setReservationStatus(Reservation::COMPLETE);
            r->incrementReservationUpdateCount();
            dprintfx(kRes, "RES: %s: the state of Reservation %s has been changed to COMPLETE\n",
                     who, r->id().c_str());
            ReservationState& state = ReservationState::the();
            // Leaving the active path and entering the remove queue happen under one hold of the
            // Queues lock, so a thread that takes this lock does not find the reservation between
            // the two.
            const bool active = state.active_reservation_path.dequeue(r) == 1;
            dprintfx(kIndex,
                     "RES: %s: Reservation %s has been removed from active_reservation_path(%s)\n",
                     who, r->id().c_str(), okText(active));
            sendReservationRemoveOrder(r);
            if (r->reservation_type == Reservation::RECURRING) {
                if (r->occurrence_id != -1) {
                    r->writeLock(who);
                    r->HistoryPendingOccurrences = {r->occurrence_id};
                    r->unlock(who);
                }
                processRecurringReservation(r->id(), false);
            }
            const bool queued = state.reservation_remove_queue.enqueue(r);
            dprintfx(kIndex,
                     "RES: %s: Reservation %s has been enqueued to reservationremovequeue(%s)\n",
                     who, r->id().c_str(), okText(queued));
        }
    }
    ReservationMail::flush();
    return 0;
}

// ================================================================ removal

// The removal is due at the actual end (plus the interval), which comes
// before the planned end for a reservation cancelled early: the queue is
// ordered by it, so that such a reservation is not kept waiting behind
// others that end later.
namespace {
// Earlier actual end first: ends of 500 and 700 give -1. Equal ends fall through to
// reservation_compare. The times are compared rather than subtracted, since a difference of 64-bit
// times need not fit the int result. As this is the queue's sort key, actual_end_time must not
// change while the reservation waits in it.
int reservation_actual_end_compare(void* a, void* b) {
    auto* x = static_cast<Reservation*>(a);
    auto* y = static_cast<Reservation*>(b);
    if (x->actual_end_time != y->actual_end_time)
        return x->actual_end_time < y->actual_end_time ? -1 : 1;
    return reservation_compare(a, b);
}
}  // namespace

ReservationRemoveQueue::ReservationRemoveQueue()
    : cmTimedQueue(reservation_actual_end_compare, "ReservationRemoveQueue", true) {}

void ReservationRemoveQueue::set_timestamp(Context* entry) {
    const char* const who = "ReservationRemoveQueue::set_timestamp";
    keep(entry);
    auto* r = dynamic_cast<cmReservation*>(entry);
    if (!r) return;
    Held held(r, who);
    // Closes the reservation unless it is a recurring one, not an occurrence record, with
    // occurrences still pending. Such a reservation with HistoryPendingOccurrences {4} keeps its
    // end time, step bindings and machines here; with an empty list it is stamped, unbound and
    // stripped of its machines like a one-time reservation.
    if (r->reservation_type != Reservation::RECURRING || r->occurrence_record ||
        r->HistoryPendingOccurrences.empty()) {
        const int64_t now = Clock::now();
        r->setActualReservationEndTime(now);
        dprintfx(kIndex,
                 "RES: %s: Reservation %s has been enqueued to reservationremovequeue. Actual end "
                 "time = %d.\n",
                 who, r->id().c_str(), static_cast<int>(now));
        if (ReservationServices* s = services()) s->unbindAllSteps(r);
        r->removeAllMachines();
    }
    // Done for both outcomes of the test above. services() can be null, so each use checks it; the
    // end time is stamped and the machines are removed even then.
    if (ReservationServices* s = services()) s->tapNegotiatorThread();
}

// With an actual end of 1000 and a delay() of 300 the removal is due at 1300. The delay is added
// at each call and not stored with the entry, so a changed value also counts for reservations
// already waiting.
int64_t ReservationRemoveQueue::get_timestamp(Context* entry) {
    auto* r = dynamic_cast<Reservation*>(entry);
    return r ? r->actual_end_time + delay() : 0;
}

int ReservationRemoveQueue::process(Context* entry) {
    const char* const who = "ReservationRemoveQueue::process";
    auto* r = dynamic_cast<cmReservation*>(entry);
    if (!r) return 0;
    dprintfx(kRes, "RES: %s: Reservation %s has reached its remove time\n", who, r->id().c_str());
    Held held(r, who);
    {
        QueuesHeld queues(who);
        const bool out = dequeue(r);
        dprintfx(kRes, "RES: %s: Reservation %s has been removed from the queue(%s)\n", who,
                 r->id().c_str(), okText(out));
        // Reached whatever the reservation's state and whether or not the dequeue succeeded;
        // unlike the other queues, this one makes no check for an ended reservation, as that is
        // what it expects. The Queues lock is held during the call, and the reference in held
        // keeps r valid until after the unlock.
        removeReservationFromQueue(r);
    }
    ReservationMail::flush();
    return 0;
}
