// What one cluster of a scale-across step assigned to it: how many machines,
// and the machines with the step's status on each.
#pragma once

#include "model/MachineStatusList.h"

struct ClusterHosts {
    int machineCount = 0;
    MachineStatusList hosts;
};
