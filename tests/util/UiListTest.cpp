#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/UiList.h"

namespace {

struct Item {
    char name;
};

// A list of named items with a helper that reads it as text.
class UiListFixture : public ::testing::Test {
  protected:
    Item a{'a'}, b{'b'}, c{'c'}, d{'d'};
    UiList<Item> list;

    void fill(const std::vector<Item*>& items) {
        for (Item* i : items) list.insert_last(i);
    }
    // Walks with a private cursor, so the list's own cursor is not moved.
    std::string contents() const {
        std::string s;
        UiList<Item>::cursor_t cur = nullptr;
        while (Item* i = list.next(cur)) s += i->name;
        return s;
    }
    std::string walkRest() {
        std::string s;
        while (Item* i = list.next()) s += i->name;
        return s;
    }
    char cursorName() { return list.get_cur() ? list.get_cur()->element->name : '-'; }
};

TEST_F(UiListFixture, WalkingWithTheListCursor) {
    EXPECT_EQ(list.next(), nullptr);
    list.insert_last(&a);
    EXPECT_EQ(list.next(), nullptr);  // the cursor is on the last link
    list.get_cur() = nullptr;
    EXPECT_EQ(list.next(), &a);
    list.destroy();
    fill({&a, &b, &c});
    list.get_cur() = nullptr;
    EXPECT_EQ(walkRest(), "abc");
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.next(), nullptr);
    list.insert_first(&d);
    EXPECT_EQ(cursorName(), 'd');
    EXPECT_EQ(walkRest(), "abc");
    EXPECT_EQ(contents(), "dabc");
    EXPECT_EQ(list.count(), 4);
    EXPECT_EQ(list.first()->element, &d);
    EXPECT_EQ(list.last()->element, &c);
    EXPECT_EQ(list.first()->previous, nullptr);
    EXPECT_EQ(list.last()->next, nullptr);
}

TEST_F(UiListFixture, DeleteElemLeavesTheCursorBeforeTheRemovedLink) {
    struct Case {
        Item* remove;
        bool removed;
        char cursorAfter;
        const char* nextThen;
        const char* left;
    } cases[] = {
        {&b, true, 'a', "c", "ac"},
        {&a, true, '-', "bc", "bc"},
        {&c, true, 'b', "", "ab"},
        {&d, false, 'c', "", "abc"},
    };
    for (const Case& k : cases) {
        list.destroy();
        fill({&a, &b, &c});
        EXPECT_EQ(list.delete_elem(k.remove) != nullptr, k.removed) << k.remove->name;
        EXPECT_EQ(cursorName(), k.cursorAfter) << k.remove->name;
        EXPECT_EQ(walkRest(), k.nextThen) << k.remove->name;
        EXPECT_EQ(contents(), k.left) << k.remove->name;
        EXPECT_EQ(list.count(), static_cast<int>(std::string(k.left).size()));
    }
    list.destroy();
    EXPECT_EQ(list.delete_elem(&a), nullptr);
    EXPECT_EQ(list.get_cur(), nullptr);
}

TEST_F(UiListFixture, RemovingWhileWalkingLosesNothing) {
    fill({&a, &b, &c, &d});
    list.get_cur() = nullptr;
    std::string seen;
    while (Item* i = list.next()) {
        seen += i->name;
        if (i == &a || i == &c) list.delete_elem(i);
    }
    EXPECT_EQ(seen, "abcd");
    EXPECT_EQ(contents(), "bd");
}

TEST_F(UiListFixture, CallerCursorRemovalKeepsTheListCursorValid) {
    fill({&a, &b, &c});
    list.get_cur() = list.first()->next;  // the list's cursor on b
    UiList<Item>::cursor_t mine = nullptr;
    EXPECT_EQ(list.delete_elem(&b, mine), &b);
    EXPECT_EQ(mine->element, &a);
    // The list's own cursor stood on the freed link: it moved back to a.
    EXPECT_EQ(cursorName(), 'a');
    EXPECT_EQ(walkRest(), "c");
}

TEST_F(UiListFixture, DeleteFirst) {
    EXPECT_EQ(list.delete_first(), nullptr);
    EXPECT_EQ(list.count(), 0);
    list.insert_last(&a);
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(list.last(), nullptr);
    EXPECT_EQ(list.count(), 0);
    // The cursor was on the freed link: it is reset rather than left dangling.
    EXPECT_EQ(list.get_cur(), nullptr);
    EXPECT_EQ(list.next(), nullptr);

    fill({&a, &b, &c});
    list.get_cur() = nullptr;
    EXPECT_EQ(list.next(), &a);
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.get_cur(), nullptr);
    EXPECT_EQ(walkRest(), "bc");
    // A cursor elsewhere is left where it is.
    EXPECT_EQ(cursorName(), 'c');
    EXPECT_EQ(list.delete_first(), &b);
    EXPECT_EQ(cursorName(), 'c');
    EXPECT_EQ(list.first()->previous, nullptr);
    EXPECT_EQ(contents(), "c");
}

TEST_F(UiListFixture, DestroyFreesLinksOnly) {
    fill({&a, &b, &c});
    list.destroy();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.get_cur(), nullptr);
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(a.name, 'a');  // the elements are still alive
    EXPECT_EQ(c.name, 'c');
    list.insert_last(&d);
    EXPECT_EQ(contents(), "d");
}

TEST_F(UiListFixture, NullElementEndsWalksAndSearches) {
    list.insert_last(&a);
    list.insert_last(nullptr);
    list.insert_last(&b);
    EXPECT_EQ(contents(), "a");
    UiList<Item>::cursor_t cur = nullptr;
    EXPECT_EQ(list.delete_elem(&b, cur), nullptr);
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->element, nullptr);  // stopped on the empty link
    EXPECT_EQ(list.count(), 3);
}

}  // namespace
