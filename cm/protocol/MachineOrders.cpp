/*
 * Brings the central manager level with a schedd by asking for its jobs, telling it to enable its
 * queue, or fetching its reservations. Each order writes a short record and reads the answer on
 * the same stream, leaving the outcome in its status; the matching reInit then allows a resend
 * only while the schedd is up. The jobs order does the most: it reads without the Queues lock,
 * admits under it, and afterwards settles the step reports that were waiting on the machine for
 * those jobs.
 */
#include "cm/protocol/MachineOrders.h"

#include "cm/protocol/Admission.h"
#include "cm/protocol/ProtocolServices.h"
#include "cm/queues/PendingWork.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationSync.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "stream/QwStream.h"
#include "util/Element.h"
#include "util/Vector.h"

#include <vector>

namespace {

constexpr uint64_t kOrders = dbg::PARAMS;
constexpr uint64_t kQueueDump = 0x4000000;

const char* nameOf(Machine* m) {
    return m ? m->name().c_str() : "";
}

void showUserGroupQueues(const char* title) {
    ProtocolServices* services = ProtocolServices::installed();
    if (!dprintf_flag_is_set(kQueueDump) || !services) return;
    dprintfx(kQueueDump, "%s", title);
    services->show_queues_usergroup();
}

// One acknowledgement, then the rest of the peer's record: the status the
// reads leave (1 when both worked).
int readAck(QwStream& s) {
    s.decode();
    // The value of the ack is read but decides nothing: the result tells only whether the answer
    // and the rest of its record could be read.
    int ack = -1;
    if (!s.route(ack)) return 0;
    return s.skiprecord() ? 1 : 0;
}

// The reports about the schedd's steps that came while its jobs were on
// their way, once the exchange is over: each is done on its step when the
// jobs were admitted and brought it, else it is dropped as a report about an
// unknown step is.
void settleAwaitingReports(cmMachine* m, RecordState* records, bool admitted) {
    const char* const fn = "void settleAwaitingReports(cmMachine*, cm*, bool)";
    // The reports are taken out under the machine's lock and worked on after it is released, so
    // the caller must not hold that lock, and the work does not run inside it.
    m->lockMachine(fn);
    std::vector<ReportsAwaitingJobs::Report> reports = m->awaiting_reports.take();
    m->unlockMachine(fn);
    for (ReportsAwaitingJobs::Report& r : reports) {
        cmStep* step = nullptr;
        if (admitted) {
            string key = r.stepId;
            // The lookup brings a reference on the step. It passes to the report's work when that
            // runs, and is given back below when the step turns out to belong to another schedd.
            step = records->global_steppath.find_r(&key);
        }
        if (step && step->scheddMachine == m) {
            dprintfx(dbg::ALWAYS, "The %s report of step %s is taken now that its job came.\n",
                     r.command, r.stepId.c_str());
            r.work(step);
            continue;
        }
        if (step) step->rel_ref(fn);
        dprintfx(dbg::ALWAYS, "Step %s not found by %s command.\n", r.stepId.c_str(), r.command);
    }
}

}  // namespace

// ---------------------------------------------------------------- 25, 181

SendAllJobsCommand::SendAllJobsCommand(AllCommands number)
    : OutboundTransAction(number, SOCKET_STREAM) {
    // The schedd's job encoders read the variant from the route flag, which
    // the queue puts on the stream before the order runs.
    setLowerVariant(2);
}

SendAllJobsCommand::~SendAllJobsCommand() = default;

// Null when the order has no target or the target is not a cmMachine; the callers check for it.
cmMachine* SendAllJobsCommand::scheddMachine() const {
    return dynamic_cast<cmMachine*>(targetMachine());
}

