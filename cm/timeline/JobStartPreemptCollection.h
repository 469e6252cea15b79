// The backfill scheduler's job-start coordination: steps placed on machines
// that first have to be freed by preempting other steps wait here until
// their victims are gone. Here is its least form, what the report handling
// needs of it: the single collection with its lock and the handlers that a
// report calls, and the start of a step placed on free machines: it has no
// victims to wait for, so it starts as soon as it is handed in. Steps that
// preempt others come with the preemption; until then nothing waits here.
#pragma once

#include <list>

#include "cm/timeline/StepContainers.h"
#include "thread/NamedLock.h"

class cmStep;

class JobStartPreemptCollection {
  public:
    // A place in the list of starting steps; end() when a step is not there.
    using Position = StartingPosition;

    // The single collection, made with its lock on first use.
    static JobStartPreemptCollection* theInstance();

    // "JobStartPreemptCollection": taken by the dispatch thread around the
    // reports it applies, after the Queues lock.
    NamedLock& lock() { return lock_; }

    // A step reported started (or resumed): a step waiting to be preempted
    // for it is preempted now.
    void startSuccessEventHandler(cmStep* step);
    // A victim reported preempted: preemptors that no longer wait start.
    void preemptSuccessEventHandler(cmStep* step);
    // A step ended (completed, vacated, rejected, removed): whatever the
    // collection holds of it goes; answers the place of a starting step the
    // end affects, for the follow-up after the step was filed again.
    Position terminateSuccessEventHandler(cmStep* step);
    void postTerminateSuccessEventHandler(cmStep* step, Position position);

    Position none() { return starting_.end(); }

    // A placed step with its job-start placement kept: its starting mark is
    // set and, having no victims, it starts at once. The caller holds the
    // Queues lock, the collection's lock and the step's promotable read
    // lock (promoted here around the start).
    void addStartingCMStep(cmStep* step);
    // Starts the steps whose victims are gone; drops those that waited too
    // long. With no victims nothing waits, so both find nothing to do.
    void startStartableCMSteps();
    void removeStuckStartingCMSteps();
    // The start of one step: its machines must still be on the server path
    // and its placement pass the job-start checks, else its placement is
    // taken back and it stays Idle; then its machines' load averages rise
    // and cm::start_step starts it, which charges what it holds through the
    // filing of a Pending step. The caller holds the Queues lock and the
    // step's write lock. true when started. A preempted step is left as it
    // is: its resume order comes with preemption.
    bool dispatchStartSingleCMStepTransaction(cmStep* step);
    // Steps waiting here.
    int startingCount() const { return static_cast<int>(starting_.size()); }

    // The graph of starting steps and their victims (StepContainers.h),
    // under the collection's lock (write).
    StartingList& startingList() { return starting_; }
    PreemptPendingSet& preemptPendingSet() { return preemptPending_; }
    // The victim container of the step, or the set's end.
    PreemptPendingPosition findPreemptPending(cmStep* step);
    // Victims that were Starting or Resume Pending when their preemption was
    // due; each once (the container's flag).
    std::list<PreemptPendingCMStepContainer*>& toBePreemptedList() { return toBePreempted_; }
    void addToBePreempted(PreemptPendingCMStepContainer* victim);
    // Takes a victim off the to-be-preempted list (before it is deleted).
    void removeToBePreempted(PreemptPendingCMStepContainer* victim);

    // The daemon uses theInstance(); a collection of its own serves tests.
    JobStartPreemptCollection() = default;
    ~JobStartPreemptCollection();
    JobStartPreemptCollection(const JobStartPreemptCollection&) = delete;
    JobStartPreemptCollection& operator=(const JobStartPreemptCollection&) = delete;

  private:
    NamedLock lock_{"JobStartPreemptCollection"};
    StartingList starting_;
    PreemptPendingSet preemptPending_;
    std::list<PreemptPendingCMStepContainer*> toBePreempted_;
};
