// A simulated schedd's jobs decoded and admitted: the steps are cmSteps of
// cmJobs, bound to their schedd, user, group, class and job records with the
// "default" stanzas as fallback, with settled states, task-geometry order,
// a bounded machine array and their first system priority.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/StepWorld.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"

using qwpeers::SimJob;
using qwpeers::SimNode;
using qwpeers::SimStep;
using steptest::Lines;
using steptest::StepWorld;

namespace {

// Sets only what these tests vary. The rest keeps the SimStep defaults, including the node list
// behind the expected capacity of 1 and the single node machine map.
SimStep stepOf(const char* name, const char* cls, const char* group) {
    SimStep s;
    s.name = name;
    s.className = cls;
    s.group = group;
    s.wallHard = 600;
    return s;
}

TEST(StepInitialize, StepsAreBoundToTheirRecordsWithDefaultFallback) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob first;
    first.scheddHost = "init-sd1";
    first.number = 1;
    first.owner = "alice";
    // Queued 50 before the daemon's start time, which makes QDate negative below.
    first.queueDate = world.daemon().start_time - 50;
    first.steps = {stepOf("a", "short", "chem"), stepOf("b", "unknownclass", "nogroup"),
                   stepOf("c", "short", "nogroup")};
    SimJob second;
    second.scheddHost = "init-sd2";
    second.number = 7;
    second.owner = "bob";  // no user stanza of his own
    second.steps = {stepOf("x", "short", "chem")};

    std::vector<cmJob*> jobs = world.admitted({first, second});
    ASSERT_EQ(jobs.size(), 2u);

    struct Expected {
        int job;
        int step;
        const char* user;
        const char* group;
        const char* cls;
        int userPrio;
        int groupPrio;
        int classPrio;
        const char* schedd;
        uint32_t sequenceOffset;
    };
    // The fallback replaces the priorities, not the names. No stanza exists for "unknownclass",
    // "nogroup" or "bob", so they get the default priorities 4, 2 and 1, yet their records keep
    // the names the step asked for.
    const Expected expected[] = {
        {0, 0, "alice", "chem", "short", 7, 3, 11, "init-sd1", 1},
        {0, 1, "alice", "nogroup", "unknownclass", 7, 2, 4, "init-sd1", 2},
        {0, 2, "alice", "nogroup", "short", 7, 2, 11, "init-sd1", 3},
        {1, 0, "bob", "chem", "short", 1, 3, 11, "init-sd2", 4},
    };
    // The sequence is checked relative to the first step, so the test does not depend on where the
    // counter starts. Numbering runs on across jobs: bob's only step gets offset 4, after alice's
    // three.
    uint32_t base = StepWorld::step(jobs[0], 0)->sequence - 1;
    for (const Expected& e : expected) {
        cmStep* s = StepWorld::step(jobs[static_cast<size_t>(e.job)], e.step);
        ASSERT_NE(s, nullptr);
        SCOPED_TRACE(s->id().c_str());
        ASSERT_NE(s->userRec, nullptr);
        EXPECT_STREQ(s->userRec->name, e.user);
        ASSERT_NE(s->groupRec, nullptr);
        EXPECT_STREQ(s->groupRec->name, e.group);
        ASSERT_NE(s->classRec, nullptr);
        EXPECT_STREQ(s->classRec->name, e.cls);
        EXPECT_NE(s->classUserRec, nullptr);
        EXPECT_NE(s->classGroupRec, nullptr);
        EXPECT_EQ(s->userPrio(), e.userPrio);
        EXPECT_EQ(s->groupPrio(), e.groupPrio);
        EXPECT_EQ(s->classPrio(), e.classPrio);
        ASSERT_NE(s->scheddMachine, nullptr);
        EXPECT_EQ(s->scheddMachine->name(), e.schedd);
        EXPECT_EQ(s->jobRec, jobs[static_cast<size_t>(e.job)]);
        EXPECT_EQ(s->sequence, base + e.sequenceOffset);
        EXPECT_EQ(s->queueState, -1);
        EXPECT_TRUE(s->cmFlags & cmStep::ACTIVE_IN_JOB);
        EXPECT_EQ(s->queueDate, s->job()->queueDate());
        EXPECT_EQ(s->queueTime, s->queueDate);
        // QDate is an offset from the daemon's start time, not a date: a job queued at start_time
        // - 50 has QDate -50.
        EXPECT_EQ(s->QDate, static_cast<int>(s->queueDate - world.daemon().start_time));
        EXPECT_EQ(s->runMachCapacity, 1);
        EXPECT_EQ(s->nodeMachineMaps.size(), 1);
    }
    EXPECT_EQ(StepWorld::step(jobs[0], 0)->QDate, -50);
    EXPECT_EQ(jobs[0]->liveSteps, 3);
    EXPECT_EQ(jobs[0]->activeSteps, 3);
    EXPECT_EQ(jobs[1]->activeSteps, 1);
    // The same user, group and class records are shared by their steps.
    EXPECT_EQ(StepWorld::step(jobs[0], 0)->userRec, StepWorld::step(jobs[0], 2)->userRec);
    // Class records are shared between jobs of different users as well.
    EXPECT_EQ(StepWorld::step(jobs[0], 0)->classRec, StepWorld::step(jobs[1], 0)->classRec);
    // The class-and-user record belongs to the pair: alice's two "short" steps share one, while
    // bob's "short" step has another although the class is the same.
    EXPECT_EQ(StepWorld::step(jobs[0], 0)->classUserRec, StepWorld::step(jobs[0], 2)->classUserRec);
    EXPECT_NE(StepWorld::step(jobs[0], 0)->classUserRec, StepWorld::step(jobs[1], 0)->classUserRec);
}

