#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base/String.h"
#include "util/SimpleVector.h"

namespace {

// Counts live instances, to see which slots an array constructs and destroys.
struct Tracked {
    static int live;
    int value = 0;
    Tracked() { ++live; }
    Tracked(const Tracked& o) : value(o.value) { ++live; }
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() { --live; }
    bool operator==(const Tracked& o) const { return value == o.value; }
};
int Tracked::live = 0;

TEST(SimpleVectorGrowth, IndexingGrowsByDoublingOrToIndexPlusOne) {
    SimpleVector<int> v(0, 5);
    EXPECT_EQ(v.capacity(), 0);
    struct Step {
        int index;
        int capacity;
        int count;
    } steps[] = {{0, 1, 1}, {1, 2, 2}, {2, 4, 3}, {10, 11, 11}, {3, 11, 11}, {11, 22, 12}};
    for (const Step& s : steps) {
        v[s.index] = s.index * 10;
        EXPECT_EQ(v.capacity(), s.capacity) << s.index;
        EXPECT_EQ(v.size(), s.count) << s.index;
    }
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[2], 20);
    EXPECT_EQ(v[10], 100);
}

TEST(SimpleVectorGrowth, GrowthKeepsElementsAndSlotsAreEmptyStrings) {
    SimpleVector<string> v(0, 5);
    v[0] = "first";
    v[1] = "a name longer than the twenty-three inline characters";
    v[6] = "last";
    EXPECT_EQ(v.size(), 7);
    EXPECT_EQ(v[0], "first");
    EXPECT_EQ(v[1], "a name longer than the twenty-three inline characters");
    for (int i = 2; i < 6; ++i) EXPECT_TRUE(v[i].empty()) << i;
}

TEST(SimpleVectorGrowth, ClassElementsFillEveryCapacitySlotAndDie) {
    ASSERT_EQ(Tracked::live, 0);
    {
        SimpleVector<Tracked> v(4, 5);
        EXPECT_EQ(Tracked::live, 4);
        v[5].value = 1;  // grows to 8 slots
        EXPECT_EQ(Tracked::live, 8);
        v.clear();
        EXPECT_EQ(Tracked::live, 0);
        EXPECT_EQ(v.capacity(), 0);
        EXPECT_EQ(v.increment(), 5);
        v[0].value = 2;
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(SimpleVectorFixed, PastTheEndAnswersTheLastSlot) {
    SimpleVector<int> v(3, 0);
    v[0] = 1;
    v[1] = 2;
    v[2] = 3;
    // Appending to a full fixed-size array overwrites its last element.
    EXPECT_EQ(v.insert(9), 3);
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v.capacity(), 3);
    EXPECT_EQ(v[2], 9);
    v[50] = 7;
    EXPECT_EQ(v[2], 7);
    EXPECT_EQ(v.size(), 3);
    SimpleVector<int> neg(2, -1);
    neg[0] = 4;
    neg[5] = 5;
    EXPECT_EQ(neg.size(), 1);
    EXPECT_EQ(neg[1], 5);
}

// A peer may send an empty array with increment 0: its first append must find
// a slot, and later appends overwrite it as on any full fixed-size array.
TEST(SimpleVector, FixedSizeArrayWithoutStorageTakesItsFirstElement) {
    SimpleVector<int> fixedEmpty(0, 0);
    EXPECT_EQ(fixedEmpty.insert(7), 0);
    EXPECT_EQ(fixedEmpty.size(), 1);
    EXPECT_EQ(fixedEmpty.insert(8), 1);
    EXPECT_EQ(fixedEmpty.size(), 1);
    EXPECT_EQ(fixedEmpty[0], 8);
}

TEST(SimpleVectorDeathTest, ProgramErrorsOfIndexing) {
    SimpleVector<int> grow(0, 5);
    EXPECT_DEATH(grow[-1], "index -1");
    SimpleVector<int> withSlots(4, 5);
    EXPECT_DEATH(withSlots[-3], "index -3");
    const SimpleVector<int>& c = withSlots;
    EXPECT_DEATH(c[-1], "index -1");
}

TEST(SimpleVectorReadOnly, ConstIndexingNeverGrows) {
    SimpleVector<int> v(0, 5);
    v[0] = 11;
    v[1] = 22;
    v[2] = 33;  // capacity 4, count 3
    const SimpleVector<int>& c = v;
    EXPECT_EQ(c[1], 22);
    EXPECT_EQ(c[9], 11);  // past the capacity reads slot 0
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v.capacity(), 4);
    const SimpleVector<string> none;
    EXPECT_TRUE(none[0].empty());
    EXPECT_TRUE(none[7].empty());
    EXPECT_EQ(none.capacity(), 0);
}

