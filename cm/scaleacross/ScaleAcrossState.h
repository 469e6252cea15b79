// The central manager's state for scale-across: what this cluster knows of
// the other clusters of its multi-cluster and how it keeps that knowledge
// (the cluster-up, cluster-down and reset threads, the polling of the local
// clusters on the main cluster, the first contact of a local cluster with
// the main), the distribution of scale-across jobs and the notice of a
// distributed step's arrival, the reading of job maps, and the members the
// synchronisation of the clusters' dispatch cycles works on. The cm object
// is made of it (cm/daemon/cm.h); code of a lower room reaches it as
// ScaleAcrossState::the().
//
// Roles come from the configuration: scale-across is configured when the
// cluster stanzas name a main cluster and one of them is this cluster's own
// (local = true); this cluster is then the main (its record has MAIN) or a
// local cluster (LOCAL without MAIN). See cm/scaleacross/README.md.
//
// Locks: a cluster's "cluster_cm_lock" briefly and alone; the step index
// only while collecting steps; then per step its read lock before its
// "_scale_across_lock"; the central manager's "_scale_across_lock" is
// never held while a step's is taken, nor while waiting.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/String.h"
#include "cm/records/Installed.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "thread/Event.h"
#include "thread/IntervalTimer.h"
#include "thread/NamedLock.h"
#include "thread/Timer.h"
#include "util/Hashtable.h"

class OutboundTransAction;
class QwConfig;
class QwMCluster;
class QwStream;
class ScaleAcrossState;
class cmJob;
class cmMachine;
class cmStep;

// Debug categories of scale-across beside PARAMS (0x20000) and DISPATCH
// (0x100000).
namespace sa_log {
// Clusters going up and down.
constexpr uint64_t CLUSTER = 0x800000000ULL;
// The banners of the received transactions.
constexpr uint64_t BANNER = 0x20000000000ULL;
}  // namespace sa_log

