// Resource amounts over the virtual-space set: which spaces each operation
// touches, the direction a requirement moves an available and a used amount,
// the virtual test with its failing space, the text form, the unsigned
// consumable amount that never wraps below 0, saturation of the int amount,
// and spaces whose storage slots are not in time order.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "model/ResourceAmount.h"
#include "model/VirtualSpaces.h"

namespace {

// Puts the process's virtual-space set into a known shape for one test.
class SpacesScope {
  public:
    // count spaces in time order, slot i for space i; range cur..last.
    SpacesScope(int count, int cur, int last) {
        VirtualSpaces& vs = virtual_spaces();
        vs.reset(1000);
        for (int i = 1; i < count; ++i) vs.insertSpace(i, 1000 + 60 * i);
        vs.setRange(cur, last);
    }
    ~SpacesScope() { virtual_spaces().reset(0); }
};

using IntAmount = ResourceAmount<int>;
using Consumable = ResourceAmountUnsigned<unsigned long, long>;

std::string text(const IntAmount& a) {
    return static_cast<string>(a).str();
}
std::string text(const ResourceAmount<unsigned long>& a) {
    return static_cast<string>(a).str();
}

// Writes values into spaces 0.. of an amount (real left alone).
void fill(IntAmount& a, const std::vector<int>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        int space = static_cast<int>(i);
        a.increaseVirtual(values[i] - a.getVirtual(space), space, space);
    }
}

struct OpCase {
    const char* what;
    _amount_connotation connotation;
    int spaces, cur, last;
    int real;
    std::vector<int> values;  // spaces 0..
    int requirement;
    std::function<void(IntAmount&)> op;
    const char* expected;  // text form afterwards
};

class ResourceAmountOps : public ::testing::TestWithParam<OpCase> {};

TEST_P(ResourceAmountOps, TouchesTheSpacesItShould) {
    const OpCase& c = GetParam();
    SpacesScope scope(c.spaces, c.cur, c.last);
    IntAmount a(c.connotation);
    a.setReal(c.real, -1);
    fill(a, c.values);
    a.increaseRequirement(c.requirement);
    c.op(a);
    EXPECT_EQ(text(a), c.expected) << c.what;
}

