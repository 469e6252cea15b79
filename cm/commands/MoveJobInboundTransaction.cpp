/*
 * Moves a job to another cluster by checking the request, putting the job's steps on a move hold
 * and sending an order to the schedd of its first step. The inbound transaction checks and marks
 * under the queue lock and answers the requester. The outbound one keeps its own copy of the
 * request and references to the steps, and takes the hold off again if the order cannot be
 * delivered. When the request names an origin cluster, refusals found in the step check and failed
 * deliveries are also returned to that cluster's central manager.
 */
#include "cm/commands/MoveJobInboundTransaction.h"

#include "api/JobControlParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/queues/PendingWork.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "config/ConfigStanza.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"

namespace {

const char* const kLabel = "MoveCommand::do_command";
// Step flag that lasts from the marking in process_step_list until giveUp clears it. While it is
// set, a second move of the same job is refused.
constexpr uint32_t kMoveHold = 0x2;

// Whether the job of the step belongs to a scale-across main cluster: this
// cluster is the main one, or the job came from one.
bool onMainCluster(cmStep* step) {
    if (!step->scaleAcross()) return false;
    bool main = false;
    if (QwMCluster* own = QwMCluster::getMCluster()) {
        // The answer is copied out before the reference is released, because the object may not be
        // used after that.
        main = own->flagIsSet(QwMCluster::MAIN);
        own->rel_ref("onMainCluster");
    }
    if (main) return true;
    Job* job = step->JobStep::job();
    if (!job) return false;
    // For a job that came from elsewhere the first step speaks for the whole job. A job without
    // steps counts as not being on a main cluster.
    UiLink<Step>* first = job->steps().first();
    return first && first->element &&
           first->element->stepVars().flag(StepVars::FROM_OTHER_CLUSTER);
}

// Whether the configuration has a cluster stanza of that name: a job moves
// only to a cluster whose central manager the configuration names.
bool knownCluster(const string& name) {
    const char* const label = "knownCluster";
    if (name.empty()) return false;
    bool known = false;
    if (QwConfig* cfg = QwConfig::current()) {
        if (ConfigStanza* st = cfg->stanza(name.c_str(), config_type::CLUSTER)) {
            // The stanza's presence is enough here; its hosts are not looked at. The stanza is
            // released before the configuration it was looked up in.
            known = true;
            st->rel_ref(label);
        }
        cfg->rel_ref(label);
    }
    return known;
}

}  // namespace

// Runs for refused requests too, so the references gathered in steps_ are dropped and the
// negotiator thread is tapped whatever the outcome was. The services are looked up through
// installed() and skipped if there are none.
MoveJobInboundTransaction::~MoveJobInboundTransaction() {
    release_refs(&steps_);
    steps_.clear();
    if (CommandServices* s = CommandServices::installed()) s->tapNegotiatorThread();
}

// Takes whatever step it is given, because a move concerns the whole job. Whether the steps may
// move is decided later, in process_step_list.
int MoveJobInboundTransaction::check_step(cmStep*) {
    stepFound = 1;
    return 1;
}