TEST(StepInitialize, ReportedStatesAreSettledWithTheirLogLines) {
    struct Case {
        int reported;
        int state;
        int previous;
        bool logged;
    };
    // States that cannot stand after a handover are moved to a settled one: 1 becomes 2, 4 and 5
    // become 3, 6 becomes 10 and 15 becomes 0. The reported state is then kept as the previous
    // one. The others stay as reported, with previous state 0 and no log line.
    const Case cases[] = {
        {0, 0, 0, false}, {1, 2, 1, true},   {2, 2, 0, false},   {3, 3, 0, false},
        {4, 3, 4, true},  {5, 3, 5, true},   {6, 10, 6, true},   {7, 7, 0, false},
        {8, 8, 0, false}, {15, 0, 15, true}, {20, 20, 0, false},
    };
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        SimJob job;
        job.scheddHost = "state-sd";
        job.number = ++number;
        SimStep s = stepOf("s", "short", "chem");
        s.state = c.reported;
        job.steps = {s};
        // The capture must be open before the admission, because the states are settled while the
        // job is taken in.
        Lines log(1);
        std::vector<cmJob*> jobs = world.admitted({job});
        cmStep* step = StepWorld::step(jobs[0], 0);
        EXPECT_EQ(step->state(), c.state);
        EXPECT_EQ(step->previousState(), c.previous);
        EXPECT_EQ(step->queryState(), c.state);
        EXPECT_EQ(log.count("state change") == 1, c.logged);
        if (c.logged) {
            // The line shows three states: the previous one before the change, the reported one
            // and the settled one. For a reported 4 that is Idle, then the name of 4, then the
            // name of 3, and afterwards previousState() is 4.
            std::string line = std::string("state change ") + "Idle(old)->" +
                               Step::stateName(c.reported) + "(cur)->" + Step::stateName(c.state) +
                               "(new)";
            EXPECT_EQ(log.count(line), 1) << line;
        }
    }
}

TEST(StepInitialize, TaskGeometryOrdersNodesByInitiators) {
    struct Case {
        std::vector<int> initiators;
        const char* geometry;
        std::vector<int> order;
    };
    // The order lists node indexes by falling number of initiators, and equal nodes keep their
    // original order. For {2,4,4,1} nodes 1 and 2 come first with 4 each, then node 0 with 2 and
    // node 3 with 1. Without a geometry text the order stays empty, even though the initiators
    // differ.
    const Case cases[] = {
        {{2, 4, 4, 1}, "{(0,1) (2,3,4,5) (6,7,8,9) (10)}", {1, 2, 0, 3}},
        {{3, 3, 3}, "{(0,1,2) (3,4,5) (6,7,8)}", {0, 1, 2}},
        {{0, 5}, "{() (0,1,2,3,4)}", {1, 0}},
        {{1}, "{(0)}", {0}},
        {{2, 4, 4, 1}, "", {}},
    };
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    int number = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.geometry);
        SimJob job;
        job.scheddHost = "tg-sd";
        job.number = ++number;
        SimStep s = stepOf("s", "short", "chem");
        s.taskGeometry = c.geometry;
        // The default node is dropped first, as it would shift the indexes that the expected order
        // refers to.
        s.nodes.clear();
        for (int n : c.initiators) s.nodes.push_back(SimNode{1, 1, n, n, {}, {}});
        job.steps = {s};
        cmStep* step = StepWorld::step(world.admitted({job})[0], 0);
        std::vector<int> got;
        for (int i = 0; i < step->tgOrdering.size(); ++i) got.push_back(step->tgOrdering[i]);
        EXPECT_EQ(got, c.order);
    }
}

