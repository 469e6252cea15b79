// What the central manager's records tell the daemon when they change, and
// the two things they ask of it, so that a record never reaches into the
// scheduler, the step queues or the timed queues of the rooms above it. The
// cm object implements it and installs itself as it (cm/daemon/cm.h); a
// record tells RecordChanges::tell(), which without an installed daemon is
// a listener that does nothing and answers as a daemon without a scheduler
// would.
//
// Each call is made with the locks its caller names; none of them takes a
// lock the caller's order does not allow (see cm/records/README.md, "The
// records' changes").
#pragma once

#include <vector>

#include "base/String.h"
#include "cm/records/Installed.h"
#include "model/ResourceAmount.h"

class QwMCluster;
class cmJob;
class cmMachine;
class cmReservation;
class cmStep;

class RecordChanges : public Installed<RecordChanges> {
  public:
    // The installed daemon, else the listener that does nothing.
    static RecordChanges& tell();

    // ---- machines
    // The machine changed in a way that makes the steps' machine maps stale.
    virtual void machineChanged(cmMachine* machine) = 0;
    // The machine's stanza was read (again): the scheduler hears of its number.
    virtual void machineConfigured(cmMachine* machine) = 0;
    // The machine is out of the server path: the steps the parallel-hold
    // queue keeps for it go back to waiting. The caller holds the server
    // path's lock; the Queues lock is taken inside.
    virtual void machineLeftServerPath(cmMachine* machine) = 0;
    // A startd's report was applied (or failed to read); no lock is held.
    // The backfill scheduler files the machine in its machine group.
    virtual void machineReported(cmMachine* machine) = 0;
    // Appends the reservations that name the machine, each with a reference
    // for the caller (taken with label). The caller holds the machine's lock.
    virtual void reservationsNaming(const string& machine, std::vector<cmReservation*>& found,
                                    const char* label) = 0;

    // ---- steps. The caller holds the Queues lock and the step's write lock.
    // The step leaves the queues of its state (before its state changes) ...
    virtual void stepLeavesQueues(cmStep* step) = 0;
    // ... and is filed in the queues of its new one.
    virtual void stepEntersQueues(cmStep* step) = 0;
    // A held-back Not Queued step may be admitted now.
    virtual void stepMayBeAdmitted(cmStep* step) = 0;
    // The step's machines were counted: the wall-clock limit queues follow
    // its state.
    virtual void stepCounted(cmStep* step) = 0;
    // The queue dump of a step's removal (category 0x4000000), and of the
    // user and group queues around a schedd's going down.
    virtual void showQueues(cmStep* step) = 0;
    virtual void showUserGroupQueues() = 0;

    // ---- jobs. The caller holds the job's lock.
    // The job has an active step again: out of the inactive queue.
    virtual void jobActive(cmJob* job) = 0;
    // The job's last active step completed: into the inactive queue; false
    // when it was there already.
    virtual bool jobInactive(cmJob* job) = 0;
    // The job's last step was terminated: out of the inactive queue (the
    // job index gives the job up next).
    virtual void jobGone(cmJob* job) = 0;

    // ---- the dispatch thread
    // Work for the dispatch thread arrived (a removal to pass on).
    virtual void workArrived() = 0;
    // Something a cycle should look at arrived: when cycles run on a timer
    // (a dispatch interval above 0) one is asked for now; without one only
    // the scheduler and the commands ask for cycles.
    virtual void wantCycle() = 0;
    // ---- the other clusters
    // A cluster did not answer a scale-across request in time (an arrival
    // table timed out): it may be down. No lock is held.
    virtual void clusterTimedOut(QwMCluster* cluster) = 0;

    // ---- what the records ask
    // The scheduler type the daemon schedules with (scheduler_type::Type):
    // its scheduler's, else the configuration's. Asked through schedulerIs
    // (cm/records/SchedulerType.h).
    virtual int schedulerType() const = 0;
    // The scheduler's count of idle machines per instant; null without a
    // scheduler.
    virtual ResourceAmount<int>* idleMachines() = 0;

  protected:
    RecordChanges() = default;
    ~RecordChanges() = default;
};
