// Placement by nodes over a small cluster: how many machines each Node gets
// and in which order (server list by MACHPRIO, machines with virtually
// preempted steps first), master machines, preferences, the reasons of a
// step that cannot be placed, and what the fabric memory answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/MachineTestSupport.h"
#include "cm/support/PlaceWorld.h"
#include "model/Node.h"
#include "model/StepVars.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

// Walks the list through an external cursor: a null cursor asks for the first allocation, and a
// null result ends the walk. The names come back in list order, so a comparison with a vector
// checks the order as well as the choice of machines.
std::vector<std::string> names(Accumulator::AllocationList& list) {
    std::vector<std::string> out;
    UiLink<Machine_Allocation>* cur = nullptr;
    while (Machine_Allocation* a = list.next(cur)) out.push_back(a->machine->name().c_str());
    return out;
}

std::string report() {
    string out;
    SchedulingReasons::getReport(out);
    return out.c_str();
}

class PlaceByNodes : public ::testing::Test {
  protected:
    // Machines m10 .. m40 by MACHPRIO (higher first in the server list).
    void four() {
        // The machines are created from the lowest priority to the highest, so an expected order
        // of m40 before m10 can't come from creation order.
        for (int p : {10, 20, 30, 40}) w.machine("m" + std::to_string(p), 4, static_cast<float>(p));
    }
    // Builds the step's machine map before placing it, then returns what schedule_step gives: null
    // when the step isn't placed, otherwise a placement holding one reference that the caller
    // drops with rel_ref.
    Accumulator* place(cmStep* s, int whatfor = 0) {
        w.hard.do_create_vector_map(s);
        // The reasons are static and outlive the fixture, so without this a report could show text
        // from an earlier placement.
        SchedulingReasons::clear();
        return w.hard.schedule_step(s, whatfor);
    }
    // gtest makes a new fixture for each test, so machines, steps and class flags set in one test
    // don't reach the next.
    PlaceWorld w;
};

TEST_F(PlaceByNodes, NodesGetTheirMachinesInServerListOrder) {
    struct Case {
        std::vector<NodeShape> nodes;
        std::vector<std::vector<std::string>> runlists;
        int tasks;
    };
    // A shape reads minimum machines, maximum machines, tasks per machine. {2, 3, 2} takes its
    // maximum of three machines, giving 3 * 2 = 6 tasks; {1, 8, 1} stops at the four machines
    // there are; the last row gives 1 * 3 + 2 * 1 = 5.
    const std::vector<Case> cases = {
        {{NodeShape{2, 3, 2}}, {{"m40", "m30", "m20"}}, 6},
        {{NodeShape{1, 1, 1}}, {{"m40"}}, 1},
        {{NodeShape{1, 8, 1}}, {{"m40", "m30", "m20", "m10"}}, 4},
        // Each machine serves one Node.
        {{NodeShape{1, 1, 3}, NodeShape{2, 2, 1}}, {{"m40"}, {"m30", "m20"}}, 5},
    };
    four();
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        cmStep* s = w.step("s.1." + std::to_string(i++), c.nodes);
        Accumulator* acc = place(s);
        ASSERT_NE(acc, nullptr) << report();
        for (size_t n = 0; n < c.runlists.size(); ++n)
            EXPECT_EQ(names(*acc->runlist[n]), c.runlists[n]);
        EXPECT_EQ(acc->taskCount(), c.tasks);
        // The only reference left is the one returned to the caller, so the rel_ref below is the
        // last. The next case can then use the same machines again.
        EXPECT_EQ(acc->display_ref(), 1);
        acc->rel_ref("test");
    }
}

TEST_F(PlaceByNodes, MachinesWithVirtuallyPreemptedStepsComeFirst) {
    four();
    cmMachine* low = w.machine("m5", 4, 5);
    low->virtual_preempted = 1;
    cmStep* s = w.step("s.1.0", {NodeShape{2, 2, 1}});
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr);
    // m5 has the lowest priority of the five machines and still leads; the second place goes to
    // m40, the first in the usual order.
    EXPECT_EQ(names(*acc->runlist[0]), (std::vector<std::string>{"m5", "m40"}));
    acc->rel_ref("test");
    // Once none is left, the server-list order alone counts.
    low->virtual_preempted = 0;
    acc = place(w.step("s.2.0", {NodeShape{2, 2, 1}}));
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(names(*acc->runlist[0]), (std::vector<std::string>{"m40", "m30"}));
    acc->rel_ref("test");
}