// The array of assigned machines is sized by the peer's instance counts: a
// sum that no machine set can reach is refused, never allocated or wrapped.
TEST(StepInitialize, MachineArrayIsBoundedByTheInstanceSum) {
    struct Case {
        std::vector<int> maxInstances;
        int capacity;  // -1: no array
    };
    // The limit of 1 << 20 is inclusive: exactly that sum gets an array and one more is refused.
    // The last two rows guard against overflow. Twice INT_MAX is 4294967294, which in 32 bits
    // would come out as -2 and slip under a plain upper bound, so the sum must be bounded without
    // wrapping.
    const Case cases[] = {
        {{2, 3}, 5},
        {{1}, 1},
        {{1 << 20}, 1 << 20},
        {{(1 << 20) + 1}, -1},
        {{1 << 30, 1 << 30, 1 << 30}, -1},
        {{INT_MAX, INT_MAX}, -1},
    };
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    int number = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxInstances[0]);
        SimJob job;
        job.scheddHost = "rm-sd";
        job.number = ++number;
        SimStep s = stepOf("s", "short", "chem");
        s.nodes.clear();
        // Only the second field, the instance count, varies here. The geometry test above keeps it
        // at 1 and varies the two after it.
        for (int n : c.maxInstances) s.nodes.push_back(SimNode{1, n, 1, 1, {}, {}});
        job.steps = {s};
        Lines log(1);
        cmStep* step = StepWorld::step(world.admitted({job})[0], 0);
        if (c.capacity < 0) {
            // A refused array does not refuse the step: it is still admitted, with a null run_mach
            // and capacity 0. Code that walks the array has to go by the capacity.
            EXPECT_EQ(step->run_mach, nullptr);
            EXPECT_EQ(step->runMachCapacity, 0);
            EXPECT_EQ(log.count("Insufficient storage for run_mach array of"), 1);
        } else {
            EXPECT_NE(step->run_mach, nullptr);
            EXPECT_EQ(step->runMachCapacity, c.capacity);
        }
    }
}

TEST(StepInitialize, FlagsFollowDependencyAndScheduler) {
    struct Case {
        const char* globals;
        const char* dependency;
        bool dependent;
        bool justArrived;
    };
    // The two flags are independent. HAS_DEPENDENCY follows from a non-empty dependency text under
    // any scheduler type, while JUST_ARRIVED is set only for type 1 of the three tried, with or
    // without a dependency.
    const Case cases[] = {
        {"SCHEDULER_TYPE = 1", "a == 0", true, true},
        {"SCHEDULER_TYPE = 1", "", false, true},
        {"SCHEDULER_TYPE = 0", "a == 0", true, false},
        {"SCHEDULER_TYPE = 2", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.globals);
        // The scheduler type is part of the configuration a world is built with, so each case
        // needs a world of its own.
        StepWorld world(c.globals);
        ASSERT_TRUE(world.ok()) << world.error();
        SimJob job;
        job.scheddHost = "flag-sd";
        SimStep s = stepOf("s", "short", "chem");
        s.dependency = c.dependency;
        job.steps = {s};
        cmStep* step = StepWorld::step(world.admitted({job})[0], 0);
        EXPECT_EQ(step->hasFlag(Step::HAS_DEPENDENCY), c.dependent);
        EXPECT_EQ((step->cmFlags & cmStep::JUST_ARRIVED) != 0, c.justArrived);
    }
}

TEST(StepInitialize, UserAndGroupCountTheirSteps) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob job;
    job.scheddHost = "count-sd";
    job.owner = "carol";
    job.steps = {stepOf("a", "short", "countgroup"), stepOf("b", "short", "countgroup")};
    std::vector<cmJob*> jobs = world.admitted({job});
    cmStep* s = StepWorld::step(jobs[0], 0);
    // The totals count steps, not jobs: one job with two steps adds 2 to both its user and its
    // group.
    EXPECT_EQ(s->userRec->total_steps, 2);
    EXPECT_EQ(s->groupRec->total_steps, 2);
}

// A step that goes leaves its job's list, gives back its job and schedd
// references, and the job goes with its last step.
TEST(StepInitialize, DestroyedStepLeavesItsJob) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob spec;
    spec.scheddHost = "gone-sd";
    spec.steps = {stepOf("a", "short", "chem"), stepOf("b", "short", "chem")};
    // Receiving and admitting are separate calls here, unlike in the other tests, and the
    // reference count is read only after both, when the index holds the job too.
    std::vector<cmJob*> jobs = world.receive({spec});
    cmJob* job = jobs[0];
    world.admit(jobs);
    EXPECT_EQ(job->display_ref(), 4);  // the world, the index, two steps
    cmStep* b = StepWorld::step(job, 1);
    // b is gone after this call. The job can still be read, because the world, the index and step
    // a hold the 3 references that remain.
    b->rel_ref("StepWorld");  // the reference the step index would hold
    EXPECT_EQ(job->stepCount(), 1);
    EXPECT_EQ(job->display_ref(), 3);
}

}  // namespace

