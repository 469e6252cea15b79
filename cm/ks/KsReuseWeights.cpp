// Reuse weights: a reusable partition writes its weight onto the components
// it occupies; a candidate partition collects the distinct weights and the
// names of the partitions it would spoil into its reuse weight vector; two
// candidates are ordered by their vectors; a chosen partition lists the
// reusable partitions it interferes with.
#include <algorithm>

#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"

// A small partition marks only its node cards, because the rest of its base partition stays open
// to others. A whole one marks its base partitions and wires but not the node cards inside, so
// readers have to look at both levels.
void cmKsPartition::update_reuse_weights() {
    if (small) {
        for (cmKsNodeCard* nc : nodeCards) nc->reuseWeight = reuseWeight;
        return;
    }
    for (cmKsBP* bp : bps) bp->reuseWeight = reuseWeight;
    for (cmKsWire* w : wires) w->reuseWeight = reuseWeight;
}

// Keeps the vector ascending and free of duplicates, which the binary searches and the comparison
// from the back rely on. Weight 0 means that no reusable partition is touched. Names are kept for
// weights 1 and 2 only, since several partitions can share those.
void cmKsPartition::reuse_weight_vector_insert(int w, const string& partition) {
    if (w == 0) return;
    if (w == 1) insert_unique(partition, weight1Names);
    if (w == 2) insert_unique(partition, weight2Names);
    auto at = std::lower_bound(reuseWeightVector.begin(), reuseWeightVector.end(), w);
    if (at == reuseWeightVector.end() || *at != w) reuseWeightVector.insert(at, w);
}

// Starts from empty lists, so it can be repeated after the weights on the components have changed.
void cmKsPartition::compute_reuse_weight_vector() {
    reuseWeightVector.clear();
    weight1Names.clear();
    weight2Names.clear();
    for (cmKsBP* bp : bps) {
        // Done for a small candidate too: its base partition may belong to a whole reusable
        // partition, which the node cards do not show.
        reuse_weight_vector_insert(bp->reuseWeight, bp->currentPartitionId);
        if (small) continue;
        // A whole candidate takes all node cards of the base partition, so it also spoils small
        // reusable partitions inside it.
        for (KsNodeCard* knc : bp->nodeCards) {
            auto* nc = static_cast<cmKsNodeCard*>(knc);
            reuse_weight_vector_insert(nc->reuseWeight, nc->currentPartitionId);
        }
    }
    for (cmKsWire* w : wires) reuse_weight_vector_insert(w->reuseWeight, w->currentPartitionId);
    for (cmKsNodeCard* nc : nodeCards)
        reuse_weight_vector_insert(nc->reuseWeight, nc->currentPartitionId);
}

namespace {

uint32_t reuseScore(const cmKsPartition* p) {
    const auto& v = p->reuseWeightVector;
    const bool has1 = std::binary_search(v.begin(), v.end(), 1);
    const bool has2 = std::binary_search(v.begin(), v.end(), 2);
    // One partition of weight 2 outweighs up to 9999 of weight 1: two names of weight 2 and three
    // of weight 1 give 20003.
    return (has1 ? static_cast<uint32_t>(p->weight1Names.size()) : 0u) +
           (has2 ? 10000u * static_cast<uint32_t>(p->weight2Names.size()) : 0u);
}

}  // namespace

// True when this candidate spoils more than the other, so the caller should prefer the other.
// Equal candidates give false both ways round.
bool cmKsPartition::compare_reuse_weight_vector(const cmKsPartition* other) const {
    const auto& A = reuseWeightVector;
    const auto& B = other->reuseWeightVector;
    const size_t m = std::min(A.size(), B.size());
    // With one vector empty, the other candidate spoils something and this one nothing, or the
    // reverse; with both empty the answer is false.
    if (m == 0) return A.size() > B.size();
    // Compares from the highest weight down, so {2, 5} ranks above {3, 4} because 5 > 4. If the
    // shorter vector runs out without a difference, the longer ranks higher: {2, 5} above {5}.
    for (size_t i = 1; i <= m; ++i) {
        const int a = A[A.size() - i], b = B[B.size() - i];
        if (a != b) return a > b;
    }
    if (A.size() != B.size()) return A.size() > B.size();
    return reuseScore(this) > reuseScore(other);
}

std::string cmKsPartition::reuse_weight_vector_string() const {
    std::string out = "{";
    for (size_t i = 0; i < reuseWeightVector.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(reuseWeightVector[i]);
    }
    out += "},|W2|=" + std::to_string(weight2Names.size()) +
           ",|W1|=" + std::to_string(weight1Names.size());
    return out;
}

// Walks the same components as compute_reuse_weight_vector, but collects names for every positive
// weight. Names are added to what out already holds; it is not cleared.
void cmKsPartition::get_interfering_partitions(std::vector<string>& out) const {
    for (cmKsBP* bp : bps) {
        if (bp->reuseWeight > 0) {
            insert_unique(bp->currentPartitionId, out);
            dprintfx(ksdbg::DECISIONS, "KS: add interfering part %s for BP %s\n",
                     bp->currentPartitionId.c_str(), bp->id.c_str());
        }
        if (small) continue;
        for (KsNodeCard* knc : bp->nodeCards) {
            auto* nc = static_cast<cmKsNodeCard*>(knc);
            if (nc->reuseWeight <= 0) continue;
            insert_unique(nc->currentPartitionId, out);
            dprintfx(ksdbg::DECISIONS, "KS: add interfering part %s for NC %s of BP %s\n",
                     nc->currentPartitionId.c_str(), nc->id.c_str(), bp->id.c_str());
        }
    }
    for (cmKsWire* w : wires) {
        if (w->reuseWeight <= 0) continue;
        insert_unique(w->currentPartitionId, out);
        dprintfx(ksdbg::DECISIONS, "KS: add interfering part %s for Wire %s\n",
                 w->currentPartitionId.c_str(), w->id.c_str());
    }
    for (cmKsNodeCard* nc : nodeCards) {
        if (nc->reuseWeight <= 0) continue;
        insert_unique(nc->currentPartitionId, out);
        dprintfx(ksdbg::DECISIONS, "KS: add interfering part %s for NC %s\n",
                 nc->currentPartitionId.c_str(), nc->id.c_str());
    }
    for (size_t i = 0; i < out.size(); ++i)
        dprintfx(ksdbg::DECISIONS, "KS: interfering_partition[%d]=%s\n", static_cast<int>(i),
                 out[i].c_str());
}
