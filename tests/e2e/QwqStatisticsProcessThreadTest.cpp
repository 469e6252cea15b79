// qwq -w against a real Quern_negotiator on loopback: the jobs come from the
// central manager, the workload manager's statistics of each running step
// from the simulated startd of each machine the step runs on (what the step
// holds there). Two running steps on three machines give two banners, each
// with the blocks of its machines; a step that does not run gives the
// no-status line; -h asks one machine for one step, which may not run there
// or not enforce consumable resources; a machine whose startd does not
// answer is an error; a cluster that does not enforce consumable resources
// asks nothing.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/Commands.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "model/Step.h"
#include "peers/RunProgram.h"
#include "thread/Clock.h"
#include "trans/AllCommands.h"

using e2e::NegotiatorFixture;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

qwpeers::ProgramResult qwq(RoadCluster& r, const std::vector<std::string>& args) {
    return e2e::runCommand(r.n().configPath(), "qwq", args);
}

// The block of one machine for a step of that many tasks there holding that
// much ConsumableMemory.
std::string block(const std::string& host, int tasks, int memory) {
    const std::string t = std::to_string(tasks), m = std::to_string(memory);
    return host + ":\n\tResource: CPU\n\t\tsnapshot: " + t + "\n\t\ttotal: " +
           std::to_string(1000 * tasks) + "\n\tResource: Real Memory\n\t\tsnapshot: " + m +
           "\n\t\thigh water: " + m + "\n\tResource: Virtual Memory\n\t\tsnapshot: " + m +
           "\n\t\thigh water: " + m + "\n\tResource: Large Page Memory\n\t\tsnapshot: 0\n";
}

const char* const kNoStatus = "qwq: There is currently no job status to report.\n";
const char* const kMachines = "cpus=1 classes=No_Class:1 resources=ConsumableMemory:1024";

class QwqStatistics : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(r_.start()) << r_.log();
        // 1: parallel on two machines, 2: serial, both running; 3 held.
        jobs_ = RoadCluster::jobs(3, [](int i, SimStep& s) {
            s.runMs = 600000;
            s.nodes[0].resources = {{"ConsumableMemory", i == 0 ? 256 : 128}};
            if (i == 0) {
                s.jobType = Step::JOB_PARALLEL;
                s.nodes[0].minInstances = s.nodes[0].maxInstances = 2;
            }
            if (i == 2) s.flags = Step::USER_HOLD;
        });
        ASSERT_EQ(r_.schedd().jobNew(jobs_).ack(), 1) << r_.log();
        const int64_t deadline = Clock::nowMillis() + NegotiatorFixture::kWaitMs;
        while ((r_.schedd().heldState("node01.1.0") != Step::RUNNING ||
                r_.schedd().heldState("node01.2.0") != Step::RUNNING) &&
               Clock::nowMillis() < deadline)
            Clock::sleepFor(50);
        ASSERT_EQ(r_.schedd().heldState("node01.1.0"), Step::RUNNING) << r_.log();
        ASSERT_EQ(r_.schedd().heldState("node01.2.0"), Step::RUNNING) << r_.log();
    }
    // The machines the startd runs the step on.
    std::vector<std::string> on(const std::string& step) {
        std::vector<std::string> out;
        for (const std::string& m : r_.startd().machineNames())
            for (const std::string& s : r_.startd().occupancy(m).steps)
                if (s == step) out.push_back(m);
        return out;
    }

    RoadCluster r_{"backfill", RoadCluster::machines(3, kMachines), {},
                   {{"ENFORCE_RESOURCE_USAGE", "true"}}};
    std::vector<SimJob> jobs_;
};

TEST_F(QwqStatistics, EachRunningStepShowsTheBlocksOfItsMachines) {
    const std::vector<std::string> parallel = on("node01.1.0");
    const std::vector<std::string> serial = on("node01.2.0");
    ASSERT_EQ(parallel.size(), 2u);
    ASSERT_EQ(serial.size(), 1u);

    qwpeers::ProgramResult out = qwq(r_, {"-w", "node01.1", "node01.2"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.out << out.err;
    // The banner of each step, then its machines' blocks in any order.
    const size_t first = out.out.find("===== Job Step node01.1.0 =====\n");
    const size_t second = out.out.find("===== Job Step node01.2.0 =====\n");
    ASSERT_EQ(first, 0u) << out.out;
    ASSERT_NE(second, std::string::npos) << out.out;
    const std::string ofFirst = out.out.substr(0, second);
    for (const std::string& m : parallel)
        EXPECT_NE(ofFirst.find(block(m, 1, 256)), std::string::npos) << m << "\n" << out.out;
    EXPECT_EQ(out.out.substr(second),
              "===== Job Step node01.2.0 =====\n" + block(serial[0], 1, 128));

    // Every job: the held step is left out.
    out = qwq(r_, {"-w"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.out.find("===== Job Step node01.2.0 =====\n" + block(serial[0], 1, 128)),
              std::string::npos)
        << out.out;
    EXPECT_EQ(out.out.find("node01.3.0"), std::string::npos) << out.out;

    // A step that does not run has nothing to show.
    out = qwq(r_, {"-w", "node01.3"});
    EXPECT_EQ(out.out, kNoStatus);
    EXPECT_EQ(out.status, 0);
}

TEST_F(QwqStatistics, OneHostIsAskedForOneStep) {
    const std::string host = on("node01.2.0").at(0);
    std::string other;
    for (const std::string& m : r_.startd().machineNames())
        if (m != host) other = m;
    ASSERT_FALSE(other.empty());
    struct Case {
        std::string host;
        bool enforcing;
        std::string expected;
        int status;
    } cases[] = {
        {host, true, "===== Job Step node01.2.0 =====\n" + block(host, 1, 128), 0},
        {other, true, other + ":\n\tStep node01.2.0 is not currently running.\n", 0},
        {host, false, host + ":\n\tConsumable Resources are not being enforced.\n", 0},
        // node01 runs no startd of the simulated one's.
        {"node01", true,
         "qwq: 7430-301 An error occurred while receiving data from the Quern_startd daemon on "
         "host node01.\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + (c.enforcing ? "" : " not enforcing"));
        r_.startd().setEnforcing(c.host, c.enforcing);
        qwpeers::ProgramResult out = qwq(r_, {"-w", "node01.2.0", "-h", c.host});
        ASSERT_TRUE(out.ended);
        // An error on standard error, the listing on the output.
        EXPECT_EQ(c.status == 0 ? out.out : out.err, c.expected) << out.out << out.err;
        EXPECT_EQ(out.status, c.status);
        r_.startd().setEnforcing(c.host, true);
    }
}

TEST(QwqStatisticsOff, AClusterThatDoesNotEnforceResourcesAsksNothing) {
    RoadCluster r("backfill", RoadCluster::machines(1, kMachines));
    ASSERT_TRUE(r.start()) << r.log();
    const size_t before = r.startd().received().size();
    qwpeers::ProgramResult out = qwq(r, {"-w"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.out, "qwq: Consumable resources are not being enforced for this cluster.\n");
    EXPECT_EQ(out.status, 0);
    for (size_t i = before; i < r.startd().received().size(); ++i)
        EXPECT_NE(r.startd().received()[i].number(), AllCommands::QueryRxqStat);
}

}  // namespace