void SendAllJobsCommand::do_command() {
    const char* const fn = "virtual void SendAllJobsCommand::do_command()";
    const char* const queuesLabel = "SendAllJobs::do_command";
    setLowerVariant(2);
    cmMachine* m = scheddMachine();
    ProtocolServices* services = ProtocolServices::installed();
    // Without a stream, a schedd machine or the services nothing can be admitted, so the order
    // fails before a byte is sent.
    if (!stream_ || !m || !services) {
        setStatus(0);
        return;
    }
    RecordState* records = &RecordState::the();
    PendingWork* pending = &PendingWork::the();
    stream_->setRouteFlag(routeFlag());
    stream_->encode();
    // The remote form puts the local cluster's name ahead of the end of record; the plain form is
    // an empty record. If no cluster record is found, an empty name still goes out.
    if (number_ == AllCommands::RemoteSendAllJobs) {
        string clusterName;
        if (QwMCluster* own = QwMCluster::getMCluster()) {
            clusterName = own->name();
            own->rel_ref(fn);
        } else {
            dprintfx(dbg::ALWAYS,
                     "%s: Unable to find local cluster information to send with transaction %s to "
                     "schedd at %s.\n",
                     fn, "RemoteSendAllJobsCmd", nameOf(m));
        }
        setStatus(stream_->route(clusterName));
        if (!status()) return;
    }
    setStatus(stream_->endofrecord(1));
    if (!status()) return;
    dprintfx(kOrders, "Sent SEND_ALL_JOBS (%d) to %s\n", number_of(number_), nameOf(m));

    Vector<cmJob*> jobs(0, 5);
    stream_->decode();
    // The jobs are read before the Queues lock is taken, so a slow schedd does not hold up the
    // queues. Until they are admitted, they exist only in this list.
    setStatus(Admission::receive_steps(*stream_, &jobs, number_, m->name()));
    if (status()) setStatus(stream_->skiprecord() ? 1 : 0);

    bool admitted = false;
    records->lockQueues(queuesLabel);
    // Asked again under the lock because the schedd may have gone down during the exchange, and
    // its jobs must not be admitted then.
    if (m->check_schedd()) {
        if (status() == 1) {
            showUserGroupQueues("User and group queues before send all jobs\n");
            // Taken inside the Queues lock and released before it; other code that needs both has
            // to keep this order.
            pending->new_jobs_lock.write(fn);
            Admission::process_received_steps(&jobs);
            pending->new_jobs_lock.release(fn);
            // Runs after the received jobs are in and under the same Queues lock, so the check
            // sees the steps this answer brought.
            m->verify_steps();
            showUserGroupQueues("User and group queues after send all jobs\n");
            admitted = true;
        }
    } else {
        dprintfx(dbg::ALWAYS, "Not continuing SendAllJobs because schedd on %s went down.\n",
                 nameOf(m));
        // A schedd that went down ends the order instead of failing it. The status becomes 1 while
        // admitted stays false, so there is no resend and the waiting reports are dropped below.
        // If the schedd is up but the read failed, the status stays 0 and the reports are kept.
        setStatus(1);
    }
    records->unlockQueues(queuesLabel);
    // A failed exchange that is sent again keeps them for the next answer.
    if (status() == 1) settleAwaitingReports(m, records, admitted);

    for (int i = 0; i < jobs.size(); ++i) {
        cmJob* job = jobs[i];
        if (!job) continue;
        if (!admitted)
            dprintfx(kOrders, "SendAllJobsCommand:Deleting cm job %s because schedd is down\n",
                     job->name().c_str());
        // The list's reference on each job is given back whether or not the job was admitted.
        job->rel_ref(fn);
    }
    jobs.clear();
    // Reached after every exchange that got as far as reading the answer, admitted or not; the
    // early returns above skip it.
    services->tapNegotiatorThread();
}

void SendAllJobsCommand::givenUp(int failures) {
    const char* const label = "SendAllJobsCommand::givenUp";
    cmMachine* m = scheddMachine();
    if (!m || !ProtocolServices::installed()) return;
    RecordState* records = &RecordState::the();
    dprintfx(dbg::ALWAYS, "Giving up SendAllJobs to %s after %d failed attempts\n", nameOf(m),
             failures);
    // The steps' locks are taken inside the machine's: under the Queues lock.
    records->lockQueues(label);
    m->lockMachine(label);
    // The flag and the steps' verify marks are cleared under one hold of the machine's lock, so
    // nobody who takes that lock sees one without the other.
    m->clearFlag(cmMachine::SEND_ALL_ACTIVE);
    m->schedd_steppath.scan(&cmMachine::set_verify_off);
    m->unlockMachine(label);
    records->unlockQueues(label);
    // Called with both locks released, since it takes the machine's lock itself. No jobs came, so
    // passing false drops every waiting report with a log line.
    settleAwaitingReports(m, records, false);
}

int SendAllJobsCommand::reInit(int) {
    const char* const label = "SendAllJobsCommand::reInit";
    cmMachine* m = scheddMachine();
    if (!m || !ProtocolServices::installed()) return 0;
    RecordState* records = &RecordState::the();
    int again = 0;
    records->lockQueues(label);
    if (m->check_schedd()) {
        // The steps are marked for verification again before the resend, because the next answer
        // ends in verify_steps once more. A schedd that is down gets no marks and the order is
        // dropped.
        m->schedd_steppath.scan(&cmMachine::set_verify_on);
        dprintfx(dbg::ALWAYS, "Resending SendAllJobs to %s\n", nameOf(m));
        again = 1;
    } else {
        dprintfx(dbg::ALWAYS, "Canceling SendAllJobs because schedd on %s is down\n", nameOf(m));
    }
    records->unlockQueues(label);
    return again;
}

// ---------------------------------------------------------------- 118, 182

EnableNegotiatorQueueOutboundTransaction::EnableNegotiatorQueueOutboundTransaction(
    AllCommands number)
    : OutboundTransAction(number, SOCKET_STREAM) {}