// The main cluster's polling of the local clusters it does not know to be
// up; runs without the global thread-control lock.
class MonitorLocalCMs : public IntervalTimer {
  public:
    explicit MonitorLocalCMs(ScaleAcrossState& owner) : owner_(owner) {}
    ~MonitorLocalCMs() override { stop(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;

  private:
    ScaleAcrossState& owner_;
};

class ScaleAcrossState : public Installed<ScaleAcrossState> {
  public:
    ScaleAcrossState();
    virtual ~ScaleAcrossState();
    ScaleAcrossState(const ScaleAcrossState&) = delete;
    ScaleAcrossState& operator=(const ScaleAcrossState&) = delete;

    // ---- roles (from the installed configuration)
    // Brings the cluster records in line with the configuration's cluster
    // stanzas (QwMCluster::configure); contact with a cluster's central
    // manager is known when its stanza names one (cm_hosts).
    static void configureClusters(const QwConfig& config);
    // Scale-across is configured: a main cluster is named and this cluster's
    // own stanza exists.
    static bool configured();
    // This is the main cluster (0 unless configured with an own record).
    static int isScaleAcrossMain();
    // This is a local cluster: configured, own record without MAIN, with LOCAL.
    static bool isScaleAcrossLocal();
    // The cluster whose central managers (cm_hosts) name host, with a
    // reference for the caller; null when none does.
    static QwMCluster* clusterOfCentralManager(const std::string& host);
    // Hands t to the central manager of cluster (the first of its cm_hosts,
    // at its cm_port): 1 when queued; 0 when the cluster names no central
    // manager, and then t is released. queueMainCM does so to the first
    // cluster of the own record's members that is the main.
    static int queueCM(QwMCluster* cluster, OutboundTransAction* t);
    static int queueMainCM(OutboundTransAction* t);
    // A cancel or hold of the distributed copy of a step goes to the main
    // cluster: this installation's command program of that name (in BIN)
    // runs with "-X", the main cluster's name and the step id, without a
    // shell, and is waited for (at most a minute, then it is killed). True
    // when it ended with status 0; everything else is logged.
    static bool forwardToMainCluster(const char* command, const std::string& stepId);

    // ---- the clusters' states (ClusterStates.cpp)
    // Each reads the cluster's flags first: the up thread starts only for a
    // cluster not up (with contact known; without it, contact is asked
    // for), the down thread only for one up; the reset thread always.
    virtual void startClusterUpThread(QwMCluster* cluster);
    virtual void startClusterDownThread(QwMCluster* cluster);
    virtual void startResetClusterThread(QwMCluster* cluster);
    static void markClusterUpThread(void* cluster);
    static void markClusterDownThread(void* cluster);
    static void resetClusterThread(void* cluster);
    // The changes themselves: the up bit, and on the main cluster the
    // scale-across steps of the step index (ordinary steps are passed over).
    void markClusterUp(QwMCluster* cluster);
    void markClusterDown(QwMCluster* cluster);
    // Calls fn(machine, arg) for every machine the central manager has heard
    // from, in name order, stopping at the first 0; the last answer (1 when
    // none was called).
    int send_status(int (*fn)(cmMachine*, void*), void* arg);
    // Asks an up schedd to send its jobs again for the cluster (116); 1.
    static int sendRefetchTx(cmMachine* machine, void* cluster);
    // On the main cluster: a polling request to every cluster not up.
    void pollingLocalCM();
    // The local cluster's first contact with the main at start (104).
    void requestMainCMContact();
    // Asks for contact with the cluster's central manager, when none is
    // known: a contact request to its first inbound schedd.
    void requestRemoteCMContact(QwMCluster* cluster);
    // Sets or reads the polling interval (milliseconds, 0 stops).
    MonitorLocalCMs& monitor() { return monitor_local_cms; }

    // ---- the local cluster's notices to the main
    // A local cluster that shuts down tells the main (186) and waits until
    // the notice is sent or given up.
    void shutdownNotice();
    // After a reconfiguration: a cluster that became a local cluster tells
    // the main it was reset (185); one that stopped being one tells it that
    // it went (186 with its old name).
    void reconfigured(bool wasLocal, const string& oldName);

    // ---- jobs (Distribution.cpp)
    // A step just filed in the step index: on the main cluster its clusters
    // are brought in line with what it was received with (and a step sent
    // nowhere yet is distributed); on a local cluster a distributed copy's
    // arrival is told to the main.
    void processNewScaleAcrossStep(cmStep* step);
    // A known step received again: on the main cluster its arrival table
    // is rebuilt from the received copy's clusters; on a local cluster a
    // distributed copy's arrival is told to the main again.
    void processDuplicateScaleAcrossStep(cmStep* step, cmStep* received);
    // Rebuilds the step's arrival table from the received copy's clusters.
    // The caller holds the step's lock.
    void reconcileStepClusters(cmStep* step, cmStep* received);
    // Adds the cluster to names and marks it SENT when it is up with a
    // known central manager, else records why not. The caller holds the
    // step's "_scale_across_lock" for writing.
    void insert_sending_list(cmStep* step, QwMCluster* cluster, std::vector<string>& names);
    // The main cluster's distribution of a new scale-across job to the
    // clusters it asks for (173 to its schedd).
    void distribute_job(cmJob* job);
    // The local cluster's notice that a distributed step arrived (172).
    void distributed_step_arrived(const string& stepId);
    // The job maps of a job of a remote send-all-jobs answer; non-zero
    // when they were read.
    int receiveJobMaps(QwStream& s, cmJob* job);
    // The job map and credential map of a new scale-across job on the main
    // cluster (108 to its schedd).
    void sendJobMap(cmJob* job);
    // A copy of another cluster's job that differs from the one queued here
    // is to go: 148 to the schedd that sent it.
    void removeDuplicateRemoteJob(const string& jobId, cmMachine* schedd);

    // ---- what the daemon does for scale-across
    // A dispatch cycle is wanted now (the synchronisation of a cycle).
    virtual void wantDispatchCycle() {}
    // The scale-across time-out of the own cluster, in seconds.
    static int timeoutSeconds();
    // The step's distribution timer started for that time-out, and logged
    // (the caller holds what guards the step's scale-across data).
    static void startStepTimer(cmStep* step);

    // ==== the synchronisation of the dispatch cycles (under scale_across_lock)
    NamedLock scale_across_lock{"_scale_across_lock"};
    bool scaleAcrossSynchronized = false;
    // Empty: synchronised on the dispatch cycle.
    string scaleAcrossSynchronizeStepId;
    // A synchronisation order awaits its answer.
    bool scaleAcrossSynchronizeResponsePending = false;
    Timer scale_across_timer;
    Event scale_across_event;
    // Which clusters answered the dispatch cycle's synchronisation.
    ScaleAcrossClusterStates synchronizeStates;
    // T_NOW: when the main cluster's last whole-cycle synchronisation
    // completed (seconds); every start time exchanged for a scale-across
    // step is a delta from it. A local cluster takes its own from the
    // scheduling aid's order. The dispatch thread's.
    int64_t scaleAcrossTNow = 0;
    // On a local cluster, the idle scale-across steps of the cycle by step
    // id, each with a reference (the dispatch thread's).
    Hashtable<string, cmStep*> scale_across_steps;
    void clearIdleSteps();
    MonitorLocalCMs monitor_local_cms{*this};

  private:
    // Starts one of the cluster threads on the cluster, taking a reference
    // for it; false (logged, reference released) when it cannot start.
    bool startClusterThread(void (*body)(void*), const char* name, QwMCluster* cluster,
                            const char* starter, bool reset);
};
