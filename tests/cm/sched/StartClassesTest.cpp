// START_CLASS: the limits a rule set gives a class, and the backfill
// scheduler's check of a step against the rules of its class and the
// cluster's "allclasses" rules on one machine and on all machines of its
// nodes, with and without the pending requirement; the base scheduler sets
// no such constraint.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/sched/Scheduler.h"
#include "cm/sched/StartClasses.h"
#include "cm/support/ClassRecFixture.h"
#include "cm/support/QueueWorld.h"
#include "model/Node.h"
#include "model/VirtualSpaces.h"

namespace {

// Joins the reasons recorded since the last call into one string and empties the shared static
// list, so that a later check is judged by its own reasons alone.
std::string takeReasons() {
    std::string out;
    for (const string& r : SchedulingReasons::reasons) out += r.c_str();
    SchedulingReasons::reasons.clear();
    return out;
}

// Fixture with a small class configuration and a backfill scheduler. Tests load machines through
// running(), build a step with step(), then ask sched() for its answer and read the reasons with
// takeReasons().
class StartClassRules : public cutest::RecordsTest {
  protected:
    // Three rule sets matter here. "short" allows 4 tasks over all classes on a machine, with
    // "stage" left out of that sum; "long" limits short to 2 and long to 3; the "allclasses"
    // stanza holds the cluster's rules, other at 1 and short at 5. "stage" and "other" have no
    // rules of their own, so a step of either meets only the cluster's.
    std::string configText() const override {
        return "short: type = class\nstart_class = allclasses(4) !stage\n"
               "long: type = class\nstart_class = short(2), long(3)\n"
               "stage: type = class\n"
               "other: type = class\n"
               "allclasses: type = class\nstart_class = other(1), short(5)\n"
               "default: type = class\n"
               "default: type = user\ndefault: type = group\n";
    }
    // The base set-up goes first because the lines after it use the daemon. The reasons list is
    // static and outlives a test, so it is emptied here as well as in TearDown.
    void SetUp() override {
        cutest::RecordsTest::SetUp();
        virtual_spaces().reset();
        daemon->scheduler = Scheduler::create(Scheduler::BACKFILL);
        SchedulingReasons::reasons.clear();
    }
    void TearDown() override {
        SchedulingReasons::reasons.clear();
        // The references are dropped while the base fixture's records are still up, so this loop
        // must stay ahead of the base TearDown.
        for (cmMachine* m : machines_) m->rel_ref("test");
        machines_.clear();
        cutest::RecordsTest::TearDown();
    }
    cmMachine* machine() {
        auto* m =
            dynamic_cast<cmMachine*>(Machine::get_machine(queuetest::uniqueName("sc").c_str()));
        machines_.push_back(m);
        return m;
    }
    // tasks of the class running on the machine (in V0 and really).
    void running(cmMachine* m, const char* cls, int tasks) {
        RunClassRec* rc = m->get_runclass(classOf(cls));
        // Both amounts rise together, which keeps the machine's total equal to the sum of its
        // class counts: 2 long and 5 stage tasks give a total of 7.
        rc->count.increaseReal(tasks);
        m->initiator_usage.increaseReal(tasks);
    }
    cmStep* step(const char* cls, const std::vector<cmMachine*>& on) {
        // The counter gives each step of a test its own id: sc.1.0, then sc.2.0.
        cmStep* s = stepOf(("sc." + std::to_string(++n_) + ".0").c_str(), "u", "g", cls);
        auto* node = new Node;
        for (cmMachine* m : on) node->addMachine(m, 1);
        s->addNode(node);
        return s;
    }
    // Reads the daemon's pointer at each call, so a test may replace the scheduler midway.
    Scheduler& sched() { return *daemon->scheduler; }

