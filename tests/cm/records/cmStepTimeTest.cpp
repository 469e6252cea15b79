// What a step answers about time and machines: end times that saturate
// instead of overflowing (and a step without a hard limit that never ends),
// the machines it uses or shares, its schedulability, the switches of its
// coscheduled set, its top-dog data and its node report.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/Accumulator.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/StepWorld.h"
#include "model/VirtualSpaces.h"
#include "thread/Clock.h"

using qwpeers::SimJob;
using qwpeers::SimNode;
using qwpeers::SimStep;
using steptest::Lines;
using steptest::StepWorld;

namespace {

constexpr int64_t kEnd = cmStep::END_OF_TIME;

// Signed overflow is undefined in C++, so the sum has to be limited before it is formed. INT64_MAX
// - 5 + 5 still fits and is exact, one more gives the end of time, and INT64_MIN + 1 - 2 stops at
// INT64_MIN. The end of time also absorbs a negative amount, although INT64_MAX - 100 would fit.
TEST(StepTimes, SaturatingAddition) {
    struct Case {
        int64_t a;
        int64_t b;
        int64_t sum;
    };
    const Case cases[] = {
        {1, 2, 3},
        {2147483647, 1, 2147483648LL},  // past 2038 the order still holds
        {INT64_MAX - 5, 5, INT64_MAX},
        {INT64_MAX - 5, 6, kEnd},
        {INT64_MAX, -100, kEnd},  // the end of time stays the end
        {100, kEnd, kEnd},
        {-5, 3, -2},
        {INT64_MIN + 1, -2, INT64_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
        EXPECT_EQ(cmStep::addTime(c.a, c.b), c.sum);
    }
}

// Two formulas, chosen by state. A running or idle step answers hard limit + allowance + 5, as
// 3600 + 120 + 5 = 3725. A preempted or resuming one answers what was left when it was preempted,
// expected end - preemption time + allowance + 5, as 1000 - 400 + 10 + 5 = 615. A hard limit of -1
// gives the end of time in both, and so does a sum or difference that overflows, as in the last
// row.
TEST(StepTimes, RemainingWallClock) {
    struct Case {
        int state;
        int64_t hardLimit;
        int64_t expectedEnd;
        int64_t preemptedAt;
        int allowance;
        int64_t remaining;
    };
    const Case cases[] = {
        {Step::RUNNING, 3600, 0, 0, 0, 3605},
        {Step::RUNNING, 3600, 0, 0, 120, 3725},
        {Step::STATE_IDLE, 60, 0, 0, 0, 65},
        {Step::RUNNING, -1, 0, 0, 0, kEnd},  // no hard limit: no end
        {Step::STATE_IDLE, -1, 0, 0, 120, kEnd},
        {Step::RUNNING, INT64_MAX - 2, 0, 0, 0, kEnd},
        {Step::PREEMPTED, 3600, 1000, 400, 0, 605},
        {Step::RESUME_PENDING, 3600, 1000, 400, 10, 615},
        {Step::PREEMPTED, -1, kEnd, 400, 0, kEnd},
        {Step::PREEMPTED, 3600, INT64_MAX - 1, -10, 0, kEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remaining);
        cmStep s;
        s.assignState(static_cast<Step::state_code>(c.state));
        s.stepVars().setWallClockLimits(c.hardLimit, -1);
        s.expected_end_time = c.expectedEnd;
        s.setPreemptionTime(c.preemptedAt);
        s.runTimeAllowance = c.allowance;
        EXPECT_EQ(s.expectedWallClockRemaining(), c.remaining);
    }
}

TEST(StepTimes, EndTimesAndRegions) {
    VirtualSpaces& spaces = virtual_spaces();
    // Moves the start of the virtual spaces to 1000, the moment from which willEndBy and
    // overlapsTimeRegion reckon a step that has not started. The limited step needs 95 + 5 = 100
    // seconds and so ends at 1100.
    spaces.reset(1000);
    cmStep limited;
    limited.assignState(Step::STATE_IDLE);
    limited.stepVars().setWallClockLimits(95, -1);  // needs 100 seconds
    cmStep unlimited;
    unlimited.assignState(Step::STATE_IDLE);

    // Here the start is the argument: 5000 + 100 = 5100. A start 50 seconds before INT64_MAX
    // saturates, and one just under the 32-bit limit passes it without wrapping.
    EXPECT_EQ(limited.expectedEndTime(5000), 5100);
    EXPECT_EQ(limited.expectedEndTime(INT64_MAX - 50), kEnd);
    EXPECT_EQ(limited.expectedEndTime(2147483600), 2147483700LL);
    EXPECT_EQ(unlimited.expectedEndTime(5000), kEnd);

    struct Case {
        int64_t t;
        bool ends;
    };
    // The bound is inclusive: an end at 1100 counts as ended by 1100 but not by 1099. A step
    // without a hard limit has not ended even by INT64_MAX.
    for (const Case& c : {Case{1099, false}, Case{1100, true}, Case{INT64_MAX, true}}) {
        EXPECT_EQ(limited.willEndBy(c.t), c.ends) << c.t;
        EXPECT_FALSE(unlimited.willEndBy(c.t)) << c.t;
    }

    struct Region {
        int64_t a;
        int64_t b;
        bool limitedOverlaps;
        bool unlimitedOverlaps;
    };
    // Step and region are half-open, so touching is no overlap: for a step from 1000 to 1100, a
    // region starting at 1100 or ending at 1000 is free, while 1099 or 1001 overlaps by one
    // second. The unlimited step overlaps every region here that ends after 1000.
    const Region regions[] = {
        {1100, 1200, false, true}, {1099, 1200, true, true},  {0, 1000, false, false},
        {0, 1001, true, true},     {5000, 6000, false, true},
    };
    for (const Region& r : regions) {
        SCOPED_TRACE(r.a);
        EXPECT_EQ(limited.overlapsTimeRegion(r.a, r.b), r.limitedOverlaps);
        EXPECT_EQ(unlimited.overlapsTimeRegion(r.a, r.b), r.unlimitedOverlaps);
    }
    // The spaces are shared by the whole process, so the start of 1000 must not reach the tests
    // that run later.
    spaces.reset(0);
}

TEST(StepTimes, AdjustedEndTimesSaturate) {
    cmStep s;
    s.expected_end_time = 1000;
    s.adj_expected_end_time(500);
    EXPECT_EQ(s.expected_end_time, 1500);
    s.adj_expected_end_time(-200);
    EXPECT_EQ(s.expected_end_time, 1300);
    // 1300 + INT64_MAX would overflow and becomes the end of time. From then on the field is stuck
    // there: taking 100 off changes nothing, since a step that never ends does not end a little
    // earlier.
    s.adj_expected_end_time(INT64_MAX);
    EXPECT_EQ(s.expected_end_time, kEnd);
    s.adj_expected_end_time(-100);
    EXPECT_EQ(s.expected_end_time, kEnd);
    s.soft_limit_end_time = INT64_MAX - 1;
    s.adj_soft_limit_end_time(10);
    EXPECT_EQ(s.soft_limit_end_time, kEnd);
}

// Used time is the hard limit less what remains until the expected end: 1000 - (5600 - 5000) =
// 400. Time stops counting at the change of mode, 1000 - (5600 - 4800) = 200, or at the
// preemption, 1000 - (5600 - 4700) = 100. Without a hard limit it is the time since dispatch, 5000
// - 4100 = 900. Idle and completed steps have used 0.
TEST(StepTimes, WallClockUsed) {
    Clock::ManualScope clock(5000000);  // 5000 seconds
    struct Case {
        int state;
        int64_t hard;
        int64_t end;
        int mode;
        int64_t modeTime;
        int64_t preemptedAt;
        int64_t dispatch;
        int64_t used;
    };
    const Case cases[] = {
        {Step::RUNNING, 1000, 5600, 0, 0, 0, 0, 400},
        {Step::RUNNING, 1000, 5600, 1, 4800, 0, 0, 200},
        {Step::PREEMPTED, 1000, 5600, 0, 0, 4700, 0, 100},
        {Step::RUNNING, -1, kEnd, 0, 0, 0, 4100, 900},
        {Step::STATE_IDLE, 1000, 5600, 0, 0, 0, 0, 0},
        {Step::COMPLETED, 1000, 5600, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.used);
        cmStep s;
        s.assignState(static_cast<Step::state_code>(c.state));
        s.stepVars().setWallClockLimits(c.hard, -1);
        s.expected_end_time = c.end;
        s.setMode(c.mode, c.modeTime);
        s.setPreemptionTime(c.preemptedAt);
        s.setDispatchTime(c.dispatch);
        // A value that no case expects, so the rows wanting 0 prove that the update writes the 0
        // and does not merely leave the field alone.
        s.setWallClockUsed(-7);
        s.updateWallClockUsed();
        EXPECT_EQ(s.wallClockUsed(), c.used);
    }
}

class StepMachines : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(world.ok()) << world.error();
        for (const char* name : {"sm-n1", "sm-n2", "sm-n3", "sm-n4"})
            machines.push_back(dynamic_cast<cmMachine*>(Machine::get_machine(name)));
        for (cmMachine* m : machines) ASSERT_NE(m, nullptr);
    }
    // Gives back the reference that came with each machine. It runs even when an ASSERT stopped
    // SetUp, so the list may hold a null or be empty.
    void TearDown() override {
        for (cmMachine* m : machines)
            if (m) m->rel_ref("test");
    }
    // A step on the machines of the given indexes, one node per group.
    void place(cmStep& s, const std::vector<std::vector<int>>& nodes) {
        // Each inner list becomes one Node, so {{0, 1}, {2}} is a step with two Nodes, the first
        // on two machines. The Nodes are handed to the step and not freed here.
        for (const auto& group : nodes) {
            auto* n = new Node;
            for (int i : group) n->addMachine(machines[static_cast<size_t>(i)], 1);
            s.addNode(n);
        }
    }
    StepWorld world;
    std::vector<cmMachine*> machines;
};

