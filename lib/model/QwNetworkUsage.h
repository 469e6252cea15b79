// One network usage of a step: what one of its adapter requirements takes on
// each machine of the step, for one network fabric. A usage that takes
// windows holds instances x windows per instance windows per task on each
// adapter it is placed on.
#pragma once

#include <cstdint>

#include "base/String.h"

class QwNetworkUsage {
  public:
    // Network id 0 stands for every switch network, ALL_BITS for a network
    // chosen by its type (kind), any other value for one switch network.
    static constexpr uint64_t BY_TYPE = ~uint64_t{0};
    enum Kind : int { SWITCH = 0, ETHERNET = 1, MULTILINK = 2 };

    uint64_t network_id = 0;
    int16_t instances = 1;
    int16_t windows_per_instance = 0;
    int32_t reserved = 0;
    string protocol{"mpi"};
    int32_t ordinal = 0;
    char exclusive = 0;
    // 1: the usage takes no windows.
    int32_t mode_value = 1;
    int32_t kind = SWITCH;

    bool takesWindows() const { return mode_value != 1; }
    // Windows of the usage for n tasks: instances x windows per instance x n,
    // in 64 bits and clamped to INT32_MAX (0 for n <= 0).
    int windowsFor(int tasks) const;
    // "protocol=mpi network=0 kind=0 instances=1 windows=1 mode=0 ordinal=0 exclusive=0"
    string to_string() const;
};
