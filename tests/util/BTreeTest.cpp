// The B-tree and its walks, checked against an ordered map under random
// insertions, removals and walks that remove or insert as they go.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "util/BTree.h"

namespace {

using NodePath = BT_Path::NodePath;

int compareInts(void* record, void* key) {
    int a = *static_cast<int*>(record);
    int b = *static_cast<int*>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Records are the slots of one array holding their own keys.
struct IntStore {
    explicit IntStore(int n) : values(static_cast<size_t>(n) + 1) {
        for (int i = 0; i <= n; ++i) values[static_cast<size_t>(i)] = i;
    }
    int* rec(int k) { return &values[static_cast<size_t>(k)]; }
    std::vector<int> values;
};

int keyOf(void* r) {
    return r ? *static_cast<int*>(r) : -1;
}

std::vector<int> walkForward(BT_Path& w) {
    NodePath p;
    std::vector<int> out;
    for (void* r = w.locate_first(p); r; r = w.locate_next(p)) out.push_back(keyOf(r));
    return out;
}

std::vector<int> walkBackward(BT_Path& w, int beyond) {
    NodePath p;
    std::vector<int> out;
    EXPECT_EQ(w.locate_value(p, &beyond), nullptr);
    for (void* r = w.locate_previous(p); r; r = w.locate_previous(p)) out.push_back(keyOf(r));
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<int> keys(const std::map<int, int*>& m) {
    std::vector<int> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

struct ModelCase {
    int order;
    unsigned seed;
    int range;     // keys are 0 .. range-1
    int ops;       // the first half mostly grows the tree, the second mostly shrinks it
    int minDepth;  // the depth the growth must reach, so that inner nodes split and merge
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << "order " << c.order << ", seed " << c.seed << ", keys " << c.range << ", ops " << c.ops;
}

class BTreeModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BTreeModel, AgreesWithAnOrderedMap) {
    const ModelCase c = GetParam();
    IntStore store(c.range);
    BTree tree(c.order, compareInts);
    BT_Path w(&tree);
    std::map<int, int*> model;
    std::mt19937 rng(c.seed);
    auto randomKey = [&] { return static_cast<int>(rng() % static_cast<unsigned>(c.range)); };
    NodePath p;
    int maxDepth = -1;
    size_t largest = 0;

    for (int op = 0; op < c.ops; ++op) {
        int k = randomKey();
        bool growing = op < c.ops / 2;
        unsigned what = rng() % 100;
        // Walks remove (or insert) about a third of a small tree, a few
        // entries of a big one.
        unsigned removeOneIn = std::max<unsigned>(3, static_cast<unsigned>(model.size()));
        if (growing && what < 80) what = what < 60 ? 0 : 50;
        if (!growing && what < 80) what = what < 30 ? 0 : 50;
        // Walks of a big tree are costly: most of them become plain finds.
        if (what >= 80 && model.size() > 1000 && rng() % 4 != 0) what = 99;
        if (what < 45) {  // insert where absent
            void* hit = w.locate_value(p, &k);
            ASSERT_EQ(hit != nullptr, model.count(k) == 1) << k;
            if (!hit) {
                ASSERT_EQ(w.insert_element(p, store.rec(k)), 0);
                EXPECT_EQ(w.current(p), store.rec(k));
                model[k] = store.rec(k);
                // The path stands on the new entry: its neighbours follow.
                NodePath back = p;
                auto after = model.upper_bound(k);
                EXPECT_EQ(keyOf(w.locate_next(p)), after == model.end() ? -1 : after->first);
                auto before = model.find(k);
                EXPECT_EQ(keyOf(w.locate_previous(back)),
                          before == model.begin() ? -1 : std::prev(before)->first);
            }
        } else if (what < 80) {  // remove where present
            void* hit = w.locate_value(p, &k);
            ASSERT_EQ(hit != nullptr, model.count(k) == 1) << k;
            if (hit) {
                ASSERT_EQ(w.delete_element(p), 0);
                model.erase(k);
                // Left in the gap: the neighbours of the removed key follow.
                NodePath back = p;
                auto after = model.upper_bound(k);
                EXPECT_EQ(keyOf(w.locate_next(p)), after == model.end() ? -1 : after->first);
                auto before = model.lower_bound(k);
                EXPECT_EQ(keyOf(w.locate_previous(back)),
                          before == model.begin() ? -1 : std::prev(before)->first);
            } else {
                EXPECT_EQ(w.delete_element(p), -1);  // a gap holds nothing to remove
            }
        } else if (what < 90) {  // walk forward removing about a third
            std::vector<int> expected = keys(model);
            std::vector<int> seen;
            for (void* r = w.locate_first(p); r;) {
                int key = keyOf(r);
                seen.push_back(key);
                if (rng() % removeOneIn == 0) {
                    ASSERT_EQ(w.delete_element(p), 0);
                    model.erase(key);
                }
                r = w.locate_next(p);
            }
            EXPECT_EQ(seen, expected);
        } else if (what < 95) {  // walk backward removing about a third
            std::vector<int> expected = keys(model);
            std::vector<int> seen;
            int beyond = c.range;
            w.locate_value(p, &beyond);
            for (void* r = w.locate_previous(p); r;) {
                int key = keyOf(r);
                seen.push_back(key);
                if (rng() % removeOneIn == 0) {
                    ASSERT_EQ(w.delete_element(p), 0);
                    model.erase(key);
                }
                r = w.locate_previous(p);
            }
            std::reverse(seen.begin(), seen.end());
            EXPECT_EQ(seen, expected);
        } else if (what == 99) {  // find
            auto it = model.find(k);
            EXPECT_EQ(w.locate_value(p, &k), it == model.end() ? nullptr : it->second);
        } else {  // walk forward inserting each missing key + 1 after its key
            std::vector<int> seen;
            for (void* r = w.locate_first(p); r; r = w.locate_next(p)) {
                int key = keyOf(r);
                seen.push_back(key);
                int next = key + 1;
                if (next < c.range && !model.count(next) && rng() % removeOneIn == 0) {
                    ASSERT_EQ(w.locate_value(p, &next), nullptr);
                    ASSERT_EQ(w.insert_element(p, store.rec(next)), 0);
                    model[next] = store.rec(next);
                    seen.push_back(next);
                }
            }
            EXPECT_EQ(seen, keys(model));
        }
        if (model.size() < 1000 || op % 97 == 0) {
            ASSERT_EQ(tree.verify(), static_cast<int>(model.size())) << "after op " << op;
        }
        ASSERT_EQ(tree.count(), static_cast<int>(model.size()));
        maxDepth = std::max(maxDepth, tree.depth());
        largest = std::max(largest, model.size());
        if (op % 500 == 0) {
            ASSERT_EQ(walkForward(w), keys(model));
            ASSERT_EQ(walkBackward(w, c.range), keys(model));
        }
    }
    // Empty it again through removals at the front.
    while (void* r = w.locate_first(p)) {
        ASSERT_EQ(w.delete_element(p), 0);
        model.erase(keyOf(r));
        if (model.size() < 1000) {
            ASSERT_EQ(tree.verify(), static_cast<int>(model.size()));
        }
    }
    EXPECT_TRUE(model.empty());
    EXPECT_GE(maxDepth, c.minDepth) << "largest " << largest;
    EXPECT_EQ(tree.depth(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, BTreeModel,
    ::testing::Values(ModelCase{2, 1, 400, 6000, 5}, ModelCase{3, 2, 400, 6000, 4},
                      ModelCase{4, 3, 600, 6000, 3}, ModelCase{5, 4, 800, 6000, 3},
                      ModelCase{8, 5, 2000, 8000, 2}, ModelCase{32, 6, 6000, 12000, 2},
                      ModelCase{64, 7, 20000, 40000, 2}, ModelCase{64, 8, 40, 4000, 0}),
    [](const ::testing::TestParamInfo<ModelCase>& info) {
        return "order" + std::to_string(info.param.order) + "_seed" +
               std::to_string(info.param.seed);
    });

TEST(BTreeShape, SplitSizesAndDepth) {
    struct Case {
        int order, lower, upper;
    } cases[] = {{2, 1, 1},    {3, 1, 2},    {5, 2, 3}, {32, 16, 16},
                 {64, 32, 32}, {90, 45, 45}, {0, 1, 1}};
    for (const Case& c : cases) {
        BTree t(c.order, compareInts);
        EXPECT_EQ(t.order(), c.order < 2 ? 2 : c.order);
        EXPECT_EQ(t.lower_split(), c.lower) << c.order;
        EXPECT_EQ(t.upper_split(), c.upper) << c.order;
        EXPECT_EQ(t.depth(), -1);
        EXPECT_EQ(t.count(), 0);
    }
    // A root holds order entries; one more splits it into lower and upper
    // halves under a new root.
    IntStore store(100);
    BTree t(5, compareInts);
    BT_Path w(&t);
    NodePath p;
    for (int k = 0; k < 5; ++k) {
        w.locate_value(p, store.rec(k));
        ASSERT_EQ(w.insert_element(p, store.rec(k)), 0);
    }
    EXPECT_EQ(t.depth(), 0);
    w.locate_value(p, store.rec(5));
    ASSERT_EQ(w.insert_element(p, store.rec(5)), 0);
    EXPECT_EQ(t.depth(), 1);
    EXPECT_EQ(t.verify(), 6);
    // Sequential growth keeps the depth logarithmic.
    for (int k = 6; k <= 100; ++k) {
        w.locate_value(p, store.rec(k));
        ASSERT_EQ(w.insert_element(p, store.rec(k)), 0);
    }
    EXPECT_LE(t.depth(), 5);  // every non-root node at least 2 full, 3 children or more
    EXPECT_EQ(t.verify(), 101);
}

TEST(BTreePath, EmptyTreeAndTheEndsOfAWalk) {
    IntStore store(10);
    BTree t(4, compareInts);
    BT_Path w(&t);
    NodePath p;
    EXPECT_EQ(w.locate_next(p), nullptr);  // never positioned
    EXPECT_EQ(w.insert_element(p, store.rec(1)), -1);
    EXPECT_EQ(w.locate_first(p), nullptr);
    EXPECT_EQ(w.delete_element(p), -1);
    EXPECT_EQ(w.locate_next(p), nullptr);
    EXPECT_EQ(w.insert_element(p, nullptr), -1);
    ASSERT_EQ(w.insert_element(p, store.rec(3)), 0);
    EXPECT_EQ(t.depth(), 0);
    ASSERT_EQ(w.locate_value(p, store.rec(1)), nullptr);
    ASSERT_EQ(w.insert_element(p, store.rec(1)), 0);

    // Past the end the path stays there: a step back answers the last again.
    EXPECT_EQ(keyOf(w.locate_first(p)), 1);
    EXPECT_EQ(keyOf(w.locate_next(p)), 3);
    EXPECT_EQ(w.locate_next(p), nullptr);
    EXPECT_EQ(w.locate_next(p), nullptr);
    EXPECT_EQ(keyOf(w.locate_previous(p)), 3);
    EXPECT_EQ(keyOf(w.locate_previous(p)), 1);
    EXPECT_EQ(w.locate_previous(p), nullptr);
    EXPECT_EQ(keyOf(w.locate_next(p)), 1);

    // Removing the last entry empties the tree; the path may insert again.
    ASSERT_NE(w.locate_value(p, store.rec(3)), nullptr);
    ASSERT_EQ(w.delete_element(p), 0);
    ASSERT_NE(w.locate_value(p, store.rec(1)), nullptr);
    ASSERT_EQ(w.delete_element(p), 0);
    EXPECT_EQ(t.depth(), -1);
    EXPECT_EQ(w.locate_next(p), nullptr);
    EXPECT_EQ(w.locate_previous(p), nullptr);
    ASSERT_EQ(w.insert_element(p, store.rec(7)), 0);
    EXPECT_EQ(keyOf(w.current(p)), 7);
}

TEST(BTreePath, OneWalkerServesSeveralNodePaths) {
    IntStore store(100);
    BTree t(3, compareInts);
    BT_Path w(&t);
    NodePath p;
    for (int k = 0; k < 100; k += 2) {
        w.locate_value(p, store.rec(k));
        ASSERT_EQ(w.insert_element(p, store.rec(k)), 0);
    }
    NodePath a, b;
    EXPECT_EQ(keyOf(w.locate_first(a)), 0);
    EXPECT_EQ(keyOf(w.locate_value(b, store.rec(51))), -1);  // gap before 52
    EXPECT_EQ(keyOf(w.locate_next(a)), 2);
    EXPECT_EQ(keyOf(w.locate_next(b)), 52);
    EXPECT_EQ(keyOf(w.locate_next(a)), 4);
    EXPECT_EQ(keyOf(w.locate_previous(b)), 50);
    EXPECT_EQ(w.position(), -1);
}

TEST(BTreePath, APathLeftBehindByAnotherPathsChangeIsStale) {
    IntStore store(100);
    BTree t(3, compareInts);
    BT_Path w(&t);
    NodePath writer, walker;
    for (int k = 0; k < 50; ++k) {
        w.locate_value(writer, store.rec(k));
        ASSERT_EQ(w.insert_element(writer, store.rec(k)), 0);
    }
    EXPECT_EQ(keyOf(w.locate_value(walker, store.rec(20))), 20);
    // Removals through the writer's path merge nodes the walker stands in.
    for (int k = 0; k < 40; ++k) {
        ASSERT_NE(w.locate_value(writer, store.rec(k)), nullptr);
        ASSERT_EQ(w.delete_element(writer), 0);
    }
    EXPECT_EQ(w.current(walker), nullptr);
    EXPECT_EQ(w.locate_next(walker), nullptr);
    EXPECT_EQ(w.locate_previous(walker), nullptr);
    EXPECT_EQ(w.delete_element(walker), -1);
    EXPECT_EQ(w.insert_element(walker, store.rec(20)), -1);
    EXPECT_EQ(t.verify(), 10);
    // Positioned again, it walks.
    EXPECT_EQ(keyOf(w.locate_first(walker)), 40);
    EXPECT_EQ(keyOf(w.locate_next(walker)), 41);

    // A path of one tree never passes for current in another.
    BTree other(3, compareInts);
    BT_Path w2(&other);
    EXPECT_EQ(w2.locate_next(walker), nullptr);
    EXPECT_EQ(w2.insert_element(walker, store.rec(1)), -1);
}

// A comparison passed to locate_value replaces the tree's own for that search.
TEST(BTreePath, LocateValueWithItsOwnComparison) {
    IntStore store(20);
    BTree t(4, compareInts);
    BT_Path w(&t);
    NodePath p;
    for (int k = 0; k < 20; ++k) {
        w.locate_value(p, store.rec(k));
        ASSERT_EQ(w.insert_element(p, store.rec(k)), 0);
    }
    // Compares a record's key with twice the sought number.
    auto twice = [](void* record, void* key) {
        int a = *static_cast<int*>(record);
        int b = 2 * *static_cast<int*>(key);
        return a < b ? -1 : (a > b ? 1 : 0);
    };
    int seven = 7;
    EXPECT_EQ(keyOf(w.locate_value(p, &seven, twice)), 14);
    EXPECT_EQ(keyOf(w.locate_value(p, &seven)), 7);
}

}  // namespace
