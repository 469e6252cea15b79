// The whole road of jobs over loopback under the hold-and-defer scheduler: a
// simulated schedd sends jobs of mixed sizes to a real Quern_negotiator, whose
// negotiation gives machines a simulated startd plays to the steps one
// machine at a time, holds the steps of several machines until they have
// them, and starts them; every step ends Completed and no machine ever holds
// more than it has, by what the startd saw.
#include <gtest/gtest.h>

#include <vector>

#include "e2e/support/RoadCluster.h"

using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = e2e::NegotiatorFixture::kWaitMs;

TEST(JobRoadHoldDefer, JobsOfMixedSizesRunToCompletionWithoutOvercommit) {
    // Machines node02..node08.
    RoadCluster r("hold_and_defer", RoadCluster::machines(7, "cpus=2 classes=No_Class:2"));
    ASSERT_TRUE(r.start()) << r.log();
    ASSERT_TRUE(r.n().waitLine("The Hold_and_Defer scheduler will be used", 1)) << r.log();
    std::vector<SimJob> jobs = RoadCluster::jobs(20, [](int i, SimStep& s) {
        // Mixed sizes: some steps take two machines, some three. The
        // negotiation counts one starter per machine a step holds, so
        // every step runs one task per machine.
        if (i % 5 == 4) s.nodes[0].minInstances = s.nodes[0].maxInstances = 2;
        if (i % 7 == 3) s.nodes[0].minInstances = s.nodes[0].maxInstances = 3;
    });
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    ASSERT_TRUE(r.schedd().waitRunsDone(jobs.size(), 4 * kWait)) << r.log();
    // Each step ran on as many machines as it asked for, its tasks on each.
    r.expectRunsInShape(jobs);
}

}  // namespace
