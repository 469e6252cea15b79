// The preempt space of one step: the availability space (see
// cm/timeline/ClusterAvailabilityVSpace.h) whose holders are what the step's
// class rules allow it to preempt: the top dogs that stand in its way, the
// steps of the job-start collection's starting list, then the running and
// pending steps of the step index (a coscheduled job's qualifying steps as
// one list holder), each group in the order walked. Moving the index frees
// (and charges back) the holders over their default range, as the base
// does; the preemption decision orders them with the job sort heuristic and
// looks for the shortest prefix whose release lets the step start.
//
// Built on the stack of one preemption decision. Gathering takes the locks
// in the order step index, collection, step: called with the step's
// promotable read lock and the collection's read lock, it gives both up,
// takes "global_steppath" (read) through TimelineServices::forEachIndexedStep,
// then the collection's lock for write and the step's promotable read lock;
// at return the collection is held for write and the step for promotable
// read. Called without the collection's lock (a test's), it takes none.
#pragma once

#include "cm/timeline/ClusterAvailabilityVSpace.h"

class JobStartPreemptCollection;

class ClusterAvailabilityPreemptSpace : public ClusterAvailabilitySpace {
  public:
    // collection: the job-start collection whose starting list and victims
    // the space reads (the daemon's by default).
    ClusterAvailabilityPreemptSpace(Scheduler* owner, cmStep* s,
                                    JobStartPreemptCollection* collection = nullptr);
    ~ClusterAvailabilityPreemptSpace() override = default;

    // Rebuilds the holder list for the step; sets the holder count and the
    // empty mark.
    void retrieveResourceContainers() override;
    // Each holder's dprintfMe under mask 0x100000 (a debugging aid).
    void printResourceContainers();

  private:
    void gatherTopDogs(std::vector<ResourceUpdatingContainer*>& out, int64_t t0);
    void gatherStartingSteps(std::vector<ResourceUpdatingContainer*>& out, int64_t t0);
    void gatherIndexedSteps(std::vector<ResourceUpdatingContainer*>& out, int64_t t0);

    JobStartPreemptCollection* collection_;
};
