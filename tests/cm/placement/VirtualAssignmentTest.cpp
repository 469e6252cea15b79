// Virtual assignment of placements: what a placement writes into the step
// (its assigned machines in placement order, its Nodes' machines with their
// instance counts) comes out again exactly, and the job-start checks that
// read the kept placement and the machines' place on the server path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/PlaceWorld.h"
#include "model/AdapterReq.h"
#include "model/Node.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

// Takes steps through placement, assignment and removal on three machines. place() gets an
// Accumulator, assign() writes it into the step, unassign() takes it out, and assigned() and
// nodes() turn the step's two records of its placement into strings for comparison. assign() and
// unassign() take and release the step's record lock themselves, so the tests call them without
// holding it.
class VirtualAssignment : public ::testing::Test {
  protected:
    void SetUp() override {
        // The third argument ranks the machines: the expected tables list va30 first, then va20,
        // then va10. Changing these numbers changes those tables.
        for (int p : {10, 20, 30}) {
            cmMachine* m = w.machine("va" + std::to_string(p), 4, static_cast<float>(p));
            // Without this flag on its machines a placed step fails verify_assigned_resources().
            m->setFlag(cmMachine::ON_SERVERPATH);
        }
    }
    // Makes the vector map first, then schedules. The result may be null and writes nothing into
    // the step. The test gives its reference back with rel_ref("test").
    Accumulator* place(cmStep* s) {
        w.hard.do_create_vector_map(s);
        SchedulingReasons::clear();
        return w.hard.schedule_step(s, 0);
    }
    // The caller of the assignment holds the step's promotable read lock.
    void assign(cmStep* s, Accumulator* acc) {
        s->recordLock().pr_promote();
        w.hard.virtual_assign_step(s, acc);
        s->recordLock().v();
    }
    void unassign(cmStep* s) {
        s->recordLock().p();
        w.hard.virtual_unassign_single_step(s);
        s->recordLock().v();
    }
    static std::vector<std::string> assigned(cmStep* s) {
        std::vector<std::string> out;
        // One entry per slot, so a machine that serves two Nodes appears twice.
        for (int i = 0; i < s->runMachCount; ++i) out.push_back(s->run_mach[i]->name().c_str());
        return out;
    }
    // Per Node: machine:instances, in the order the Node holds them.
    static std::vector<std::string> nodes(cmStep* s) {
        std::vector<std::string> out;
        for (int n = 0; n < s->nodeCount(); ++n) {
            std::string line;
            Node* node = s->node(n);
            for (int i = 0; i < node->machineCount(); ++i) {
                // The comma goes between entries only, so a Node without machines yields an empty
                // string.
                if (!line.empty()) line += ",";
                line += std::string(node->usage(i)->machineName().c_str()) + ":" +
                        std::to_string(node->usage(i)->tasks());
            }
            out.push_back(line);
        }
        return out;
    }

    PlaceWorld w;
};

TEST_F(VirtualAssignment, WritesThePlacementAndTakesExactlyThatOut) {
    struct Case {
        std::vector<NodeShape> nodes;
        std::vector<std::string> assigned;
        std::vector<std::string> perNode;
    };
    // In the second case the shape {2, 3, 2} comes out on three machines with one instance each:
    // the placement goes up to the second number instead of stopping at the first.
    const std::vector<Case> cases = {
        {{NodeShape{1, 1, 1}}, {"va30"}, {"va30:1"}},
        {{NodeShape{2, 3, 2}}, {"va30", "va20", "va10"}, {"va30:1,va20:1,va10:1"}},
        {{NodeShape{1, 1, 3}, NodeShape{2, 2, 1}},
         {"va30", "va20", "va10"},
         {"va30:1", "va20:1,va10:1"}},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        cmStep* s = w.step("va.1." + std::to_string(i++), c.nodes);
        Accumulator* acc = place(s);
        ASSERT_NE(acc, nullptr);
        assign(s, acc);
        EXPECT_EQ(assigned(s), c.assigned);
        EXPECT_EQ(nodes(s), c.perNode);
        // The primary machine is the first in placement order, here va30.
        EXPECT_EQ(s->primaryMachine, s->run_mach[0]);
        EXPECT_EQ(s->virtuallyAssigned, 1);
        EXPECT_EQ(w.hard.verify_assigned_resources(s), 1);

        unassign(s);
        EXPECT_TRUE(assigned(s).empty());
        // Unassigning empties the Nodes but keeps them: the two-Node case expects two empty
        // strings.
        EXPECT_EQ(nodes(s), std::vector<std::string>(c.nodes.size(), ""));
        EXPECT_EQ(s->primaryMachine, nullptr);
        EXPECT_EQ(s->virtuallyAssigned, 0);
        // A second assignment after the first was taken out is the same.
        assign(s, acc);
        EXPECT_EQ(assigned(s), c.assigned);
        unassign(s);
        acc->rel_ref("test");
    }
}

