// The step's eligibility map over a small cluster: the reason each machine
// is refused for and the explanation the user reads, the bits of the usable
// machines, the width of the vectors, and which machines a later build
// examines again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/support/MachineTestSupport.h"
#include "cm/support/PlaceWorld.h"
#include "model/Node.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/StepVars.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

class EligibilityMap : public ::testing::Test {
  protected:
    // machine_number is the index into both the bit vectors and max_machine_tasks, so bit and
    // entry look at the same machine.
    bool bit(cmStep* s, int node, cmMachine* m) {
        return s->nodeMachineMaps[node]->test(m->machine_number);
    }
    // Above 0 the entry is the number of tasks the machine can take, below 0 the code of the
    // reason it is refused for; 0 is a machine passed over without a reason.
    int entry(cmStep* s, cmMachine* m) { return s->max_machine_tasks[m->machine_number]; }
    PlaceWorld w;
};

TEST_F(EligibilityMap, EachMachineGetsItsReasonAndTheUserReadsThem) {
    struct Machine {
        const char* name;
        int starters;
        const char* cls;
        int expected;
    };
    // Each machine but the two usable ones fails one check: -1 the class, -3 consumable resources,
    // -4 the task limit, -5 initiators, -9 requirements. noinit differs from the noclass pair in
    // having the class short, but with 0 initiators.
    const std::vector<Machine> table = {
        {"ok1", 4, "short", 4},       {"noclass1", 4, "long", -1}, {"consum", 4, "short", -3},
        {"maxtasks", 4, "short", -4}, {"noinit", 0, "short", -5},  {"noclass2", 4, "long", -1},
        {"req", 4, "short", -9},      {"ok2", 2, "short", 2},
    };
    std::vector<cmMachine*> ms;
    for (const Machine& t : table) ms.push_back(w.machine(t.name, t.starters, 0, t.cls));
    // Every machine starts with 1000, enough for the 100 the step asks, so only consum, cut to 10
    // below, fails on memory. ms keeps the table's order: ms[2] is consum and ms[3] maxtasks.
    for (cmMachine* m : ms) {
        m->resources().append(new QwResource("ConsumableMemory", 1000));
    }
    ms[2]->resources().find("ConsumableMemory")->initial(10);
    ms[3]->runpolicy()->set_max_tasks_per_machine(0);
    cmStep* s = w.step("s.1.0", {NodeShape{1, 1, 1, "", {{"ConsumableMemory", 100}}}});
    s->node(0)->setRequirements("Machine != \"req\"");

    w.hard.do_create_vector_map(s);
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(entry(s, ms[i]), table[i].expected);
        EXPECT_EQ(bit(s, 0, ms[i]), table[i].expected > 0);
    }
    EXPECT_EQ(s->usableMachineCount, 2);
    // Only the first machine without the class is named, while the summary counts both. The last
    // line adds up the usable entries, 4 + 2 = 6.
    EXPECT_STREQ(s->staticReasons.c_str(),
                 "Minimum initiators needed: 1 per machine, 1 total.\n"
                 "Machine noclass1 does not support job class short.\n"
                 "Machine consum does not have enough consumable resources.\n"
                 "Machine maxtasks cannot be used: MAX_STARTERS value is not large enough.\n"
                 "Machine noinit cannot be used: not enough class initiators in job class short.\n"
                 "Machine req cannot be used: REQUIREMENTS not met.\n"
                 "2 machines do not support job class short.\n"
                 "1 machine does not have enough consumable resources.\n"
                 "1 machine cannot be used: MAX_STARTERS value is not large enough.\n"
                 "1 machine does not have enough initiators for class short.\n"
                 "1 machine cannot be used: REQUIREMENTS not met.\n"
                 "2 machines can run at least 1 tasks per machine, 6 tasks total.\n");
    EXPECT_GT(s->vectorMapTime, 0);
}

TEST_F(EligibilityMap, UndeterminableRequirementsExamineEveryMachineNextTime) {
    cmMachine* m = w.machine("m1");
    cmStep* s = w.step("s.1.0");
    s->node(0)->setRequirements("NoSuchVariable == 1");
    w.hard.do_create_vector_map(s);
    // -8 is kept apart from -9: the expression could not be evaluated, which is not the same as
    // being false. The time of 0 is what makes the next build examine every machine.
    EXPECT_EQ(entry(s, m), -8);
    EXPECT_EQ(s->vectorMapTime, 0);
    EXPECT_NE(
        s->staticReasons.find("Machine m1 cannot be used: REQUIREMENTS cannot be determined.\n"
                              "1 machine cannot be used: REQUIREMENTS cannot be evaluated.\n"
                              "No machine can be used to run this job step.\n"),
        -1);
}

