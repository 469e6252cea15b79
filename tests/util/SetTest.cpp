#include <gtest/gtest.h>

#include "util/Set.h"

namespace {

struct Machine {
    int id;
};

TEST(PointerSet, HoldsEachPointerOnceInInsertionOrder) {
    Machine a{1}, b{2}, c{3};
    Set<Machine*> s;
    struct Case {
        Machine* m;
        int added;
    } cases[] = {{&a, 1}, {&b, 1}, {&a, 0}, {nullptr, 0}, {&c, 1}, {&b, 0}};
    for (const Case& k : cases) EXPECT_EQ(s.insert(k.m), k.added);
    EXPECT_EQ(s.count(), 3);
    EXPECT_TRUE(s.contains(&b));
    Set<Machine*>::cursor_t cur = nullptr;
    int order = 0;
    while (Machine* m = s.next(cur)) EXPECT_EQ(m->id, ++order);
    EXPECT_EQ(s.remove(&b), 1);
    EXPECT_EQ(s.remove(&b), 0);
    EXPECT_FALSE(s.contains(&b));
    EXPECT_EQ(s.count(), 2);
}

TEST(PointerSet, DestructionLeavesMembersAlive) {
    Machine* m = new Machine{9};
    {
        Set<Machine*> s;
        s.insert(m);
    }
    EXPECT_EQ(m->id, 9);
    delete m;
}

}  // namespace