TEST(SimpleVectorResize, Cases) {
    struct Case {
        int capacity, increment, fill, n;
        int result, count, capacityAfter;
    } cases[] = {
        {0, 5, 0, -1, -1, 0, 0},  // negative
        {4, 5, 3, 0, 0, 0, 4},    // shrink keeps storage
        {4, 5, 3, 2, 2, 2, 4},    //
        {4, 5, 3, 4, 4, 4, 8},    // equal to the capacity grows
        {4, 5, 3, 9, 9, 9, 10},   // past twice the capacity: n + 1
        {0, 5, 0, 3, 3, 3, 4},    //
        {4, 0, 3, 4, 4, 4, 4},    // fixed size: up to the capacity fits
        {4, 0, 3, 5, -1, 3, 4},   // fixed size: beyond does not
        {0, 0, 0, 0, 0, 0, 0},    //
        {0, 0, 0, 1, -1, 0, 0},   //
    };
    for (const Case& c : cases) {
        SimpleVector<int> v(c.capacity, c.increment);
        for (int i = 0; i < c.fill; ++i) v[i] = i + 1;
        EXPECT_EQ(v.resize(c.n), c.result) << c.capacity << "/" << c.increment << " n=" << c.n;
        EXPECT_EQ(v.size(), c.count) << c.n;
        EXPECT_EQ(v.capacity(), c.capacityAfter) << c.n;
    }
}

TEST(SimpleVectorResize, NewSlotsAreEmptyAndOldOnesKept) {
    SimpleVector<string> v(0, 5);
    v.insert("a");
    v.insert("b");
    v.insert("c");
    EXPECT_EQ(v.resize(1), 1);
    EXPECT_EQ(v.resize(3), 3);
    EXPECT_EQ(v[0], "a");
    EXPECT_TRUE(v[1].empty());
    EXPECT_TRUE(v[2].empty());
    SimpleVector<int> n(0, 5);
    n.resize(6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(n[i], 0);
}

TEST(SimpleVectorCopy, CopyAndAssignmentTakeShapeAndElements) {
    SimpleVector<string> src(0, 7);
    src.insert("x");
    src.insert("y");
    src.insert("z");  // capacity 4
    SimpleVector<string> copy(src);
    EXPECT_EQ(copy.size(), 3);
    EXPECT_EQ(copy.capacity(), 4);
    EXPECT_EQ(copy.increment(), 7);
    EXPECT_EQ(copy[2], "z");
    copy[0] = "changed";
    EXPECT_EQ(src[0], "x");

    SimpleVector<string> target(10, 1);
    target.insert("old");
    target = src;
    EXPECT_EQ(target.size(), 3);
    EXPECT_EQ(target.capacity(), 4);
    EXPECT_EQ(target.increment(), 7);
    EXPECT_EQ(target[1], "y");
    target = target;
    EXPECT_EQ(target[1], "y");

    SimpleVector<string> empty(0, 0);
    target = empty;
    EXPECT_EQ(target.size(), 0);
    EXPECT_EQ(target.capacity(), 0);
    EXPECT_EQ(target.increment(), 0);
}

TEST(SimpleVectorInsert, AppendsAnotherArrayGrowingOnce) {
    SimpleVector<string> a(0, 5);
    a.insert("1");
    SimpleVector<string> b(0, 5);
    for (const char* s : {"2", "3", "4", "5"}) b.insert(s);
    a.insert(b);
    EXPECT_EQ(a.size(), 5);
    EXPECT_EQ(a.capacity(), 5);  // one growth straight to the last index + 1
    const char* want[] = {"1", "2", "3", "4", "5"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], want[i]);
    a.insert(a);
    EXPECT_EQ(a.size(), 10);
    EXPECT_EQ(a[9], "5");
    EXPECT_EQ(a[5], "1");
}

TEST(SimpleVectorRemove, Cases) {
    using Entry = std::pair<string, int>;
    struct Case {
        int index;
        int result;
        const char* after;
    } cases[] = {
        {-1, -1, "abc"}, {3, -1, "abc"}, {0, 0, "bc"}, {1, 0, "ac"}, {2, 0, "ab"},
    };
    for (const Case& c : cases) {
        SimpleVector<Entry> v(0, 5);
        v.insert(Entry("a", 1));
        v.insert(Entry("b", 2));
        v.insert(Entry("c", 3));
        EXPECT_EQ(v.remove(c.index), c.result) << c.index;
        string got;
        for (int i = 0; i < v.size(); ++i) got += v[i].first;
        EXPECT_EQ(got, c.after) << c.index;
        if (c.result == 0) {
            EXPECT_EQ(v[3 - 1].first, "c");  // the vacated slot keeps its contents
            EXPECT_EQ(v.size(), 3);          // reading it raised the count again
        }
    }
    SimpleVector<Entry> none(0, 5);
    EXPECT_EQ(none.remove(0), -1);
}

