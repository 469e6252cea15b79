// The charges outside a step's own partition: the reservation counters a
// reservation's partition record names, the reusable partitions released in
// the virtual spaces (a top dog's only at V0), the partitions in use at the
// cycle's reload, and the include marks of a reservation's components.
#include <gtest/gtest.h>

#include "cm/ks/support/KsFakeStep.h"
#include "cm/ks/support/KsParts.h"
#include "cm/ks/support/KsWorld.h"
#include "cm/support/CmTestSupport.h"

namespace {

using kstest::HeldPartition;
using kstest::KsWorld;
using kstest::machineText;

// A reservation's partition record.
std::unique_ptr<KsPartition, void (*)(KsPartition*)> record(std::vector<const char*> bps,
                                                            std::vector<const char*> cards,
                                                            int cnodes,
                                                            std::vector<const char*> ions = {},
                                                            std::vector<const char*> wires = {}) {
    // The list arguments fill separate id lists and the compute node count is stored as given, not
    // derived from them, so a record may combine a size with lists that don't match it. The later
    // records with no node card depend on that.
    auto* r = new KsPartition;
    // The reference taken here is the one the deleter gives back through rel_ref. The unique_ptr
    // thus drops a reference and doesn't call delete on the record itself.
    r->get_ref(nullptr);
    for (const char* b : bps) r->bpIds.push_back(string(b));
    for (const char* c : cards) r->nodeCardIds.push_back(string(c));
    for (const char* i : ions) r->ioNodeNames.push_back(string(i));
    for (const char* w : wires) r->wireIds.push_back(string(w));
    r->cnodeCount = cnodes;
    return {r, [](KsPartition* p) { p->rel_ref(nullptr); }};
}

// Each test gets its own simulated machine of two base partitions along X, R000 and R100, already
// loaded once when the test body starts.
class KsReservedCharges : public ::testing::Test {
  protected:
    void SetUp() override {
        // The virtual spaces are reached through a free function and are not part of the fixture,
        // so they are reset before the load instead of carrying over what an earlier test set.
        virtual_spaces().reset(0);
        // A fatal failure in SetUp skips the test body, so the bodies can use the machine without
        // checking the load again.
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_EQ(w.load(1), 0);
    }
    cmKsBP* bp(const char* id) { return w.machine().findBP(string(id)); }
    // Neither helper checks for null: bp(b) is dereferenced at once, so an id passed here must
    // exist in the 2x1x1 machine. Unknown ids are tested through records only.
    cmKsNodeCard* nc(const char* b, const char* n) { return bp(b)->findNodeCard(string(n)); }
    KsWorld w{machineText(2, 1, 1)};
};

TEST_F(KsReservedCharges, ARecordChargesWhatItNames) {
    cmKsMachine& m = w.machine();
    // One node card of 16 compute nodes: the part counters and the I/O node.
    auto one = record({"R000"}, {"N01"}, 16, {"N01-J01"});
    // The names speak of free resources: decreasing them raises the reservation counters,
    // increasing them lowers the counters again. The return value is 0 on success.
    EXPECT_EQ(m.decreaseRealResourcesByReservedPartition(one.get()), 0);
    EXPECT_EQ(bp("R000")->partReservation.getReal(), 1);
    EXPECT_EQ(bp("R000")->wholeReservation.getReal(), 0);
    EXPECT_EQ(nc("R000", "N01")->partReservation.getReal(), 1);
    EXPECT_EQ(nc("R000", "N01")->findIONode(string("J01"))->reservation.getReal(), 1);
    // Only the I/O node named in the record is charged; its neighbour on the same node card stays
    // at 0.
    EXPECT_EQ(nc("R000", "N01")->findIONode(string("J00"))->reservation.getReal(), 0);
    // Two node cards: each whole, no I/O node.
    auto two = record({"R100"}, {"N00", "N01"}, 64);
    EXPECT_EQ(m.decreaseRealResourcesByReservedPartition(two.get()), 0);
    // Two of its node cards are named, yet the base partition counts the reservation once.
    EXPECT_EQ(bp("R100")->partReservation.getReal(), 1);
    // 64 compute nodes over two cards charge each card as a whole, where the 16 on a single card
    // above went to the part counter.
    EXPECT_EQ(nc("R100", "N00")->wholeReservation.getReal(), 1);
    EXPECT_EQ(nc("R100", "N01")->wholeReservation.getReal(), 1);
    EXPECT_EQ(nc("R100", "N00")->findIONode(string("J00"))->reservation.getReal(), 0);
    // No node card: the whole base partitions and the wires, whatever the size.
    auto whole = record({"R000", "R100"}, {}, 16, {}, {"X_R000>X_R100"});
    EXPECT_EQ(m.decreaseVirtualResourcesByReservedPartition(whole.get()), 0);
    // The 16 compute nodes would suggest a part of a node card, but with an empty card list the
    // whole counter is used. Virtual counters are read per space, here V0.
    EXPECT_EQ(bp("R000")->wholeReservation.getVirtual(0), 1);
    EXPECT_EQ(m.findWire(string("X_R000>X_R100"))->reservation.getVirtual(0), 1);
    // Twice: 2, each charge resetting the requirement first.
    EXPECT_EQ(m.decreaseVirtualResourcesByReservedPartition(whole.get()), 0);
    EXPECT_EQ(bp("R100")->wholeReservation.getVirtual(0), 2);
    // One release undoes one of the two charges, so the counter goes from 2 to 1, not to 0.
    EXPECT_EQ(m.increaseVirtualResourcesByReservedPartition(whole.get()), 0);
    EXPECT_EQ(bp("R100")->wholeReservation.getVirtual(0), 1);
    // A null record is refused with 1.
    EXPECT_EQ(m.decreaseRealResourcesByReservedPartition(nullptr), 1);
}

TEST_F(KsReservedCharges, ARecordNamingWhatTheMachineLacksChargesNothing) {
    cmtest::LogCapture log(0x20000);
    cmKsMachine& m = w.machine();
    // The base partition and the first wire exist and only the last name is unknown. A charge made
    // while the names are still being looked up would therefore show up in the counters checked
    // below.
    auto bad = record({"R000"}, {}, 512, {}, {"X_R000>X_R100", "NO>WIRE"});
    EXPECT_EQ(m.decreaseRealResourcesByReservedPartition(bad.get()), 1);
    EXPECT_EQ(log.count("RES: decreaseRealResourcesByReservedPartition() ERROR: wire \"NO>WIRE\" "
                        "not found in ks machine"),
              1);
    // The wire listed before the missing one is not charged either.
    EXPECT_EQ(m.findWire(string("X_R000>X_R100"))->reservation.getReal(), 0);
    EXPECT_EQ(bp("R000")->wholeReservation.getReal(), 0);
    auto badNc = record({"R000"}, {"N99"}, 32);
    // The release checks names in the same way. Had it released R000 before missing N99, the part
    // counter would stand at -1 and not 0.
    EXPECT_EQ(m.increaseRealResourcesByReservedPartition(badNc.get()), 1);
    EXPECT_EQ(log.count("RES: increaseRealResourcesByReservedPartition() ERROR: nc \"N99\" not "
                        "found in bp \"R000\" of ks machine"),
              1);
    EXPECT_EQ(bp("R000")->partReservation.getReal(), 0);
}

TEST_F(KsReservedCharges, AReusablePartitionATopDogWantsChangesV0Only) {
    cmKsMachine& m = w.machine();
    cmKsPartitionManager& pm = w.partitions();
    cmKsPartition* a = pm.getPartition(string("A"));
    cmKsPartition* b = pm.getPartition(string("B"));
    // Both partitions are ready and created here, and each holds one base partition. They differ
    // in topDogInterference, set for B below, so a difference in the counts comes from that flag.
    for (cmKsPartition* p : {a, b}) {
        p->state = KS_PARTITION_READY;
        p->createdHere = true;
    }
    a->bps.push_back(bp("R000"));
    b->bps.push_back(bp("R100"));
    b->topDogInterference = true;
    struct Case {
        int current, last;
        // With V0..V2, A is released in three spaces and B in V0 alone. With V0..V0 both get one.
        // With V1..V2 both get two: the limit to V0 shows only when the range begins at V0.
        int aSpaces, bSpaces;  // how many of V0..V2 each is released in
    } cases[] = {{0, 2, 3, 1}, {0, 0, 1, 1}, {1, 2, 2, 2}};
    for (const Case& c : cases) {
        kstest::Timeline t(3, c.current, c.last);
        // Each case starts from cleaned counters, since a -1 left by the case before would be
        // counted again.
        m.cleanPartitionData();
        m.initializeVirtualResourcesFromVirtualSpace(1);
        m.initializeVirtualResourcesFromVirtualSpace(2);
        pm.increaseVirtualByReusablePartitions();
        int aFreed = 0, bFreed = 0;
        for (int v = 0; v < 3; ++v) {
            // Nothing is charged to these base partitions, so a release takes the counter from 0
            // to -1. The comparison adds 1 for each such space.
            aFreed += bp("R000")->exclusive.getVirtual(v) == -1;
            bFreed += bp("R100")->exclusive.getVirtual(v) == -1;
        }
        EXPECT_EQ(aFreed, c.aSpaces) << c.current << ".." << c.last;
        EXPECT_EQ(bFreed, c.bSpaces) << c.current << ".." << c.last;
        // The range is the caller's again.
        EXPECT_EQ(virtual_spaces().last(), c.last);
        // Charged back, every space is as it was.
        pm.decreaseVirtualByReusablePartitions();
        for (int v = 0; v < 3; ++v) EXPECT_EQ(bp("R100")->exclusive.getVirtual(v), 0);
    }
    m.initializeRequirementsOnResources(nullptr);
}

TEST_F(KsReservedCharges, ThePartitionsInUseAreChargedAtTheReload) {
    cmKsMachine& m = w.machine();
    cmKsPartitionManager& pm = w.partitions();
    // The steps differ in one property each: one is starting, one is bound to the reservation that
    // is later being changed, and one to a different reservation.
    kstest::FakeStep starting, bound, other;
    starting.starting = true;
    bound.reservation = "node01.7.r";
    other.reservation = "node01.8.r";
    struct Entry {
        const char* name;
        const char* bpId;
        int state;
        kstest::FakeStep* step;
    } entries[] = {
        {"BOOTING", "R000", KS_PARTITION_CONFIGURING, nullptr},
        {"FREE", "R100", KS_PARTITION_FREE, nullptr},
    };
    for (const Entry& e : entries) {
        cmKsPartition* p = pm.getPartition(string(e.name));
        p->state = e.state;
        p->bps.push_back(bp(e.bpId));
        p->runningStep = e.step;
    }
    // No reservation is being changed in this pass. The configuring partition is charged although
    // no step runs on it, while the free one without a step is not.
    pm.setupPartitionData(&w.manager(), nullptr);
    EXPECT_EQ(bp("R000")->exclusive.getReal(), 1);
    // The charge also records on the base partition which partition occupies it.
    EXPECT_EQ(bp("R000")->currentPartitionId, "BOOTING");
    EXPECT_EQ(bp("R100")->exclusive.getReal(), 0);

    // A step about to start does not hold its partition yet; while its
    // reservation's resources are chosen, a bound step's partition is free.
    m.cleanPartitionData();
    pm.findPartition(string("BOOTING"))->runningStep = &starting;
    pm.findPartition(string("FREE"))->runningStep = &bound;
    const string changing("node01.7.r");
    pm.setupPartitionData(&w.manager(), &changing);
    // BOOTING is still in the configuring state, so the starting step alone turns the charge from
    // 1 to 0.
    EXPECT_EQ(bp("R000")->exclusive.getReal(), 0);
    EXPECT_EQ(bp("R100")->exclusive.getReal(), 0);
    pm.findPartition(string("FREE"))->runningStep = &other;
    m.cleanPartitionData();
    pm.setupPartitionData(&w.manager(), &changing);
    // The partition's state is still free, but its step belongs to node01.8.r and not to the
    // changing node01.7.r, so the partition counts as held.
    EXPECT_EQ(bp("R100")->exclusive.getReal(), 1);
    // The fake steps are locals of this body, while the partitions belong to the fixture's world
    // and outlive them. Clearing the pointers keeps the teardown from meeting dangling ones.
    for (const Entry& e : entries) pm.findPartition(string(e.name))->runningStep = nullptr;
}

TEST_F(KsReservedCharges, TheIncludeMarksOfAReservation) {
    cmKsMachine& m = w.machine();
    auto sixteen = record({"R000"}, {"N01"}, 16, {"N01-J00"});
    EXPECT_EQ(m.addReservationToIncludeResources(sixteen.get(), string("r1")), 0);
    // Partly and wholly included are separate marks: 16 compute nodes on one card set the partial
    // mark on both the card and its base partition, and leave the full mark unset.
    EXPECT_TRUE(bp("R000")->partlyIncludedInReservation);
    EXPECT_FALSE(bp("R000")->includedInReservation);
    EXPECT_TRUE(nc("R000", "N01")->partlyIncludedInReservation);
    EXPECT_FALSE(nc("R000", "N01")->includedInReservation);
    EXPECT_TRUE(nc("R000", "N01")->findIONode(string("J00"))->includedInReservation);
    EXPECT_FALSE(nc("R000", "N01")->findIONode(string("J01"))->includedInReservation);

    // The marks add up over reservations, so they are cleared before the next record is tried.
    m.initializeReservationIncludeResources();
    EXPECT_FALSE(bp("R000")->partlyIncludedInReservation);
    auto sixtyFour = record({"R000"}, {"N04", "N05"}, 64);
    EXPECT_EQ(m.addReservationToIncludeResources(sixtyFour.get(), string("r2")), 0);
    EXPECT_TRUE(nc("R000", "N04")->includedInReservation);
    EXPECT_TRUE(nc("R000", "N05")->includedInReservation);
    // Node cards N04 and N05 carry their mark up to quarter 1; quarter 0 holds neither and stays
    // unmarked.
    EXPECT_TRUE(bp("R000")->quarters[1].includedInReservation);
    EXPECT_FALSE(bp("R000")->quarters[0].includedInReservation);

    m.initializeReservationIncludeResources();
    auto whole = record({"R100"}, {}, 512, {}, {"X_R100>X_R000", "NO>WIRE"});
    EXPECT_EQ(m.addReservationToIncludeResources(whole.get(), string("r3")), 1);
    // R100 exists, but the unknown wire makes the whole record fail before a mark is set, as with
    // the charges.
    EXPECT_FALSE(bp("R100")->includedInReservation);
    EXPECT_EQ(m.addReservationToIncludeResources(nullptr, string("r4")), 1);
}

}  // namespace
