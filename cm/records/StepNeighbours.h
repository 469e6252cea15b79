// The least forms of records of other parts of the daemon that a step record
// holds or reads (the virtual timeline's top dogs; the placement kept for the
// job start is cm/records/Accumulator.h; a Kestrane partition is
// cm/ks/cmKsPartition.h). Each carries only what the step uses; the parts that
// own them complete them in their own files later.
#pragma once

#include <cstdint>

#include "cm/records/Accumulator.h"
#include "model/ResourceAmount.h"
#include "util/Context.h"

class cmStep;

// A claim on the virtual timeline (a top dog, a reservation occurrence, a
// data-staging window): it owns the virtual space at position virtualSpace
// (-1 or 0: none), kept up to date by every insertion, move and removal of
// virtual spaces, and from startTime on it holds resources. Its holder in
// the availability space (createResourceUpdatingContainer, new for the
// caller; the holder classes are the timeline's, cm/timeline/) gives them
// back to or takes them from the ledger. The base holds nothing and makes
// no holder.
class ResourceUpdatingContainer;

class ResourceAllocation {
  public:
    virtual ~ResourceAllocation() = default;
    virtual int64_t expectedEndTime() { return startTime; }
    virtual int64_t getStartTime() { return startTime; }
    virtual void setStartTime(int64_t t) { startTime = t; }
    virtual ResourceUpdatingContainer* createResourceUpdatingContainer() { return nullptr; }

    int virtualSpace = -1;
    int64_t startTime = 0;
    cmStep* step = nullptr;  // not counted
};

// The resources reserved for a step that cannot start now: its usage amount
// (one per virtual space) counts the step where it will run; the step keeps
// it while flag (persistent) is set. Its end is the step's expected end from
// the top dog's start; its holder frees and takes the step by TERMINATE
// (defined in cm/timeline/ResourceUpdatingContainer.cpp). Recording and
// withdrawing it are the timeline's (cm/timeline/TopDogSearch.cpp).
class TopDog : public ResourceAllocation {
  public:
    int64_t expectedEndTime() override;
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;
    // Enters the top dog in the cycle's resource allocations, its machines'
    // top-dog lists, its class's count and the availability space, and
    // makes it the step's current top dog.
    void recordUsage();
    // The reverse of recordUsage (its holder found and removed, or logged).
    void removeUsage();
    // removeUsage, then its virtual space goes when nothing else owns it.
    void preempt();

    ResourceAmount<int> usage{AMOUNT_USED};
    int64_t v0Time = 0;
    char flag = 0;
};

// A partition of the Kestrane machine (cm/ks/cmKsPartition.h); a counted record.
class cmKsPartition;