const OpCase kOps[] = {
    {"a new used amount",
     AMOUNT_USED,
     3,
     0,
     0,
     0,
     {},
     0,
     [](IntAmount&) {},
     "cVS:0 Real:0 Req:0 V0:0 V1:0 V2:0"},
    {"the text form of one space",
     AMOUNT_USED,
     1,
     0,
     0,
     4,
     {4},
     1,
     [](IntAmount&) {},
     "cVS:0 Real:4 Req:1 V0:4"},
    {"increaseVirtual with one space in range changes that space only",
     AMOUNT_USED,
     3,
     0,
     0,
     0,
     {0, 0, 0},
     0,
     [](IntAmount& a) { a.increaseVirtual(2); },
     "cVS:0 Real:0 Req:0 V0:2 V1:0 V2:0"},
    {"decreaseVirtual over cur..last",
     AMOUNT_USED,
     4,
     1,
     2,
     9,
     {9, 9, 9, 9},
     0,
     [](IntAmount& a) { a.decreaseVirtual(4); },
     "cVS:1 Real:9 Req:0 V0:9 V1:5 V2:5 V3:9"},
    {"explicit virtual range, first above last, is empty",
     AMOUNT_USED,
     3,
     0,
     2,
     0,
     {1, 1, 1},
     0,
     [](IntAmount& a) { a.increaseVirtual(5, 2, 1); },
     "cVS:0 Real:0 Req:0 V0:1 V1:1 V2:1"},
    {"increaseReal up to -1 changes the real amount only",
     AMOUNT_USED,
     3,
     1,
     2,
     1,
     {1, 1, 1},
     0,
     [](IntAmount& a) { a.increaseReal(3, -1); },
     "cVS:1 Real:4 Req:0 V0:1 V1:1 V2:1"},
    {"increaseReal short form reaches V0..last",
     AMOUNT_USED,
     4,
     1,
     2,
     1,
     {1, 1, 1, 1},
     0,
     [](IntAmount& a) { a.increaseReal(3); },
     "cVS:1 Real:4 Req:0 V0:4 V1:4 V2:4 V3:1"},
    {"decreaseReal may turn an int amount negative",
     AMOUNT_USED,
     2,
     0,
     1,
     1,
     {1, 1},
     0,
     [](IntAmount& a) { a.decreaseReal(3); },
     "cVS:0 Real:-2 Req:0 V0:-2 V1:-2"},
    {"setReal short form",
     AMOUNT_USED,
     3,
     0,
     1,
     1,
     {1, 2, 3},
     0,
     [](IntAmount& a) { a.setReal(7); },
     "cVS:0 Real:7 Req:0 V0:7 V1:7 V2:3"},
    {"resetVirtual of V0 copies the real amount",
     AMOUNT_USED,
     3,
     0,
     0,
     6,
     {1, 2, 3},
     0,
     [](IntAmount& a) { a.resetVirtual(0); },
     "cVS:0 Real:6 Req:0 V0:6 V1:2 V2:3"},
    {"resetVirtual of V2 copies V1",
     AMOUNT_USED,
     3,
     0,
     0,
     6,
     {1, 2, 3},
     0,
     [](IntAmount& a) { a.resetVirtual(2); },
     "cVS:0 Real:6 Req:0 V0:1 V1:2 V2:2"},
    // The requirement moves in opposite directions for the two connotations.
    {"giving back a requirement lowers a used amount",
     AMOUNT_USED,
     3,
     1,
     2,
     5,
     {5, 5, 5},
     3,
     [](IntAmount& a) { a.increaseVirtualResourcesByRequirements(); },
     "cVS:1 Real:5 Req:3 V0:5 V1:2 V2:2"},
    {"giving back a requirement raises an available amount",
     AMOUNT_AVAILABLE,
     3,
     1,
     2,
     5,
     {5, 5, 5},
     3,
     [](IntAmount& a) { a.increaseVirtualResourcesByRequirements(); },
     "cVS:1 Real:5 Req:3 V0:5 V1:8 V2:8"},
    {"taking a requirement raises a used amount",
     AMOUNT_USED,
     3,
     1,
     2,
     5,
     {5, 5, 5},
     3,
     [](IntAmount& a) { a.decreaseVirtualResourcesByRequirements(); },
     "cVS:1 Real:5 Req:3 V0:5 V1:8 V2:8"},
    {"taking a requirement lowers an available amount",
     AMOUNT_AVAILABLE,
     3,
     1,
     2,
     5,
     {5, 5, 5},
     3,
     [](IntAmount& a) { a.decreaseVirtualResourcesByRequirements(); },
     "cVS:1 Real:5 Req:3 V0:5 V1:2 V2:2"},
    {"a real charge of a used amount reaches V0..last",
     AMOUNT_USED,
     4,
     1,
     2,
     5,
     {5, 5, 5, 5},
     2,
     [](IntAmount& a) { a.decreaseRealResourcesByRequirements(); },
     "cVS:1 Real:7 Req:2 V0:7 V1:7 V2:7 V3:5"},
    {"a real charge of an available amount",
     AMOUNT_AVAILABLE,
     4,
     1,
     2,
     5,
     {5, 5, 5, 5},
     2,
     [](IntAmount& a) { a.decreaseRealResourcesByRequirements(); },
     "cVS:1 Real:3 Req:2 V0:3 V1:3 V2:3 V3:5"},
    {"a real give-back of a used amount",
     AMOUNT_USED,
     3,
     0,
     1,
     5,
     {5, 5, 5},
     2,
     [](IntAmount& a) { a.increaseRealResourcesByRequirements(); },
     "cVS:0 Real:3 Req:2 V0:3 V1:3 V2:5"},
    {"a real give-back of an available amount",
     AMOUNT_AVAILABLE,
     3,
     0,
     1,
     5,
     {5, 5, 5},
     2,
     [](IntAmount& a) { a.increaseRealResourcesByRequirements(); },
     "cVS:0 Real:7 Req:2 V0:7 V1:7 V2:5"},
    {"a negative int requirement charges nothing",
     AMOUNT_USED,
     3,
     1,
     2,
     5,
     {5, 5, 5},
     -2,
     [](IntAmount& a) {
         a.increaseVirtualResourcesByRequirements();
         a.decreaseVirtualResourcesByRequirements();
         a.increaseRealResourcesByRequirements();
         a.decreaseRealResourcesByRequirements();
     },
     "cVS:1 Real:5 Req:-2 V0:5 V1:5 V2:5"},
    {"resetRequirement",
     AMOUNT_USED,
     1,
     0,
     0,
     0,
     {0},
     9,
     [](IntAmount& a) { a.resetRequirement(); },
     "cVS:0 Real:0 Req:0 V0:0"},
    {"decreaseRequirement below 0",
     AMOUNT_USED,
     1,
     0,
     0,
     0,
     {0},
     1,
     [](IntAmount& a) { a.decreaseRequirement(3); },
     "cVS:0 Real:0 Req:-2 V0:0"},
    // Saturation instead of overflow.
    {"increaseReal saturates at the largest int",
     AMOUNT_USED,
     1,
     0,
     0,
     INT_MAX - 1,
     {INT_MAX - 1},
     0,
     [](IntAmount& a) { a.increaseReal(5); },
     "cVS:0 Real:2147483647 Req:0 V0:2147483647"},
    {"decreaseReal saturates at the smallest int",
     AMOUNT_USED,
     1,
     0,
     0,
     INT_MIN + 1,
     {INT_MIN + 1},
     0,
     [](IntAmount& a) { a.decreaseReal(5); },
     "cVS:0 Real:-2147483648 Req:0 V0:-2147483648"},
    {"a requirement saturates too",
     AMOUNT_USED,
     1,
     0,
     0,
     0,
     {0},
     INT_MAX,
     [](IntAmount& a) { a.increaseRequirement(1); },
     "cVS:0 Real:0 Req:2147483647 V0:0"},
    {"subtracting the smallest int saturates upwards",
     AMOUNT_USED,
     1,
     0,
     0,
     0,
     {0},
     0,
     [](IntAmount& a) { a.decreaseReal(INT_MIN, -1); },
     "cVS:0 Real:2147483647 Req:0 V0:0"},
};

