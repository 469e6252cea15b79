// A data-staging job on its road through the local cluster: qwsubmit hands
// a job command file with staging scripts to the schedd node01 (a simulated
// one), which numbers the job's three steps and names in each staging
// dependency the id of the step waited for; a real Quern_negotiator runs
// them one after the other on the machines a simulated startd plays: the
// inbound step, the application step once the inbound step has completed,
// the outbound step once the application step has. Under just-in-time and
// under at-submit staging.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "peers/ChildProcess.h"
#include "peers/RunProgram.h"
#include "peers/SimSubmissions.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using e2e::RoadCluster;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

const char* const kJob =
    "class = small\n"
    "dstg_in_script = /bin/true\n"
    "dstg_in_wall_clock_limit = 00:10:00\n"
    "dstg_out_script = /bin/true\n"
    "dstg_out_wall_clock_limit = 00:05:00\n"
    "dstg_node = master\n"
    "executable = /bin/true\n"
    "wall_clock_limit = 00:20:00\n";

// Two machines that run steps of small and of the staging class.
const char* const kMachines =
    "node02 cpus=4 memory=8192 max_starters=2 max_dstg_starters=1 classes=small:2,data_stage:1 "
    "adapters=lo\n"
    "node03 cpus=4 memory=8192 max_starters=2 max_dstg_starters=1 classes=small:2,data_stage:1 "
    "adapters=lo\n";

class DataStaging : public ::testing::TestWithParam<const char*> {};

TEST_P(DataStaging, AStagedJobSubmittedWithQwsubmitRunsItsThreeStepsInOrder) {
    RoadCluster r("backfill", kMachines, RoadCluster::adminFor(2),
                  {{"DSTG_SCHEDULING", GetParam()}});
    qwpeers::SimSubmissions subs(r.schedd());
    ASSERT_TRUE(r.start()) << r.log();

    qwpeers::PrivateDir dir("qwdstg");
    const std::string file = dir.file("staged.jcf");
    e2e::spill(file, kJob);
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qwsubmit";
    o.args = {file};
    o.env = {"QW_CONFIG=" + r.n().configPath(), "QW_MACHINE_NAME=node01"};
    qwpeers::ProgramResult out = qwpeers::runProgram(o);
    ASSERT_EQ(out.status, 0) << out.err;
    ASSERT_TRUE(subs.waitForwarded(1, kWait)) << r.log();
    const std::string job = subs.submissions().front().jobId;
    EXPECT_EQ(out.out, "qwsubmit: The job \"" + job + "\" with 3 job steps has been submitted.\n");

    ASSERT_TRUE(r.schedd().waitRunsDone(3, 2 * kWait)) << r.log();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(
            r.n().waitLine(quoted("QW: Step " + job + "." + std::to_string(i) + ": state change ") +
                           ".*->Completed"))
            << i;

    // Each step was started only once the one before it had completed, as
    // the central manager's log tells its state changes in order.
    const std::string log = r.log();
    auto at = [&](int step, const std::string& to) {
        std::smatch m;
        const std::regex change(
            quoted("QW: Step " + job + "." + std::to_string(step) + ": state change ") +
            "[^\n]*->" + to + "\\(new\\)");
        return std::regex_search(log, m, change) ? m.position(0) : -1;
    };
    for (int i = 1; i < 3; ++i) {
        ASSERT_GE(at(i - 1, "Completed"), 0) << i;
        EXPECT_GT(at(i, "Pending"), at(i - 1, "Completed")) << i;
    }
    std::vector<qwpeers::SimRun> runs = r.schedd().runs();
    ASSERT_EQ(runs.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(runs[i].order.step, job + "." + std::to_string(i));
    EXPECT_EQ(runs[0].order.className, "data_stage");
    EXPECT_EQ(runs[1].order.className, "small");
    EXPECT_EQ(runs[2].order.className, "data_stage");
    // Just in time, the staging steps ran on the application step's master
    // machine, the one planned for it before its data came in.
    if (std::string(GetParam()) == "just_in_time") {
        EXPECT_TRUE(r.n().waitLine(quoted("DSTG: Creating SchedWindow for " + job + ".1 ")));
        ASSERT_EQ(runs[1].order.machines.size(), 1u);
        for (int i : {0, 2}) {
            ASSERT_EQ(runs[i].order.machines.size(), 1u) << i;
            EXPECT_EQ(runs[i].order.machines[0].first, runs[1].order.machines[0].first) << i;
        }
    }
    EXPECT_TRUE(r.startd().overcommits().empty());
}

INSTANTIATE_TEST_SUITE_P(E2e, DataStaging, ::testing::Values("just_in_time", "at_submit"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
