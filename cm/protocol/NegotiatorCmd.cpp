// The schedd's job reports: how the listener reads and checks each one, and
// how the dispatch thread applies it (do_work); the orders JobNotRun and
// JobFlags.
#include "cm/protocol/NegotiatorCmd.h"

#include <ctime>
#include <vector>

#include "cm/protocol/Admission.h"
#include "cm/protocol/ProtocolServices.h"
#include "cm/queues/PendingWork.h"
#include "cm/queues/QueueState.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/RejectedStepMach.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/DispatchState.h"
#include "cm/sched/Scheduler.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "thread/Thread.h"

namespace {

constexpr uint64_t kBanner = dbg::TIMER;  // 0x20000000000, the "@@@ " lines
constexpr uint64_t kReport = dbg::PARAMS;
constexpr uint64_t kReject = 0x4000;
constexpr uint64_t kQueueDump = 0x4000000;

// The daemon's services while it lives (null before and after: a
// handler may end after a test's daemon went).
ProtocolServices* daemon() {
    return ProtocolServices::installed();
}

// The daemon's parts the reports change.
struct Parts {
    // The references are bound when a do_work creates its Parts, so each report works on the one
    // shared set of queues, flags and scheduler and owns none of it.
    QueueState& queues = QueueState::the();
    PendingWork& pending = PendingWork::the();
    DispatchState& dispatch = DispatchState::the();
};

bool isOneOf(int state, std::initializer_list<int> states) {
    for (int s : states)
        if (s == state) return true;
    return false;
}

// The states in which a step counts as active for the reports.
bool active(int state) {
    // REMOVE_PENDING is left out. A rejection or vacate of a step that is being removed is
    // therefore refused, while JobCompletedCommand::do_work lists its states itself because it
    // accepts that one as well.
    return isOneOf(state, {Step::PENDING, Step::STARTING, Step::RUNNING, Step::VACATE_PENDING,
                           Step::PREEMPTED, Step::PREEMPT_PENDING, Step::RESUME_PENDING});
}

// This cluster takes scale-across pieces of the main cluster's steps.
bool scaleAcrossLocal() {
    QwCluster* c = QwConfig::this_cluster;
    if (!c || !c->multicluster()) return false;
    // getMCluster hands over a reference. The flags are copied out first, so the reference can be
    // released before they are tested and no return path has to remember it.
    QwMCluster* own = QwMCluster::getMCluster();
    if (!own) return false;
    int flags = own->flags();
    own->rel_ref("scaleAcrossLocal");
    return (flags & QwMCluster::MAIN) == 0 && (flags & QwMCluster::LOCAL) != 0;
}

// This cluster is the scale-across main cluster.
bool scaleAcrossMain() {
    // The test for an empty main cluster name matters: without it, a cluster with neither name
    // configured would compare two empty strings as equal and take itself for the main cluster.
    QwCluster* c = QwConfig::this_cluster;
    return c && c->multicluster() && !c->main_cluster().empty() &&
           c->main_cluster() == c->local_cluster();
}

// A vacated step that this cluster's kind of scale-across handling follows
// even when it is Idle.
bool vacateScaleAcross(cmStep* step) {
    // JobVacatedCommand asks this both when the report is read and again when it is applied, each
    // time before it locks the step. The answer widens the accepted states by Idle.
    if (scaleAcrossLocal() && step->stepVars().flag(StepVars::FROM_OTHER_CLUSTER)) return true;
    return scaleAcrossMain() && step->scaleAcross();
}

// The dump of a step's queues around a change, when its category is on.
void dumpQueues(cmStep* step, const char* before) {
    // The category is tested first, so that show_queues is not run when its output would be thrown
    // away.
    if (!Printer::defPrinter().shows(kQueueDump)) return;
    dprintfx(kQueueDump, "\n");
    dprintfx(kQueueDump, "%s", before);
    if (daemon()) daemon()->show_queues(step);
    dprintfx(kQueueDump, "\n");
}

// ---- the common ending of the reports that end a step's run

void commonEnding(cmStep* step, Step::state_code newState, void (*beforeState)(cmStep*) = nullptr) {
    QueueState& queues = QueueState::the();
    PendingWork& pending = PendingWork::the();
    DispatchState& dispatch = DispatchState::the();
    // The caller holds the step's write lock. The step leaves its queues under its old state and
    // enters them again under the new one; changing the state while it is still filed would leave
    // it in a queue that no longer matches.
    queues.dequeue_step(step);
    // The hook runs between the two queue changes, with the step still in its old state. A
    // rejection is filed here, a vacate is marked and a removal is given its completion time, so
    // that all of it is in place when the step is queued again.
    if (beforeState) beforeState(step);
    step->state(newState);
    if (dispatch.scheduler) dispatch.scheduler->manage_wallclockqueue(step);
    if (step->hasFlag(Step::IMMEDIATE)) {
        // locate answers a negative index when the step is not on the list, which is no error: the
        // flag says only that the step is immediate, not that it is still listed.
        int at = pending.immediate_steps_list.locate(step);
        if (at >= 0) pending.immediate_steps_list.remove(at);
    }
    if (schedulerIs(scheduler_type::BACKFILL)) {
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        // The position answered before the step is queued again is handed to the second handler
        // afterwards. The three calls belong together in this order, and only the backfill
        // scheduler keeps the collection informed.
        JobStartPreemptCollection::Position at = c->terminateSuccessEventHandler(step);
        queues.enqueue_step(step);
        c->postTerminateSuccessEventHandler(step, at);
    } else {
        queues.enqueue_step(step);
    }
    step->dispatched(0);
    // Set last, when the step is already filed under its new state, because whoever finds the flag
    // set may start on the pending work.
    pending.pending_work = 1;
}

// The limits that held steps back may let one more in now that a step runs.
void recheckQueuedLimits(cmStep* step) {
    const uint64_t M = kQueueDump;
    // Only a user marked as being at the limit is looked at again, and the held steps are gone
    // through only if there is room now.
    if (UserRec* u = step->userRec; u && u->atMaxQueued()) {
        int idle = u->idleSteps();
        dprintfx(M,
                 "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, "
                 "(%d max).\n",
                 1, u->name, 1, u->steps_queued, u->max_steps_queued, u->dependent_steps_queued,
                 idle, u->max_steps_idle);
        // A negative maximum means no limit, and both limits must leave room. With
        // max_steps_queued 3, max_steps_idle -1 and 2 steps queued, 2 < 3 holds and the held steps
        // are checked; with 3 queued, 3 < 3 fails and nothing happens.
        if ((u->max_steps_queued < 0 || u->steps_queued < u->max_steps_queued) &&
            (u->max_steps_idle < 0 || idle < u->max_steps_idle))
            u->check_maxqueued_user();
    }
    // The same test with the group's own counts. It does not depend on the outcome for the user,
    // since a step can be held back by either.
    if (GroupRec* g = step->groupRec; g && g->atMaxQueued()) {
        int idle = g->idleSteps();
        dprintfx(M,
                 "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle "
                 "(%d max).\n",
                 1, g->name, 1, g->steps_queued, g->max_steps_queued, g->dependent_steps_queued,
                 idle, g->max_steps_idle);
        if ((g->max_steps_queued < 0 || g->steps_queued < g->max_steps_queued) &&
            (g->max_steps_idle < 0 || idle < g->max_steps_idle))
            g->check_maxqueued_group();
    }
    // The class record makes the comparison itself in test_maxqueued, so only its answer is used
    // here.
    if (AuxClassRec* a = step->classUserRec; a && a->at_max_queued) {
        if (a->test_maxqueued(1)) a->check_maxqueued();
    }
}

// A JobRejected report: the machine that refused the step waits in the
// reject queue for the reject-defer interval before it is tried again.
void fileRejection(cmStep* step) {
    const char* const fn = "static void JobRejectedCommand::do_work(cmStep*)";
    QueueState& queues = QueueState::the();
    // Runs as commonEnding's hook, under the step's write lock. Without a machine name there is
    // nothing to file, and under the external scheduler the reject queue is not used.
    if (schedulerIs(scheduler_type::API) || step->rejectingMachine.empty()) return;
    string name = step->rejectingMachine;
    // A step without a machine array counts as having no machines, whatever runMachCount says;
    // this keeps the loop and run_mach[0] off a null pointer.
    const int assigned = step->run_mach ? step->runMachCount : 0;
    cmMachine* first = assigned > 0 ? step->run_mach[0] : nullptr;
    bool listed = false;
    for (int i = 0; i < assigned; ++i)
        if (step->run_mach[i] && step->run_mach[i]->name() == name) listed = true;
    if (!listed) {
        dprintfx(dbg::ALWAYS,
                 "Cannot find cm_machine for rejecting machine %s in list of assigned machines for "
                 "step %s\n",
                 name.c_str(), step->id().c_str());
        // A one-node step can only have been refused by its first machine;
        // a step without machines names none.
        if (step->nodeCount() == 1 && first) name = first->name();
    }
    // The lookup gives a reference that the last line of the function releases. The fallback below
    // takes one of its own for the same reason, so that the release balances on both ways.
    cmMachine* machine = dynamic_cast<cmMachine*>(Machine::find_machine(name.c_str(), 1));
    if (!machine) {
        dprintfx(dbg::ALWAYS, "Cannot find cm_machine for rejecting machine %s\n", name.c_str());
        // An unknown machine can be replaced only when there is no doubt which one is meant. A
        // step with one assigned machine falls back to it; with two, either could have refused, so
        // nothing is filed.
        if (assigned != 1 || !first) return;
        machine = first;
        machine->get_ref(fn);
    }
    dprintfx(kReject, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n",
             step->id().c_str(), machine->name().c_str());
    // The reject queue keeps the record; the step's list only points to it.
    auto* record = new RejectedStepMach(step, machine);
    // The record goes on the step's list only after the queue has accepted it. The other way
    // round, a refused duplicate would leave the step pointing to a record that is about to go.
    if (queues.reject_queue.enqueue(record)) {
        step->rejectedMachines.insert_first(record);
    } else {
        // Two rejections of one step by one machine within the interval:
        // the first still stands, so this one changes nothing.
        dprintfx(dbg::ALWAYS,
                 "Job %s for machine %s already in reject queue; the repeated rejection is "
                 "ignored.\n",
                 step->id().c_str(), machine->name().c_str());
        // No one holds the refused record yet. Taking one reference and giving it back lets the
        // reference count dispose of it.
        record->get_ref(fn);
        record->rel_ref(fn);
    }
    machine->rel_ref(fn);
}

// The vacate's hook for commonEnding: the mark is set before the step turns Idle and is queued
// again.
void markIdleReshape(cmStep* step) {
    step->vacated = 1;
}

// The removal's hook for commonEnding. A completion time that is already set is kept, so a step
// which got one earlier does not have its end moved to the moment of this report.
void stampRemoval(cmStep* step) {
    if (step->completionTime() == 0) step->setCompletionTime(Clock::now());
}

}  // namespace

