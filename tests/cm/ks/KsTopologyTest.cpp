// The wiring model of the scheduling machine on simulated topologies: the
// base-partition order along each dimension (folded X rings with split
// wires, permuted rings, lines of 1, 2 and 12), the position tables and the
// per-line wire indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cm/ks/support/KsWorld.h"
#include "cm/support/CmTestSupport.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

// Dimensions are numbered 0, 1, 2 for X, Y, Z; a value other than 0 or 1 yields z.
int coord(const Size3D& p, int d) {
    return d == 0 ? p.x : d == 1 ? p.y : p.z;
}

// The tables' invariants after set-up.
::testing::AssertionResult invariants(cmKsMachine& m) {
    const int X = m.machineSize.x, Y = m.machineSize.y, n = m.bpCount();
    std::set<cmKsBP*> seen;
    for (int i = 0; i < n; ++i) {
        cmKsBP* b = m.bpsByPosition[static_cast<size_t>(i)];
        if (!b) return ::testing::AssertionFailure() << "no BP at " << i;
        if (!seen.insert(b).second)
            return ::testing::AssertionFailure() << b->id.c_str() << " twice";
        const Size3D& p = b->position;
        // Positions are numbered with x running fastest. On a 4x4x8 machine, position 1,2,3 has
        // index 1 + 4 * (2 + 4 * 3) = 57.
        if (p.x + X * (p.y + Y * p.z) != i)
            return ::testing::AssertionFailure() << b->id.c_str() << " misplaced";
        // The same formula over the control-system coordinates gives the index into rmToQWloc,
        // which must lead back to the position index i.
        const int rm = b->rm_loc.x + X * (b->rm_loc.y + Y * b->rm_loc.z);
        if (m.rmToQWloc[static_cast<size_t>(rm)] != i)
            return ::testing::AssertionFailure() << "rmToQWloc of " << b->id.c_str();
    }
    // The loop has shown n distinct base partitions without a gap; equal counts then mean that
    // none is left out of the table.
    if (static_cast<int>(seen.size()) != m.BPs.count())
        return ::testing::AssertionFailure() << "not a permutation";
    // Counts how often each wire occurs over the tables of all three dimensions, for the final
    // check.
    std::map<cmKsWire*, int> lines;
    for (int d = 0; d < 3; ++d) {
        auto& table = d == 0   ? m.wireIndexToWire_X
                      : d == 1 ? m.wireIndexToWire_Y
                               : m.wireIndexToWire_Z;
        for (size_t a = 0; a < table.size(); ++a)
            for (size_t b = 0; b < table[a].size(); ++b) {
                const auto& line = table[a][b];
                for (size_t k = 0; k < line.size(); ++k) {
                    cmKsWire* w = line[k];
                    ++lines[w];
                    if (w->lineIndex != static_cast<int>(k))
                        return ::testing::AssertionFailure() << "lineIndex";
                    // Only a strictly smaller successor is an error, so equal neighbours are
                    // allowed on a line.
                    if (k > 0 && *w < *line[k - 1])
                        return ::testing::AssertionFailure() << "line not sorted";
                    if (w->ksDimension() != d)
                        return ::testing::AssertionFailure() << "wrong dimension";
                    const Size3D& p = w->fromBP()->position;
                    // A line is addressed by the two coordinates that don't vary along it: y,z for
                    // an X line, x,z for a Y line and x,y for a Z line. They are taken from the
                    // base partition the wire starts at.
                    const int pa = d == 0 ? p.y : p.x, pb = d == 2 ? p.y : p.z;
                    if (pa != static_cast<int>(a) || pb != static_cast<int>(b))
                        return ::testing::AssertionFailure()
                               << w->id.c_str() << " on the wrong line";
                }
            }
    }
    // A wire missing from the tables is given a count of 0 by the map's operator[], so this
    // catches both a lost wire and one entered twice.
    for (KsWire* kw : m.Wires)
        if (lines[static_cast<cmKsWire*>(kw)] != 1)
            return ::testing::AssertionFailure()
                   << kw->id.c_str() << " in " << lines[static_cast<cmKsWire*>(kw)] << " lines";
    return ::testing::AssertionSuccess();
}

