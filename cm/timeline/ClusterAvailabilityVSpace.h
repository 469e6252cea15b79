// The backfill scheduler's availability space: what the running and
// starting steps, the reservations and the top dogs hold of the cluster over
// the virtual timeline. The daemon keeps one, made on first use
// (cm::getClusterAvailabilityVSpace). Here is its least form, its initial
// state and its preparation; the virtual timeline fills it.
#pragma once

#include <cstdint>
#include <vector>

class ResourceAllocation;
class Scheduler;
class cmStep;

class ClusterAvailabilitySpace {
  public:
    ClusterAvailabilitySpace() = default;
    virtual ~ClusterAvailabilitySpace() = default;
    ClusterAvailabilitySpace(const ClusterAvailabilitySpace&) = delete;
    ClusterAvailabilitySpace& operator=(const ClusterAvailabilitySpace&) = delete;

    // Prepares the space for use: no holders.
    void initialize();
    bool initialized() const { return initialized_; }

    // The allocations the space is made of; not owned.
    std::vector<ResourceAllocation*> holders;

  private:
    bool initialized_ = false;
};

class ClusterAvailabilityVSpace : public ClusterAvailabilitySpace {
  public:
    explicit ClusterAvailabilityVSpace(Scheduler* owner) : scheduler(owner) {}

    Scheduler* scheduler;            // the scheduler the space belongs to
    cmStep* current_step = nullptr;  // the step being weighed, none at first
    int first_position = -1;
    int last_position = -1;
    int64_t bound = 100000000;
    int steps_counted = 0;
    int holders_counted = 0;
};
