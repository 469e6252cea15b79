// Placement across real processes: a real Quern_negotiator under the
// backfill scheduler, its schedd played by a SimSchedd and its machines by a
// SimStartd. A coscheduled set starts only when all its members fit at once,
// each member seeing what the members before it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "model/RSetReq.h"
#include "model/StepVars.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

// Polls the daemon's log until the expression matches n lines.
bool waitCount(NegotiatorFixture& n, const std::string& regex, int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while (n.countMatching(regex) < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// One job of alice whose steps are all members of one coscheduled set, one
// task each, running long enough to overlap.
SimJob coscheduledJob(int members) {
    SimJob j = RoadCluster::jobs(1, [](int, SimStep&) {})[0];
    j.steps.clear();
    for (int i = 0; i < members; ++i) {
        SimStep s;
        s.name = "member" + std::to_string(i);
        s.wallHard = s.wallSoft = 3600;
        s.varFlags = 16 | StepVars::COSCHEDULED;
        s.runMs = 1500;
        j.steps.push_back(s);
    }
    return j;
}

struct CoscheduleCase {
    const char* name;
    int machines;  // of one starter each
    int members;
    bool starts;
};

class CoscheduledSet : public ::testing::TestWithParam<CoscheduleCase> {};

TEST_P(CoscheduledSet, StartsOnlyWhenEveryMemberFitsBesideTheOthers) {
    const CoscheduleCase& c = GetParam();
    RoadCluster r("backfill", RoadCluster::machines(c.machines, "cpus=1 classes=No_Class:1"));
    ASSERT_TRUE(r.start()) << r.log();
    // Every machine in the server path first, so that a refusal is the set's.
    const std::string n = std::to_string(c.machines);
    ASSERT_TRUE(
        r.n().waitLine(quoted("# of idle machines available (R, V0): (" + n + ", " + n + ")")))
        << r.log();

    const SimJob job = coscheduledJob(c.members);
    ASSERT_EQ(r.schedd().jobNew({job}).ack(), 1) << r.log();

    if (c.starts) {
        ASSERT_TRUE(r.schedd().waitRunsDone(c.members, 2 * kWait)) << r.log();
        std::set<std::string> used;
        for (const qwpeers::SimRun& run : r.schedd().runs()) {
            ASSERT_EQ(run.order.machines.size(), 1u) << run.order.step;
            used.insert(run.order.machines.begin()->first);
        }
        // Each member on a machine of its own: a machine has one starter.
        EXPECT_EQ(used.size(), static_cast<size_t>(c.members));
    } else {
        // Two cycles that looked at the set and could not place it whole.
        const std::string refused =
            quoted("schedule_step: coschedule step ") + ".* can not be scheduled";
        ASSERT_TRUE(waitCount(r.n(), refused, 2)) << r.log();
        EXPECT_TRUE(r.schedd().runs().empty())
            << r.schedd().runs().front().order.step << " was started\n"
            << r.log();
    }
    EXPECT_TRUE(r.startd().overcommits().empty()) << r.startd().overcommits().front();
}

INSTANTIATE_TEST_SUITE_P(
    Road, CoscheduledSet,
    ::testing::Values(CoscheduleCase{"TwoMembersOneMachine", 1, 2, false},
                      CoscheduleCase{"TwoMembersTwoMachines", 2, 2, true},
                      CoscheduleCase{"ThreeMembersTwoMachines", 2, 3, false}),
    [](const ::testing::TestParamInfo<CoscheduleCase>& i) { return std::string(i.param.name); });

// A floating resource whose cluster total is below what the machines could
// run at once: steps that ask only for it run, never more of them at once
// than the total allows, and each gives its units back as it ends.
TEST(FloatingRoad, AClusterTotalBelowTheMachinesBindsAndEveryStepStillRuns) {
    RoadCluster r("backfill", RoadCluster::machines(4, "cpus=1 classes=No_Class:1"), {},
                  {{"FLOATING_RESOURCES", "licence(2)"}});
    ASSERT_TRUE(r.start()) << r.log();
    ASSERT_TRUE(r.n().waitLine(quoted("# of idle machines available (R, V0): (4, 4)"))) << r.log();

    const std::vector<SimJob> jobs = RoadCluster::jobs(6, [](int, SimStep& s) {
        s.nodes[0].resources = {{"licence", 1}};
        s.runMs = 600;
    });
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    ASSERT_TRUE(r.schedd().waitRunsDone(jobs.size(), 2 * kWait)) << r.log();
    r.expectRunsInShape(jobs);
    EXPECT_EQ(r.startd().peakFloating("licence"), 2);
}

// A job of each placement method on four machines of four starters: each
// lands where its method says.
TEST(MethodRoad, EachMethodLandsWhereItSays) {
    struct Case {
        const char* what;
        std::function<void(SimStep&)> shape;
        std::vector<int> tasks;  // per machine of the order, in its order
        std::vector<std::string> on = {};  // those machines, when given
    };
    const std::vector<Case> cases = {
        {"blocks of 4, the remainder on the next machine",
         [](SimStep& s) {
             s.nodes[0].minInstances = s.nodes[0].maxInstances = 6;
             s.blocking = 4;
         },
         {4, 2}},
        {"packed: a full machine, then the rest",
         [](SimStep& s) {
             s.nodes[0].minInstances = s.nodes[0].maxInstances = 6;
             s.blocking = 1;
         },
         {4, 2}},
        {"task geometry: a set of three and a set of two",
         [](SimStep& s) {
             s.taskGeometry = "{(0,1,2) (3,4)}";
             qwpeers::SimNode three;
             three.initiators = three.tasks = 3;
             qwpeers::SimNode two;
             two.initiators = two.tasks = 2;
             s.nodes = {three, two};
         },
         {3, 2}},
        {"host list: each node on its host, in the list's order",
         [](SimStep& s) {
             s.jobType = 1;
             s.hostList = {"node04", "node03"};
             qwpeers::SimNode three;
             three.initiators = three.tasks = 3;
             qwpeers::SimNode one;
             s.nodes = {three, one};
         },
         {3, 1},
         {"node04", "node03"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RoadCluster r("backfill", RoadCluster::machines(4, "cpus=4 classes=No_Class:4"));
        ASSERT_TRUE(r.start()) << r.log();
        ASSERT_TRUE(r.n().waitLine(quoted("# of idle machines available (R, V0): (4, 4)")))
            << r.log();
        const std::vector<SimJob> jobs = RoadCluster::jobs(1, [&](int, SimStep& s) {
            s.runMs = 100;
            c.shape(s);
        });
        ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
        ASSERT_TRUE(r.schedd().waitRunsDone(1, 2 * kWait)) << r.log();
        const std::vector<qwpeers::SimRun> runs = r.schedd().runs();
        ASSERT_EQ(runs.size(), 1u);
        std::vector<int> got;
        std::vector<std::string> on;
        std::set<std::string> machines;
        for (const auto& [machine, use] : runs[0].order.machines) {
            got.push_back(use.tasks);
            on.push_back(machine);
            machines.insert(machine);
        }
        EXPECT_EQ(got, c.tasks);
        if (!c.on.empty()) {
            EXPECT_EQ(on, c.on);
        }
        EXPECT_EQ(machines.size(), c.tasks.size());
        EXPECT_TRUE(r.startd().overcommits().empty()) << r.startd().overcommits().front();
    }
}

// The invariant over a randomised workload of every method (host lists that
// may name a host twice among them), coscheduled sets, consumable and
// floating resources and steps whose tasks are bound to CPUs of their own,
// on 64 machines: after every start no machine holds more starters, tasks,
// class initiators or consumables than it has, no CPU is bound to two
// tasks, and no floating resource is used beyond its total (the simulated
// startd records every start past a limit). QW_PLACEMENT_SEED repeats a run.
TEST(InvariantRoad, ARandomisedWorkloadOnSixtyFourMachinesNeverOvercommits) {
    unsigned seed = std::random_device{}();
    if (const char* s = std::getenv("QW_PLACEMENT_SEED")) seed = static_cast<unsigned>(std::stoul(s));
    SCOPED_TRACE("QW_PLACEMENT_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    std::string machines;
    std::vector<int> startersOf;
    for (int i = 0; i < 64; ++i) {
        const int starters = pick(1, 4);
        startersOf.push_back(starters);
        // Every machine reports its processors, one CPU a starter, kept
        // apart by ConsumableCpus: a task bound to a CPU another holds is an
        // overcommit too.
        machines += e2e::machineName(2 + i) + " cpus=" + std::to_string(starters) +
                    " classes=No_Class:" + std::to_string(starters) +
                    " resources=ConsumableMemory:" + std::to_string(1024 * pick(1, 4)) +
                    " threads=1 rset=1 consumable_cpus=1\n";
    }
    RoadCluster r("backfill", machines, RoadCluster::adminFor(64),
                  {{"FLOATING_RESOURCES", "licence(5)"}});
    ASSERT_TRUE(r.start()) << r.log();
    ASSERT_TRUE(r.n().waitLine(quoted("# of idle machines available (R, V0): (64, 64)"))) << r.log();

    std::vector<SimJob> jobs;
    size_t steps = 0;
    // Host-list steps that can never run: a host named twice (a schedd may
    // send one), or a node with more tasks than its host has starters.
    std::vector<std::string> never;
    for (int j = 0; j < 90; ++j) {
        SimJob job = RoadCluster::jobs(1, [](int, SimStep&) {})[0];
        job.number = 1 + j;
        job.queueDate = job.submitStamp = 1000 + j;
        SimStep base = job.steps[0];
        base.runMs = pick(50, 400);
        job.steps.clear();
        const int kind = pick(0, 7);
        if (kind == 0) {  // by nodes
            base.nodes[0].minInstances = base.nodes[0].maxInstances = pick(1, 4);
            base.nodes[0].initiators = base.nodes[0].tasks = pick(1, 2);
            if (pick(0, 1)) base.nodes[0].resources = {{"ConsumableMemory", 512 * pick(1, 2)}};
            job.steps.push_back(base);
        } else if (kind == 1) {  // blocking
            base.nodes[0].minInstances = base.nodes[0].maxInstances = pick(2, 9);
            base.blocking = pick(2, 3);
            job.steps.push_back(base);
        } else if (kind == 2) {  // packing
            base.nodes[0].minInstances = base.nodes[0].maxInstances = pick(2, 9);
            base.blocking = 1;
            job.steps.push_back(base);
        } else if (kind == 3) {  // task geometry
            qwpeers::SimNode a, b;
            a.initiators = a.tasks = pick(1, 3);
            b.initiators = b.tasks = pick(1, 2);
            base.nodes = {a, b};
            base.taskGeometry = "{(0) (1)}";
            job.steps.push_back(base);
        } else if (kind == 4) {  // a coscheduled set
            const int members = pick(2, 3);
            for (int m = 0; m < members; ++m) {
                SimStep s = base;
                s.name = "member" + std::to_string(m);
                s.varFlags |= StepVars::COSCHEDULED;
                s.nodes[0].initiators = s.nodes[0].tasks = pick(1, 2);
                job.steps.push_back(s);
            }
        } else if (kind == 5) {  // the floating licence
            base.nodes[0].minInstances = base.nodes[0].maxInstances = pick(1, 2);
            base.nodes[0].resources = {{"licence", 1}};
            job.steps.push_back(base);
        } else if (kind == 7) {  // CPUs of its own for every task
            base.nodes[0].minInstances = base.nodes[0].maxInstances = pick(1, 3);
            base.nodes[0].initiators = base.nodes[0].tasks = pick(1, 2);
            base.rsetType = RSetReq::RSET_CPUS;
            base.cpusPerTask = 1;
            if (pick(0, 1)) {  // by blocking or packing: one task an instance
                base.blocking = pick(1, 2);
                base.nodes[0].initiators = base.nodes[0].tasks = 1;
            }
            job.steps.push_back(base);
        } else {  // a host list, hosts drawn with replacement
            base.jobType = 1;
            base.nodes.clear();
            std::set<int> hosts;
            bool runs = true;
            for (int h = pick(1, 3); h > 0; --h) {
                const int at = pick(0, 63);
                qwpeers::SimNode node;
                node.initiators = node.tasks = pick(1, 2);
                runs = runs && hosts.insert(at).second && node.initiators <= startersOf[at];
                base.hostList.push_back(e2e::machineName(2 + at));
                base.nodes.push_back(node);
            }
            job.steps.push_back(base);
            if (!runs) never.push_back(job.stepId(0));
        }
        if (never.empty() || never.back() != job.stepId(0)) steps += job.steps.size();
        jobs.push_back(job);
    }
    {
        // One host named twice for certain, on a machine of one starter
        // when there is one: placed, it would take two.
        SimJob job = RoadCluster::jobs(1, [](int, SimStep&) {})[0];
        job.number = 91;
        job.queueDate = job.submitStamp = 1091;
        const int at = static_cast<int>(
            std::find(startersOf.begin(), startersOf.end(), 1) - startersOf.begin()) % 64;
        SimStep& s = job.steps[0];
        s.jobType = 1;
        s.hostList = {e2e::machineName(2 + at), e2e::machineName(2 + at)};
        s.nodes = {qwpeers::SimNode{}, qwpeers::SimNode{}};
        never.push_back(job.stepId(0));
        jobs.push_back(job);
    }
    for (size_t at = 0; at < jobs.size(); at += 30) {
        std::vector<SimJob> wave(jobs.begin() + static_cast<long>(at),
                                 jobs.begin() + static_cast<long>(std::min(jobs.size(), at + 30)));
        ASSERT_EQ(r.schedd().jobNew(wave).ack(), 1) << r.log();
    }
    EXPECT_TRUE(r.schedd().waitRunsDone(steps, 4 * kWait))
        << r.schedd().runsDone() << " of " << steps << " steps ran\n"
        << r.log().substr(0, 20000);
    const std::vector<std::string> over = r.startd().overcommits();
    EXPECT_TRUE(over.empty()) << ::testing::PrintToString(over);
    EXPECT_LE(r.startd().peakFloating("licence"), 5);
    for (const qwpeers::SimRun& run : r.schedd().runs())
        for (const std::string& step : never) EXPECT_NE(run.order.step, step);
}

}  // namespace
