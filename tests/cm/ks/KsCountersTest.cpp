// The use counters: what one partition charges on each component (small
// partitions of every size, a large one), raising twice, a negative
// requirement, the real release through the required partitions, the stamps
// and switch connections of a real charge, a new virtual space, and the
// per-cycle cleaning.
#include <gtest/gtest.h>

#include "cm/ks/support/KsFakeStep.h"
#include "cm/ks/support/KsParts.h"
#include "cm/ks/support/KsWorld.h"

namespace {

using kstest::HeldPartition;
using kstest::KsWorld;
using kstest::machineText;
using kstest::smallPartition;

// Charges partitions of several shapes on a simulated machine of two base partitions and compares
// the use counters afterwards. A charge takes three steps: the requirements are reset, raised by a
// partition, and then applied to the real or the virtual amounts of the components. Requirements
// add up until the next reset, so the reset has to come before a new partition is raised. The
// required list holds one reference on a partition for each raise and gives it back at the reset.
// Expected values are written as a snapshot of one base partition, which a helper reads from the
// model.
struct Counts {
    int bpEx, bpRu, q1, q2, q3;
    std::vector<int> ncEx, ncRu;  // N00 .. N07
    int j00, j01;                 // the I/O nodes of N00
};

// The base partition, its cards N00 to N07 and the I/O nodes J00 and J01 of N00 must exist in the
// model. Cards from N08 on and the fourth quarter are not read, so a charge there does not show in
// the result.
Counts countsOf(cmKsMachine& m, const char* bpId) {
    cmKsBP* bp = m.findBP(string(bpId));
    Counts c{bp->exclusive.getReal(),
             bp->stepsRunning.getReal(),
             bp->quarters[0].stepsRunning.getReal(),
             bp->quarters[1].stepsRunning.getReal(),
             bp->quarters[2].stepsRunning.getReal(),
             {},
             {},
             0,
             0};
    for (int i = 0; i < 8; ++i) {
        cmKsNodeCard* nc = bp->findNodeCard(string(qw_format("N%02d", i)));
        c.ncEx.push_back(nc->exclusive.getReal());
        c.ncRu.push_back(nc->stepsRunning.getReal());
    }
    cmKsNodeCard* n0 = bp->findNodeCard(string("N00"));
    c.j00 = n0->findIONode(string("J00"))->exclusive.getReal();
    c.j01 = n0->findIONode(string("J01"))->exclusive.getReal();
    return c;
}

// The reset comes first so that a partition raised by an earlier call is not charged a second
// time; the real amounts of earlier calls stay and add up. The last call gets neither a step nor a
// partition, so no running step is recorded.
void chargeReal(cmKsMachine& m, cmKsPartition* p) {
    m.initializeRequirementsOnResources(nullptr);
    m.increaseRequirementsOnResourcesBy(p);
    m.decreaseRealResourcesByRequirements(nullptr, nullptr);
}

class KsCounters : public ::testing::Test {
  protected:
    void SetUp() override {
        // The virtual spaces are reached through a free function and not through w, so a fresh
        // world alone does not reset them.
        virtual_spaces().reset(0);
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_EQ(w.load(1), 0);
    }
    KsWorld w{machineText(2, 1, 1)};
    cmKsMachine& m() { return w.machine(); }
};

TEST_F(KsCounters, EachSizeOfPartitionChargesItsComponents) {
    struct Case {
        const char* what;
        std::initializer_list<const char*> cards;
        int cnodes;
        const char* ion;
        // Written in the member order of Counts. For the 16 case this reads: base partition not
        // exclusive, one step on it, one on the first quarter, none on the next two, no card
        // exclusive, one step on N00, J00 taken and J01 free.
        Counts want;
    } cases[] = {
        // 16: the I/O node, the node card's steps, the base partition's steps, Q1.
        {"16",
         {"N00"},
         16,
         "J00",
         {0, 1, 1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}, 1, 0}},
        // 32: the node card whole.
        {"32",
         {"N01"},
         32,
         nullptr,
         {0, 1, 1, 0, 0, {0, 1, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0}, 0, 0}},
        // 64: two node cards, one quarter.
        {"64",
         {"N02", "N03"},
         64,
         nullptr,
         {0, 1, 1, 0, 0, {0, 0, 1, 1, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 0, 0, 0}, 0, 0}},
        // 256: eight node cards, the quarters of the first and the fifth.
        {"256",
         {"N00", "N01", "N02", "N03", "N04", "N05", "N06", "N07"},
         256,
         nullptr,
         {0, 1, 1, 1, 0, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 0}},
        // No node card: the base partition's steps only.
        {"none",
         {},
         16,
         nullptr,
         {0, 1, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0}},
    };
    for (const Case& c : cases) {
        // The cases share one machine, so the amounts of the case before go to 0 first; otherwise
        // the base partition's steps would read 2 in the second case.
        m().cleanPartitionData();
        HeldPartition p(smallPartition(m(), "R000", c.cards, c.cnodes, c.ion));
        chargeReal(m(), p.get());
        const Counts got = countsOf(m(), "R000");
        EXPECT_EQ(got.bpEx, c.want.bpEx) << c.what;
        // A partition counts once here however many cards it has: the 256 case has eight cards and
        // still expects 1, and also 1 in each of its two quarters.
        EXPECT_EQ(got.bpRu, c.want.bpRu) << c.what;
        EXPECT_EQ(got.q1, c.want.q1) << c.what;
        EXPECT_EQ(got.q2, c.want.q2) << c.what;
        EXPECT_EQ(got.q3, c.want.q3) << c.what;
        EXPECT_EQ(got.ncEx, c.want.ncEx) << c.what;
        EXPECT_EQ(got.ncRu, c.want.ncRu) << c.what;
        // In the 256 case N00 is taken whole: the charge stands on the card, and its I/O nodes
        // stay at 0.
        EXPECT_EQ(got.j00, c.want.j00) << c.what;
        EXPECT_EQ(got.j01, c.want.j01) << c.what;
        // The other base partition is not touched.
        EXPECT_EQ(countsOf(m(), "R100").bpRu, 0) << c.what;
        EXPECT_EQ(p->exclusive.getReal(), 1) << c.what;
    }
}