TEST_F(PlaceByNodes, StepThatCannotBePlacedSaysWhy) {
    struct Case {
        const char* what;
        int busy;  // machines whose starters are all in use
        int min;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"too few eligible", 0, 5,
         "Not enough machines to start step s.1.0, available = 4, needed = 5\n"},
        {"too few that fit", 2, 3,
         "Not enough machines to start step s.1.1, available = 2, needed = 3\n"},
    };
    four();
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* s = w.step("s.1." + std::to_string(i++), {NodeShape{c.min, c.min, 1}});
        // Called directly instead of through place(), because the map has to be made while the
        // machines are still free; they are busied only afterwards. In the second case two of four
        // are then full, which leaves 2 available for the 3 needed.
        w.hard.do_create_vector_map(s);
        int busied = 0;
        for (cmMachine* m = w.daemon.serverpath.path().locate_first(); m && busied < c.busy;
             m = w.daemon.serverpath.path().locate_next(), ++busied)
            m->initiator_usage.increaseReal(4);
        SchedulingReasons::clear();
        EXPECT_EQ(w.hard.schedule_step(s, 0), nullptr);
        // The report is searched for the expected line, not compared as a whole, so other reasons
        // may stand beside it.
        const std::string got = report();
        EXPECT_NE(got.find(c.reason), std::string::npos) << got;
        // Frees every machine, including those this case left alone, so that each case starts from
        // an idle cluster wherever it stands in the table.
        for (cmMachine* m = w.daemon.serverpath.path().locate_first(); m;
             m = w.daemon.serverpath.path().locate_next())
            m->initiator_usage.setReal(0);
    }
}

TEST_F(PlaceByNodes, MasterMachines) {
    w.machine("w1", 4, 30);
    w.machine("w2", 4, 20);
    cmMachine* master = w.machine("master", 4, 10);
    master->set_master_node_exclusive(1);

    // A class without a master requirement never uses the master machine.
    cmStep* plain = w.step("s.1.0", {NodeShape{1, 3, 1}});
    // The step may take up to three machines and the cluster has three, yet it gets two: the
    // master is left out even though there is room for it.
    Accumulator* acc = place(plain);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(names(*acc->runlist[0]), (std::vector<std::string>{"w1", "w2"}));
    acc->rel_ref("test");

    // One that needs a master gets it at the front, without its tasks.
    w.cls("parallel")->flags |= ClassRec::MASTER_NODE;
    // Gives the class four slots on each machine by hand. The path is walked afresh for each name,
    // as locate_next() takes no cursor and continues from the path's own position.
    for (const char* n : {"w1", "w2", "master"}) {
        for (cmMachine* m = w.daemon.serverpath.path().locate_first(); m;
             m = w.daemon.serverpath.path().locate_next())
            if (m->name() == n) m->get_runclass(w.cls("parallel"))->max = 4;
    }
    cmStep* needs = w.step("s.1.1", {NodeShape{2, 2, 1}}, "parallel");
    acc = place(needs);
    ASSERT_NE(acc, nullptr) << report();
    EXPECT_EQ(names(*acc->runlist[0]), (std::vector<std::string>{"master", "w1"}));
    // Two machines but one task: the master counts towards the two machines required and only w1
    // carries a task.
    EXPECT_EQ(acc->taskCount(), 1);
    acc->rel_ref("test");

    // Without a master machine it fails however many workers there are.
    master->set_master_node_exclusive(0);
    // w1 and w2 alone would meet the minimum of two, so the refusal comes from the missing master
    // and not from the number of machines.
    cmStep* none = w.step("s.1.2", {NodeShape{2, 2, 1}}, "parallel");
    EXPECT_EQ(place(none), nullptr);
}

TEST_F(PlaceByNodes, PreferredMachinesFirstThenTheOthersUpToTheMinimumAndMaximum) {
    four();
    struct Case {
        const char* preferences;
        NodeShape shape;
        std::vector<std::string> runlist;
    };
    // Preferred machines keep server-list order among themselves, so m20 precedes m10 whatever the
    // order in the expression; the remaining places go to the others, from m40 down. A preference
    // that matches no machine doesn't stop the placement.
    const std::vector<Case> cases = {
        {"Machine == \"m10\"", NodeShape{1, 2, 1}, {"m10", "m40"}},
        {"Machine == \"m10\" || Machine == \"m20\"",
         NodeShape{1, 4, 1},
         {"m20", "m10", "m40", "m30"}},
        {"Machine == \"none\"", NodeShape{2, 2, 1}, {"m40", "m30"}},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preferences);
        NodeShape shape = c.shape;
        shape.preferences = c.preferences;
        cmStep* s = w.step("s.1." + std::to_string(i++), {shape});
        Accumulator* acc = place(s);
        ASSERT_NE(acc, nullptr) << report();
        EXPECT_EQ(names(*acc->runlist[0]), c.runlist);
        // Every shape here asks for one task per machine, so the tasks equal the length of the
        // runlist.
        EXPECT_EQ(acc->taskCount(), static_cast<int>(c.runlist.size()));
        acc->rel_ref("test");
    }
}