INSTANTIATE_TEST_SUITE_P(Table, ResourceAmountOps, ::testing::ValuesIn(kOps));

struct TestCase {
    const char* what;
    _amount_connotation connotation;
    std::vector<int> values;  // spaces 0..3
    int cur, last;
    int wanted, limit;
    int expected;
    int failing;
};

class ResourceAmountTest : public ::testing::TestWithParam<TestCase> {};

TEST_P(ResourceAmountTest, FindsTheFirstFailingSpace) {
    const TestCase& c = GetParam();
    SpacesScope scope(static_cast<int>(c.values.size()), c.cur, c.last);
    IntAmount a(c.connotation);
    fill(a, c.values);
    int failing = 99;
    EXPECT_EQ(a.testVirtual(c.wanted, c.limit, failing), c.expected) << c.what;
    EXPECT_EQ(failing, c.failing) << c.what;
    EXPECT_EQ(a.testVirtual(c.wanted, c.limit), c.expected) << c.what;
}

const TestCase kTests[] = {
    {"available, 3 units against floor 0 fail at V2",
     AMOUNT_AVAILABLE,
     {0, 5, 2, 4},
     1,
     3,
     3,
     0,
     0,
     2},
    {"available, 2 units pass", AMOUNT_AVAILABLE, {0, 5, 2, 4}, 1, 3, 2, 0, 1, -1},
    {"used, 1 unit within capacity 4 passes", AMOUNT_USED, {0, 1, 3, 2}, 1, 3, 1, 4, 1, -1},
    {"used, 2 units fail at V2", AMOUNT_USED, {0, 1, 3, 2}, 1, 3, 2, 4, 0, 2},
    {"the current space itself fails", AMOUNT_USED, {0, 4, 0, 0}, 1, 3, 1, 4, 0, 1},
    {"spaces outside cur..last are not looked at",
     AMOUNT_AVAILABLE,
     {0, 5, 5, -9},
     1,
     2,
     5,
     0,
     1,
     -1},
    {"int arithmetic does not wrap", AMOUNT_AVAILABLE, {INT_MIN, 0, 0, 0}, 0, 0, 1, 0, 0, 0},
    {"used: a large value plus the units exceeds the limit",
     AMOUNT_USED,
     {INT_MAX, 0, 0, 0},
     0,
     0,
     1,
     INT_MAX,
     0,
     0},
};

