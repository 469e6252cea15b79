// The backfill scheduler's view of the virtual timeline kept across cycles:
// the top dogs and the resource allocations of the last cycle, and the
// availability space, made once on first use (cm/timeline/ClusterServices.cpp)
// and deleted with this object. One part of the cm object (cm/daemon/cm.h),
// which installs it; the dispatch thread changes it.
#pragma once

#include <ctime>
#include <mutex>

#include "cm/records/Installed.h"
#include "util/SimpleVector.h"

class ClusterAvailabilityVSpace;
class ResourceAllocation;
class Scheduler;
class TopDog;

class TimelineState : public Installed<TimelineState> {
  public:
    // scheduler: where the daemon keeps its scheduler (the availability
    // space names the scheduler it belongs to).
    explicit TimelineState(Scheduler* const& scheduler) : scheduler_(scheduler) {}
    ~TimelineState() = default;
    TimelineState(const TimelineState&) = delete;
    TimelineState& operator=(const TimelineState&) = delete;

    // The availability space, made on the first call (once, however many
    // threads ask at the same time).
    ClusterAvailabilityVSpace* getClusterAvailabilityVSpace();
    // The top dogs of resource_allocations; one of a coscheduled step counts
    // only for the primary member of its set.
    int countOfTopDogs() const;

    SimpleVector<TopDog*> top_dogs;
    SimpleVector<ResourceAllocation*> resource_allocations;
    SimpleVector<TopDog*> top_dogs2;
    ClusterAvailabilityVSpace* availability_vspace = nullptr;
    time_t availability_vspace_time = 0;
    // Makes the availability space once and deletes it with this object.
    struct AvailabilitySpaceOwner {
        explicit AvailabilitySpaceOwner(ClusterAvailabilityVSpace** s) : slot(s) {}
        ~AvailabilitySpaceOwner();
        ClusterAvailabilityVSpace** slot;
        std::once_flag once;
    } availability_vspace_owner{&availability_vspace};

  private:
    Scheduler* const& scheduler_;
};
