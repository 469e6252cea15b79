/*
 * Binds steps to a reservation or unbinds them, answering the requester before any step is
 * changed. do_command decodes the request, has checkReservation look up and test the reservation
 * of a bind, and then selects steps through check_step. With the Queues lock held, process_step
 * rebinds each remaining step. The reservation's locks are not kept between these stages, so
 * do_command reads its state again before acting. The members filled from the request must be set
 * before the selection, since check_step depends on them.
 */
#include "cm/commands/JobBindInboundTransaction.h"

#include "api/ReservationParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/commands/ReservationRequests.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/ReservationSteps.h"
#include "cm/reservation/cmReservation.h"
#include "log/Log.h"
#include "stream/QwStream.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
constexpr uint64_t kIndex = 0x104000000ULL;
const char* const kLabel = "RES: JobBindInboundTransaction::do_command";

const char* rcName(int code) {
    return reservation_rc::name(code);
}

}  // namespace

JobBindInboundTransaction::~JobBindInboundTransaction() {
    // The reference is given back here alone, so checkReservation and do_command can return early
    // at any point without releasing it. It is null for an unbind and for a bind whose reservation
    // was not found.
    if (reservation)
        reservation->rel_ref("virtual JobBindInboundTransaction::~JobBindInboundTransaction()");
    if (CommandServices* s = CommandServices::installed()) s->tapNegotiatorThread();
}

// Called for binds only. On success reservation is set and bindingMethod is no longer UNSET;
// check_step and process_step count on both.
int JobBindInboundTransaction::checkReservation() {
    const auto cut = cut_occurrence_id(reservationId);
    // -1 means that the request named no occurrence, and both occurrence tests below let it pass.
    const int occurrence = cut.second;
    dprintfx(kRes, "RES: JobBindCmd: Bind Request to Reservation %s\n", reservationId.c_str());
    if (reservationId.empty()) return reservation_rc::NO_SUCH_RESERVATION;
    string key = reservationId;
    reservation = ReservationState::the().global_reservation_path.find_r(&key);
    if (!reservation) {
        dprintfx(kRes, "RES: JobBindCmd: %s: Reservation %s does not exist.\n",
                 rcName(reservation_rc::NO_SUCH_RESERVATION), reservationId.c_str());
        return reservation_rc::NO_SUCH_RESERVATION;
    }
    const char* const fn = "JobBindInboundTransaction::checkReservation";
    // Everything the tests need is copied under one read lock, so the values belong together and
    // the logging below runs without the lock.
    reservation->readLock(fn);
    const bool recurring = reservation->reservation_type == Reservation::RECURRING;
    const Reservation* first = reservation->firstOccurrence();
    // The first remaining occurrence counts as the current one; without any, the reservation's own
    // number is used.
    const int current = first ? first->occurrence_id : reservation->occurrence_id;
    const int state = reservation->state;
    const int mode = reservation->mode;
    const bool allowed = reservation->canUse(bindRequester);
    reservation->unlock(fn);
    // With current at 3, a request for occurrence 2 is refused as passed, while 3 or 5 goes on. No
    // upper limit is tested here.
    if (occurrence != -1 && occurrence < current) {
        dprintfx(kRes, "RES: JobBindCmd: %s: Reservation %s has passed, current occurrence is %d \n",
                 rcName(reservation_rc::NO_SUCH_RESERVATION), reservationId.c_str(), current);
        return reservation_rc::NO_SUCH_RESERVATION;
    }
    if (occurrence != -1 && !recurring) {
        dprintfx(kRes, "RES: JobBindCmd: %s: Reservation %s is not recurring reservation. \n",
                 rcName(reservation_rc::NO_SUCH_RESERVATION), reservation->id().c_str());
        return reservation_rc::NO_SUCH_RESERVATION;
    }
    // Tested before the permission, so a requester who may not use the reservation still gets this
    // code once it has ended.
    if (state == Reservation::CANCEL || state == Reservation::COMPLETE) {
        dprintfx(kRes, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n",
                 rcName(reservation_rc::CANCELED_OR_COMPLETE), reservationId.c_str(),
                 reservation_state(state));
        return reservation_rc::CANCELED_OR_COMPLETE;
    }
    if (!requesterIsAdmin && !allowed) {
        dprintfx(dbg::ALWAYS,
                 "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
                 rcName(reservation_rc::NO_PERMISSION), bindRequester.c_str(),
                 reservationId.c_str());
        return reservation_rc::NO_PERMISSION;
    }
    // A request that names no method takes the reservation's own: FIRM if its mode has BIND_FIRM,
    // otherwise SOFT. This has to be settled before the selection, because check_step compares the
    // method with the step's present binding and refuses SOFT for recurring steps.
    if (bindingMethod == QwBindParms::UNSET)
        bindingMethod = (mode & Reservation::BIND_FIRM) ? QwBindParms::FIRM : QwBindParms::SOFT;
    return 0;
}

