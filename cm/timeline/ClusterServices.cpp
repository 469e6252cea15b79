// Small services of the daemon object: the backfill scheduler's availability
// space, made once on first use, and the count of top dogs.
#include "cm/daemon/cm.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "model/StepVars.h"
#include "thread/Clock.h"

cm::AvailabilitySpaceOwner::~AvailabilitySpaceOwner() {
    delete *slot;
    *slot = nullptr;
}

ClusterAvailabilityVSpace* cm::getClusterAvailabilityVSpace() {
    // Threads that ask at the same time wait for the one that makes it.
    std::call_once(availability_vspace_owner.once, [this] {
        auto* space = new ClusterAvailabilityVSpace(scheduler);
        space->initialize();
        availability_vspace_time = static_cast<time_t>(Clock::now());
        availability_vspace = space;
    });
    return availability_vspace;
}

int cm::countOfTopDogs() const {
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
