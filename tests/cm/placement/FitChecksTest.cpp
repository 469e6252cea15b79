// The fit checks of one machine for one step: every refusal of the state
// checks, the class and starter limits and the consumables, with the reason
// text it leaves, and the free task slots a machine still has.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/sched/FitChecks.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RejectedStepMach.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/PlaceWorld.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/StepVars.h"
#include "model/Task.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

// Copies the collected reasons into a std::string so that the tests can search and compare them.
// The reasons are reached through static calls, not through the fixture, so a test that checks
// several machines in turn clears them before the check whose text it wants.
std::string report() {
    string out;
    SchedulingReasons::getReport(out);
    return out.c_str();
}

// One row of the refusal table. The setup runs on a machine and step that would otherwise fit, as
// the first row shows, so a refusal comes from what the row changed. An empty reason demands an
// empty report, not merely an unchecked one.
struct FitCase {
    const char* what;
    std::function<void(PlaceWorld&, cmMachine*, cmStep*)> setup;
    int expected;        // check_resources
    const char* reason;  // a text the reasons must hold ("" none)
};

class FitChecks : public ::testing::Test {
  protected:
    // Runs check_resources for the step's first Node against a machine wrapped in a fresh
    // allocation, since the check takes an allocation and not a bare machine. The step must have a
    // Node 0.
    int checkResources(cmStep* s, cmMachine* m, bool reusable = false) {
        // The allocation is reference counted: the reference taken here keeps it alive through the
        // check, and the result is stored before the reference is given back.
        auto* a = new Machine_Allocation;
        a->get_ref("test");
        a->machine = m;
        const int rc = w.hard.check_resources(s, s->node(0), a, reusable);
        a->rel_ref("test");
        return rc;
    }
    // Googletest builds a new fixture for each test, so the world is not shared between tests. It
    // is shared by the rows of one table, which is why the loops below take their machine out
    // again.
    PlaceWorld w;
};

TEST_F(FitChecks, EachRefusalGivesItsResultAndReason) {
    // The expected results fall into two groups: -1 where the class, starters, class initiators or
    // consumables run out, and -2 where exclusive use, running steps, START, swap space or large
    // pages stand in the way.
    const std::vector<FitCase> cases = {
        {"fits", [](PlaceWorld&, cmMachine*, cmStep*) {}, 0, ""},
        {"no longer has the class",
         [](PlaceWorld& w, cmMachine*, cmStep* s) { s->classRec = w.cls("long"); }, -1,
         "Machine m1 does not support job class long.\n"},
        {"starters in use",
         [](PlaceWorld&, cmMachine* m, cmStep*) { m->initiator_usage.increaseReal(4); }, -1,
         "Machine m1 cannot be used: MAX_STARTERS = 4, 4 is in use, 4 is reserved, 1 is needed\n"},
        {"class initiators in use",
         [](PlaceWorld& w, cmMachine* m, cmStep*) {
             // Raises the class count alone and leaves the machine's starter usage at 0, so the
             // class limit must be what refuses: 4 of 4 are in use and 1 more is needed.
             m->runclasses.locate_value(w.cls("short")->name)->count.increaseReal(4);
         },
         -1,
         "Machine m1 cannot be used: class initiators = 4 for class short, 4 is in use, 4 is "
         "reserved, 1 is needed\n"},
        {"used exclusively",
         [](PlaceWorld&, cmMachine* m, cmStep*) { m->exclusive_usage.increaseReal(1); }, -2,
         "Machine m1 is being used exclusively by another step.\n"},
        {"not shared while running",
         [](PlaceWorld&, cmMachine* m, cmStep* s) {
             s->stepVars().setNodeUsage(3);
             m->steps_running.increaseReal(1);
         },
         -2, "Machine m1 is running steps. This step asks for not shared nodes.\n"},
        {"exclusive mode while running",
         [](PlaceWorld&, cmMachine* m, cmStep*) {
             m->runpolicy()->set_machine_mode("exclusive");
             m->steps_running.increaseReal(1);
         },
         -2, "Machine m1 is running steps. It could not run more because of its exclusive mode.\n"},
        {"START false",
         [](PlaceWorld&, cmMachine* m, cmStep*) {
             // 50 is below the 100 that the expression asks for, so START is false. The next row
             // uses an unknown name instead, and must give the same result and the same text.
             m->set_real_memory(50);
             m->runpolicy()->set_start("Memory > 100");
         },
         -2, "The START expression of machine m1 could not be evaluated or evaluated to FALSE.\n"},
        {"START cannot be evaluated",
         [](PlaceWorld&, cmMachine* m, cmStep*) { m->runpolicy()->set_start("NoSuchThing > 1"); },
         -2, "The START expression of machine m1 could not be evaluated or evaluated to FALSE.\n"},
        {"swap below image size",
         [](PlaceWorld&, cmMachine* m, cmStep* s) {
             m->set_swap_space(100);
             s->stepVars().setImageSize(200);
         },
         -2,
         "Swap space (100 KB) of m1 does not meet image_size requirement (200 KB) of Step "
         "s.1.0.\n"},
        {"large page M without the free-sum algorithm",
         [](PlaceWorld&, cmMachine*, cmStep* s) { s->stepVars().setLargePage(2); }, -2,
         "Step s.1.0 has specified large_page = M. Machine m1 can not be used for this step unless "
         "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n"},
        {"consumables short",
         [](PlaceWorld&, cmMachine* m, cmStep* s) {
             // The total of 100 cannot cover one task's 200 even with nothing in use.
             m->resources().append(new QwResource("ConsumableMemory", 100));
             s->node(0)->addResourceReq(new QwResourceReq("ConsumableMemory", 200));
         },
         -1, "Machine m1 does not have enough consumable resources.\n"},
        {"consumable the machine lacks",
         [](PlaceWorld&, cmMachine*, cmStep* s) {
             // The machine has no resource of this name. That counts as a shortage, with the same
             // result and text as too small an amount.
             s->node(0)->addResourceReq(new QwResourceReq("Licence", 1));
         },
         -1, "Machine m1 does not have enough consumable resources.\n"},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld& world = w;
        cmMachine* m = world.machine(std::string("m1"));
        cmStep* s = world.step("s.1.0");
        c.setup(world, m, s);
        // Cleared after the setup, so that the report holds just what the check itself leaves.
        SchedulingReasons::clear();
        EXPECT_EQ(checkResources(s, m), c.expected);
        const std::string got = report();
        if (*c.reason) {
            // A search, not an equality: the reason must appear whole, but other text may stand
            // around it.
            EXPECT_NE(got.find(c.reason), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, "");
        }
        // The next case gets a machine of its own.
        w.daemon.serverpath.dequeue(m);
    }
}