    std::vector<cmMachine*> machines_;
    int n_ = 0;
};

// INT_MAX stands for "no limit", and the result tells whether the rule set limits the class at
// all. Both outputs start at 0 to show that they are written even when the answer is false.
TEST_F(StartClassRules, TheRuleSetGivesTheAllClassesAndTheOwnLimit) {
    int all = 0, own = 0;
    EXPECT_FALSE(sched().getStartClassConstraints(nullptr, classOf("short"), all, own));
    EXPECT_EQ(all, INT_MAX);
    EXPECT_EQ(own, INT_MAX);
    StartClassRec* longRules = classOf("long")->start_class;
    ASSERT_NE(longRules, nullptr);
    EXPECT_TRUE(sched().getStartClassConstraints(longRules, classOf("long"), all, own));
    EXPECT_EQ(all, INT_MAX);
    EXPECT_EQ(own, 3);
    EXPECT_TRUE(sched().getStartClassConstraints(longRules, classOf("short"), all, own));
    EXPECT_EQ(own, 2);
    // The rules of "long" name neither "other" nor "allclasses", so nothing applies to it.
    EXPECT_FALSE(sched().getStartClassConstraints(longRules, classOf("other"), all, own));
    StartClassRec* shortRules = classOf("short")->start_class;
    ASSERT_NE(shortRules, nullptr);
    // "other" is not named in these rules, yet the allclasses limit of 4 covers it, which is
    // enough for true.
    EXPECT_TRUE(sched().getStartClassConstraints(shortRules, classOf("other"), all, own));
    EXPECT_EQ(all, 4);
    EXPECT_EQ(own, INT_MAX);
}

// One machine's load and the answer expected for a step of stepClass: 0 when it may start, -1 when
// a rule refuses it.
struct MachineCase {
    const char* name;
    const char* stepClass;
    std::vector<std::pair<const char*, int>> tasks;  // running per class
    std::vector<std::pair<const char*, int>> req;    // pending requirement per class
    // Raised on the machine's total only, not on a class count, so it bears on the allclasses
    // limit and not on a named class.
    int machineReq;                                  // the machine's pending tasks
    bool include;
    int expect;
    const char* reason;  // "" none
};

class StartClassOnMachine : public StartClassRules,
                            public ::testing::WithParamInterface<MachineCase> {};

TEST_P(StartClassOnMachine, TheRulesDecide) {
    const MachineCase& c = GetParam();
    cmMachine* m = machine();
    for (auto& [cls, n] : c.tasks) running(m, cls, n);
    for (auto& [cls, n] : c.req) m->get_runclass(classOf(cls))->count.increaseRequirement(n);
    m->initiator_usage.increaseRequirement(c.machineReq);
    cmStep* s = step(c.stepClass, {m});
    EXPECT_EQ(sched().checkStartClass(s, m, c.include), c.expect);
    std::string why = takeReasons();
    // An empty reason is a check too: a step that passes must leave the list empty.
    if (*c.reason)
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    else
        EXPECT_EQ(why, "");
}

// A rule refuses once running tasks, plus the requirement if it is included, reach the limit. For
// "short" with its limit of 4, 3 long tasks pass, 4 are refused, and 3 with a requirement of 1 are
// refused only when the flag is set. With 2 long and 5 stage tasks only the 2 count, so the step
// passes. One running "other" task stops a "stage" step through the cluster's rule, but not a step
// of class "other" itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartClassOnMachine,
    ::testing::Values(
        MachineCase{"AllClassesBelow", "short", {{"long", 3}}, {}, 0, false, 0, ""},
        MachineCase{"AllClassesReached",
                    "short",
                    {{"long", 4}},
                    {},
                    0,
                    false,
                    -1,
                    "constraint of 4 for \"allclasses\". Total tasks running = 4, req = 0."},
        MachineCase{"AllClassesWithRequirement",
                    "short",
                    {{"long", 3}},
                    {},
                    1,
                    true,
                    -1,
                    "Total tasks running = 3, req = 1."},
        MachineCase{
            "RequirementIgnoredWithoutTheFlag", "short", {{"long", 3}}, {}, 1, false, 0, ""},
        MachineCase{
            "LeftOutClassNotCounted", "short", {{"long", 2}, {"stage", 5}}, {}, 0, false, 0, ""},
        MachineCase{"NamedClassBelow", "long", {{"short", 1}, {"long", 2}}, {}, 0, false, 0, ""},
        MachineCase{"NamedClassReached",
                    "long",
                    {{"short", 2}},
                    {},
                    0,
                    false,
                    -1,
                    "constraint of 2 for class short. Class short tasks running = 2, req = 0."},
        MachineCase{"NamedClassRequirement",
                    "long",
                    {{"long", 2}},
                    {{"long", 1}},
                    0,
                    true,
                    -1,
                    "constraint of 3 for class long. Class long tasks running = 2, req = 1."},
        MachineCase{"NamedClassWithoutRunClassNeverBlocks", "long", {}, {}, 0, false, 0, ""},
        // The cluster's rules, on classes other than the step's own.
        MachineCase{"ClusterRuleOnAnotherClass",
                    "stage",
                    {{"other", 1}},
                    {},
                    0,
                    false,
                    -1,
                    "START_CLASS[\"allclasses\"] constraint of 1 for class other. Class other "
                    "tasks running = 1, req = 0."},
        MachineCase{"ClusterRuleNotOnTheOwnClass", "other", {{"other", 1}}, {}, 0, false, 0, ""}),
    [](const ::testing::TestParamInfo<MachineCase>& i) { return std::string(i.param.name); });

// Four long tasks reach the allclasses limit of "short" on the middle machine alone. One refusing
// machine is enough to refuse the whole step, and the reason names that machine, not the free one
// after it.
TEST_F(StartClassRules, EveryMachineOfTheNodesIsCheckedInOrder) {
    cmMachine* free1 = machine();
    cmMachine* full = machine();
    cmMachine* free2 = machine();
    running(full, "long", 4);
    cmStep* ok = step("short", {free1, free2});
    EXPECT_EQ(sched().checkStartClass(ok, false), 0);
    cmStep* blocked = step("short", {free1, full, free2});
    EXPECT_EQ(sched().checkStartClass(blocked, false), -1);
    std::string why = takeReasons();
    EXPECT_NE(why.find(full->name().c_str()), std::string::npos);
    EXPECT_EQ(why.find(free2->name().c_str()), std::string::npos);
}

// Ten long tasks are far past the limit of 4 that would stop a "short" step under the backfill
// scheduler, so an answer of 0 shows that the rules are not applied at all.
TEST_F(StartClassRules, TheOtherSchedulersSetNoConstraint) {
    // The scheduler made in SetUp is deleted before its pointer is overwritten, or it would leak.
    delete daemon->scheduler;
    daemon->scheduler = Scheduler::create(Scheduler::HOLD_AND_DEFER);
    cmMachine* full = machine();
    running(full, "long", 10);
    cmStep* s = step("short", {full});
    // Both forms are tried: the one that goes through the step's nodes, and the one for a single
    // machine, there with the requirement included.
    EXPECT_EQ(sched().checkStartClass(s, false), 0);
    EXPECT_EQ(sched().checkStartClass(s, full, true), 0);
}

}  // namespace
