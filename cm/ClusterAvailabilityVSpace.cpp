/*
 * Drops all holders, then sets the flag that records initialization.
 */
#include "cm/ClusterAvailabilityVSpace.h"

void ClusterAvailabilitySpace::initialize() {
    holders.clear();
    initialized_ = true;
}
