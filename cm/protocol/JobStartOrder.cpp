/*
 * Starts a placed step and carries its start order to the schedd. The start stamps the dispatch
 * and end times, files the step again as Pending and queues an order, which for an ordinary step
 * is encoded at once. Delivery later sends those kept bytes, or encodes the step afresh, and then
 * acts on the one-int ack. A failed delivery comes back through reInit, which counts the resends.
 * Refusals, give-ups and orders that cannot be queued all meet in returnToIdle, which changes only
 * a Pending step and needs the Queues lock, then the step's write lock, to be held.
 */
#include "cm/protocol/JobStartOrder.h"

#include <cstdlib>

#include "cm/protocol/NegotiatorCmd.h"
#include "cm/protocol/ProtocolServices.h"
#include "cm/queues/QueueState.h"
#include "cm/records/RecordState.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/DispatchState.h"
#include "cm/sched/Scheduler.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "model/StepVars.h"
#include "thread/Clock.h"
#include "thread/ThreadControl.h"
#include "trans/AllCommands.h"

namespace {

constexpr uint64_t kRetry = 0x800000000ULL;
constexpr uint64_t kQueueDump = 0x4000000;
constexpr uint64_t kStartTimes = dbg::DISPATCH;
// Step-variable flags of scale-across steps.
constexpr uint32_t kScaleAcross = 0x200;
constexpr uint32_t kFromOtherCluster = 0x2000;

bool distributedPiece(cmStep* step) {
    return step && (step->stepVars().flags() & kFromOtherCluster) != 0;
}

// False also when no cluster is configured or it is not a multicluster, so numberFor then gives a
// scale-across step the local number. The reference from getMCluster must be given back after the
// flag is read, not before.
bool onMainCluster() {
    QwCluster* c = QwConfig::this_cluster;
    if (!c || !c->multicluster()) return false;
    QwMCluster* own = QwMCluster::getMCluster();
    bool main = own && own->flagIsSet(QwMCluster::MAIN);
    if (own) own->rel_ref(nullptr);
    return main;
}

// now + limit for the 32-bit end times, saturated.
int64_t endTime(int64_t now, int64_t limit) {
    int64_t sum = now + limit;  // both well inside 64 bits
    // With now at 1700000000, a limit of 3600 gives 1700003600, while a limit of 2000000000 would
    // give 3700000000 and is cut to 2147483647.
    return sum > INT32_MAX ? INT32_MAX : sum;
}

string localTimeText(int64_t t) {
    return dispatch_time_text(t);
}

}  // namespace

JobStartCommand::JobStartCommand(AllCommands number, cmStep* step)
    : OutboundStepTransAction(number, SOCKET_STREAM, step),
      commandName_(transaction_name(number)) {}

JobStartCommand::~JobStartCommand() {
    delete runClusters_;
}

void JobStartCommand::addRunCluster(const string& name) {
    if (!runClusters_) runClusters_ = new Vector<string>(0, 5);
    runClusters_->insert(name);
}

// Falls back to the step's own schedd when the order has no target machine, and to an empty text
// when there is neither, so that the log lines have something to print.
const char* JobStartCommand::scheddName() const {
    Machine* m = targetMachine();
    if (!m && step_) m = step_->scheddMachine;
    return m ? m->name().c_str() : "";
}

AllCommands JobStartCommand::numberFor(cmStep* step) {
    if (!step || !(step->stepVars().flags() & kScaleAcross)) return AllCommands::JobStart;
    return onMainCluster() ? AllCommands::ScaleAcrossMainJobStart
                           : AllCommands::ScaleAcrossLocalJobStart;
}

// ---------------------------------------------------------------- sending