TEST_F(PlaceByNodes, PreferenceTextCannotReachOutsideItsOwnExpression) {
    four();
    NodeShape shape{1, 1, 1};
    // Wrapped as text into a larger expression this would read "(1) || (1)".
    shape.preferences = "1) || (1";
    cmStep* s = w.step("s.1.0", {shape});
    machtest::Capture log(0x100000);
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr);
    // The message appears four times, matching the four machines, and the step is placed all the
    // same: a preference that can't be evaluated isn't a requirement.
    EXPECT_EQ(log.count("Step s.1.0 has preferences which cannot yet be determined"), 4);
    acc->rel_ref("test");
}

TEST_F(PlaceByNodes, ReservationSelectionMakesNoResourceTest) {
    four();
    for (cmMachine* m = w.daemon.serverpath.path().locate_first(); m;
         m = w.daemon.serverpath.path().locate_next()) {
        // Uses up all four starters of each machine, so any test of free starters must fail.
        m->initiator_usage.increaseReal(4);
        w.daemon.reservation_machines.enqueue(m, m);
    }
    cmStep* s = w.step("s.1.0", {NodeShape{4, 4, 1}});
    // The same step on the same full machines is refused with whatfor 0 and gets all four with
    // whatfor 1; only that argument differs.
    EXPECT_EQ(place(s, 0), nullptr);
    Accumulator* acc = place(s, 1);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->runlist[0]->size(), 4);
    acc->rel_ref("test");
    // Walks the server path and not the reservation queue, so the queue isn't changed while it is
    // being walked.
    for (cmMachine* m = w.daemon.serverpath.path().locate_first(); m;
         m = w.daemon.serverpath.path().locate_next())
        w.daemon.reservation_machines.dequeue(m);
}

TEST_F(PlaceByNodes, IdleMachinesOfOneGroupShareOneTestForNotSharedSteps) {
    std::vector<cmMachine*> ms = {w.machine("g1", 4, 3), w.machine("g2", 4, 2),
                                  w.machine("g3", 4, 1)};
    for (cmMachine* m : ms) w.hard.groupMachine(m);
    // The shared test depends on the machines being in one group, so this is asserted before any
    // count is compared.
    ASSERT_EQ(ms[0]->getMachineGroup(), ms[2]->getMachineGroup());
    struct Case {
        int nodeUsage;
        int tests;  // resource tests made
    };
    int i = 0;
    // With node usage 3, one machine is tested and the other two are picked from the group, 3 - 1
    // = 2; with usage 2, all three are tested and none is picked. The runlist is the same both
    // ways.
    for (const Case& c : std::vector<Case>{{3, 1}, {2, 3}}) {
        cmStep* s = w.step("s.1." + std::to_string(i++), {NodeShape{3, 3, 1}});
        s->stepVars().setNodeUsage(c.nodeUsage);
        w.hard.idle_machines.setReal(3);
        machtest::Capture log(0x100000);
        Accumulator* acc = place(s);
        ASSERT_NE(acc, nullptr) << report();
        EXPECT_EQ(names(*acc->runlist[0]), (std::vector<std::string>{"g1", "g2", "g3"}));
        EXPECT_EQ(log.count("Checking resources on machine"), c.tests) << c.nodeUsage;
        EXPECT_EQ(log.count("by_nodes: pick from mg"), 3 - c.tests);
        acc->rel_ref("test");
    }
}

TEST_F(PlaceByNodes, FabricMemoryOfEachMachine) {
    cmMachine* m = w.machine("m1");
    cmStep* s = w.step("s.1.0", {NodeShape{1, 1, 1}, NodeShape{1, 1, 1}});
    // Built by hand so that reuse_check can be called without a placement. checkHistory and
    // reusable have one vector per Node, while unusable is a single vector for the whole
    // placement.
    auto* acc = new Accumulator(2);
    acc->get_ref("test");
    for (int n = 0; n < 2; ++n) {
        acc->checkHistory[n] = new BitVector(32);
        acc->reusable[n] = new BitVector(32);
    }
    acc->unusable = new BitVector(32);
    const int idx = m->machine_number;
    // This call changes state: it records the machine as tested for Node 0, which is why the
    // identical call below answers differently. The order of these checks therefore matters.
    EXPECT_EQ(w.hard.reuse_check(s, acc, 0, m), 0);   // first test
    EXPECT_EQ(w.hard.reuse_check(s, acc, 0, m), -1);  // tested, not usable
    acc->reusable[0]->set(idx);
    EXPECT_EQ(w.hard.reuse_check(s, acc, 0, m), 1);  // tested and usable
    EXPECT_EQ(w.hard.reuse_check(s, acc, 1, m), 0);  // another Node is its own
    acc->unusable->set(idx);
    // Node 1 has already tested this machine and has no reusable bit, which alone would give -1;
    // the placement-wide unusable bit takes precedence.
    EXPECT_EQ(w.hard.reuse_check(s, acc, 1, m), -2);
    acc->rel_ref("test");
}

}  // namespace
