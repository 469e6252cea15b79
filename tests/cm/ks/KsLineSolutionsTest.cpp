// Line solutions: the mask functions, the search for the cabling of a set
// of positions as a chain or a loop, the keeping of the shortest solution of
// a mask, the printed form and the X split wires of a partition.
#include <gtest/gtest.h>

#include "cm/ks/support/KsWorld.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

// Checks the functions on position masks and the cablings found for them on small simulated
// machines. A mask is read from left to right, its first character being position 0 of the line.
// Loading in mode 1 fills the tables of solutions, which some tests read directly, while others
// call the search for a single mask. A solution names its wires twice, as a mask and as an order
// of indices into the wires of a line, and the tests rely on the two fitting together.
KsMask mask(const char* text) {
    KsMask m;
    for (const char* c = text; *c; ++c) m.push_back(*c == '1');
    return m;
}

TEST(KsMasks, ContiguityAndStart) {
    struct Case {
        const char* mask;
        bool contiguous, wraps;
        int meshStart, torusStart;
    } cases[] = {
        {"0000", true, true, 4, 0},  {"1111", true, false, 0, 0}, {"0110", true, false, 1, 1},
        {"1001", false, true, 3, 0}, {"1101", false, true, 3, 0}, {"1010", false, false, 0, 0},
        {"0011", true, false, 2, 2}, {"1000", true, false, 0, 0}, {"0101", false, false, 1, 1},
        {"1100", true, false, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_contiguous(mask(c.mask)), c.contiguous) << c.mask;
        EXPECT_EQ(is_contiguous_wrap(mask(c.mask)), c.wraps) << c.mask;
        // An empty mask has no first position; its two start values in the table are not compared.
        if (countBits(mask(c.mask)) == 0) continue;
        EXPECT_EQ(getFirstBPinMask(KS_MESH, mask(c.mask)), c.meshStart) << c.mask;
        EXPECT_EQ(getFirstBPinMask(KS_TORUS, mask(c.mask)), c.torusStart) << c.mask;
    }
    EXPECT_EQ(maskText(int_to_bit_vector(9, 4)), "1001");
    // The lowest bit comes first: 2047 has bits 0 to 10 set and bit 11 clear, so the 0 stands
    // last. The 9 above reads the same from both sides and does not show this.
    EXPECT_EQ(maskText(int_to_bit_vector(2047, 12)), "111111111110");
}

class KsLineSearch : public ::testing::Test {
  protected:
    // A ring of four along Y (0→1→2→3→0), without split wires.
    KsLineSearch() : w(machineText(1, 4, 1)) {}
    void SetUp() override { ASSERT_EQ(w.load(1), 0); }

    int search(int connection, const char* m, std::vector<cmKsWire*>& wires,
               std::vector<cmKsBP*>& bps) {
        return w.machine().findWiring(KS_DIM_Y, connection, mask(m), wires, bps);
    }
    // Keeps the order of the search, since the order in which a chain or loop visits its base
    // partitions is part of the result.
    static std::vector<std::string> ids(const std::vector<cmKsBP*>& bps) {
        std::vector<std::string> out;
        for (cmKsBP* b : bps) out.push_back(b->id.str());
        return out;
    }
    KsWorld w;
};

