// The shape and size tables: shapes by number of base partitions, the
// rotations that fit and their order of preference, the masks seeded per
// dimension and the X solutions derived from a fully connected X loop.
#include <gtest/gtest.h>

#include <algorithm>

#include "cm/ks/support/KsWorld.h"
#include "cm/support/CmTestSupport.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

std::vector<std::string> shapes(const std::vector<Size3D>& v) {
    std::vector<std::string> out;
    for (const Size3D& s : v)
        out.push_back(std::to_string(s.x) + "x" + std::to_string(s.y) + "x" + std::to_string(s.z));
    return out;
}

bool hasMask(const std::vector<cmKsWiring>& list, const std::string& text) {
    return std::any_of(list.begin(), list.end(),
                       [&](const cmKsWiring& w) { return maskText(w.bp_mask) == text; });
}

size_t masks(cmKsMachine& m, int c, int d) {
    size_t n = 0;
    for (const auto& list : m.sizeToWirings[c][d]) n += list.size();
    return n;
}

TEST(KsShapes, ShapesBySizeFillTheGapsFromAbove) {
    KsWorld w(machineText(2, 2, 4));
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    ASSERT_EQ(m.sizeToShapes.size(), 17u);
    EXPECT_EQ(shapes(m.sizeToShapes[5]), (std::vector<std::string>{"1x2x3"}));
    EXPECT_EQ(shapes(m.sizeToShapes[7]), (std::vector<std::string>{"1x2x4", "2x2x2"}));
    EXPECT_EQ(shapes(m.sizeToShapes[16]), (std::vector<std::string>{"2x2x4"}));
    EXPECT_EQ(shapes(m.sizeToShapes[4]), (std::vector<std::string>{"1x1x4", "1x2x2"}));
}

TEST(KsShapes, TheSmallestMachine) {
    KsWorld w(machineText(1, 1, 1));
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    EXPECT_EQ(shapes(m.sizeToShapes[0]), (std::vector<std::string>{"1x1x1"}));
    EXPECT_EQ(shapes(m.sizeToShapes[1]), (std::vector<std::string>{"1x1x1"}));
    for (int d = 0; d < 3; ++d) {
        ASSERT_EQ(m.sizeToWirings[KS_MESH][d][0].size(), 1u);
        ASSERT_EQ(m.sizeToWirings[KS_TORUS][d][0].size(), 1u);
        EXPECT_EQ(m.sizeToWirings[KS_MESH][d][0][0].wireCount(), 0);
        EXPECT_EQ(m.sizeToWirings[KS_TORUS][d][0][0].wireCount(), 2);
    }
}

TEST(KsShapes, RotationsThatFitAndTheirReasons) {
    KsWorld w(machineText(4, 4, 8));
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    std::vector<Size3D> out;
    m.addValidRotationsOf(Size3D{2, 2, 1}, out);
    EXPECT_EQ(shapes(out), (std::vector<std::string>{"2x2x1", "2x1x2", "1x2x2"}));
    std::vector<std::string> reasons;
    out.clear();
    m.addValidRotationsOf(Size3D{1, 1, 6}, out, &reasons);
    EXPECT_EQ(shapes(out), (std::vector<std::string>{"1x1x6"}));
    EXPECT_EQ(reasons.size(), 2u);  // 1x6x1 and 6x1x1 do not fit
    m.addValidRotationsOf(Size3D{6, 1, 1}, out, &reasons);
    EXPECT_EQ(reasons.size(), 2u);  // the same texts once
    EXPECT_EQ(reasons[0], "shape 1x6x1 does not fit machine 4x4x8.\n");

    std::vector<Size3D> candidates{{2, 2, 4}, {2, 4, 2}, {4, 2, 2}};
    EXPECT_EQ(m.rotationPreference(candidates[0]), 6983);
    EXPECT_EQ(m.rotationPreference(candidates[1]), 10006983);
    EXPECT_EQ(m.rotationPreference(candidates[2]), 4983);
    m.sortShapesByRotationPreference(candidates);
    EXPECT_EQ(shapes(candidates), (std::vector<std::string>{"2x4x2", "2x2x4", "4x2x2"}));
}

