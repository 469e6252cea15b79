// The backfill scheduler's view of the virtual timeline kept across cycles:
// the top dogs and the resource allocations of the last cycle, and the
// availability space, made on first use after each deletion (a cycle's start
// and end delete it; cm/timeline/ClusterServices.cpp) and deleted with this
// object at the latest. One part of the cm object (cm/daemon/cm.h),
// which installs it; the dispatch thread changes it.
#pragma once

#include <ctime>
#include <mutex>

#include "cm/records/Installed.h"
#include "util/SimpleVector.h"

class ClusterAvailabilityVSpace;
class cmStep;
class ResourceAllocation;
class Scheduler;
class TopDog;

class TimelineState : public Installed<TimelineState> {
  public:
    // scheduler: where the daemon keeps its scheduler (the availability
    // space names the scheduler it belongs to).
    explicit TimelineState(Scheduler* const& scheduler) : scheduler_(scheduler) {}
    // The reservation allocations still listed (the kept ones of alternate
    // occurrences) go with it.
    ~TimelineState();
    TimelineState(const TimelineState&) = delete;
    TimelineState& operator=(const TimelineState&) = delete;

    // The availability space, made and filled on the first call after it
    // was deleted (one, however many threads ask at the same time); the one
    // there is (or null); and its deletion at a cycle's start and end.
    ClusterAvailabilityVSpace* getClusterAvailabilityVSpace(cmStep* held = nullptr);
    ClusterAvailabilityVSpace* existingClusterAvailabilityVSpace();
    void deleteClusterAvailabilityVSpace();
    // The top dogs of resource_allocations; one of a coscheduled step counts
    // only for the primary member of its set.
    int countOfTopDogs() const;

    SimpleVector<TopDog*> top_dogs;
    SimpleVector<ResourceAllocation*> resource_allocations;
    // Where a reservation change parks the kept allocations of the
    // reservation it changes while it selects (empty between requests).
    SimpleVector<ResourceAllocation*> change_resource_list;
    SimpleVector<TopDog*> top_dogs2;
    ClusterAvailabilityVSpace* availability_vspace = nullptr;
    time_t availability_vspace_time = 0;
    // Deletes the availability space with this object; its mutex keeps
    // threads that ask at once from making two.
    struct AvailabilitySpaceOwner {
        explicit AvailabilitySpaceOwner(ClusterAvailabilityVSpace** s) : slot(s) {}
        ~AvailabilitySpaceOwner();
        ClusterAvailabilityVSpace** slot;
        std::mutex making;
    } availability_vspace_owner{&availability_vspace};

  private:
    Scheduler* const& scheduler_;
};