// Formats a dispatch time for the log lines that compare two of them. Zero, the value of a step
// that is not dispatched, becomes UNKNOWN; a time that cannot be converted or formatted is printed
// as its plain number, so that the log still shows what was compared.
string dispatch_time_text(int64_t t) {
    if (t == 0) return string("UNKNOWN");
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    char buf[64] = {};
    // localtime_r fills the caller's own structure, where localtime would share one buffer between
    // the threads. strftime answers 0 when the text does not fit, and buf must not be used then.
    if (!localtime_r(&tt, &tm) || strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm) == 0)
        return string::format("%lld", static_cast<long long>(t));
    return string(buf);
}

// ================================================================ base

InboundScheddTransAction::InboundScheddTransAction(QwStream* stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

InboundScheddTransAction::~InboundScheddTransAction() {
    // The tap at the end of the transaction makes the negotiator thread look at what this report
    // left for it. The daemon may already be gone when a late handler ends, hence the test.
    if (ProtocolServices* d = daemon()) d->tapNegotiatorThread();
    jobs_.clear();
}

// Null when the transaction has no machine, and also when its machine is not a cmMachine; callers
// must test the result unless they know better.
cmMachine* InboundScheddTransAction::peer() const {
    return dynamic_cast<cmMachine*>(machine_);
}

// A schedd that talks to us is up, so the start of each report also serves as a sign of life. A
// fenced schedd is the exception: its reports do not mark it as up.
void InboundScheddTransAction::log_trans_start() {
    const char* const fn = "virtual void InboundScheddTransAction::log_trans_start()";
    TransAction::log_trans_start();
    cmMachine* m = peer();
    // The listener refuses a conversation without a machine record, so a
    // report without one is the daemon's own fault.
    if (!m) QW_FATAL("InboundScheddTransAction created with qwmachine NULL.");
    m->lockMachineRead(fn);
    // The value is copied under the read lock, and the lock is released before anything else is
    // done, so that schedd_up and the cluster's thread are started without it.
    int fenced = m->scheddFenced();
    m->unlockMachine(fn);
    if (fenced) return;
    // A number that local_form changes is the form another cluster uses. Such a report shows that
    // the main cluster is alive and says nothing about a schedd of this one, so the up thread is
    // started for the cluster, and only if it is not marked up yet.
    if (local_form(number()) != number()) {
        QwMCluster* main = QwMCluster::getMainCluster();
        if (!main) return;
        if (!main->flagIsSet(QwMCluster::UP) && daemon()) daemon()->startClusterUpThread(main);
        main->rel_ref(fn);
        return;
    }
    m->schedd_up();
}

// Switches the stream to reading and takes the id, which comes first in the step reports. On
// failure the status becomes 0 and the caller must return without answering. A null command asks
// for a silent attempt: no log line, and the status is left alone.
bool InboundScheddTransAction::readStepId(string& id, const char* command, bool sayGot) {
    stream_->decode();
    if (stream_->route(id)) return true;
    if (command) {
        if (sayGot) dprintfx(dbg::ALWAYS, "Got %s command for %s\n", command, id.c_str());
        dprintfx(dbg::ALWAYS, "Cannot receive stepid for %s command\n", command);
        setStatus(0);
    }
    return false;
}

// Reads on from where readStepId stopped, and relies on it for having switched the stream to
// decoding. The id serves only for the log line.
bool InboundScheddTransAction::readTime(int64_t& t, const string& id, const char* command) {
    if (stream_->route32(t)) return true;
    if (command) {
        dprintfx(dbg::ALWAYS, "Cannot receive dispatch_time for step %s %s command\n", id.c_str(),
                 command);
        setStatus(0);
    }
    return false;
}

// Most step reports call this before they look for the step. The acknowledgement therefore says
// that the report was received, not that it was accepted or applied, and a refusal later on is
// only logged.
void InboundScheddTransAction::answer() {
    if (send_ack(1))
        dprintfx(dbg::STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)",
                 stream_->get_fd());
}

