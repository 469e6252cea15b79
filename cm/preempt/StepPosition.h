// One candidate victim as the step sorters see it: the holder of the preempt
// space it stands for, the step that holder represents, the holder's kind
// (1 a running or pending step, 2 a starting step, 3 a top dog) and its
// place in the space's list when the job sort heuristic was built, by which
// every sorter addresses its weights. Made and owned by the heuristic.
#pragma once

class ResourceUpdatingContainer;
class cmStep;

class StepPosition {
  public:
    enum Type : int { NONE = 0, CM_STEP = 1, STARTING_CM_STEP = 2, TOP_DOG = 3 };

    // By the holder's kind; a list (the steps of one coscheduled job) by its
    // first element. A kind that cannot be a victim is logged and leaves
    // the step null.
    StepPosition(ResourceUpdatingContainer* holder, int index);

    ResourceUpdatingContainer* container;  // not owned
    cmStep* step = nullptr;                // not owned
    int type = NONE;
    int index;
    // Set by the heuristic's merge once the position has its place.
    bool taken = false;
};
