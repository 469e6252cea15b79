/*
 * Handles three reports from peers: a schedd's fair-share table, a startd's notice that a step
 * passed a wall-clock limit, and a schedd's checkpoint update. Each handler reads its record from
 * the stream before it acts on it. The first two send their acknowledgement before they merge the
 * table or queue the follow-up order. The step handlers look the step up in the global index,
 * check that the sending machine has a say over it, and hold a reference until they finish.
 * Checkpoint updates run with the Queues lock and the step's write lock held, because they change
 * both the limit queues and the times those queues are ordered by.
 */
#include "cm/protocol/PeerReports.h"

#include <cerrno>

#include "cm/queues/StepLimitOutboundTransaction.h"
#include "cm/queues/QueueState.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/DispatchState.h"
#include "cm/sched/Scheduler.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/FairShare.h"
#include "model/FairShareHashtable.h"
#include "stream/QwStream.h"

namespace {

constexpr uint64_t kBanner = dbg::TIMER;  // 0x20000000000, the "@@@ " lines
// Used only in the log lines about the table's name; it is not read from the stream.
constexpr long kTableName = 108001;

const char* nameOf(Machine* m) {
    return m ? m->name().c_str() : "";
}

// The step of that id in the global step index, with a reference, or null.
cmStep* findStep(const string& id, const char* fn) {
    RecordState* records = RecordState::installed();
    if (!records) return nullptr;
    dprintfx(dbg::LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    string key = id;
    // The reference keeps the step alive after the index lock is gone. Both handlers that call
    // this give it back with rel_ref on every path once they have a step.
    cmStep* step = records->global_steppath.find_r(&key);
    dprintfx(dbg::LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
    return step;
}

}  // namespace

// ================================================================ 153

SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction() {
    delete table_;
}

void SendFairShareDataInboundTransaction::do_command() {
    const char* const fn = "virtual void SendFairShareDataInboundTransaction::do_command()";
    const char* const label = "SendFairShareDataInboundTransaction";
    sender_ = machine_ ? machine_->name() : string();
    dprintfx(kBanner | 1, "@@@ sendFairShareData machine %s\n", sender_.c_str());
    // The value doubles as the acknowledgement: with fair share on and an interval of 24 the
    // schedd gets 24, with it off 0. A failed transfer replaces either with -1 below. The table is
    // read even when fair share is off, so the incoming data is used up before the answer goes
    // out.
    int answer = FairShare::isOn.load() ? FairShare::fair_share_interval.load() : 0;

    string name;
    stream_->decode();
    const bool named = stream_->route(name) != 0;
    if (named)
        dprintfx(dbg::FULLDEBUG, "%s: Routed %s (%ld) in %s\n", qw_program_name(), "table_name",
                 kTableName, fn);
    else
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", qw_program_name(),
                 "table_name", kTableName, fn);
    // Created even when the name did not arrive, so the warning below has a table to name. A table
    // sent as "X" is called "CM::X" here. The destructor frees it on every path.
    table_ = new FairShareHashtable(string("CM::") + name);
    // No other thread sees the table yet: it is read without its lock.
    if (!named || !table_->routeFastPath(*stream_, label)) {
        dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", fn,
                 table_->name().c_str(), sender_.c_str());
        answer = -1;
    }
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Send ack=%d to %s\n", fn, answer, sender_.c_str());
    // A failed acknowledgement only skips the log line; a table that arrived whole is still
    // merged.
    if (send_ack(answer))
        dprintfx(dbg::STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)",
                 stream_->get_fd());
    // A table that did not arrive whole is not merged: its records would
    // replace all the schedd sent before with a part of its usage.
    if (answer == -1) return;
    if (!FairShare::isOn.load()) {
        dprintfx(dbg::ALWAYS,
                 "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling "
                 "is not on.\n",
                 fn, table_->name().c_str(), sender_.c_str());
        return;
    }
    RecordState* records = RecordState::installed();
    if (records && records->fair_share_table)
        records->fair_share_table->receiveNewData(sender_, table_, label);
}

// ================================================================ 90

