// What a scale-across step carries beside its own record: the totals of its
// allocations, the clusters it is distributed to with their state, the
// table of arrival answers, the distribution timer and the readiness event.
// Owned by the step (cmStep::scaleAcrossData) and guarded by the step's
// "_scale_across_lock".
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"

class QwMCluster;

// One cluster of a scale-across step and the step's state there.
class StepCluster {
  public:
    enum State { NOT_SENT = 0, SENT = 1, RECEIVED = 2, TIMEOUT = 3 };
    // Takes a reference on cluster.
    StepCluster(QwMCluster* cluster, int state);
    // Releases the cluster (no label).
    ~StepCluster();
    StepCluster(const StepCluster&) = delete;
    StepCluster& operator=(const StepCluster&) = delete;

    QwMCluster* cluster() const { return cluster_; }
    int state() const { return state_; }
    void setState(int s) { state_ = s; }
    static const char* stateName(int s);

  private:
    QwMCluster* cluster_;
    int state_;
};

// The arrival answers of one step's clusters: one entry per StepCluster
// position, under a lock of its own; wait() sleeps until the distribution
// timer or an answer posts the event.
class ScaleAcrossClusterStates {
  public:
    ScaleAcrossClusterStates(Event& event, Timer& timer, const string& label);
    ~ScaleAcrossClusterStates();
    ScaleAcrossClusterStates(const ScaleAcrossClusterStates&) = delete;
    ScaleAcrossClusterStates& operator=(const ScaleAcrossClusterStates&) = delete;

    // Adds an entry for cluster (taking a reference) in state.
    void add(QwMCluster* cluster, int state);
    // Sets the state of the entry of cluster; posts the event when nothing
    // is pending any more. 0 when there is no such entry.
    int setState(QwMCluster* cluster, int state);
    int state(int i);
    int count();
    // Whether any entry is still SENT.
    bool isPending();
    // Every SENT entry becomes TIMEOUT (logged).
    void timeout();
    // Waits for a post of the event and consumes it.
    void wait();

  private:
    Semaphore lock_;
    std::vector<StepCluster*> entries_;
    Event& event_;
    Timer& timer_;
    string label_;
};

class ScaleAcrossStepData {
  public:
    explicit ScaleAcrossStepData(const string& stepId);
    // Cancels the timer, posts the waiters, releases the clusters.
    ~ScaleAcrossStepData();
    ScaleAcrossStepData(const ScaleAcrossStepData&) = delete;
    ScaleAcrossStepData& operator=(const ScaleAcrossStepData&) = delete;

    int totalNodes = 0;
    int totalTasks = 0;
    // The distribution no longer waits for any cluster: the step may start
    // (read by the job-start collection under scaleAcrossLock).
    char independent = 0;
    // The clusters of the step, in the order of distribution; each owned.
    std::vector<StepCluster*> clusters;
    // The timer posts arrivalEvent when the answers are overdue; the arrival
    // handlers post it when the last one comes. readiness tells the step's
    // starter that the distribution is over.
    Event arrivalEvent;
    Timer distributionTimer;
    Event readiness;
    string stepId;
    string distributionMessages;
    ScaleAcrossClusterStates arrivals;
};
