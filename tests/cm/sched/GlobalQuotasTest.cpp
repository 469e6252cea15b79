// The cluster-wide limits of a step: the most tasks the cluster could ever
// give it, the check of its minimum at the current instant (class machines
// and initiators, task quotas, floating resources) and the job quotas, as
// tables over both schedulers, including the edges of the limits and a step
// whose schedd is marked not available.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/sched/GlobalQuotas.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/ClassRecFixture.h"
#include "cm/support/QueueWorld.h"
#include "cm/support/StepWorld.h"
#include "model/Node.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"

namespace {

// Fixture for tests over real records and either scheduler. The floating-resource hook, the
// reasons list and the virtual spaces are reached through static names, not through the fixture,
// so SetUp brings them to a known state and TearDown restores the hook and empties the list.
class Quotas : public cutest::RecordsTest {
  protected:
    // Class short has a stanza of its own; user u and group g, which step() uses, have none, only
    // the default stanzas. A case therefore sets the limits it needs directly on the step's
    // records.
    std::string configText() const override {
        return "short: type = class\ndefault: type = class\n"
               "default: type = user\ndefault: type = group\n";
    }
    void SetUp() override {
        cutest::RecordsTest::SetUp();
        virtual_spaces().reset();
        SchedulingReasons::reasons.clear();
        // Keeps the hook that was in force, because the table tests put a lambda in its place.
        saved_ = GlobalQuotas::resolveHowManyResources;
    }
    void TearDown() override {
        // Must run even for a test that never replaced the hook. The lambdas of the table tests
        // capture locals of the test body by reference, so one left installed would read dead
        // variables in a later test.
        GlobalQuotas::resolveHowManyResources = saved_;
        SchedulingReasons::reasons.clear();
        cutest::RecordsTest::TearDown();
    }
    // Type 0 is the hold-and-defer scheduler and 1 the backfill one, as the case names show. The
    // old scheduler is deleted, so a reference taken from sched() before this call must not be
    // used after it.
    void scheduler(int type) {
        delete daemon->scheduler;
        daemon->scheduler = Scheduler::create(type);
    }
    Scheduler& sched() { return *daemon->scheduler; }
    // A step of user u, group g, class short, with one node per entry of
    // (min, max, tasks per instance), a wall-clock limit and a schedd.
    cmStep* step(std::vector<std::array<int, 3>> nodes, int64_t wall = 3600) {
        // The counter is raised before use, so a test's first step is gq.1.0. The expected
        // messages in the instant table spell out that id; a second step made before the one under
        // test would break them.
        cmStep* s = stepOf(("gq." + std::to_string(++n_) + ".0").c_str(), "u", "g", "short");
        for (auto& [mn, mx, k] : nodes) {
            auto* node = new Node;
            node->setInstances(mn, mx);
            node->setInitiatorCount(k);
            s->addNode(node);
        }
        // Both limits get the same value. A case passes -1 to have a step without a wall-clock
        // limit.
        s->stepVars().setWallClockLimits(wall, wall);
        // A schedd with a fresh name for each step, so that jobs counted on one step's schedd do
        // not count against another's.
        auto* sd =
            dynamic_cast<cmMachine*>(Machine::get_machine(queuetest::uniqueName("gqsd").c_str()));
        // No limit on the schedd's jobs; the cases about a full schedd set one afterwards.
        sd->max_jobs_scheduled = -1;
        s->scheddMachine = sd;  // the step releases it
        // Room for everything unless a case says otherwise.
        s->classRec->num_node_avail.setReal(100);
        // These counts are written on the class record at each call, so a case must change them
        // after step() returns, or its values are overwritten.
        s->classRec->num_init_avail.setReal(1000);
        return s;
    }
    // Joins the reasons and empties the list, so a second call returns an empty string. Callers
    // keep the result in a variable and test that.
    static std::string reasons() {
        std::string out;
        for (const string& r : SchedulingReasons::reasons) out += r.c_str();
        SchedulingReasons::reasons.clear();
        return out;
    }