TEST_F(EligibilityMap, VectorsGrowInStepsOf32AboveTheMachineCount) {
    struct Case {
        int machines;
        int bits;
    };
    // The width is (machines / 32 + 1) * 32, so it stays above the count even on a multiple of 32:
    // 31 machines give 32 bits, but 32 give 64 and 64 give 96.
    for (const Case& c : std::vector<Case>{{1, 32}, {31, 32}, {32, 64}, {33, 64}, {64, 96}}) {
        PlaceWorld world;
        for (int i = 0; i < c.machines; ++i) world.machine("m" + std::to_string(i));
        cmStep* s = world.step("s.1.0");
        world.hard.do_create_vector_map(s);
        EXPECT_EQ(world.hard.NumberOfBits, c.bits) << c.machines;
        EXPECT_EQ(s->nodeMachineMaps[0]->size(), c.bits);
        EXPECT_EQ(s->nodeMachineMaps[0]->count(), c.machines);
    }
}

TEST_F(EligibilityMap, OnlyChangedMachinesAreExaminedAgain) {
    cmMachine* a = w.machine("a", 4);
    cmMachine* b = w.machine("b", 4);
    cmStep* s = w.step("s.1.0");
    w.hard.do_create_vector_map(s);
    ASSERT_EQ(entry(s, a), 4);
    w.tick();
    // Changed without telling the scheduler: the cached result stands.
    a->runclasses.locate_value(w.cls("short")->name)->max = 2;
    // The new limits, 2 and 3, differ from each other and from the cached 4, so each entry below
    // shows whether its machine was examined again.
    b->runclasses.locate_value(w.cls("short")->name)->max = 3;
    w.hard.do_create_vector_map(s);
    EXPECT_EQ(entry(s, a), 4);
    EXPECT_EQ(entry(s, b), 4);
    // Told: only that machine is examined again.
    w.tick();
    w.hard.inform_changes(a);
    w.hard.do_create_vector_map(s);
    EXPECT_EQ(entry(s, a), 2);
    // b still shows 4 although its limit is 3 by now, because only a was reported.
    EXPECT_EQ(entry(s, b), 4);
    EXPECT_TRUE(bit(s, 0, a));
    // A forced rebuild examines every machine and is then reset.
    s->vectorMapStale = 1;
    w.hard.do_create_vector_map(s);
    EXPECT_EQ(entry(s, b), 3);
    EXPECT_EQ(s->vectorMapStale, 0);
}

TEST_F(EligibilityMap, NarrowerVectorsExamineEveryMachineSoCachedMachinesKeepTheirBits) {
    std::vector<cmMachine*> first = {w.machine("a"), w.machine("b")};
    cmStep* s = w.step("s.1.0");
    w.hard.do_create_vector_map(s);
    ASSERT_EQ(w.hard.NumberOfBits, 32);
    w.tick();
    // 2 + 31 = 33 machines, so the vectors go from 32 to 64 bits. Nothing is reported about a and
    // b: were only the new machines examined, those two would keep their entries but have no bits
    // in the new vectors.
    for (int i = 0; i < 31; ++i) w.machine("n" + std::to_string(i));
    w.hard.do_create_vector_map(s);
    EXPECT_EQ(w.hard.NumberOfBits, 64);
    for (cmMachine* m : first) {
        EXPECT_GT(entry(s, m), 0);
        EXPECT_TRUE(bit(s, 0, m)) << m->name().c_str();
    }
    EXPECT_EQ(s->usableMachineCount, 33);
    EXPECT_EQ(s->nodeMachineMaps[0]->count(), 33);
}

TEST_F(EligibilityMap, MultiNodeStepsKeepTheBitsOfTheNodesAMachineServes) {
    cmMachine* small = w.machine("small", 8);
    cmMachine* big = w.machine("big", 8);
    cmMachine* tiny = w.machine("tiny", 8);
    // Each machine has 8 initiators, so the task limits decide: 2 is enough for the last Node
    // only, 1 for neither.
    small->runpolicy()->set_max_tasks_per_machine(2);
    tiny->runpolicy()->set_max_tasks_per_machine(1);
    // The first Node needs 4 tasks per instance, the last 2.
    cmStep* s = w.step("s.1.0", {NodeShape{1, 1, 4}, NodeShape{1, 1, 2}});
    w.hard.do_create_vector_map(s);
    // Failing only an earlier Node records no reason.
    EXPECT_FALSE(bit(s, 0, small));
    EXPECT_TRUE(bit(s, 1, small));
    // The entry follows the last Node, so small counts 2 tasks although its bit for the first Node
    // is clear.
    EXPECT_EQ(entry(s, small), 2);
    EXPECT_TRUE(bit(s, 0, big));
    EXPECT_TRUE(bit(s, 1, big));
    EXPECT_EQ(entry(s, big), 8);
    // Failing the last Node is the machine's reason, and it serves none.
    EXPECT_EQ(entry(s, tiny), -4);
    EXPECT_FALSE(bit(s, 0, tiny));
    EXPECT_FALSE(bit(s, 1, tiny));
}

