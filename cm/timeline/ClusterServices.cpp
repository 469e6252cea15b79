// Small services of the timeline's state: the backfill scheduler's
// availability space, made once on first use, and the count of top dogs.
#include "cm/timeline/TimelineState.h"

#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "cm/timeline/ReservationHolder.h"
#include "model/StepVars.h"
#include "thread/Clock.h"

TimelineState::AvailabilitySpaceOwner::~AvailabilitySpaceOwner() {
    delete *slot;
    *slot = nullptr;
}

TimelineState::~TimelineState() {
    for (SimpleVector<ResourceAllocation*>* list : {&resource_allocations, &change_resource_list})
        for (int i = 0; i < list->size(); ++i)
            if (auto* a = dynamic_cast<ReservationAllocation*>((*list)[i])) delete a;
}

ClusterAvailabilityVSpace* TimelineState::getClusterAvailabilityVSpace(cmStep* held) {
    // Threads that ask at the same time wait for the one that makes it. The
    // pointer is stored before the space gathers its holders, as the
    // timeline's operations that the gathering may reach ask for it.
    std::lock_guard<std::mutex> g(availability_vspace_owner.making);
    if (!availability_vspace) {
        auto* space = new ClusterAvailabilityVSpace(scheduler_);
        availability_vspace = space;
        space->setStep(held);
        space->initialize();
        space->setStep(nullptr);
        availability_vspace_time = static_cast<time_t>(Clock::now());
    }
    return availability_vspace;
}

ClusterAvailabilityVSpace* TimelineState::existingClusterAvailabilityVSpace() {
    std::lock_guard<std::mutex> g(availability_vspace_owner.making);
    return availability_vspace;
}

void TimelineState::deleteClusterAvailabilityVSpace() {
    ClusterAvailabilityVSpace* gone = nullptr;
    {
        std::lock_guard<std::mutex> g(availability_vspace_owner.making);
        gone = availability_vspace;
        availability_vspace = nullptr;
    }
    delete gone;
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