    std::function<int(const cmStep*, bool)> saved_;
    // GoogleTest builds a new fixture object for each test and each table case, so the numbering
    // starts again at 1 every time.
    int n_ = 0;
};

// ---------------------------------------------------------------- the cluster's maximum

struct MaxCase {
    const char* name;
    int scheduler;
    // Runs after the step is made and before the maximum is asked for; it sets limits on the
    // step's user, group, class or class-user record.
    std::function<void(cmStep*)> limits;
    int floating;  // what the floating resources support
    // INT_MAX stands for a step that nothing limits.
    int expect;
    const char* line;  // a line of the static reasons ("" none)
};

class QuotasMaximum : public Quotas, public ::testing::WithParamInterface<MaxCase> {};

// The answer is not capped by the step's own maximum: the step asks for at most 4 x 3 = 12 tasks,
// yet the unlimited case expects INT_MAX. The step's minimum of 2 x 3 = 6 decides only whether a
// static reason is written.
TEST_P(QuotasMaximum, TheClusterMaximumFollowsTheTightestLimit) {
    const MaxCase& c = GetParam();
    scheduler(c.scheduler);
    cmStep* s = step({{2, 4, 3}});  // 6 tasks at least, 12 at most
    c.limits(s);
    GlobalQuotas::resolveHowManyResources = [&](const cmStep*, bool all) {
        // The cluster's maximum has to ask for the resources with this argument true; the instant
        // check below accepts either value.
        EXPECT_TRUE(all);
        return c.floating;
    };
    EXPECT_EQ(sched().getMaxTasksPossibleOnCluster(s), c.expect);
    std::string lines = s->staticReasons.c_str();
    // An empty expected line is a check too: the step must then have no static reason at all.
    if (*c.line)
        EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    else
        EXPECT_EQ(lines, "");
}

// Each case tightens one limit. A user limit of 8 tasks lowers the answer to 8 but stays above the
// minimum of 6, so no line is written; a group limit of 4 is below it and is reported. A job limit
// of 0 gives 0 tasks, whatever the task limits say. The class-user record counts only under
// backfill: the same limit of 1 leaves INT_MAX under hold and defer.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotasMaximum,
    ::testing::Values(
        MaxCase{"Unlimited", 0, [](cmStep*) {}, INT_MAX, INT_MAX, ""},
        MaxCase{"FloatingBelowMinimum", 0, [](cmStep*) {}, 5, 5,
                "Floating consumable resources can only support 5 tasks\n"},
        MaxCase{"UserTasksAboveMinimumNoLine", 0,
                [](cmStep* s) { s->userRec->max_total_tasks = 8; }, INT_MAX, 8, ""},
        MaxCase{"GroupTasksBelowMinimum", 0, [](cmStep* s) { s->groupRec->max_total_tasks = 4; },
                INT_MAX, 4, "max_total_tasks = 4 for group g\n"},
        MaxCase{"ClassTasksZero", 0, [](cmStep* s) { s->classRec->max_total_tasks = 0; }, INT_MAX,
                0, "max_total_tasks = 0 for class short\n"},
        MaxCase{"UserMaxjobsZero", 0, [](cmStep* s) { s->userRec->max_steps_running = 0; }, INT_MAX,
                0, "maxjob = 0 for user u\n"},
        MaxCase{"ClassUserIgnoredUnderHoldAndDefer", 0,
                [](cmStep* s) { s->classUserRec->max_total_tasks = 1; }, INT_MAX, INT_MAX, ""},
        MaxCase{"ClassUserUnderBackfill", 1,
                [](cmStep* s) { s->classUserRec->max_total_tasks = 1; }, INT_MAX, 1,
                "max_total_tasks = 1 for class short and user u\n"},
        MaxCase{"ClassUserMaxjobsZeroUnderBackfill", 1,
                [](cmStep* s) { s->classUserRec->maxjobs = 0; }, INT_MAX, 0,
                "maxjob = 0 for class short and user u\n"}),
    [](const ::testing::TestParamInfo<MaxCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- the instant

struct InstantCase {
    const char* name;
    int scheduler;
    std::vector<std::array<int, 3>> nodes;
    // Not 0 makes it a blocking step, which a shortage of class machines does not stop.
    int blocking;
    std::function<void(cmStep*)> setup;
    int floating;
    // The expected return value: true means that the step cannot start at this instant and is
    // passed over.
    bool bypass;
    // What the check leaves in its two output arguments. They are compared for a step that is
    // passed over as well.
    int maxNodes, maxTasks;
    const char* reason;  // "" none expected
    uint32_t flags;      // limit flags after the check
};

class QuotasInstant : public Quotas, public ::testing::WithParamInterface<InstantCase> {};

// The check shrinks the step's maxima to what is free and compares that with its minimum. With
// nodes {1, 3, 2} and nothing in the way the maxima are 3 nodes and 3 x 2 = 6 tasks.
TEST_P(QuotasInstant, TheMinimumMustFitAndTheMaximaShrink) {
    const InstantCase& c = GetParam();
    scheduler(c.scheduler);
    cmStep* s = step(c.nodes);
    s->setBlocking(c.blocking);
    c.setup(s);
    GlobalQuotas::resolveHowManyResources = [&](const cmStep*, bool) { return c.floating; };
    // No case expects -7, so a maximum the check fails to write shows up as a mismatch.
    int maxNodes = -7, maxTasks = -7;
    EXPECT_EQ(sched().globalResource_check(s, maxNodes, maxTasks), c.bypass);
    EXPECT_EQ(maxNodes, c.maxNodes);
    EXPECT_EQ(maxTasks, c.maxTasks);
    const std::string why = reasons();
    if (*c.reason) {
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // The general sentence must follow the particular reason for each kind of failure, the job
        // quota included.
        EXPECT_NE(why.find("Global resources could not meet the minimum nodes and/or tasks "
                           "requirements"),
                  std::string::npos);
    } else {
        EXPECT_EQ(why, "");
    }
    // The mask leaves only the limit bits, so other flags the step may carry do not disturb the
    // comparison.
    EXPECT_EQ(
        s->flags() & (GlobalQuotas::TASK_BITS | GlobalQuotas::JOB_BITS | GlobalQuotas::SCHEDD_JOBS),
        c.flags);
}

// Makes a setup that leaves the user limit - used tasks; a limit of -1 is none. The numbers are
// captured by value because the returned function is called long after this one has ended.
auto tasksInUse = [](int limit, int used) {
    return [limit, used](cmStep* s) {
        s->userRec->max_total_tasks = limit;
        s->userRec->cur_total_tasks.setReal(used);
    };
};

// With 12 tasks allowed and 10 in use, 2 are left: a step needing 3 is passed over with its task
// maximum cut from 5 to 2, while one needing exactly 2 goes on. Task shortages leave the node
// maximum alone, and a shortage of machines leaves the task maximum alone. A floating count of -1
// stops the step but does not become its maximum, which stays 4. Hold and defer ends with no task
// bit set where backfill keeps it.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotasInstant,
    ::testing::Values(
        InstantCase{"Fits", 1, {{1, 3, 2}}, 0, [](cmStep*) {}, INT_MAX, false, 3, 6, "", 0},
        InstantCase{"UserTasksExceeded",
                    1,
                    {{3, 5, 1}},
                    0,
                    tasksInUse(12, 10),
                    INT_MAX,
                    true,
                    5,
                    2,
                    "max_total_tasks(12) exceeded for user u. 10 in use, 3 needed for this "
                    "step.\n",
                    GlobalQuotas::USER_TASKS},
        InstantCase{"UserTasksAtTheLimit",
                    1,
                    {{2, 5, 1}},
                    0,
                    tasksInUse(12, 10),
                    INT_MAX,
                    false,
                    5,
                    2,
                    "",
                    0},
        InstantCase{"TaskBitClearedUnderHoldAndDefer",
                    0,
                    {{3, 5, 1}},
                    0,
                    tasksInUse(12, 10),
                    INT_MAX,
                    true,
                    5,
                    2,
                    "max_total_tasks(12) exceeded for user u.",
                    0},
        InstantCase{
            "UnlimitedTasks", 1, {{3, 5, 1}}, 0, tasksInUse(-1, 1000), INT_MAX, false, 5, 5, "", 0},
        InstantCase{"ClassTasksZero",
                    1,
                    {{1, 1, 1}},
                    0,
                    [](cmStep* s) { s->classRec->max_total_tasks = 0; },
                    INT_MAX,
                    true,
                    1,
                    0,
                    "max_total_tasks(0) exceeded for class short.",
                    GlobalQuotas::CLASS_TASKS},
        InstantCase{"ClassUserTasks",
                    1,
                    {{2, 2, 1}},
                    0,
                    [](cmStep* s) { s->classUserRec->max_total_tasks = 1; },
                    INT_MAX,
                    true,
                    2,
                    1,
                    "max_total_tasks(1) exceeded for class-user short-u.",
                    GlobalQuotas::CLASS_USER_TASKS},
        InstantCase{"NotEnoughMachines",
                    1,
                    {{3, 4, 1}},
                    0,
                    [](cmStep* s) { s->classRec->num_node_avail.setReal(2); },
                    INT_MAX,
                    true,
                    2,
                    4,
                    "Not enough machines to start step gq.1.0, available = 2, needed = 3\n",
                    0},
        InstantCase{"BlockingIsNotStoppedByMachines",
                    1,
                    {{3, 4, 1}},
                    2,
                    [](cmStep* s) { s->classRec->num_node_avail.setReal(2); },
                    INT_MAX,
                    false,
                    2,
                    4,
                    "",
                    0},
        InstantCase{"NotEnoughInitiators",
                    1,
                    {{2, 4, 2}},
                    0,
                    [](cmStep* s) { s->classRec->num_init_avail.setReal(3); },
                    INT_MAX,
                    true,
                    4,
                    3,
                    "Not enough class initiators to start step gq.1.0, initiators available = 3, "
                    "initiators needed = 4\n",
                    0},
        InstantCase{"FloatingTooFew",
                    1,
                    {{3, 4, 1}},
                    0,
                    [](cmStep*) {},
                    2,
                    true,
                    4,
                    2,
                    "Floating resources allow 2 tasks now, 3 needed for this step.\n",
                    0},
        InstantCase{"FloatingUnknownKeepsMaximum",
                    1,
                    {{3, 4, 1}},
                    0,
                    [](cmStep*) {},
                    -1,
                    true,
                    4,
                    4,
                    "Floating resources allow -1 tasks now, 3 needed for this step.\n",
                    0},
        InstantCase{"JobQuotaZeroesTheMaxima",
                    1,
                    {{1, 4, 1}},
                    0,
                    [](cmStep* s) {
                        // One job allowed and one running: the quota is reached. Unlike a task
                        // limit, which lowers only the tasks, this sets both maxima to 0.
                        s->userRec->max_steps_running = 1;
                        s->userRec->steps_running.setReal(1);
                    },
                    INT_MAX,
                    true,
                    0,
                    0,
                    "maxjobs=1 is exceeded for user u: 1 is running",
                    GlobalQuotas::USER_JOBS}),
    [](const ::testing::TestParamInfo<InstantCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- job quotas

struct JobCase {
    const char* name;
    int scheduler;
    int64_t wall;
    std::function<void(cmStep*)> setup;
    // 0 lets the step go on, -1 stops it.
    int result;
    // Bits the step carries into the check and those it must carry out, which shows when bits from
    // an earlier check are cleared, kept or replaced.
    uint32_t flagsBefore, flagsAfter;
    const char* reason;  // "" none
};

class QuotasJobs : public Quotas, public ::testing::WithParamInterface<JobCase> {};

TEST_P(QuotasJobs, TheFirstQuotaReachedStopsTheStep) {
    const JobCase& c = GetParam();
    scheduler(c.scheduler);
    cmStep* s = step({{1, 1, 1}}, c.wall);
    c.setup(s);
    // Set after the setup and just before the check, as if left over from an earlier cycle.
    s->setFlag(c.flagsBefore);
    EXPECT_EQ(sched().check_global_quotas(s), c.result);
    // All job bits are compared together, so a stale bit left beside the new one fails the case.
    EXPECT_EQ(s->flags() & (GlobalQuotas::JOB_BITS | GlobalQuotas::SCHEDD_JOBS), c.flagsAfter);
    const std::string why = reasons();
    if (*c.reason)
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    else
        EXPECT_EQ(why, "");
}

// One running and one reserved virtually reach the limit of 2; the running step alone would not.
// The message then says 1 running and 2 reserved, since the reserved number includes the running
// one.
void fullUser(cmStep* s) {
    s->userRec->max_steps_running = 2;
    s->userRec->steps_running.setReal(1);
    s->userRec->steps_running.increaseVirtual(1, 0, 0);
}

// A quota is reached when the use equals the limit: 3 scheduled of 3 stops the step, 2 of 3 does
// not, and a limit of 0 stops it with nothing running. A quota that stops the step replaces the
// old job bits with its own. A missing wall-clock limit stops it with the old bits untouched. When
// the step is within its quotas, backfill keeps the old bits and hold and defer clears them.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotasJobs,
    ::testing::Values(
        JobCase{"WithinUnderBackfillKeepsFlags", 1, 3600, [](cmStep*) {}, 0,
                GlobalQuotas::USER_JOBS, GlobalQuotas::USER_JOBS, ""},
        JobCase{"WithinUnderHoldAndDeferClearsFlags", 0, 3600, [](cmStep*) {}, 0,
                GlobalQuotas::USER_JOBS | GlobalQuotas::SCHEDD_JOBS, 0, ""},
        JobCase{"NoWallClockLimit", 1, -1, [](cmStep*) {}, -1, GlobalQuotas::GROUP_JOBS,
                GlobalQuotas::GROUP_JOBS,
                "Step is not scheduled because wall_clock_limit is not specified.\n"},
        JobCase{"ScheddFull", 1, 3600,
                [](cmStep* s) {
                    s->scheddMachine->max_jobs_scheduled = 3;
                    s->scheddMachine->scheduled_jobs.setReal(3);
                },
                -1, GlobalQuotas::CLASS_JOBS, GlobalQuotas::SCHEDD_JOBS,
                " is running, 3 is reserved.\n"},
        JobCase{"ScheddBelowItsLimit", 1, 3600,
                [](cmStep* s) {
                    s->scheddMachine->max_jobs_scheduled = 3;
                    s->scheddMachine->scheduled_jobs.setReal(2);
                },
                0, 0, 0, ""},
        JobCase{"UserFullCountsReserved", 1, 3600, fullUser, -1, GlobalQuotas::SCHEDD_JOBS,
                GlobalQuotas::USER_JOBS,
                "maxjobs=2 is exceeded for user u: 1 is running, 2 is reserved.\n"},
        JobCase{"UserUnlimited", 1, 3600,
                [](cmStep* s) {
                    // -1 is no limit, so 500 running steps do not matter.
                    s->userRec->max_steps_running = -1;
                    s->userRec->steps_running.setReal(500);
                },
                0, 0, 0, ""},
        JobCase{"GroupFull", 1, 3600, [](cmStep* s) { s->groupRec->max_steps_running = 0; }, -1, 0,
                GlobalQuotas::GROUP_JOBS,
                "maxjobs=0 is exceeded for group g: 0 is running, 0 is reserved.\n"},
        JobCase{"ClassUserUnderBackfill", 1, 3600, [](cmStep* s) { s->classUserRec->maxjobs = 0; },
                -1, 0, GlobalQuotas::CLASS_USER_JOBS,
                "maxjobs=0 is exceeded for class-user short-u: 0 is running, 0 is reserved.\n"},
        JobCase{"ClassUserIgnoredUnderHoldAndDefer", 0, 3600,
                [](cmStep* s) { s->classUserRec->maxjobs = 0; }, 0, 0, 0, ""},
        JobCase{"ClassFull", 1, 3600,
                [](cmStep* s) {
                    s->classRec->maxjobs = 1;
                    s->classRec->steps_running.setReal(1);
                },
                -1, 0, GlobalQuotas::CLASS_JOBS,
                "maxjobs=1 is exceeded for class short: 1 is running, 1 is reserved.\n"}),
    [](const ::testing::TestParamInfo<JobCase>& i) { return std::string(i.param.name); });

// A schedd can go and come back at any time: a step whose schedd is marked
// not available is passed over for now, and the daemon goes on.
TEST_F(Quotas, AStepWhoseScheddIsNotAvailableIsSkipped) {
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        scheduler(type);
        cmStep* s = step({{1, 1, 1}});
        // The step keeps its schedd machine and is otherwise like the one that passes in the table
        // above; the flag is what stops it.
        s->setFlag(Step::SCHEDD_DOWN);
        // Made before the check so as to catch its line, and anew in each round so that the count
        // starts from nothing.
        steptest::Lines lines(1);
        EXPECT_EQ(sched().check_global_quotas(s), -1);
        // Counted before the next call, so the one line expected comes from the quota check
        // itself.
        EXPECT_EQ(
            lines.count("Schedd for step " + std::string(s->id().c_str()) + " is not available."),
            1);
        int maxNodes = 0, maxTasks = 0;
        EXPECT_TRUE(sched().globalResource_check(s, maxNodes, maxTasks));
        EXPECT_EQ(maxTasks, 0);
        SchedulingReasons::reasons.clear();
    }
}

// The floating resources bound every Node of the step, not the first alone:
// here the second Node's licences do not fit beside the first's.
TEST_F(Quotas, FloatingResourcesHoldEveryNodesTasksTogether) {
    scheduler(1);
    // This test leaves the hook as it is, so the count comes from the floating resources set up
    // here and the requirements of the step's Nodes.
    ClusterResources::floating().clear();
    ClusterResources::floating().append(new QwResource("licence", 3));
    struct Case {
        int64_t second;  // licences per task of the second Node
        bool bypass;
        int maxTasks;
    };
    // The first Node takes 1 of the 3 licences. If the second wants 3, the two need 4, so only 1
    // of the 2 tasks fits and the step is passed over; if it wants 2, they need exactly 3 and both
    // fit.
    for (const Case& c : {Case{3, true, 1}, Case{2, false, 2}}) {
        SCOPED_TRACE(c.second);
        cmStep* s = step({{1, 1, 1}, {1, 1, 1}});
        s->node(0)->addResourceReq(new QwResourceReq(string("licence"), 1));
        s->node(1)->addResourceReq(new QwResourceReq(string("licence"), c.second));
        int maxNodes = 0, maxTasks = 0;
        EXPECT_EQ(sched().globalResource_check(s, maxNodes, maxTasks), c.bypass);
        EXPECT_EQ(maxTasks, c.maxTasks);
        // Called in both rounds, also when nothing is compared, because it empties the list for
        // the next one.
        const std::string why = reasons();
        if (c.bypass) {
            EXPECT_NE(why.find("Floating resources allow 1 tasks now, 2 needed for this step.\n"),
                      std::string::npos)
                << why;
        }
    }
    // The fixture's TearDown does not touch the floating resources, so the licence has to be taken
    // out here or later tests would find it.
    ClusterResources::floating().clear();
}

}  // namespace
