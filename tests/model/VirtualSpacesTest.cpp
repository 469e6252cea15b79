// The virtual-space set: spaces inserted and removed around a range, slots
// kept and used again, and ranges held within the set.
#include <gtest/gtest.h>

#include <vector>

#include "model/VirtualSpaces.h"

namespace {

std::vector<int> order(const VirtualSpaces& vs) {
    std::vector<int> out;
    for (int i = 0; i < vs.count(); ++i) out.push_back(vs.slot(i));
    return out;
}

TEST(VirtualSpaceSet, InsertsAndRemovesAroundTheRange) {
    VirtualSpaces vs;
    EXPECT_EQ(vs.count(), 1);
    EXPECT_EQ(vs.slotCount(), 1);
    EXPECT_EQ(vs.insertSpace(0, 5), -1);  // V0 is now, always first
    EXPECT_EQ(vs.insertSpace(2, 5), -1);  // past the end
    EXPECT_EQ(vs.insertSpace(1, 100), 1);
    EXPECT_EQ(vs.insertSpace(2, 300), 2);
    vs.setRange(1, 2);
    EXPECT_EQ(vs.insertSpace(2, 200), 3);  // between V1 and the old V2
    EXPECT_EQ(order(vs), (std::vector<int>{0, 1, 3, 2}));
    EXPECT_EQ(vs.instant(2), 200);
    EXPECT_EQ(vs.current(), 1);
    EXPECT_EQ(vs.last(), 3);  // the range end moved with its space
    EXPECT_EQ(vs.slotCount(), 4);

    EXPECT_EQ(vs.removeSpace(0), -1);
    EXPECT_EQ(vs.removeSpace(4), -1);
    EXPECT_EQ(vs.removeSpace(1), 0);  // the current space goes: its predecessor
    EXPECT_EQ(vs.current(), 0);
    EXPECT_EQ(vs.last(), 2);
    EXPECT_EQ(order(vs), (std::vector<int>{0, 3, 2}));
    EXPECT_EQ(vs.insertSpace(3, 400), 1);  // the freed slot is used again

    EXPECT_EQ(vs.slot(9), 9);  // outside the set
    EXPECT_EQ(vs.instant(9), 0);
    EXPECT_EQ(vs.setInstant(9, 1), -1);
    vs.reset(50);
    EXPECT_EQ(vs.count(), 1);
    EXPECT_EQ(vs.instant(0), 50);
}

TEST(VirtualSpaceSet, KeepsTheRangeWithinTheSet) {
    struct Case {
        int cur, last;
        int wantCur, wantLast;
    };
    const Case cases[] = {
        {1, 2, 1, 2}, {2, 1, 2, 2}, {-3, 1, 0, 1}, {1, 99, 1, 3}, {7, 9, 3, 3},
    };
    VirtualSpaces vs;
    for (int i = 1; i < 4; ++i) vs.insertSpace(i, 10 * i);
    for (const Case& c : cases) {
        vs.setRange(c.cur, c.last);
        EXPECT_EQ(vs.current(), c.wantCur) << c.cur << ".." << c.last;
        EXPECT_EQ(vs.last(), c.wantLast) << c.cur << ".." << c.last;
    }
    // The process-wide set is one object.
    EXPECT_EQ(&virtual_spaces(), &virtual_spaces());
}

}  // namespace