EnableNegotiatorQueueOutboundTransaction::~EnableNegotiatorQueueOutboundTransaction() = default;

void EnableNegotiatorQueueOutboundTransaction::do_command() {
    const char* const fn = "virtual void EnableNegotiatorQueueOutboundTransaction::do_command()";
    if (!stream_) {
        setStatus(0);
        return;
    }
    // The order has no fields of its own: the record is just its end, and the schedd's ack follows
    // on the same stream.
    stream_->encode();
    setStatus(stream_->endofrecord(1));
    if (!status()) {
        dprintfx(dbg::ALWAYS, "%s: Failed to send transaction to %s\n", fn,
                 nameOf(targetMachine()));
        return;
    }
    setStatus(readAck(*stream_));
    if (!status())
        dprintfx(dbg::ALWAYS, "%s: Failed to receive acknowledgement from %s\n", fn,
                 nameOf(targetMachine()));
}

namespace {

// The schedd's state for a retry decision. check_schedd takes the machine's
// lock and its steps' locks inside it, which only a holder of the Queues
// lock may do (the queue operations take them the other way round).
bool scheddUp(cmMachine* m, const char* label) {
    // A missing machine or missing services count as down, so the callers cancel the order instead
    // of sending it again.
    if (!m || !ProtocolServices::installed()) return false;
    RecordState& records = RecordState::the();
    records.lockQueues(label);
    bool up = m->check_schedd() != 0;
    records.unlockQueues(label);
    return up;
}

}  // namespace

int EnableNegotiatorQueueOutboundTransaction::reInit(int) {
    auto* m = dynamic_cast<cmMachine*>(targetMachine());
    if (scheddUp(m, "EnableNegotiatorQueueOutboundTransaction::reInit")) {
        dprintfx(dbg::ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n",
                 nameOf(m));
        return 1;
    }
    dprintfx(dbg::ALWAYS,
             "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
             nameOf(m));
    return 0;
}

// ---------------------------------------------------------------- 131

SendAllReservationsOutboundTransaction::SendAllReservationsOutboundTransaction()
    : OutboundTransAction(AllCommands::SendAllReservations, SOCKET_STREAM) {}

SendAllReservationsOutboundTransaction::~SendAllReservationsOutboundTransaction() = default;

void SendAllReservationsOutboundTransaction::do_command() {
    const char* const fn = "virtual void SendAllReservationsOutboundTransaction::do_command()";
    Machine* m = targetMachine();
    if (!stream_ || !m) {
        setStatus(0);
        return;
    }
    const string host = m->name();
    const int version = m->getLastKnownVersion();
    stream_->encode();
    // The version picks the conversation. A schedd at 133 or above sends its reservations right
    // here; one at 132 answers with a single int and sends the data in a transaction of its own.
    if (version >= 133) {
        // The schedd answers the order with its reservations on the same
        // conversation.
        dprintfx(dbg::RESERVATION | dbg::DISPATCH, "RES:%s: Synchronize reservations with schedd on %s.\n",
                 fn, host.c_str());
        setStatus(stream_->endofrecord(1));
        if (!status()) {
            dprintfx(dbg::ALWAYS, "RES:%s: Failed to send transaction to %s\n", fn, host.c_str());
            return;
        }
        stream_->decode();
        setStatus(syncReservations(*stream_, host));
        // The closing end of record is reached only after a complete synchronization; a failed one
        // leaves status 0 for reInit to judge.
        if (!status()) return;
        setStatus(stream_->endofrecord(1));
        if (!status())
            dprintfx(dbg::ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n",
                     host.c_str());
        return;
    }
    dprintfx(dbg::RESERVATION | dbg::DISPATCH,
             "RES:%s: The Schedd version is %d. The Schedd on %s will use the ReservationSync "
             "transaction to synchronize reservation data.\n",
             fn, version, host.c_str());
    setStatus(stream_->endofrecord(1));
    if (!status()) {
        dprintfx(dbg::ALWAYS, "RES:%s: Failed to send transaction to %s\n", fn, host.c_str());
        return;
    }
    stream_->decode();
    int ack = -1;
    setStatus(stream_->route(ack));
    // The rest of the record is skipped only for an ack above 0. An ack of 0 or less that was read
    // leaves the status as the read set it, so it does not by itself cause a resend.
    if (status() && ack > 0) setStatus(stream_->skiprecord());
    if (!status())
        dprintfx(dbg::ALWAYS, "RES:%s: Failed to receive acknowledgement from %s\n", fn,
                 host.c_str());
}

int SendAllReservationsOutboundTransaction::reInit(int) {
    // A target that is not a cmMachine becomes null here, which scheddUp answers as down, so the
    // order is dropped.
    auto* m = dynamic_cast<cmMachine*>(targetMachine());
    return scheddUp(m, "SendAllReservationsOutboundTransaction::reInit") ? 1 : 0;
}