TEST_F(EligibilityMap, HostListNamingOtherMachinesLeavesZeroAndNoReason) {
    cmMachine* m = w.machine("m1");
    cmStep* s = w.step("s.1.0");
    s->stepVars().hostList().insert(string("elsewhere"));
    w.hard.do_create_vector_map(s);
    // A machine outside the host list is passed over, not refused, hence 0 and no negative code.
    // The -1 below is find's answer for text that is not there.
    EXPECT_EQ(entry(s, m), 0);
    EXPECT_FALSE(bit(s, 0, m));
    EXPECT_EQ(s->staticReasons.find("Machine m1"), -1);
}

TEST_F(EligibilityMap, NoJobsAllowedMeansNoMapAndTheStepIsTold) {
    cmMachine* m = w.machine("m1");
    // With no jobs allowed in the class, the machine is unusable despite its initiators, and the
    // explanation goes to the step's messages.
    w.cls("short")->maxjobs = 0;
    cmStep* s = w.step("s.1.0");
    w.hard.do_create_vector_map(s);
    EXPECT_EQ(s->usableMachineCount, 0);
    EXPECT_FALSE(bit(s, 0, m));
    EXPECT_NE(s->getMessages().find("The total resources in the cluster is not enough to run this "
                                    "step.\n"),
              -1);
}

TEST_F(EligibilityMap, GroupMembersTakeTheExaminedResultButTheirOwnRequirements) {
    std::vector<cmMachine*> ms = {w.machine("g1"), w.machine("g2"), w.machine("g3")};
    for (cmMachine* m : ms) w.hard.groupMachine(m);
    ASSERT_NE(ms[0]->getMachineGroup(), nullptr);
    ASSERT_EQ(ms[0]->getMachineGroup(), ms[2]->getMachineGroup());
    cmStep* s = w.step("s.1.0");
    s->node(0)->setRequirements("Machine != \"g2\"");
    machtest::Capture log(0x20000);
    w.hard.do_create_vector_map(s);
    // One member is examined and its result handed to the other two, hence 2 lines. REQUIREMENTS
    // are still tested for each member, so g2 gets -9 while g3 keeps the shared 4.
    EXPECT_EQ(log.count("broadcast map result to machine"), 2);
    EXPECT_EQ(entry(s, ms[0]), 4);
    EXPECT_EQ(entry(s, ms[1]), -9);
    EXPECT_EQ(entry(s, ms[2]), 4);
    EXPECT_FALSE(bit(s, 0, ms[1]));
    EXPECT_TRUE(bit(s, 0, ms[2]));
}

TEST_F(EligibilityMap, GroupMembersShareTheResultAlikeWhetherTheWalkIsTracedOrNot) {
    // Without REQUIREMENTS an untraced walk hands the result to the members
    // under the group's lock alone; a traced one holds each member.
    std::vector<cmMachine*> ms = {w.machine("g1"), w.machine("g2"), w.machine("g3"),
                                  w.machine("n1", 0), w.machine("n2", 0)};
    for (cmMachine* m : ms) w.hard.groupMachine(m);
    cmMachineGroup* group = ms[1]->getMachineGroup();
    ASSERT_NE(group, nullptr);
    group->lock().p();
    group->setPending(ms[1]);  // examined on its own, not given the result
    group->lock().v();
    // From here g2 differs from its group, so a result wrongly shared with it would show as 4
    // instead of -4.
    ms[1]->runpolicy()->set_max_tasks_per_machine(0);
    // Built before the capture exists, so this walk is untraced. The traced walk needs a step of
    // its own, since a second build of this one would reuse its cached results.
    cmStep* quiet = w.step("q.1.0");
    w.hard.do_create_vector_map(quiet);
    cmStep* traced = w.step("t.1.0");
    {
        machtest::Capture log(0x20000);
        w.hard.do_create_vector_map(traced);
        // Proves that the capture did put the walk on the traced path; otherwise two untraced
        // walks would be compared.
        EXPECT_GT(log.count("broadcast map result to machine"), 0);
    }
    for (cmMachine* m : ms) {
        SCOPED_TRACE(m->name().c_str());
        EXPECT_EQ(entry(quiet, m), entry(traced, m));
        EXPECT_EQ(bit(quiet, 0, m), bit(traced, 0, m));
    }
    // Equal results could be equally wrong, so the values are checked too: 4 for a member that
    // shares the result, -4 for the pending one.
    EXPECT_EQ(entry(quiet, ms[2]), 4);
    EXPECT_EQ(entry(quiet, ms[1]), -4);
    EXPECT_EQ(quiet->usableMachineCount, traced->usableMachineCount);
    EXPECT_STREQ(quiet->staticReasons.c_str(), traced->staticReasons.c_str());
}

}  // namespace