// Goes from the cheap refusals to the locked check, and each path after accept sends one reply: -1
// for a requester who is no administrator, -2 for a job without steps, UNKNOWN_CLUSTER, or the
// result of process_step_list. Only a result of 0 leads to an order for the schedd.
void MoveJobInboundTransaction::do_command() {
    logReceipt(dbg::ALWAYS, "Got MoveJob command\n", "MoveJob");
    Parms<QwMoveJobParms> parms = decodeParms<QwMoveJobParms>();
    if (!accept(parms.get(), "Error found processing MoveJob command\n")) return;
    jobList.insert(parms->jobId());
    // Comes before the job lookup, so a requester without the right gets the same answer whether
    // or not the job exists.
    if (!requesterIsAdministrator()) {
        dprintfx(dbg::ALWAYS, "Quernwright administrator must issue MoveJob command\n");
        reply(-1);
        return;
    }
    scan_cmdjoblist(&steps_);
    if (steps_.size() == 0) {
        dprintfx(dbg::ALWAYS, "Job %s does not exist.\n", parms->jobId().c_str());
        reply(-2);
        return;
    }
    // Refused before any step is marked: an unknown cluster would leave the
    // job on the move hold with no cluster to take it.
    if (!knownCluster(parms->targetCluster())) {
        dprintfx(dbg::ALWAYS, "Job %s cannot be moved: no cluster %s is configured.\n",
                 parms->jobId().c_str(), parms->targetCluster().c_str());
        reply(UNKNOWN_CLUSTER);
        return;
    }
    dprintfx(dbg::ALWAYS, "User %s requested to move job %s to cluster %s\n",
             requesterName.c_str(), parms->jobId().c_str(), parms->targetCluster().c_str());
    // The check decides the answer, so that a job that may not move is
    // never answered as moved.
    lockQueues(kLabel);
    // Check and marking happen in this one call under the queue lock, which is released before the
    // reply is sent.
    const int result = process_step_list(&steps_, parms.get());
    unlockQueues(kLabel);
    reply(result);
    if (result != 0) return;
    // The schedd acts for the verified user, not for whatever the record
    // named (nothing, when the client left it empty).
    parms->setRequester(requesterName);
    // The list was found not to be empty above, so index 0 exists. The order's constructor copies
    // the requester, which is why setRequester has to come first.
    cmMachine* schedd = steps_[0]->scheddMachine;
    if (schedd) schedd->queueSchedd(new MoveJobOutboundTransaction(parms.get(), schedd, &steps_));
    if (PendingWork* w = PendingWork::installed(); w && w->pending_work.load()) {
        dprintfx(dbg::ALWAYS, "Tapping the negotiator thread.\n");
        services().tapNegotiatorThread();
    }
}

// Works in two passes. The first only reads and stops at the first step that may not move; the
// second marks the steps. If the third of three steps is running, the first two have therefore not
// been touched when -32 is returned. The caller must hold the queue lock.
int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>* steps, QwMoveJobParms* parms) {
    const char* const fn =
        "int MoveJobInboundTransaction::process_step_list(Vector<cmStep*>*, QwMoveJobParms*)";
    const char* job = parms->jobId().c_str();
    std::string message;
    int result = 0;
    for (int i = 0; i < steps->size() && result == 0; ++i) {
        cmStep* s = (*steps)[i];
        Job* j = s->JobStep::job();
        // Read once, so that the state named in the message is the one that was tested.
        const int st = s->state();
        // The codes fall in two groups: -1 for a kind of job that cannot be moved, interactive or
        // scale-across on the main cluster, and -32 for a condition of the step, its state or a
        // move already under way.
        if (j && j->interactive()) {
            result = -1;
            dprintfToBuf(message, dbg::ALWAYS, 55, 4,
                         "%s: 7430-385 Cannot move job %s because interactive jobs cannot be "
                         "moved.\n",
                         "qwmovejob", job);
        } else if (st != Step::STATE_IDLE && st != Step::HOLD && st != Step::NOTQUEUED) {
            result = -32;
            dprintfToBuf(message, dbg::ALWAYS, 55, 2,
                         "%s: 7430-383 Cannot move job %s because step %s is not in an idle "
                         "state, current state is %s.\n",
                         "qwmovejob", job, s->id().c_str(), Step::stateName(st));
        } else if (s->hasFlag(kMoveHold)) {
            result = -32;
            dprintfToBuf(message, dbg::ALWAYS, 55, 7,
                         "%s: 7430-388 Cannot move job %s because the job is already in the "
                         "process of being moved.\n",
                         "qwmovejob", job);
        } else if (onMainCluster(s)) {
            result = -1;
            dprintfToBuf(message, dbg::ALWAYS, 55, 8,
                         "%s: 7430-390 Cannot move job %s because it is a scale_across job on the "
                         "main cluster.\n",
                         "qwmovejob", job);
        }
    }
    if (result != 0) {
        // An origin cluster is named when the request was relayed, and the reason then travels
        // there as text. The local requester gets only the number, through do_command.
        if (!parms->originCluster().empty())
            CmdReturnDataOutboundTransaction::sendTo(parms->originCluster(),
                                                     number_of(AllCommands::MoveJob), result,
                                                     string(message.c_str()));
        return result;
    }
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* s = (*steps)[i];
        // The flag changes while the step is out of the queues and write-locked, so that it is
        // filed again with the hold already set.
        cmStep::writeLock(s, fn, __LINE__);
        services().dequeue_step(s);
        s->setFlag(kMoveHold);
        services().enqueue_step(s);
        cmStep::unlock(s, fn, __LINE__);
    }
    setPendingWork();
    return 0;
}