TEST(KsShapes, MasksSeededPerDimension) {
    KsWorld w(machineText(4, 4, 1));
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    // Y and Z: every mask for TORUS, contiguous or wrapping ones for MESH; X:
    // contiguous ones (4 + 3 + 2 + 1), and the X ring of four, a loop
    // without pass-through, gives the sets of three with one gap (0, 2, 3 and
    // 0, 1, 3).
    EXPECT_EQ(masks(m, KS_TORUS, KS_DIM_Y), 15u);
    EXPECT_EQ(masks(m, KS_MESH, KS_DIM_Y), 13u);
    EXPECT_EQ(masks(m, KS_TORUS, KS_DIM_X), 12u);
    EXPECT_EQ(masks(m, KS_MESH, KS_DIM_X), 12u);
    EXPECT_TRUE(hasMask(m.sizeToWirings[KS_MESH][KS_DIM_X][2], "1011"));
    EXPECT_TRUE(hasMask(m.sizeToWirings[KS_MESH][KS_DIM_Y][1], "1001"));
    EXPECT_TRUE(hasMask(m.sizeToWirings[KS_TORUS][KS_DIM_Y][1], "1001"));
    EXPECT_FALSE(hasMask(m.sizeToWirings[KS_MESH][KS_DIM_Y][1], "1010"));
    EXPECT_TRUE(hasMask(m.sizeToWirings[KS_TORUS][KS_DIM_Y][1], "1010"));
    EXPECT_FALSE(hasMask(m.sizeToWirings[KS_TORUS][KS_DIM_X][1], "1010"));
    // Lists hold masks in increasing value.
    const auto& two = m.sizeToWirings[KS_TORUS][KS_DIM_Y][1];
    EXPECT_EQ(maskText(two.front().bp_mask), "1100");
    EXPECT_EQ(maskText(two.back().bp_mask), "0011");
}

TEST(KsShapes, ALineOfTwelveSeedsTheFirstElevenPositionsOnly) {
    KsWorld w(machineText(1, 12, 1));
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    EXPECT_EQ(masks(m, KS_TORUS, KS_DIM_Y), 2047u);
    for (const auto& list : m.sizeToWirings[KS_TORUS][KS_DIM_Y])
        for (const cmKsWiring& s : list) EXPECT_FALSE(s.bp_mask[11]);
    EXPECT_TRUE(m.sizeToWirings[KS_TORUS][KS_DIM_Y][11].empty());
    // Every seeded loop was solved.
    for (const auto& list : m.sizeToWirings[KS_TORUS][KS_DIM_Y])
        for (const cmKsWiring& s : list) EXPECT_GE(s.wireCount(), 2);
}

TEST(KsShapes, AFullyConnectedXLoopYieldsTheSolutionsOfItsGaps) {
    KsWorld w(machineText(8, 1, 1, "split_wires = true\nx_ring = 0 1 3 5 7 6 4 2\n"));
    cmtest::LogCapture log(0x2000000000000000ULL);
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    EXPECT_EQ(log.count("KS: Fully connected TORUS loop in X: 8 BPs"), 1);
    // Seven single gaps and two pairs, each as MESH and as TORUS.
    EXPECT_EQ(log.count("KS: sizeToWirings MESH X bps=7"), 7);
    EXPECT_EQ(log.count("KS: sizeToWirings TORUS X bps=7"), 7);
    EXPECT_EQ(log.count("KS: sizeToWirings MESH X bps=6"), 2);
    EXPECT_EQ(log.count("KS: sizeToWirings TORUS X bps=6"), 2);
    // Every set of seven positions, and the sets without a mutual pair.
    EXPECT_EQ(m.sizeToWirings[KS_TORUS][KS_DIM_X][6].size(), 8u);
    EXPECT_TRUE(hasMask(m.sizeToWirings[KS_TORUS][KS_DIM_X][5], "11001111"));
    EXPECT_TRUE(hasMask(m.sizeToWirings[KS_MESH][KS_DIM_X][5], "11110011"));
    for (const cmKsWiring& s : m.sizeToWirings[KS_TORUS][KS_DIM_X][6]) EXPECT_GT(s.wireCount(), 0);
}

}  // namespace
