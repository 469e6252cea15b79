/*
 * Orders candidate positions by how well each one's weight meets a threshold, and settles equal
 * weights by a ranking of the steps. Weights and ranks are both addressed by a position's index,
 * not by its current place, so they stay valid while sort() rearranges the list. sort() turns each
 * position into a key and a rank once and compares those. The derived sorters here supply their
 * own comparison or refill the weights before the common sort.
 */
#include "cm/preempt/StepSorter.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "cm/preempt/StepPosition.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "model/Node.h"

namespace {

string decimal(int64_t v) {
    return string(std::to_string(v));
}

}  // namespace

// True means that a is placed ahead of b: the step preempted fewer times, then the one with the
// smaller preemption time, then the smaller id. Ids compare as text, so one ending in 10 comes
// before one ending in 9.
bool greater_than_heuristic_2(cmStep* a, cmStep* b) {
    if (a->preemptCount != b->preemptCount) return a->preemptCount < b->preemptCount;
    if (a->preemptionTime() != b->preemptionTime())
        return a->preemptionTime() < b->preemptionTime();
    return std::strcmp(a->id().c_str(), b->id().c_str()) < 0;
}

// ---------------------------------------------------------------- TieBreakRanks

bool TieBreakRanks::compare(const StepPosition* a, const StepPosition* b) {
    cmStep* sa = a ? a->step : nullptr;
    cmStep* sb = b ? b->step : nullptr;
    if (sa && sb) {
        // Asked both ways because a single false could mean either that b goes first or that the
        // two are equal; equal steps fall through to the index.
        if (greater_than_heuristic_2(sa, sb)) return true;
        if (greater_than_heuristic_2(sb, sa)) return false;
    } else if (sa != sb) {
        return sa != nullptr;
    }
    const int ia = a ? a->index : -1;
    const int ib = b ? b->index : -1;
    return ia < ib;
}

// Ranks the positions in the order compare() defines. The two must be kept in agreement, since
// before() uses ranks for some pairs and compare() for others.
TieBreakRanks::TieBreakRanks(const std::vector<StepPosition*>& positions) {
    // Each step is read once into a key; the sort compares keys.
    struct Key {
        const StepPosition* position;
        int count;
        int64_t time;
        const char* id;
    };
    std::vector<Key> keys;
    keys.reserve(positions.size());
    size_t size = 0;
    for (StepPosition* p : positions) {
        // A position left out here gets no rank, and rank() answers -1 for it.
        if (!p || p->index < 0) continue;
        cmStep* s = p->step;
        keys.push_back(Key{p, s ? s->preemptCount : 0, s ? s->preemptionTime() : 0,
                           s ? s->id().c_str() : nullptr});
        // Sized by the highest index, not by the number of positions: indexes 0, 2 and 5 give six
        // slots, of which 1, 3 and 4 stay at -1.
        size = std::max(size, static_cast<size_t>(p->index) + 1);
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        // A null id marks a position without a step; those go behind the ones with a step and are
        // ordered by index alone.
        if ((a.id != nullptr) != (b.id != nullptr)) return a.id != nullptr;
        if (a.id) {
            if (a.count != b.count) return a.count < b.count;
            if (a.time != b.time) return a.time < b.time;
            const int c = std::strcmp(a.id, b.id);
            if (c != 0) return c < 0;
        }
        return a.position->index < b.position->index;
    });
    rank_.assign(size, -1);
    for (size_t r = 0; r < keys.size(); ++r)
        rank_[static_cast<size_t>(keys[r].position->index)] = static_cast<int>(r);
}

int TieBreakRanks::rank(const StepPosition* p) const {
    return p && p->index >= 0 && static_cast<size_t>(p->index) < rank_.size()
               ? rank_[static_cast<size_t>(p->index)]
               : -1;
}

bool TieBreakRanks::before(const StepPosition* a, const StepPosition* b) const {
    const int ra = rank(a);
    const int rb = rank(b);
    // A position the ranks do not know (or two sharing an index) is
    // compared directly.
    if (ra < 0 || rb < 0 || ra == rb) return compare(a, b);
    return ra < rb;
}

// ---------------------------------------------------------------- StepSorterImpl

StepSorterImpl::StepSorterImpl(cmStep* step, const std::vector<StepPosition*>& positions,
                               int threshold, bool computeWeights)
    : StepSorter(step, positions), threshold(threshold), weights(positions.size(), 0) {
    // Without this computation the weights stay 0 until something else fills them.
    if (!computeWeights) return;
    for (StepPosition* p : this->positions)
        if (p && p->index >= 0 && static_cast<size_t>(p->index) < weights.size())
            weights[static_cast<size_t>(p->index)] = initiatorCount(p->step);
}