TEST_F(KsLineSearch, ChainsAndLoopsOfSetPositions) {
    // Between two neighbours of a chain lie three wires: out to the switch, the cable, and in from
    // the next switch. So 1110 takes 2 x 3 = 6, and a full loop of four takes 4 x 3 = 12. The loop
    // 1010 takes all four cables of the ring and two wires for each of its two base partitions,
    // which is 8.
    struct Case {
        int connection;
        const char* mask;
        size_t wires;
        std::vector<std::string> bps;
    } cases[] = {
        {KS_MESH, "0100", 0, {"R010"}},
        {KS_TORUS, "0100", 2, {"R010"}},
        {KS_MESH, "1110", 6, {"R000", "R010", "R020"}},
        {KS_TORUS, "1111", 12, {"R000", "R010", "R020", "R030"}},
        // Positions 3 and 0: the chain starts at 3 and takes the cable round.
        {KS_MESH, "1001", 3, {"R030", "R000"}},
        // A loop of positions 0 and 2 passes through all four switches.
        {KS_TORUS, "1010", 8, {"R000", "R020"}},
        {KS_TORUS, "1001", 8, {"R000", "R030"}},
    };
    for (const Case& c : cases) {
        std::vector<cmKsWire*> wires;
        std::vector<cmKsBP*> bps;
        ASSERT_EQ(search(c.connection, c.mask, wires, bps), 0) << c.mask;
        EXPECT_EQ(wires.size(), c.wires) << c.mask << " " << c.connection;
        EXPECT_EQ(ids(bps), c.bps) << c.mask << " " << c.connection;
        for (cmKsWire* x : wires) EXPECT_NE(x, nullptr);
    }
    std::vector<cmKsWire*> wires;
    std::vector<cmKsBP*> bps;
    ASSERT_EQ(search(KS_TORUS, "0100", wires, bps), 0);
    EXPECT_EQ(wires[0]->id, "R010>Y_R010");
    EXPECT_EQ(wires[1]->id, "Y_R010>R010");
    // Emptied so that index 1 below counts from this search's own first wire.
    wires.clear();
    ASSERT_EQ(search(KS_MESH, "1001", wires, bps), 0);
    EXPECT_EQ(wires[1]->id, "Y_R030>Y_R000");
}

TEST(KsLineSearchTwo, ALoopOfTwoUsesBothCables) {
    KsWorld w(machineText(1, 2, 1));
    ASSERT_EQ(w.load(1), 0);
    std::vector<cmKsWire*> wires;
    std::vector<cmKsBP*> bps;
    ASSERT_EQ(w.machine().findWiring(KS_DIM_Y, KS_TORUS, mask("11"), wires, bps), 0);
    ASSERT_EQ(wires.size(), 6u);
    // The six wires run out of R000, across, into R010, out of R010, back across and into R000, so
    // the two cables stand at 1 and 4.
    EXPECT_EQ(wires[1]->id, "Y_R000>Y_R010");
    EXPECT_EQ(wires[4]->id, "Y_R010>Y_R000");
}

TEST(KsLineSearchCut, AMaskWithoutSolutionIsLoggedAndLeavesTheWires) {
    KsWorld w(machineText(1, 3, 1));
    // With this cable turned to Y_R010 none leads into Y_R000 any more, so a loop with position 0
    // cannot close. It is changed before the first load, so the model is built with it.
    w.sim().change([](kssim::Machine& m) { m.findWire("Y_R020>Y_R000")->to = "Y_R010"; });
    ASSERT_EQ(w.load(1), 0);
    // The null entry marks the vector: a failed search must hand it back with this one entry and
    // nothing added.
    std::vector<cmKsWire*> wires{nullptr};
    std::vector<cmKsBP*> bps;
    EXPECT_EQ(w.machine().findWiring(KS_DIM_Y, KS_TORUS, mask("101"), wires, bps), 1);
    EXPECT_EQ(wires.size(), 1u);
    EXPECT_TRUE(bps.empty());
}

