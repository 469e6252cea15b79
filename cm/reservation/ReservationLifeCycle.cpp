// The life cycle of a reservation (cmReservation's members here): its state
// changes and what each does on the scheduler's view of the reserved
// machines, its set-up (the machines' readiness, the steps that would run
// into it preempted), the provisioning machines it takes off the server path,
// and its two mails.
#include <string>
#include <vector>

#include "cm/records/GroupRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationMail.h"
#include "cm/reservation/ReservationServices.h"
#include "cm/reservation/ReservationSetup.h"
#include "cm/reservation/cmReservation.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "mail/LocalMailer.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

namespace {

constexpr uint64_t kRes = dbg::RESERVATION;
constexpr uint64_t kStateTrace = dbg::RESERVATION | dbg::PARAMS;
constexpr uint64_t kPreemptTrace = dbg::RESERVATION | dbg::DISPATCH;
constexpr uint64_t kProvision = 0x10000;

// The text from ctime_r ends with a newline, which is why the setup mail puts no space or break
// after it. The fallback is a bare newline, so the layout holds on failure too.
std::string ctimeText(int64_t t) {
    char buf[64] = {0};
    time_t tt = static_cast<time_t>(t);
    if (!ctime_r(&tt, buf)) return "\n";
    return buf;
}

// May be null; the callers test it before use.
ReservationServices* services() { return ReservationServices::get(); }

}  // namespace

// ---------------------------------------------------------------- state

void cmReservation::uncount(const char* fn) {
    // The flag and the totals change under one write lock, so two calls cannot both find counted_
    // set. Occurrence records are passed over, and if the user or group record is missing, nothing
    // is subtracted and the flag stays set.
    writeLock(fn);
    // Taken away once: a reservation cancelled after it completed (or the
    // other way) is not subtracted twice.
    if (counted_ && !occurrence_record && owner_rec && group_rec) {
        --owner_rec->cur_total_reservations;
        --group_rec->cur_total_reservations;
        --cur_total_reservations;
        counted_ = false;
    }
    unlock(fn);
}

// Stores the new state first and then runs what follows from it. The lock is released in between
// because uncount and setupReservation take this record's lock themselves.
void cmReservation::setReservationStatus(int s) {
    const char* const fn = "void cmReservation::setReservationStatus(Reservation_State_t)";
    dprintfx(kStateTrace, "%s: %s (OLD) => %s (NEW)\n", fn, reservation_state(state),
             reservation_state(s));
    writeLock("void Reservation::setReservationStatus(Reservation_State_t)");
    state = s;
    unlock("void Reservation::setReservationStatus(Reservation_State_t)");
    ReservationServices* svc = services();
    switch (s) {
        case WAITING:
            break;
        case SETUP:
            // The machines' status changes before the set-up checks them and preempts steps.
            if (svc) svc->changeReservedMachineStatus(this, 1);
            setupReservation();
            break;
        case ACTIVE:
            if (svc) svc->changeReservedMachineStatus(this, 1);
            break;
        case ACTIVE_SHARED:
            // The flag is 0 here and in COMPLETE, against 1 in SETUP and ACTIVE.
            if (svc) svc->changeReservedMachineStatus(this, 0);
            break;
        case CANCEL:
            uncount(fn);
            // Cancelling leaves the machines to this one call; changeReservedMachineStatus is not
            // used for it.
            if (svc) svc->cancelReservation(this);
            break;
        case COMPLETE:
            uncount(fn);
            if (svc) svc->changeReservedMachineStatus(this, 0);
            break;
        default:
            // The value has already been stored by now; it is logged and nothing else follows.
            dprintfx(dbg::ALWAYS, "%s: unknown state (%d).\n", fn, s);
            break;
    }
}

// ---------------------------------------------------------------- set-up

