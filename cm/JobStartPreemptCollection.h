// The backfill scheduler's job-start coordination: steps placed on machines
// that first have to be freed by preempting other steps wait here until
// their victims are gone. Here is its least form, what the report handling
// needs of it: the single collection with its lock and the handlers that a
// report calls. With nothing in the collection every handler does nothing;
// the coordination itself comes with the backfill cycle.
#pragma once

#include <list>

#include "thread/NamedLock.h"

class cmStep;
class StartingCMStepContainer;

class JobStartPreemptCollection {
  public:
    // A place in the list of starting steps; end() when a step is not there.
    using Position = std::list<StartingCMStepContainer*>::iterator;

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

  private:
    JobStartPreemptCollection() = default;

    NamedLock lock_{"JobStartPreemptCollection"};
    std::list<StartingCMStepContainer*> starting_;
};
