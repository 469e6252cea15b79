// What the inbound handlers and the orders ask of the daemon beyond the state
// they read themselves (RecordState, QueueState, PendingWork, DispatchState,
// ReservationState): the dispatch thread's pending reports and wake-up, the
// queue dumps, and what the admission and the schedds' reports hand to
// scale-across, a room above this one. The cm object implements it
// (cm/daemon/cm.h) and installs it with its parts, so it is installed exactly
// while the daemon lives: an order that runs on a machine queue's delivery
// thread, or a handler that ends after its conversation, may outlive a test's
// daemon and asks installed() (null then) instead of the().
#pragma once

#include "base/String.h"
#include "cm/records/Installed.h"
#include "trans/AllCommands.h"

class QwMCluster;
class QwStream;
class cmJob;
class cmMachine;
class cmStep;

class ProtocolServices : public Installed<ProtocolServices> {
  public:
    virtual ~ProtocolServices() = default;

    // ---- the dispatch thread
    // A schedd's report about the step, applied by the dispatch thread once
    // the cycle under way ends; the caller hands it a reference on the step.
    virtual void pendingStatusUpdate(cmStep* step, AllCommands command) = 0;
    // Hands the work a handler left (the pending-work mark) to the dispatch
    // thread.
    virtual void tapNegotiatorThread() = 0;

    // ---- the queue dumps of debug category 0x4000000
    virtual void show_queues(cmStep* step) = 0;
    virtual void show_queues_usergroup() = 0;

    // ---- scale-across (ScaleAcrossState)
    // A report of the main cluster came: its cluster-up thread, when it is
    // not up.
    virtual void startClusterUpThread(QwMCluster* cluster) = 0;
    // The job maps of a job of a remote send-all-jobs answer; non-zero when
    // they were read.
    virtual int receiveJobMaps(QwStream& stream, cmJob* job) = 0;
    // A copy of another cluster's job that differs from the one queued here
    // is to go from the schedd that sent it.
    virtual void removeDuplicateRemoteJob(const string& jobId, cmMachine* schedd) = 0;
    // The job map of a new scale-across job, to its schedd.
    virtual void sendJobMap(cmJob* job) = 0;
    // A step just admitted, and a known step received again.
    virtual void processNewScaleAcrossStep(cmStep* step) = 0;
    virtual void processDuplicateScaleAcrossStep(cmStep* step, cmStep* received) = 0;

  protected:
    ProtocolServices() = default;
};