// ---------------------------------------------------------------- the order

MoveJobOutboundTransaction::MoveJobOutboundTransaction(QwMoveJobParms* parms, cmMachine* schedd,
                                                       Vector<cmStep*>* steps)
    : OutboundTransAction(AllCommands::MoveJob, SOCKET_STREAM),
      parms_(new QwMoveJobParms),
      schedd_(schedd) {
    // Copies the request field by field into an object of its own, since the inbound transaction
    // may end before the order is sent. A field added to QwMoveJobParms has to be copied here as
    // well, or the schedd will not get it.
    const char* const label = "MoveJobOutboundTransaction::MoveJobOutboundTransaction";
    parms_->setVersion(parms->version());
    parms_->setCommandType(parms->commandType());
    parms_->setOrigin(parms->origin());
    parms_->setRequester(parms->requester());
    parms_->setJobId(parms->jobId());
    parms_->setTargetCluster(parms->targetCluster());
    parms_->setOriginCluster(parms->originCluster());
    // This reference and those on the steps are given back in the destructor. A null step list is
    // accepted and leaves steps_ empty, so that giveUp has nothing to undo.
    parms_->get_ref(label);
    for (int i = 0; steps && i < steps->size(); ++i) {
        (*steps)[i]->get_ref(label);
        steps_.insert((*steps)[i]);
    }
    setUpperVariant(3);
    setLowerVariant(2);
}

MoveJobOutboundTransaction::~MoveJobOutboundTransaction() {
    const char* const label = "MoveJobOutboundTransaction::~MoveJobOutboundTransaction";
    for (int i = 0; i < steps_.size(); ++i) steps_[i]->rel_ref(label);
    steps_.clear();
    parms_->rel_ref(label);
}

// Sends the request as one record, then turns the stream round and waits for an integer in return.
// A status of 0 marks the attempt as failed.
void MoveJobOutboundTransaction::do_command() {
    const char* const fn = "virtual void MoveJobOutboundTransaction::do_command()";
    QwStream* s = stream();
    const char* host = schedd_ ? schedd_->name().c_str() : "";
    if (!s) {
        setStatus(0);
        return;
    }
    dprintfx(0x800000000ULL, "%s: Sending MoveJob data to Schedd on %s.\n", fn, host);
    s->encode();
    if (!s->route(*static_cast<Element*>(parms_))) {
        dprintfx(dbg::ALWAYS, "%s: Error routing move job data to %s.\n", fn, host);
        setStatus(0);
        return;
    }
    if (!s->endofrecord(1)) dprintfx(dbg::ALWAYS, "%s: Failed to send endofrecord to %s.\n", fn, host);
    s->decode();
    // The -1 is only a starting value for the read; the exchange is complete when an integer and
    // the end of its record have arrived.
    int ack = -1;
    if (!s->route(ack) || !s->skiprecord()) {
        dprintfx(dbg::ALWAYS, "%s: Failed to receive acknowledgement from %s.\n", fn, host);
        setStatus(0);
    }
}

// Returns 1 to ask for another attempt and 0 once the order is given up. The count goes up before
// the test, so with a retryLimit of 3 the first three calls can return 1 and the fourth gives up.
// A schedd that is not marked up ends the attempts at once.
int MoveJobOutboundTransaction::reInit(int) {
    const char* const fn = "virtual int MoveJobOutboundTransaction::reInit(int)";
    ++retryCount_;
    if (retryCount_ <= retryLimit && schedd_ && schedd_->flagIsSet(cmMachine::SCHEDD_UP)) {
        dprintfx(0x800000000ULL,
                 "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n",
                 fn, schedd_->name().c_str(), retryCount_);
        return 1;
    }
    giveUp();
    return 0;
}

void MoveJobOutboundTransaction::givenUp(int) {
    giveUp();
}

