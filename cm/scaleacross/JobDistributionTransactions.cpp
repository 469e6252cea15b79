/*
 * Carries the exchanges around copying a scale-across job to other clusters: outbound orders to a
 * schedd and the inbound report that a copy failed. Each outbound do_command encodes its fields in
 * a fixed order, ends the record and then reads an acknowledgement; a broken exchange sets the
 * status to 0, and reInit answers 1 for another try or 0 for none. Refused orders and failure
 * reports meet in the arrivals of the step's data, posted per cluster under that step's lock.
 * Records looked up on the way carry a reference that the code gives back before it returns.
 */
#include "cm/scaleacross/JobDistributionTransactions.h"

#include <cstdlib>

#include "cm/protocol/OrderWire.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "stream/QwStream.h"
#include "util/Element.h"

namespace {

const char* const kStepLock = "_scale_across_lock";

// The scale-across step of that id with a reference, or null.
cmStep* scaleAcrossStep(const string& id) {
    // A distribute order whose job was null or had no first step keeps an empty first step id, and
    // that ends here as not found.
    if (id.empty()) return nullptr;
    string key = id;
    cmStep* step = RecordState::the().global_steppath.find_r(&key);
    // A step without scale-across data counts as missing and its reference is dropped here, so
    // callers may use scaleAcrossData untested and have something to release only for a non-null
    // answer.
    if (step && !step->scaleAcrossData) {
        step->rel_ref("scaleAcrossStep");
        step = nullptr;
    }
    return step;
}

// The member cluster of that name of the own record, with a reference.
QwMCluster* memberCluster(const string& name) {
    QwMCluster* own = QwMCluster::getMCluster();
    if (!own) return nullptr;
    QwMCluster* c = own->getRemoteCluster(name.c_str());
    // Only the member's reference goes on to the caller; the one on the own record ends here,
    // whether or not the name was found.
    own->rel_ref("memberCluster");
    return c;
}

// The payload is released with free and the datum itself with delete, so a buffer handed over to
// an order must have been allocated to match.
void freeBuffer(datum*& d) {
    if (!d) return;
    free(d->data);
    delete d;
    d = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- 173

DistributeJobOutboundTransaction::DistributeJobOutboundTransaction(
    cmJob* job, const std::vector<string>& clusters)
    : OutboundTransAction(AllCommands::DistributeJob, SOCKET_STREAM) {
    // Only ids are copied, so the job may go while the order waits. The first step's id is there
    // for refused(), which needs a step to find the arrivals.
    if (job) {
        jobId_ = job->name();
        if (Step* first = job->firstStep()) firstStepId_ = first->id();
    }
    for (const string& c : clusters) clusters_.insert(c);
}

void DistributeJobOutboundTransaction::do_command() {
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    if (!s->route(jobId_)) {
        dprintfx(dbg::PARAMS, "SA: %s:can't send job id\n", jobId_.c_str());
        setStatus(0);
        return;
    }
    Element* names = Element::allocate_array(QW_STRING, clusters_);
    // The result is held in ok so that the temporary array can be given back before the test,
    // whether or not it was sent.
    int ok = names && s->route(*names);
    if (names) names->deallocate();
    if (!ok || !s->endofrecord(1)) {
        dprintfx(dbg::PARAMS, "SA: %s:can't send cluster list\n", jobId_.c_str());
        setStatus(0);
        return;
    }
    s->decode();
    int ack = 0;
    if (!s->route(ack) || !s->skiprecord()) {
        dprintfx(dbg::PARAMS, "SA: %s:can't receive ack\n", jobId_.c_str());
        setStatus(0);
        return;
    }
    // 0: the local clusters report the step's arrival themselves.
    if (ack != 0) refused(ack);
}

// One ack covers the whole list, so each cluster of the order that can still be found is posted.
// With three known clusters and ack=2, three retries are posted.
void DistributeJobOutboundTransaction::refused(int ack) {
    dprintfx(dbg::PARAMS, "SA: %s:get ack=%d\n", jobId_.c_str(), ack);
    cmStep* step = scaleAcrossStep(firstStepId_);
    if (!step) {
        dprintfx(dbg::PARAMS, "SA: %s failed\n", jobId_.c_str());
        return;
    }
    ScaleAcrossStepData* d = step->scaleAcrossData;
    {
        // The lock lives in the step's data, so the block ends the guard before the reference on
        // the step is given back below.
        WriteGuard g(d->lock, kStepLock, "DistributeJobOutboundTransaction::refused");
        for (int i = 0; i < clusters_.size(); ++i) {
            QwMCluster* c = memberCluster(clusters_[i]);
            // A name without a member record is passed over; the rest of the list is still posted.
            if (!c) continue;
            d->arrivals.postRetry(c);
            c->rel_ref("DistributeJobOutboundTransaction::refused");
        }
    }
    step->rel_ref("DistributeJobOutboundTransaction::refused");
}

// With kMaxRetries at 3, counts up to 3 answer 1; a count of 4 logs through givenUp and answers 0.
int DistributeJobOutboundTransaction::reInit(int failures) {
    if (failures <= kMaxRetries) return 1;
    givenUp(failures);
    return 0;
}

void DistributeJobOutboundTransaction::givenUp(int) {
    dprintfx(dbg::ALWAYS, "%s: Could not send distribute order for job %s to schedd on %s.\n",
             qw_program_name(), jobId_.c_str(), orderwire::peerName(*this));
}

// ---------------------------------------------------------------- 183

void DistributeFailInboundTransaction::do_command() {
    const char* const fn = "virtual void DistributeFailInboundTransaction::do_command()";
    QwStream& s = *stream_;
    s.decode();
    string stepId;
    string clusterName;
    int reason = 0;
    if (!s.route(stepId)) {
        dprintfx(dbg::PARAMS, "SA: %s:can't receive step id\n", fn);
        setStatus(0);
        return;
    }
    dprintfx(sa_log::BANNER, "@@@ DistributeFailCmd stepid %s\n", stepId.c_str());
    if (!s.route(reason)) {
        dprintfx(dbg::PARAMS, "SA: %s:can't receive failed reason\n", fn);
        setStatus(0);
        return;
    }
    if (!s.route(clusterName)) {
        dprintfx(dbg::PARAMS, "SA: %s:can't receive cluster name\n", fn);
        setStatus(0);
        return;
    }
    // The ack confirms only that the three fields were read. It goes out before any check, so a
    // report that is refused below has been acknowledged with 1 as well. If the ack cannot be sent
    // the status is cleared, but the report is still worked through.
    if (send_ack(1) == 0) setStatus(0);
    dprintfx(dbg::PARAMS, "SA: %s:receive step %s from cluster %s\n", fn, stepId.c_str(),
             clusterName.c_str());
    if (!ScaleAcrossState::configured()) {
        dprintfx(dbg::ALWAYS,
                 "SA: DistributeFailInboundTransaction: ERROR - Non-scale-across cluster does not "
                 "accept DistributeFailInboundTransaction.\n");
        return;
    }
    // From here on the cluster's reference is held, and each later branch must reach the release
    // at the end rather than return.
    QwMCluster* cluster = memberCluster(clusterName);
    if (!cluster) {
        dprintfx(dbg::ALWAYS,
                 "SA: DistributeFailInboundTransaction: ERROR - can not locate cluster with "
                 "cluster name %s\n",
                 clusterName.c_str());
        return;
    }
    cmStep* step = scaleAcrossStep(stepId);
    if (!step) {
        dprintfx(dbg::PARAMS,
                 "SA: receive DistributeFailInboundTransaction for non-existing step %s from %s\n",
                 stepId.c_str(), clusterName.c_str());
    } else if (!step->scheddMachine || step->scheddMachine->name() != string(sender())) {
        // A schedd reports only about the steps of its own jobs.
        dprintfx(dbg::ALWAYS,
                 "SA: DistributeFailInboundTransaction: ERROR - step %s is not a step of the "
                 "schedd on %s; the report is refused.\n",
                 stepId.c_str(), sender());
    } else {
        ScaleAcrossStepData* d = step->scaleAcrossData;
        WriteGuard g(d->lock, kStepLock, fn);
        // Only reason 1 leads to a retry; any other value, 0 included, is posted as a failure of
        // that cluster.
        if (reason == 1) {
            d->arrivals.postRetry(cluster);
        } else {
            d->arrivals.postFailure(cluster);
        }
    }
    // The branch for an unknown step also comes through here, hence the test; the cluster is known
    // to be non-null by now.
    if (step) step->rel_ref(fn);
    cluster->rel_ref(fn);
}

// ---------------------------------------------------------------- 108

SendJobMapOutboundTransaction::SendJobMapOutboundTransaction(cmJob* job, datum* jobMap,
                                                             datum* credentialMap)
    : OutboundTransAction(AllCommands::SendJobMap, SOCKET_STREAM),
      jobMap_(jobMap),
      credentialMap_(credentialMap) {
    if (job) jobId_ = job->name();
    // Without a record of the own cluster, clusterName_ stays empty.
    if (QwMCluster* own = QwMCluster::getMCluster()) {
        clusterName_ = own->name();
        own->rel_ref("SendJobMapOutboundTransaction");
    }
}

SendJobMapOutboundTransaction::~SendJobMapOutboundTransaction() {
    // The buffers stay until the order itself goes, because a repeated attempt has to send them
    // again.
    freeBuffer(jobMap_);
    freeBuffer(credentialMap_);
}

// The text passed in is itself the format string and must take exactly three strings in this
// order: transaction name, peer name, job id.
int SendJobMapOutboundTransaction::failed(const char* what) {
    dprintfx(dbg::ALWAYS, what, "SendJobMapOutboundTransaction", orderwire::peerName(*this),
             jobId_.c_str());
    setStatus(0);
    return 0;
}

void SendJobMapOutboundTransaction::do_command() {
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    if (!s->route(clusterName_)) {
        // Logged here and not through failed(), since this message takes the cluster name as a
        // fourth argument.
        dprintfx(dbg::ALWAYS,
                 "%s: SA: Failed to route cluster name, %s, to Schedd on %s for job %s.\n",
                 "SendJobMapOutboundTransaction", clusterName_.c_str(), orderwire::peerName(*this),
                 jobId_.c_str());
        setStatus(0);
        return;
    }
    if (!s->route(jobId_)) {
        failed("%s: SA: Failed to route job id to Schedd on %s for job %s.\n");
        return;
    }
    // A flag precedes each buffer so that the receiver knows whether one follows. With a job map
    // and no credential map the record is cluster name, job id, 1, job map, 0; with neither it
    // ends in 0, 0.
    int flag = jobMap_ ? 1 : 0;
    if (!s->route(flag)) {
        failed("%s: SA: Failed to route job map flag to Schedd on %s for job %s.\n");
        return;
    }
    if (jobMap_ && !s->route(*jobMap_)) {
        failed("%s: SA: Failed to route job map buffer to Schedd on %s for job %s.\n");
        return;
    }
    flag = credentialMap_ ? 1 : 0;
    if (!s->route(flag)) {
        failed("%s: SA: Failed to route cred map flag to Schedd on %s for job %s.\n");
        return;
    }
    if (credentialMap_ && !s->route(*credentialMap_)) {
        failed("%s: SA: Failed to route cred map buffer to Schedd on %s for job %s.\n");
        return;
    }
    if (!s->endofrecord(1)) {
        failed("%s: SA: Failed to route to Schedd on %s for job %s.\n");
        return;
    }
    int ack = -1;  // its value is not examined
    if (!orderwire::receiveAck(*s, ack))
        failed("%s: SA: Failed to receive ack from Schedd on %s for job %s.\n");
}

// Counts up to 3 ask for another attempt; a count of 4 gives up.
int SendJobMapOutboundTransaction::reInit(int failures) {
    const char* target = orderwire::peerName(*this);
    if (failures <= kMaxRetries) {
        dprintfx(sa_log::CLUSTER,
                 "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, will "
                 "retry. Retry count = %d.\n",
                 "SendJobMapOutboundTransaction", target, jobId_.c_str(), failures);
        return 1;
    }
    dprintfx(sa_log::CLUSTER,
             "%s: Failed to send SendJobMap transaction to Schedd on %s for job %s, %d times, "
             "Giving up.\n",
             "SendJobMapOutboundTransaction", target, jobId_.c_str(), failures);
    return 0;
}

// ---------------------------------------------------------------- 116

RefetchJobsOutboundTx::RefetchJobsOutboundTx(const std::vector<string>& clusters)
    : OutboundTransAction(AllCommands::RefetchJobs, SOCKET_STREAM) {
    for (const string& c : clusters) clusters_.insert(c);
}

void RefetchJobsOutboundTx::do_command() {
    QwStream* s = stream();
    // An empty list is sent as the flag 0 alone; with two clusters the record is 1 followed by the
    // list.
    int flag = clusters_.size() > 0 ? 1 : 0;
    int ack = -1;
    bool ok = s != nullptr;
    if (ok) {
        s->encode();
        // The chain stops at the first part that fails, so the ack is awaited only after the whole
        // record has gone out. Its value is not looked at.
        ok = s->route(flag) && (flag == 0 || clusters_.route(*s)) && s->endofrecord(1) &&
             orderwire::receiveAck(*s, ack);
    }
    setStatus(ok ? 1 : 0);
}

// The failure count plays no part: attempts go on for as long as the schedd's up flag is set.
int RefetchJobsOutboundTx::reInit(int) {
    const char* target = orderwire::peerName(*this);
    dprintfx(dbg::ALWAYS, "%s: Failed to send tranaaction to schedd on %s.\n",
             "RefetchJobsOutboundTx", target);
    // A target that is not a cmMachine gives null here, which leaves up false and ends the
    // attempts.
    auto* schedd = dynamic_cast<cmMachine*>(targetMachine());
    bool up = false;
    if (schedd) {
        // The flag is read under the machine's read lock, which is released before the decision
        // and the log line.
        schedd->lockMachineRead("virtual int RefetchJobsOutboundTx::reInit(int)");
        up = schedd->flagIsSet(cmMachine::SCHEDD_UP);
        schedd->unlockMachine("virtual int RefetchJobsOutboundTx::reInit(int)");
    }
    if (up) return 1;
    dprintfx(dbg::ALWAYS, "%s: Schedd on %s is down. transaction will not be retried.\n",
             "RefetchJobsOutboundTx", target);
    return 0;
}

// ---------------------------------------------------------------- 148

RemoveDuplicateRemoteJobOutboundTransaction::RemoveDuplicateRemoteJobOutboundTransaction(
    const string& jobId)
    : OutboundTransAction(AllCommands::RemoveDuplicateRemoteJob, SOCKET_STREAM), jobId_(jobId) {}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
    QwStream* s = stream();
    const char* target = orderwire::peerName(*this);
    // A status that is already 0 on entry ends the attempt before anything is sent.
    if (!s || status() == 0) {
        setStatus(0);
        return;
    }
    s->encode();
    if (!s->route(jobId_) || !s->endofrecord(1)) {
        dprintfx(dbg::ALWAYS, "%s: Cannot send data to schedd on %s\n",
                 "RemoveDuplicateRemoteJobOutboundTransaction", target);
        setStatus(0);
        return;
    }
    int ack = -1;
    if (!orderwire::receiveAck(*s, ack)) {
        dprintfx(dbg::ALWAYS, "%s: Error receiving ack from %s\n",
                 "RemoveDuplicateRemoteJobOutboundTransaction", target);
        setStatus(0);
        return;
    }
    // Here 1 is the accepting answer, unlike DistributeJob, where 0 is. Any other value fails the
    // attempt even though the exchange worked.
    if (ack != 1) setStatus(0);
}

// With kMaxRetries at 5, a count of 5 still answers 1 and a count of 6 gives up.
int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int failures) {
    if (failures <= kMaxRetries) return 1;
    dprintfx(dbg::ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
             "RemoveDuplicateRemoteJobOutboundTransaction", jobId_.c_str(),
             orderwire::peerName(*this));
    return 0;
}
