// Placement across real processes: a real Quern_negotiator under the
// backfill scheduler, its schedd played by a SimSchedd and its machines by a
// SimStartd. A coscheduled set starts only when all its members fit at once,
// each member seeing what the members before it took.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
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

}  // namespace
