// Small services of the timeline's state: the backfill scheduler's
// availability space, made once on first use, and the count of top dogs.
#include "cm/timeline/TimelineState.h"

#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "model/StepVars.h"
#include "thread/Clock.h"

TimelineState::AvailabilitySpaceOwner::~AvailabilitySpaceOwner() {
    delete *slot;
    *slot = nullptr;
}

ClusterAvailabilityVSpace* TimelineState::getClusterAvailabilityVSpace() {
    // Threads that ask at the same time wait for the one that makes it.
    std::call_once(availability_vspace_owner.once, [this] {
        auto* space = new ClusterAvailabilityVSpace(scheduler_);
        space->initialize();
        availability_vspace_time = static_cast<time_t>(Clock::now());
        availability_vspace = space;
    });
    return availability_vspace;
}

int TimelineState::countOfTopDogs() const {
    int count = 0;
    for (int i = 0; i < resource_allocations.size(); ++i) {
        auto* dog = dynamic_cast<TopDog*>(resource_allocations[i]);
        if (!dog) continue;
        cmStep* step = dog->step;
        if (step && (step->stepVars().flags() & StepVars::COSCHEDULED) &&
            step->nonPrimaryCoscheduleMark)
            continue;
        ++count;
    }
    return count;
}
