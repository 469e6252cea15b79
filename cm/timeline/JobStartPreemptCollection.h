// The backfill scheduler's job-start coordination: every step the scheduler
// places starts through this single collection. A step that needs nothing
// freed first is dispatched at once; a step that preempts others is
// admitted, its victims are preempted, and it is dispatched when all of them
// are gone (the graph of StepContainers.h). The schedd's reports reach it
// through the event handlers (JobStartEvents.cpp); the start of the cycle
// drops victims that have gone, its end starts the steps that no longer wait
// and drops those that waited too long.
//
// Locks: every operation runs with the collection's lock held for write by
// its caller, except the cycle housekeeping (startStartableCMSteps,
// removePreemptSuccessCMSteps, removeStuckStartingCMSteps), which takes it
// itself. Admission's caller also holds the step's promotable read lock.
// Beneath the collection: the step, its victims and handed-over steps, then
// machine locks (the ledger's), in that order.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "cm/timeline/StepContainers.h"
#include "thread/NamedLock.h"

class cmStep;

class JobStartPreemptCollection {
  public:
    // A place in the list of starting steps; end() when a step is not there.
    using Position = StartingPosition;
    using ToBePreemptedList = std::vector<PreemptPendingCMStepContainer*>;

    // A step admitted with victims is dropped when they have not gone this
    // many seconds after its admission.
    static constexpr int64_t STUCK_SECONDS = 1800;

    // The single collection, made with its lock on first use.
    static JobStartPreemptCollection* theInstance();

    // "JobStartPreemptCollection".
    NamedLock& lock() { return lock_; }

    // ---- lookups
    Position findStartingStep(cmStep* step);
    Position findStartingStep(StartingCMStepContainer* container);
    PreemptPendingPosition findPreemptPendingStep(cmStep* step);
    PreemptPendingPosition findPreemptPendingStep(PreemptPendingCMStepContainer* victim);
    // The first entry of the to-be-preempted list for the step, or its end.
    ToBePreemptedList::iterator findToBePreemptedStep(cmStep* step);
    ToBePreemptedList::iterator findToBePreemptedStep(PreemptPendingCMStepContainer* victim);
    // The step's victim container, made (no preemptors, method 0) when it
    // has none.
    PreemptPendingPosition getPreemptPendingCMStepContainer(cmStep* step);
    // Appends a starting container; while the cycle has an availability
    // space it also gets a starting-step holder there (not for a Remove
    // Pending step).
    Position insertStartingCMStepContainer(StartingCMStepContainer* container);
    Position none() { return starting_.end(); }

    // ---- admission and removal
    // A placed step (its placement kept for the job start) with nothing to
    // preempt: dispatched at once unless a step queued after it may preempt
    // it in this cycle.
    void addStartingCMStep(cmStep* step);
    // A placed step that waits for direct victims (preempted here), for
    // indirect ones (other starting steps' victims it needs too); the
    // handed-over steps are Preempted steps whose switch windows pass to it.
    void addStartingCMStep(cmStep* step, std::vector<cmStep*>& directVictims,
                           std::vector<cmStep*>& indirectVictims,
                           std::vector<cmStep*>& handedOverSteps);
    // Drops an admitted step without dispatching it; the step stays queued.
    void removeStartingCMStep(StartingCMStepContainer* container);
    void removeStartingCMStep(StartingCMStepContainer* container, Position position);
    // An admitted step is itself chosen as a victim.
    void preemptStartingCMStep(StartingCMStepContainer* container);
    void addToBePreemptedStep(PreemptPendingCMStepContainer* victim);
    void removeToBePreemptedStep(PreemptPendingCMStepContainer* victim);

    // ---- dispatch of admitted steps
    // Dispatches the container's step, then detaches it from its victims,
    // deletes it and erases its place.
    void dispatchStartableCMStep(Position position);
    // Refunds the container's extra charge (the victims' locks taken except
    // skip's) and drops its preempted direct victims.
    void pullOutStartableCMStep(StartingCMStepContainer* container, cmStep* skip);
    void startStartableCMStep(Position position, cmStep* skip);
    void startStartableCMSteps();

    // ---- cycle housekeeping
    void removePreemptSuccessCMSteps();
    void removeStuckStartingCMSteps();
    void removeStuckStartingCMStep(Position position);

