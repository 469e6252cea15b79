/*
 * Serves a request for the scheduling state by writing reports to the log. do_command decodes the
 * parameters and tests the flag before any of the report locks is taken; writeReports then takes
 * them and runs the print calls. A request that cannot be decoded, or that lacks the flag, ends
 * with a trace and no report.
 */
#include "cm/commands/DaemonInfoInboundTransaction.h"

#include <memory>

#include "api/CmdParms.h"
#include "cm/commands/QueryAnswer.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "log/Log.h"
#include "thread/NamedLock.h"

namespace {
constexpr const char* kFn = "virtual void DaemonInfoInboundTransaction::do_command()";
}

DaemonInfoInboundTransaction::~DaemonInfoInboundTransaction() = default;

void DaemonInfoInboundTransaction::writeReports() {
    MachineIndex& machines = MachineIndex::the();
    RecordState& records = RecordState::the();
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    ReadGuard serverpath(machines.serverpath.lock(), kFn);
    records.lockQueues(kFn);
    {
        // The inner scope drops these two read guards before the Queues lock is given back, so the
        // locks go in the reverse of the order they were taken; serverpath goes last, at the end
        // of the function.
        ReadGuard starting(collection->lock(), kFn);
        ReadGuard steps(records.global_steppath.lock(), kFn);
        PreemptResourcesTracker::printAnalysis();
        collection->print();
        PreemptResourcesTracker::printGlobalStepPath();
        PreemptResourcesTracker::printInventory();
    }
    records.unlockQueues(kFn);
}

void DaemonInfoInboundTransaction::do_command() {
    dprintfx(dbg::TIMER, "@@@ DaemonInfo\n");
    std::unique_ptr<QueryParms, query_answer::Discard> parms(query_answer::decodeQueryParms(*stream_));
    if (!parms) {
        dprintfx(dbg::ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
        setStatus(0);
        return;
    }
    if (!(parms->flags() & SCHEDULING_STATE)) {
        dprintfx(dbg::ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
        return;
    }
    dprintfx(dbg::ALWAYS, "DAEMON_INFO: Got request for daemon info.\n");
    writeReports();
}
