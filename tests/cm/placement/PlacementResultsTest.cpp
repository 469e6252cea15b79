// Placement results and the reasons list: counted allocations and chains,
// the sorted slot lists, and reason texts kept once in the order they came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/sched/Scheduler.h"

namespace {

// An allocation the test holds on to, so that counts can be read after the
// placements that held it are gone.
Machine_Allocation* held() {
    auto* a = new Machine_Allocation;
    a->get_ref("test");
    return a;
}

TEST(PlacementRefs, PlacementReleasesWhatItsListsHoldWhenItGoes) {
    Machine_Allocation* run = held();
    Machine_Allocation* spare = held();
    auto* acc = new Accumulator(2);
    acc->get_ref("test");
    run->get_ref("runlist");
    acc->runlist[1]->insert_last(run);
    spare->get_ref("non_pref_list");
    acc->non_pref_list[0]->insert_last(spare);
    int seen = 0;
    acc->traverseMachineAllocations([&](Machine_Allocation&) { ++seen; });
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(run->display_ref(), 2);
    EXPECT_EQ(acc->rel_ref("test"), 0);
    EXPECT_EQ(run->display_ref(), 1);
    EXPECT_EQ(spare->display_ref(), 1);
    run->rel_ref("test");
    spare->rel_ref("test");
}

TEST(PlacementRefs, ChainMemberHeldElsewhereOutlivesTheHead) {
    auto* head = new Accumulator(1);
    head->get_ref("test");
    auto* second = new Accumulator(1);
    second->get_ref("job start");  // e.g. a member's job-start placement
    auto* third = new Accumulator(1);
    third->get_ref("test");
    head->appendToChain(second);
    head->appendToChain(third);
    third->rel_ref("test");  // the chain holds it now
    EXPECT_EQ(head->nextInChain(), second);
    EXPECT_EQ(second->nextInChain(), third);
    EXPECT_EQ(second->display_ref(), 2);

    head->rel_ref("test");
    // The head's reference is gone; the member's own holder keeps it, and
    // with it the rest of the chain.
    EXPECT_EQ(second->display_ref(), 1);
    EXPECT_EQ(second->nextInChain(), third);
    EXPECT_EQ(third->display_ref(), 1);
    second->rel_ref("job start");
}

TEST(PlacementRefs, AssignmentCopiesPlacementFiguresButNotFreeSlots) {
    Machine_Allocation* a = held();
    Machine_Allocation* b = held();
    a->num_tasks = 3;
    a->pref_level = -2;
    a->affinity_tasks = 7;
    a->free_machine_slots = 9;
    b->free_machine_slots = 4;
    *b = *a;
    EXPECT_EQ(b->num_tasks, 3);
    EXPECT_EQ(b->pref_level, -2);
    EXPECT_EQ(b->affinity_tasks, 7);
    EXPECT_EQ(b->free_machine_slots, 4u);
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST(PlacementSortedLists, SlotsAscendWithTiesInArrivalOrderAndBoundKeepsOne) {
    struct Case {
        std::vector<int64_t> keys;
        std::vector<unsigned> order;  // machine indexes after insertion
        int bound;
        int freed;
    };
    const std::vector<Case> cases = {
        {{5, 1, 3}, {1, 2, 0}, 2, 1},
        {{2, 2, 1, 2}, {2, 0, 1, 3}, 0, 3},  // bound 0 keeps one
        {{4}, {0}, 3, 0},
    };
    for (const Case& c : cases) {
        Slot* head = nullptr;
        std::vector<Machine_Allocation*> allocs;
        for (size_t i = 0; i < c.keys.size(); ++i) {
            auto* s = new Slot;
            s->machine_index = static_cast<unsigned>(i);
            s->key = c.keys[i];
            s->allocation = held();
            s->allocation->get_ref("slot");
            allocs.push_back(s->allocation);
            s->order_insert(&head);
        }
        std::vector<unsigned> got;
        for (Slot* s = head; s; s = s->next) got.push_back(s->machine_index);
        EXPECT_EQ(got, c.order);
        EXPECT_EQ(Slot::within_bound(&head, c.bound), c.freed);
        int left = 0;
        for (Slot* s = head; s; s = s->next) ++left;
        EXPECT_EQ(left, static_cast<int>(c.keys.size()) - c.freed);
        head->delete_list();
        for (Machine_Allocation* a : allocs) {
            EXPECT_EQ(a->display_ref(), 1);  // every slot released its reference
            a->rel_ref("test");
        }
    }
}

TEST(PlacementSortedLists, MachineTasksDescendWithTiesInArrivalOrder) {
    Machine_Tasks* head = nullptr;
    const std::vector<int> keys = {2, 8, 2, 5};
    std::vector<Machine_Tasks*> made;
    for (int k : keys) {
        auto* t = new Machine_Tasks;
        t->key = k;
        t->order_insert(&head);
        made.push_back(t);
    }
    std::vector<Machine_Tasks*> order;
    for (Machine_Tasks* t = head; t; t = t->next) order.push_back(t);
    EXPECT_EQ(order, (std::vector<Machine_Tasks*>{made[1], made[3], made[0], made[2]}));
    head->delete_list();
}

TEST(SchedulingReasonsList, DistinctTextsOnceInOrderAndReportEmpties) {
    SchedulingReasons::clear();
    const std::vector<std::string> added = {"b\n", "a\n", "b\n", "c\n", "a\n"};
    for (const std::string& t : added) SchedulingReasons::addReason(string(t.c_str()));
    EXPECT_EQ(SchedulingReasons::count(), 3);
    EXPECT_TRUE(SchedulingReasons::contains("c\n"));
    string out("S:");
    SchedulingReasons::getReport(out);
    EXPECT_STREQ(out.c_str(), "S:b\na\nc\n");
    EXPECT_EQ(SchedulingReasons::count(), 0);
    SchedulingReasons::addReason("b\n");  // gone with the report: taken again
    EXPECT_EQ(SchedulingReasons::count(), 1);

    // A text put into the list directly still counts as listed.
    SchedulingReasons::reasons.push_back("direct\n");
    SchedulingReasons::addReason("direct\n");
    EXPECT_EQ(SchedulingReasons::count(), 2);
    SchedulingReasons::clear();
}

}  // namespace