cmStep* InboundScheddTransAction::lookStep(const string& id, const char* fn) {
    if (!daemon()) return nullptr;
    dprintfx(dbg::LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    // find_r wants a pointer to a key it may write to, so it gets a copy. A step that is found
    // comes with a reference which the caller must release or pass on.
    string key = id;
    cmStep* step = RecordState::the().global_steppath.find_r(&key);
    dprintfx(dbg::LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
    return step;
}

cmStep* InboundScheddTransAction::findStep(const string& id, const char* fn, const char* command) {
    cmStep* step = lookStep(id, fn);
    if (!step && command)
        dprintfx(dbg::ALWAYS, "Step %s not found by %s command.\n", id.c_str(), command);
    // The result carries a reference only when it is not null: a step the sender may not report on
    // is released here, so the caller has nothing to clean up.
    if (step && !reportsOn(step, command)) {
        step->rel_ref(fn);
        return nullptr;
    }
    return step;
}

void InboundScheddTransAction::onStep(const string& id, const char* fn, const char* command,
                                      ReportsAwaitingJobs::Work work) {
    // The work takes over the reference to the step. When the report is refused no one else would
    // release it, so it is let go here.
    auto give = [&](cmStep* step) {
        if (reportsOn(step, command))
            work(step);
        else
            step->rel_ref(fn);
    };
    if (cmStep* step = lookStep(id, fn)) {
        give(step);
        return;
    }
    dprintfx(dbg::ALWAYS, "Step %s not found by %s command.\n", id.c_str(), command);
    // The main cluster's forms are not about the jobs of a schedd.
    cmMachine* m = peer();
    // Without a machine record there is nowhere to keep the report, so for an unknown step it ends
    // here, as it does for the main cluster's forms.
    if (!m || local_form(number()) != number()) return;
    m->lockMachine(fn);
    // The flag is tested and the report kept under one hold of the machine's lock. With two, the
    // exchange could end in between and the report would be left waiting for jobs that have
    // already come.
    const bool sending = m->flagIsSet(cmMachine::SEND_ALL_ACTIVE);
    // The work is moved away only in this case, and the function returns below without touching it
    // again. In the other case it is still whole for the second lookup.
    if (sending) m->awaiting_reports.keep(id, command, std::move(work));
    m->unlockMachine(fn);
    if (sending) {
        dprintfx(dbg::ALWAYS,
                 "The %s report of step %s waits for the jobs the schedd on %s is sending.\n",
                 command, id.c_str(), m->name().c_str());
        return;
    }
    // The exchange may have ended, and admitted the step, since it was
    // looked for.
    if (cmStep* step = lookStep(id, fn)) give(step);
}

bool InboundScheddTransAction::reportsOn(cmStep* step, const char* command) {
    // The step's schedd machine is set before the step enters the index and
    // stays while the step lives, so it is read without the step's lock.
    const AllCommands n = number();
    cmMachine* sender = peer();
    // The test relies on the other cluster's report numbers lying in one unbroken range. For these
    // the sending machine is not compared; what counts is that the step is a piece of another
    // cluster's step.
    if (n >= AllCommands::RemoteJobRejected && n <= AllCommands::RemoteStartingJob) {
        if (step->stepVars().flag(StepVars::FROM_OTHER_CLUSTER)) return true;
        dprintfx(dbg::ALWAYS,
                 "%s command from %s about step %s refused: the step is this cluster's own, "
                 "not a piece of another cluster's step.\n",
                 command ? command : "A", sender ? sender->name().c_str() : "", step->id().c_str());
        return false;
    }
    // The machine records themselves are compared, not their names. A report without a sender, or
    // about a step whose schedd is another one, is refused, so that one schedd cannot end or
    // change the steps of another.
    if (sender && step->scheddMachine == sender) return true;
    dprintfx(dbg::ALWAYS,
             "%s command from %s about step %s refused: the step is a job step of schedd %s.\n",
             command ? command : "A", sender ? sender->name().c_str() : "", step->id().c_str(),
             step->scheddMachine ? step->scheddMachine->name().c_str() : "(none)");
    return false;
}

void InboundScheddTransAction::queue(cmStep* step, int queryState, AllCommands command) {
    const char* const fn = "void InboundScheddTransAction::queue(cmStep*, int, int)";
    // The state shown to queries changes with the step's state on the
    // dispatch thread, so it is written under the step's lock.
    cmStep::writeLock(step, fn, __LINE__);
    // Only the state shown to queries changes now. The real state waits for the do_work of the
    // report, which can still refuse it.
    step->stateForQuery(static_cast<Step::state_code>(queryState));
    cmStep::unlock(step, fn, __LINE__);
    // Called after the step's lock is released. The reference the caller got with the step goes
    // along: no caller releases it after queue().
    ProtocolServices::the().pendingStatusUpdate(step, command);
}

namespace {

// The dispatch time check of the reports that carry one: false (logged)
// when the report's time is not the step's. Called under the step's lock.
bool sameDispatch(cmStep* step, int64_t reported) {
    // The times must be equal, not merely close. If a step was dispatched at 1000, vacated and
    // dispatched again at 1600, a late report carrying 1000 belongs to the first run and is
    // refused, so it cannot end the second.
    if (reported == step->dispatchTime()) return true;
    dprintfx(dbg::ALWAYS, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n",
             step->id().c_str(), dispatch_time_text(step->dispatchTime()).c_str(),
             dispatch_time_text(reported).c_str());
    return false;
}

// The dispatch check, and then the report's own checks of the step (each
// logging its refusal), under one read lock of the step. When the report
// goes no further the caller's reference to the step is let go.
template <class Check>
bool stillDispatched(cmStep* step, int64_t reported, const char* fn, Check check) {
    cmStep::readLock(step, fn, __LINE__);
    // The report's own check runs only if the dispatch matches, so a late report logs one reason
    // and not two. The check is called with the read lock held and must not try to write to the
    // step.
    const bool ok = sameDispatch(step, reported) && check(step);
    cmStep::unlock(step, fn, __LINE__);
    // On true the reference stays with the caller, who passes it on to queue(); on false the
    // caller must not touch the step again.
    if (!ok) step->rel_ref(fn);
    return ok;
}

bool noFurtherCheck(cmStep*) {
    return true;
}

}  // namespace

// ================================================================ the reports

void InboundScheddReport::set_thread_control() {
    Thread::loseControl();
}

bool InboundScheddReport::readDispatchReport(const char* command, string& id, int64_t& when) {
    dprintfx(dbg::FULLDEBUG, "Got %s command\n", command);
    // The order of the two reads is the order on the wire. Either failure has already set the
    // status to 0, so callers simply return without answering.
    return readStepId(id, command) && readTime(when, id, command);
}

// The shared path of the reports that carry no dispatch time: read, answer, find, queue. The
// step's state is not looked at here; the do_work of each report does that. It uses findStep, so a
// report about an unknown step is logged and dropped, not kept for jobs that are still being sent.
void InboundScheddReport::queueStepReport(const char* fn, const char* command, const char* banner,
                                          int queryState, AllCommands order) {
    dprintfx(dbg::FULLDEBUG, "Got %s command\n", command);
    string id;
    if (!readStepId(id, command, true)) return;
    dprintfx(kBanner, "@@@ %s stepid %s\n", banner, id.c_str());
    answer();
    dprintfx(kReport, "Got %s command for %s errorCode %d \n", command, id.c_str(), 1);
    cmStep* step = findStep(id, fn, command);
    if (!step) return;
    queue(step, queryState, order);
}

// ================================================================ JobNew, RecurringJobArrived

namespace {

// Binds the jobs of a RecurringJobArrived to the occurrence of their
// reservation they belong to; answers the number of the last job's
// occurrence (-1 when none was found).
int bindOccurrences(Vector<cmJob*>& jobs) {
    const char* const fn = "virtual void InboundScheddTransAction::receive_steps(bool)";
    int number = -1;
    for (int i = 0; i < jobs.size(); ++i) {
        cmJob* job = jobs[i];
        string occurrence;
        // Reset for each job, so the answer speaks for the last one alone: after a job bound to
        // occurrence 4 and a second whose reservation is not found, the result is -1.
        number = -1;
        Step* first = job->firstStep();
        // A job without steps gives an empty reservation id and is treated like any other id that
        // is looked up.
        string id = first ? first->reservationId() : string();
        cmReservation* r =
            daemon() ? ReservationState::the().global_reservation_path.find_r(&id) : nullptr;
        if (r) {
            r->readLock(fn);
            Reservation* current = r->firstOccurrence();
            // The occurrence is referenced while the reservation is still locked. Without that it
            // could go away between the unlock and the lines that read it.
            if (current) current->get_ref(fn);
            r->unlock(fn);
            if (current) {
                current->readLock(fn);
                occurrence = current->id();
                number = current->occurrence_id;
                // The three values are copied under one read lock, so the id, the number and the
                // state belong together when the lock is gone.
                const bool begun = current->state != Reservation::WAITING;
                current->unlock(fn);
                current->rel_ref(fn);
                if (begun) {
                    // The current occurrence has begun: the job is the next one's.
                    number = number + 1;
                    occurrence = string::format("%s.%d", r->id().c_str(), number);
                }
            }
            r->rel_ref(fn);
        } else {
            dprintfx(kReport, "receive_steps: Can not find Reservation: %s for job %s \n",
                     id.c_str(), job->name().c_str());
        }
        // Runs for a job without a reservation too. occurrence is empty then, so its steps lose
        // the reservation id they came with. The requested id is cleared in both cases.
        for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next) {
            l->element->setReservationId(occurrence);
            l->element->setRequestedReservationId(string());
        }
    }
    return number;
}

// A received job that is not kept: its steps never held the job keys their
// schedd wrote into them.
void dropReceived(cmJob* job, const char* label) {
    // The keys are reset before the release, because the job and its steps may be gone after it.
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next)
        l->element->setJobKey(Step::NO_JOB_KEY);
    job->rel_ref(label);
}

}  // namespace