void JobStartCommand::encodeNow() {
    // Leaving early is no failure here: encoded_ stays false, and do_command then encodes the step
    // when the order goes. The scale-across orders take that way because they carry extra fields
    // before the step.
    if (!step_ || number() != AllCommands::JobStart) return;
    cmMachine* schedd = step_->scheddMachine;
    if (!schedd) return;
    const int version = schedd->getLastKnownVersion();
    // The step carries its job key (field 40012) and, for a checkpointable
    // parallel step, its launcher data.
    step_->corvaneAddLauncherAdapterInfo();
    string id = step_->id();
    datum image;
    bool ok;
    {
        QwStream s(&image, XDR_ENCODE);
        s.setPeerVersion(version);
        ok = s.route(id) != 0;
        // The flag is set after the id and before the step, the same order as in
        // sendEncodingTheStep; the two must produce the same record. It need not be restored here
        // because the stream is local.
        s.setRouteFlag((static_cast<uint32_t>(number_of(number())) & 0xFFFFFF) | STEP_ROUTE_BITS);
        Element* e = step_;
        ok = ok && s.route(e) && s.endofrecord(1);
    }
    std::string body;
    ok = ok && NetStream::recordBody(image.data, static_cast<size_t>(image.size), body);
    // The encoder's buffer is freed whether or not the encoding worked, so this must stay ahead of
    // the early return.
    std::free(image.data);
    if (!ok) return;  // encoded as it goes, then
    // These fields are set together and only after everything worked, so encoded_ being true means
    // that body, version, id and dispatch time belong to the same encoding.
    body_ = std::move(body);
    encodedVersion_ = version;
    id_ = id;
    dispatched_ = step_->dispatchTime();
    encoded_ = true;
}

bool JobStartCommand::sendEncodingTheStep(QwStream& s, string& id, int64_t& dispatched) {
    const char* const fn = "virtual void JobStartCommand::do_command()";
    // The cycle reads and writes the step in control without its lock.
    ThreadControl::gain();
    // The write lock is held from here until the whole step is routed, so the id, the dispatch
    // time and the record describe one state of the step. Failures below are carried in ok instead
    // of returning, so that the unlock at the end is reached.
    cmStep::writeLock(step_, fn, __LINE__);
    if (step_) step_->corvaneAddLauncherAdapterInfo();
    id = step_ ? step_->id() : string();
    dispatched = step_ ? step_->dispatchTime() : 0;
    bool ok = true;
    s.encode();
    ok = s.route(id);
    // The local order puts its cluster's name and the 32-bit dispatch time between the step id and
    // the step record. When no cluster record is found, the problem is logged and an empty name is
    // sent in its place, so the fields keep their positions.
    if (ok && number() == AllCommands::ScaleAcrossLocalJobStart) {
        string local;
        QwMCluster* own = QwMCluster::getMCluster();
        if (own) {
            local = own->name();
            own->rel_ref(nullptr);
        } else {
            dprintfx(dbg::ALWAYS,
                     "%s: Unable to find local cluster information to send with transaction "
                     "%s for step %s to schedd at %s.\n",
                     fn, commandName_.c_str(), id.c_str(), scheddName());
        }
        int64_t t = dispatched;
        ok = s.route(local) && s.route32(t);
    }
    if (ok && number() == AllCommands::ScaleAcrossMainJobStart) {
        // The list is a field of the main order even when no cluster was added, so an empty one is
        // made to be routed.
        if (!runClusters_) runClusters_ = new Vector<string>(0, 5);
        ok = runClusters_->route(s);
    }
    if (ok) {
        // This stream belongs to the connection, so the flag it had is put back after the step
        // record, also when routing the step failed.
        RouteFlag_t saved = s.routeFlag();
        s.setRouteFlag((static_cast<uint32_t>(number_of(number())) & 0xFFFFFF) | STEP_ROUTE_BITS);
        if (step_) {
            Element* e = step_;
            ok = s.route(e);
        } else {
            ok = false;
        }
        s.setRouteFlag(saved);
    }
    cmStep::unlock(step_, fn, __LINE__);
    return ok;
}

