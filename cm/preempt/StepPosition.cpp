/*
 * Resolves a holder of the preempt space to the step it stands for, so that sorters can compare
 * holders of different kinds by step. The constructor reads plain and starting steps through
 * stepOf(), and uses the same helper on the first member of a list.
 */
#include "cm/preempt/StepPosition.h"

#include "cm/records/StepNeighbours.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "cm/timeline/StepContainers.h"
#include "log/Log.h"

namespace {

// The step and position type of a step or starting-step holder; false for
// any other kind.
bool stepOf(ResourceUpdatingContainer* h, cmStep*& step, int& type) {
    // The outputs are written only when true is returned.
    switch (h->type()) {
        case ResourceUpdatingContainer::CM_STEP:
            step = static_cast<ResourceUpdatingCMStepContainer*>(h)->step();
            type = StepPosition::CM_STEP;
            return true;
        case ResourceUpdatingContainer::STARTING_CM_STEP: {
            StartingCMStepContainer* c =
                static_cast<ResourceUpdatingStartingCMStepContainer*>(h)->record();
            // A starting holder without a record still counts as recognised: the type is set and
            // the step stays null, so code using the position has to allow for that.
            step = c ? c->step : nullptr;
            type = StepPosition::STARTING_CM_STEP;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

StepPosition::StepPosition(ResourceUpdatingContainer* holder, int at)
    : container(holder), index(at) {
    // A null holder is accepted without a log line; the position keeps its index, with no step and
    // type NONE.
    if (!holder) return;
    switch (holder->type()) {
        case ResourceUpdatingContainer::CM_STEP:
        case ResourceUpdatingContainer::STARTING_CM_STEP:
            stepOf(holder, step, type);
            return;
        case ResourceUpdatingContainer::TOP_DOG: {
            TopDog* dog = static_cast<ResourceUpdatingTopDogContainer*>(holder)->topDog();
            step = dog ? dog->step : nullptr;
            type = TOP_DOG;
            return;
        }
        case ResourceUpdatingContainer::LIST: {
            auto* list = static_cast<ResourceUpdatingContainerList*>(holder);
            ResourceUpdatingContainer* first = list->members.empty() ? nullptr : list->members[0];
            // stepOf() knows just two kinds, so an empty list, or one that begins with a top dog
            // or another list, ends up here as unsupported.
            if (!first || !stepOf(first, step, type)) {
                step = nullptr;
                type = NONE;
                dprintfx(dbg::ALWAYS,
                         "BF PR: ERROR - StepPosition constructor received LIST with RUC of "
                         "unsupported type!\n");
            }
            return;
        }
        default:
            dprintfx(dbg::ALWAYS,
                     "BF PR: ERROR - StepPosition constructor received RUC of unsupported type!\n");
            return;
    }
}