void JobBindInboundTransaction::do_command() {
    dprintfx(0x100020000ULL, "RES: Got JobBindCmd from API\n");
    dprintfx(dbg::TIMER, "@@@ JobBind\n");
    // Tested before the request is decoded, so under another scheduler this code is the answer
    // whatever the request holds.
    if (!schedulerIs(scheduler_type::BACKFILL)) {
        dprintfx(dbg::ALWAYS,
                 "RES: JobBindCmd: %s: Advance Reservation does not support the %s scheduler.\n",
                 rcName(reservation_rc::NOT_BACKFILL),
                 schedulerIs(scheduler_type::API) ? "API" : "HOLD_AND_DEFER");
        reply(reservation_rc::NOT_BACKFILL);
        return;
    }
    Parms<QwBindParms> parms = decodeParms<QwBindParms>();
    // The order matters: the null test comes first because the later operands dereference parms. A
    // list whose size boundedList turns down gets the same answer as a request that could not be
    // decoded.
    if (!parms || !initialize_for_usercommand(parms.get()) ||
        !ReservationRequest::boundedList("JobBindCmd", "job list", parms->jobs.size()) ||
        !ReservationRequest::boundedList("JobBindCmd", "step list", parms->steps.size())) {
        dprintfx(dbg::ALWAYS, "RES: %s: Error found processing JobBindCmd command.\n",
                 rcName(reservation_rc::REQUEST_NOT_RECEIVED));
        reply(reservation_rc::REQUEST_NOT_RECEIVED);
        return;
    }
    jobList = parms->jobs;
    stepList = parms->steps;
    bindRequester = requesterName;
    requesterIsAdmin = requesterIsAdministrator() ? 1 : 0;
    securityId = stream_ ? string(stream_->getIdentity().c_str()) : string();
    dprintfx(kRes, "RES: JobBindCmd: requestor=%s, isQWadmin=%d, securityId=%s\n",
             bindRequester.c_str(), requesterIsAdmin, securityId.c_str());
    reservationId = parms->reservation_id;
    unbind = parms->unbind;
    bindingMethod = parms->binding_method;
    // An unbind skips checkReservation, so reservation stays null. The id in the request is not
    // compared with the step's: a step is released from whichever reservation it is bound to.
    if (unbind) {
        dprintfx(kRes, "RES: JobBindCmd: Unbind Request\n");
    } else if (const int rc = checkReservation(); rc != 0) {
        reply(rc);
        return;
    }
    Vector<cmStep*> steps(0, 5);
    if (jobList.size() > 0) scan_cmdjoblist(&steps);
    if (stepList.size() > 0) scan_cmdsteplist(&steps);
    // A step named both by its job and by itself would be selected twice. The permitted and
    // refused counters may count it twice as well, which does no harm because they are only
    // compared with 0.
    drop_duplicates(&steps);
    // Only other users' steps: the requester is told, as the log says.
    if (permittedSteps == 0 && refusedSteps > 0) {
        dprintfx(dbg::ALWAYS, "RES: JobBindCmd: %s: %s may bind or unbind none of the steps.\n",
                 rcName(reservation_rc::NO_PERMISSION), bindRequester.c_str());
        reply(reservation_rc::NO_PERMISSION);
        return;
    }
    // A request that would change no step says so rather than "sent".
    if (steps.size() == 0) {
        // stepFound is set as soon as check_step sees a step. A request for an already bound step
        // therefore gets NOTHING_TO_CHANGE, and one whose names match nothing gets NO_SUCH_STEP.
        const int rc = stepFound ? reservation_rc::NOTHING_TO_CHANGE : reservation_rc::NO_SUCH_STEP;
        dprintfx(dbg::ALWAYS, "RES: JobBindCmd: %s: no step of the request is %s.\n", rcName(rc),
                 unbind ? "unbound" : "bound");
        reply(rc);
        return;
    }
    // Sent before waiting for the Queues lock. 0 says that the request was accepted with at least
    // one step to work on; what happens afterwards goes to the log alone.
    reply(0);
    lockQueues(kLabel);
    // The reservation was unlocked after checkReservation and may have been cancelled or completed
    // since, so its state is read afresh. The WAITING default stands for an unbind, which has no
    // reservation to read.
    int state = Reservation::WAITING;
    if (reservation) {
        reservation->readLock(kLabel);
        state = reservation->state;
        reservation->unlock(kLabel);
    }
    if (unbind || (state != Reservation::CANCEL && state != Reservation::COMPLETE)) {
        check_for_coschedule_steps(&steps);
        check_for_recurring_steps(&steps);
        process_step_list(&steps);
    } else {
        dprintfx(kIndex,
                 "RES: JobBindInboundTransaction::do_command: Reservation %s is in %s state. The "
                 "bind request is ignored.\n",
                 reservationId.c_str(), reservation_state(state));
        // On this path the steps never reach process_step_list, so the references held through the
        // list are dropped here.
        release_refs(&steps);
    }
    unlockQueues(kLabel);
    steps.clear();
}