void JobStartCommand::do_command() {
    const char* const fn = "virtual void JobStartCommand::do_command()";
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        dprintfx(dbg::ALWAYS, "Cannot send %s command to schedd on %s for step %s.\n",
                 commandName_.c_str(), scheddName(), step_ ? step_->id().c_str() : "");
        return;
    }

    // As queued, unless the schedd is known by another version by now.
    const bool asQueued = encoded_ && s->peerVersion() == encodedVersion_;
    // These copies serve the log lines. When the step is encoded as it goes, sendEncodingTheStep
    // overwrites them with the values it read under the lock.
    string id = id_;
    int64_t dispatched = dispatched_;
    if (status()) {
        if (asQueued) {
            s->encode();
            setStatus(s->putEncoded(body_));
        } else {
            setStatus(sendEncodingTheStep(*s, id, dispatched));
        }
    }

    if (status()) {
        dprintfx(dbg::STREAM, "%s, fd = %d.\n", fn, s->get_fd());
        // Neither way of sending above ends the record, so it is ended here for both.
        setStatus(s->endofrecord(1));
    }
    if (!status()) {
        dprintfx(dbg::ALWAYS, "Cannot send %s command to schedd on %s for step %s.\n",
                 commandName_.c_str(), scheddName(), id.c_str());
        return;
    }
    dprintfx(dbg::PARAMS, "Sent %s (%d) to schedd on %s for step %s, dispatched at %s.\n",
             commandName_.c_str(), number_of(number()), scheddName(), id.c_str(),
             localTimeText(dispatched).c_str());

    s->decode();
    int ack = -1;
    if (!s->route(ack) || !s->skiprecord()) {
        dprintfx(dbg::ALWAYS, "Error receiving %s ack from %s\n", commandName_.c_str(),
                 scheddName());
        // An unread answer sets the status to 0, so the order counts as failed and may be sent
        // again. A refusal that was read leaves the status alone.
        setStatus(0);
        return;
    }
    dprintfx(dbg::PARAMS, "Received ack=%d from %s for %s\n", ack, commandName_.c_str(),
             id.c_str());
    // For the scale-across orders the ack is only logged: whatever its value, the step's state is
    // not touched here.
    if (number() != AllCommands::JobStart || !step_) return;
    if (ack == 1) {
        ProtocolServices* d = ProtocolServices::installed();
        if (asQueued && d) {
            // The dispatch thread makes the Pending step Starting, as it
            // does for the schedd's report of the start; the reference is
            // the pending list's.
            step_->get_ref(nullptr);
            d->pendingStatusUpdate(step_, AllCommands::StartingJob);
            return;
        }
        cmStep::writeLock(step_, fn, __LINE__);
        // Reached when the order was encoded as it went, or when no services are installed. The
        // test matters because a report from the schedd may already have moved the step past
        // Pending, and it must not be set back to Starting.
        if (step_->state() == Step::PENDING) step_->state(Step::STARTING);
        cmStep::unlock(step_, fn, __LINE__);
        return;
    }
    // The schedd refused the step: it will not start it, so the step must
    // not stay Pending holding its machines. The order counts as delivered.
    dprintfx(dbg::ALWAYS, "%s: schedd on %s refused step %s (ack %d).\n", commandName_.c_str(),
             scheddName(), id.c_str(), ack);
    // No step lock may be held at this point, since giveUp takes the Queues lock first and the
    // step's lock second.
    giveUp("JobStartCommand::do_command");
}

// ---------------------------------------------------------------- resends

bool JobStartCommand::scheddUp() const {
    const char* const fn = "JobStartCommand::reInit";
    cmMachine* m = step_ ? step_->scheddMachine : nullptr;
    if (!m) return false;
    dprintfx(dbg::LOCKING, "%s: Requesting shared lock for machine %s.\n", fn, m->name().c_str());
    m->lockMachineRead(fn);
    dprintfx(dbg::LOCKING, "%s: Acquired shared lock for machine %s.\n", fn, m->name().c_str());
    // Both marks must agree: the machine is flagged up and the step itself does not carry the
    // schedd-down flag. A step without a schedd was already answered as down.
    bool up = m->flagIsSet(cmMachine::SCHEDD_UP) && !step_->hasFlag(Step::SCHEDD_DOWN);
    m->unlockMachine(fn);
    dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
    return up;
}

int JobStartCommand::reInit(int) {
    const char* const fn = "virtual int JobStartCommand::reInit(int)";
    string id = step_ ? step_->id() : string();
    // Every resend counts, the schedd up or not: an order to a schedd that
    // is marked up but never answers is given up after retryLimit resends,
    // each after the queue's growing pause.
    if (distributedPiece(step_) || scheddUp()) {
        // With a limit of 5, the first five failures raise the count to 1 through 5 and each
        // returns 1; the sixth makes it 6 and gives up, so an order is sent at most six times. A
        // piece from another cluster is counted this way without its schedd's state being looked
        // at, as the test above stops at its first half.
        ++retryCount_;
        if (retryCount_ <= retryLimit_) {
            dprintfx(kRetry,
                     "%s: Failed to send %s transaction to Schedd on %s for step %s, will retry. "
                     "Retry count = %d.\n",
                     fn, commandName_.c_str(), scheddName(), id.c_str(), retryCount_);
            return 1;
        }
        dprintfx(kRetry | dbg::ALWAYS,
                 "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, Giving "
                 "up.\n",
                 fn, commandName_.c_str(), scheddName(), id.c_str(), retryCount_);
    } else {
        dprintfx(dbg::ALWAYS,
                 "%s: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will "
                 "not be retried.\n",
                 commandName_.c_str(), id.c_str(), scheddName());
    }
    giveUp("JobStartCommand::reInit");
    return 0;
}

