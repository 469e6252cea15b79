// What a scale-across step carries beside its own record: the totals of its
// allocations, the clusters it is distributed to with their arrival state
// (the arrival table), the table of the answers to the current order (the
// scheduling table), the messages the other clusters' central managers sent
// about it, the step's timer and event on which its waits sleep, and the
// readiness event. Owned by the step (cmStep::scaleAcrossData) and guarded
// by the step's "_scale_across_lock" (cmStep::scaleAcrossLock).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/String.h"
#include "thread/Event.h"
#include "thread/Semaphore.h"
#include "thread/Timer.h"

class Accumulator;
class Context;
class QwMCluster;

// One cluster of a scale-across step (or of a dispatch cycle) and the state
// of what was sent to it.
class StepCluster {
  public:
    // NOT_FOUND is never stored: it names a cluster without an entry in logs.
    enum State { NOT_SENT = 0, SENT = 1, RECEIVED = 2, TIMEOUT = 3, NOT_FOUND = 4 };
    // Takes a reference on cluster.
    StepCluster(QwMCluster* cluster, int state);
    // Releases the cluster.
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

// An arrival table: for one step or for the dispatch cycle, which clusters a
// request went to and whether each answered. The lock is its owner's (for a
// step its "_scale_across_lock"); state, post, postRetry and postFailure take
// no lock of their own (their callers hold the table's lock for writing),
// isPending and timeout take it themselves. The event is the one the waiting
// scheduler sleeps on and the timer the one that posts it at the time-out.
class ScaleAcrossClusterStates {
  public:
    // entries: the owner's list of entries when it keeps one (the step's
    // cluster list), else the table keeps its own; the table deletes the
    // entries of either.
    ScaleAcrossClusterStates(Semaphore& lock, Event& event, Timer& timer, const string& name,
                             std::vector<StepCluster*>* entries = nullptr);
    ~ScaleAcrossClusterStates();
    ScaleAcrossClusterStates(const ScaleAcrossClusterStates&) = delete;
    ScaleAcrossClusterStates& operator=(const ScaleAcrossClusterStates&) = delete;

    const string& name() const { return name_; }
    Semaphore& lock() { return lock_; }
    Event& event() { return event_; }
    Timer& timer() { return timer_; }

    // Sets the cluster's state, adding an entry (with a reference on the
    // cluster) when it has none. Logged, but for NOT_SENT to NOT_SENT.
    void state(QwMCluster* cluster, int state);
    // The cluster's state; NOT_FOUND without an entry.
    int stateOf(QwMCluster* cluster) const;
    // SENT or TIMEOUT become RECEIVED; postRetry: SENT becomes NOT_SENT;
    // postFailure: SENT becomes TIMEOUT. Any other state (or no entry) is
    // logged and kept. Each always wakes the waiter; a null cluster only
    // wakes it.
    void post(QwMCluster* cluster);
    void postRetry(QwMCluster* cluster);
    void postFailure(QwMCluster* cluster);
    // Blocks until woken or the timer posts the event, then takes the post.
    // With the timer not running (expired, cancelled or never armed) it
    // takes any post and ends at once: the caller sees a time-out.
    void wait();
    // Whether any entry is SENT (under the table's lock, shared).
    bool isPending();
    // Every SENT entry becomes TIMEOUT (under the table's lock); each of
    // their clusters is then told to the daemon as timed out, which starts
    // its cluster-down thread. Answers how many timed out.
    int timeout();
    // Deletes every entry.
    void clear();

    // The entries in order (for walks under the table's lock).
    const std::vector<StepCluster*>& entries() const { return *entries_; }
    int count() const { return static_cast<int>(entries_->size()); }

  private:
    StepCluster* find(QwMCluster* cluster) const;
    // Moves the entry from `from` to `to` when it is there, else logs what.
    void change(QwMCluster* cluster, int from, int to, const char* what);
    void wake();

