// Data-staging schedule windows: a future placement of a data-staging step
// (SchedWindow: the step, the window's start and end, the placement found
// for it), kept across cycles in the list of DstgSchedHelper, and within a
// cycle its claim on the timeline (SchedWindowAllocation: an entry of the
// resource allocation list that owns a virtual space at the window's start,
// listed on each machine of the step and held in the availability space).
//
// A window's own lock guards its reference count only; the list lock
// ("_schedWindowListLock", DstgSchedHelper) guards the list. The timeline
// operations take no lock of their own: they run under the locks the
// timeline's users hold (the Queues lock).
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"
#include "cm/queues/DstgSchedHelper.h"
#include "cm/records/StepNeighbours.h"
#include "thread/Semaphore.h"

class Accumulator;
class cmMachine;
class cmStep;

class SchedWindow {
  public:
    SchedWindow();
    explicit SchedWindow(cmStep* step);
    // Start at start; end at start plus the step's expected remaining
    // wall-clock time.
    SchedWindow(cmStep* step, int64_t start);
    virtual ~SchedWindow();
    SchedWindow(const SchedWindow&) = delete;
    SchedWindow& operator=(const SchedWindow&) = delete;

    // 1 when the step was assigned (the window takes a reference on it and
    // becomes the step's window), 0 when the window has a step already.
    int assignStep(cmStep* step);
    // 1 when a step was released, 0 when there was none.
    int unassignStep();

    virtual int get_ref(const char* label);
    // The release that reaches 0 destroys the window; below 0 is fatal.
    virtual int rel_ref(const char* label);
    virtual int display_ref();

    // Holds the placement (one reference), releasing the one held before.
    void accumulator(Accumulator* a);
    Accumulator* accumulator() const { return accumulator_; }

    cmStep* step() const { return step_; }
    const string& name() const { return name_; }
    int64_t startTime = 0;
    int64_t endTime = 0;
    int64_t consideredAt = 0;

  private:
    void initSchedWindow();

    Semaphore refLock_{1, 0, 0};
    int refs_ = 0;
    cmStep* step_ = nullptr;
    string name_;
    Accumulator* accumulator_ = nullptr;
};

class SchedWindowAllocation : public ResourceAllocation {
  public:
    using StepLock = DstgSchedHelper::StepLock;

    explicit SchedWindowAllocation(SchedWindow* window) : window_(window) {}
    // removeUsage(); a placement it still holds is left on the step (the
    // caller takes it back first, dropPlacement).
    ~SchedWindowAllocation() override;

    // The window's end; 0 without a window.
    int64_t expectedEndTime() override;
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

    // On the timeline: listed on every machine of the window step's
    // placement, in the resource allocation list, and held in the
    // availability space (made when none exists).
    void recordUsage();
    // Off it again (off the machines it was listed on); the virtual space it
    // owns (above V0) goes too.
    void removeUsage();

    // Gives the allocation a virtual space at the window's start and places
    // the window's step there: 1 when a placement was found, which becomes
    // the window's (cm/sched/DstgScheduling.cpp). The caller holds the
    // step's promotable read lock.
    int computeNewStartTime();
    // The placement of the window's start written into the step (its
    // virtual placement, as a top dog's) and its demand charged from the
    // allocation's virtual space to the window's end; the caller holds the
    // step's promotable read lock. dropPlacement gives the demand back and
    // takes the placement off the step again (nothing when it holds none).
    void holdPlacement(Accumulator* placement);
    void dropPlacement(StepLock held);
    bool holdsPlacement() const { return placed_; }

    SchedWindow* window() const { return window_; }
    // The window's start, the current time without a window.
    int64_t windowStartTime() const;
    cmStep* windowStep() const;

  private:
    // The demand of the step charged (decrease) or given back over the
    // allocation's space to the window's end.
    void ledger(bool charge);

    SchedWindow* window_;  // no reference
    std::vector<cmMachine*> listedOn_;
    bool placed_ = false;
};

// By window start: -1, 0 or 1. An allocation without a window starts now.
int schedWindowCompare(void* a, void* b);
int schedWindowAllocationCompare(void* a, void* b);