TEST(SimpleVectorAssign, MovesStorageAndDestroysTargetElements) {
    ASSERT_EQ(Tracked::live, 0);
    SimpleVector<Tracked> target(0, 5);
    target[2].value = 5;  // 3 slots of the target's own
    SimpleVector<Tracked> src(0, 9);
    src[0].value = 1;
    src[1].value = 2;  // 2 slots
    EXPECT_EQ(Tracked::live, 5);
    src.assign(&target);
    EXPECT_EQ(Tracked::live, 2);  // the target's three were destroyed, none copied
    EXPECT_EQ(target.size(), 2);
    EXPECT_EQ(target.capacity(), 2);
    EXPECT_EQ(target.increment(), 9);
    EXPECT_EQ(target[1].value, 2);
    EXPECT_EQ(src.size(), 0);
    EXPECT_EQ(src.capacity(), 0);
    EXPECT_EQ(src.increment(), 9);
    src.assign(&src);
    GenericVector* g = &target;
    EXPECT_EQ(g->size(), 2);
    target.clear();
    EXPECT_EQ(Tracked::live, 0);
}

TEST(SimpleVectorDeathTest, AssignToAnotherElementTypeIsAProgramError) {
    SimpleVector<int> a(0, 5);
    SimpleVector<string> b(0, 5);
    EXPECT_DEATH(a.assign(&b), "another element type");
}

int reverseFirstChar(const string* a, const string* b) {
    return (*a)[0] == (*b)[0] ? 0 : 1;  // equal when the first characters are
}

TEST(SimpleVectorSearch, FindAndLocate) {
    SimpleVector<string> v(0, 5);
    EXPECT_EQ(v.find(string("a")), 0);
    EXPECT_EQ(v.locate(string("a"), 0), -1);
    for (const char* s : {"alpha", "beta", "gamma", "beta"}) v.insert(s);
    struct Case {
        const char* value;
        int start;
        int index;
    } cases[] = {
        {"alpha", 0, 0}, {"beta", 0, 1}, {"beta", 2, 3},   {"beta", 4, -1},
        {"Beta", 0, -1}, {"bet", 0, -1}, {"gamma", -5, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(v.locate(string(c.value), c.start), c.index) << c.value << " " << c.start;
        if (c.start == 0) {
            EXPECT_EQ(v.find(string(c.value)), c.index >= 0 ? 1 : 0);
        }
    }
    EXPECT_EQ(v.find(string("gxx"), reverseFirstChar), 1);
    EXPECT_EQ(v.locate(string("bzz"), 0, reverseFirstChar), 1);
    EXPECT_EQ(v.find(string("zeta"), reverseFirstChar), 0);

    SimpleVector<string> other(0, 5);
    other.insert("omega");
    EXPECT_EQ(v.find(other), 0);
    other.insert("gamma");
    EXPECT_EQ(v.find(other), 1);

    // Slots past the count are not searched.
    SimpleVector<int> ints(8, 5);
    ints.insert(1);
    EXPECT_EQ(ints.find(0), 0);
}

TEST(SimpleVectorPointerSet, SortsAndDropsRepeats) {
    int m[4];
    struct Case {
        std::vector<int> picks;  // indexes into m
        int kept;
    } cases[] = {
        {{}, 0}, {{2}, 1}, {{1, 1, 1}, 1}, {{3, 0, 3, 1, 0}, 3}, {{0, 1, 2, 3}, 4},
    };
    for (const Case& c : cases) {
        SimpleVector<int*> v(0, 5);
        for (int p : c.picks) v.insert(&m[p]);
        v.makePointerSet();
        EXPECT_EQ(v.size(), c.kept);
        for (int i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
    }
    int* a = &m[0];
    int* b = &m[1];
    EXPECT_EQ(elementCompare(&a, &b), -1);
    EXPECT_EQ(elementCompare(&b, &a), 1);
    EXPECT_EQ(elementCompare(&a, &a), 0);
}

TEST(SimpleVectorBase, PlainArrayRoutesNothingAndSucceeds) {
    SimpleVector<int> v(0, 5);
    v.insert(3);
    GenericVector& g = v;
    // The base never touches the stream, so any storage stands in for one.
    alignas(16) unsigned char notAStream[64] = {};
    EXPECT_EQ(g.route(*reinterpret_cast<QwStream*>(notAStream)), 1);
    EXPECT_EQ(g.size(), 1);
}

// Polymorphic, as the records the functor is applied to are.
struct Allocation {
    virtual ~Allocation() = default;
    int scrubbed = 0;
    void scrub() { ++scrubbed; }
};

TEST(SimpleVectorFunctor, AppliesMemberAndFreesBuffers) {
    using Functor = GenericFunctor<Allocation, void, void (Allocation::*)(), int****, int*****>;
    Allocation a, b;
    {
        Functor f(&Allocation::scrub, new int***(nullptr), new int****(nullptr));
        f(&a);
        f(&b);
        f.apply(&b);
        EXPECT_NE(f.firstBuffer(), nullptr);
    }
    EXPECT_EQ(a.scrubbed, 1);
    EXPECT_EQ(b.scrubbed, 2);
}

}  // namespace
