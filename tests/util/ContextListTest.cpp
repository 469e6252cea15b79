// The owning record list as a container: what insert_last, clearList,
// destroy and the destructor do to the records by the owner and counting
// settings, its two fields, and the routable containers.
#include <gtest/gtest.h>

#include <string>

#include "stream/QwStream.h"
#include "util/ContextList.h"
#include "util/RoutableContainer.h"
#include "util/support/ContextTestSupport.h"

using namespace rectest;

namespace {

// Keeps what the two hooks are handed, in call order. The pointers are raw and may outlive their
// records, so compare or count them but do not follow one from deleted.
class HookedList : public ContextList<Item> {
  public:
    void actionOnInsert(Item* e) override { inserted.push_back(e); }
    void actionOnDelete(Item* e) override { deleted.push_back(e); }
    std::vector<Item*> inserted;
    std::vector<Item*> deleted;
};

// Looks for one label that carries all three marks: the leading sign, the given part and the Item
// type text. Marks spread over several labels do not count. Only the first character of sign is
// compared, so "+" picks references taken and "-" picks references given back.
bool hasLabel(const Item& item, const std::string& sign, const std::string& part) {
    for (const std::string& l : item.labels) {
        if (l[0] == sign[0] && l.find(part) != std::string::npos &&
            l.find("Object = rectest::Item") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

// The new record starts without a reference, so the count of 1 seen here is the list's own, and
// clearing the list is enough to delete it.
TEST(ContextListContainer, InsertLastTakesALabelledReferenceAndCallsTheHook) {
    int before = Item::live;
    HookedList list;
    auto* a = new Item("a");
    HookedList::cursor_t cur = nullptr;
    list.insert_last(a, cur);
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(cur, list.list.first());
    EXPECT_EQ(list.list.get_cur(), nullptr);  // the list's own cursor stays
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_TRUE(hasLabel(*a, "+", "insert_last"));
    EXPECT_EQ(list.inserted, std::vector<Item*>{a});

    // A null entry takes a place in the list like a record does, so the count goes to 2 and the
    // cursor moves, but the insert hook is not called for it.
    list.insert_last(nullptr, cur);
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(cur, list.list.last());
    EXPECT_EQ(list.inserted.size(), 1u);
    list.clearList();  // releases a's only reference
    EXPECT_EQ(Item::live, before);
    EXPECT_EQ(list.count(), 0);
}

// The list is a, null, b. Clearing takes out a and the null entry and then stops, so b stays as
// the first element with its reference and only one delete hook call is made. A second clearing,
// run by the destructor, gets to b.
TEST(ContextListContainer, ClearStopsAtANullEntry) {
    auto* a = new Item("a");
    auto* b = new Item("b");
    // Taken after both records exist, so losing a shows as before - 1 and losing both as before -
    // 2.
    int before = Item::live;
    {
        HookedList list;
        HookedList::cursor_t cur = nullptr;
        list.insert_last(a, cur);
        list.insert_last(nullptr, cur);
        list.insert_last(b, cur);
        list.clearList();
        EXPECT_EQ(Item::live, before - 1);  // a released to 0 and gone
        EXPECT_EQ(list.count(), 1);
        EXPECT_EQ(list.list.firstElement(), b);
        EXPECT_EQ(b->display_ref(), 1);
        EXPECT_EQ(list.deleted.size(), 1u);
        // Raises b to 2 so that it outlives the list. The destructor's release brings it back to
        // 1; without this reference b would be gone before the checks below read it.
        b->get_ref("test");
    }
    // The destructor cleared what was left.
    EXPECT_EQ(b->display_ref(), 1);
    EXPECT_TRUE(hasLabel(*b, "-", "clearList"));
    b->rel_ref("test");
    EXPECT_EQ(Item::live, before - 2);
}

TEST(ContextListContainer, WhatClearingDoesByOwnerAndCounting) {
    struct Case {
        int owner;
        bool counting;
        int liveAfterClear;  // of two records, each also referenced by the test
        // Read only when records survive. The -1 of the owning rows is a filler, as there is no
        // record left to ask.
        int refAfterClear;
    };
    const Case cases[] = {
        {1, true, 0, -1},   // owning: deleted whatever their counts
        {1, false, 0, -1},  // owning
        {0, true, 2, 1},    // counting: released
        {0, false, 2, 1},   // neither: untouched
    };
    for (const Case& c : cases) {
        int before = Item::live;
        auto* a = new Item("a");
        auto* b = new Item("b");
        // One reference for the test itself. With counting on, the list's reference makes 2 and
        // clearing brings it back to 1; with counting off the list takes none and the count is 1
        // throughout.
        a->get_ref("test");
        b->get_ref("test");
        ContextList<Item> list;
        list.setOwner(c.owner);
        list.setRefcount(c.counting);
        ContextList<Item>::cursor_t cur = nullptr;
        list.insert_last(a, cur);
        list.insert_last(b, cur);
        list.clearList();
        EXPECT_EQ(list.count(), 0);
        EXPECT_EQ(Item::live - before, c.liveAfterClear) << c.owner << c.counting;
        // In the owning rows a and b are already deleted here, so neither may be touched.
        if (c.liveAfterClear) {
            EXPECT_EQ(a->display_ref(), c.refAfterClear);
            a->rel_ref("test");
            b->rel_ref("test");
        }
        EXPECT_EQ(Item::live, before);
    }
}

TEST(ContextListContainer, DestroyNeverDeletesAndResetsTheCursor) {
    int before = Item::live;
    auto* a = new Item("a");
    auto* b = new Item("b");
    auto* c = new Item("c");
    b->get_ref("test");
    HookedList list;
    // An owning list would delete its records in clearList whatever their counts. The flag is set
    // to show that destroy releases them all the same: b must survive.
    list.setOwner(1);
    HookedList::cursor_t cur = nullptr;
    list.insert_last(a, cur);
    list.insert_last(b, cur);
    list.insert_last(nullptr, cur);
    list.insert_last(c, cur);
    // a goes from 1 to 0 and is deleted, b goes from 2 to 1, and the null entry ends the
    // releasing. The links behind it are still dropped, so the count is 0 while c keeps the list's
    // reference.
    list.destroy(cur);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.deleted.size(), 2u);
    // a lost its last reference; b keeps the test's; c behind the null entry
    // was never touched.
    EXPECT_EQ(b->display_ref(), 1);
    EXPECT_TRUE(hasLabel(*b, "-", "destroy"));
    EXPECT_EQ(c->display_ref(), 1);
    EXPECT_EQ(Item::live, before + 2);
    b->rel_ref("test");
    c->rel_ref("test");
    EXPECT_EQ(Item::live, before);
}

TEST(ContextListContainer, DestructorReleasesUpToANullEntryAndFreesTheRest) {
    int before = Item::live;
    auto* b = new Item("b");
    {
        ContextList<Item> list;
        list.setOwner(1);
        ContextList<Item>::cursor_t cur = nullptr;
        list.insert_last(new Item("a"), cur);
        list.insert_last(nullptr, cur);
        list.insert_last(b, cur);
    }
    EXPECT_EQ(Item::live, before + 1);  // a deleted, b left alone
    EXPECT_EQ(b->display_ref(), 1);     // with the reference the list never gave back
    // b still counts 1 for a list that no longer exists, so the test has to end its life here.
    delete b;
}

TEST(ContextListFields, OwnerAndLocateAreItsOnlyFields) {
    LogCapture log;
    ContextList<Item> list;
    list.setOwner(1);
    Element* owner = list.fetch(QW_SPEC_LIST_OWNER);
    ASSERT_NE(owner, nullptr);
    int v = -1;
    EXPECT_EQ(owner->to_int(v), 1);
    EXPECT_EQ(v, 1);
    // fetch hands back an element that the caller has to give up.
    owner->deallocate();
    EXPECT_EQ(list.fetch(QW_SPEC_LIST_ITEMS), nullptr);
    EXPECT_TRUE(log.contains("7446-591 CONTEXT_LIST_ITEMS (5001) not recognized by fetch()"));

    list.setLocate(1);
    // The locate flag was set to 1 just above, so reading 0 shows that the inserted value arrived.
    EXPECT_EQ(list.insert(QW_SPEC_LIST_LOCATE, Element::allocate_int(0)), 1);
    EXPECT_EQ(list.locate(), 0);
    EXPECT_EQ(list.insert(QW_SPEC_LIST_OWNER, Element::allocate_string("x")), 1);
    EXPECT_EQ(list.owner(), 1);  // a value that does not convert leaves the flag
    testing::internal::CaptureStderr();
    // An unknown specification still returns 1. The complaint goes to the error stream as well as
    // to the log, so both are checked.
    EXPECT_EQ(list.insert(7, Element::allocate_int(1)), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("UNKNOWN_SPECIFICATION (7) not recognized by"), std::string::npos);
    EXPECT_NE(err.find("insert("), std::string::npos);
    EXPECT_TRUE(log.contains("7446-592 UNKNOWN_SPECIFICATION (7) not recognized by insert()"));
}

TEST(ContextListFieldsDeathTest, InsertingItemsIsAProgramError) {
    EXPECT_DEATH(
        {
            ContextList<Item> list;
            list.insert(QW_SPEC_LIST_ITEMS, Element::allocate_int(1));
        },
        "");
}

// The stream is set up for encoding first and then switched to freeing, so an unchanged buffer
// size shows that no header word was written either.
TEST(ContextListFields, FastPathOnAFreeingStreamDoesNothing) {
    Buffer mem;
    QwStream s(&mem, XDR_ENCODE);
    s.setFree();
    ContextList<Item> list;
    EXPECT_EQ(list.routeFastPath(s), 0);
    EXPECT_EQ(mem.size, 0);
}

TEST(RoutableContainers, BaseRoutesNothingAndValuesRoundTrip) {
    RoutableContainerBase<std::vector<int>, int> base;
    base.push_back(1);
    // Starts at 1 so that the 0 expected below has to come from the failed route.
    int ok = 1;
    EXPECT_EQ(encodeBytes([&](QwStream& s) { return base.route(s); }, &ok), "");
    EXPECT_EQ(ok, 0);

    RoutableContainer<int> ints;
    ints.push_back(4);
    ints.push_back(-1);
    // The layout is the number of values and then one 32-bit word for each, so -1 goes out as
    // ffffffff.
    EXPECT_EQ(hex(encodeBytes([&](QwStream& s) { return ints.route(s); })),
              "00000002 00000004 ffffffff");
    RoutableContainer<int> got;
    ASSERT_EQ(roundTrip([&](QwStream& s) { return ints.route(s); },
                        [&](QwStream& s) { return got.route(s); }),
              1);
    EXPECT_EQ(got, ints);
    LogCapture log;
    // The count claims 2147483647 values and none follow. The route fails, and the two values got
    // held from before are gone as well.
    EXPECT_EQ(decodeBytes(unhex("7fffffff"), [&](QwStream& s) { return got.route(s); }), 0);
    EXPECT_TRUE(got.empty());

    Item item("p", 1);
    RoutablePtrContainer<Item> ptrs;
    ptrs.push_back(&item);
    std::string bytes = encodeBytes([&](QwStream& s) { return ptrs.route(s); }, &ok);
    EXPECT_EQ(ok, 1);
    // Seventeen characters are two words of eight digits and the space between them: the count of
    // 1 and the first word of the record.
    EXPECT_EQ(hex(bytes).substr(0, 17), "00000001 00000011");
    // Pointer containers can be sent but not read back, so the very bytes just written are
    // refused.
    EXPECT_EQ(decodeBytes(bytes, [&](QwStream& s) { return ptrs.route(s); }), 0);
}