// Reads a payload of jobs and passes them on to the dispatch thread through the shared list of new
// jobs. Each job in the local list holds one reference, which either moves to that list or is
// released by dropReceived; both ways must stay covered when a new exit is added.
void InboundScheddTransAction::receive_steps(bool recurring) {
    const char* const fn = "virtual void InboundScheddTransAction::receive_steps(bool)";
    ProtocolServices* d = daemon();
    Vector<cmJob*> list(0, 5);
    cmMachine* m = peer();
    // With no daemon the result is 0, the same as for a payload that cannot be read.
    int rc =
        d ? Admission::receive_steps(
                *stream_, &list, recurring ? AllCommands::RecurringJobArrived : AllCommands::JobNew,
                m ? m->name() : string())
          : 0;
    setStatus(rc);
    if (rc != 1) {
        // Nothing of a payload that cannot be read is kept, and nothing is
        // answered: the schedd sends it again.
        for (int i = 0; i < list.size(); ++i) dropReceived(list[i], fn);
        return;
    }
    m->lockMachine(fn);
    // Sampled once and used for all later decisions. If each place asked again and the schedd went
    // down in between, jobs could be put on the new-jobs list and then be dropped here as well.
    const bool up = m->flagIsSet(cmMachine::SCHEDD_UP);
    m->unlockMachine(fn);
    if (recurring && up) {
        // The occurrence number is written ahead of the acknowledgement, and only for a schedd
        // that is up. A failure to write it is logged and the jobs are still taken.
        int occurrence = bindOccurrences(list);
        stream_->encode();
        if (!stream_->route(occurrence))
            dprintfx(kReport, "receive_steps: Get error occurrence_id.\n");
    }
    PendingWork& pending = PendingWork::the();
    if (list.size() > 0 && up) {
        for (int i = 0; i < list.size(); ++i) {
            // The lock is held for one insertion at a time, so other threads that need the list
            // can get in between two jobs of a large payload.
            lock_write(pending.new_jobs_lock, pending.new_jobs_lock.name(), fn);
            pending.new_jobs.insert(list[i]);  // the list's reference goes with it
            lock_release(pending.new_jobs_lock, pending.new_jobs_lock.name(), fn);
        }
        // Only now: a transaction that ends meanwhile and finds the flag set
        // would apply the pending work before these jobs are in it.
        pending.pending_work = 1;
    }
    if (schedulerIs(scheduler_type::API)) {
        // The external scheduler has no dispatch cycle to take the jobs in.
        RecordState& records = RecordState::the();
        // The Queues lock is taken before the lock of the new-jobs list and released after it.
        // Code that needs both must keep this order, or two threads can block each other.
        records.lockQueues("InboundScheddTransAction::receive_steps");
        lock_write(pending.new_jobs_lock, pending.new_jobs_lock.name(), fn);
        Admission::process_received_steps(&pending.new_jobs);
        // The whole list is worked off here, including jobs that other transactions put on it. The
        // list's references are released after the jobs have been processed, and the list is
        // emptied before its lock is given up.
        for (int i = 0; i < pending.new_jobs.size(); ++i) pending.new_jobs[i]->rel_ref(fn);
        pending.new_jobs.clear();
        lock_release(pending.new_jobs_lock, pending.new_jobs_lock.name(), fn);
        records.unlockQueues("InboundScheddTransAction::receive_steps");
    }
    // The answer comes after the jobs have been handed over, so the schedd is not told that they
    // arrived while they exist only in this transaction. Jobs of a schedd that is down are
    // answered too and dropped just after.
    answer();
    if (!up) {
        for (int i = 0; i < list.size(); ++i) {
            dprintfx(kReport, "receive_steps:Deleting cm job %s because schedd is down\n",
                     list[i]->name().c_str());
            dropReceived(list[i], fn);
        }
    }
    // Clears pointers only. Their references have gone to the new-jobs list or have been released
    // above.
    list.clear();
}

void JobNewCommand::do_command() {
    dprintfx(kReport, "Got JobNewCmd command from %s\n", machine_ ? machine_->name().c_str() : "");
    receive_steps(false);
}

void JobNewCommand::receive_steps(bool recurring) {
    // The jobs live on the new-jobs list once received, so there is nothing
    // of this transaction's own to look at afterwards.
    InboundScheddTransAction::receive_steps(recurring);
}

void RecurringJobArrivedCommand::do_command() {
    const char* name = machine_ ? machine_->name().c_str() : "";
    dprintfx(kBanner, "@@@ RecurringJobArrived machine %s\n", name);
    dprintfx(kReport, "Got RecurringJobArrivedInboundTransaction command from %s\n", name);
    // The true makes receive_steps bind the jobs to an occurrence and send its number ahead of the
    // acknowledgement.
    receive_steps(true);
}

// ================================================================ StartingJob

void JobStartingInboundTransaction::do_command() {
    queueStepReport("virtual void JobStartingInboundTransaction::do_command()", "JobStarting",
                    "RemoteStartingJob", Step::STARTING, AllCommands::StartingJob);
}

// ================================================================ JobStarted

void JobStartedCommand::do_command() {
    const char* const fn = "virtual void JobStartedCommand::do_command()";
    dprintfx(dbg::FULLDEBUG, "Got JobStarted command\n");
    string id;
    if (!readStepId(id, "JobStarted", true)) return;
    dprintfx(kBanner, "@@@ RemoteJobStarted stepid %s\n", id.c_str());
    int64_t when = 0;
    // Read apart from the id so that the banner is logged even when the time is missing. The
    // answer goes out only once both have arrived.
    if (!readTime(when, id, "JobStarted")) return;
    answer();
    dprintfx(kReport, "Got JobStarted command for %s errorCode %d \n", id.c_str(), 1);
    cmStep* step = findStep(id, fn, "JobStarted");
    if (!step) return;
    // The state is tested here and once more in do_work, because the dispatch thread can change it
    // while the report waits. A second JobStarted for a step already running stops here.
    const bool ok = stillDispatched(step, when, fn, [&id](cmStep* s) {
        if (isOneOf(s->state(), {Step::PENDING, Step::STARTING})) return true;
        dprintfx(dbg::ALWAYS, "Step %s not found in pending queue by JobStarted command.\n",
                 id.c_str());
        return false;
    });
    if (!ok) return;
    queue(step, Step::RUNNING, AllCommands::JobStarted);
}