TEST_F(KsCounters, ALargePartitionTakesItsBasePartitionsAndWiresWhole) {
    // The two wires lead from each X switch to the other, so they close a loop over both base
    // partitions.
    HeldPartition p(
        kstest::largePartition(m(), {"R000", "R100"}, {"X_R000>X_R100", "X_R100>X_R000"}, "BIG"));
    chargeReal(m(), p.get());
    for (const char* id : {"R000", "R100"}) {
        EXPECT_EQ(countsOf(m(), id).bpEx, 1) << id;
        EXPECT_EQ(countsOf(m(), id).bpRu, 1) << id;
        // Base partitions taken whole carry the charge themselves; their node cards are not
        // counted one by one.
        EXPECT_EQ(countsOf(m(), id).ncEx, std::vector<int>(8, 0)) << id;
    }
    EXPECT_EQ(m().findWire(string("X_R000>X_R100"))->exclusive.getReal(), 1);
    // The cable from the base partition to its own switch is not in the partition's wire list and
    // stays free.
    EXPECT_EQ(m().findWire(string("R000>X_R000"))->exclusive.getReal(), 0);
    // The real charge stamps what the partition uses with its name and state.
    EXPECT_EQ(m().findBP(string("R000"))->currentPartitionId, "BIG");
    EXPECT_EQ(m().findWire(string("X_R100>X_R000"))->currentPartitionId, "BIG");
}