TEST_F(StepMachines, UsesAndSharesMachines) {
    // Only sm-n3 is common to a and b, in the second Node of both, so the search must go past the
    // first Nodes. a and c have no machine in common.
    cmStep a, b, c;
    place(a, {{0, 1}, {2}});
    place(b, {{3}, {2}});
    place(c, {{3}});
    EXPECT_TRUE(a.usesMachine(machines[2]));
    EXPECT_FALSE(a.usesMachine(machines[3]));
    // The cast picks the overload for a single machine; the method also takes a list of names and
    // an index. A null machine, like a null step below, answers false.
    EXPECT_FALSE(a.usesMachine(static_cast<cmMachine*>(nullptr)));
    EXPECT_TRUE(a.sharesMachinesWithStep(&b));
    EXPECT_TRUE(b.sharesMachinesWithStep(&a));
    EXPECT_FALSE(a.sharesMachinesWithStep(&c));
    EXPECT_FALSE(a.sharesMachinesWithStep(nullptr));

    Vector<string> names;
    names.insert("sm-unknown");
    names.insert("sm-n4");
    Lines log(1);
    EXPECT_FALSE(a.usesMachine(names));
    EXPECT_TRUE(b.usesMachine(names));
    // An unknown name is logged and passed over, and the search goes on to sm-n4, which b uses.
    // Two questions were asked with the same list, hence two lines.
    EXPECT_EQ(log.count("Machine sm-unknown was not found."), 2);

    BTreeManager<cmMachine, cmMachine> index(machine_prio_compare, "test index");
    index.enqueue(machines[1], nullptr);
    EXPECT_TRUE(a.usesMachine(index));
    EXPECT_FALSE(c.usesMachine(index));
    // Taken out before the index goes out of scope, as the machine itself lives on.
    index.dequeue(machines[1]);

    // The Nodes stay and only their machines go, so node(0) and node(1) can still be asked. With
    // no machines left, a shares none with b, though b is unchanged.
    a.removeMachines();
    EXPECT_EQ(a.node(0)->machineCount(), 0);
    EXPECT_EQ(a.node(1)->machineCount(), 0);
    EXPECT_FALSE(a.sharesMachinesWithStep(&b));
}

