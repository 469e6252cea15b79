// The central manager's adapter to the Kestrane control system. It loads
// the machine's inventory into a machine model (a first initialisation, an
// in-place update, or a wipe and new initialisation when the control system
// reports another machine), reads the control system's jobs into two maps
// (partition to job, job to its database number), applies the drain file
// that QW_BP_DRAIN_FILE names, and counts the Kestrane steps the daemon
// holds.
//
// Locks: the caller of loadResources and readBPDrainFile holds the
// machine's lock for writing ("ks_machine.lock" or "ks_query_machine.lock");
// "ks_manager.lock" guards the two maps (loadJobs under it for writing,
// lookups for reading); "ks_job_count_lock" guards the step counts and is
// always taken alone. Order: machine, manager, partition manager.
#pragma once

#include <vector>

#include "base/String.h"
#include "cm/ks/BridgeApi.h"
#include "cm/ks/KsManager.h"
#include "thread/NamedLock.h"
#include "util/Hashtable.h"

class cmKsMachine;
class cmKsPartitionManager;

class cmKsManager : public KsManager {
  public:
    cmKsManager();
    ~cmKsManager() override;

    int loadResources(cmKsMachine* machine, int mode);
    int initResources(rm_handle ks, cmKsMachine* machine, int mode);
    int updateResources(rm_handle ks, cmKsMachine* machine, int mode);
    int free_KS(rm_handle ks);
    int wipeResources(cmKsMachine* machine);
    // The per-cycle charge of the partitions in use (the partition manager's)
    // and the cleaning of the machine's counters before it.
    int setupPartitionData(cmKsPartitionManager* partitions, const string* reservationId);
    int cleanPartitionData(cmKsMachine* machine);

    // For each step id found among the control system's jobs, its job number
    // and state at the same index (the caller put -1 in every job number).
    int loadJobs(const std::vector<string>& stepIds, std::vector<int>& jobNumbers,
                 std::vector<int>& jobStates);
    // The job recorded for a partition, the database number of a job; null
    // when none. Valid until the next loadJobs.
    const string* partitionToJob(const string& partition) const;
    const int* jobToDbJob(const string& job) const;

    // 0 when the file was read, -1 when QW_BP_DRAIN_FILE is unset or empty or
    // the file cannot be opened (every base partition is undrained then).
    int readBPDrainFile(cmKsMachine* machine) const;

    // The counts follow the step queues: a step entering a state queue, one
    // leaving it. A count never goes below 0: a release without its count is
    // logged and ignored.
    void incrementKsJobCounts(int stepState);
    void decrementKsJobCounts(int stepState);
    void getKsJobCounts(int& total, int& running);

    NamedLock lock{"ks_manager.lock"};

  private:
    NamedLock countLock_{"ks_job_count_lock"};
    int ksStepCount_ = 0;
    int ksRunningStepCount_ = 0;
    Hashtable<string, int> jobToDbJobTable_;
    Hashtable<string, string> partitionToJobTable_;
};