// The rejection is recorded for the pair of step and machine: the same step is refused on m1 and
// still accepted on m2.
TEST_F(FitChecks, RejectedBeforeRefusesTheMachineOnly) {
    cmMachine* m1 = w.machine("m1");
    cmMachine* m2 = w.machine("m2");
    cmStep* s = w.step("s.1.0");
    auto* r = new RejectedStepMach(s, m1);
    s->rejectedMachines.insert_last(r);
    EXPECT_EQ(w.hard.check_machine(s, m1, false), -1);
    EXPECT_EQ(w.hard.check_machine(s, m2, false), 0);
    // The exact comparison also proves that the check of m2 added no text.
    EXPECT_EQ(report(), "\tStep s.1.0 was recently rejected by machine m1\n");
    // The record is unlinked before it is deleted, so the step's list never holds a dangling
    // pointer.
    s->rejectedMachines.delete_first();
    delete r;
}

// Sets up three obstacles at once: exclusive use, all 4 starters taken and a consumable the
// machine lacks. Without reusable the answer is -2, the result of exclusive use, although the
// other two would give -1. With reusable all three are passed over and no reason is left.
TEST_F(FitChecks, ReusableSkipsStateClassAndConsumableTests) {
    cmMachine* m = w.machine("m1");
    cmStep* s = w.step("s.1.0");
    m->exclusive_usage.increaseReal(1);
    m->initiator_usage.increaseReal(4);
    s->node(0)->addResourceReq(new QwResourceReq("Licence", 1));
    EXPECT_EQ(checkResources(s, m, false), -2);
    SchedulingReasons::clear();
    EXPECT_EQ(checkResources(s, m, true), 0);
    EXPECT_EQ(report(), "");
}

// The same two requirements in opposite order give different results: ending with sn_single gives
// 1, ending with sn_all gives -1. The order of the addAdapterReq calls therefore matters.
TEST_F(FitChecks, LastFailingAdapterRequirementDecides) {
    struct Case {
        std::vector<const char*> networks;
        int expected;
    };
    const std::vector<Case> cases = {
        {{"sn_all", "sn_single"}, 1},
        {{"sn_single", "sn_all"}, -1},
        {{"sn_single"}, 1},
    };
    for (const Case& c : cases) {
        cmMachine* m = w.machine("m1");
        cmStep* s = w.step("s.1.0");
        for (const char* net : c.networks) {
            auto* a = new AdapterReq;
            a->setName(net);
            s->addAdapterReq(a);
        }
        SchedulingReasons::clear();
        EXPECT_EQ(w.hard.check_machine(s, m, false), c.expected);
        // An exact match: two failing requirements still leave a single line.
        EXPECT_EQ(report(), "Machine m1 cannot be used: cannot meet the adapter requirement.\n");
        w.daemon.serverpath.dequeue(m);
    }
}