TEST(KsWiring, TheShorterSolutionOfAMaskIsKeptInItsPlace) {
    KsWorld w(machineText(1, 4, 1));
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    // A reference to the machine's own list, so the changes made by addNewWiring are seen through
    // it.
    auto& list = m.sizeToWirings[KS_MESH][KS_DIM_Y][1];
    const size_t n = list.size();
    // Index 1 must not be the last entry; otherwise a replacement put at the end could not be told
    // from one kept in its place.
    ASSERT_GT(n, 2u);
    const KsMask target = list[1].bp_mask;
    cmKsWiring longer = list[1];
    // All wires set is the longest solution there can be for this mask, so it must lose against
    // the stored one.
    longer.wire_mask.assign(longer.wire_mask.size(), true);
    m.addNewWiring(KS_DIM_Y, KS_MESH, longer);
    EXPECT_EQ(list.size(), n);
    EXPECT_NE(list[1].wireCount(), longer.wireCount());
    cmKsWiring shorter = list[1];
    // No wire at all is shorter than the stored solution, which makes the exchange certain. The
    // count of 0 below then shows that it took place.
    shorter.wire_mask.assign(shorter.wire_mask.size(), false);
    shorter.wireOrder.clear();
    m.addNewWiring(KS_DIM_Y, KS_MESH, shorter);
    EXPECT_EQ(list.size(), n);
    EXPECT_EQ(list[1].bp_mask, target);
    EXPECT_EQ(list[1].wireCount(), 0);
}

TEST(KsWiring, PrintedForms) {
    cmKsWiring w;
    w.bp_mask = mask("0110");
    w.wire_mask = mask("000101010000");
    w.wireOrder = {3, 5, 7};
    // The id texts carry a blank after each name and are printed as they are, which is why the
    // long form ends in a blank. The counts 2 and 3 match the set positions of the two masks.
    w.bpIds = "B1 B2 ";
    w.wireIds = "W3 W5 W7 ";
    EXPECT_EQ(w.toString(false), "bp_mask: 0110 wire_mask: 000101010000 3 5 7");
    EXPECT_EQ(w.toString(true),
              "bp_mask: 0110 wire_mask: 000101010000 3 5 7 : 2 BPs B1 B2 : 3 wires W3 W5 W7 ");
    cmKsWiring none;
    none.bp_mask = mask("01");
    none.wire_mask = mask("00");
    none.bpIds = "B1 ";
    // Without wires the order part is left out, but the count of 0 is still printed.
    EXPECT_EQ(none.toString(true), "bp_mask: 01 wire_mask: 00 : 1 BPs B1 : 0 wires ");
}

TEST(KsWiring, SplitWiresBetweenTheXPositionsOfAPartition) {
    KsWorld w(machineText(8, 1, 1, "split_wires = true\nx_ring = 0 1 3 5 7 6 4 2\n"));
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    // Positions 2 and 3 are a mutually cabled pair; a chain of them uses one
    // of the two cables between their switches.
    const cmKsWiring* pair = nullptr;
    // The entries for two positions stand at index 1. The pointer leads into the machine's list
    // and holds as long as that list is not changed.
    for (const cmKsWiring& s : m.sizeToWirings[KS_MESH][KS_DIM_X][1])
        if (s.bp_mask == mask("00110000")) pair = &s;
    ASSERT_NE(pair, nullptr);
    std::vector<int> out;
    m.wireOrderWithExtraSplitWires(*pair, {2, 3}, &out);
    // The chain has one of the two cables already, so just the other one is added, after the
    // unchanged original order.
    ASSERT_EQ(out.size(), pair->wireOrder.size() + 1);
    EXPECT_TRUE(std::equal(pair->wireOrder.begin(), pair->wireOrder.end(), out.begin()));
    const std::vector<cmKsWire*>& line = m.wireLine(KS_DIM_X, 0, 0);
    // The numbers in a wire order are indices into the wires of the line, here the X line at y = 0
    // and z = 0.
    cmKsWire* extra = line[static_cast<size_t>(out.back())];
    EXPECT_TRUE(extra->id == "X_R300>X_R200" || extra->id == "X_R200>X_R300") << extra->id.c_str();
    // Positions that are not cabled both ways add nothing.
    m.wireOrderWithExtraSplitWires(*pair, {0, 3}, &out);
    // The output is set anew on each call: the extra wire of the call before is gone.
    EXPECT_EQ(out, pair->wireOrder);
}

}  // namespace