void JobStartCommand::giveUp(const char* who) {
    if (!ProtocolServices::installed() || !step_) return;
    RecordState& records = RecordState::the();
    records.lockQueues(who);
    cmStep::writeLock(step_, who, __LINE__);
    returnToIdle(step_, who, commandName_);
    cmStep::unlock(step_, who, __LINE__);
    records.unlockQueues(who);
}

bool JobStartCommand::returnToIdle(cmStep* step, const char* who, const string& name) {
    if (!step || !ProtocolServices::installed()) return false;
    // This guard keeps a late give-up from pulling back a step that has moved on. It also makes a
    // second call harmless: the step is Idle by then, and the call returns false without filing it
    // twice.
    if (step->state() != Step::PENDING) {
        dprintfx(dbg::ALWAYS, "Step %s is not pending when %s command aborted.\n",
                 step->id().c_str(), name.c_str());
        return false;
    }
    QueueState& queues = QueueState::the();
    DispatchState& dispatch = DispatchState::the();
    // The step leaves the queues while it is still Pending and enters them again once it is Idle.
    // Changing the state first would have it taken out under a state it was not filed by.
    queues.dequeue_step(step);
    // Out of the class-user and class-group queues it sits in, so that
    // add_to_user files it again by its new state.
    step->leave_usergroup_queues();
    step->state(Step::STATE_IDLE);
    queues.add_to_user(step);
    if (dispatch.scheduler) dispatch.scheduler->manage_wallclockqueue(step);
    // Filing it Idle gives back the machines it was placed on.
    queues.enqueue_step(step);
    step->dispatched(0);
    if (dispatch.dispatch_interval.load() > 0) {
        dprintfx(dbg::DISPATCH, "%s: requests NEGOTIATOR CYCLE\n", who);
        dispatch.requestCycle(nullptr);
    }
    return true;
}

// ---------------------------------------------------------------- queueing