namespace {

TEST(StepClassQueues, GroupAndUserQueuesOfTheStep) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob job;
    job.scheddHost = "aux-sd";
    job.steps = {stepOf("a", "short", "chem")};
    cmStep* s = StepWorld::step(world.admitted({job})[0], 0);
    ASSERT_NE(s->classUserRec, nullptr);
    ASSERT_NE(s->classGroupRec, nullptr);
    // This enters the step in the group's queue only. The user's queue is filled by hand below,
    // because dequeue_usergroup insists on finding the step in both.
    s->enqueue_group();
    EXPECT_TRUE(s->classGroupRec->queued_queue.contains(s));
    EXPECT_FALSE(s->classUserRec->queued_queue.contains(s));
    s->classUserRec->queued_queue.enqueue(s, s);
    s->dequeue_usergroup();
    EXPECT_FALSE(s->classGroupRec->queued_queue.contains(s));
    EXPECT_FALSE(s->classUserRec->queued_queue.contains(s));

    s->classUserRec->not_queued_queue.enqueue(s, s);
    s->classGroupRec->not_queued_queue.enqueue(s, s);
    // Leaving the not-queued queues also clears the bits 0xe0 but must keep a user hold: 0xe0 |
    // USER_HOLD goes in and exactly USER_HOLD comes out.
    s->setFlag(0xe0 | Step::USER_HOLD);
    s->dequeue_usergroup_notqueued();
    EXPECT_FALSE(s->classUserRec->not_queued_queue.contains(s));
    EXPECT_FALSE(s->classGroupRec->not_queued_queue.contains(s));
    EXPECT_EQ(s->flags(), Step::USER_HOLD);
}

TEST(StepClassQueuesDeathTest, InconsistentQueuesAreFatal) {
    // The threadsafe style runs each death statement in a freshly started process instead of only
    // forking this one, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    steptest::DyingWorldsDir dying;
    // Each statement builds its own world and passes it in, so the world that dies belongs to the
    // child process and the parent is left untouched.
    auto admittedStep = [](StepWorld& world) {
        SimJob job;
        job.scheddHost = "auxdeath-sd";
        job.steps = {stepOf("a", "short", "chem")};
        return StepWorld::step(world.admitted({job})[0], 0);
    };
    // Queueing twice is treated as a broken invariant, not as a harmless repeat.
    EXPECT_DEATH(
        {
            StepWorld world;
            cmStep* s = admittedStep(world);
            s->enqueue_group();
            s->enqueue_group();
        },
        "Step auxdeath-sd.1.0 already in group class queue.");
    // A newly admitted step is in neither queue. The message names the user queue, so that one is
    // checked first.
    EXPECT_DEATH(
        {
            StepWorld world;
            admittedStep(world)->dequeue_usergroup();
        },
        "Step auxdeath-sd.1.0 not in user class queue.");
    // The step is put in the user's queue so that the first check passes and the missing group
    // entry is what stops the daemon.
    EXPECT_DEATH(
        {
            StepWorld world;
            cmStep* s = admittedStep(world);
            s->classUserRec->not_queued_queue.enqueue(s, s);
            s->dequeue_usergroup_notqueued();
        },
        "Step auxdeath-sd.1.0 not in group class not queued queue.");
}

}  // namespace

namespace {

// Without any configuration installed no stanza answers: the step is taken
// in with priorities 0 and the fault is logged, the daemon goes on.
TEST(StepInitialize, NoConfigurationGivesPrioritiesZero) {
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    // The configuration is taken away only after the world is up, since building the world needs
    // it. install hands back the one that was in place, so that it can be restored.
    QwConfig* installed = QwConfig::install(nullptr);
    SimJob job;
    job.scheddHost = "nocfg-sd";
    job.steps = {stepOf("a", "short", "chem")};
    Lines log(1);
    cmStep* s = StepWorld::step(world.admitted({job})[0], 0);
    // Restored before the expectations, so the world has its configuration again when it is torn
    // down. The reference held by the test is dropped only once the configuration is installed
    // again.
    QwConfig::install(installed);
    installed->rel_ref("test");
    // With the configuration in place "short" and "chem" would give 11 and 3, and even the default
    // stanzas give values above 0. Zero therefore means that no stanza answered at all.
    EXPECT_EQ(s->userPrio(), 0);
    EXPECT_EQ(s->groupPrio(), 0);
    EXPECT_EQ(s->classPrio(), 0);
    EXPECT_EQ(log.count("cmStep::build_step_context: User stanza is NULL."), 1);
    EXPECT_EQ(log.count("cmStep::build_step_context: Group stanza is NULL."), 1);
    EXPECT_EQ(log.count("cmStep::build_step_context: Class stanza is NULL."), 1);
    // The missing stanzas do not cut the binding short: the step still gets its job record.
    EXPECT_NE(s->jobRec, nullptr);
}

}  // namespace
