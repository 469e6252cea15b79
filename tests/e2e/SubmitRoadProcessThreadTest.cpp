// The user's road through the local cluster: qwsubmit hands the example
// job command files to the schedd node01 (a simulated one), which numbers
// each job and sends it to a real Quern_negotiator with JobNew; the daemon
// places the steps on the machines a simulated startd plays, in the order
// their dependencies allow, and every step ends Completed. A job submitted
// with -s makes qwsubmit wait until its steps have told it so.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "peers/RunProgram.h"
#include "peers/SimSubmissions.h"

using e2e::NegotiatorFixture;
using e2e::quoted;
using e2e::RoadCluster;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

qwpeers::ProgramRun::Options submit(RoadCluster& r, const std::vector<std::string>& args) {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qwsubmit";
    o.args = args;
    o.env = {"QW_CONFIG=" + r.n().configPath(), "QW_MACHINE_NAME=node01"};
    return o;
}

TEST(SubmitRoad, TheExampleJobsSubmittedByQwsubmitRunToCompletion) {
    RoadCluster r("backfill", e2e::slurp(std::string(QW_SOURCE_DIR) + "/examples/machines.sim"));
    {
        std::string cfg = e2e::slurp(r.n().configPath());
        e2e::spill(r.n().configPath(),
                   cfg + "STEP_NOTIFIER = " + std::string(QW_BIN_DIR) + "/qwstepnotify\n");
    }
    qwpeers::SimSubmissions subs(r.schedd());
    ASSERT_TRUE(r.start()) << r.log();

    // The example files, the pipeline with -s.
    const std::string jobs = std::string(QW_SOURCE_DIR) + "/examples/jobs/";
    int steps = 0;
    for (const char* name : {"serial.jcf", "parallel.jcf", "limits.jcf"}) {
        qwpeers::ProgramResult out = qwpeers::runProgram(submit(r, {jobs + name}));
        ASSERT_EQ(out.status, 0) << name << "\n" << out.err;
        EXPECT_NE(out.out.find("has been submitted."), std::string::npos) << out.out;
        ++steps;
    }
    qwpeers::ProgramRun waiting;
    ASSERT_TRUE(waiting.start(submit(r, {"-s", jobs + "pipeline.jcf"})));
    steps += 4;
    ASSERT_TRUE(subs.waitAccepted(4, kWait));
    ASSERT_TRUE(subs.waitForwarded(4, kWait)) << r.log();

    ASSERT_TRUE(r.schedd().waitRunsDone(static_cast<size_t>(steps), 4 * kWait)) << r.log();
    std::set<std::string> completed = r.completed();
    for (const qwpeers::SimSubmission& s : subs.submissions()) {
        for (int i = 0; i < s.steps; ++i) {
            std::string step = s.jobId + "." + std::to_string(i);
            EXPECT_TRUE(
                r.n().waitLine(quoted("QW: Step " + step + ": state change ") + ".*->Completed"))
                << step;
        }
    }
    EXPECT_TRUE(r.startd().overcommits().empty());

    // The pipeline's steps ran in the order of their dependencies.
    std::vector<std::string> order;
    for (const qwpeers::SimRun& run : r.schedd().runs()) order.push_back(run.order.step);
    const std::string pipeline = subs.submissions().back().jobId;
    auto at = [&](int i) {
        std::string id = pipeline + "." + std::to_string(i);
        for (size_t k = 0; k < order.size(); ++k)
            if (order[k] == id) return static_cast<int>(k);
        return -1;
    };
    ASSERT_GE(at(0), 0);
    EXPECT_LT(at(0), at(1));
    EXPECT_LT(at(0), at(2));
    EXPECT_LT(at(1), at(3));
    EXPECT_LT(at(2), at(3));

    qwpeers::ProgramResult waited = waiting.wait(kWait);
    ASSERT_TRUE(waited.ended);
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(waited.out,
              "qwsubmit: The job \"" + pipeline + "\" with 4 job steps has been submitted.\n");
    EXPECT_TRUE(subs.waitNotifiers(4, kWait));
    EXPECT_EQ(subs.notifierStatuses(), (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