INSTANTIATE_TEST_SUITE_P(Table, ResourceAmountTest, ::testing::ValuesIn(kTests));

TEST(ResourceAmountBound, WorstCaseByConnotation) {
    SpacesScope scope(4, 1, 3);
    IntAmount used(AMOUNT_USED);
    IntAmount avail(AMOUNT_AVAILABLE);
    fill(used, {9, 1, 3, 2});
    fill(avail, {9, 1, 3, 2});
    EXPECT_EQ(used.getVirtual(), 3);   // the largest of V1..V3
    EXPECT_EQ(avail.getVirtual(), 1);  // the smallest
    EXPECT_EQ(used.getVirtual(0, 3), 9);
    EXPECT_EQ(avail.getVirtual(2, 3), 2);
    EXPECT_EQ(used.getVirtual(3, 1), 2);  // an empty range: the first space's value
    virtual_spaces().setCurrent(2);
    EXPECT_EQ(used.getVirtual(), 3);  // one space in range: that space
}

// Spaces can be inserted between others: the values stay in their slots and
// every read and write goes through the order map.
TEST(ResourceAmountSlots, FollowTheOrderMap) {
    SpacesScope scope(3, 0, 0);
    IntAmount a(AMOUNT_USED);
    fill(a, {1, 2, 3});
    VirtualSpaces& vs = virtual_spaces();
    ASSERT_EQ(vs.insertSpace(1, 1030), 3);  // the new space V1 lives in slot 3
    a.resetVirtual(1);                      // a new space starts as a copy of V0
    EXPECT_EQ(text(a), "cVS:0 Real:0 Req:0 V0:1 V3:1 V1:2 V2:3");
    vs.setRange(1, 2);
    a.increaseVirtual(10);
    EXPECT_EQ(text(a), "cVS:1 Real:0 Req:0 V0:1 V3:11 V1:12 V2:3");
    ASSERT_EQ(vs.removeSpace(2), 0);  // the old V1 (slot 1) goes
    EXPECT_EQ(text(a), "cVS:1 Real:0 Req:0 V0:1 V3:11 V2:3");
    EXPECT_EQ(vs.insertSpace(3, 1200), 1);  // its slot is used again
}

// A space whose slot lies outside the per-space array reads as slot 0; a
// write to it extends the array without changing what any slot reads.
TEST(ResourceAmountSlots, OutsideTheArrayReadsSlotZero) {
    SpacesScope scope(1, 0, 0);
    IntAmount a(AMOUNT_USED);
    a.setReal(4, 0);
    EXPECT_EQ(a.getVirtual(7), 4);
    a.increaseVirtual(1, 7, 7);
    EXPECT_EQ(a.getVirtual(7), 5);
    EXPECT_EQ(a.getVirtual(6), 4);  // made by the extension, reads as before
    EXPECT_EQ(a.getVirtual(0), 4);
}