// ================================================================ JobCompleted

void JobCompletedCommand::do_command() {
    const char* const fn = "virtual void JobCompletedCommand::do_command()";
    string id;
    int64_t when = 0;
    if (!readDispatchReport("JobCompleted", id, when)) return;
    dprintfx(kReport, "Got JobCompleted command for %s\n", id.c_str());
    dprintfx(kBanner, "@@@ JobCompleted stepid %s\n", id.c_str());
    int code = 0;
    if (!stream_->route(code)) {
        dprintfx(dbg::ALWAYS, "Cannot receive JobCompleted completion code for step %s\n",
                 id.c_str());
        // An unreadable code does not stop the report. The step has ended whatever its code was,
        // so 1000 is put in its place and the report is answered and applied as usual.
        code = 1000;
    }
    answer();
    // The work may be kept on the machine and run after this transaction has ended. It therefore
    // captures plain values and not the transaction; fn can be captured because it points to a
    // string literal.
    onStep(id, fn, "JobCompleted", [fn, when, code](cmStep* step) {
        if (!stillDispatched(step, when, fn, noFurtherCheck)) return;
        cmStep::writeLock(step, fn, __LINE__);
        // Stored before the step is queued, since do_work takes no arguments but the step and
        // finds the code there.
        step->pendingCompletionCode = code;
        cmStep::unlock(step, fn, __LINE__);
        queue(step, Step::COMPLETED, AllCommands::JobCompleted);
    });
}

// ================================================================ JobRemoved

void JobRemovedCommand::do_command() {
    const char* const fn = "virtual void JobRemovedCommand::do_command()";
    string id;
    int64_t when = 0;
    if (!readDispatchReport("JobRemoved", id, when)) return;
    dprintfx(kBanner, "@@@ JobRemoved stepid %s\n", id.c_str());
    answer();
    dprintfx(kReport, "Got JobRemoved command for %s\n", id.c_str());
    onStep(id, fn, "JobRemoved", [fn, when](cmStep* step) {
        // A removal names the dispatch it ends: one of an earlier dispatch
        // must not remove the step that was dispatched again since. A step
        // that is not dispatched now, or a schedd that names no dispatch, is
        // removed.
        cmStep::readLock(step, fn, __LINE__);
        // With a step dispatched at 1600, a removal naming 1000 is refused. One naming 1600 or 0
        // is accepted, and so is one naming 1000 when the step's own time is 0.
        bool ok = when == 0 || step->dispatchTime() == 0 || sameDispatch(step, when);
        cmStep::unlock(step, fn, __LINE__);
        if (!ok) {
            step->rel_ref(fn);
            return;
        }
        queue(step, Step::REMOVED, AllCommands::JobRemoved);
    });
}

// ================================================================ JobRejected

void JobRejectedCommand::do_command() {
    const char* const fn = "virtual void JobRejectedCommand::do_command()";
    string id;
    int64_t when = 0;
    if (!readDispatchReport("JobRejected", id, when)) return;
    string machineName;
    // Unlike a missing completion code, a missing name ends the report without an answer. An empty
    // name that was read properly passes, and fileRejection then files nothing.
    if (!stream_->route(machineName)) {
        dprintfx(dbg::ALWAYS,
                 "Cannot receive rejecting machine name for JobRejected command for step %s\n",
                 id.c_str());
        setStatus(0);
        return;
    }
    answer();
    dprintfx(0x28000, "Got JobRejected command for %s on machine \"%s\"\n", id.c_str(),
             machineName.c_str());
    dprintfx(kBanner, "@@@ RemoteJobRejected stepid %s  machine %s\n", id.c_str(),
             machineName.c_str());
    onStep(id, fn, "JobRejected", [fn, when, machineName](cmStep* step) {
        const bool ok = stillDispatched(step, when, fn, [](cmStep* s) {
            if (active(s->state())) return true;
            dprintfx(dbg::ALWAYS,
                     "Step %s found to be not pending or running by JobRejected command.\n",
                     s->id().c_str());
            return false;
        });
        if (!ok) return;
        cmStep::writeLock(step, fn, __LINE__);
        // Kept on the step for do_work: the name is looked up only when the rejection is applied,
        // and is cleared there once it has been used.
        step->rejectingMachine = machineName;
        cmStep::unlock(step, fn, __LINE__);
        queue(step, Step::STATE_IDLE, AllCommands::JobRejected);
    });
}

// ================================================================ JobVacated

void JobVacatedCommand::do_command() {
    const char* const fn = "virtual void JobVacatedCommand::do_command()";
    string id;
    int64_t when = 0;
    if (!readDispatchReport("JobVacated", id, when)) return;
    int holdAndVacate = 0;
    // A sender of version 201 or older does not write the flag, and trying to read it would fail
    // the whole report. The flag then stays 0 and the report is a plain vacate; from 202 on it is
    // read.
    if (remoteVersion() > 201 && !stream_->route(holdAndVacate)) {
        dprintfx(dbg::ALWAYS, "Cannot receive hold_and_vacate flag for JobVacated command\n");
        setStatus(0);
        return;
    }
    answer();
    dprintfx(
        kReport,
        holdAndVacate ? "Got JobHoldAndVacate command for %s\n" : "Got JobVacated command for %s\n",
        id.c_str());
    dprintfx(kBanner, "@@@ JobVacated stepid %s\n", id.c_str());
    // The lambda is mutable because the check below may clear its own copy of holdAndVacate. The
    // flag belongs to this one report and is not shared.
    onStep(id, fn, "JobVacated", [fn, when, holdAndVacate](cmStep* step) mutable {
        const string id = step->id();
        const bool sa = vacateScaleAcross(step);
        const bool ok = stillDispatched(step, when, fn, [&](cmStep* s) {
            // A hold that is already there turns the request into a plain vacate; the report is
            // not refused for it. The test comes before the state check, so the message appears
            // even if the state is then refused.
            if (holdAndVacate && s->hasFlag(Step::USER_HOLD)) {
                dprintfx(dbg::ALWAYS, "Step %s already on user hold\n", id.c_str());
                holdAndVacate = 0;
            }
            int state = s->state();
            if (active(state) || (sa && state == Step::STATE_IDLE)) return true;
            dprintfx(dbg::ALWAYS,
                     "Step %s found neither pending, starting, running, vacate pending "
                     "preempt pending, preempted, nor resume pending by JobVacated "
                     "command.\n",
                     id.c_str());
            if (sa)
                dprintfx(dbg::ALWAYS,
                         "Also, scale-across step %s is not found idle by JobVacated "
                         "command.\n",
                         id.c_str());
            return false;
        });
        if (!ok) return;
        if (holdAndVacate) {
            cmStep::writeLock(step, fn, __LINE__);
            // Marks the step for do_work, which has no other way to tell a hold-and-vacate from a
            // plain vacate.
            step->vacateReported = 1;
            cmStep::unlock(step, fn, __LINE__);
        }
        queue(step, Step::STATE_IDLE, AllCommands::JobVacated);
    });
}

// ================================================================ PreemptedJob, ResumedJob

void JobPreemptedInboundTransaction::do_command() {
    queueStepReport("virtual void JobPreemptedInboundTransaction::do_command()", "JobPreempted",
                    "PreemptedJob", Step::PREEMPTED, AllCommands::PreemptedJob);
}