// The placement is built by hand to force both Nodes onto one machine. The runlist index is the
// Node's index, and the task counts 1 and 2 tell the Nodes apart afterwards.
TEST_F(VirtualAssignment, TwoNodesOnOneMachineHoldItTwice) {
    cmStep* s = w.step("va.2.0", {NodeShape{1, 1, 1}, NodeShape{1, 1, 1}});
    cmMachine* m = w.machine("va-shared", 8, 5);
    m->setFlag(cmMachine::ON_SERVERPATH);
    auto* acc = new Accumulator(2);
    acc->get_ref("test");
    for (int n = 0; n < 2; ++n) {
        auto* a = new Machine_Allocation;
        a->get_ref("test");
        a->machine = m;
        a->num_tasks = n + 1;
        acc->runlist[n]->insert_last(a);
    }
    assign(s, acc);
    EXPECT_EQ(assigned(s), (std::vector<std::string>{"va-shared", "va-shared"}));
    EXPECT_EQ(nodes(s), (std::vector<std::string>{"va-shared:1", "va-shared:2"}));
    unassign(s);
    EXPECT_TRUE(assigned(s).empty());
    acc->rel_ref("test");
}

// The removal has to cope with a step that has no machines, no Node entries and no partition.
TEST_F(VirtualAssignment, UnassigningAStepNeverAssignedLeavesItEmpty) {
    cmStep* s = w.step("va.3.0");
    unassign(s);
    EXPECT_EQ(s->runMachCount, 0);
    EXPECT_EQ(s->node(0)->machineCount(), 0);
    EXPECT_EQ(s->ksPartition(), nullptr);
}

TEST_F(VirtualAssignment, AMachineOffTheServerPathFailsTheStartCheck) {
    cmStep* s = w.step("va.4.0", {NodeShape{2, 2, 1}});
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr);
    assign(s, acc);
    ASSERT_EQ(w.hard.verify_assigned_resources(s), 1);
    // The second machine loses the flag, so a check that looked only at the primary machine would
    // miss it. The shape {2, 2, 1} makes sure that slot 1 exists.
    s->run_mach[1]->clearFlag(cmMachine::ON_SERVERPATH);
    EXPECT_EQ(w.hard.verify_assigned_resources(s), 0);
    s->run_mach[1]->setFlag(cmMachine::ON_SERVERPATH);
    unassign(s);
    acc->rel_ref("test");
}

TEST_F(VirtualAssignment, TheJobStartCheckReadsTheKeptPlacement) {
    cmStep* plain = w.step("va.5.0");
    EXPECT_EQ(w.hard.completeUsageDataForJobStart(plain), -1);
    Accumulator* acc = place(plain);
    ASSERT_NE(acc, nullptr);
    plain->setAccForJobStart(acc);
    EXPECT_EQ(w.hard.completeUsageDataForJobStart(plain), 0);
    // Taking the placement away brings back -1, so the result follows the kept pointer and not an
    // earlier success.
    plain->setAccForJobStart(nullptr);
    EXPECT_EQ(w.hard.completeUsageDataForJobStart(plain), -1);

    // A step that asks for an adapter the placement's machine lacks finds no
    // free one at its start.
    cmStep* adapters = w.step("va.5.1");
    // Reuses the placement made for the plain step, which gave 0 there. The adapter request alone
    // turns the result into -3.
    adapters->setAccForJobStart(acc);
    adapters->addAdapterReq(new AdapterReq);
    EXPECT_EQ(w.hard.completeUsageDataForJobStart(adapters), -3);
    adapters->setAccForJobStart(nullptr);
    acc->rel_ref("test");
}

}  // namespace
