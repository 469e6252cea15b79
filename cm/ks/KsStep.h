// What the Kestrane room reads of a step it places or charges. The step
// records are a higher room (cm/records/cmStep.h derives from KsStep), so the
// availability tests, the placement and the per-cycle charges see a step only
// through this interface; tests give their own.
#pragma once

#include <vector>

#include "base/String.h"
#include "model/Size3D.h"

class cmKsBP;
class cmKsPartition;

// Whether the class of the step being placed may use a base partition.
class KsClassCheck {
  public:
    virtual ~KsClassCheck() = default;
    // False also when the step has no class.
    virtual bool canUse(const string& bpId) const = 0;
};

// A step's request for a partition: by name, by size in compute nodes, or
// by shape in base partitions (exactly one is set), with its connection
// (0 MESH, 1 TORUS, 3 PREFER_TORUS), whether the shape may be rotated, the
// partition type (0 HPC, 1 to 4 the HTC types) and the users of a booted
// HTC partition.
struct KsRequest {
    string partition;
    int size = 0;
    Size3D shape;
    int connection = 0;
    bool rotate = false;
    string requirements;
    int partitionType = 0;
    std::vector<string> users;
};

class KsStep : public KsClassCheck {
  public:
    virtual string ksStepId() const = 0;
    // The owner of the step's job (the user a booted partition is set up for).
    virtual string ksOwner() const = 0;
    // The reservation the step is bound to; empty when it is bound to none.
    virtual string ksReservationId() const = 0;
    bool ksBound() const { return !ksReservationId().empty(); }
    // Chosen to start by the job-start coordination this cycle.
    virtual bool ksStarting() const = 0;
    virtual KsRequest ksRequest() const = 0;
    // The partition the step holds (its placement or its run), or null.
    virtual cmKsPartition* ksOwnPartition() const = 0;
    // Whether the step's Kestrane requirements accept the base partition
    // (true without requirements).
    virtual bool ksRequirementsSatisfied(cmKsBP* bp) = 0;
    // What placement writes: the partitions that must be freed before the
    // step's own can be booted are forgotten; the HTC mode of a partition
    // booted for it.
    virtual void ksClearInterferingPartitions() {}
    virtual void ksSetHtcMode(int) {}
};