void StepLimitInboundTransaction::do_command() {
    const char* const fn = "virtual void StepLimitInboundTransaction::do_command()";
    stream_->decode();
    // When either field cannot be read, the handler returns without an acknowledgement and with
    // status 0.
    if (!stream_->route(stepId_)) {
        dprintfx(dbg::ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        setStatus(0);
        return;
    }
    dprintfx(kBanner, "@@@ StepLimit stepid %s\n", stepId_.c_str());
    if (!stream_->route(limitType_)) {
        dprintfx(dbg::ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        setStatus(0);
        return;
    }
    // Only 2 means the hard limit. Any other value, 1 or 7 alike, is handled as the soft one.
    const bool hard = limitType_ == HARD_WALL_CLOCK;
    limitName_ = hard ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(dbg::PARAMS,
             "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
             limitName_.c_str(), stepId_.c_str());

    cmStep* step = findStep(stepId_, fn);
    // Carries the decision through the rest of the method: if it is still set after this block,
    // the report is accepted, the acknowledgement is 1 and this machine gets the order. Null means
    // acknowledgement 0 and no order.
    cmMachine* first = nullptr;
    if (!step) {
        dprintfx(dbg::ALWAYS, "Step %s not found by StepLimit command.\n", stepId_.c_str());
    } else {
        // A step that runs nowhere (idle, or finished) has no startd to tell.
        cmStep::readLock(step, fn, __LINE__);
        // The order goes to the primary machine, or to the first entry of the run list when no
        // primary is set.
        first = step->primaryMachine;
        if (!first && step->runMachCount > 0 && step->run_mach) first = step->run_mach[0];
        // Only a startd the step runs on knows its limits passed.
        auto* sender = dynamic_cast<cmMachine*>(machine_);
        // The sender may be any machine of the step, not just the one that gets the order. With
        // primary A and a run list of A, B, C, a report from C matches at i = 2, and the order
        // still goes to A.
        bool runsThere = first && sender && sender == step->primaryMachine;
        for (int i = 0; !runsThere && sender && step->run_mach && i < step->runMachCount; ++i)
            runsThere = step->run_mach[i] == sender;
        // Taken while the step is still locked, so the machine cannot go away between the unlock
        // and the queueing below. It is released after the order is queued.
        if (runsThere) first->get_ref(fn);
        cmStep::unlock(step, fn, __LINE__);
        if (!first) {
            dprintfx(dbg::ALWAYS,
                     "StepLimit: Step %s runs on no machine; the %s limit is not passed on.\n",
                     stepId_.c_str(), limitName_.c_str());
        } else if (!runsThere) {
            dprintfx(dbg::ALWAYS,
                     "StepLimit from %s about step %s refused: the step does not run there.\n",
                     nameOf(machine_), stepId_.c_str());
            // No reference was taken on this path, so clearing the pointer leaves nothing to
            // release.
            first = nullptr;
        }
    }
    // No step lock is held while the answer is sent. If sending fails the status becomes 0, but an
    // accepted report still leads to the order.
    if (!send_ack(first ? 1 : 0)) {
        dprintfx(dbg::ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
        setStatus(0);
    } else {
        dprintfx(dbg::STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)",
                 stream_->get_fd());
    }
    if (first) {
        dprintfx(dbg::ALWAYS, "Step %s exceeded the %s limit\n", stepId_.c_str(),
                 limitName_.c_str());
        const int kind = hard ? StepLimitOutboundTransaction::HARD_WALL_CLOCK
                              : StepLimitOutboundTransaction::SOFT_WALL_CLOCK;
        if (!hard) {
            // The earlier read lock has been given back, so the write lock is taken afresh for
            // this change.
            cmStep::writeLock(step, fn, __LINE__);
            step->stepLimitSent = 1;
            cmStep::unlock(step, fn, __LINE__);
        }
        first->queueStartd(new StepLimitOutboundTransaction(stepId_, kind));
        dprintfx(dbg::PARAMS,
                 "WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step %s to "
                 "Startd on machine %s\n",
                 stepId_.c_str(), first->name().c_str());
        first->rel_ref(fn);
    }
    if (step) step->rel_ref(fn);
}

// ================================================================ 93

namespace {

// Out of both wall-clock limit queues. The caller holds the Queues lock,
// the step's write lock and a reference on it.
void leaveWallClockQueues(cmStep* step) {
    // The step is taken out of both queues without asking which of them holds it.
    QueueState* queues = QueueState::installed();
    if (!queues) return;
    queues->wallclock_hard_queue.dequeue(step);
    queues->wallclock_soft_queue.dequeue(step);
}

}  // namespace

int CmCkptUpdateData::processCkptStart(Step* s) {
    int rc = CkptUpdateData::processCkptStart(s);
    // The base class has already handled the event; a step that is not a cmStep gets its result
    // and no queue work.
    auto* step = dynamic_cast<cmStep*>(s);
    // No limit fires while the step checkpoints.
    if (!step) return rc;
    leaveWallClockQueues(step);
    dprintfx(dbg::PARAMS,
             "CkptUpdate: Step %s checkpoints; its wall-clock limits wait for the checkpoint.\n",
             step->id().c_str());
    return rc;
}

int CmCkptUpdateData::processCkptEnd(Step* s) {
    int rc = CkptUpdateData::processCkptEnd(s);
    auto* step = dynamic_cast<cmStep*>(s);
    if (!step) return rc;
    // The queues order their steps by these times: the step leaves them
    // before they change (also when no start was reported).
    leaveWallClockQueues(step);
    // The checkpoint's length in seconds, cut to a signed 32-bit value and widened again. A start
    // of 1000 and an end of 1300 give 300, so a hard limit ending at 5000 moves to 5300 and the
    // soft one moves by the same 300. Zero or less moves neither.
    const int64_t d = static_cast<int64_t>(static_cast<int32_t>(endTime() - startTime()));
    if (d > 0) {
        step->adj_expected_end_time(d);
        step->adj_soft_limit_end_time(d);
    }
    dprintfx(dbg::PARAMS,
             "CkptUpdate: Step %s checkpointed for %lld seconds; its limits end at %lld (hard) and "
             "%lld (soft).\n",
             step->id().c_str(), static_cast<long long>(d > 0 ? d : 0),
             static_cast<long long>(step->expected_end_time),
             static_cast<long long>(step->soft_limit_end_time));
    DispatchState* dispatch = DispatchState::installed();
    // Files the step again under its new times, so it has to come after the adjustments. It also
    // runs when the times did not move, because the step was taken out above in any case.
    if (dispatch && dispatch->scheduler) dispatch->scheduler->manage_wallclockqueue(step);
    return rc;
}

void CmCkptUpdateInboundTransaction::log_trans_start() {
    const char* const fn = "virtual void CmCkptUpdateInboundTransaction::log_trans_start()";
    TransAction::log_trans_start();
    auto* m = dynamic_cast<cmMachine*>(machine_);
    // The listener refuses a conversation without a machine record.
    if (!m) QW_FATAL("CmCkptUpdateInboundTransaction created with qwmachine NULL.");
    m->lockMachineRead(fn);
    // The flag is copied out so that the machine lock is not held during schedd_up.
    const int fenced = m->scheddFenced();
    m->unlockMachine(fn);
    if (!fenced) m->schedd_up();
}

void CmCkptUpdateInboundTransaction::do_command() {
    const char* const fn = "virtual void CmCkptUpdateInboundTransaction::do_command()";
    const char* const label = "CmCkptUpdate::do_command";
    auto* record = new CmCkptUpdateData;
    // This reference keeps the record alive during the handler; each return below gives it back.
    record->get_ref(fn);
    if (receiveData(*record) != 0) {
        record->rel_ref(fn);
        return;
    }
    cmStep* step = findStep(record->stepId(), fn);
    dprintfx(kBanner, "@@@ CkptUpdate machine %s\n", record->stepId().c_str());
    // A schedd speaks for the steps of its own jobs only: another's update
    // would move that step's limits.
    if (step && step->scheddMachine != machine_) {
        dprintfx(dbg::ALWAYS,
                 "CkptUpdate from %s about step %s refused: the step is a job step of schedd "
                 "%s.\n",
                 nameOf(machine_), record->stepId().c_str(),
                 step->scheddMachine ? step->scheddMachine->name().c_str() : "(none)");
        step->rel_ref(fn);
        record->rel_ref(fn);
        return;
    }
    RecordState* records = RecordState::installed();
    if (step && records) {
        dprintfx(dbg::PARAMS, "CkptUpdate: %s for step %s from %s.\n", record->eventName(),
                 record->stepId().c_str(), nameOf(machine_));
        // Both locks stay held from leaving the queues until the step is filed again, so no other
        // thread that takes them finds it missing or filed under old times. They are released in
        // reverse order.
        records->lockQueues(label);
        cmStep::writeLock(step, label, __LINE__);
        record->processData(step);
        cmStep::unlock(step, label, __LINE__);
        records->unlockQueues(label);
    } else if (!step) {
        dprintfx(dbg::ALWAYS, "CkptUpdate: Step %s not found; the %s update is dropped.\n",
                 record->stepId().c_str(), record->eventName());
    }
    if (step) step->rel_ref(fn);
    record->rel_ref(fn);
}
