// Reuse weights: the order of two candidates by the reusable partitions they
// would spoil, the vector's printed form, and what a candidate collects from
// its components.
#include <gtest/gtest.h>

#include "cm/ks/support/KsWorld.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

// A record with the given weights, and names of weight 1 and 2.
std::unique_ptr<cmKsPartition> weighted(std::vector<int> weights, int ones = 0, int twos = 0) {
    auto p = std::make_unique<cmKsPartition>(nullptr);
    // Inserting a weight of 1 or 2 also records the name "x". Both name lists are therefore
    // cleared afterwards and refilled with the requested number of distinct names, so the vector
    // and the name counts can be chosen independently.
    for (int w : weights) p->reuse_weight_vector_insert(w, string("x"));
    p->weight1Names.clear();
    p->weight2Names.clear();
    for (int i = 0; i < ones; ++i) p->weight1Names.push_back(string("one" + std::to_string(i)));
    for (int i = 0; i < twos; ++i) p->weight2Names.push_back(string("two" + std::to_string(i)));
    return p;
}

TEST(KsReuseWeights, TheHeavierVectorWins) {
    struct Case {
        std::vector<int> a;
        // Numbers of names of weight 1 and of weight 2. Between equal vectors a weight 2 name
        // counts 10000 and a weight 1 name 1: two and one give 2 * 10000 + 1 = 20001, one and 9999
        // give 19999.
        int a1, a2;
        std::vector<int> b;
        int b1, b2;
        // The comparison is strict: equal candidates, including two empty ones, give false, and an
        // empty vector loses to {1}.
        bool aGreater;
    } cases[] = {
        {{3}, 0, 0, {1, 2}, 1, 1, true},        // the largest element decides
        {{1, 2}, 1, 1, {2}, 0, 1, true},        // same largest, longer
        {{2}, 0, 2, {2}, 0, 1, true},           // more names of weight 2
        {{1, 2}, 1, 2, {1, 2}, 9999, 1, true},  // 20001 against 19999
        {{1, 2}, 9999, 1, {1, 2}, 1, 2, false},
        {{}, 0, 0, {}, 0, 0, false},
        {{1}, 1, 0, {}, 0, 0, true},
        {{}, 0, 0, {1}, 1, 0, false},
        {{3, 4}, 0, 0, {3, 4}, 0, 0, false},
    };
    for (const Case& c : cases) {
        auto a = weighted(c.a, c.a1, c.a2);
        auto b = weighted(c.b, c.b1, c.b2);
        EXPECT_EQ(a->compare_reuse_weight_vector(b.get()), c.aGreater)
            << a->reuse_weight_vector_string() << " vs " << b->reuse_weight_vector_string();
    }
}

TEST(KsReuseWeights, InsertionKeepsDistinctWeightsInOrder) {
    cmKsPartition p(nullptr);
    // The second 2 adds no element, the 0 is dropped, and the late 1 is placed in front of the 2.
    // The name "P" comes twice with weight 2 but is kept once.
    for (int w : {2, 1, 2, 3, 0}) p.reuse_weight_vector_insert(w, string("P"));
    EXPECT_EQ(p.reuseWeightVector, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(p.weight1Names.size(), 1u);
    EXPECT_EQ(p.weight2Names.size(), 1u);
    EXPECT_EQ(p.reuse_weight_vector_string(), "{1, 2, 3},|W2|=1,|W1|=1");
    cmKsPartition none(nullptr);
    EXPECT_EQ(none.reuse_weight_vector_string(), "{},|W2|=0,|W1|=0");
    cmKsPartition two(nullptr);
    // "a" and "c" share weight 1, so the vector holds a single 1 while |W1| is 2. The name of
    // weight 3 appears in neither count.
    two.reuse_weight_vector_insert(1, string("a"));
    two.reuse_weight_vector_insert(3, string("b"));
    two.reuse_weight_vector_insert(1, string("c"));
    EXPECT_EQ(two.reuse_weight_vector_string(), "{1, 3},|W2|=0,|W1|=2");
}

TEST(KsReuseWeights, AFullCandidateSeesTheSmallReusablePartitionsInside) {
    KsWorld w(machineText(2, 1, 1));
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    cmKsBP* bp = m.findBP(string("R000"));
    // A small reusable partition on two node cards of R000, weight 2.
    cmKsPartition small(&m);
    small.setName(string("SMALL"));
    small.small = 1;
    small.reuseWeight = 2;
    for (const char* n : {"N01", "N02"}) {
        cmKsNodeCard* nc = bp->findNodeCard(string(n));
        // The card's current partition id is what links its weight to a name; the candidate below
        // reports "SMALL" from it.
        nc->currentPartitionId = "SMALL";
        small.nodeCards.push_back(nc);
    }
    small.update_reuse_weights();
    EXPECT_EQ(bp->findNodeCard(string("N02"))->reuseWeight, 2);
    // A small partition puts its weight on its node cards and not on the base partition, so a full
    // candidate has to look inside to find it.
    EXPECT_EQ(bp->reuseWeight, 0);

    cmKsPartition full(&m);
    full.bps = {bp, m.findBP(string("R100"))};
    full.compute_reuse_weight_vector();
    // Both cards carry weight 2 and the same partition name, which gives one element and one name,
    // not two.
    EXPECT_EQ(full.reuseWeightVector, (std::vector<int>{2}));
    EXPECT_EQ(full.weight2Names, (std::vector<string>{string("SMALL")}));
    std::vector<string> interfering{string("EARLIER")};
    // The names are appended: what the caller's list already holds stays in front.
    full.get_interfering_partitions(interfering);
    EXPECT_EQ(interfering, (std::vector<string>{string("EARLIER"), string("SMALL")}));

    // A small candidate on the same base partition does not look at its
    // other node cards, only at its own and the base partition's weight.
    cmKsPartition candidate(&m);
    candidate.small = 1;
    candidate.bps = {bp};
    candidate.nodeCards = {bp->findNodeCard(string("N05"))};
    candidate.compute_reuse_weight_vector();
    // N05 has no weight and R000 itself is still at 0, so nothing is collected, although N01 and
    // N02 on the same base partition weigh 2.
    EXPECT_TRUE(candidate.reuseWeightVector.empty());
    // {2} against an empty vector: the full candidate is the heavier one, and the reverse
    // comparison is false.
    EXPECT_TRUE(full.compare_reuse_weight_vector(&candidate));
    EXPECT_FALSE(candidate.compare_reuse_weight_vector(&full));
}

TEST(KsReuseWeights, AFullReusablePartitionWeighsItsBasePartitionsAndWires) {
    KsWorld w(machineText(2, 1, 1));
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    cmKsPartition full(&m);
    full.reuseWeight = 1;
    full.bps = {m.findBP(string("R100"))};
    full.wires = {m.findWire(string("X_R000>X_R100"))};
    full.update_reuse_weights();
    EXPECT_EQ(m.findBP(string("R100"))->reuseWeight, 1);
    EXPECT_EQ(m.findWire(string("X_R000>X_R100"))->reuseWeight, 1);
    // The weight of a full partition stops at the base partition and isn't copied down to its node
    // cards.
    EXPECT_EQ(m.findBP(string("R100"))->findNodeCard(string("N00"))->reuseWeight, 0);
}

}  // namespace