// The start-expression question over a placement: only the first count
// Nodes' runlists are asked, and the first marked machine answers 0.
TEST_F(StepMachines, AnyStartExprStepsAsksTheFirstNodesOfAPlacement) {
    auto* acc = new Accumulator(2);
    acc->get_ref("test");
    auto put = [&](int node, cmMachine* m) {
        auto* a = new Machine_Allocation;
        a->get_ref("test");
        a->machine = m;
        acc->runlist[static_cast<size_t>(node)]->insert_last(a);
    };
    // The placement: sm-n1 and sm-n2 on Node 0, sm-n3 on Node 1. Marking index 2 therefore matters
    // only when count reaches 2.
    put(0, machines[0]);
    put(0, machines[1]);
    put(1, machines[2]);
    cmStep s;
    // want is 1 when no machine asked is marked and 0 as soon as one is. With count 0 nothing is
    // asked, so the answer is 1 whatever the marks, and a count of 5 has to stop at the two Nodes
    // there are.
    struct Case {
        const char* what;
        std::vector<int> marked;
        int count;
        int want;
    } cases[] = {
        {"no Node asked", {0, 1, 2}, 0, 1},
        {"no machine marked", {}, 2, 1},
        {"the second machine of the first Node", {1}, 1, 0},
        {"a marked machine of a Node not asked", {2}, 1, 1},
        {"and asked", {2}, 2, 0},
        {"more Nodes than the placement has", {}, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The marks sit on the machine records and not on the placement, so those of the case
        // before must be cleared first.
        for (cmMachine* m : machines) m->start_expr_mark = 0;
        for (int i : c.marked) machines[static_cast<size_t>(i)]->start_expr_mark = 1;
        EXPECT_EQ(s.AnyStartExprSteps(acc, c.count), c.want);
    }
    EXPECT_EQ(s.AnyStartExprSteps(nullptr, 1), 1);
    for (cmMachine* m : machines) m->start_expr_mark = 0;
    acc->rel_ref("test");
}

TEST_F(StepMachines, NodeReport) {
    cmStep s;
    place(s, {{0, 1}});
    s.node(0)->setInstances(1, 2);
    s.node(0)->setInitiatorCount(3);
    string out = "head\n";
    s.format(out, string("  "));
    std::string text = out.str();
    // rfind with position 0 can match only at the start, so this tests that the report begins with
    // the text. The old "head" line is still there: format appends, and puts the given prefix
    // before each line.
    EXPECT_EQ(text.rfind("head\n  >>>>>>>>>> Node(0) <<<<<<<<<<\n  \tmaxInstances   = 2\n  "
                         "\tinitiatorCount = 3\n  \tmachineCount = 2\n",
                         0),
              0u)
        << text;
    // Looked up one by one, which leaves the order of the machine lines open.
    EXPECT_NE(text.find("  \tmachine = sm-n1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \tmachine = sm-n2\n"), std::string::npos) << text;
}

// Both conditions are needed: the state must be idle or preempted, and the starting mark must be
// 0. The mark alone rules out a step whose state would allow it.
TEST(StepSchedulable, StateAndStartingMark) {
    struct Case {
        int state;
        int starting;
        bool schedulable;
    };
    const Case cases[] = {
        {Step::STATE_IDLE, 0, true},  {Step::PREEMPTED, 0, true}, {Step::PREEMPTED, 1, false},
        {Step::STATE_IDLE, 1, false}, {Step::RUNNING, 0, false},  {Step::HOLD, 0, false},
    };
    for (const Case& c : cases) {
        cmStep s;
        s.assignState(static_cast<Step::state_code>(c.state));
        s.startingMark = c.starting;
        EXPECT_EQ(s.isSchedulable(), c.schedulable) << c.state << " " << c.starting;
    }
}

TEST(StepCoschedule, SwitchesReachTheUnfinishedCoscheduledSteps) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob spec;
    spec.scheddHost = "cosched-sd";
    spec.steps.clear();
    // Step 2 is completed, so the walk must pass over it and still reach step 3. Step 4, added
    // below, belongs to no coscheduled set.
    const int states[] = {Step::PREEMPTED, Step::STATE_IDLE, Step::COMPLETED, Step::PREEMPTED};
    for (int st : states) {
        SimStep s;
        s.varFlags = 16 | 0x20;
        s.state = st;
        spec.steps.push_back(s);
    }
    SimStep loner;  // not coscheduled
    spec.steps.push_back(loner);
    std::vector<cmJob*> jobs = world.admitted({spec});
    cmJob* job = jobs[0];

    UiLink<Step>* cur = nullptr;
    std::vector<Step*> walked;
    for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur))
        walked.push_back(s);
    EXPECT_EQ(walked, (std::vector<Step*>{StepWorld::step(job, 0), StepWorld::step(job, 1),
                                          StepWorld::step(job, 3)}));

    cmStep* first = StepWorld::step(job, 1);
    first->turnOnScheduleForNowOnCoscheduleStep();
    first->turnOnTryPreemptionOnCoscheduleStep();
    struct Expected {
        int step;
        char scheduleNow;
        char tryPreemption;
    };
    // Called on step 1, the first switch reaches the whole unfinished set, the caller included.
    // The second leaves out step 1, which is idle, and reaches the preempted steps 0 and 3. The
    // completed step and the loner keep 0 in both.
    for (const Expected& e : {Expected{0, 1, 1}, Expected{1, 1, 0}, Expected{2, 0, 0},
                              Expected{3, 1, 1}, Expected{4, 0, 0}}) {
        cmStep* s = StepWorld::step(job, e.step);
        EXPECT_EQ(s->scheduleNow, e.scheduleNow) << e.step;
        EXPECT_EQ(s->tryPreemption, e.tryPreemption) << e.step;
    }
    first->turnOffScheduleForNowOnCoscheduleStep();
    first->turnOffTryPreemptionOnCoscheduleStep();
    for (int i : {0, 1, 3}) {
        EXPECT_EQ(StepWorld::step(job, i)->scheduleNow, 0);
        EXPECT_EQ(StepWorld::step(job, i)->tryPreemption, 0);
    }

    // All finished: the walk gives none.
    for (int i : {0, 1, 3}) StepWorld::step(job, i)->assignState(Step::NOTRUN);
    // cur is the walk's cursor and still holds the place of the earlier walk, so it is cleared to
    // begin anew.
    cur = nullptr;
    EXPECT_EQ(job->getFirstCoscheduleStep(cur), nullptr);
}