// Adds up instances times initiators per node: 4 instances with 2 initiators and 1 instance with 3
// give 11. The sum is kept in 64 bits and clamped at the end, so a huge step gets the largest int
// and not a wrapped negative weight.
int StepSorterImpl::initiatorCount(cmStep* s) {
    if (!s) return 0;
    int64_t sum = 0;
    for (int i = 0; i < s->nodeCount(); ++i)
        if (Node* n = s->node(i))
            sum += static_cast<int64_t>(n->maxInstances()) * n->initiatorCount();
    return static_cast<int>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

int StepSorterImpl::weightOf(const StepPosition* p) const {
    if (!p || p->index < 0 || static_cast<size_t>(p->index) >= weights.size()) return 0;
    return weights[static_cast<size_t>(p->index)];
}

const TieBreakRanks& StepSorterImpl::ranks() {
    // Built on first use when no shared ranks were handed over.
    if (!ranks_) ranks_ = std::make_shared<TieBreakRanks>(positions);
    return *ranks_;
}

bool StepSorterImpl::tieBreak(const StepPosition* a, const StepPosition* b) {
    return ranks().before(a, b);
}

// Weights that meet the threshold come first, smallest first, so the least sufficient victim
// leads; the others follow, largest first, which the complement achieves. With a threshold of 4,
// the weights 2, 7, 4, 3 are ordered 4, 7, 3, 2.
StepSorterImpl::SortKey StepSorterImpl::thresholdKey(int64_t w, int64_t threshold) {
    // The signed weight in an unsigned order: the sign bit flipped.
    const uint64_t v = static_cast<uint64_t>(w) ^ (uint64_t{1} << 63);
    return w >= threshold ? SortKey{0, v} : SortKey{1, ~v};
}

// An unsigned weight needs no sign flip and serves as its own value, so amounts beyond the signed
// range keep their order.
StepSorterImpl::SortKey StepSorterImpl::thresholdKey(uint64_t w, uint64_t threshold) {
    return w >= threshold ? SortKey{0, w} : SortKey{1, ~w};
}

// The key has to order positions as operator() does, because sort() falls back on that operator
// when a rank is unknown.
StepSorterImpl::SortKey StepSorterImpl::sortKey(const StepPosition* p) {
    return thresholdKey(static_cast<int64_t>(weightOf(p)), static_cast<int64_t>(threshold));
}

void StepSorterImpl::sort() {
    struct Keyed {
        SortKey key;
        int rank;
        StepPosition* position;
    };
    const TieBreakRanks& r = ranks();
    std::vector<Keyed> keyed;
    keyed.reserve(positions.size());
    for (StepPosition* p : positions) {
        // One unknown position is enough to drop the keys for the whole list; positions has not
        // been changed up to this point.
        const int rank = r.rank(p);
        if (rank < 0) {
            // A position the ranks do not know: the comparison itself.
            std::sort(positions.begin(), positions.end(),
                      [this](StepPosition* a, StepPosition* b) { return (*this)(a, b); });
            return;
        }
        keyed.push_back(Keyed{sortKey(p), rank, p});
    }
    // Equal keys are settled by rank, so with distinct indexes the result does not depend on the
    // earlier order, although std::sort is not stable.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.key.group != b.key.group) return a.key.group < b.key.group;
        if (a.key.value != b.key.value) return a.key.value < b.key.value;
        return a.rank < b.rank;
    });
    for (size_t i = 0; i < keyed.size(); ++i) positions[i] = keyed[i].position;
}

string StepSorterImpl::sorterName() const {
    return string("StepSorterImpl req_inits=") + decimal(threshold);
}

string StepSorterImpl::getWeightString(StepPosition* p) {
    return decimal(weightOf(p));
}

void StepSorterImpl::analyze() {
    for (StepPosition* p : positions) {
        if (!p) continue;
        dprintfx(dbg::ALWAYS,
                 "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %d\n",
                 p->step ? p->step->id().c_str() : "", p->index, getWeightString(p).c_str(),
                 p->step ? p->step->preemptCount : 0,
                 p->step ? static_cast<int>(p->step->preemptionTime()) : 0);
    }
    // Looks for triples that break transitivity, which std::sort requires of a comparison. The
    // work grows with the cube of the list: 100 positions mean a million triples.
    for (StepPosition* a : positions)
        for (StepPosition* b : positions)
            for (StepPosition* c : positions) {
                if (!a || !b || !c) continue;
                if ((*this)(a, b) && (*this)(b, c) && !(*this)(a, c))
                    dprintfx(dbg::ALWAYS, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n",
                             a->index, b->index, c->index, a->index, c->index);
            }
}

// ---------------------------------------------------------------- threshold and partition

bool Global_initiators_Sorter::operator()(StepPosition* a, StepPosition* b) {
    return thresholdBefore<int>(weightOf(a), weightOf(b), threshold, a, b);
}

string Global_initiators_Sorter::sorterName() const {
    return string("Global_initiators_Sorter req_inits=") + decimal(threshold);
}

void Global_partition_Sorter::sort() {
    // The yes-or-no test becomes a weight of 1 or 0, renewed at each sort and before the common
    // sort reads it. With a threshold of 1, positions that pass the test come before those that
    // fail.
    for (StepPosition* p : positions)
        if (p && p->index >= 0 && static_cast<size_t>(p->index) < weights.size())
            weights[static_cast<size_t>(p->index)] = (*this)(p) ? 1 : 0;
    StepSorterImpl::sort();
}

string Global_partition_Sorter::sorterName() const {
    return string("Global_partition_Sorter req=") + decimal(threshold);
}

string Global_partition_Sorter::getWeightString(StepPosition* p) {
    // Runs the test again and does not read the stored weight, so the answer is right even before
    // sort() has filled the weights.
    return string(p && (*this)(p) ? "1" : "0");
}