// The slot count comes back through the reference argument, while the return value says whether
// there is any slot. With 8 starters and 8 class initiators, 1 task and 6 of the class in use
// leave min(7, 2) = 2 slots; a memory of 300 at 100 each leaves 3. A memory of 50 gives no whole
// slot, hence -1.
TEST_F(FitChecks, FreeSlotsAreTheLeastOfStartersClassAndConsumables) {
    struct Case {
        int tasksInUse;
        int classInUse;
        int64_t memory;  // 0: no consumable asked
        int slots;
        int expected;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, 8, 0},   {3, 0, 0, 5, 0},   {1, 6, 0, 2, 0},
        {0, 0, 300, 3, 0},  // 100 per instance
        {8, 0, 0, -1, -1}, {0, 8, 0, -1, -1}, {0, 0, 50, -1, -1},
    };
    for (const Case& c : cases) {
        cmMachine* m = w.machine("m1", 8);
        cmStep* s = w.step("s.1.0");
        m->initiator_usage.increaseReal(c.tasksInUse);
        m->runclasses.locate_value(w.cls("short")->name)->count.increaseReal(c.classInUse);
        if (c.memory) {
            m->resources().append(new QwResource("ConsumableMemory", c.memory));
            s->node(0)->addResourceReq(new QwResourceReq("ConsumableMemory", 100));
        }
        auto* a = new Machine_Allocation;
        a->get_ref("test");
        a->machine = m;
        // Starts at a value that no successful row expects, so a call that returned 0 without
        // setting the count would fail the comparison.
        int slots = -1;
        EXPECT_EQ(w.hard.get_free_machine_slots(s, s->node(0), a, slots, false), c.expected);
        // On a refusal the count is not compared, so the tests promise nothing about its value
        // then.
        if (c.expected == 0) {
            EXPECT_EQ(slots, c.slots);
        }
        a->rel_ref("test");
        SchedulingReasons::clear();
        w.daemon.serverpath.dequeue(m);
    }
}

// An instance of the Node puts all its tasks on one machine, and each task
// is charged every requirement: one more instance fits only when tasks per
// instance times each amount is free there, whether the Node or its task
// states the requirement.
TEST_F(FitChecks, AWholeInstanceMustFitTheFreeConsumables) {
    // The instance count is the free amount divided by tasks times amount, rounded down; the task
    // count does the same with the total and multiplies back by the tasks. Three tasks of 100 in
    // 1000 give 1000 / 300 = 3 instances and 9 tasks.
    struct Case {
        const char* what;
        int tasksPerInstance;
        bool onTask;  // the requirement stated by the Node's task, not the Node
        int64_t amount;
        int64_t total;
        int64_t used;
        int expected;       // check_resources
        int instances;      // consumableInstances
        int instanceTasks;  // consumableInstanceTasks over the machine's totals
    };
    const std::vector<Case> cases = {
        {"two tasks of 250 in 400", 2, false, 250, 400, 0, -1, 0, 0},
        {"two tasks of 200 in 400", 2, false, 200, 400, 0, 0, 1, 2},
        {"one task of 250 in 400", 1, false, 250, 400, 0, 0, 1, 1},
        {"three tasks of 100 in 1000", 3, false, 100, 1000, 0, 0, 3, 9},
        {"three tasks of 250 in 1000", 3, false, 250, 1000, 0, 0, 1, 3},
        {"three tasks of 400 in 1000", 3, false, 400, 1000, 0, -1, 0, 0},
        {"task requirement, two of 250 in 400", 2, true, 250, 400, 0, -1, 0, 0},
        {"task requirement, two of 150 in 400", 2, true, 150, 400, 0, 0, 1, 2},
        {"units in use leave 400 of 1000", 2, false, 250, 1000, 600, -1, 0, 4},
        {"units in use leave 500 of 1000", 2, false, 250, 1000, 500, 0, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* m = w.machine("m1", 8);
        auto* res = new QwResource("ConsumableMemory", c.total);
        m->resources().append(res);
        // Use lowers what is free but not the total, which sets the two counts apart: with 600 of
        // 1000 used, two tasks of 250 need 500 and find 400, so 0 instances fit, yet the total
        // still holds 2 instances, or 4 tasks.
        if (c.used) res->usage(0).increaseReal(c.used);
        cmStep* s = w.step("s.1.0", {placetest::NodeShape{1, 1, c.tasksPerInstance}});
        Node* node = s->node(0);
        // The requirement goes on the task or on the Node, never on both, so the amount is not
        // charged twice.
        if (c.onTask) {
            auto* task = new Task;
            task->addResourceReq(new QwResourceReq("ConsumableMemory", c.amount));
            node->addTask(task);
        } else {
            node->addResourceReq(new QwResourceReq("ConsumableMemory", c.amount));
        }
        SchedulingReasons::clear();
        EXPECT_EQ(checkResources(s, m), c.expected);
        if (c.expected == -1) {
            EXPECT_EQ(report(), "Machine m1 does not have enough consumable resources.\n");
        }
        // The last argument picks the basis: false counts against what is free now, true against
        // the machine's totals.
        EXPECT_EQ(fitcheck::consumableInstances(node, m, false), c.instances);
        EXPECT_EQ(fitcheck::consumableInstanceTasks(node, m, true), c.instanceTasks);
        SchedulingReasons::clear();
        w.daemon.serverpath.dequeue(m);
    }
}

}  // namespace