void JobResumedInboundTransaction::do_command() {
    // Queries see the step as running from now on, although do_work accepts the report only for a
    // step that is still resume pending.
    queueStepReport("virtual void JobResumedInboundTransaction::do_command()", "JobResumed",
                    "ResumedJob", Step::RUNNING, AllCommands::ResumedJob);
}

// ================================================================ MoveSpoolJobs

namespace {

constexpr uint64_t kMoveSpool = 0x8000;

// The answer is a snapshot: the lock is gone when the caller looks at it, and the schedd can be
// fenced or freed at once afterwards.
int scheddFencedNow(cmMachine* m, const char* fn) {
    m->lockMachineRead(fn);
    int fenced = m->scheddFenced();
    m->unlockMachine(fn);
    return fenced;
}

// One step of a moved job goes to its new schedd: out of the queues and
// of the index of its old schedd's steps (the machine the step names, which
// is there even when the request's old host has no record), its new schedd
// taken, filed again. The caller holds the Queues lock and the step's write
// lock.
void moveStep(QueueState& d, cmStep* step, cmMachine* to) {
    const char* const label = "MoveSpoolJobsInboundTransaction::do_command";
    // Both the queues and the old schedd's index are left before scheddMachine changes. Once the
    // step names its new schedd, its old index could no longer be found through it.
    d.dequeue_step(step);
    cmMachine* from = step->scheddMachine;
    if (from && from != to && !from->schedd_steppath.dequeue(step))
        dprintfx(dbg::ALWAYS, "MOVE_SPOOL: Step %s was not in the steps of schedd %s.\n",
                 step->id().c_str(), from->name().c_str());
    // Undone by add_to_user further down. The step is taken out of its user's and group's queues
    // while its old data still stand, and entered again with the new schedd.
    step->leave_usergroup_queues();
    step->clearFlag(Step::SCHEDD_DOWN);
    if (from != to) {
        // The new machine is referenced before the old one is released, and the step's pointer
        // changes in between, so it does not point to a machine the step has no hold on. When both
        // are the same, neither references nor index are touched.
        to->get_ref(label);
        step->scheddMachine = to;
        if (from) from->rel_ref(label);
        if (!to->schedd_steppath.enqueue(step, nullptr))
            dprintfx(dbg::ALWAYS, "MOVE_SPOOL: Step %s was in the steps of schedd %s already.\n",
                     step->id().c_str(), to->name().c_str());
    }
    d.add_to_user(step);
    d.enqueue_step(step);
}

}  // namespace

