// The search space of a scale-across top dog (ScaleAcrossTopDog.cpp): the
// candidate starts are the release times R the local clusters reported
// (deltas from T_NOW, ascending); a candidate is checked against the main
// cluster's own global resources first, the local clusters are asked for
// offers only where none is known yet, and one offer stands for every
// release time of its projection interval. It lives for one search.
#pragma once

#include <vector>

#include "util/ContextList.h"
#include "util/NSearch.h"

class Hard;
class MetaResourceAllocation;
class QwMCluster;
class cmStep;
struct ClusterMetaResourceAllocations;

namespace sa_topdog {

// The regions of R: a new region begins at i when a consumption C[j]
// starts between the end of a step started at R[i-1] and the end of one
// started at R[i] (R[i-1] + b <= C[j] < R[i] + b). first holds each region's
// first index, cons the index into C of the consumption that began it (one
// fewer than first).
struct Regions {
    std::vector<int> first;
    std::vector<int> cons;
};
Regions regions(const std::vector<int>& R, const std::vector<int>& C, long long b);

// The indices m of R that an offer made for a start at X stands for: R[m]
// in the cluster's release interval around X, and R[m] + b in its consume
// interval around X + b (releases and consumes: the cluster's own, any
// order; without an aid both empty).
std::vector<int> projection(int X, const std::vector<int>& releases,
                            const std::vector<int>& consumes, const std::vector<int>& R,
                            long long b);

}  // namespace sa_topdog

class ScaleAcrossTopDogSearchSpace : public nSearchSpace {
  public:
    ScaleAcrossTopDogSearchSpace(Hard& scheduler, cmStep* step,
                                 const std::vector<QwMCluster*>& clusters, int virtualSpace);
    ~ScaleAcrossTopDogSearchSpace() override;
    ScaleAcrossTopDogSearchSpace(const ScaleAcrossTopDogSearchSpace&) = delete;
    ScaleAcrossTopDogSearchSpace& operator=(const ScaleAcrossTopDogSearchSpace&) = delete;

    int lowestCandidate(const std::vector<int>& candidates) override;

    cmStep* step;
    std::vector<QwMCluster*> clusters;
    int bestStartTimeDelta = 1000000000;
    // The distribution found at bestStartTimeDelta (owned), or null.
    ContextList<MetaResourceAllocation>* solution = nullptr;
    int virtualSpace;
    Hard* scheduler;

  private:
    // Whether the main cluster's global resources allow a start at R[k].
    bool checkMainResources(int k);
    // The offer put into the cluster's record for every release time it
    // stands for.
    void project(ClusterMetaResourceAllocations* record, MetaResourceAllocation* offer);
    // The steps of lowestCandidate that ask the local clusters for offers at
    // the candidates P still open (-1: pruned) and collect their answers;
    // R holds the release times as lowestCandidate read them.
    void askLocalClusters(const std::vector<int>& candidates, const std::vector<int>& P,
                          const std::vector<int>& R);
    void collectLocalOffers(const std::vector<int>& R);
};
