// The choice of placement method and the limits checked before any machine
// is looked at: a step that only a method not yet available could place is
// refused with a reason, and a not-shared step needs enough idle machines.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/placement/Accumulator.h"
#include "cm/records/cmStep.h"
#include "cm/support/PlaceWorld.h"
#include "model/StepVars.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

TEST(ScheduleStepMethod, StepsForOtherMethodsAreRefusedWithAReason) {
    struct Case {
        const char* what;
        std::function<void(cmStep*)> shape;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"blocking", [](cmStep* s) { s->setBlocking(2); },
         "Step s.1.0 cannot be scheduled: placement by blocking is not available.\n"},
        {"packing", [](cmStep* s) { s->setBlocking(1); },
         "Step s.1.0 cannot be scheduled: placement by packing is not available.\n"},
        {"host list", [](cmStep* s) { s->stepVars().hostList().insert(string("m1")); },
         "Step s.1.0 cannot be scheduled: placement by host list is not available.\n"},
        {"task geometry", [](cmStep* s) { s->setTaskGeometry("{(0)}"); },
         "Step s.1.0 cannot be scheduled: placement by task geometry is not available.\n"},
        {"not shared without idle machines", [](cmStep* s) { s->stepVars().setNodeUsage(3); },
         "Not enough idle machines to start step s.1.0 which specified \"node_usage = "
         "not_shared\", available = 1, needed = 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        w.machine("m1");
        w.machine("m2");
        w.hard.idle_machines.setReal(1);
        cmStep* s = w.step("s.1.0", {NodeShape{2, 2, 1}});
        c.shape(s);
        w.hard.do_create_vector_map(s);
        SchedulingReasons::clear();
        EXPECT_EQ(w.hard.schedule_step(s, 0), nullptr);
        string got;
        SchedulingReasons::getReport(got);
        EXPECT_NE(got.find(c.reason), -1) << got.c_str();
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