void MoveSpoolJobsInboundTransaction::do_command() {
    const char* const fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    cmMachine* sender = peer();
    const string from = sender ? sender->name() : string();
    dprintfx(kMoveSpool, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", from.c_str());
    dprintfx(kBanner, "@@@ MoveSpoolJobsCmd machine %s\n", from.c_str());

    string jobId, oldHost, newHost;
    stream_->decode();
    // The reads are tried in wire order and stop at the first failure, whose field name ends up in
    // unread. Null means that all three were read.
    const char* unread = !stream_->route(jobId)     ? "job_id"
                         : !stream_->route(oldHost) ? "orig_schedd_host"
                         : !stream_->route(newHost) ? "schedd_host"
                                                    : nullptr;
    if (unread) {
        dprintfx(dbg::ALWAYS, "%s: Error receiving %s. \n", fn, unread);
        setStatus(0);
        return;
    }

    int code = MOVED;
    Machine* oldRecord = Machine::find_machine(oldHost.c_str());
    auto* oldSchedd = dynamic_cast<cmMachine*>(oldRecord);
    Machine* newRecord = nullptr;
    // The checks run from the old schedd to the new one and the first that fails decides the code.
    // An old host without a record is no obstacle: only a known schedd that is not fenced may
    // still be using its jobs, and that refuses the move.
    if (oldSchedd && !scheddFencedNow(oldSchedd, fn)) {
        dprintfx(dbg::ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", fn,
                 oldHost.c_str());
        code = OLD_NOT_FENCED;
    } else if (!(newRecord = Machine::find_machine(newHost.c_str())) ||
               !dynamic_cast<cmMachine*>(newRecord)) {
        dprintfx(kMoveSpool,
                 "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 newHost.c_str());
        code = NO_NEW_SCHEDD;
    } else if (newHost != from) {
        // Only the schedd that took the spool over may take its jobs: a
        // schedd cannot hand another one's jobs to a third.
        dprintfx(dbg::ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: Schedd %s asks to move job %s to %s; only the new schedd "
                 "may ask, sending ack = 3.\n",
                 fn, from.c_str(), jobId.c_str(), newHost.c_str());
        code = NO_NEW_SCHEDD;
    } else if (scheddFencedNow(static_cast<cmMachine*>(newRecord), fn)) {
        dprintfx(dbg::ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", fn,
                 newHost.c_str());
        code = NEW_FENCED;
    } else {
        code = move(jobId, oldSchedd, static_cast<cmMachine*>(newRecord));
    }
    // Both references are held until here because move() works with the records. The lookup may
    // have found nothing, so each is tested.
    if (newRecord) newRecord->rel_ref(fn);
    if (oldRecord) oldRecord->rel_ref(fn);

    if (code != MOVED) dprintfx(kMoveSpool, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, code);
    // Unlike the step reports, this one is answered after the work, and the answer carries its
    // outcome.
    if (send_ack(code))
        dprintfx(dbg::STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)",
                 stream_->get_fd());
}

int MoveSpoolJobsInboundTransaction::move(const string& jobId, cmMachine* oldSchedd,
                                          cmMachine* newSchedd) {
    const char* const label = "MoveSpoolJobsInboundTransaction::do_command";
    if (!daemon()) return NO_JOB;
    RecordState* d = &RecordState::the();
    // Held over the whole move, so no one sees the job with some steps at the old schedd and some
    // at the new one as long as they take the same lock.
    d->lockQueues("MoveSpoolJobsInboundCommand::do_command");
    string key = jobId;
    cmJob* job = d->jobpath.find(&key);
    int code = MOVED;
    if (!job) {
        dprintfx(kMoveSpool, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n",
                 jobId.c_str());
        code = NO_JOB;
    } else {
        // The job's lock covers its schedd host and the ids of its steps;
        // refiling a step may take the job's lock itself (its job counts).
        job->contextLock(nullptr);
        job->setScheddHost(newSchedd->name());
        // The ids are copied so that the job's lock can be given up before the steps are refiled.
        const std::vector<string> ids = job->stepIds(label);
        job->contextUnLock(nullptr);
        int moved = 0;
        for (const string& id : ids) {
            string stepKey = id;
            cmStep* step = d->global_steppath.find_r(&stepKey);
            // A step that is no longer in the index is skipped and does not fail the move: of a
            // job with 3 steps, one of them gone, 2 are moved and the code is still MOVED.
            if (!step) continue;
            cmStep::writeLock(step, label, __LINE__);
            moveStep(QueueState::the(), step, newSchedd);
            cmStep::unlock(step, label, __LINE__);
            step->rel_ref(label);
            ++moved;
        }
        dprintfx(kMoveSpool, "MOVE_SPOOL: Job %s (%d of %zu steps) moved from %s to %s.\n",
                 jobId.c_str(), moved, ids.size(), oldSchedd ? oldSchedd->name().c_str() : "",
                 newSchedd->name().c_str());
        // Only steps that were refiled give the scheduler something new to look at. The flag is
        // set while the Queues lock is still held.
        if (moved > 0) PendingWork::the().pending_work = 1;
        job->rel_ref(label);
    }
    d->unlockQueues("MoveSpoolJobsInboundTransaction::do_command");
    return code;
}

// ================================================================ applying the reports

void JobStartingInboundTransaction::do_work(cmStep* step) {
    const char* const fn = "static void JobStartingInboundTransaction::do_work(cmStep*)";
    Parts d;
    cmStep::writeLock(step, fn, __LINE__);
    // A step that is being resumed can report starting as well as one that was just sent out. In
    // either case it is taken out, changed and filed again, because its queue goes with its state.
    if (isOneOf(step->state(), {Step::PENDING, Step::RESUME_PENDING})) {
        d.queues.dequeue_step(step);
        step->state(Step::STARTING);
        d.queues.enqueue_step(step);
    } else if (step->state() == Step::STARTING) {
        // The schedd's acknowledgement of the job-start order moved the step
        // here before the schedd reported it starting: that is the way of a
        // start, not a fault to log.
    } else {
        dprintfx(dbg::ALWAYS,
                 "Step %s not found in pending or resume pending state by JobStarting command.\n",
                 step->id().c_str());
    }
    cmStep::unlock(step, fn, __LINE__);
}

void JobStartedCommand::do_work(cmStep* step) {
    const char* const fn = "static void JobStartedCommand::do_work(cmStep*)";
    Parts d;
    cmStep::writeLock(step, fn, __LINE__);
    // The same test as in do_command, repeated under the write lock: between reading and applying,
    // another report may have ended or vacated the step.
    if (!isOneOf(step->state(), {Step::PENDING, Step::STARTING})) {
        dprintfx(dbg::ALWAYS, "Step %s not found in pending queue by JobStarted command.\n",
                 step->id().c_str());
        cmStep::unlock(step, fn, __LINE__);
        return;
    }
    d.queues.dequeue_step(step);
    step->state(Step::RUNNING);
    d.queues.enqueue_step(step);
    // The scheduler and the limit checks are called without the step's lock, as they also work on
    // the user, the group and the class and possibly on other steps.
    cmStep::unlock(step, fn, __LINE__);
    if (d.dispatch.scheduler) d.dispatch.scheduler->stepStarted(step);
    recheckQueuedLimits(step);
    d.pending.pending_work = 1;
}

void JobResumedInboundTransaction::do_work(cmStep* step) {
    const char* const fn = "static void JobResumedInboundTransaction::do_work(cmStep*)";
    Parts d;
    cmStep::writeLock(step, fn, __LINE__);
    // Stricter than the start: only a step waiting to be resumed is accepted, so a repeated report
    // cannot add the pause to its end times twice.
    if (step->state() != Step::RESUME_PENDING) {
        dprintfx(dbg::ALWAYS, "Step %s not found in resume pending state by JobResumed command.\n",
                 step->id().c_str());
        cmStep::unlock(step, fn, __LINE__);
        return;
    }
    d.queues.dequeue_step(step);
    step->state(Step::RUNNING);
    d.queues.enqueue_step(step);
    if (schedulerIs(scheduler_type::BACKFILL)) {
        // The time spent preempted does not count against the step's limits.
        int64_t stopped = Clock::now() - step->preemptionTime();
        int d32 = i64toi32(stopped);
        // A step preempted at 5000 and resumed at 5600 has both its end times moved by 600
        // seconds. If the clock was set back and the difference is zero or negative, they are left
        // alone.
        if (d32 > 0) {
            step->adj_expected_end_time(d32);
            step->adj_soft_limit_end_time(d32);
        }
        // Follows the change of the end times, so that the step is placed by the new ones.
        if (d.dispatch.scheduler) d.dispatch.scheduler->manage_wallclockqueue(step);
    }
    cmStep::unlock(step, fn, __LINE__);
    if (d.dispatch.scheduler) d.dispatch.scheduler->stepStarted(step);
}

void JobPreemptedInboundTransaction::do_work(cmStep* step) {
    const char* const fn = "static void JobPreemptedInboundTransaction::do_work(cmStep*)";
    Parts d;
    cmStep::writeLock(step, fn, __LINE__);
    // Only a preemption that was under way can succeed. A step that ended or was resumed meanwhile
    // keeps its state, and the report is only logged.
    if (step->state() != Step::PREEMPT_PENDING) {
        dprintfx(dbg::ALWAYS,
                 "Step %s not found in preempt pending state by JobPreempted command.\n",
                 step->id().c_str());
    } else if (step->stepVars().flag(StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) {
        dprintfx(dbg::ALWAYS, "Step %s cannot be preempted since it is data stage step.\n",
                 step->id().c_str());
    } else {
        // Preempted and Preempt Pending share the preempted queue.
        step->state(Step::PREEMPTED);
        dprintfx(kReport, "Step %s state changed to preempted\n", step->id().c_str());
        if (schedulerIs(scheduler_type::BACKFILL)) {
            // Its resources are free for the steps that preempted it.
            step->preempt_used_resources();
            JobStartPreemptCollection::theInstance()->preemptSuccessEventHandler(step);
            // JobResumedInboundTransaction::do_work subtracts this time from the clock to learn
            // how long the step stood still.
            step->setPreemptionTime(Clock::now());
            // A preempted step uses up no wall clock time, so it must not be found by the limits
            // while it stands still. It comes back through manage_wallclockqueue when it resumes.
            d.queues.wallclock_hard_queue.dequeue(step);
            d.queues.wallclock_soft_queue.dequeue(step);
        }
    }
    cmStep::unlock(step, fn, __LINE__);
}

void JobCompletedCommand::do_work(cmStep* step) {
    const char* const fn = "static void JobCompletedCommand::do_work(cmStep*)";
    cmStep::writeLock(step, fn, __LINE__);
    // REMOVE_PENDING is accepted besides the active states: a step may finish by itself while its
    // removal is on the way. Steps that are idle or have already ended are refused, so a repeated
    // report does nothing.
    if (!isOneOf(step->state(), {Step::PENDING, Step::STARTING, Step::RUNNING, Step::REMOVE_PENDING,
                                 Step::VACATE_PENDING, Step::PREEMPTED, Step::PREEMPT_PENDING,
                                 Step::RESUME_PENDING})) {
        dprintfx(dbg::ALWAYS,
                 "Step %s found neither pending, starting, running, preempted, preempt pending, "
                 "resume pending, nor remove pending by JobCompleted command.\n",
                 step->id().c_str());
        cmStep::unlock(step, fn, __LINE__);
        return;
    }
    // Set before commonEnding, so the step has its exit status by the time it is filed as
    // completed and the scheduler is told. The pending code is then cleared, as it belonged to
    // this report alone.
    step->setExitStatus(step->pendingCompletionCode);
    step->setExitCodeForDstgSteps();
    step->pendingCompletionCode = 0;
    if (Printer::defPrinter().shows(kQueueDump)) {
        dprintfx(kQueueDump, "Completing step %s\n", step->id().c_str());
        dumpQueues(step, "Queues before completing step\n");
    }
    commonEnding(step, Step::COMPLETED);
    dumpQueues(step, "Queues after completing step\n");
    cmStep::unlock(step, fn, __LINE__);
}

void JobVacatedCommand::do_work(cmStep* step) {
    const char* const fn = "static void JobVacatedCommand::do_work(cmStep*)";
    Parts d;
    // Worked out before the write lock is taken, as in do_command.
    const bool sa = vacateScaleAcross(step);
    cmStep::writeLock(step, fn, __LINE__);
    if (step->vacateReported) {
        // The mark is this report's request; it is used up here, so that a
        // later plain vacate of the same step is not taken for one.
        step->vacateReported = 0;
        // A step that has ended, or whose removal is under way, gets no hold. The vacate itself is
        // still judged separately below.
        if (isOneOf(step->state(), {Step::REMOVE_PENDING, Step::COMPLETED, Step::REMOVED,
                                    Step::CANCELED, Step::NOTRUN})) {
            dprintfx(dbg::ALWAYS, "Step %s is completed or removed\n", step->id().c_str());
        } else if (step->hasFlag(Step::USER_HOLD)) {
            dprintfx(dbg::ALWAYS, "Step %s already on user hold\n", step->id().c_str());
        } else {
            dprintfx(kReport, "processing hold_and_vacate for step %s.\n", step->id().c_str());
            // The step is out of its queues while the hold is set, so that it is filed again as a
            // held step. Its state has not changed yet; the vacate does that further down.
            d.queues.dequeue_step(step);
            step->setFlag(Step::USER_HOLD);
            step->setUserHoldStart(Clock::now());
            d.queues.enqueue_step(step);
            d.pending.pending_work = 1;
            // Tells the schedd about the new hold. The order reads the flags only when it is sent,
            // so it carries the hold set above along with later changes.
            if (cmMachine* schedd = step->scheddMachine)
                schedd->queueSchedd(new JobFlagsCommand(step));
        }
    }
    // Read after the hold was handled. If the state is refused here, the hold set above remains:
    // an idle step outside scale-across ends up held, and is not vacated.
    int state = step->state();
    if (!active(state) && !(sa && state == Step::STATE_IDLE)) {
        dprintfx(dbg::ALWAYS,
                 "Step %s found neither pending, starting, running, preempt pending, preempted, "
                 "nor resume pending by JobVacated command.\n",
                 step->id().c_str());
        if (sa && state != Step::STATE_IDLE)
            dprintfx(dbg::ALWAYS,
                     "Also, scale-across step %s is not found idle by JobVacated command.\n",
                     step->id().c_str());
        cmStep::unlock(step, fn, __LINE__);
        return;
    }
    commonEnding(step, Step::STATE_IDLE, markIdleReshape);
    cmStep::unlock(step, fn, __LINE__);
}

void JobRejectedCommand::do_work(cmStep* step) {
    const char* const fn = "static void JobRejectedCommand::do_work(cmStep*)";
    cmStep::writeLock(step, fn, __LINE__);
    // A rejection that is refused here leaves no record in the reject queue, because filing
    // happens only inside commonEnding.
    if (!active(step->state())) {
        dprintfx(dbg::ALWAYS,
                 "Step %s found to be not pending or running by JobRejected command.\n",
                 step->id().c_str());
        cmStep::unlock(step, fn, __LINE__);
        return;
    }
    commonEnding(step, Step::STATE_IDLE, fileRejection);
    // Cleared after commonEnding, whose hook needs the name. Left standing, it could be taken for
    // the machine of a later rejection.
    step->rejectingMachine = string();
    cmStep::unlock(step, fn, __LINE__);
}

void JobRemovedCommand::do_work(cmStep* step) {
    const char* const fn = "static void JobRemovedCommand::do_work(cmStep*)";
    cmStep::writeLock(step, fn, __LINE__);
    // The state is kept from before the change, as commonEnding overwrites it and the last
    // decision depends on what it was.
    const int state = step->state();
    if (isOneOf(state, {Step::COMPLETED, Step::CANCELED, Step::NOTRUN, Step::TERMINATED})) {
        dprintfx(dbg::ALWAYS, "Step %s found already completed by JobRemoved command.\n",
                 step->id().c_str());
    } else if (state == Step::REMOVED) {
        // A second removal report finishes the removal. The queues were dealt with by the first,
        // so only the state moves on.
        step->state(Step::CANCELED);
    } else {
        commonEnding(step, Step::REMOVED, stampRemoval);
        // A step whose removal was already pending goes through REMOVED to CANCELED in one report.
        // A step removed without that stays REMOVED until another report comes.
        if (state == Step::REMOVE_PENDING) step->state(Step::CANCELED);
    }
    cmStep::unlock(step, fn, __LINE__);
}

// ================================================================ orders

JobNotRunCommand::JobNotRunCommand(cmStep* step)
    : OutboundTransAction(AllCommands::JobNotRun, SOCKET_STREAM), step_(step) {
    // Id and messages are copied when the order is made. do_command sends these copies, so what
    // the schedd gets is what was true then, even if the step has changed since.
    if (step) {
        stepId_ = step->id();
        messages_ = step->getMessages();
    }
}

void JobNotRunCommand::do_command() {
    QwStream* s = stream();
    Machine* m = targetMachine();
    const char* host = m ? m->name().c_str() : "";
    dprintfx(kReport, "Sent JOB_NOTRUN (%d) for %s\n", number_of(number()), stepId_.c_str());
    // A status that is already 0 counts like a missing stream: nothing is written to a
    // conversation that has failed before.
    if (!s || !status()) {
        dprintfx(dbg::ALWAYS, "Cannot send JOB_NOTRUN data to schedd on %s\n", host);
        setStatus(0);
        return;
    }
    s->encode();
    if (!s->route(stepId_) || !s->route(messages_) || !s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "Cannot send JOB_NOTRUN data to schedd on %s\n", host);
        setStatus(0);
        return;
    }
    s->decode();
    int ack = -1;
    // The record must be read to its end as well, so an acknowledgement without a proper end of
    // record counts as not received.
    if (!s->route(ack) || !s->skiprecord()) {
        dprintfx(dbg::ALWAYS, "Error receiving JOB_NOTRUN ack from %s\n", host);
        setStatus(0);
        return;
    }
    // Only 1 means that the schedd took the order. Any other answer marks it as failed, though the
    // conversation itself went well.
    if (ack != 1) setStatus(0);
}

JobFlagsCommand::JobFlagsCommand(cmStep* step)
    : OutboundStepTransAction(AllCommands::JobFlags, SOCKET_STREAM, step) {}

void JobFlagsCommand::do_command() {
    const char* const fn = "virtual void JobFlagsCommand::do_command()";
    QwStream* s = stream();
    Machine* m = targetMachine();
    const char* host = m ? m->name().c_str() : "";
    // The order needs its step at sending time, as the flags are read from it only then.
    if (!s || !step_) {
        setStatus(0);
        return;
    }
    string id = step_->id();
    dprintfx(kReport, "Sent JOB_FLAGS (%d) for %s\n", number_of(number()), id.c_str());
    s->encode();
    int ok = s->route(id);
    // Flags and times are copied under one lock, so they describe the same moment: a hold flag
    // does not travel with the start time of an earlier hold. The lock is released before these
    // values are written to the network, which may block.
    cmStep::readLock(step_, fn, __LINE__);
    // kFlagsSent picks the flags that the schedd is told about; the others stay here.
    int flags = static_cast<int>(step_->flags() & kFlagsSent);
    int64_t holdTime = step_->userHoldTime();
    int64_t holdStart = step_->userHoldStart();
    int64_t systemStart = step_->systemHoldStart();
    cmStep::unlock(step_, fn, __LINE__);
    dprintfx(kReport, "Sending _flags value %x for %s to Schedd\n", flags, id.c_str());
    const int version = s->peerVersion();
    ok = ok && s->route(flags);
    // What is sent grows with the peer's version. 159 gets the id and the flags, 160 also the time
    // and start of the user hold, 161 the start of the system hold as well. A new field must go
    // behind these with its own test, or older schedds would misread the record.
    if (ok && version > 159) ok = s->route32(holdTime) && s->route32(holdStart);
    if (ok && version > 160) ok = s->route32(systemStart);
    // ok gathers the failures of all the writes before, which is why they need no handling of
    // their own; the record is closed only if each of them worked.
    if (!ok || !s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "Cannot send JOB_FLAGS data to schedd on %s\n", host);
        setStatus(0);
        return;
    }
    s->decode();
    int ack = -1;
    if (!s->route(ack) || !s->skiprecord()) {
        dprintfx(dbg::ALWAYS, "Error receiving JOB_FLAGS ack from %s\n", host);
        setStatus(0);
        return;
    }
    // As with JobNotRunCommand, an answer other than 1 counts as a failed order even though it was
    // received properly.
    if (ack != 1) setStatus(0);
}