    Semaphore& lock_;
    Event& event_;
    Timer& timer_;
    string name_;
    std::vector<StepCluster*> own_;
    std::vector<StepCluster*>* entries_;
};

// A local cluster's placement of the step for one proposed start (0: now),
// kept while the main cluster's orders for the step are worked through, so
// that an assignment takes its part out of the placement the offer was
// made from.
class ScaleAcrossLocalAccumulator {
  public:
    explicit ScaleAcrossLocalAccumulator(int64_t start) : startTime(start) {}
    // Releases the placement.
    ~ScaleAcrossLocalAccumulator();
    ScaleAcrossLocalAccumulator(const ScaleAcrossLocalAccumulator&) = delete;
    ScaleAcrossLocalAccumulator& operator=(const ScaleAcrossLocalAccumulator&) = delete;

    // Takes a reference on a and releases the one held.
    void setAccumulator(Accumulator* a);
    Accumulator* accumulator() const { return acc_; }

    int64_t startTime;

  private:
    Accumulator* acc_ = nullptr;
};

class ScaleAcrossStepData {
  public:
    // lock: the step's "_scale_across_lock"; null makes the data keep one of
    // its own (a step record made without its lock, in tests).
    explicit ScaleAcrossStepData(const string& stepId, Semaphore* lock = nullptr);
    // Cancels the timer, posts the waiters, releases the clusters and the
    // received messages.
    ~ScaleAcrossStepData();
    ScaleAcrossStepData(const ScaleAcrossStepData&) = delete;
    ScaleAcrossStepData& operator=(const ScaleAcrossStepData&) = delete;

    // Adds a received message at the end (taking a reference on it) and
    // takes out the oldest (whose reference goes to the caller, null when
    // there is none). The caller holds the lock for writing.
    void pushMessage(Context* message);
    Context* popMessage();
    size_t messageCount() const { return receivedMessages.size(); }

    // The nodes and tasks the clusters were given (the distributed totals).
    int totalNodes = 0;
    int totalTasks = 0;
    // The start was ordered (the main cluster's, or on a local cluster the
    // main's start order): the step may start (read by the job-start
    // collection under scaleAcrossLock).
    char independent = 0;

    // ---- what the scheduling keeps of the step (the dispatch thread's)
    // The clusters the step was started on (main cluster).
    std::vector<string> runClusters;
    // The T_NOW at which the step last became a scale-across top dog; 0
    // when it did not.
    int64_t previousTNow = 0;
    // On a local cluster: the start of the step's last top dog there.
    int64_t previousTopDogStart = 0;
    // On a local cluster: the main cluster's start order and its dispatch time.
    bool startOrdered = false;
    int64_t requestedDispatchTime = 0;
    // On a local cluster: the placements made for the proposed starts.
    std::vector<std::unique_ptr<ScaleAcrossLocalAccumulator>> localAccumulators;
    void clearLocalAccumulators() { localAccumulators.clear(); }

  private:
    std::unique_ptr<Semaphore> ownLock_;

  public:
    Semaphore& lock;
    // The clusters of the step, in the order of distribution; each owned
    // (the entries of the arrival table).
    std::vector<StepCluster*> clusters;
    // The step's timer posts arrivalEvent when its wait is over; the
    // tables' posts wake it too. readiness tells the step's starter that
    // the distribution is over.
    Event arrivalEvent;
    Timer distributionTimer;
    Event readiness;
    string stepId;
    // Why clusters were not offered the step (one line each).
    string distributionMessages;
    // Which local clusters got the step and reported its arrival ...
    ScaleAcrossClusterStates arrivals;
    // ... and which clusters answered the current order.
    ScaleAcrossClusterStates scheduling;
    // What the scale-across scheduling keeps of the step beside this (the
    // offer table); made and read there.
    std::shared_ptr<void> offers;

  private:
    // Messages other clusters sent about the step, oldest first, each with
    // a reference.
    std::deque<Context*> receivedMessages;
};