TEST(StepCoschedule, PreemptedStepStartsOnceItsPreemptorNoLongerWaits) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob spec;
    spec.scheddHost = "pre-sd";
    spec.steps.clear();
    for (int i = 0; i < 2; ++i) {
        SimStep s;
        s.varFlags = 16 | 0x20;
        s.state = Step::PREEMPTED;
        spec.steps.push_back(s);
    }
    SimJob other;
    other.scheddHost = "pre-sd";
    other.number = 2;
    std::vector<cmJob*> jobs = world.admitted({spec, other});
    cmStep* victim = StepWorld::step(jobs[0], 0);
    cmStep* preemptor = StepWorld::step(jobs[1], 0);
    string key = preemptor->id();
    // The victim knows its preemptor only by id, so the preemptor must be in the daemon's index
    // for the question to find it.
    ASSERT_EQ(world.daemon().global_steppath.enqueue(preemptor, &key), 1);
    victim->setPreemptingStepId(preemptor->id());
    // The link is kept on both sides: the victim names its preemptor, and the preemptor lists the
    // victim. The victim waits only while both hold and the preemptor is still starting, and the
    // checks below undo one condition at a time.
    preemptor->preemptedSteps.insert(victim->id());
    preemptor->assignState(Step::STARTING);

    EXPECT_FALSE(victim->preemptedStepStartable());
    EXPECT_FALSE(victim->coscheduleStepStartable());
    preemptor->assignState(Step::COMPLETED);
    EXPECT_TRUE(victim->preemptedStepStartable());
    preemptor->assignState(Step::STARTING);
    preemptor->preemptedSteps.clear();
    EXPECT_TRUE(victim->coscheduleStepStartable());
    victim->setPreemptingStepId("pre-sd.99.0");  // gone
    // The old preemptor is starting and lists the victim again, but the victim now names another
    // id. An id that finds no step holds nothing back.
    preemptor->preemptedSteps.insert(victim->id());
    EXPECT_TRUE(victim->preemptedStepStartable());
    world.daemon().global_steppath.dequeue(&key);
}

