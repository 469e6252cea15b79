// The least forms of records of other parts of the daemon that a step record
// holds or reads (the virtual timeline's top dogs, a Kestrane partition; the
// placement kept for the job start is cm/placement/Accumulator.h). Each carries only
// what the step uses; the parts that own them complete them in their own
// files later.
#pragma once

#include <cstdint>

#include "cm/placement/Accumulator.h"
#include "util/Context.h"

class cmStep;

// Resources held in the virtual timeline for a step: from startTime on.
class ResourceAllocation {
  public:
    virtual ~ResourceAllocation() = default;
    cmStep* step = nullptr;  // not counted
    int64_t startTime = 0;
};

// The resources reserved for a step that cannot start now; the step keeps it
// while flag is set.
class TopDog : public ResourceAllocation {
  public:
    char flag = 0;
};

// A partition of the Kestrane machine; a counted record.
class cmKsPartition : public Context {
  public:
    const char* type_name() const override { return "cmKsPartition"; }
};
