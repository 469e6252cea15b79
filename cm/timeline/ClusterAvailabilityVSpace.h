// Availability spaces: from which future instant on a step could run. A
// space holds the timeline's resource holders sorted by expected end and a
// current index into them: with the index at i, every holder at 0..i is
// taken to have ended and its resources are free. Moving the index and
// asking whether the step fits gives a predicate over holder positions that
// is monotone (more ended holders never make a step fit less), so the
// top-dog search can binary-search it.
//
// ClusterAvailabilityVSpace is the space of the top-dog search: its holders
// are the steps that hold resources, the starting steps, the active
// reservations and every resource allocation of the cycle, and moving its
// index slides one virtual space (the top-dog virtual space, the current
// position) through time, charging and freeing in that space only the
// holders crossed. The daemon keeps at most one, made on first use in a
// cycle (TimelineServices::getClusterAvailabilityVSpace) and deleted at the
// cycle's start and end.
//
// No lock of its own: its users hold the Queues lock; gathering it juggles
// the step lock and the collection lock (see the .cpp) to keep the order
// step index, collection, step.
#pragma once

#include <cstdint>
#include <vector>

class Accumulator;
class ClusterAvailabilitySpace;
class ReservationAllocation;
class ResourceUpdatingContainer;
class SchedWindowAllocation;
class Scheduler;
class TopDog;
class cmReservation;
class cmStep;

// A position in a space, passed by value.
struct ClusterAvailabilitySpaceIter {
    int index;
    ClusterAvailabilitySpace* space;
    // Moves the space's index here and asks whether the step fits.
    int operator*() const;
};

class ClusterAvailabilitySpace {
  public:
    static constexpr int NO_BEST = 100000000;

    ClusterAvailabilitySpace() = default;
    // freeAllocatedData().
    virtual ~ClusterAvailabilitySpace();
    ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
    ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;

    // retrieveResourceContainers(), current index -1.
    virtual void initialize();
    // Frees (moving up) or takes (moving down) each holder crossed over its
    // default range.
    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter iter);
    virtual void setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter iter) {
        current_index = iter.index;
    }
    virtual void setStep(cmStep* s) { step = s; }
    virtual cmStep* getStep() { return step; }
    virtual void reset() { setCurrentIndex(ClusterAvailabilitySpaceIter{-1, this}); }
    // The best solution released; best index none.
    virtual void resetSchedulingState();
    virtual int solutionExistsAtCurrentIndex();
    virtual void retrieveResourceContainers() = 0;
    // The best solution released, every holder deleted.
    virtual void freeAllocatedData();
    virtual void addResourceContainer(ResourceUpdatingContainer*) {}

    // The first index from iter's on whose holder ends after limit even
    // with duration added; the holder count when none does.
    ClusterAvailabilitySpaceIter nextInterference(ClusterAvailabilitySpaceIter iter,
                                                  int64_t duration, int64_t limit);
    // True once initialize() ran.
    bool initialized() const { return initialized_; }

    // ==== fields, in order
    std::vector<ResourceUpdatingContainer*>* holders = nullptr;  // owned, by end time
    int empty = 0;
    cmStep* step = nullptr;
    int current_index = -1;
    int last_tested_index = -1;
    int best_index = NO_BEST;
    int64_t best_time = 0;
    Accumulator* best_solution = nullptr;  // one reference
    Scheduler* scheduler = nullptr;
    int holder_count = 0;

  protected:
    void releaseBest(const char* label);
    bool initialized_ = false;
};

class ClusterAvailabilityVSpace : public ClusterAvailabilitySpace {
  public:
    explicit ClusterAvailabilityVSpace(Scheduler* owner) { scheduler = owner; }
    ~ClusterAvailabilityVSpace() override;

    void setCurrentIndex(ClusterAvailabilitySpaceIter iter) override;
    void retrieveResourceContainers() override;
    void freeAllocatedData() override;
    // Appends h (a future holder too when it starts after V0) and moves it
    // forward while it ends strictly before its predecessor; charges or
    // frees nothing.
    void addResourceContainer(ResourceUpdatingContainer* h) override;

    // Slides the top-dog virtual space (the current position) to the time of
    // the holder at iter's index (or time, or V0's for a negative index),
    // freeing and charging in that space only the holders whose state
    // differs between the two times.
    void setCurrentIndex(ClusterAvailabilitySpaceIter iter, int64_t time);
    // 1 when removed (and deleted), 0 for an index outside the holders;
    // charges or frees nothing.
    int removeResourceContainer(int index);
    int findStartingCMStepContainer(cmStep* s);
    int findCMStepContainer(cmStep* s);
    int findCMReservationContainer(ReservationAllocation* a);
    int findTopDogContainer(TopDog* d);
    int findCMReservationContainer(cmReservation* r);
    int findSchedWindowAllocationContainer(SchedWindowAllocation* a);
    // The highest position whose holder ends at or before t; -1 when none.
    int computeIndexAtTime(int64_t t);
    void printResourceContainers();

    // Moves position through the order map towards time t (never before
    // V1), shifting the positions of the allocations it passes; answers the
    // position it ends at. The space's slide uses it; the virtual spaces'
    // move uses it alone when there is no space.
    static int slideVirtualSpace(int position, int64_t t);

    std::vector<ResourceUpdatingContainer*> future_holders;  // not owned
    int pushed_count = 0;
    int total_count = 0;

  private:
    void deleteHolders();
};