TEST(StepTopDog, DataAndItsLogLines) {
    cmStep s;
    s.setId("td.1.0");
    TopDog d;
    d.startTime = 1000;
    d.flag = 1;
    {
        Lines log(0);  // the category off: nothing, and no lock read
        s.printTopDogData(&d);
        EXPECT_TRUE(log.all().empty());
    }
    Lines log(0x100000);
    s.printTopDogData(&d);
    EXPECT_EQ(log.count("TD: Step td.1.0 is a new top dog. Start time is "), 1);
    // The step keeps the pointer and does not copy the data, so d has to outlive its use here.
    // Until this call the step had no data, which is why the line before spoke of a new top dog.
    s.setTopDogData(&d);
    EXPECT_EQ(s.topDogFlag(), 1);
    EXPECT_EQ(s.topDog, &d);
    EXPECT_EQ(s.estimatedStartTime(), 1000);

    struct Case {
        int64_t start;
        const char* text;
    };
    const Case cases[] = {
        {1000, "remains a top dog, no change in start time."},
        {1300, "remains a top dog, start time increased by 300 seconds."},
        {700, "remains a top dog, start time decreased by 300 seconds."},
    };
    for (const Case& c : cases) {
        TopDog next;
        next.startTime = c.start;
        // Printing compares with the data the step holds and stores nothing, so each case is
        // measured against the same 1000: 1300 is 300 later and 700 is 300 earlier.
        s.printTopDogData(&next);
        EXPECT_EQ(log.count(c.text), 1) << c.text;
    }
    TopDog unflagged;
    unflagged.startTime = 2000;
    // Without its flag the data is not kept as top-dog data and the pointer becomes null, but its
    // start time, 2000, is still taken as the estimate.
    s.setTopDogData(&unflagged);
    EXPECT_EQ(s.topDog, nullptr);
    EXPECT_EQ(s.estimatedStartTime(), 2000);
    s.clearTopDogData();
    EXPECT_EQ(s.topDogFlag(), 0);
    EXPECT_EQ(s.estimatedStartTime(), 0);
}

TEST(StepTransform, SameShapeKeepsTheMachineMaps) {
    cmStep s;
    s.addNode(new Node);
    s.addNode(new Node);
    s.nodeMachineMaps.insert(new BitVector(8));
    s.nodeMachineMaps.insert(new BitVector(8));
    // An arbitrary mark: two Nodes and two maps agree in number, so transformStep must leave both
    // the maps and this time as they are.
    s.vectorMapTime = 77;
    s.transformStep();
    EXPECT_NE(s.nodeMachineMaps[0], nullptr);
    EXPECT_NE(s.nodeMachineMaps[1], nullptr);
    EXPECT_EQ(s.vectorMapTime, 77);
}

}  // namespace
