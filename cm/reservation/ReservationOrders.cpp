/*
 * Builds the three orders to a schedd, queues them on that schedd's machine record and runs them.
 * A send function finds the schedd, makes the order and hands it to the machine's queue; later
 * do_command encodes the fields, ends the record and waits for the ack. Every way out of
 * do_command sets the status: 1 after a complete answer, 0 otherwise. While an order runs, its
 * reservation is read-locked only for the encoding, so writers do not wait for the schedd's reply.
 */
#include "cm/reservation/ReservationOrders.h"

#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "log/Log.h"
#include "model/Reservation.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;

// Orders of the central manager to a schedd carry 3 and 2 in the route
// word's variant fields.
void actionVariants(OutboundTransAction& t) {
    t.setUpperVariant(3);
    t.setLowerVariant(2);
}

// Reads the schedd's one-int answer and the rest of its record; false when
// either fails (ack stays -1 when the int did not come).
bool receiveAck(QwStream& s, int& ack) {
    s.decode();
    ack = -1;
    // A failed read skips skiprecord. An ack other than -1 in a failure log therefore means that
    // the int came and the rest of the record did not.
    return s.route(ack) && s.skiprecord();
}

// Queues t to the schedd of host; the order is released when it cannot be.
void queueToSchedd(const string& host, OutboundTransAction* t, const char* what, const string& id) {
    // The empty host is tested first, so get_machine is not asked for it; both failures come out
    // as null and share the log line below.
    Machine* m = host.empty() ? nullptr : Machine::get_machine(host.c_str());
    if (!m) {
        dprintfx(dbg::ALWAYS, "RES: %s: no schedd machine \"%s\" for %s; the order is not sent.\n",
                 what, host.c_str(), id.c_str());
        // No queue has taken the order, so taking and dropping one reference lets its count
        // destroy it; the destructor of a reservation order then gives back the reference it holds
        // on the reservation.
        t->get_ref(what);
        t->rel_ref(what);
        return;
    }
    m->queueSchedd(t);
    // Gives back the reference that get_machine returned the record with; without this each order
    // sent would leave one behind.
    m->rel_ref(what);
}

// The order's stream, set to encode, with the reservation read-locked for
// fn; null (the order failed) when there is no stream or no reservation.
QwStream* openOrder(OutboundTransAction& t, QwStream* s, Reservation* r, const char* fn) {
    // Both are tested before the lock is taken. After a null the caller can return at once; after
    // a stream it must unlock the reservation with the same fn on every path.
    if (!s || !r) {
        t.setStatus(0);
        return nullptr;
    }
    s->encode();
    r->readLock(fn);
    return s;
}

// Copies the host and gives up the lock before returning, so this lock does not overlap the one
// taken in RemoveReservationOutboundTransaction's constructor, whichever argument of queueToSchedd
// is evaluated first.
string scheddHostOf(Reservation* r, const char* fn) {
    r->readLock(fn);
    string host = r->schedd_host;
    r->unlock(fn);
    return host;
}

}  // namespace

// ---------------------------------------------------------------- 124

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation* r)
    : OutboundTransAction(AllCommands::ChangeReservation, SOCKET_STREAM), reservation_(r) {
    actionVariants(*this);
    // A null reservation is accepted here and fails the order later, in openOrder. Otherwise the
    // reference keeps the object alive while the order waits in the machine's queue.
    if (reservation_)
        reservation_->get_ref(
            "ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction("
            "cmReservation*)");
}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() {
    if (reservation_)
        reservation_->rel_ref(
            "virtual "
            "ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction()");
}

void ChangeReservationOutboundTransaction::do_command() {
    const char* const fn = "virtual void ChangeReservationOutboundTransaction::do_command()";
    QwStream* s = openOrder(*this, stream(), reservation_, fn);
    if (!s) return;
    dprintfx(kRes,
             "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of "
             "reservation %s to Schedd.\n",
             reservation_->id().c_str());
    // The result is kept so that one unlock serves success and failure alike, ahead of endofrecord
    // and the wait for the ack.
    const int routed = reservation_->route(*s);
    reservation_->unlock(fn);
    if (!routed) {
        dprintfx(dbg::ALWAYS,
                 "RES: ChangeReservationOutboundTransaction::do_command failed to send the "
                 "Reservation object to Schedd.\n");
        setStatus(0);
        return;
    }
    if (!s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS,
                 "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
        setStatus(0);
        return;
    }
    int ack = -1;
    const bool ok = receiveAck(*s, ack);
    if (!ok)
        dprintfx(dbg::ALWAYS,
                 "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack "
                 "from Schedd. ack=%d.\n",
                 ack);
    setStatus(ok ? 1 : 0);
}

// ---------------------------------------------------------------- 125

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation* r)
    : OutboundTransAction(AllCommands::RemoveReservation, SOCKET_STREAM), reservation_(r) {
    const char* const fn =
        "RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation*)";
    actionVariants(*this);
    if (!reservation_) return;
    reservation_->get_ref(fn);
    // The occurrences that ended are those of now: the removal queue may
    // forget them before the order goes.
    reservation_->readLock(fn);
    // A copy, not a look at the live list: if it is {4} now and emptied before the order runs, the
    // schedd is still sent 4.
    history_ = reservation_->HistoryPendingOccurrences;
    reservation_->unlock(fn);
}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() {
    if (reservation_)
        reservation_->rel_ref(
            "virtual "
            "RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction()");
}