TEST_F(KsCounters, RaisingTwiceChargesTwiceAndHoldsTwoReferences) {
    HeldPartition p(smallPartition(m(), "R000", {"N01"}, 32));
    // Taken before the first raise, because the holder may have references of its own; the checks
    // below compare against this number.
    const int refs = p->display_ref();
    m().initializeRequirementsOnResources(nullptr);
    m().increaseRequirementsOnResourcesBy(p.get());
    m().increaseRequirementsOnResourcesBy(p.get());
    // The list does not merge duplicates: the same partition stands on it twice, once for each
    // raise.
    EXPECT_EQ(m().requiredPartitions.size(), 2u);
    EXPECT_EQ(p->display_ref(), refs + 2);
    cmKsNodeCard* nc = m().findBP(string("R000"))->findNodeCard(string("N01"));
    EXPECT_EQ(nc->exclusive.getAmountRequirement(), 2);
    // Decreasing the resources raises the use counters: the requirement of 2 goes into virtual
    // space 0 in one call.
    m().decreaseVirtualResourcesByRequirements(nullptr);
    EXPECT_EQ(nc->exclusive.getVirtual(0), 2);
    // The next reset gives both references back.
    m().initializeRequirementsOnResources(nullptr);
    EXPECT_TRUE(m().requiredPartitions.empty());
    EXPECT_EQ(p->display_ref(), refs);
    EXPECT_EQ(nc->exclusive.getAmountRequirement(), 0);
}

TEST_F(KsCounters, ANegativeRequirementAppliesAsNothing) {
    HeldPartition p(smallPartition(m(), "R000", {"N01"}, 32));
    m().initializeRequirementsOnResources(nullptr);
    // Lowering without an earlier raise takes the requirement from 0 to -1.
    m().decreaseRequirementsOnResourcesBy(p.get());
    cmKsNodeCard* nc = m().findBP(string("R000"))->findNodeCard(string("N01"));
    EXPECT_EQ(nc->exclusive.getAmountRequirement(), -1);
    m().decreaseVirtualResourcesByRequirements(p.get());
    m().increaseVirtualResourcesByRequirements(p.get());
    EXPECT_EQ(nc->exclusive.getVirtual(0), 0);
    EXPECT_EQ(m().findBP(string("R000"))->stepsRunning.getVirtual(0), 0);
}

TEST_F(KsCounters, TheRealReleaseGivesBackTheRequiredPartitionsOwnCounters) {
    HeldPartition p(smallPartition(m(), "R000", {"N01"}, 32));
    HeldPartition q(smallPartition(m(), "R100", {"N01"}, 32));
    chargeReal(m(), p.get());
    // The reset inside this call drops P's requirement, so each partition ends with a real charge
    // of one.
    chargeReal(m(), q.get());
    // Release P's components while Q stands on the required list.
    m().initializeRequirementsOnResources(nullptr);
    m().increaseRequirementsOnResourcesBy(p.get());
    // The list owns a reference on its entry. P's is given back before the slot is overwritten,
    // and one is taken for Q, so the counts still balance when the list is emptied.
    m().requiredPartitions.back()->rel_ref(nullptr);
    m().requiredPartitions.back() = q.get();
    q->get_ref(nullptr);
    // Two sources meet here. The component amounts come from the requirements, which P raised, so
    // R000 goes back to 0; the partition counter comes from the list, so Q drops to 0 and P keeps
    // its 1.
    m().increaseRealResourcesByRequirements(p.get());
    EXPECT_EQ(countsOf(m(), "R000").bpRu, 0);
    EXPECT_EQ(p->exclusive.getReal(), 1);
    EXPECT_EQ(q->exclusive.getReal(), 0);
    EXPECT_TRUE(m().requiredPartitions.empty());
}

