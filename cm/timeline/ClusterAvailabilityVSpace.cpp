#include "cm/timeline/ClusterAvailabilityVSpace.h"

void ClusterAvailabilitySpace::initialize() {
    holders.clear();
    initialized_ = true;
}
