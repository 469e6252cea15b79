// The choice of placement method and the limits checked before any machine
// is looked at (a not-shared step needs enough idle machines), and the
// placement of a coscheduled set member on top of member.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/PlaceWorld.h"
#include "model/Node.h"
#include "model/StepVars.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

TEST(ScheduleStepMethod, ANotSharedStepNeedsEnoughIdleMachines) {
    PlaceWorld w;
    w.machine("m1");
    w.machine("m2");
    w.hard.idle_machines.setReal(1);
    cmStep* s = w.step("s.1.0", {NodeShape{2, 2, 1}});
    s->stepVars().setNodeUsage(3);
    w.hard.do_create_vector_map(s);
    SchedulingReasons::clear();
    EXPECT_EQ(w.hard.schedule_step(s, 0), nullptr);
    string got;
    SchedulingReasons::getReport(got);
    EXPECT_NE(got.find("Not enough idle machines to start step s.1.0 which specified "
                       "\"node_usage = not_shared\", available = 1, needed = 2\n"),
              -1)
        << got.c_str();
}

// Each kind of step goes to its method: blocking, packing, host list, task
// geometry, else by nodes; the methods' own tables are in
// PlacementMethodsTest.cpp.
TEST(ScheduleStepMethod, EachStepGoesToItsMethod) {
    struct Case {
        const char* what;
        std::function<void(cmStep*)> shape;
        int tasksOnM1;
    };
    const std::vector<Case> cases = {
        {"blocking", [](cmStep* s) { s->setBlocking(2); }, 4},
        {"packing", [](cmStep* s) { s->setBlocking(1); }, 4},
        {"by nodes", [](cmStep*) {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        w.machine("m1", 4);
        w.machine("m2", 4);
        cmStep* s = w.step("s.1.0", {NodeShape{c.tasksOnM1 == 1 ? 2 : 6, c.tasksOnM1 == 1 ? 2 : 6, 1}});
        c.shape(s);
        w.hard.do_create_vector_map(s);
        Accumulator* acc = w.hard.schedule_step(s, 0);
        ASSERT_NE(acc, nullptr);
        UiLink<Machine_Allocation>* cur = nullptr;
        Machine_Allocation* first = acc->runlist[0]->next(cur);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->num_tasks, c.tasksOnM1);
        acc->rel_ref("test");
    }
}

TEST(ScheduleStepMethod, PlacedStepStartingNowHasItsMessagesCleared) {
    PlaceWorld w;
    w.machine("m1");
    cmStep* s = w.step("s.1.0");
    s->setMessages("Not enough resources to start now.\n");
    w.hard.do_create_vector_map(s);
    Accumulator* acc = w.hard.schedule_step(s, 0);
    ASSERT_NE(acc, nullptr);
    EXPECT_STREQ(s->getMessages().c_str(), "");
    // The global limits bound what the placement may use: the step asks for one task.
    EXPECT_EQ(s->max_cluster_tasks_virtual, 1);
    acc->rel_ref("test");
}

}  // namespace

namespace {

// Members of a coscheduled set see what the members before them take, and
// whatever the outcome nothing stays assigned or charged: the caller gets
// an unassigned chain (or none) and assigns it itself.
TEST(ScheduleStepCoscheduled, MembersSeeEachOtherAndLeaveNothingCharged) {
    struct Case {
        const char* what;
        int machines;  // of one starter
        int members;
        bool placed;
    };
    for (const Case& c : {Case{"two members on one machine", 1, 2, false},
                          Case{"two members on two machines", 2, 2, true},
                          Case{"three members on two machines: the third fails", 2, 3, false},
                          Case{"a set of one", 1, 1, true}}) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        std::vector<cmMachine*> machines;
        for (int i = 0; i < c.machines; ++i)
            machines.push_back(w.machine("m" + std::to_string(i + 1), 1));
        std::vector<cmStep*> members;
        for (int i = 0; i < c.members; ++i)
            members.push_back(w.step("c.1." + std::to_string(i)));
        w.coschedule(members);
        for (cmStep* s : members) w.hard.do_create_vector_map(s);
        SchedulingReasons::clear();

        cmStep* primary = members[0];
        primary->recordLock().pr_promote();
        Accumulator* chain = w.hard.schedule_step(primary, 0);
        primary->recordLock().v();

        if (c.placed) {
            ASSERT_NE(chain, nullptr);
            std::set<cmMachine*> used;
            int length = 0;
            for (Accumulator* a = chain; a; a = a->nextInChain(), ++length) {
                ASSERT_EQ(a->runlist[0]->size(), 1);
                UiLink<Machine_Allocation>* cur = nullptr;
                used.insert(a->runlist[0]->next(cur)->machine);
            }
            EXPECT_EQ(length, c.members);
            EXPECT_EQ(used.size(), static_cast<size_t>(c.members));
            chain->rel_ref("test");
        } else {
            EXPECT_EQ(chain, nullptr);
            string got;
            SchedulingReasons::getReport(got);
            EXPECT_STREQ(got.c_str(),
                         "Not enough resources to start all job steps in the set of coscheduled "
                         "job steps.\n");
        }
        for (cmMachine* m : machines) {
            EXPECT_EQ(m->initiator_usage.getVirtual(), 0) << m->name().c_str();
            EXPECT_EQ(m->steps_running.getVirtual(), 0) << m->name().c_str();
        }
        for (cmStep* s : members) {
            EXPECT_EQ(s->virtuallyAssigned, 0) << s->id().c_str();
            EXPECT_EQ(s->node(0)->machineCount(), 0) << s->id().c_str();
        }
    }
}

}  // namespace