void RemoveReservationOutboundTransaction::do_command() {
    const char* const fn = "virtual void RemoveReservationOutboundTransaction::do_command()";
    QwStream* s = openOrder(*this, stream(), reservation_, fn);
    if (!s) return;
    dprintfx(kRes, "RES: %s: send reservation_id %s to Schedd.\n", fn, reservation_->id().c_str());
    string id = reservation_->id();
    // The end travels as 32 bits, as the schedd reads it.
    int end = i64toi32(reservation_->actual_end_time);
    int type = reservation_->reservation_type;
    // The history is copied into a Vector because that is the type that can route itself onto the
    // stream. An empty history is still routed, so the record has the same fields in every case.
    Vector<int> history(0, 5);
    for (int n : history_) history.insert(n);
    // The chain stops at the first field that fails and keeps its message, whose one %s takes fn
    // below. The sequence id, end, type, history is the record's layout, so reordering it here
    // needs the same change in the schedd.
    const char* failed = nullptr;
    if (!s->route(id))
        failed = "RES: %s: failed to send the reservation_id to Schedd.\n";
    else if (!s->route(end))
        failed = "RES: %s: failed to send the actual end time to Schedd.\n";
    else if (!s->route(type))
        failed = "RES: %s: failed to send the reservation type to Schedd.\n";
    else if (!history.route(*s))
        failed = "RES: %s: failed to send the reservation HistoryPendingOccurrences to Schedd.\n";
    reservation_->unlock(fn);
    if (failed) {
        dprintfx(dbg::ALWAYS, failed, fn);
        setStatus(0);
        return;
    }
    if (!s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "RES: %s: Error routing endofrecord.\n", fn);
        setStatus(0);
        return;
    }
    int ack = -1;
    const bool ok = receiveAck(*s, ack);
    if (!ok) dprintfx(dbg::ALWAYS, "RES: %s: Error receiving ack from Schedd.\n", fn);
    setStatus(ok ? 1 : 0);
}

// ---------------------------------------------------------------- 126

JobBindOutboundTransaction::JobBindOutboundTransaction(const string& stepId,
                                                       const string& reservationId, int method)
    : OutboundTransAction(AllCommands::JobBind, SOCKET_STREAM),
      stepId_(stepId),
      reservationId_(reservationId),
      method_(method) {
    actionVariants(*this);
}

void JobBindOutboundTransaction::do_command() {
    const char* const fn = "JobBindOutboundTransaction::do_command";
    // No lock and no openOrder here: the order owns copies of both ids and the method, so it sends
    // the binding as it was when the order was made, even if the step changes while the order
    // waits.
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    dprintfx(kRes, "RES: %s: step %s: Update Schedd with reservation_id=%s.\n", fn, stepId_.c_str(),
             reservationId_.c_str());
    s->encode();
    // The end of the record is a link of this chain too, so failed names the stage reached. If the
    // reservation id does not go out, the method is not tried and the log says "reservation_id".
    const char* failed = nullptr;
    if (!s->route(stepId_))
        failed = "stepid";
    else if (!s->route(reservationId_))
        failed = "reservation_id";
    else if (!s->route(method_))
        failed = "step reservation_binding_method";
    else if (!s->endofrecord(1))
        failed = "endofrecord";
    if (failed) {
        dprintfx(dbg::ALWAYS, "RES: %s: Error routing %s.\n", fn, failed);
        setStatus(0);
        return;
    }
    int ack = -1;
    setStatus(receiveAck(*s, ack) ? 1 : 0);
    if (!status())
        dprintfx(dbg::ALWAYS, "RES: %s: Error receiving ack from Schedd. ack=%d.\n", fn, ack);
}

// ---------------------------------------------------------------- sending

void sendReservationData(cmReservation* r) {
    const char* const fn = "void sendReservationData(cmReservation*)";
    if (!r) return;
    queueToSchedd(scheddHostOf(r, fn), new ChangeReservationOutboundTransaction(r), fn, r->id());
}

void sendReservationRemoveOrder(Reservation* r) {
    const char* const fn = "void sendReservationRemoveOrder(Reservation*)";
    if (!r) return;
    queueToSchedd(scheddHostOf(r, fn), new RemoveReservationOutboundTransaction(r), fn, r->id());
}

void sendJobBindInfo(cmStep* step) {
    const char* const fn = "void sendJobBindInfo(cmStep*)";
    if (!step) return;
    auto* t = new JobBindOutboundTransaction(step->id(), step->reservationId(),
                                             step->reservationBinding());
    // The step's own machine pointer is preferred and only borrowed, so no reference is given back
    // as in queueToSchedd. Without it the job's host name is looked up; a missing job yields an
    // empty host, for which the order is logged and released.
    if (cmMachine* schedd = step->scheddMachine) {
        schedd->queueSchedd(t);
        return;
    }
    cmJob* job = step->job();
    queueToSchedd(job ? job->scheddHost() : string(), t, fn, step->id());
}