    // ---- the dispatch of one step (StartDispatch.cpp)
    // Takes the step's promotable read lock and dispatches it; null: logged.
    void dispatchStartCMStepTransactionWithLocking(cmStep* step);
    // The step, or every member of its coscheduled set in the job's order
    // (the others each under their own promotable read lock); the caller
    // holds the step's promotable read lock.
    void dispatchStartCMStepTransaction(cmStep* step);
    // Re-checks, charges and starts (JobStart) or resumes (ResumeJob) one
    // step; true when the order went out. A step that fails a check keeps
    // its state and queue, its placement taken back.
    bool dispatchStartSingleCMStepTransaction(cmStep* step);

    // ---- events of the schedd's reports (JobStartEvents.cpp)
    // A step reported started (or resumed): a victim waiting to be
    // preempted for it is preempted now.
    void startSuccessEventHandler(cmStep* step);
    // A victim reported preempted: preemptors that no longer wait start.
    void preemptSuccessEventHandler(cmStep* step);
    // A step ended or left its machines (completed, vacated, rejected,
    // removed, held, its schedd down): whatever the collection holds of it
    // goes; answers the place of a starting step the end affects, for the
    // follow-up after the step was filed again.
    Position terminateSuccessEventHandler(cmStep* step);
    void postTerminateSuccessEventHandler(cmStep* step, Position position);

    // ---- Kestrane steps (KestraneStart.cpp)
    // A starting step that must wait for its interfering partitions frees
    // the ready ones and says so in its messages.
    void freeInterferingPartitions(cmStep* step);
    // The step's partition defined, booted and given its users before the
    // start order: false (the placement taken back, the messages set) when
    // the control system refused. The caller holds the step's write lock.
    bool startKestranePartition(cmStep* step);
    // A Kestrane step ended: its interfering partitions are being freed, and
    // its own partition is freed too unless it is kept for reuse.
    void kestraneStepEnded(cmStep* step, bool victim);

    // ---- switch windows of steps started by preemption (PreemptionWindows.cpp)
    void recordPreemptionWindowInfo(cmStep* step, std::vector<cmStep*>& handedOverSteps,
                                    bool admitted);
    void recordPreemptedResumeByPreemption(cmStep* step, std::vector<cmStep*>& handedOverSteps,
                                           bool admitted);

    // ---- queries
    // The ids of the direct victims of an admitted step in its preempt wait
    // list (else emptied); the list is then current. Answers its size.
    int buildPreemptWaitList(cmStep* step);
    int buildPreemptWaitList(StartingCMStepContainer* container);
    void print();
    int startingCount() const { return static_cast<int>(starting_.size()); }

    // The graph of starting steps and their victims (StepContainers.h).
    StartingList& startingList() { return starting_; }
    PreemptPendingSet& preemptPendingSet() { return preemptPending_; }
    PreemptPendingPosition findPreemptPending(cmStep* step) { return findPreemptPendingStep(step); }
    // Victims that were Starting or Resume Pending when their preemption was
    // due, in insertion order; each once.
    ToBePreemptedList& toBePreemptedList() { return toBePreempted_; }
    // Takes a victim off the to-be-preempted list without a log line (before
    // it is deleted).
    void removeToBePreempted(PreemptPendingCMStepContainer* victim);

    // The daemon uses theInstance(); a collection of its own serves tests.
    JobStartPreemptCollection() = default;
    ~JobStartPreemptCollection();
    JobStartPreemptCollection(const JobStartPreemptCollection&) = delete;
    JobStartPreemptCollection& operator=(const JobStartPreemptCollection&) = delete;

  private:
    // The holder of the step in the availability space, when there is one.
    void removeStartingHolder(cmStep* step);
    // A victim that no longer has a direct preemptor leaves every indirect
    // preemptor; those that no longer wait start (skip: the caller's locked
    // step), the others' wait lists go stale. The victim is then deleted.
    void releaseIndirectPreemptors(PreemptPendingPosition victim, cmStep* skip);
    // Gives back an admitted step that ended or was preempted before its
    // dispatch: its switch windows, its extra charge, its container and,
    // unless its resources went with its preemption, its placement.
    void dropAdmittedStep(Position position, cmStep* step);
    // What an admitted step that leaves without starting gives back of the
    // switch windows: a Preempted one its own (taken for its resume), any
    // other the preempted windows it was to use, its preempted steps freed.
    // Takes the step's machine locks itself.
    void giveBackWindows(cmStep* step);

    NamedLock lock_{"JobStartPreemptCollection"};
    StartingList starting_;
    PreemptPendingSet preemptPending_;
    ToBePreemptedList toBePreempted_;
};