int JobStartCommand::queueFor(cmStep* step) {
    const char* const fn = "JobStartCommand::queueFor";
    if (!step) return 0;
    const AllCommands number = numberFor(step);
    auto* order = new JobStartCommand(number, step);
    // A copy, because the name is still logged after the order has been deleted or handed to the
    // queue.
    const string name = order->commandName();
    // Only the cluster that distributed the step lists run clusters; a piece received from another
    // cluster goes without them.
    if (number != AllCommands::JobStart && !distributedPiece(step)) {
        step->scaleAcrossLock.pr();
        if (ScaleAcrossStepData* sa = step->scaleAcrossData) {
            // The run clusters are those that took their part: an assignment
            // leaves them RECEIVED and every other cluster of the step NOT_SENT.
            for (StepCluster* c : sa->clusters) {
                if (!c || !c->cluster() || c->state() != StepCluster::RECEIVED) continue;
                dprintfx(kStartTimes, "SA: start_step() add cluster %s to run clusters\n",
                         c->cluster()->name().c_str());
                order->addRunCluster(c->cluster()->name());
            }
        }
        step->scaleAcrossLock.v();
    }
    order->setUpperVariant(3);
    order->setLowerVariant(2);

    // A schedd that is gone or flagged not available cannot start the step:
    // it is not sent, and the step waits for a later cycle.
    cmMachine* schedd = step->scheddMachine;
    if (!schedd || step->hasFlag(Step::SCHEDD_DOWN)) {
        dprintfx(dbg::ALWAYS, "%s: the schedd of step %s is not available; %s is not sent.\n", fn,
                 step->id().c_str(), name.c_str());
        // The order has not reached a queue yet, so it is deleted here; after queueSchedd it must
        // not be.
        delete order;
        returnToIdle(step, fn, name);
        return 0;
    }
    // Must come before queueSchedd, while the caller's write lock keeps the step still and no
    // delivery can be using the order. If the encoding fails, the order is queued all the same and
    // encoded when it goes.
    order->encodeNow();
    // The queue owns the order from here, also when it refuses it.
    if (!schedd->queueSchedd(order)) {
        dprintfx(dbg::ALWAYS, "%s: the queue of schedd %s did not take %s for step %s.\n", fn,
                 schedd->name().c_str(), name.c_str(), step->id().c_str());
        returnToIdle(step, fn, name);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- the start

void JobStartCommand::start(cmStep* step) {
    if (!step) return;
    ProtocolServices& services = ProtocolServices::the();
    QueueState& queues = QueueState::the();
    DispatchState& dispatch = DispatchState::the();
    const bool dump = dprintf_flag_is_set(kQueueDump);
    if (dump) {
        dprintfx(kQueueDump, "Starting step %s\n", step->id().c_str());
        dprintfx(kQueueDump, "\n");
        dprintfx(kQueueDump, "Queues before starting step\n");
        services.show_queues(step);
        dprintfx(kQueueDump, "\n");
    }
    queues.dequeue_step(step);
    if (step->state() != Step::PENDING) step->state(Step::PENDING);

    int64_t now = Clock::now();
    const bool sa = (step->stepVars().flags() & kScaleAcross) != 0;
    const bool multi = QwConfig::this_cluster && QwConfig::this_cluster->multicluster();
    // There are three cases. An ordinary step, or one outside a multicluster, is stamped with the
    // present time; a piece off the main cluster keeps the time it came with; on the main cluster
    // a scale-across step's dispatch time is left as it is.
    if (!sa || !multi) {
        step->dispatched(now);
    } else if (!onMainCluster()) {
        dprintfx(dbg::PARAMS, "SA: start_and_end_time is \"%s\".\n", localTimeText(now).c_str());
        // The main cluster stamped the piece when it distributed it.
        const int64_t requested = step->dispatchTime();
        dprintfx(dbg::PARAMS, "SA: requested time is \"%s\".\n", localTimeText(requested).c_str());
        step->dispatched(requested);
    }
    dprintfx(kStartTimes, "step %s dispatch time is %d\n", step->id().c_str(),
             static_cast<int>(step->dispatchTime()));

    step->stepLimitSent = 0;
    const int64_t hard = i64toi32(step->stepVars().hardWallClockLimit());
    dprintfx(kStartTimes, "Step %s hard limit is %d\n", step->id().c_str(), static_cast<int>(hard));
    // A limit of -1 means there is none, and the end times then keep their former values. The end
    // counts from the clock read here, not from the dispatch time, which for a distributed piece
    // can be earlier.
    if (hard != -1) {
        step->expected_end_time = endTime(now, hard);
        step->firstEndTime = step->expected_end_time;
        dprintfx(kStartTimes, "step %s end time is %d\n", step->id().c_str(),
                 static_cast<int>(step->expected_end_time));
    }
    now = Clock::now();
    const int64_t soft = i64toi32(step->stepVars().softWallClockLimit());
    dprintfx(kStartTimes, "Step %s soft limit is %d\n", step->id().c_str(), static_cast<int>(soft));
    if (soft != -1) {
        step->soft_limit_end_time = endTime(now, soft);
        dprintfx(kStartTimes, "step %s soft limit end time is %d\n", step->id().c_str(),
                 static_cast<int>(step->soft_limit_end_time));
    }

    if (!schedulerIs(scheduler_type::BACKFILL)) step->nonBackfillStart = 1;
    // Counted before the order is queued and not taken back by returnToIdle, so a start that the
    // schedd never received counts too.
    ++step->startCount;

    // State, dispatch time and end times are all set by now, so the step is filed by its new
    // values.
    if (dispatch.scheduler) dispatch.scheduler->manage_wallclockqueue(step);
    queues.enqueue_step(step);
    if (dump) {
        dprintfx(kQueueDump, "\n");
        dprintfx(kQueueDump, "Queues after starting step\n");
        services.show_queues(step);
        dprintfx(kQueueDump, "\n");
    }
    step->updateOldestQWVersion();
    // Comes last because a failure inside sends the step back to Idle at once, which requires it
    // to be Pending and already filed. The result is not needed here, as the step has then been
    // put back.
    JobStartCommand::queueFor(step);
}