TEST(ResourceAmountCopy, CopiesEverything) {
    SpacesScope scope(2, 0, 1);
    IntAmount a(AMOUNT_AVAILABLE);
    fill(a, {3, 4});
    a.setReal(2, -1);
    a.increaseRequirement(5);
    IntAmount b(AMOUNT_USED);
    b = a;
    EXPECT_EQ(text(b), text(a));
    EXPECT_EQ(b.getAmountConnotation(), AMOUNT_AVAILABLE);
    IntAmount c(a);
    EXPECT_EQ(text(c), "cVS:0 Real:2 Req:5 V0:3 V1:4");
}

struct ConsumableCase {
    const char* what;
    unsigned long real;
    unsigned long decrease;
    const char* expected;
};

class ConsumableAmount : public ::testing::TestWithParam<ConsumableCase> {};

// A real decrease is cut to the real amount; the same cut comes off each space.
TEST_P(ConsumableAmount, NeverWrapsTheRealAmount) {
    const ConsumableCase& c = GetParam();
    SpacesScope scope(3, 0, 1);
    Consumable a;
    EXPECT_EQ(a.getAmountConnotation(), AMOUNT_USED);
    a.setReal(c.real, 2);
    ResourceAmount<unsigned long>& base = a;  // the override works through the base
    base.decreaseReal(c.decrease);
    EXPECT_EQ(text(a), c.expected) << c.what;
}

const ConsumableCase kConsumable[] = {
    {"more than there is", 5, 7, "cVS:0 Real:0 Req:0 V0:0 V1:0 V2:5"},
    {"exactly what there is", 5, 5, "cVS:0 Real:0 Req:0 V0:0 V1:0 V2:5"},
    {"less than there is", 5, 2, "cVS:0 Real:3 Req:0 V0:3 V1:3 V2:5"},
};

INSTANTIATE_TEST_SUITE_P(Table, ConsumableAmount, ::testing::ValuesIn(kConsumable));

TEST(ConsumableAmountRequirement, ASignedNegativeRequirementChargesNothing) {
    SpacesScope scope(1, 0, 0);
    Consumable a;
    a.increaseRequirement(1UL << 63);
    EXPECT_EQ(a.getBoundedAmountRequirement(), 0UL);
    a.decreaseVirtualResourcesByRequirements();  // through the virtual operations
    EXPECT_EQ(a.getVirtual(0), 0UL);
    a.resetRequirement();
    a.increaseRequirement(2);
    EXPECT_EQ(a.getBoundedAmountRequirement(), 2UL);
    a.decreaseRealResourcesByRequirements();
    EXPECT_EQ(text(a), "cVS:0 Real:2 Req:2 V0:2");
    // The plain unsigned amount takes a requirement as it stands.
    ResourceAmount<unsigned long> plain(AMOUNT_USED);
    plain.increaseRequirement(1UL << 63);
    EXPECT_EQ(plain.getBoundedAmountRequirement(), 1UL << 63);
}

// Unsigned amounts wrap in their arithmetic (only the consumable amount guards
// its real value) and are written in full unsigned form; their virtual test
// never lets a wrapped difference pass.
TEST(ConsumableAmountText, WritesUnsignedNumbersAndTestsWithoutWrapping) {
    SpacesScope scope(1, 0, 0);
    ResourceAmount<unsigned long> a(AMOUNT_AVAILABLE);
    a.decreaseReal(1, -1);
    EXPECT_EQ(text(a), "cVS:0 Real:18446744073709551615 Req:0 V0:0");
    int failing = 99;
    EXPECT_EQ(a.testVirtual(1, 0, failing), 0);  // nothing free in V0: 1 unit does not fit
    EXPECT_EQ(failing, 0);
    a.increaseVirtual(3, 0, 0);
    EXPECT_EQ(a.testVirtual(2, 1, failing), 1);
    EXPECT_EQ(a.testVirtual(2, 2, failing), 0);

    ResourceAmount<unsigned long> used(AMOUNT_USED);
    used.increaseVirtual(~0UL - 1, 0, 0);
    EXPECT_EQ(used.testVirtual(5, ~0UL, failing), 0);  // the sum would wrap past the capacity
    EXPECT_EQ(used.testVirtual(1, ~0UL, failing), 1);
}

}  // namespace
