// The offer table of a scale-across step: per cluster, the offers it made
// (MetaResourceAllocation records), the same offers by release time, and the
// scheduling aid it answered with; beside them the release and consume time
// deltas the main cluster's scheduling fills. Every record the table holds
// carries a reference of its own, given back when the table goes. A step
// keeps its table in ScaleAcrossStepData::offers.
#pragma once

#include <memory>
#include <vector>

class MetaResourceAllocation;
class ScaleAcrossStepData;
class MetaResponseSchedulingAid;
class QwMCluster;

struct ClusterMetaResourceAllocations {
    // Holds a reference on the cluster.
    explicit ClusterMetaResourceAllocations(QwMCluster* cluster);
    // Releases the cluster and every offer and aid.
    ~ClusterMetaResourceAllocations();
    ClusterMetaResourceAllocations(const ClusterMetaResourceAllocations&) = delete;
    ClusterMetaResourceAllocations& operator=(const ClusterMetaResourceAllocations&) = delete;

    // Take a reference on what they keep (the aid replaces, and releases,
    // the one held).
    void addOffer(MetaResourceAllocation* offer);
    void setSchedulingAid(MetaResponseSchedulingAid* aid);
    // Keeps the offer by its start time delta: one of the same delta is
    // replaced (logged), else it is put in its place in ascending order.
    void saveOffer(MetaResourceAllocation* offer);
    // The offer for the release time at slot i (a reference taken, the one
    // there released); null past the slots.
    void setOfferAt(size_t i, MetaResourceAllocation* offer);
    // Every slot emptied, then n empty slots.
    void resetOffersByReleaseTime(size_t n);

    QwMCluster* cluster;
    std::vector<MetaResourceAllocation*> offers;
    // One slot per release time; null where the cluster offers nothing then.
    std::vector<MetaResourceAllocation*> offersByReleaseTime;
    MetaResponseSchedulingAid* schedulingAid = nullptr;
};

class ScaleAcrossClusterResources {
  public:
    ScaleAcrossClusterResources() = default;
    ~ScaleAcrossClusterResources() = default;
    ScaleAcrossClusterResources(const ScaleAcrossClusterResources&) = delete;
    ScaleAcrossClusterResources& operator=(const ScaleAcrossClusterResources&) = delete;

    // The cluster's record, added empty at the end when it has none.
    ClusterMetaResourceAllocations* do_get(QwMCluster* cluster);
    // The record of the cluster, or null.
    ClusterMetaResourceAllocations* find(QwMCluster* cluster) const;
    size_t size() const { return records_.size(); }
    // Every record deleted (with what it holds) and both lists emptied.
    void clear() {
        records_.clear();
        releaseTimeDeltas.clear();
        consumeTimeDeltas.clear();
    }
    // The record at i in the order they came; null past the end.
    ClusterMetaResourceAllocations* at(size_t i) const {
        return i < records_.size() ? records_[i].get() : nullptr;
    }

    std::vector<int> releaseTimeDeltas;
    std::vector<int> consumeTimeDeltas;

    // The table of the step, made on first use (the caller holds the step's
    // "_scale_across_lock" for writing).
    static ScaleAcrossClusterResources& of(ScaleAcrossStepData& data);

  private:
    std::vector<std::unique_ptr<ClusterMetaResourceAllocations>> records_;
};