// The control-system coordinate along d of the BPs at positions 0.. of the
// line through the origin.
std::vector<int> orderAlong(cmKsMachine& m, int d) {
    std::vector<int> out;
    // The index runs over positions and the value is the control-system coordinate found there. A
    // Y ring of 0 2 1 3 without folding gives {0, 2, 1, 3}.
    for (int p = 0; p < m.size(d); ++p) out.push_back(coord(m.originLineBP(d, p)->rm_loc, d));
    return out;
}

// One simulated machine with its extra description lines and the expected order per dimension. The
// name becomes part of the test's name, so it must be unique and made of characters valid there.
struct Topology {
    const char* name;
    int x, y, z;
    const char* lines;
    std::vector<int> xOrder, yOrder, zOrder;
};

class KsTopologies : public ::testing::TestWithParam<Topology> {};

TEST_P(KsTopologies, OrdersAndIndicesHold) {
    const Topology& t = GetParam();
    KsWorld w(machineText(t.x, t.y, t.z, t.lines));
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    EXPECT_TRUE(invariants(m));
    EXPECT_EQ(orderAlong(m, 0), t.xOrder);
    EXPECT_EQ(orderAlong(m, 1), t.yOrder);
    EXPECT_EQ(orderAlong(m, 2), t.zOrder);
    // Every line of a dimension is ordered alike.
    for (int z = 0; z < t.z; ++z)
        for (int y = 0; y < t.y; ++y)
            for (int x = 0; x < t.x; ++x) {
                // bpAt takes positions. Comparing each coordinate with the order of its own
                // dimension shows that, for instance, the X order does not change with y or z.
                cmKsBP* b = m.bpAt(x, y, z);
                EXPECT_EQ(b->rm_loc.x, t.xOrder[static_cast<size_t>(x)]);
                EXPECT_EQ(b->rm_loc.y, t.yOrder[static_cast<size_t>(y)]);
                EXPECT_EQ(b->rm_loc.z, t.zOrder[static_cast<size_t>(z)]);
            }
}

// With split wires the X order takes positions alternately from both sides of the ring, starting
// at 0. The plain ring of eight gives 0, then 1 and 7, 2 and 6, 3 and 5, and last 4; the ring 0 1
// 3 5 7 6 4 2 gives 0 to 7. Y and Z follow their ring without folding: a plain ring of four stays
// 0 1 2 3, where folding would give 0 1 3 2.
INSTANTIATE_TEST_SUITE_P(
    Machines, KsTopologies,
    ::testing::Values(
        Topology{"one", 1, 1, 1, "", {0}, {0}, {0}},
        Topology{"cube", 2, 2, 2, "split_wires = true\n", {0, 1}, {0, 1}, {0, 1}},
        Topology{"folded",
                 4,
                 4,
                 8,
                 "split_wires = true\nx_ring = 0 1 3 2\n",
                 {0, 1, 2, 3},
                 {0, 1, 2, 3},
                 {0, 1, 2, 3, 4, 5, 6, 7}},
        Topology{"foldedEight",
                 8,
                 1,
                 1,
                 "split_wires = true\nx_ring = 0 1 3 5 7 6 4 2\n",
                 {0, 1, 2, 3, 4, 5, 6, 7},
                 {0},
                 {0}},
        Topology{
            "identityEight", 8, 1, 1, "split_wires = true\n", {0, 1, 7, 2, 6, 3, 5, 4}, {0}, {0}},
        Topology{"identityFive", 5, 1, 1, "split_wires = true\n", {0, 1, 4, 2, 3}, {0}, {0}},
        Topology{"permutedY", 3, 4, 1, "y_ring = 0 2 1 3\n", {0, 1, 2}, {0, 2, 1, 3}, {0}},
        Topology{"twelve", 12, 1, 1, "", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0}, {0}},
        Topology{"twoSplit", 2, 1, 2, "split_wires = true\n", {0, 1}, {0}, {0, 1}}),
    [](const ::testing::TestParamInfo<Topology>& info) { return std::string(info.param.name); });

