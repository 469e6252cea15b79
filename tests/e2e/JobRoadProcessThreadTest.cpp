// The whole road of a job over loopback: a simulated schedd sends jobs to a
// real Quern_negotiator, the daemon places them on machines that a
// simulated startd plays and reports, sends the job-start order, and the
// schedd plays each step through the startd and reports it to its end. No
// machine ever holds more than it has, by what the startd saw, and every
// step ends Completed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/wait.h>

#include <csignal>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "e2e/support/RoadCluster.h"
#include "peers/ChildProcess.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

// Machines node02..node08.
constexpr int kMachines = 7;
constexpr const char* kMachineSpec = "cpus=2 classes=No_Class:2";

class JobRoad : public ::testing::TestWithParam<const char*> {};

TEST_P(JobRoad, JobsRunToCompletionWithoutOvercommit) {
    RoadCluster r(GetParam(), RoadCluster::machines(kMachines, kMachineSpec));
    ASSERT_TRUE(r.start()) << r.log();
    std::vector<SimJob> jobs = RoadCluster::jobs(20, [](int i, SimStep& s) {
        // Mixed sizes: some steps take two machines, some two tasks on one.
        if (i % 5 == 4) s.nodes[0].minInstances = s.nodes[0].maxInstances = 2;
        if (i % 3 == 2) s.nodes[0].initiators = s.nodes[0].tasks = 2;
    });
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();
    ASSERT_TRUE(r.schedd().waitRunsDone(jobs.size(), 4 * kWait)) << r.log();
    r.expectRunsInShape(jobs);
}

// The local cluster's road: the two simulated peers as programs of their
// own, the schedd announcing its reset, sending its jobs and waiting for
// their runs.
TEST(JobRoadPrograms, TheSimulatedProgramsRunJobsThroughTheDaemon) {
    NegotiatorFixture n;
    const int scheddPort = e2e::freePort(), startdPort = e2e::freePort();
    n.writeConfig(
        {{"SCHEDULER_TYPE", "backfill"}, {"MAX_CM_CYCLE_DELAY", "1"}, {"MIN_CM_CYCLE_DELAY", "0"}});
    e2e::spill(n.adminPath(),
               e2e::withPeerPorts(e2e::slurp(n.adminPath()), scheddPort, startdPort, false));
    ASSERT_TRUE(n.start() && n.waitListening()) << n.child().log();

    qwpeers::ChildProcess startd;
    qwpeers::ChildProcess::Options so;
    so.program = std::string(QW_BIN_DIR) + "/qw_sim_startd";
    so.args = {"--cm",       "127.0.0.1:" + std::to_string(n.collectorPort()),
               "--listen",   std::to_string(startdPort),
               "--interval", "300"};
    for (int i = 2; i < 2 + kMachines; ++i) {
        so.args.push_back("--machine");
        so.args.push_back(e2e::machineName(i) + " " + kMachineSpec);
    }
    ASSERT_TRUE(startd.start(so));
    ASSERT_TRUE(startd.waitForLine("listening on port", kWait)) << startd.log();

    qwpeers::ChildProcess schedd;
    qwpeers::ChildProcess::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qw_sim_schedd";
    o.args = {"--name",
              "node01",
              "--cm",
              "127.0.0.1:" + std::to_string(n.cmPort()),
              "--listen",
              std::to_string(scheddPort),
              "--startd",
              "127.0.0.1:" + std::to_string(startdPort),
              "--run-ms",
              "30",
              "reset",
              "jobnew",
              "1,wall=600;2,wall=600,steps=3;3,wall=600,tasks=2",
              "waitruns",
              "5",
              "60"};
    ASSERT_TRUE(schedd.start(o));
    auto status = schedd.waitExit(3 * kWait);
    ASSERT_TRUE(status) << schedd.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << schedd.log() << n.child().log();
    EXPECT_TRUE(schedd.waitForLine("reply reset 1", 1)) << schedd.log();
    EXPECT_TRUE(schedd.waitForLine("reply waitruns 5", 1)) << schedd.log();
    for (const char* step : {"node01.1.0", "node01.2.0", "node01.2.1", "node01.2.2", "node01.3.0"})
        EXPECT_TRUE(n.waitLine(quoted("QW: Step " + std::string(step) + ": state change ") +
                               ".*->Completed"))
            << step;
    startd.signal(SIGTERM);
    ASSERT_TRUE(startd.waitExit(kWait));
    EXPECT_TRUE(startd.waitForLine("overcommits 0", 1)) << startd.log();
}

// The hold-and-defer scheduler joins this list with its negotiation.
INSTANTIATE_TEST_SUITE_P(Schedulers, JobRoad, ::testing::Values("backfill"));

}  // namespace
