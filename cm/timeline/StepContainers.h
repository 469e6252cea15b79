// The two kinds of step kept by the job-start collection while a step waits
// for the steps it preempts: a StartingCMStepContainer for the step chosen to
// start and a PreemptPendingCMStepContainer for each of its victims. They are
// linked both ways and form a dependency graph: a starting step waits for the
// victims it preempts itself (its direct dependencies) and for victims that
// other starting steps preempt but whose resources it needs too (its indirect
// dependencies). Positions are the collection's: a starting step's place in
// its starting list, a victim's place in its preempt-pending set (ordered by
// step address, so one container per victim).
//
// Everything here runs with the collection's lock held for write by the
// caller; the containers have no lock of their own. Victims' step locks are
// taken only inside the collection lock; preempt() takes the victim's lock
// itself, so its caller must not hold it.
#pragma once

#include <cstdint>
#include <list>
#include <set>

#include "base/String.h"
#include "util/Vector.h"

class JobStartPreemptCollection;
class PreemptPendingCMStepContainer;
class StartingCMStepContainer;
class cmStep;

// Victims in step-address order: at most one container per step.
struct lt_pp_container_p {
    bool operator()(const PreemptPendingCMStepContainer* a,
                    const PreemptPendingCMStepContainer* b) const;
};

using StartingList = std::list<StartingCMStepContainer*>;
using StartingPosition = StartingList::iterator;
using PreemptPendingSet = std::set<PreemptPendingCMStepContainer*, lt_pp_container_p>;
using PreemptPendingPosition = PreemptPendingSet::iterator;

class StartingCMStepContainer {
  public:
    StartingCMStepContainer(JobStartPreemptCollection* owner, cmStep* s, int method, int64_t when)
        : step(s), preemptMethod(method), created(when), owner_(owner) {}
    StartingCMStepContainer(const StartingCMStepContainer&) = delete;
    StartingCMStepContainer& operator=(const StartingCMStepContainer&) = delete;

    // 1 when the step may be dispatched now: it is Idle or Preempted and
    // (a scale-across step: its distribution's independence mark; any other
    // step) no dependency still waits.
    int isIndependent();
    // 1 when every direct victim counts as preempted (and, for a Kestrane
    // step, its interfering partitions are free); an empty list gives 1.
    int isIndependentDirectly();
    int isIndependentIndirectly();
    // Write-locks / releases every direct victim's step lock in list order,
    // except skip's (the caller holds it).
    void lock_p_steps(cmStep* skip);
    void unlock_p_steps(cmStep* skip);
    // Drops and deletes every direct victim that counts as preempted (off
    // the to-be-preempted list and the set too).
    void removePreemptSuccessDirectDependencies();
    // Detaches this container (at self in the starting list) from every
    // victim: preempted direct victims go, the rest stay in the set without
    // this preemptor; both lists end empty.
    void removeAllDependencies(StartingPosition self);
    void removeIndirectDependency(PreemptPendingPosition p);
    // out = the ids of the direct victims, in list order.
    void buildPreemptWaitList(Vector<string>& out);
    void print();

    cmStep* step;  // not owned
    std::list<PreemptPendingPosition> directDependencies;
    std::list<PreemptPendingPosition> indirectDependencies;
    // The method of the extra charge: TERMINATE, or SUSPEND for a resume.
    int preemptMethod;
    int64_t created;

  private:
    JobStartPreemptCollection* owner_;
};

class PreemptPendingCMStepContainer {
  public:
    PreemptPendingCMStepContainer(JobStartPreemptCollection* owner, cmStep* s);
    virtual ~PreemptPendingCMStepContainer() = default;
    PreemptPendingCMStepContainer(const PreemptPendingCMStepContainer&) = delete;
    PreemptPendingCMStepContainer& operator=(const PreemptPendingCMStepContainer&) = delete;

    // SUSPEND (0) for a suspending rule, else TERMINATE (1): what the victim
    // frees in a starting step's extra charge.
    virtual int getPreemptMethod();
    // Reported preempted, or in a state that holds nothing any more.
    virtual bool isPreempted();
    // Running or Pending.
    virtual bool isPreemptable();

    void removeDirectDependency();
    void removeIndirectDependency(StartingPosition s);
    void removeIndirectDependency(std::list<StartingPosition>::iterator entry);
    // Detaches this victim (at self in the set) from every indirect
    // preemptor and empties its list.
    void removeIndirectPreemptorDependencies(PreemptPendingPosition self);
    // Preempts the victim now by the rule's method, or, while it is Starting
    // or Resume Pending, puts it on the to-be-preempted list (once) to be
    // preempted when it reports. reason, when given, is the "preempted by"
    // text.
    void preempt(const char* reason);
    void print();

    cmStep* step;  // not owned
    StartingPosition directPreemptor;  // the starting list's end: none
    std::list<StartingPosition> indirectPreemptors;
    bool preempted = false;
    int preemptMethod = 0;
    bool onToBePreemptedList = false;

  private:
    JobStartPreemptCollection* owner_;
};