TEST(KsTopology, XWithoutSplitWiresFallsBackToTheRing) {
    KsWorld w(machineText(4, 1, 1, "x_ring = 0 2 1 3\n"));
    cmtest::LogCapture log(0x20000);
    // The load still succeeds: the message reports that folding failed, and the ring order is used
    // in its place.
    ASSERT_EQ(w.load(1), 0);
    EXPECT_EQ(log.count("computeBPOrderXOrder() KS split wires incorrectly configured."), 1);
    // This is the ring as configured. Folding it would have given 0, 2, 3, 1.
    EXPECT_EQ(orderAlong(w.machine(), 0), (std::vector<int>{0, 2, 1, 3}));
    EXPECT_TRUE(invariants(w.machine()));
}

TEST(KsTopology, ADimensionWithoutRingKeepsTheControlSystemOrder) {
    // The X rings are cut on every line: no order is found and X keeps its
    // numbering.
    KsWorld w(machineText(3, 2, 1));
    // On both X lines the link from the third switch to another X switch is removed. The rfind at
    // position 0 is a prefix test, which spares the cable from the switch to its base partition.
    w.sim().change([](kssim::Machine& m) {
        m.wires.erase(std::remove_if(m.wires.begin(), m.wires.end(),
                                     [](const kssim::Wire& x) {
                                         return (x.from == "X_R200" || x.from == "X_R210") &&
                                                x.to.rfind("X_", 0) == 0;
                                     }),
                      m.wires.end());
    });
    cmtest::LogCapture log(0x20000);
    // Both lines are cut alike, so they still agree with each other and the load succeeds, unlike
    // the case below where one line differs.
    ASSERT_EQ(w.load(1), 0);
    EXPECT_EQ(log.count("cycle not detected at dim=0"), 1);
    EXPECT_EQ(orderAlong(w.machine(), 0), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(invariants(w.machine()));
}

TEST(KsTopology, LinesCabledUnlikeTheOriginLineAreRefused) {
    // The solutions of the line through the origin serve every line: a line
    // cabled otherwise would get partitions wired wrongly.
    KsWorld w(machineText(3, 2, 1));
    // Only the line at y = 1, z = 0 loses its closing link from position 2 back to 0; the origin
    // line keeps its ring. The message below names exactly that line and position.
    w.sim().change([](kssim::Machine& m) {
        m.wires.erase(std::remove_if(m.wires.begin(), m.wires.end(),
                                     [](const kssim::Wire& x) { return x.id == "X_R210>X_R010"; }),
                      m.wires.end());
    });
    cmtest::LogCapture log(0x20000);
    EXPECT_EQ(w.load(1), 1);
    EXPECT_EQ(
        log.count(
            "the X line through 1,0 is not cabled as the line through the origin at position 2"),
        1);
    // A refused load also leaves the machine marked as not initialized.
    EXPECT_FALSE(w.machine().initialized);
}

TEST(KsTopology, ABasePartitionWithoutItsCableLeavesItOutOfTheSolution) {
    KsWorld w(machineText(2, 1, 1));
    // Removes one direction of R100's connection to its X switch and keeps the other, X_R100>R100.
    w.sim().change([](kssim::Machine& m) {
        m.wires.erase(std::remove_if(m.wires.begin(), m.wires.end(),
                                     [](const kssim::Wire& x) { return x.id == "R100>X_R100"; }),
                      m.wires.end());
    });
    cmtest::LogCapture log(0x20000);
    // A missing cable is reported but does not fail the set-up.
    ASSERT_EQ(w.load(1), 0);
    EXPECT_GE(log.count("lacks its cable to or from its switch"), 1);
    for (const cmKsWiring& s : w.machine().sizeToWirings[KS_TORUS][KS_DIM_X][0])
        if (maskText(s.bp_mask) == "01") {
            // Mask "01" is the base partition at position 1 alone. A single-position torus
            // normally takes two wires, one to and one from the switch; here one remains. In the
            // id list each id is followed by a blank.
            EXPECT_EQ(s.wireCount(), 1);
            EXPECT_EQ(s.wireIds, "X_R100>R100 ");
        }
}

TEST(KsTopology, InconsistentCablingFailsTheSetUp) {
    // Each change breaks one rule of the cabling, on a wire or switch that exists in the 2x1x1
    // machine, since the lookup result is dereferenced directly.
    struct Case {
        const char* what;
        std::function<void(kssim::Machine&)> change;
        const char* line;
    } cases[] = {
        {"unknown end", [](kssim::Machine& m) { m.findWire("R000>X_R000")->to = "nowhere"; },
         "toComponentId nowhere is not found in bp/switch hash."},
        {"dimensions", [](kssim::Machine& m) { m.findWire("X_R000>X_R100")->to = "Y_R100"; },
         "of different dimensions."},
        {"two BPs", [](kssim::Machine& m) { m.findWire("R000>X_R000")->to = "R100"; },
         "Illegal to connect two BPs."},
        {"switch without BP", [](kssim::Machine& m) { m.findSwitch("Z_R100")->bpId = "R9"; },
         "bp R9 assigned to switch Z_R100 is not found in bp hash."},
    };
    for (const Case& c : cases) {
        // Every case gets a fresh world, because the change alters the simulated machine and would
        // otherwise carry over into the next one.
        KsWorld w(machineText(2, 1, 1));
        w.sim().change(c.change);
        // Created before the load, as the expected line is logged during it.
        cmtest::LogCapture log(0x20000);
        EXPECT_EQ(w.load(1), 1) << c.what;
        EXPECT_EQ(log.count(c.line), 1) << c.what;
        EXPECT_FALSE(w.machine().initialized) << c.what;
    }
}

TEST(KsTopology, TablesAreAllocatedOnceUntilTheWipe) {
    KsWorld w(machineText(2, 1, 1));
    ASSERT_EQ(w.load(1), 0);
    cmtest::LogCapture log(0x20000);
    // The load has already allocated the tables, so a second call is refused with 1 and the
    // existing ones stay, as the count of two base partitions shows.
    EXPECT_EQ(w.machine().allocDataStructures(1), 1);
    EXPECT_EQ(log.count("Perhaps wipeResources() not invoked?"), 1);
    EXPECT_EQ(w.machine().bpCount(), 2);
    w.machine().wipeResources();
    EXPECT_FALSE(w.machine().tablesAllocated());
    EXPECT_TRUE(w.machine().sizeToShapes.empty());
    EXPECT_TRUE(w.machine().wireIndexToWire_X.empty());
    // After the wipe the same call succeeds again.
    EXPECT_EQ(w.machine().allocDataStructures(1), 0);
}

TEST(KsTopology, EqualWiresLandBeforeTheEarlierOne) {
    cmKsBP bp;
    cmKsSwitch sw;
    sw.dimension = KS_DIM_X;
    sw.bp = &bp;
    cmKsWire a, b, later;
    for (cmKsWire* w : {&a, &b, &later}) {
        // All three wires leave the same switch, so the port alone decides their order.
        w->from = &sw;
        w->fromPort = KS_PORT_S2;
    }
    b.fromPort = KS_PORT_S4;
    std::vector<cmKsWire*> line;
    // b on S4 goes in first, a on S2 sorts before it, and later, equal to a, is placed in front of
    // a: b, then a b, then later a b.
    cmKsMachine::insertWireToWireIndex(&b, line);
    cmKsMachine::insertWireToWireIndex(&a, line);
    cmKsMachine::insertWireToWireIndex(&later, line);
    EXPECT_EQ(line, (std::vector<cmKsWire*>{&later, &a, &b}));
}

}  // namespace