TEST_F(KsCounters, ARealChargeRecordsTheStepAndMergesTheSwitchConnections) {
    HeldPartition p(kstest::largePartition(m(), {"R000"}, {}, "P1"));
    auto* sw = new cmKsSwitch;
    sw->id = "X_R000";
    auto* c = new KsPortConnection;
    c->fromPort = KS_PORT_S0;
    c->toPort = KS_PORT_S2;
    c->partitionId = "P1";
    c->partitionState = KS_PARTITION_READY;
    sw->portConnections.add(c);
    p->switches.add(sw);
    // The model has no switch of this name, so the charge has to pass over it and still merge the
    // other one.
    auto* gone = new cmKsSwitch;
    gone->id = "X_R900";
    p->switches.add(gone);
    kstest::FakeStep step;
    // The three steps are written out because chargeReal passes no step and no partition.
    m().initializeRequirementsOnResources(nullptr);
    m().increaseRequirementsOnResourcesBy(p.get());
    m().decreaseRealResourcesByRequirements(&step, p.get());
    EXPECT_EQ(p->runningStep, &step);
    cmKsSwitch* ms = m().findSwitch(string("X_R000"));
    bool merged = false;
    // Looks through the whole list, since the place of a merged connection is not part of the
    // rule.
    for (KsPortConnection* mc : ms->portConnections)
        merged = merged || (mc->fromPort == KS_PORT_S0 && mc->toPort == KS_PORT_S2 &&
                            mc->partitionId == "P1");
    EXPECT_TRUE(merged);
    // Without a partition no step is recorded.
    HeldPartition q(smallPartition(m(), "R100", {"N01"}, 32, nullptr, "Q1"));
    m().initializeRequirementsOnResources(nullptr);
    m().increaseRequirementsOnResourcesBy(q.get());
    m().decreaseRealResourcesByRequirements(&step, nullptr);
    EXPECT_EQ(q->runningStep, nullptr);
    // The stamp does not depend on the step: it is set although no partition was passed.
    EXPECT_EQ(m().findBP(string("R100"))->findNodeCard(string("N01"))->currentPartitionId, "Q1");
}

TEST_F(KsCounters, ANewVirtualSpaceStartsAsTheOneBefore) {
    kstest::Timeline t(3, 0, 0);
    HeldPartition p(smallPartition(m(), "R000", {"N01"}, 32));
    chargeReal(m(), p.get());
    cmKsBP* bp = m().findBP(string("R000"));
    bp->stepsRunning.decreaseReal(1, -1);  // the real amount alone goes to 0
    // Space 0 has no space before it and takes the real amount, which is 0 by now.
    m().initializeVirtualResourcesFromVirtualSpace(0);
    EXPECT_EQ(bp->stepsRunning.getVirtual(0), 0);
    // Makes space 0 differ from the real amount, so that the 3 found in space 1 can only have come
    // from space 0.
    bp->stepsRunning.increaseVirtual(3, 0, 0);
    m().initializeVirtualResourcesFromVirtualSpace(1);
    EXPECT_EQ(bp->stepsRunning.getVirtual(1), 3);
}

TEST_F(KsCounters, CleaningZeroesTheAmountsAndKeepsTheRequirements) {
    kstest::Timeline t(2, 0, 1);
    HeldPartition p(smallPartition(m(), "R000", {"N00"}, 16, "J01", "S1"));
    chargeReal(m(), p.get());
    m().initializeRequirementsOnResources(nullptr);
    // Raised but not applied: a requirement of 1 is outstanding while the cleaning runs.
    m().increaseRequirementsOnResourcesBy(p.get());
    cmKsBP* bp = m().findBP(string("R000"));
    cmKsNodeCard* nc = bp->findNodeCard(string("N00"));
    nc->reuseWeight = 3;
    // Makes sure the stamp is there beforehand, so that the empty name below is the work of the
    // cleaning.
    ASSERT_EQ(nc->currentPartitionId, "S1");
    m().cleanPartitionData();
    for (int v = 0; v <= 1; ++v) {
        EXPECT_EQ(bp->stepsRunning.getVirtual(v), 0);
        EXPECT_EQ(nc->stepsRunning.getVirtual(v), 0);
        EXPECT_EQ(nc->findIONode(string("J01"))->exclusive.getVirtual(v), 0);
    }
    EXPECT_EQ(bp->stepsRunning.getReal(), 0);
    EXPECT_EQ(nc->currentPartitionId, "");
    EXPECT_EQ(nc->reuseWeight, 0);
    EXPECT_EQ(bp->stepsRunning.getAmountRequirement(), 1);
    // The partition's own counter is no component of the machine, and the cleaning leaves it.
    EXPECT_EQ(p->exclusive.getReal(), 1);
    // Gives back the reference the required list still holds on the partition before its holder
    // goes out of scope.
    m().initializeRequirementsOnResources(nullptr);
}

}  // namespace
