// The timeline's resource holders: what holds or will hold resources during
// a dispatch cycle (a running step, a starting step, a top dog, a
// reservation, a data-staging window, or a list of holders), each knowing its
// start, its expected end and how to give its resources back to the ledger
// (increase) or take them (decrease) over a range of virtual spaces. The
// availability spaces keep them sorted by expected end and slide over them.
//
// A ranged operation of an enabled holder sets the virtual spaces' current
// position and range end to first..last, calls the ledger and restores both;
// an empty range (first above last) charges nothing. The unranged forms
// cover the holder's default range: V0 (a running or starting step) or the
// allocation's own virtual space (a top dog, a reservation, a window) up to
// L(expected end). The ledger's locking operations take the machines' locks,
// so callers of holders hold none.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/String.h"

class ResourceAllocation;
class SchedWindowAllocation;
class StartingCMStepContainer;
class StepCharge;
class TopDog;
class cmStep;

class ResourceUpdatingContainer {
  public:
    enum Kind : int { LIST = 0, CM_STEP = 1, STARTING_CM_STEP = 2, TOP_DOG = 3, RESERVATION = 4,
                      SCHED_WINDOW = 5 };

    ResourceUpdatingContainer() = default;
    virtual ~ResourceUpdatingContainer() = default;
    ResourceUpdatingContainer(const ResourceUpdatingContainer&) = delete;
    ResourceUpdatingContainer& operator=(const ResourceUpdatingContainer&) = delete;

    virtual int64_t getStartTime() = 0;
    virtual int64_t getExpectedEndTime() = 0;
    virtual void increaseVirtualResources();
    virtual void decreaseVirtualResources();
    virtual void increaseVirtualResources(int first, int last);
    virtual void decreaseVirtualResources(int first, int last);
    virtual string name() = 0;
    virtual int type() = 0;
    virtual void dprintfMe() = 0;

    // Cleared by the preemption decision on holders it has dealt with: the
    // ranged operations then do nothing.
    bool enabled = true;

    // The first position of the default range.
    int defaultFirstSpace() { return defaultFirst(); }
    // The charge the holder keeps for its moves (StepCharge.h), null for a
    // holder that moves through the ledger each time.
    virtual const StepCharge* charge() { return nullptr; }

  protected:
    // The first position of the default range (0, or the allocation's own).
    virtual int defaultFirst() { return 0; }
    // The ledger operation over the current range.
    virtual void ledger(bool increase) = 0;
};

// A list of holders (owned) moved together.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingContainerList(int64_t start, int64_t end) : start_(start), end_(end) {}
    ~ResourceUpdatingContainerList() override;

    int64_t getStartTime() override { return start_; }
    int64_t getExpectedEndTime() override { return end_; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    string name() override { return "ResourceUpdatingContainerList"; }
    int type() override { return LIST; }
    void dprintfMe() override;

    std::vector<ResourceUpdatingContainer*> members;

  protected:
    void ledger(bool) override {}

  private:
    int64_t start_;
    int64_t end_;
};

// A step that holds resources now; holds a reference on it.
class ResourceUpdatingCMStepContainer : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingCMStepContainer(cmStep* step, int64_t start, int64_t end, int method);
    ~ResourceUpdatingCMStepContainer() override;

    // The step's kept charge under the holder's method (StepCharge::kept),
    // looked up once per cycle: the step holds what it held when the holder
    // was made for as long as the holder lives.
    const StepCharge* charge() override;

    int64_t getStartTime() override { return start_; }
    int64_t getExpectedEndTime() override { return end_; }
    string name() override;
    int type() override { return CM_STEP; }
    void dprintfMe() override;
    cmStep* step() const { return step_; }

    int preemptMethod;

  protected:
    void ledger(bool increase) override;

  private:
    cmStep* step_;
    int64_t end_;
    int64_t start_;
    std::shared_ptr<const StepCharge> charge_;
    uint64_t chargeEpoch_ = 0;
};

// A step of the job-start collection that waits for its victims: charged
// for what it needs beyond what they free.
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingContainer {
  public:
    // Copies the record's method.
    ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* record, int64_t start,
                                            int64_t end);

    int64_t getStartTime() override { return start_; }
    int64_t getExpectedEndTime() override { return end_; }
    string name() override;
    int type() override { return STARTING_CM_STEP; }
    void dprintfMe() override;
    StartingCMStepContainer* record() const { return record_; }

    int preemptMethod;

  protected:
    void ledger(bool increase) override;

  private:
    StartingCMStepContainer* record_;  // not owned
    int64_t start_;
    int64_t end_;
};

// A top dog (not owned): from its own virtual space to L(its end).
class ResourceUpdatingTopDogContainer : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingTopDogContainer(TopDog* dog, int method) : preemptMethod(method), dog_(dog) {}

    int64_t getStartTime() override;
    int64_t getExpectedEndTime() override;
    // The end the step would have starting at the top dog's start.
    virtual int64_t getExpectedEndTime(cmStep* step);
    string name() override;
    int type() override { return TOP_DOG; }
    void dprintfMe() override;
    TopDog* topDog() const { return dog_; }

    int preemptMethod;

  protected:
    int defaultFirst() override;
    void ledger(bool increase) override;

  private:
    TopDog* dog_;
};

// A data-staging window's allocation (not owned).
class ResourceUpdatingSchedWindowAllocationContainer : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingSchedWindowAllocationContainer(SchedWindowAllocation* a, int64_t end,
                                                   int method)
        : preemptMethod(method), allocation_(a), end_(end) {}

    int64_t getStartTime() override;
    int64_t getExpectedEndTime() override { return end_; }
    string name() override;
    int type() override { return SCHED_WINDOW; }
    void dprintfMe() override;
    SchedWindowAllocation* allocation() const { return allocation_; }

    int preemptMethod;

  protected:
    int defaultFirst() override;
    void ledger(bool increase) override;

  private:
    SchedWindowAllocation* allocation_;
    int64_t end_;
};

// The first position of an allocation's default range: its own virtual
// space (never below V0).
int allocationFirstSpace(ResourceAllocation* allocation);
