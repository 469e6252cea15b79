// The coscheduled set of a step: the steps of its job that are started
// together.
#pragma once

#include <vector>

class cmStep;

// The members of the step's coscheduled set in the job's order, or the step
// alone when it is not coscheduled (or its job names none).
std::vector<cmStep*> coschedule_set(cmStep* step);