// Returns 1 to take the step and 0 to leave it. After the permission test each refusal only clears
// accepted, so the unlock at the end is always reached, and the later tests are skipped once one
// has failed.
int JobBindInboundTransaction::check_step(cmStep* step) {
    const char* const fn = "virtual int JobBindInboundTransaction::check_step(cmStep*)";
    stepFound = 1;
    if (!requesterIsAdmin && check_permission(bindRequester, step) == REFUSED) {
        dprintfx(dbg::ALWAYS, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n",
                 bindRequester.c_str(), step->id().c_str());
        ++refusedSteps;
        return 0;
    }
    // Counted before the step's condition is tested. If the requester's only step is already bound
    // as asked, this is 1, and the answer is NOTHING_TO_CHANGE rather than NO_PERMISSION.
    ++permittedSteps;
    cmStep::readLock(step, fn, __LINE__);
    int accepted = 1;
    if (!unbind) {
        // Required for a bind only. A step that is not idle-like can still be unbound, unless it
        // is completed or removed, which is tested further down.
        if (!step->isIdleLike()) {
            dprintfx(dbg::ALWAYS,
                     "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind "
                     "request is ignored.\n",
                     step->id().c_str(), Step::stateName(step->state()));
            accepted = 0;
        } else if (step->reservationId() == reservationId &&
                   step->reservationBinding() == bindingMethod) {
            // Both the reservation and the method must match for this refusal. A step softly bound
            // to the same reservation passes when FIRM is asked for, and is bound again with the
            // new method.
            dprintfx(dbg::ALWAYS,
                     "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is "
                     "ignored.\n",
                     step->id().c_str(), reservationId.c_str());
            accepted = 0;
        } else if (step->recurring() && bindingMethod == QwBindParms::SOFT) {
            // Applies equally when SOFT was not asked for but came from the reservation's mode in
            // checkReservation.
            dprintfx(dbg::ALWAYS,
                     "RES: JobBindCmd: step %s is recurring step, can NOT soft binding to "
                     "reservation %s. Bind request is ignored.\n",
                     step->id().c_str(), reservationId.c_str());
            accepted = 0;
        }
    } else if (step->requestedReservationId().empty() && step->reservationId().empty()) {
        // Both ids must be empty. A step that has so far only requested a reservation still has
        // something to undo, so its unbind is accepted.
        dprintfx(dbg::ALWAYS,
                 "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is "
                 "ignored.\n",
                 step->id().c_str());
        accepted = 0;
    }
    // Holds for binds and unbinds alike.
    if (accepted && step->scaleAcross()) {
        dprintfx(dbg::ALWAYS,
                 "RES: JobBindCmd: Reservation binding is not supported for scale-across step "
                 "%s.\n",
                 step->id().c_str());
        accepted = 0;
    }
    // Step and reservation must agree: a KS step needs a reservation with a KS partition, and any
    // other step needs one without. The reservation's read lock is taken while the step's is held,
    // and kept just long enough to read the partition.
    if (accepted && !unbind && reservation) {
        reservation->readLock(fn);
        const bool ks = reservation->ksPartition() != nullptr;
        reservation->unlock(fn);
        const bool ksStep = step->jobType() == Step::JOB_KESTRANE;
        if (ksStep && !ks) {
            dprintfx(kRes,
                     "RES: JobBindCmd: Not binding KS step %s to non-KS reservation %s. Bind "
                     "request is ignored.\n",
                     step->id().c_str(), reservationId.c_str());
            accepted = 0;
        } else if (!ksStep && ks) {
            dprintfx(kRes,
                     "RES: JobBindCmd: Not binding non-KS step %s to KS reservation %s. Bind "
                     "request is ignored.\n",
                     step->id().c_str(), reservationId.c_str());
            accepted = 0;
        }
    }
    if (accepted && unbind && completedOrRemoved(step)) {
        dprintfx(dbg::ALWAYS, "RES: JobBindCmd: step %s is completed or removed\n",
                 step->id().c_str());
        accepted = 0;
    }
    cmStep::unlock(step, fn, __LINE__);
    return accepted;
}

void JobBindInboundTransaction::process_step(cmStep* step) {
    const char* const fn = "virtual void JobBindInboundTransaction::process_step(cmStep*)";
    dprintfx(kRes, "RES: JobBindCmd: step %s\n", step->id().c_str());
    cmStep::writeLock(step, fn, __LINE__);
    step->vectorMapStale = 1;
    // The step leaves its queues before its binding changes and enters them after, all under one
    // write lock, so it is never filed under a half-changed binding.
    leaveQueues(step);
    step->clearMessages();
    // Runs for a bind too: the old binding is removed first, so a step moving from one reservation
    // to another does not keep parts of both.
    unbind_step(step);
    if (!unbind) {
        step->setReservationId(reservationId);
        // Any other method value in the request is not stored; the step then keeps the binding
        // method that unbind_step left.
        if (bindingMethod == QwBindParms::FIRM || bindingMethod == QwBindParms::SOFT)
            step->setReservationBinding(bindingMethod);
    }
    enterQueues(step);
    showQueues(step, "RES: Queues after JobBindInboundTransaction::do_command:");
    // Comes after enterQueues, because filing the step again is what completes the bind; the
    // schedd is told of the finished change, not of a step between queues.
    sendJobBindInfo(step);
    cmStep::unlock(step, fn, __LINE__);
}