void cmReservation::setupReservation() {
    // Checks every machine, then the invading steps, then the partition resources, without
    // stopping at the first problem, so that one mail can report them all. A problem does not
    // change the reservation's state.
    const char* const fn = "void cmReservation::setupReservation()";
    readLock(fn);
    // The names are copied so that this record's lock is not held while machines are locked below.
    const std::vector<string> names = reserved_nodes;
    unlock(fn);
    // Runs parallel to names: entry i is the result for names[i], and setupErrorMail pairs them
    // the same way.
    std::vector<int> availability(names.size(), res_availability::AVAILABLE);
    bool error = false;
    for (size_t i = 0; i < names.size(); ++i) {
        auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(names[i].c_str(), 1));
        if (!m) {
            // An unknown name is recorded and the loop goes on; there is no machine to lock or
            // release.
            availability[i] = res_availability::NOT_IN_MACHINE_LIST;
            error = true;
            continue;
        }
        dprintfx(dbg::LOCKING, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
        m->lockMachine(fn);
        dprintfx(dbg::LOCKING, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
        // Called under the machine's lock, which is released before the reference is given back.
        availability[i] = prepareForReservationUse(m);
        m->unlockMachine(fn);
        dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
        m->rel_ref(fn);
        if (availability[i] != res_availability::AVAILABLE) error = true;
    }
    // Runs even if a machine has already failed, so that steps in the way are still preempted on
    // the others.
    const string invading = preemptInvadingSteps();
    const string ks = checkKsResources();
    // Both texts are empty when there is nothing to report, so any content counts as a problem.
    if (!invading.empty() || !ks.empty()) error = true;
    dprintfx(kRes, "RES: %s: invading_steps = %s\n", fn, invading.c_str());
    dprintfx(kRes, "RES: %s: KS Availability = %s\n", fn, ks.c_str());
    if (!error) return;
    // The lock covers only these log lines. It must be gone before setupErrorMail, which takes it
    // again.
    readLock(fn);
    dprintfx(kRes, "RES: %s: One or more machines are not available for reservation %s.\n", fn,
             id().c_str());
    dprintfx(kRes,
             "RES: Sending email notification to Quernwright administrators and reservation "
             "owner.\n");
    unlock(fn);
    setupErrorMail(availability, invading, ks);
}

// Collects the overlapping steps under read locks, adds those on the starting list under the
// collection's write lock, then logs and preempts both groups. The answer holds the ids of running
// steps that overlap but may not be preempted, one per line, for the setup mail.
string cmReservation::preemptInvadingSteps() {
    const char* const fn = "string cmReservation::preemptInvadingSteps()";
    string invading;
    QwCluster* cluster = QwConfig::this_cluster;
    // With preemption switched off the answer is empty, so overlapping nonpreemptable steps are
    // not reported either.
    if (!cluster || !cluster->reservation_preemption()) return invading;
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    const int method = cluster->reservation_preempt_method();
    readLock(fn);
    const string rid = id();
    // Used only as the end time in the preemption log: a start of 10000 and a duration of 3600
    // give 13600.
    const int64_t until = start_time + duration;
    unlock(fn);

    // These lists are declared before the collection's write guard, so at return that guard is
    // released first and the containers are destroyed after it.
    std::vector<std::unique_ptr<ResourceUpdatingCMStepContainer>> running;
    std::vector<std::unique_ptr<ResourceUpdatingStartingCMStepContainer>> starting;
    // Kept in step with starting: entry i is the step of container i.
    std::vector<cmStep*> startingSteps;  // each with a reference

    {
        // Both guards end with this block. The collection's read lock has to be gone before the
        // same lock is taken for write further down.
        RecordState& records = RecordState::the();
        ReadGuard steps(records.global_steppath.lock(), "global_steppath");
        ReadGuard col(collection->lock(), "JobStartPreemptCollection");
        auto& p = records.global_steppath.path();
        BT_Path::NodePath walk(0, 5);
        for (cmStep* s = p.locate_first(walk); s; s = p.locate_next(walk)) {
            cmStep::readLock(s, fn, __LINE__);
            const int st = s->state();
            bool consider = st == Step::PENDING || st == Step::RUNNING;
            // A step that is starting or about to resume counts only if it is not already on the
            // list to be preempted; pending and running steps count without that check.
            if (st == Step::STARTING || st == Step::RESUME_PENDING)
                consider = collection->findToBePreemptedStep(s) ==
                           collection->toBePreemptedList().end();
            if (consider) {
                // Such a step is only reported. It goes into the text and never into the list that
                // is preempted.
                if (!s->preemptable()) {
                    if (overlapWith(s, this, 0)) {
                        invading += s->id() + "\n";
                        dprintfx(kRes, "RES: Nonpreemptable step %s overlaps with reservation %s.\n",
                                 s->id().c_str(), rid.c_str());
                    }
                } else if (overlapWith(s, this, 0)) {
                    dprintfx(kPreemptTrace, "RES: Step %s in state %s will be preempted.\n",
                             s->id().c_str(), Step::stateName(st));
                    // The last argument reduces the method to 0 or 1: a method of 3 is passed as
                    // 1.
                    running.push_back(std::make_unique<ResourceUpdatingCMStepContainer>(
                        s, 0, 0, method != 0 ? 1 : 0));
                }
            }
            cmStep::unlock(s, fn, __LINE__);
        }
    }

    // Held to the end of the method, since both loops below act on the collection's containers.
    WriteGuard col(collection->lock(), "JobStartPreemptCollection");
    for (StartingCMStepContainer* c : collection->startingList()) {
        cmStep* s = c->step;
        // An entry without a step is passed over.
        if (!s) continue;
        cmStep::readLock(s, fn, __LINE__);
        const bool take = s->preemptable() && overlapWith(s, this, 0);
        if (take) {
            // Holds the step through the preemption below, where its lock is released and taken
            // again; given back at the end of that loop.
            s->get_ref(fn);
            dprintfx(kPreemptTrace, "RES: Step %s on JobStartPreemptCollection will be preempted.\n",
                     s->id().c_str());
            starting.push_back(std::make_unique<ResourceUpdatingStartingCMStepContainer>(c, 0, 0));
            startingSteps.push_back(s);
        }
        cmStep::unlock(s, fn, __LINE__);
    }

    // Read once, so that all log records of this pass carry the same time.
    const int64_t now = Clock::now();
    for (auto& h : running) {
        cmStep* s = h->step();
        cmStep::writeLock(s, fn, __LINE__);
        // The log fields are filled and the record is generated under one write lock, so no other
        // writer can mix its values in.
        s->preemptLogName = rid;
        s->preemptLogStart = now;
        s->preemptLogEnd = until;
        s->preemptLogKind = 0;
        s->preemptLogCode = 0;
        s->generatePreemptionLog();
        cmStep::unlock(s, fn, __LINE__);
        // A step with no preempt-pending container has been logged by now, but preempt is not
        // called for it.
        PreemptPendingPosition victim = collection->getPreemptPendingCMStepContainer(s);
        if (victim != collection->preemptPendingSet().end()) {
            (*victim)->preemptMethod = method;
            (*victim)->preempt(rid.c_str());
        }
    }
    for (size_t i = 0; i < starting.size(); ++i) {
        cmStep* s = startingSteps[i];
        cmStep::writeLock(s, fn, __LINE__);
        s->preemptLogName = rid;
        s->preemptLogStart = now;
        s->preemptLogEnd = until;
        s->preemptLogKind = 0;
        // Steps from the starting list are logged with 2, the others above with 0.
        s->preemptLogCode = 2;
        s->generatePreemptionLog();
        cmStep::unlock(s, fn, __LINE__);
        // The step's lock is free during this call and the next. The virtual resources are raised
        // before the starting container is preempted.
        starting[i]->increaseVirtualResources();
        collection->preemptStartingCMStep(starting[i]->record());
        cmStep::writeLock(s, fn, __LINE__);
        s->startingPreempting = 0;
        // The state is read afresh under the new lock, because it may have changed while the step
        // was unlocked. Only an idle step has its virtual assignment undone.
        const bool idle = s->state() == Step::STATE_IDLE;
        if (idle)
            if (ReservationServices* svc = services()) svc->virtualUnassignStep(s);
        cmStep::unlock(s, fn, __LINE__);
        s->rel_ref(fn);
    }
    return invading;
}

void cmReservation::updateProvisionNode() {
    const char* const fn = "void cmReservation::updateProvisionNode()";
    readLock(fn);
    const bool provisioned = provisioning;
    unlock(fn);
    // A reservation that does not provision leaves the server path alone.
    if (!provisioned) return;
    std::vector<cmMachine*> shared;
    resnodespath.scan([&](cmMachine* m, void*, void*) {
        // The value 2 is what the messages below call share; other machines stay on the server
        // path.
        if (m->get_provision_node() == 2) {
            m->get_ref(fn);
            shared.push_back(m);
        }
    });
    MachineIndex& machines = MachineIndex::the();
    // The removal happens after the scan, on referenced machines, so the server path is not
    // changed from inside the walk. Calling this method again does no harm: a machine already gone
    // is just logged.
    for (cmMachine* m : shared) {
        // The server path's own lock ("serverpath") is taken by the removal.
        if (machines.serverpath.dequeue(m) == 1)
            dprintfx(kProvision,
                     "Deleting provision_node=share machine %s from server list, since this "
                     "machine has been used for provision.\n",
                     m->name().c_str());
        else
            dprintfx(kProvision,
                     "provision_node=share machine %s, was already deleted from server list.\n",
                     m->name().c_str());
        m->rel_ref(fn);
    }
}

// ---------------------------------------------------------------- mails

void cmReservation::setupErrorMail(const std::vector<int>& availability, const string& invading,
                                   const string& ks) {
    const char* const fn = "void cmReservation::setupErrorMail(SimpleVector<RESAvailability>&, string, string)";
    // Everything the mail needs from the record is copied under one lock, and the mail is composed
    // and posted without it.
    readLock(fn);
    const string rid = id();
    const string who = owner;
    const int64_t start = start_time;
    const std::vector<string> names = reserved_nodes;
    unlock(fn);
    std::unique_ptr<LocalMailer> mail = ReservationMail::compose(
        who.str(), qw_format("%s: 7452-800 Action Required for Reservation %s",
                             qw_program_name(), rid.c_str()));
    // Without a mailer the notice is dropped silently and the set-up goes on.
    if (!mail) return;
    mail->append(
        "%s: 7452-801\nReservation \"%s\" (owner=%s)\nis scheduled to start at %sand one or more "
        "reserved resources are not available for use.\n\nThe following machines are not "
        "available:\n\n",
        qw_program_name(), rid.c_str(), who.c_str(), ctimeText(start).c_str());
    // The names are read again from the record here, so the list may differ in length from the
    // results: 5 names with 4 results examine only the first 4.
    for (size_t i = 0; i < names.size() && i < availability.size(); ++i)
        if (availability[i] != res_availability::AVAILABLE)
            mail->append("   %s:\t%s\n", names[i].c_str(), res_availability::text(availability[i]));
    if (!ks.empty()) mail->appendText(ks.str());
    if (!invading.empty()) {
        mail->append("7452-813 The following nonpreemptable steps are running:\n\n");
        // Already one id per line, as preemptInvadingSteps built it, so it goes in unchanged.
        mail->appendText(invading.str());
    }
    // The mailer is handed over with the move and must not be used afterwards.
    ReservationMail::post(std::move(mail));
}

// Expects the reset to be done already: the earlier mode comes from the argument because the
// record holds only the new one.
void cmReservation::modeResetMail(int old_mode) {
    const char* const fn = "void cmReservation::modeResetMail(int)";
    readLock(fn);
    const string rid = id();
    const string who = owner;
    const string host = schedd_host;
    const int st = state;
    // Read together with the state, so that the mail shows a matching pair.
    const int now_mode = mode;
    unlock(fn);
    std::unique_ptr<LocalMailer> mail = ReservationMail::compose(
        who.str(),
        qw_format("%s: 7452-808 Mode Reset For Reservation %s", qw_program_name(), rid.c_str()));
    if (!mail) return;
    mail->append(
        "7452-809 Reservation %s was received from the\nSchedd on %s in state %s\nwith mode %s "
        "after a Central Manager restart.\nThe reservation's mode has been set to %s.\nThe mode "
        "can be restored to its previous value using the qwchres command.\n",
        rid.c_str(), host.c_str(), reservation_state(st), reservation_mode(old_mode).c_str(),
        reservation_mode(now_mode).c_str());
    ReservationMail::post(std::move(mail));
}

void cmReservation::reservationRemoveMail() {
    const char* const fn = "void Reservation::reservationRemoveMail()";
    // Only these copies go into the mail, so later changes to the record do not affect its text.
    readLock(fn);
    const string rid = id();
    const string who = owner;
    const string host = schedd_host;
    unlock(fn);
    std::unique_ptr<LocalMailer> mail = ReservationMail::compose(
        who.str(),
        qw_format("%s: Reservation %s Removed", qw_program_name(), rid.c_str()));
    if (!mail) return;
    mail->append(
        "Reservation %s of the Schedd on %s was removed by the Central Manager because it "
        "conflicts with another reservation.\n",
        rid.c_str(), host.c_str());
    ReservationMail::post(std::move(mail));
}