// Undoes the marking of process_step_list and reports the failure to the origin cluster, if there
// is one. The requester was already answered with 0 when the order was queued, so that answer does
// not change.
void MoveJobOutboundTransaction::giveUp() {
    const char* const fn = "void MoveJobOutboundTransaction::giveUp()";
    // Both reInit and givenUp lead here, and the flag lets the report and the undoing happen only
    // once.
    if (undone_) return;
    undone_ = true;
    const char* host = schedd_ ? schedd_->name().c_str() : "";
    std::string message;
    dprintfToBuf(message, 0x82, 1, 15, "%1$s: 7430-021 Cannot connect to Quern_schedd on host %2$s.\n",
                 "qwmovejob", host);
    dprintfx(dbg::ALWAYS, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", fn,
             parms_->jobId().c_str(), host);
    if (!parms_->originCluster().empty())
        CmdReturnDataOutboundTransaction::sendTo(parms_->originCluster(),
                                                 number_of(AllCommands::MoveJob), -2,
                                                 string(message.c_str()));
    CommandServices* services = CommandServices::installed();
    RecordState* records = RecordState::installed();
    // Without the services or the records there are no queues to put right. The report to the
    // origin cluster has been handed over by then.
    if (!services || !records) return;
    // Queue lock first, then each step's lock, the same order as when the steps were marked;
    // taking them the other way round could deadlock.
    records->lockQueues(fn);
    for (int i = 0; i < steps_.size(); ++i) {
        cmStep* s = steps_[i];
        cmStep::writeLock(s, fn, __LINE__);
        services->dequeue_step(s);
        // Cleared before the two calls that follow, so that both meet the step without its hold.
        s->clearFlag(kMoveHold);
        UserCommand::countAgainWhenFree(s, false);
        services->enqueue_step(s);
        cmStep::unlock(s, fn, __LINE__);
    }
    records->unlockQueues(fn);
}

// ---------------------------------------------------------------- relayed outcomes

CmdReturnDataOutboundTransaction::CmdReturnDataOutboundTransaction(int command, int result,
                                                                   const string& message)
    : OutboundTransAction(AllCommands::MoveJob, SOCKET_STREAM),
      command_(command),
      result_(result),
      message_(message) {
    setLowerVariant(2);
    setUpperVariant(1);
}

// Sends command, result and message in that order in a single record, so the receiver has to read
// them in the same order. The first part that fails ends the attempt with status 0.
void CmdReturnDataOutboundTransaction::do_command() {
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    if (!s->route(command_) || !s->route(result_) || !s->route(message_) || !s->endofrecord(1)) {
        setStatus(0);
        return;
    }
    s->decode();
    int ack = -1;
    if (!s->route(ack) || !s->skiprecord()) setStatus(0);
}

// Returns true when the outcome has been queued for the central manager, which does not yet mean
// delivered, and false when no host or machine record is found.
bool CmdReturnDataOutboundTransaction::sendTo(const string& cluster, int command, int result,
                                              const string& message) {
    const char* const label = "CmdReturnDataOutboundTransaction::sendTo";
    // Only the configuration says where a cluster's central manager is: a
    // request never names the host it is answered at.
    std::string host;
    int port = -1;
    if (QwConfig* cfg = QwConfig::current()) {
        if (ConfigStanza* st = cfg->stanza(cluster.c_str(), config_type::CLUSTER)) {
            if (auto* cs = dynamic_cast<ClusterStanza*>(st)) {
                std::vector<std::string> hosts = cs->cm_hosts();
                // The first host listed is the one that is addressed; the others are not tried.
                if (!hosts.empty()) host = hosts.front();
                port = cs->cm_port();
            }
            st->rel_ref(label);
        }
        cfg->rel_ref(label);
    }
    // Covers a missing configuration, a missing stanza, a stanza of another type and an empty host
    // list alike, since each leaves host empty.
    if (host.empty()) {
        dprintfx(dbg::ALWAYS,
                 "The outcome of a request relayed from cluster %s is not returned: the "
                 "configuration names no central manager of that cluster.\n",
                 cluster.c_str());
        return false;
    }
    Machine* m = Machine::get_machine(host.c_str());
    if (!m) {
        dprintfx(dbg::ALWAYS, "The outcome of a request relayed from cluster %s is not returned: "
                              "no machine record for %s.\n",
                 cluster.c_str(), host.c_str());
        return false;
    }
    // Fills in the configured port only where the machine record has none, so a port that is
    // already known is kept.
    if (port > 0 && m->port(QueueKind::CentralManager) < 0) m->setPort(QueueKind::CentralManager, port);
    m->queueCentralManager(new CmdReturnDataOutboundTransaction(command, result, message));
    // Gives back the reference from get_machine, after the last use of the record here.
    m->rel_ref(label);
    return true;
}
